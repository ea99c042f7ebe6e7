#!/bin/sh
# Fails when the library defines a symbol that other code could link against
# outside namespace pipeshard: a host program with a function or variable of
# the same name (kill_workers, g_shard_map, ...) would then fail to link, or
# silently get ours. What the compiler makes on our behalf is fine: the
# standard library's templates and inline functions instantiated in our code
# (weak, in std:: or operator new), and the sanitizers' companions of our own
# names (which carry those names).
# Usage: exported_symbols.sh NM LIBRARY
set -eu
nm_tool=$1
library=$2
# "<address> <kind> <mangled name>"; the archive's member lines end with a colon.
symbols=$("$nm_tool" --defined-only --extern-only "$library" | grep -E '^[0-9a-f]+ [A-Za-z] ' || true)
if [ -z "$symbols" ]; then
  echo "no symbols listed in $library"
  exit 1
fi
strays=$(printf '%s\n' "$symbols" | awk '{
  kind = $2; name = $3
  if (name ~ /9pipeshard/) next
  if (kind ~ /^[WVu]$/ && name ~ /^_Z(St|N[KRO]*St|N[KRO]*9__gnu_cxx|nw|na|dl|da)/) next
  print kind " " name
}')
if [ -n "$strays" ]; then
  echo "symbols outside namespace pipeshard:"
  printf '%s\n' "$strays" | while read -r kind name; do
    printf '  %s %s\n' "$kind" "$(printf '%s' "$name" | c++filt)"
  done
  exit 1
fi
echo "$(printf '%s\n' "$symbols" | wc -l) symbols, all in namespace pipeshard"
