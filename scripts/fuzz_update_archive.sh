#!/usr/bin/env bash
# fuzz_update_archive.sh [SECONDS [libFuzzer options]]: fuzzes the walk of a downloaded update archive
# (the ZIP walk, config.xml applied to the configuration, update.xml and the change log read) and the
# signature check with libFuzzer (clang), seeded with update archives as the self-update tests build
# them (a configuration with resources, editions and digests, update.xml, change logs with and
# without a byte-order mark). Not part of CI; run by hand after changing the update's archive
# handling. Crashes are left in the current folder as crash-*.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
shift || true
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
a="$root/src/app" b="$root/src/base" p="$root/src/platform"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -ffunction-sections -Wl,--gc-sections \
  -I"$root/src" -isystem /usr/include/minizip -isystem /usr/include/blkid "$root/tests/app/fuzz/update_archive_fuzz.cpp" \
  "$a/self_update.cpp" "$a/global_config.cpp" "$a/xml_document.cpp" "$a/locale_names.cpp" \
  "$a/safe_file_name.cpp" "$a/system_logging_entry.cpp" "$b/sha256_hex.cpp" "$b/debug_log.cpp" \
  "$b/memory_zip.cpp" "$b/payload_archive.cpp" "$b/zip_memory_reader.cpp" "$b/system_version.cpp" \
  "$b/wide_string.cpp" "$b/wide_format.cpp" "$b/environment.cpp" \
  "$p"/*.cpp "$root"/src/formats/*.cpp \
  -lmxml -lminizip -lblkid -ludev -lhivex -lz -lmbedcrypto -ljansson -o "$work/fuzz"
mkdir -p "$work/corpus" "$work/state"
# The settings store of the run stays in the work folder.
export ZZ_STATE_DIR="$work/state"
python3 - "$work/corpus" <<'PY'
import hashlib, os, sys, zipfile
out = sys.argv[1]
digest = hashlib.sha256(b'PE image').hexdigest()
config = ('<?xml version="1.0" encoding="utf-8"?><Default>'
          '<PEBoot sha256="%s"><URL>http://download.example.net/pe/ZRPE.iso</URL><Hint>ZRPE.iso</Hint></PEBoot>'
          '<PELite><URL>http://download.example.net/pe/ZRPELite.iso</URL><Hint>ZRPELite.iso</Hint></PELite>'
          '<DriverGenius sha256="%s"><URL>http://a/Drivers.exe</URL><URL>http://b/Drivers.exe</URL>'
          '<Hint>Drivers.exe</Hint></DriverGenius>'
          '<PureEdition><Item sha256="%s"><Icon>0</Icon><Name>Windows 10 64位 专业版</Name>'
          '<Description>纯净版</Description><Hint>Win10_x64.wim</Hint><URL><Value>http://a/w.wim</Value>'
          '<Value>http://b/w.wim</Value></URL></Item><Item><Icon>1</Icon><Name>XP</Name><Description>d</Description>'
          '<Hint>xp.gho</Hint><URL><Value>http://a/xp.gho</Value></URL></Item></PureEdition>'
          '<OriginalEdition/></Default>') % (digest, digest.upper(), digest)
update = ('<?xml version="1.0" encoding="utf-8"?><update><Update>http://download.example.net/new.zip</Update>'
          '<Version>1.0.2.0</Version><SHA256>%s</SHA256></update>') % digest
archives = {
    'full': [('config.xml', config), ('update.xml', update), ('language/zh-CN.txt', '\ufeff修复了若干问题'),
             ('language/en-US.txt', 'Fixes')],
    'config-only': [('config.xml', config)],
    'update-only': [('update.xml', update), ('language/zh-CN.txt', '说明')],
}
for name, entries in archives.items():
    for method in (zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED):
        with zipfile.ZipFile(os.path.join(out, '%s-%d.zip' % (name, method)), 'w', method) as z:
            for entry, text in entries:
                z.writestr(entry, text.encode('utf-8'))
PY
"$work/fuzz" -max_total_time="$secs" -max_len=65536 -timeout=10 "$@" "$work/corpus"
