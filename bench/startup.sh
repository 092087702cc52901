#!/usr/bin/env bash
# Start-up cost of the packaged launcher: the launcher (update passes switched off) running a
# trivial application, side by side with the same Python interpreter running the script directly.
# Target: launcher <= 1.05 x python + 10 ms.
#
#   bench/startup.sh [BUILD_DIR]      (default build/default; the launcher is built if missing)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build/default}
if [ ! -x "$build_dir/bin/brellium_launcher" ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default -j2 --target brellium_launcher >/dev/null
fi
command -v hyperfine >/dev/null || { echo "hyperfine is missing (scripts/setup installs it)"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/BrelliumCalc"
mkdir -p "$root"
cp "$build_dir/bin/brellium_launcher" "$root/"
cat > "$root/run_app.py" <<'PY'
import json, os, sys
x = sum(range(1000))
PY

export BRELLIUM_LAUNCHER_DISABLE_PREFLIGHT_UPDATE=1
export BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE=1
cd "$root"
hyperfine --warmup 5 --min-runs 40 -N \
  --export-json "$work/result.json" \
  --command-name "brellium_launcher (embedded)" "$root/brellium_launcher" \
  --command-name "/usr/bin/python3 run_app.py" "/usr/bin/python3 $root/run_app.py" >/dev/null

/usr/bin/python3 - "$work/result.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
launcher, python = results[0], results[1]
print(f"{'command':32} {'mean ms':>8} {'median':>8} {'stddev':>7} {'min':>7} {'max':>7} {'cpu ms':>7}")
for r in results:
    print(f"{r['command']:32} {r['mean']*1000:8.1f} {r['median']*1000:8.1f} {r['stddev']*1000:7.1f} "
          f"{r['min']*1000:7.1f} {r['max']*1000:7.1f} {(r['user'] + r['system'])*1000:7.1f}")
for key in ("mean", "median"):
    limit = python[key] * 1.05 + 0.010
    verdict = "within" if launcher[key] <= limit else "OVER"
    print(f"{key:6}: launcher / python = {launcher[key] / python[key]:.3f}; "
          f"target {limit*1000:.1f} ms (1.05 x python + 10 ms): {verdict}")
PY
