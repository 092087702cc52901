#!/usr/bin/env python3
"""Writes the benchmark's client tree: FILES files of mixed sizes, about TOTAL_MIB in all, half
of each file's bytes random and half repetitive text, so deflate has real work to do.

Usage: make_install_package.py DIR FILES TOTAL_MIB SEED
"""
import os
import random
import sys


def main():
    root, files, total_mib, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    rng = random.Random(seed)
    # Mostly small files with a long tail of larger ones, scaled to the wanted total.
    weights = [rng.choice([1] * 70 + [8] * 25 + [120] * 5) * rng.uniform(0.5, 1.5) for _ in range(files)]
    scale = total_mib * 1024 * 1024 / sum(weights)
    sizes = [max(1, int(w * scale)) for w in weights]
    text = (b"def calculate(load, span):\n    return load * span / 8.0  # beam moment\n" * 64)
    os.makedirs(root, exist_ok=True)
    for name, content in (("run_app.py", b"print('client')\n"), ("version.json", b'{"version": "2.0.0"}\n')):
        with open(os.path.join(root, name), "wb") as f:
            f.write(content)
    dirs = ["brellium_app", "brellium_app/ui", "brellium_app/calc", "brellium_app/calc/steel",
            "资料", "资料/规范", "validation", "validation/cases"]
    for d in dirs:
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for i, size in enumerate(sizes):
        d = dirs[i % len(dirs)]
        half = size // 2
        chunk = rng.randbytes(half) + (text * (size // len(text) + 1))[: size - half]
        with open(os.path.join(root, d, "f%05d.dat" % i), "wb") as f:
            f.write(chunk)


if __name__ == "__main__":
    main()
