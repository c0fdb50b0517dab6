#!/usr/bin/env bash
# fuzz_decompress.sh [SECONDS] [DECODER...]: fuzzes the decompression library's decoders with
# libFuzzer (clang, AddressSanitizer and UndefinedBehaviorSanitizer), each for SECONDS (default 60),
# from small seeds made here with the real tools. Decoders: zip lzw gzip lzma bzip2 xz (default all).
# Not part of CI; run by hand after changing a decoder. Findings are left in the current folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
shift || true
decoders=("$@")
[ ${#decoders[@]} -eq 0 ] && decoders=(zip lzw gzip lzma bzip2 xz)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sources=("$root"/src/media/decompress/*.cpp
  "$root/src/platform/raw_fd_linux.cpp" "$root/src/platform/volume_namespace.cpp"
  "$root/src/platform/last_error.cpp" "$root/src/platform/text_encoding_linux.cpp"
  "$root/src/base/wide_string.cpp" "$root/src/base/wide_format.cpp" "$root/src/platform/random_linux.cpp"
  "$root/src/platform/program_folders_linux.cpp" "$root/src/platform/resolved_path_linux.cpp")

# Seed data: a little text, a little binary with runs, and an empty file.
printf 'boot sector boot sector partition table %.0s' {1..40} > "$work/text"
head -c 3000 /dev/urandom > "$work/noise"
{ cat "$work/text"; head -c 2000 /dev/zero; cat "$work/noise"; } > "$work/mixed"
: > "$work/empty"

kind_of() {
  case $1 in zip) echo 1 ;; lzw) echo 2 ;; gzip) echo 3 ;; lzma) echo 4 ;; bzip2) echo 5 ;; xz) echo 6 ;; esac
}

seed() {  # seed DECODER INPUT OUTPUT
  case $1 in
    zip) (cd "$work" && rm -f "$3" && zip -q -9 "$3" "$(basename "$2")") ;;
    lzw) compress -c -b12 "$2" > "$3" ;;
    gzip) gzip -9 -c "$2" > "$3" ;;
    lzma) xz --format=lzma -6 -c "$2" > "$3" ;;
    bzip2) bzip2 -9 -c "$2" > "$3" ;;
    xz) xz --x86 --lzma2=preset=6 --check=crc32 -c "$2" > "$3" ;;
  esac
}

for d in "${decoders[@]}"; do
  kind=$(kind_of "$d")
  [ -n "$kind" ] || { echo "unknown decoder $d" >&2; exit 2; }
  echo "== $d"
  clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -DZZ_FUZZ_KIND="$kind" -I"$root/src" "$root/tests/media/fuzz/decompress_fuzz.cpp" "${sources[@]}" \
    -lmbedcrypto -o "$work/fuzz_$d"
  mkdir -p "$work/corpus_$d"
  for f in text mixed empty noise; do seed "$d" "$work/$f" "$work/corpus_$d/$f.seed"; done
  "$work/fuzz_$d" -max_total_time="$secs" -max_len=65536 -timeout=20 -rss_limit_mb=2048 "$work/corpus_$d"
done
