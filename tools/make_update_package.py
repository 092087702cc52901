#!/usr/bin/env python3
"""Turns a client tree into an update package and the version response that offers it.

    make_update_package.py CLIENT_DIR --out OUT_DIR [--download-url URL] [--mirror URL]...
                           [--minimum-supported-version V] [--top-dir NAME]

CLIENT_DIR must hold version.json (a JSON object whose "version" names the client's version),
run_app.py and the brellium_app package. The tool writes

    OUT_DIR/brellium_client_<version>.zip   the package (deflate, names flagged as UTF-8)
    OUT_DIR/version.json                    the version response: version, download_url, sha256
                                            (and minimum_supported_version, download_mirrors)

--download-url defaults to "files/brellium_client_<version>.zip", an address relative to the
update server's base address. The version text is refused when it could not be used as a file
name ("/", "\\", ":" or a ".." segment), exactly as the launcher refuses it.
"""

import argparse
import hashlib
import json
import os
import sys
import zipfile

REQUIRED = ("brellium_app", "run_app.py", "version.json")


def fail(message):
    print("make_update_package: " + message, file=sys.stderr)
    sys.exit(2)


def read_version(client_dir):
    path = os.path.join(client_dir, "version.json")
    try:
        with open(path, "r", encoding="utf-8-sig") as f:
            data = json.load(f)
    except (OSError, ValueError) as e:
        fail("cannot read %s: %s" % (path, e))
    if not isinstance(data, dict):
        fail("%s does not hold a JSON object" % path)
    version = data.get("version")
    if not isinstance(version, str) or not version.strip():
        fail("%s has no version" % path)
    return version


def check_version_text(version):
    if "/" in version or "\\" in version or ":" in version:
        fail("version %r cannot be used as a file name" % version)
    if ".." in version.replace("\\", "/").split("/") or version in ("..", "."):
        fail("version %r cannot be used as a file name" % version)


def build_zip(client_dir, zip_path, top_dir):
    tmp = zip_path + ".tmp"
    with zipfile.ZipFile(tmp, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=6) as zf:
        for dirpath, dirnames, filenames in os.walk(client_dir):
            dirnames[:] = sorted(d for d in dirnames if d not in ("__pycache__", ".launcher"))
            rel_dir = os.path.relpath(dirpath, client_dir)
            for name in sorted(filenames):
                if name.endswith(".pyc"):
                    continue
                full = os.path.join(dirpath, name)
                rel = name if rel_dir == "." else os.path.join(rel_dir, name)
                arcname = rel.replace(os.sep, "/")
                if top_dir:
                    arcname = top_dir + "/" + arcname
                zf.write(full, arcname)
    os.replace(tmp, zip_path)


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("client_dir")
    ap.add_argument("--out", required=True)
    ap.add_argument("--download-url")
    ap.add_argument("--mirror", action="append", default=[])
    ap.add_argument("--minimum-supported-version")
    ap.add_argument("--top-dir", default="")
    args = ap.parse_args()

    client_dir = os.path.abspath(args.client_dir)
    missing = [n for n in REQUIRED if not os.path.exists(os.path.join(client_dir, n))]
    if missing:
        fail("client tree is missing: " + ", ".join(missing))
    version = read_version(client_dir)
    check_version_text(version)

    os.makedirs(args.out, exist_ok=True)
    package_name = "brellium_client_%s.zip" % version
    zip_path = os.path.join(args.out, package_name)
    build_zip(client_dir, zip_path, args.top_dir)

    response = {
        "version": version,
        "download_url": args.download_url or ("files/" + package_name),
        "sha256": sha256_of(zip_path),
    }
    if args.mirror:
        response["download_mirrors"] = args.mirror
    if args.minimum_supported_version:
        response["minimum_supported_version"] = args.minimum_supported_version
    with open(os.path.join(args.out, "version.json"), "w", encoding="utf-8") as f:
        json.dump(response, f, ensure_ascii=False, indent=2)
        f.write("\n")
    print(zip_path)


if __name__ == "__main__":
    main()
