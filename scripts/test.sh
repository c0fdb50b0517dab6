#!/usr/bin/env bash
# Builds and runs every test, in this order: the source checks, the full suite, the unit tests again
# under ASan and UBSan, then the 32-bit program and its tests where the kernel runs 32-bit programs.
# Each stage says how it ended; the exit code is non-zero when any stage that ran failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" || { echo "test.sh: installing the packages failed" >&2; exit 1; }
jobs=$(nproc)
failed=()
recap=$(mktemp)

# The whole run has a budget, so that a test that hangs where a bound of its own did not hold ends
# the run with a report of what was waiting instead of holding it for ever. Tests keep their files
# in a private $TMPDIR, and what they leave there is ended after each suite.
budget=${ZZ_TEST_BUDGET:-4200}
tmp_root=$(mktemp -d /tmp/zz-suite.XXXXXX)
chmod 0755 "$tmp_root"
export TMPDIR=$tmp_root
trap 'bash "$root/scripts/reap_test_leftovers.sh" "$tmp_root" "$root/build" >&2; rm -f "$recap"' EXIT

# stage NAME COMMAND...: runs one stage and records a failure instead of ending the run.
stage() {
  local name=$1
  shift
  echo "=== $name"
  local start=$SECONDS
  if "$@"; then
    echo "=== $name: passed ($((SECONDS - start)) s)"
  else
    local code=$?
    echo "=== $name: FAILED with exit code $code ($((SECONDS - start)) s)"
    failed+=("$name")
    return 1
  fi
}

# suite BUILD_DIR CTEST_ARGS...: one ctest run, bounded by what is left of the budget (and by
# $ZZ_SUITE_BOUND seconds, so that the later stages still run). When the
# bound ends it, the tests it had started and not finished are named and every process's state is
# shown, then what the tests left is ended.
suite() {
  local dir=$1 left=$((budget - SECONDS)) log code pid
  shift
  log=$(mktemp)
  [ "$left" -le "${ZZ_SUITE_BOUND:-2700}" ] || left=${ZZ_SUITE_BOUND:-2700}
  [ "$left" -gt 60 ] || left=60
  # Into a file, not a pipe: a process a test left behind holding the output must not hold the run.
  timeout -k 30 "$left" ctest --test-dir "$dir" "$@" >"$log" 2>&1 &
  pid=$!
  tail -n +1 -f --pid="$pid" "$log"
  wait "$pid"
  code=$?
  if [ "$code" -eq 124 ] || [ "$code" -eq 137 ]; then
    echo "test.sh: the run's budget of $budget s ended this suite; tests started and not finished:"
    grep -oE 'Start +[0-9]+: [^ ]+' "$log" | awk '{print $2, $3}' | sort -u >"$log.started"
    grep -oE 'Test +#[0-9]+: [^ ]+' "$log" | sed 's/Test *#//' | sort -u >"$log.ended"
    comm -23 "$log.started" "$log.ended" | sed 's/^/  /'
    echo "test.sh: processes at that moment (pid, parent, state, waiting in, seconds, command):"
    ps -eo pid=,ppid=,stat=,wchan:28=,etimes=,args= | awk '$6 !~ /^\[/' | cut -c1-220
  fi
  bash "$root/scripts/reap_test_leftovers.sh" "$TMPDIR" "$dir"
  mkdir -p "$TMPDIR" && chmod 0755 "$TMPDIR"
  # The failed tests' own output is repeated at the end of the run, where a reader of its last lines
  # (a CI page) finds it; the suite's inline output of it may be thousands of lines further up.
  [ "$code" -eq 0 ] || failed_output "$dir/Testing/Temporary/LastTest.log" >>"$recap"
  rm -f "$log" "$log.started" "$log.ended"
  return "$code"
}

# failed_output LASTTEST_LOG: for each failed test of ctest's full log, its assertions' reports (a
# "file:line: Failure" line and what follows it) and the last lines of its output.
failed_output() {
  [ -f "$1" ] || return 0
  awk '
    /^[0-9]+\/[0-9]+ Testing: / { name = $3; n = 0; inout = 0; next }
    /^Output:$/ { inout = 1; skip = 1; next }
    inout && skip && /^-+$/ { skip = 0; next }
    inout && /^<end of output>$/ { inout = 0; next }
    inout { skip = 0; lines[n++] = $0; next }
    /^Test Fail/ && name != "" {
      print "--- " name ": " $0
      shown = 0; upto = -1
      for (i = 0; i < n && shown < 80; i++) {
        if (lines[i] ~ /: Failure$/) upto = i + 8
        if (i <= upto) { print "  " lines[i]; shown++ }
      }
      print "  (its last lines:)"
      for (i = (n > 20 ? n - 20 : 0); i < n; i++) print "  " lines[i]
      name = ""
    }
  ' "$1"
}

stage "source checks" bash "$root/scripts/check_sources.sh"

# The 32-bit program's tests run in their own stage, against a program built from this tree.
if stage "build" "$root/scripts/build.sh" build; then
  # The real-USB test boots Debian's own kernel: fetching it belongs to setting up, not to the test's
  # time limit. Where this fails the test fetches it itself, or skips saying why.
  guest_cache=${ZZ_GUEST_CACHE:-$root/build/guest-cache}
  guest_start=$SECONDS
  if timeout 1200 sh "$root/tests/disk/guest/make_guest.sh" "$guest_cache" >/dev/null 2>"$root/build/guest-kernel.log"; then
    echo "=== guest kernel ready ($((SECONDS - guest_start)) s)"
  else
    echo "=== guest kernel not fetched ($((SECONDS - guest_start)) s): $(tail -n 3 "$root/build/guest-kernel.log")"
  fi
  stage "suite" suite "$root/build" -j"$jobs" --output-on-failure --timeout 900 -E '^launcher\.I386Program\.'
fi

if stage "sanitizer build" "$root/scripts/build.sh" build-asan -DZZ_SANITIZE=ON -DZZ_UNIT_ONLY=ON -DCMAKE_BUILD_TYPE=Debug; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
  stage "sanitizer suite" suite "$root/build-asan" -L unit -j"$jobs" --output-on-failure --timeout 900
fi

if [ -x "$root/build/src/app/zizorozav" ]; then
  if reason=$(bash "$root/scripts/i386_support.sh"); then
    if stage "32-bit build" "$root/scripts/build_i386.sh" "$root/build/src/app/zizorozav"; then
      stage "32-bit suite" suite "$root/build" --output-on-failure --timeout 900 -R '^launcher\.I386Program\.'
    fi
  else
    echo "=== 32-bit stage skipped: $reason"
  fi
fi

if [ ${#failed[@]} -gt 0 ]; then
  [ -s "$recap" ] && { echo "test.sh: the failed tests said:"; cut -c1-400 "$recap"; }
  echo "test.sh: failed stages: ${failed[*]}"
  exit 1
fi
echo "test.sh: every stage passed"
