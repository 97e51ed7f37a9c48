#!/usr/bin/env bash
# The sanitizer gate (scripts/sanitizer-reports) counts the reports of a
# sanitized program as the program writes them. PLANT is the sanitized
# program, or a program built and linked as it is; with
# PELMAROTIX_TEST_UNDEFINED_BEHAVIOUR set it commits one undefined behaviour.
# In the environment scripts/sanitizer-env gives the sanitized runs, that
# report lands in the report folder, not on standard error, and is counted; a
# report on standard error is found in the run's log; a clean run passes.
# With "heap-overflow" the plant then commits a second undefined behaviour and
# writes an address report: each runtime keeps its own file, and every report
# is counted, not every file.
#   sanitizer_gate_test.sh <source root> <plant> [heap-overflow]
set -euo pipefail
root=$1
plant=$2
address=${3:-}
gate="$root/scripts/sanitizer-reports"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "$*"; exit 1; }

# A scratch home; no display or session bus, so that the program, once past
# the plant, ends at once.
mkdir -p "$scratch/home"
plant() {
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME="$scratch/home" \
    XDG_DATA_HOME="$scratch/home/data" XDG_CONFIG_HOME="$scratch/home/config" \
    XDG_CACHE_HOME="$scratch/home/cache" XDG_RUNTIME_DIR="$scratch/home" \
    PELMAROTIX_TEST_UNDEFINED_BEHAVIOUR=1 "$plant" "$@"
}
reports_in() { sed -n 's/^== sanitizer reports: //p' "$1"; }

mkdir -p "$scratch/none"
echo "ok 1 - a clean run" >"$scratch/clean.log"
"$gate" "$scratch/none" "$scratch/clean.log" >/dev/null || fail "a clean run failed the gate"

PMX_SANITIZER_LOG_DIR="$scratch/reports"
mkdir -p "$PMX_SANITIZER_LOG_DIR"
. "$root/scripts/sanitizer-env"

# The undefined behaviour, in the sanitized runs' environment.
plant >"$scratch/run.log" 2>&1 || true
ub=$(ls "$sanitizer_logs"/ubsan.* 2>/dev/null || true)
[ -n "$ub" ] || { cat "$scratch/run.log"; fail "no undefined-behaviour report in the report folder"; }
grep -q "runtime error: signed integer overflow" $ub || fail "the report file holds no signed overflow"
! grep -q "runtime error" "$scratch/run.log" || fail "the report also went to standard error"
if "$gate" "$sanitizer_logs" "$scratch/run.log" >"$scratch/out1"; then fail "a report file passed the gate"; fi
grep -q "runtime error: signed integer overflow" "$scratch/out1" || fail "the report was not shown"
[ "$(grep -c "runtime error: " $ub)" = "$(reports_in "$scratch/out1")" ] || fail "not one count per report: $(reports_in "$scratch/out1")"

# The same report on standard error (no log_path), inside a run's log.
{ echo "ok 1 - first"; UBSAN_OPTIONS="print_stacktrace=1" plant 2>&1 || true
  echo "ok 2 - second"; } >"$scratch/stderr.log"
if "$gate" "$scratch/none" "$scratch/clean.log" "$scratch/stderr.log" >"$scratch/out2"; then
  fail "a report on standard error passed the gate"
fi
grep -q "stderr.log" "$scratch/out2" || fail "the log was not named"

if [ "$address" = heap-overflow ]; then
  # Both runtimes in one process, each into its own file.
  rm -rf "${sanitizer_logs:?}"/*
  if plant heap-overflow >"$scratch/both.log" 2>&1; then fail "the heap overflow went unnoticed"; fi
  grep -q "ERROR: AddressSanitizer: heap-buffer-overflow" "$sanitizer_logs"/asan.* 2>/dev/null ||
    fail "no address report in asan.PID: $(ls "$sanitizer_logs")"
  [ "$(cat "$sanitizer_logs"/ubsan.* 2>/dev/null | grep -c "runtime error: ")" = 2 ] ||
    fail "not both undefined-behaviour reports in ubsan.PID: $(ls "$sanitizer_logs")"
  ! grep -Eq "runtime error|ERROR: AddressSanitizer" "$scratch/both.log" || fail "a report went to standard error"
  if "$gate" "$sanitizer_logs" "$scratch/both.log" >"$scratch/out3"; then fail "three reports passed the gate"; fi
  [ "$(reports_in "$scratch/out3")" = 3 ] || fail "three reports in two files counted as $(reports_in "$scratch/out3")"
fi
echo "the gate holds"
