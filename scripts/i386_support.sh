#!/usr/bin/env bash
# i386_support.sh: exits 0 when this kernel runs 32-bit x86 programs; otherwise prints why on one line
# and exits 1. Kernels built without IA32 emulation, or booted with it off, refuse them
# ("Exec format error"); arch-test runs a small static i386 program to find out.
set -euo pipefail
if ! command -v arch-test >/dev/null; then
  echo "i386_support.sh: arch-test is missing (bash scripts/setup.sh installs it)" >&2
  exit 1
fi
if ! out=$(arch-test i386 2>&1); then
  echo "this kernel runs no 32-bit programs (arch-test i386: ${out//$'\n'/ })"
  exit 1
fi
