# system_tree.py ROOT MIB: a tree like a system volume for the image benchmarks: many small files,
# some large ones, half of the bytes compressible.
import os
import random
import sys

root, mib = sys.argv[1], int(sys.argv[2])
random.seed(1)
total, n = mib << 20, 0
while total > 0:
    d = os.path.join(root, "Windows", "dir%03d" % (n % 300), "sub%d" % (n % 7))
    os.makedirs(d, exist_ok=True)
    size = random.choice([2000, 9000, 40000, 300000, 4 << 20]) if n % 50 else 16 << 20
    size = min(size, total)
    half = os.urandom(size // 2)
    with open(os.path.join(d, "file%06d.bin" % n), "wb") as f:
        f.write(half + bytes(size - len(half)) if n % 2 else (b"Windows system text " * (size // 20 + 1))[:size - len(half)] + half)
    total -= size
    n += 1
