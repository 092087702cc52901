#!/usr/bin/env python3
"""Writes a ZIP archive for the installation tests.

Usage: make_zip.py DIR < archives.json

archives.json maps each archive's file name (written into DIR) to its list of members, objects
with:
  name     stored name (text)
  data     member text (UTF-8), default ""
  method   "stored" | "deflated" | "bzip2" | "lzma", default "deflated"; or "xz": real XZ data
           under method 95, which the package format does not allow
  method_id  after writing, sets the method field of the member's local and central headers to
           this number (the data stays as written)
  dir      true: a directory member
  symlink  true: a symbolic-link member whose link text is `data`
  cp437    true: store the name in code page 437 without the UTF-8 flag
  unicode_path  adds an Info-ZIP Unicode Path extra field (0x7075) holding this UTF-8 name
  zeros    instead of `data`: this many zero bytes, deflated (cheap at any size: one compressed
           mebibyte repeated; 2 GiB take about 2 MiB and a second or two)
  declared_size  with `zeros`: the uncompressed size both headers declare instead of the real one
"""
import json
import lzma
import os
import struct
import sys
import zipfile
import zlib

METHODS = {
    "stored": zipfile.ZIP_STORED,
    "deflated": zipfile.ZIP_DEFLATED,
    "bzip2": zipfile.ZIP_BZIP2,
    "lzma": zipfile.ZIP_LZMA,
}


def deflated_zeros(size):
    """A raw deflate stream of `size` zero bytes and their CRC-32. Each mebibyte is compressed
    after a full flush, which resets the compressor: every one compresses to the same bytes and
    refers to nothing before it, so one compressed mebibyte repeated is a valid stream."""
    mib = 1 << 20
    zeros = bytes(mib)
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = compressor.compress(zeros) + compressor.flush(zlib.Z_FULL_FLUSH)
    count, rest = divmod(size, mib)
    tail = compressor.compress(bytes(rest)) + compressor.flush()
    crc = 0
    for _ in range(count):
        crc = zlib.crc32(zeros, crc)
    crc = zlib.crc32(bytes(rest), crc)
    return block * count + tail, crc


class Cp437Info(zipfile.ZipInfo):
    def _encodeFilenameFlags(self):
        return self.filename.encode("cp437"), self.flag_bits & ~0x800


def patch_headers(path, name, method, crc=None, size=None):
    """Sets method (and CRC-32 and uncompressed size) of member `name` in both of its headers."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    raw = name.encode("utf-8")
    for signature, fields in ((b"PK\x03\x04", (8, 14, 22, 26, 30)), (b"PK\x01\x02", (10, 16, 24, 28, 46))):
        method_at, crc_at, size_at, name_length_at, name_at = fields
        at = data.find(signature)
        while at >= 0:
            length = struct.unpack_from("<H", data, at + name_length_at)[0]
            if bytes(data[at + name_at:at + name_at + length]) == raw:
                struct.pack_into("<H", data, at + method_at, method)
                if crc is not None:
                    struct.pack_into("<I", data, at + crc_at, crc)
                    struct.pack_into("<I", data, at + size_at, size)
            at = data.find(signature, at + 4)
    with open(path, "wb") as f:
        f.write(data)


def write_archive(path, members):
    patches = []
    with zipfile.ZipFile(path, "w") as archive:
        for m in members:
            cls = Cp437Info if m.get("cp437") else zipfile.ZipInfo
            info = cls(m["name"], date_time=(2024, 5, 6, 7, 8, 10))
            method = m.get("method", "deflated")
            info.compress_type = METHODS.get(method, zipfile.ZIP_STORED)
            info.create_system = 3
            data = m.get("data", "").encode("utf-8")
            if "unicode_path" in m:
                utf8 = m["unicode_path"].encode("utf-8")
                raw = info.filename.encode("cp437")
                info.extra = struct.pack("<HHBI", 0x7075, 5 + len(utf8), 1, zlib.crc32(raw)) + utf8
            if m.get("dir"):
                if not info.filename.endswith("/"):
                    info.filename += "/"
                info.external_attr = (0o40755 << 16) | 0x10
                info.compress_type = zipfile.ZIP_STORED
            elif m.get("symlink"):
                info.external_attr = 0o120777 << 16
            else:
                info.external_attr = 0o100644 << 16
            if "zeros" in m:
                # Written as stored bytes, then declared deflated with the zeros' CRC and size.
                data, crc = deflated_zeros(m["zeros"])
                info.compress_type = zipfile.ZIP_STORED
                patches.append((m["name"], zipfile.ZIP_DEFLATED, crc, m.get("declared_size", m["zeros"])))
            elif method == "xz":
                plain = data
                data = lzma.compress(plain, format=lzma.FORMAT_XZ)
                patches.append((m["name"], 95, zlib.crc32(plain), len(plain)))
            elif "method_id" in m:
                patches.append((m["name"], m["method_id"], None, None))
            archive.writestr(info, data)
    for name, method, crc, size in patches:
        patch_headers(path, name, method, crc, size)


def main():
    for name, members in json.load(sys.stdin).items():
        write_archive(os.path.join(sys.argv[1], name), members)


if __name__ == "__main__":
    main()
