#!/usr/bin/env python3
"""Fails when a source file reaches above its own layer.

The libraries stand in rows, each seeing only the rows below it (as they link):
formats < platform < base < disk < media < boot < images < app, ui beside base (above it, below
app), launcher above base; the stand-in tools see disk, base, platform, formats and their own folder.
formats holds on-disk formats as plain code: it sees nothing else, so it needs no OS.
Outside src/platform no OS header, std::getenv or std::filesystem: the platform layer holds the OS.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SEES = {
    "formats": {"formats"},
    "platform": {"platform"},
    "base": {"base", "platform"},
    "ui": {"ui", "base", "platform"},
    "disk": {"disk", "base", "platform"},
    "media": {"media", "disk", "base", "platform"},
    "boot": {"boot", "media", "disk", "base", "platform"},
    "images": {"images", "boot", "media", "disk", "base", "platform"},
    "app": {"app", "ui", "images", "boot", "media", "disk", "base", "platform"},
    "launcher": {"launcher", "base", "platform"},
    "tools": {"disk", "base", "platform"},
}
for _row in SEES:
    if _row != "formats":
        SEES[_row].add("formats")
SEES["program"] = SEES["app"] | {"launcher"}
OS_HEADER = re.compile(
    r"#\s*include\s*<(sys/|linux/|asm/|netinet/|arpa/|net/|blkid/|"
    r"(unistd|fcntl|dirent|poll|pthread|signal|dlfcn|termios|pwd|grp|libudev|mntent|spawn|sched|netdb|"
    r"ifaddrs|syslog|utmp|fnmatch|glob|wordexp|mqueue|semaphore|aio|libgen)\.h>)")
INCLUDE = re.compile(r'#\s*include\s*"([a-z_]+)/')
BANNED = re.compile(r"std::getenv|\bgetenv\s*\(|std::filesystem|#\s*include\s*<filesystem>")


def layer_of(path):
    parts = path.relative_to(ROOT).parts
    if parts == ("src", "app", "main.cpp"):
        return "program"  # the program's entry, above the app library, hands over to the launcher
    return parts[1] if parts[0] == "src" else "tools"


def main():
    problems = []
    files = [p for d in ("src", "tools") for p in (ROOT / d).rglob("*") if p.suffix in (".cpp", ".h", ".c")]
    for path in sorted(files):
        layer = layer_of(path)
        rel = path.relative_to(ROOT)
        for n, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.search(line)
            if m and m.group(1) not in SEES.get(layer, set()):
                problems.append(f"{rel}:{n}: {layer} includes {m.group(1)}/, a layer it must not see")
            if layer == "platform":
                continue
            if OS_HEADER.search(line):
                problems.append(f"{rel}:{n}: an OS header outside src/platform")
            elif BANNED.search(line) and not line.lstrip().startswith("//"):
                problems.append(f"{rel}:{n}: std::getenv or std::filesystem outside src/platform")
    for p in problems:
        print(p)
    if problems:
        print(f"check_layers.py: {len(problems)} place(s) reach past their layer")
        return 1
    print(f"check_layers.py: {len(files)} files keep to their layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
