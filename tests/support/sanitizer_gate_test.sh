#!/usr/bin/env bash
# The sanitizer gate fails on an undefined-behaviour report written to the
# report folder and on one that reached standard error, and passes a clean run.
#   sanitizer_gate_test.sh <scripts/sanitizer-reports> <sanitizer_plant>
set -euo pipefail
gate=$1
plant=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/reports" "$scratch/none"
echo "ok 1 - a clean run" >"$scratch/clean.log"
"$gate" "$scratch/none" "$scratch/clean.log" >/dev/null || { echo "a clean run failed the gate"; exit 1; }

# A report in the folder, as log_path writes it.
UBSAN_OPTIONS="log_path=$scratch/reports/ubsan:print_stacktrace=1" "$plant" >/dev/null
ls "$scratch/reports"/ubsan.* >/dev/null || { echo "the plant wrote no report file"; exit 1; }
if "$gate" "$scratch/reports" "$scratch/clean.log" >"$scratch/out1"; then echo "a report file passed the gate"; exit 1; fi
grep -q "runtime error: signed integer overflow" "$scratch/out1" || { echo "the report was not shown"; exit 1; }

# A report on standard error, inside a run's log.
{ echo "ok 1 - first"; UBSAN_OPTIONS="print_stacktrace=1" "$plant" 2>&1; echo "ok 2 - second"; } >"$scratch/run.log"
if "$gate" "$scratch/none" "$scratch/clean.log" "$scratch/run.log" >"$scratch/out2"; then
  echo "a report on standard error passed the gate"; exit 1
fi
grep -q "run.log" "$scratch/out2" || { echo "the log was not named"; exit 1; }
echo "the gate holds"
