# Run by the test python.exe under wine with PYTHONUTF8=1: prints Chinese text, its arguments,
# results of threads, json and hashlib, the standard extension modules beside the DLL (a pool of
# worker processes among them), and ends with status 7.
import bz2
import concurrent.futures
import ctypes
import sqlite3
import ssl
import decimal
import hashlib
import json
import lzma
import sys
import threading
import unicodedata
import xml.etree.ElementTree


def square(x):
    return x * x


print("正在检查更新")
print("argv", json.dumps(sys.argv[1:], ensure_ascii=False))
results = []
threads = [threading.Thread(target=lambda i=i: results.append(i * i)) for i in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("threads", sorted(results))
print("json", json.dumps({"版本": "1.0.68"}, ensure_ascii=False))
print("sha256", hashlib.sha256(b"abc").hexdigest())
if __name__ == "__main__":
    print("native", ctypes.windll.kernel32.GetCurrentProcessId() > 0, sqlite3.connect(":memory:").execute(
        "select 6 * 7").fetchone()[0], ssl.OPENSSL_VERSION.split()[0], hashlib.new("sha3_256", b"").hexdigest()[:8])
    print("modules", decimal.Decimal(1) / 8, unicodedata.name("澈"), xml.etree.ElementTree.fromstring("<a>岚</a>").text,
          lzma.decompress(bz2.decompress(bz2.compress(lzma.compress(b"ok")))).decode())
    with concurrent.futures.ProcessPoolExecutor(2) as pool:
        print("workers", list(pool.map(square, range(5))))
    sys.exit(7)
