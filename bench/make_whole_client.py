#!/usr/bin/env python3
"""The whole-client benchmark's client folder and its analysis.

  make_whole_client.py runtime DIR       a Windows-like runtime of about 5,100 files and 98 MB:
                                         python313.dll, DLLs/ (*.pyd and library DLLs), Lib/ (3,700
                                         .py files), Lib/site-packages/ (cryptography's, bcrypt's and
                                         numpy's binaries and 540 modules), tcl/ (860 scripts and
                                         encodings) and the DLLs beside the launcher
  make_whole_client.py app DIR SEED      the application: brellium_app/ (350 modules) and 资料/
                                         (images, fonts, tables); SEED 0 writes it whole, any other
                                         SEED edits 30 modules, adds 2 and replaces one image
  make_whole_client.py analyse OLD NEW   where the bytes of the package NEW lie and which of them a
                                         client holding OLD lacks, from the two chunk maps beside them

Text files are pseudo-Python and Tcl drawn from a fixed vocabulary (deflate keeps about a third);
library-like files mix random bytes with repetitive tables (deflate keeps about half); images and
fonts are random. Every size and byte comes from fixed seeds, so two runs write the same trees.
"""
import os
import random
import struct
import sys
import zipfile

WORDS = ("self def return if else elif for in while import from class None True False and or not is "
         "try except finally with as raise yield lambda pass break continue assert global len str int "
         "dict list tuple set range print value result name path data item key index count error "
         "buffer stream handle object module config option default state event widget layout window "
         "load span beam moment steel section force stress width height offset length factor").split()
TCL_WORDS = ("proc set if else foreach return namespace variable upvar global expr string list "
             "lindex llength incr array dict catch error switch while bind pack grid winfo "
             "::tk::Priv ::msgcat::mcset $w $args $value $name").split()


def text_bytes(rng, size, words, line_start=("    ", "", "        ", "    # ")):
    out, n = [], 0
    while n < size:
        line = rng.choice(line_start) + " ".join(rng.choice(words) for _ in range(rng.randint(2, 9)))
        line += rng.choice(("(", ")", ":", " = 0", "()", "[1]", ",")) + "\n"
        out.append(line)
        n += len(line)
    return "".join(out).encode()[:size]


def library_bytes(rng, size):
    # Code sections (random) and tables, strings and padding (repetitive), alternating in blocks.
    out, n = bytearray(b"MZ\x90\x00"), 4
    while n < size:
        k = min(size - n, rng.randint(4096, 65536))
        if rng.random() < 0.55:
            out += rng.randbytes(k)
        else:
            pattern = rng.randbytes(rng.randint(4, 64))
            out += (pattern * (k // len(pattern) + 1))[:k]
        n += k
    return bytes(out[:size])


def write(root, name, data):
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def source_size(rng, median, cap):
    return max(200, min(cap, int(rng.lognormvariate(0, 1.0) * median)))


def runtime(root):
    rng = random.Random(1313)
    write(root, "python313.dll", library_bytes(rng, 6_800_000))
    write(root, "python3.dll", library_bytes(rng, 70_000))
    for name, size in (("vcruntime140.dll", 120_000), ("vcruntime140_1.dll", 50_000), ("zlib1.dll", 90_000),
                       ("tcl86t.dll", 1_900_000), ("tk86t.dll", 1_700_000)):
        write(root, name, library_bytes(rng, size))
    for name, size in (("libcrypto-3.dll", 5_200_000), ("libssl-3.dll", 800_000), ("sqlite3.dll", 1_600_000),
                       ("libffi-8.dll", 40_000)):
        write(root, "DLLs/" + name, library_bytes(rng, size))
    for i in range(24):
        write(root, "DLLs/_module%02d.pyd" % i, library_bytes(rng, source_size(rng, 60_000, 2_000_000)))
    # The standard library: packages of modules, most small, a few large.
    for d in range(200):
        package = "Lib/" + ("pkg%03d" % d if d else "")
        for i in range(rng.randint(6, 30)):
            write(root, "%s/mod%03d.py" % (package, i), text_bytes(rng, source_size(rng, 6_000, 250_000), WORDS))
    sp = "Lib/site-packages/"
    write(root, sp + "cryptography/hazmat/bindings/_rust.pyd", library_bytes(rng, 9_400_000))
    write(root, sp + "bcrypt/_bcrypt.pyd", library_bytes(rng, 330_000))
    write(root, sp + "_cffi_backend.pyd", library_bytes(rng, 180_000))
    write(root, sp + "numpy/_core/_multiarray_umath.pyd", library_bytes(rng, 5_600_000))
    write(root, sp + "numpy.libs/libscipy_openblas64_.dll", library_bytes(rng, 16_000_000))
    for package, count in (("cryptography", 120), ("bcrypt", 4), ("webview", 90), ("cffi", 40), ("pycparser", 30),
                           ("numpy", 260)):
        for i in range(count):
            write(root, "%s%s/m%03d.py" % (sp, package, i), text_bytes(rng, source_size(rng, 4_000, 120_000), WORDS))
    for d in range(12):
        for i in range(rng.randint(30, 90)):
            write(root, "tcl/tcl8.6/s%02d/f%03d.tcl" % (d, i),
                  text_bytes(rng, source_size(rng, 3_000, 60_000), TCL_WORDS, ("", "    ", "\t")))
    for i in range(80):
        write(root, "tcl/tcl8.6/encoding/e%03d.enc" % i, library_bytes(rng, source_size(rng, 9_000, 90_000)))


def app(root, seed):
    rng = random.Random(7070)
    modules = [("brellium_app/%s/m%03d.py" % (("ui", "calc", "report", "io", "core")[i % 5], i),
                source_size(rng, 7_000, 150_000)) for i in range(350)]
    assets = [("资料/图片/i%02d.png" % i, rng.randint(20_000, 400_000)) for i in range(30)]
    assets += [("资料/字体/f%d.ttf" % i, rng.randint(800_000, 1_500_000)) for i in range(2)]
    tables = [("资料/规范/t%02d.json" % i, source_size(rng, 20_000, 200_000)) for i in range(12)]
    if seed == 0:
        for name, size in modules:
            write(root, name, text_bytes(random.Random(name), size, WORDS))
        for name, size in assets:
            write(root, name, random.Random(name).randbytes(size))
        for name, size in tables:
            write(root, name, text_bytes(random.Random(name), size, WORDS, ('    "', '  "')))
        return
    change = random.Random(seed)
    for name, _ in change.sample(modules, 30):  # an edit of a few lines somewhere in the module
        path = os.path.join(root, name)
        with open(path, "rb") as f:
            lines = f.read().split(b"\n")
        at = change.randrange(len(lines))
        lines[at:at + 3] = text_bytes(change, 300, WORDS).split(b"\n")
        with open(path, "wb") as f:
            f.write(b"\n".join(lines))
    for i in range(2):
        write(root, "brellium_app/core/new%d_%d.py" % (seed, i), text_bytes(change, 6_000, WORDS))
    name, size = change.choice(assets[:30])
    write(root, name, change.randbytes(size))


def chunk_map(path):
    with open(path, "rb") as f:
        data = f.read()
    (count,) = struct.unpack_from("<I", data, 60)
    return [struct.unpack_from("<QI32s", data, 64 + 44 * i) for i in range(count)]


def analyse(old, new):
    """Prints lines "PART BYTES_IN_PACKAGE BYTES_MISSING CHUNKS_MISSING" for the package's parts."""
    have = {digest for _, _, digest in chunk_map(old + ".chunks")}
    z = zipfile.ZipFile(new)
    items = sorted(z.infolist(), key=lambda i: i.header_offset)
    starts = [i.header_offset for i in items] + [z.start_dir]

    def part_of(member):
        top = member.split("/")[0]
        if top in ("brellium_app", "资料", "run_app.py"):
            return "application"
        return "version.json" if top == "version.json" else "runtime and launcher"

    parts = {}
    for chunk_offset, size, digest in chunk_map(new + ".chunks"):
        # The member whose record holds the chunk's first byte (a chunk never spans two records).
        lo, hi = 0, len(items)
        while lo < hi:
            mid = (lo + hi) // 2
            if starts[mid + 1] <= chunk_offset:
                lo = mid + 1
            else:
                hi = mid
        part = "central directory" if lo == len(items) else part_of(items[lo].filename)
        total, missing, chunks = parts.get(part, (0, 0, 0))
        parts[part] = (total + size, missing + (0 if digest in have else size), chunks + (digest not in have))
    for part in ("runtime and launcher", "application", "version.json", "central directory"):
        total, missing, chunks = parts.get(part, (0, 0, 0))
        print(part.replace(" ", "_"), total, missing, chunks)


def main():
    if sys.argv[1] == "runtime":
        runtime(sys.argv[2])
    elif sys.argv[1] == "app":
        app(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1] == "analyse":
        analyse(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
