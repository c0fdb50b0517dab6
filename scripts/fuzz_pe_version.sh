#!/usr/bin/env bash
# fuzz_pe_version.sh [SECONDS [libFuzzer options]]: fuzzes the PE version reader (what boot repair reads
# from a kernel32.dll on a user's disk) with libFuzzer (clang), seeded with kernel32.dll-shaped DLLs
# linked by the mingw-w64 binutils: 32- and 64-bit, versions of XP to Windows 10, with and without a
# version resource, with a code section before the resources. Not part of CI; run by hand after
# changing the reader. Crashes are left in the current folder as crash-*.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
shift || true
work=$(mktemp -d)
# The files the target writes for the code under test: on tmpfs where there is one, gone after the run.
scratch=$(mktemp -d -p /dev/shm zz-fuzz.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$work" "$scratch"' EXIT
export ZZ_FUZZ_SCRATCH="$scratch"
p="$root/src/platform"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root/src" -I"$root/tests" \
  -isystem /usr/include/blkid "$root/tests/boot/fuzz/pe_version_fuzz.cpp" "$root/src/boot/pe_version.cpp" "$p"/*.cpp "$root"/src/formats/*.cpp \
  -lhivex -ludev -lblkid -ljansson -lz -o "$work/fuzz"
mkdir -p "$work/corpus"
n=0
for spec in "x86_64 10,0,19041 1" "i686 5,1,2600 1" "x86_64 6,1,7601 1" "i686 6,3,9600 1" "x86_64 10,0,22621 0"; do
  read -r arch version hasVersion <<< "$spec"
  n=$((n + 1))
  rc="$work/v$n.rc"
  printf 'STRINGTABLE\nBEGIN\n 1, "澜岳装机"\nEND\n' > "$rc"
  if [ "$hasVersion" = 1 ]; then
    cat >> "$rc" <<RC
1 VERSIONINFO
FILEVERSION $version,0
PRODUCTVERSION $version,0
FILEOS 0x40004
FILETYPE 0x2
BEGIN
 BLOCK "StringFileInfo"
 BEGIN
  BLOCK "040904B0"
  BEGIN
   VALUE "CompanyName", "Microsoft Corporation"
   VALUE "FileDescription", "Windows NT BASE API Client DLL"
   VALUE "ProductName", "Microsoft Windows Operating System"
   VALUE "OriginalFilename", "kernel32"
  END
 END
 BLOCK "VarFileInfo"
 BEGIN
  VALUE "Translation", 0x409, 1200
 END
END
RC
  fi
  "$arch-w64-mingw32-windres" --preprocessor=cpp -c 65001 -i "$rc" -o "$work/v$n.o"
  # An exported function in a code section ahead of the resources, as the real file has.
  sym=GetVersion
  [ "$arch" = i686 ] && sym=_GetVersion  # the 32-bit C names carry an underscore
  printf '.text\n.globl %s\n%s:\n ret\n' "$sym" "$sym" > "$work/c$n.s"
  "$arch-w64-mingw32-as" -o "$work/c$n.o" "$work/c$n.s"
  printf 'LIBRARY kernel32\nEXPORTS\n GetVersion\n' > "$work/k$n.def"
  "$arch-w64-mingw32-ld" --dll -e 0 -o "$work/corpus/kernel32-$n.dll" "$work/k$n.def" "$work/c$n.o" "$work/v$n.o"
done
"$work/fuzz" -max_total_time="$secs" -max_len=65536 -timeout=10 "$@" "$work/corpus"
