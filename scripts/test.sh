#!/usr/bin/env bash
# Builds and runs every test, in this order: the source checks, the full suite, the unit tests again
# under ASan and UBSan, then the 32-bit program and its tests where the kernel runs 32-bit programs.
# Each stage says how it ended; the exit code is non-zero when any stage that ran failed.
# ZZ_TEST_SUITE_DIR=DIR runs only the suite stage, against the CTest tree DIR (the script's own tests
# run it on a small project of theirs).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
only_suite=${ZZ_TEST_SUITE_DIR:-}
if [ -z "$only_suite" ]; then
  "$root/scripts/setup.sh" || { echo "test.sh: installing the packages failed" >&2; exit 1; }
fi
jobs=$(nproc)
failed=()
recap=$(mktemp)

# The whole run has a budget, so that a test that hangs where a bound of its own did not hold ends
# the run with a report of what was waiting instead of holding it for ever. Tests keep their files
# in a private $TMPDIR, and what they leave is ended after each suite: the processes carrying the
# run's mark, an id of its own in $ZZ_TEST_RUN that everything the run starts inherits (a run started
# by a test of this one adds its own), and what names the $TMPDIR.
budget=${ZZ_TEST_BUDGET:-4200}
tmp_root=$(mktemp -d /tmp/zz-suite.XXXXXX)
chmod 0755 "$tmp_root"
export TMPDIR=$tmp_root
run_id=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
export ZZ_TEST_RUN="${ZZ_TEST_RUN:+$ZZ_TEST_RUN }$run_id"
reap() { bash "$root/scripts/reap_test_leftovers.sh" "$1" "$run_id"; }
trap 'reap "$tmp_root" >&2; rm -f "$recap"' EXIT

# An interrupt or a termination ends the whole run, not only this shell: the suite's ctest runs in a
# process group of its own (timeout's) and the stages as jobs of this shell, which a terminal's
# signal does not reach. The running stage is ended first (its ctest at once, so that no test starts
# after it; a build is asked to stop, so that it can undo what it set up), then everything of the run.
suite_group=""
stage_job=""
interrupted() {
  trap '' INT TERM HUP PIPE
  disown -a
  echo "test.sh: interrupted by SIG$1; ending the run" >&2
  [ -n "$suite_group" ] && { kill -KILL -- "-$suite_group" || kill -KILL "$suite_group"; } 2>/dev/null
  if [ -n "$stage_job" ]; then
    kill -TERM "$stage_job" 2>/dev/null
    for _ in $(seq 50); do
      kill -0 "$stage_job" 2>/dev/null || break
      sleep 0.1
    done
  fi
  exit "$2"
}
trap 'interrupted INT 130' INT
trap 'interrupted TERM 143' TERM
trap 'interrupted HUP 129' HUP

# job COMMAND...: runs a command in a process group of its own (timeout's, which passes a
# termination on to the whole group) and waits for it, so that a signal to this shell is acted on at
# once instead of after the command.
job() {
  timeout 0 "$@" &
  stage_job=$!
  wait "$stage_job"
  local code=$?
  stage_job=""
  return "$code"
}

# stage NAME COMMAND...: runs one stage and records a failure instead of ending the run.
stage() {
  local name=$1
  shift
  echo "=== $name"
  local start=$SECONDS run=job
  [ "$(type -t "$1")" = function ] && run=""
  if $run "$@"; then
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
  suite_group=$pid
  tail -n +1 -f --pid="$pid" "$log" &
  wait "$pid"
  code=$?
  suite_group=""
  wait
  if [ "$code" -eq 124 ] || [ "$code" -eq 137 ]; then
    echo "test.sh: the run's budget of $budget s ended this suite; tests started and not finished:"
    grep -oE 'Start +[0-9]+: [^ ]+' "$log" | awk '{print $2, $3}' | sort -u >"$log.started"
    grep -oE 'Test +#[0-9]+: [^ ]+' "$log" | sed 's/Test *#//' | sort -u >"$log.ended"
    comm -23 "$log.started" "$log.ended" | sed 's/^/  /'
    echo "test.sh: processes at that moment (pid, parent, state, waiting in, seconds, command):"
    ps -eo pid=,ppid=,stat=,wchan:28=,etimes=,args= | awk '$6 !~ /^\[/' | cut -c1-220
  fi
  reap "$TMPDIR"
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

if [ -n "$only_suite" ]; then
  stage "suite" suite "$only_suite" -j"$jobs" --output-on-failure --timeout 900 -E '^launcher\.I386Program\.'
else
  stage "source checks" bash "$root/scripts/check_sources.sh"
fi

# The 32-bit program's tests run in their own stage, against a program built from this tree.
if [ -z "$only_suite" ] && stage "build" "$root/scripts/build.sh" build; then
  # The real-USB test boots Debian's own kernel: fetching it belongs to setting up, not to the test's
  # time limit. Where this fails the test fetches it itself, or skips saying why.
  guest_cache=${ZZ_GUEST_CACHE:-$root/build/guest-cache}
  guest_start=$SECONDS
  if job timeout 1200 sh "$root/tests/disk/guest/make_guest.sh" "$guest_cache" >/dev/null 2>"$root/build/guest-kernel.log"; then
    echo "=== guest kernel ready ($((SECONDS - guest_start)) s)"
  else
    echo "=== guest kernel not fetched ($((SECONDS - guest_start)) s): $(tail -n 3 "$root/build/guest-kernel.log")"
  fi
  stage "suite" suite "$root/build" -j"$jobs" --output-on-failure --timeout 900 -E '^launcher\.I386Program\.'
fi

if [ -z "$only_suite" ] && stage "sanitizer build" "$root/scripts/build.sh" build-asan -DZZ_SANITIZE=ON -DZZ_UNIT_ONLY=ON -DCMAKE_BUILD_TYPE=Debug; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
  stage "sanitizer suite" suite "$root/build-asan" -L unit -j"$jobs" --output-on-failure --timeout 900
fi

if [ -z "$only_suite" ] && [ -x "$root/build/src/app/zizorozav" ]; then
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
