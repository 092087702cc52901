#!/usr/bin/env bash
# Launchers started together on one install root: peak memory and wall time of each packaged
# launcher, and what the root and its state directory hold afterwards. A 12 MiB client of 200
# files is offered by a local site server; PAIRS rounds of LAUNCHERS launchers each, with the
# launcher's own HTTP client and with the curl tool on the search path.
#
#   bench/concurrent.sh [BUILD_DIR]      default BUILD_DIR: build/default
#   env: PAIRS (5), LAUNCHERS (2)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath "${1:-build/default}")
PAIRS=${PAIRS:-5}
LAUNCHERS=${LAUNCHERS:-2}
PY=/usr/bin/python3
PORT=18391
source bench/bench_common.sh
bench_workdir concurrent_bench

fill_client() {  # DIR
  $PY - "$1" <<'PYEOF'
import os, random, sys
rng = random.Random(11)
for i in range(200):
    d = os.path.join(sys.argv[1], "brellium_app" if i % 2 else "资料", "d%02d" % (i % 10))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%03d.bin" % i), "wb") as f:
        f.write(rng.randbytes(63 * 1024 + i))
PYEOF
}

make_client "$WORK/installed" 1.0.68 "$PORT"
cp "$BUILD/bin/brellium_launcher" "$WORK/installed/"
fill_client "$WORK/installed"
make_client "$WORK/new" 1.0.70 "$PORT"
fill_client "$WORK/new"
"$BUILD/bin/brellium_publish" pack "$WORK/new" --site "$WORK/site" >/dev/null
mkdir -p "$WORK/empty-path"
$PY bench/site_server.py "$WORK/site" "$PORT" 0 & PIDS+=($!)
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$PORT/api/app/version" >/dev/null && break; sleep 0.1; done

echo "| client | rounds × launchers | roots new and whole | installations | longest wall time | peak RSS (max) | state directory afterwards |"
echo "|---|---|---|---|---|---|---|"
for mode in built-in curl; do
  whole=0 installs=0 longest=0 rss=0 state=0
  for round in $(seq "$PAIRS"); do
    root=$WORK/root-$mode-$round
    cp -a "$WORK/installed" "$root"
    path=$PATH
    [ "$mode" = built-in ] && path=$WORK/empty-path
    launchers=()
    for i in $(seq "$LAUNCHERS"); do
      (cd "$WORK" && PATH=$path BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE=1 /usr/bin/time -f '%e %M' \
        -o "$WORK/time-$i" "$root/brellium_launcher" >"$WORK/out-$i" 2>&1) &
      launchers+=($!)
      sleep "0.$((RANDOM % 10))"
    done
    wait "${launchers[@]}"
    for i in $(seq "$LAUNCHERS"); do
      read -r t m < "$WORK/time-$i"
      longest=$(awk -v a="$longest" -v b="$t" 'BEGIN { print (b > a) ? b : a }')
      (( m > rss )) && rss=$m
    done
    if grep -q 1.0.70 "$root/version.json" && diff -r -x __pycache__ "$WORK/new/brellium_app" "$root/brellium_app" >/dev/null &&
       diff -r -x __pycache__ "$WORK/new/资料" "$root/资料" >/dev/null; then whole=$((whole + 1)); fi
    installs=$((installs + $(grep -c "Updated to 1.0.70" "$root/.launcher/launcher.log" || true)))
    s=$(du -sk "$root/.launcher" | cut -f1); (( s > state )) && state=$s
    rm -rf "$root"
  done
  printf '| %s | %s × %s | %s of %s | %s | %s s | %s MiB | %s MiB at most |\n' "$mode" "$PAIRS" "$LAUNCHERS" \
    "$whole" "$PAIRS" "$installs" "$longest" "$((rss / 1024))" "$((state / 1024))"
done
