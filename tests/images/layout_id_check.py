# Compares the disk records of a recovery JSON text with "sfdisk --json" of the disk images.
# Usage: layout_id_check.py <json file> <disk number>=<image> ...  Prints "OK" or the differences;
# a disk the text does not name is passed over.
import base64, json, struct, subprocess, sys, uuid

text = open(sys.argv[1], encoding="utf-8").read()
root = json.loads(text)
problems = []
for arg in sys.argv[2:]:
    number, image = arg.split("=", 1)
    if number not in root.get("disk", {}):
        continue
    record = root["disk"][number]
    raw = base64.b64decode(record["id"])
    if len(raw) != 4096:
        problems.append("id of disk %s is %d bytes" % (number, len(raw)))
        continue
    table = json.loads(subprocess.run(["sfdisk", "--json", image], capture_output=True, check=True).stdout)["partitiontable"]
    style, count = struct.unpack_from("<II", raw, 0)
    parts = table["partitions"]
    if table["label"] == "dos":
        if style != 0: problems.append("style %d for an MBR disk" % style)
        sig, = struct.unpack_from("<I", raw, 8)
        if sig != int(table["id"], 16): problems.append("signature %08x, sfdisk %s" % (sig, table["id"]))
    else:
        if style != 1: problems.append("style %d for a GPT disk" % style)
        disk_id = uuid.UUID(bytes_le=raw[8:24])
        if str(disk_id).upper() != table["id"].upper(): problems.append("disk id %s, sfdisk %s" % (disk_id, table["id"]))
        max_count, = struct.unpack_from("<I", raw, 40)
        if max_count != 128: problems.append("max partition count %d" % max_count)
    entries = []
    for i in range(count):
        e = raw[48 + 144 * i: 48 + 144 * (i + 1)]
        entries.append(e)
    used = [e for e in entries if struct.unpack_from("<I", e, 24)[0] != 0]
    if len(used) != len(parts):
        problems.append("%d numbered entries, sfdisk lists %d" % (len(used), len(parts)))
    for e, p in zip(used, parts):
        start, length, number_ = struct.unpack_from("<QQI", e, 8)
        if start != p["start"] * 512: problems.append("start %d, sfdisk %d" % (start, p["start"] * 512))
        if length != p["size"] * 512: problems.append("length %d, sfdisk %d" % (length, p["size"] * 512))
        if not p["node"].endswith(str(number_)): problems.append("number %d for %s" % (number_, p["node"]))
        if table["label"] == "dos":
            if e[32] != int(p["type"], 16): problems.append("type %02x, sfdisk %s" % (e[32], p["type"]))
            if bool(e[33]) != bool(p.get("bootable", False)): problems.append("boot flag of %s" % p["node"])
        else:
            if str(uuid.UUID(bytes_le=e[32:48])).upper() != p["type"].upper(): problems.append("type of %s" % p["node"])
            if str(uuid.UUID(bytes_le=e[48:64])).upper() != p["uuid"].upper(): problems.append("uuid of %s" % p["node"])
            name = e[72:144].decode("utf-16-le").rstrip("\0")
            if name != p.get("name", ""): problems.append("name %r, sfdisk %r" % (name, p.get("name")))
    if raw[48 + 144 * count:] != bytes(4096 - 48 - 144 * count):
        problems.append("bytes after the entries are not zero")
print("\n".join(problems) if problems else "OK")
