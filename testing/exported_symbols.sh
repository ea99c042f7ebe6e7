#!/bin/sh
# Fails when the library defines a symbol that other code could link against
# outside namespace pipeshard: a host program with a function or variable of
# the same name (kill_workers, g_shard_map, ...) would then fail to link.
# What the compiler makes on our behalf is fine: the standard library's
# templates instantiated in our code (weak, in std::) and the sanitizers'
# companions of our own names (which carry those names).
# Usage: exported_symbols.sh NM LIBRARY
set -eu
nm_tool=$1
library=$2
listing=$("$nm_tool" -C --defined-only --extern-only "$library")
# "<address> <kind> <name>"; the archive's member lines end with a colon.
symbols=$(printf '%s\n' "$listing" | grep -E '^[0-9a-f]+ [A-Za-z] ' || true)
if [ -z "$symbols" ]; then
  echo "no symbols listed in $library"
  exit 1
fi
strays=$(printf '%s\n' "$symbols" | awk '{
  kind = $2; name = $0; sub(/^[0-9a-f]+ [A-Za-z] /, "", name)
  if (name ~ /pipeshard/) next
  if (kind ~ /^[WVu]$/ && name ~ /^(std|__gnu_cxx)::/) next
  print kind " " name
}')
if [ -n "$strays" ]; then
  echo "symbols outside namespace pipeshard:"
  printf '  %s\n' "$strays"
  exit 1
fi
echo "$(printf '%s\n' "$symbols" | wc -l) symbols, all in namespace pipeshard"
