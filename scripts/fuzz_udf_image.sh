#!/usr/bin/env bash
# fuzz_udf_image.sh [SECONDS [libFuzzer options]]: fuzzes the UDF road of the image scan and extraction (libudf behind our
# checks), and the ISO 9660 road of images without UDF, with libFuzzer (clang), seeded with images
# made by genisoimage (one a Joliet image whose root's last record claims a name longer than itself). Not part of CI; run by
# hand after changing the UDF walk. Crashes are left in the current folder as crash-*. Leaks are not
# looked for: libiso9660 leaks a few bytes on some images.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
shift || true
work=$(mktemp -d)
# The files the target writes for the code under test: on tmpfs where there is one, gone after the run.
scratch=$(mktemp -d -p /dev/shm zz-fuzz.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$work" "$scratch"' EXIT
export ZZ_FUZZ_SCRATCH="$scratch"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I"$root/src" -I"$root/tests" \
  "$root/tests/media/fuzz/udf_image_fuzz.cpp" "$root/src/media/iso_image_source.cpp" \
  "$root/src/media/iso_directory_records.cpp" "$root/src/base/debug_log.cpp" \
  -isystem /usr/include/blkid "$root"/src/platform/*.cpp "$root"/src/formats/*.cpp \
  -ludf -liso9660 -lcdio -lhivex -ludev -lblkid -ljansson -lz -o "$work/fuzz"
mkdir -p "$work/corpus"
# Trees as users' images hold them: Windows-style paths, a CJK name, folders a few levels deep, files
# of several blocks.
t="$work/tree1"
mkdir -p "$t/sources" "$t/efi/boot" "$t/boot/grub/i386-pc" "$t/深/层"
head -c 9000 /dev/urandom > "$t/sources/boot.wim"
echo loader > "$t/efi/boot/bootx64.efi"
echo module > "$t/boot/grub/i386-pc/normal.mod"
echo text > "$t/深/层/说明.txt"
t="$work/tree2"
mkdir -p "$t/i386/system32" "$t/.config"
printf '[SetupData]\nOsLoadOptions = "/minint"\n' > "$t/i386/txtsetup.sif"
echo '<config/>' > "$t/.config/config.xml"
echo bootmgr > "$t/BOOTMGR"
n=0
for tree in "$work"/tree1 "$work"/tree2 "$work"/tree1; do
  n=$((n + 1))
  if [ "$n" -le 2 ]; then
    genisoimage -quiet -udf -no-pad -input-charset utf-8 -o "$work/seed$n.iso" "$tree"
  else
    genisoimage -quiet -J -no-pad -input-charset utf-8 -o "$work/seed$n.iso" "$tree"
    # The root's last Joliet record given a 255-byte name.
    python3 - "$work/seed$n.iso" <<'PY'
import struct, sys
path = sys.argv[1]
d = bytearray(open(path, 'rb').read())
svd = 17 * 2048
lsn = struct.unpack_from('<I', d, svd + 156 + 2)[0] * 2048
at = last = lsn
while d[at]:
    last, at = at, at + d[at]
d[last + 32] = 255
open(path, 'wb').write(d)
PY
  fi
  # The image as a list of its non-zero blocks: 4-byte block number, 2048 bytes.
  python3 - "$work/seed$n.iso" "$work/corpus/seed$n" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
out = bytearray()
for i in range(0, len(data), 2048):
    block = data[i:i + 2048]
    if block.strip(b'\0'):
        out += struct.pack('<I', i // 2048) + block.ljust(2048, b'\0')
open(sys.argv[2], 'wb').write(out)
PY
done
"$work/fuzz" -max_total_time="$secs" -max_len=131072 -timeout=10 -detect_leaks=0 "$@" "$work/corpus"
