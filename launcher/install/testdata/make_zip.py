#!/usr/bin/env python3
"""Writes a ZIP archive for the installation tests.

Usage: make_zip.py DIR < archives.json

archives.json maps each archive's file name (written into DIR) to its list of members, objects
with:
  name     stored name (text)
  data     member text (UTF-8), default ""
  method   "stored" | "deflated" | "bzip2" | "lzma", default "deflated"
  dir      true: a directory member
  symlink  true: a symbolic-link member whose link text is `data`
  cp437    true: store the name in code page 437 without the UTF-8 flag
  unicode_path  adds an Info-ZIP Unicode Path extra field (0x7075) holding this UTF-8 name
"""
import json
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


class Cp437Info(zipfile.ZipInfo):
    def _encodeFilenameFlags(self):
        return self.filename.encode("cp437"), self.flag_bits & ~0x800


def write_archive(path, members):
    with zipfile.ZipFile(path, "w") as archive:
        for m in members:
            cls = Cp437Info if m.get("cp437") else zipfile.ZipInfo
            info = cls(m["name"], date_time=(2024, 5, 6, 7, 8, 10))
            info.compress_type = METHODS[m.get("method", "deflated")]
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
            archive.writestr(info, data)


def main():
    for name, members in json.load(sys.stdin).items():
        write_archive(os.path.join(sys.argv[1], name), members)


if __name__ == "__main__":
    main()
