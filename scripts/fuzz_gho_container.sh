#!/usr/bin/env bash
# fuzz_gho_container.sh [SECONDS [libFuzzer options]]: fuzzes the imaging stand-in's GHO container reader
# (a container loaded onto a partition, as read and with its CRCs made right) and its used-space
# finder and dumper (the bytes as a partition, dumped and loaded back) with libFuzzer (clang), seeded
# with containers the stand-in's dumper makes of FAT16, FAT32 and NTFS partitions made by mkfs.fat and
# mkntfs with files copied in. Not part of CI; run by hand after changing the container code. Crashes
# are left in the current folder as crash-*.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
shift || true
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root/tools/ghost" \
  "$root/tests/images/fuzz/gho_container_fuzz.cpp" "$root/tools/ghost/gho_container.cpp" -lz -o "$work/fuzz"
mkdir -p "$work/corpus"
echo "澜岳装机" > "$work/note.txt"
head -c 20000 /dev/urandom > "$work/data.bin"
truncate -s 8M "$work/fat16.img"
mkfs.fat -F 16 -s 1 -n DATA "$work/fat16.img" >/dev/null
truncate -s 40M "$work/fat32.img"
mkfs.fat -F 32 -s 1 -n DATA "$work/fat32.img" >/dev/null
for img in fat16 fat32; do
  MTOOLS_SKIP_CHECK=1 mmd -i "$work/$img.img" ::/Windows
  MTOOLS_SKIP_CHECK=1 mcopy -i "$work/$img.img" "$work/note.txt" "$work/data.bin" ::/Windows/
done
truncate -s 8M "$work/ntfs.img"
mkntfs -q -F -f -L Data "$work/ntfs.img" >/dev/null 2>&1
for img in fat16 fat32 ntfs; do
  ZZ_GHO_SEED="$work/$img.img:$work/corpus/$img.gho" "$work/fuzz"
done
"$work/fuzz" -max_total_time="$secs" -max_len=262144 -timeout=20 -rss_limit_mb=4096 "$@" "$work/corpus"
