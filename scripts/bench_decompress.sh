#!/usr/bin/env bash
# bench_decompress.sh [decompress_bench options]: builds, then times each decoder of the decompression
# library against zlib, libbz2, liblzma and ncompress's own decoder on the same 64 MiB inputs (text-like
# and binary-like) and prints the ratios of throughput. Exits non-zero when a goal is missed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" build >/dev/null
exec "$root/build/bench/decompress_bench" "$@"
