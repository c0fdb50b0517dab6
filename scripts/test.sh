#!/usr/bin/env bash
# Builds and runs every test, in this order: the source checks, the full suite, the unit tests again
# under ASan and UBSan, then the 32-bit program and its tests where the kernel runs 32-bit programs.
# Each stage says how it ended; the exit code is non-zero when any stage that ran failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" || { echo "test.sh: installing the packages failed" >&2; exit 1; }
jobs=$(nproc)
failed=()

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
  stage "suite" ctest --test-dir "$root/build" -j"$jobs" --output-on-failure --timeout 900 -E '^launcher\.I386Program\.'
fi

if stage "sanitizer build" "$root/scripts/build.sh" build-asan -DZZ_SANITIZE=ON -DZZ_UNIT_ONLY=ON -DCMAKE_BUILD_TYPE=Debug; then
  stage "sanitizer suite" env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$root/build-asan" -L unit -j"$jobs" --output-on-failure --timeout 900
fi

if [ -x "$root/build/src/app/zizorozav" ]; then
  if reason=$(bash "$root/scripts/i386_support.sh"); then
    if stage "32-bit build" "$root/scripts/build_i386.sh" "$root/build/src/app/zizorozav"; then
      stage "32-bit suite" ctest --test-dir "$root/build" --output-on-failure --timeout 900 -R '^launcher\.I386Program\.'
    fi
  else
    echo "=== 32-bit stage skipped: $reason"
  fi
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "test.sh: failed stages: ${failed[*]}"
  exit 1
fi
echo "test.sh: every stage passed"
