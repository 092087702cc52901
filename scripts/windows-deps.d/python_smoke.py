# Run by the test python.exe under wine with PYTHONUTF8=1: prints Chinese text, its arguments,
# results of threads, json and hashlib, and ends with status 7.
import hashlib
import json
import sys
import threading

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
sys.exit(7)
