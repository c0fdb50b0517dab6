#!/usr/bin/env python3
"""make_zip.py OUTPUT MANIFEST: writes a deflated ZIP from the manifest's lines "entry<TAB>file".

A later line with the same entry name replaces the earlier one. Timestamps are fixed so the
archive is the same on every build.
"""
import os
import sys
import zipfile

FIXED_TIME = (1980, 1, 1, 0, 0, 0)


def main():
    out, manifest = sys.argv[1], sys.argv[2]
    entries = {}
    with open(manifest, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            name, path = line.split("\t", 1)
            entries[name] = path  # dict keeps the first position, takes the last file
    tmp = out + ".tmp"
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for name, path in entries.items():
            info = zipfile.ZipInfo(name, FIXED_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            mode = 0o755 if os.access(path, os.X_OK) else 0o644
            info.external_attr = (0o100000 | mode) << 16
            with open(path, "rb") as src:
                z.writestr(info, src.read())
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
