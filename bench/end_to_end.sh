#!/usr/bin/env bash
# One whole update, end to end: the packaged launcher updating a 256 MiB client of 5,000 files,
# against the same job done with public tools in a shell pipeline (aria2c -x12 -s12 -k1M,
# sha256sum, bsdtar -xf, cp -a for the backup and cp -a for the install). Served with a
# per-connection cap (kernel pacing, 2 MB/s) and unthrottled, in a private network namespace
# whose loopback has a 1500-byte MTU. Then the launcher's start overhead when no update is due
# (a local version server answers) against bare python3 run_app.py. Needs root (unshare -n).
#
#   bench/end_to_end.sh [BUILD_DIR]      default BUILD_DIR: build/default
#   env: SIZE_MIB (256), FILES (5000), RATE (2000000 bytes/s per connection), COMPARE_BUILD (another
#   build directory whose launcher runs beside this one with its own client, for example a build
#   of the commit before a change, to show what the change costs; RUNS (1) runs of each, medians)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath "${1:-build/default}")
if [ -z "${BRELLIUM_BENCH_IN_NETNS:-}" ]; then
  [ -x "$BUILD/bin/brellium_launcher" ] && [ -x "$BUILD/bin/brellium_publish" ] || cmake --build "$BUILD" --target brellium_launcher brellium_publish >/dev/null
  exec unshare -n env BRELLIUM_BENCH_IN_NETNS=1 COMPARE_BUILD="${COMPARE_BUILD:-}" RUNS="${RUNS:-1}" bash "$0" "$BUILD"
fi
ip link set lo mtu 1500 up

SIZE_MIB=${SIZE_MIB:-256}
FILES=${FILES:-5000}
RATE=${RATE:-2000000}
PY=/usr/bin/python3
source bench/bench_common.sh
bench_workdir e2e_bench

# The clients: 1.0.68 installed, 1.0.70 packaged (FILES files of mixed sizes, SIZE_MIB in all).
fill_client() {  # DIR: SIZE_MIB of incompressible data in FILES files below brellium_app and 资料
  $PY - "$1" "$SIZE_MIB" "$FILES" <<'PYEOF'
import os, random, sys
root, size_mib, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(7)
weights = [rng.choice([1, 1, 1, 4, 16, 64]) for _ in range(files)]
total = size_mib << 20
scale = total / sum(weights)
blob = os.urandom(64 << 20)
pos = 0
for i, w in enumerate(weights):
    n = int(w * scale)
    d = os.path.join(root, "brellium_app" if i % 2 else "资料", "d%02d" % (i % 50))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        while n:
            k = min(n, len(blob) - pos)
            f.write(blob[pos:pos + k]); n -= k; pos = (pos + k) % (len(blob) - 1)
PYEOF
}

run_update() {  # MODE(launcher|launcher-builtin|pipeline) PORT -> prints "seconds peak_rss_kib"
  local mode=$1 port=$2 root="$WORK/root-$1-$2"
  rm -rf "$root"; cp -a "$WORK/installed" "$root"
  sed -i "s/127.0.0.1:[0-9]*/127.0.0.1:$port/" "$root/version.json"
  if [ "$mode" = launcher ]; then
    # curl is on the search path: every 512 KiB range is one run of the curl tool.
    BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE=1 /usr/bin/time -f '%e %M' -o "$WORK/time" \
      "$root/brellium_launcher" >/dev/null
  elif [ "$mode" = launcher-compare ]; then
    cp "$COMPARE_BUILD/bin/brellium_launcher" "$root/brellium_launcher"
    BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE=1 PATH="$WORK/empty-path" /usr/bin/time -f '%e %M' -o "$WORK/time" \
      "$root/brellium_launcher" >/dev/null
  elif [ "$mode" = launcher-builtin ]; then
    # No curl on the search path: the ranges go through the launcher's own HTTP client.
    BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE=1 PATH="$WORK/empty-path" /usr/bin/time -f '%e %M' -o "$WORK/time" \
      "$root/brellium_launcher" >/dev/null
  else
    /usr/bin/time -f '%e %M' -o "$WORK/time" bash -c '
      set -e; root=$1; port=$2; st="$root/.launcher"; mkdir -p "$st/downloads" "$st/staging" "$st/backups/b"
      resp=$(curl -sf "http://127.0.0.1:$port/api/app/version?current_version=1.0.68&channel=stable")
      sha=$(printf "%s" "$resp" | python3 -c "import json,sys; print(json.load(sys.stdin)[\"sha256\"])")
      aria2c -q -x12 -s12 -k1M --allow-overwrite=true -d "$st/downloads" -o c.zip "http://127.0.0.1:$port/files/brellium_client_1.0.70.zip"
      echo "$sha  $st/downloads/c.zip" | sha256sum -c --quiet
      bsdtar -xf "$st/downloads/c.zip" -C "$st/staging"
      for item in brellium_app 资料 run_app.py version.json; do [ -e "$root/$item" ] && cp -a "$root/$item" "$st/backups/b/"; done
      for item in brellium_app 资料 run_app.py version.json; do rm -rf "$root/$item"; cp -a "$st/staging/$item" "$root/$item"; done
      rm -rf "$st/staging"; python3 "$root/run_app.py" >/dev/null' _ "$root" "$port"
  fi
  grep -q 1.0.70 "$root/version.json" || { echo "$mode did not install 1.0.70" >&2; exit 1; }
  cat "$WORK/time"
  rm -rf "$root"
}

median_update() {  # MODE PORT: RUNS runs of run_update, the median wall time and its peak RSS
  for _ in $(seq "${RUNS:-1}"); do run_update "$1" "$2"; done | sort -n | awk '{ a[NR] = $0 } END { print a[int((NR + 1) / 2)] }'
}

echo "Preparing a $SIZE_MIB MiB client of $FILES files ..." >&2
make_client "$WORK/installed" 1.0.68 0
cp "$BUILD/bin/brellium_launcher" "$WORK/installed/"
fill_client "$WORK/installed"
make_client "$WORK/new" 1.0.70 0
fill_client "$WORK/new"
"$BUILD/bin/brellium_publish" pack "$WORK/new" --site "$WORK/site" >/dev/null
pkg_mib=$(( $(stat -c %s "$WORK/site/files/brellium_client_1.0.70.zip") >> 20 ))

$PY bench/site_server.py "$WORK/site" 18091 "$RATE" & PIDS+=($!)
$PY bench/site_server.py "$WORK/site" 18092 0 & PIDS+=($!)
for port in 18091 18092; do
  for _ in $(seq 50); do curl -sf "http://127.0.0.1:$port/api/app/version" >/dev/null && break; sleep 0.1; done
done

echo
echo "One whole update of a $SIZE_MIB MiB client ($FILES files, package $pkg_mib MiB)"
echo
echo "| setting                 | run                          | wall time | /pipeline | peak RSS    |"
echo "|-------------------------|------------------------------|-----------|-----------|-------------|"
mkdir -p "$WORK/empty-path"
for setting in "capped $RATE B/s:18091" "unthrottled:18092"; do
  name=${setting%:*}; port=${setting##*:}
  read -r pt pm < <(run_update pipeline "$port")
  read -r lt lm < <(run_update launcher "$port")
  read -r bt bm < <(median_update launcher-builtin "$port")
  awk -v n="$name" -v pt="$pt" -v pm="$pm" -v lt="$lt" -v lm="$lm" -v bt="$bt" -v bm="$bm" 'BEGIN {
    printf "| %-23s | %-28s | %7.2f s | %9.3f | %7.1f MiB |\n", n, "pipeline (aria2c ... cp -a)", pt, 1, pm / 1024
    printf "| %-23s | %-28s | %7.2f s | %9.3f | %7.1f MiB |\n", n, "launcher, curl tool", lt, lt / pt, lm / 1024
    printf "| %-23s | %-28s | %7.2f s | %9.3f | %7.1f MiB |\n", n, "launcher, built-in client", bt, bt / pt, bm / 1024 }'
  if [ -n "$COMPARE_BUILD" ]; then
    read -r ct cm < <(median_update launcher-compare "$port")
    awk -v n="$name" -v pt="$pt" -v ct="$ct" -v cm="$cm" 'BEGIN {
      printf "| %-23s | %-28s | %7.2f s | %9.3f | %7.1f MiB |\n", n, "COMPARE_BUILD, built-in client", ct, ct / pt, cm / 1024 }'
  fi
done

# Start overhead when no update is due: the local version server offers the installed version.
root="$WORK/noupdate"
make_client "$root" 1.0.70 18093
cp "$BUILD/bin/brellium_launcher" "$root/"
mkdir -p "$WORK/same/api/app"
printf '{"version": "1.0.70", "download_url": "files/x.zip", "sha256": "00"}\n' > "$WORK/same/api/app/version"
$PY bench/site_server.py "$WORK/same" 18093 0 & PIDS+=($!)
for _ in $(seq 50); do curl -sf "http://127.0.0.1:18093/api/app/version" >/dev/null && break; sleep 0.1; done
cd "$root"
hyperfine --warmup 3 --min-runs 20 -N --export-json "$WORK/start.json" \
  --command-name "launcher (preflight + post-run checks)" "$root/brellium_launcher" \
  --command-name "python3 run_app.py" "$PY $root/run_app.py" >/dev/null
echo
echo "Start when no update is due (both passes ask the local version server)"
echo
$PY - "$WORK/start.json" <<'PYEOF'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
print("| command                                 | mean     | median   |")
print("|-----------------------------------------|----------|----------|")
for x in r:
    print("| %-39s | %5.1f ms | %5.1f ms |" % (x["command"], x["mean"] * 1000, x["median"] * 1000))
print()
print("overhead over bare Python: %.1f ms (median), target <= 30 ms" % ((r[0]["median"] - r[1]["median"]) * 1000))
PYEOF
