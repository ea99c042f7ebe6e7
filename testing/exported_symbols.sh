#!/bin/sh
# Fails when the library defines a symbol that other code could link against
# outside namespace pipeshard: a host program with a function or variable of
# the same name (kill_workers, g_shard_map, ...) would then fail to link.
# Template code of the standard library instantiated for our types is fine:
# it is weak and named after those types.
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
  if (name ~ /^pipeshard::/) next
  if (kind ~ /^[WVu]$/ && name ~ /pipeshard::/) next
  print kind " " name
}')
if [ -n "$strays" ]; then
  echo "symbols outside namespace pipeshard:"
  printf '  %s\n' "$strays"
  exit 1
fi
echo "$(printf '%s\n' "$symbols" | wc -l) symbols, all in namespace pipeshard"
