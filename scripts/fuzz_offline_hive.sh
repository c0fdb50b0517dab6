#!/usr/bin/env bash
# fuzz_offline_hive.sh [SECONDS [libFuzzer options]]: fuzzes the offline hive wrapper (libhivex behind
# OfflineHive: every key walked, every value read each way, writes, deletes and a commit) with
# libFuzzer (clang), seeded with BCD stores written by the project's BCD tool (build/tools/vexedit.exe,
# or $VEXEDIT; build the project first). Not part of CI; run by hand after changing the wrapper.
# Crashes are left in the current folder as crash-*.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
shift || true
vexedit=${VEXEDIT:-$root/build/tools/vexedit.exe}
[ -x "$vexedit" ] || { echo "no BCD tool at $vexedit: build the project first or set VEXEDIT" >&2; exit 1; }
work=$(mktemp -d)
# The files the target writes for the code under test: on tmpfs where there is one, gone after the run.
scratch=$(mktemp -d -p /dev/shm zz-fuzz.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$work" "$scratch"' EXIT
export ZZ_FUZZ_SCRATCH="$scratch"
p="$root/src/platform"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root/src" -I"$root/tests" \
  -isystem /usr/include/blkid "$root/tests/platform/fuzz/offline_hive_fuzz.cpp" "$p"/*.cpp "$root"/src/formats/*.cpp \
  -lhivex -ludev -lblkid -ljansson -lz -o "$work/fuzz"
mkdir -p "$work/corpus"
# Inputs that once broke the wrapper stay in the seeds.
cp "$root"/tests/platform/fuzz/regressions/* "$work/corpus/"
# Stores as the boot entries leave them: an empty one, one with a ramdisk PE entry (CJK description)
# and one with a boot-sector entry, its order lists and a deleted object.
g='{5A1B2C3D-1111-4222-8333-444455556666}'
g1='{5A1B2C3E-1111-4222-8333-444455556666}'
g2='{5A1B2C3F-1111-4222-8333-444455556666}'
bcd() { "$vexedit" /store "$1" "${@:2}" >/dev/null 2>&1 || true; }
for n in 1 2 3; do "$vexedit" /createstore "$work/corpus/bcd$n" >/dev/null; done
s="$work/corpus/bcd2"
bcd "$s" /create "$g" /d "澜岳装机 PE" /device
bcd "$s" /set "$g" ramdisksdipath '\boot\boot.sdi'
bcd "$s" /create "$g1" /d "澜岳装机 PE" /application OSLOADER
bcd "$s" /set "$g1" path '\Windows\system32\boot\winload.efi'
bcd "$s" /set "$g1" systemroot '\Windows'
bcd "$s" /set "$g1" detecthal yes
bcd "$s" /set "$g1" winpe yes
bcd "$s" /set "$g1" locale zh-CN
bcd "$s" /displayorder "$g1" /addlast
bcd "$s" /timeout 0
bcd "$s" /default "$g1"
bcd "$s" /bootsequence "$g1"
s="$work/corpus/bcd3"
bcd "$s" /create "$g" /d "Windows XP" /application bootsector
bcd "$s" /create "$g2" /d T /device
bcd "$s" /displayorder "$g" /addfirst
bcd "$s" /delete "$g2"
bcd "$s" /timeout 30
"$work/fuzz" -max_total_time="$secs" -max_len=65536 -timeout=10 "$@" "$work/corpus"
