#!/usr/bin/env python3
"""Test-side reader of a BCD store, independent of the program: reads the hive through hivexml and
prints one line per object and element. Exits 1 when the store breaks the layout (an object without
its type, an element whose value kind does not match its type, a menu list naming a missing object)."""
import base64
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

KIND = {1: "binary", 2: "string", 3: "string", 4: "string-list", 5: "binary", 6: "binary"}
BOOTMGR = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}"


def child(node, name):
    for n in node.findall("node"):
        if n.get("name").lower() == name.lower():
            return n
    return None


def values(node):
    return {v.get("key", ""): v for v in node.findall("value")}


def binary(v):
    return base64.b64decode(v.get("value", ""))


def device(data):
    if len(data) < 32:
        raise ValueError("short device element")
    d1, d2, d3 = struct.unpack_from("<IHH", data, 0)
    rest = data[8:16].hex()
    options = "{%08x-%04x-%04x-%s-%s}" % (d1, d2, d3, rest[:4], rest[4:])
    kind, total, plen, tlen = struct.unpack_from("<IIII", data, 16)
    if total != len(data) or 32 + plen + tlen != total:
        raise ValueError("device lengths do not add up")
    part = data[32:32 + plen].decode("utf-16-le")
    path = data[32 + plen:total].decode("utf-16-le")
    words = {1: "boot", 2: "partition", 3: "ramdisk"}
    out = "%s partition=%s path=%s" % (words.get(kind, "kind%d" % kind), part, path)
    if options != "{00000000-0000-0000-0000-000000000000}":
        out += " options=" + options
    return out, (options if kind == 3 else None)


def main():
    xml = subprocess.run(["hivexml", sys.argv[1]], check=True, capture_output=True).stdout
    root = ET.fromstring(xml).find("node")
    problems = []
    desc = child(root, "Description")
    if desc is None or values(desc).get("KeyName") is None or values(desc)["KeyName"].get("value") != "BCD00000000":
        problems.append("no KeyName BCD00000000")
    objects = child(root, "Objects")
    ids = [o.get("name").lower() for o in objects.findall("node")] if objects is not None else []
    refs = []
    for o in (objects.findall("node") if objects is not None else []):
        oid = o.get("name").lower()
        d = child(o, "Description")
        t = values(d).get("Type") if d is not None else None
        if t is None or t.get("type") != "int32":
            problems.append("object %s has no type" % oid)
            continue
        print("object %s type %08x" % (oid, int(t.get("value"))))
        elements = child(o, "Elements")
        for e in (elements.findall("node") if elements is not None else []):
            etype = int(e.get("name"), 16)
            fmt = (etype >> 24) & 0xF
            v = values(e).get("Element")
            if v is None or v.get("type") != KIND.get(fmt):
                problems.append("element %s %08x has kind %s" % (oid, etype, v.get("type") if v is not None else None))
                continue
            if fmt == 1:
                text, opt = device(binary(v))
                if opt:
                    refs.append(opt)
            elif fmt == 2:
                text = v.get("value")
            elif fmt == 3:
                text = v.get("value").lower()
                refs.append(text)
            elif fmt == 4:
                items = [s.text.lower() for s in v.findall("string") if s.text]
                refs.extend(items)
                text = ",".join(items)
            elif fmt == 5:
                data = binary(v)
                if len(data) != 8:
                    problems.append("integer %08x of %d bytes" % (etype, len(data)))
                text = str(int.from_bytes(data, "little"))
            else:
                data = binary(v)
                if len(data) != 1:
                    problems.append("boolean %08x of %d bytes" % (etype, len(data)))
                text = str(data[0])
            print("element %s %08x %s" % (oid, etype, text))
    for r in refs:
        if r not in ids:
            problems.append("names missing object %s" % r)
    for p in problems:
        print("problem: " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
