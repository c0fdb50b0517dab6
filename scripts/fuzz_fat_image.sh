#!/usr/bin/env bash
# fuzz_fat_image.sh [SECONDS]: fuzzes the FAT image reader with libFuzzer (clang), seeded with images made
# by mkfs.fat and mtools. Not part of CI; run by hand after changing the reader.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I"$root/src" \
  "$root/tests/media/fuzz/fat_image_fuzz.cpp" "$root/src/media/fat_image_reader.cpp" -o "$work/fuzz"
mkdir -p "$work/corpus"
for bits in 12 16 32; do
  img="$work/corpus/fat$bits.img"
  case $bits in 12) size=4141 ;; 16) size=4200 ;; *) size=66581 ;; esac
  truncate -s $((size * 512)) "$img"
  mkfs.fat -a -s 1 -F "$bits" "$img" >/dev/null
  echo hi > "$work/bootx64.efi"
  MTOOLS_SKIP_CHECK=1 mmd -i "$img" ::/EFI ::/EFI/BOOT
  MTOOLS_SKIP_CHECK=1 mcopy -i "$img" "$work/bootx64.efi" "::/EFI/BOOT/A long name.efi"
  MTOOLS_SKIP_CHECK=1 mcopy -i "$img" "$work/bootx64.efi" ::/EFI/BOOT/
  # Keep only the part that holds the structures; the rest reads as zeros.
  truncate -s $((96 * 1024)) "$img"
done
"$work/fuzz" -max_total_time="$secs" -max_len=131072 "$work/corpus"
