#!/usr/bin/env bash
# The local cost of an update under wine: a client of SIZE_MIB MiB in FILES files at 1.0.70, with
# its package in .launcher/downloads/, updated to a release that rewrites PCT % of its files, in
# full (the site without the chunk map members) and differentially, by the Windows launcher under
# wine (built-in client) and by the Linux launcher, from an unthrottled local site server in
# check-only mode. Reports the wall time and the bytes written to disk (write_bytes of
# /proc/<pid>/io, the launcher's and its children's, read by the shell that waited for it; under
# wine the program's own process writes the files) against the client's size.
#
#   bench/windows_differential.sh [WINDOWS_BUILD_DIR] [LINUX_BUILD_DIR]   defaults: build/windows build/default
#   env: SIZE_MIB (64), FILES (1000), PCT (2)
set -euo pipefail
cd "$(dirname "$0")/.."
WIN=$(realpath "${1:-build/windows}")
LINUX=$(realpath "${2:-build/default}")
SIZE_MIB=${SIZE_MIB:-64}
FILES=${FILES:-1000}
PCT=${PCT:-2}
PY=/usr/bin/python3
DEPS=${BRELLIUM_WINDOWS_DEPS:-$(scripts/windows-deps --print-prefix)}
source bench/bench_common.sh
source bench/windows_root.sh
bench_workdir windows_differential_bench
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX=$WORK/wineprefix
unset DISPLAY WAYLAND_DISPLAY WINEPATH
trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wineserver -k 2>/dev/null || true; rm -rf "$WORK"' EXIT

fill_client() {  # DIR PERCENT: PERCENT 0 fills, otherwise rewrites PERCENT % of the files
  $PY - "$1" "$SIZE_MIB" "$FILES" "$2" <<'PYEOF'
import os, random, sys
root, size_mib, files, percent = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(7)
weights = [rng.choice([1, 1, 1, 4, 16, 64]) for _ in range(files)]
scale = (size_mib << 20) / sum(weights)
names = [os.path.join(root, "brellium_app" if i % 2 else "资料", "d%02d" % (i % 50), "f%05d.bin" % i) for i in range(files)]
chosen = range(files) if percent == 0 else random.Random(percent).sample(range(files), files * percent // 100)
for i in chosen:
    os.makedirs(os.path.dirname(names[i]), exist_ok=True)
    with open(names[i], "wb") as f:
        f.write(os.urandom(int(weights[i] * scale)))
PYEOF
}

echo "Preparing a $SIZE_MIB MiB client of $FILES files and a release changing $PCT % ..." >&2
new="1.0.$((70 + PCT))"
make_client "$WORK/c70" 1.0.70
fill_client "$WORK/c70" 0
cp -a "$WORK/c70" "$WORK/cnew"
make_client "$WORK/cnew" "$new"
fill_client "$WORK/cnew" "$PCT"
"$LINUX/bin/brellium_publish" pack "$WORK/c70" --site "$WORK/site" >/dev/null
"$LINUX/bin/brellium_publish" pack "$WORK/cnew" --site "$WORK/site" >/dev/null
cp -a "$WORK/site" "$WORK/site-full"
$PY -c 'import json, sys; p = sys.argv[1]; r = json.load(open(p)); r.pop("chunk_map_url"); r.pop("chunk_map_sha256"); open(p, "w").write(json.dumps(r, indent=2) + "\n")' "$WORK/site-full/api/app/version"
declare -A PORT=([differential]=18193 [full]=18194)
$PY bench/site_server.py "$WORK/site" "${PORT[differential]}" 0 & PIDS+=($!)
$PY bench/site_server.py "$WORK/site-full" "${PORT[full]}" 0 & PIDS+=($!)
for p in "${PORT[@]}"; do
  for _ in $(seq 50); do curl -sf "http://127.0.0.1:$p/api/app/version" >/dev/null && break; sleep 0.1; done
done
client=$(du -sb "$WORK/c70" | cut -f1)
wineboot --init >/dev/null 2>&1 || true
wineserver -p || true

run_update() {  # LAUNCHER(linux|wine) KIND(full|differential) -> "seconds write_bytes"
  local root=$WORK/root
  rm -rf "$root"; cp -a "$WORK/c70" "$root"
  mkdir -p "$root/.launcher/downloads" "$WORK/empty"
  cp "$WORK/site/files/brellium_client_1.0.70.zip" "$root/.launcher/downloads/"
  sed -i "s/127.0.0.1:[0-9]*/127.0.0.1:${PORT[$2]}/" "$root/version.json"
  local run
  if [ "$1" = linux ]; then
    cp "$LINUX/bin/brellium_launcher" "$root/"
    run=(env PATH="$WORK/empty" "$root/brellium_launcher")
  else
    windows_root "$root" "$WIN" "$DEPS"
    run=(wine "$root/brellium_launcher.exe")
  fi
  sync "$root"
  local start end
  start=$(date +%s.%N)
  # Output to a file, not a pipe: wine's helper processes keep a pipe open after the program ends.
  : | BRELLIUM_LAUNCHER_CHECK_ONLY=1 bash -c '"$@" >/dev/null 2>&1; cat /proc/$$/io > "'"$WORK/io"'"' _ "${run[@]}"
  end=$(date +%s.%N)
  grep -q "\"$new\"" "$root/version.json" || { echo "$1 $2 did not install $new" >&2; tail -5 "$root/.launcher/launcher.log" >&2; exit 1; }
  echo "$(echo "$end - $start" | bc) $(awk '/^write_bytes/ { print $2 }' "$WORK/io")"
  rm -rf "$root" 2>/dev/null || { sleep 1; rm -rf "$root"; }  # a helper of wine may still be closing a file
}

echo
echo "A $PCT % update of a $((client >> 20)) MiB client ($FILES files), unthrottled local server, best of 3"
echo
echo "| launcher | update | wall time | written | / client |"
echo "|----------|--------|-----------|---------|----------|"
for launcher in linux wine; do
  for kind in full differential; do
    best=
    for _ in 1 2 3; do
      read -r t b < <(run_update "$launcher" "$kind")
      if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; written=$b; fi
    done
    awk -v l="$launcher" -v k="$kind" -v t="$best" -v b="$written" -v c="$client" 'BEGIN {
      printf "| %s | %s | %.2f s | %.1f MiB | %.2f |\n", l, k, t, b / 1048576, b / c }'
  done
done
