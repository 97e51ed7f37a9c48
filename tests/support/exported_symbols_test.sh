#!/usr/bin/env bash
# The program exports its own functions (crash-record backtraces name them)
# and no copy of library code: a library loaded into the process that finds
# one of ours among the program's symbols binds to it in place of its own.
# Data the libraries' code copies into the program (copy relocations) stays.
#   exported_symbols_test.sh <program>
set -euo pipefail
exported=$(nm -D --defined-only -C "$1")
grep -q ' pmx::' <<<"$exported" || { echo "no function of the program is exported"; exit 1; }
foreign=$(awk '$2 ~ /^[TWi]$/' <<<"$exported" | grep -v ' pmx::' || true)
if [ -n "$foreign" ]; then
  echo "library code exported by the program ($(wc -l <<<"$foreign") functions), for example:"
  head -20 <<<"$foreign"
  exit 1
fi
echo "only the program's own functions are exported"
