#!/usr/bin/env bash
# Builds and runs every test: the full suite, then the unit tests again under ASan and UBSan.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
jobs=$(nproc)

"$root/scripts/build.sh" build
# The 32-bit program, carrying the 64-bit one just built (its tests skip without it).
"$root/scripts/build_i386.sh" "$root/build/src/app/zizorozav"
ctest --test-dir "$root/build" -j"$jobs" --output-on-failure --timeout 900

"$root/scripts/build.sh" build-asan -DZZ_SANITIZE=ON -DZZ_UNIT_ONLY=ON -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$root/build-asan" -L unit -j"$jobs" --output-on-failure --timeout 900
