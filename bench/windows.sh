#!/usr/bin/env bash
# The Windows launcher under wine: executable sizes, the start time of the packaged .exe with the
# update passes off (the test interpreter of the prefix runs an empty run_app.py), and one whole update of a
# benchmark client in check-only mode, under wine (built-in client; curl.exe on PATH) against the
# Linux launcher on the same unthrottled local site server.
#
#   bench/windows.sh [WINDOWS_BUILD_DIR] [LINUX_BUILD_DIR]   defaults: build/windows build/default
#   env: SIZE_MIB (64), FILES (1000)
# Needs the Windows build (scripts/windows-tests or cmake --build --preset windows), the Linux
# launcher, the dependency prefix, wine and hyperfine.
set -euo pipefail
cd "$(dirname "$0")/.."
WIN=$(realpath "${1:-build/windows}")
LINUX=$(realpath "${2:-build/default}")
SIZE_MIB=${SIZE_MIB:-64}
FILES=${FILES:-1000}
PY=/usr/bin/python3
DEPS=${BRELLIUM_WINDOWS_DEPS:-$(scripts/windows-deps --print-prefix)}
WORK=$(mktemp -d /tmp/windows_bench.XXXXXX)
PORT=18191
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX=$WORK/wineprefix
unset DISPLAY WAYLAND_DISPLAY WINEPATH
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

source bench/windows_root.sh
make_client() {  # DIR VERSION
  mkdir -p "$1/brellium_app"
  printf 'VERSION = "%s"\n' "$2" >"$1/brellium_app/__init__.py"
  printf 'pass\n' >"$1/run_app.py"
  printf '{"version": "%s", "ui_engine": "html", "auth": {"server_url": "http://127.0.0.1:%s"}}\n' "$2" "$PORT" >"$1/version.json"
}

echo "Executable sizes"
echo
echo "| file | bytes |"
echo "|------|-------|"
for f in "$WIN/bin/brellium_launcher.exe" "$WIN/bin/brellium_launcher_dev.exe" "$LINUX/bin/brellium_launcher"; do
  printf '| %s | %s |\n' "$(basename "$(dirname "$(dirname "$f")")")/$(basename "$f")" "$(stat -c %s "$f")"
done

wineboot --init >/dev/null 2>&1 || true
wineserver -p || true  # stays between the runs, as on a user's machine where Windows is already up

echo
echo "Start of the packaged .exe under wine, update passes off, empty run_app.py"
root=$WORK/start
windows_root "$root" "$WIN" "$DEPS"
make_client "$root" 1.0.70
: | wine "$root/brellium_launcher.exe" >/dev/null 2>&1 || true  # wine's own first-start work
cd "$root"
BRELLIUM_LAUNCHER_DISABLE_PREFLIGHT_UPDATE=1 BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE=1 \
  hyperfine --warmup 2 --min-runs 10 -N --export-json "$WORK/start.json" \
  --command-name "wine brellium_launcher.exe" "wine $root/brellium_launcher.exe" \
  --command-name "wine cmd /c exit (wine's own start)" "wine cmd /c exit" >/dev/null
cd - >/dev/null
$PY - "$WORK/start.json" <<'PYEOF'
import json, sys
print()
print("| command | mean | median |")
print("|---------|------|--------|")
for x in json.load(open(sys.argv[1]))["results"]:
    print("| %s | %.0f ms | %.0f ms |" % (x["command"], x["mean"] * 1000, x["median"] * 1000))
PYEOF

echo
echo "Preparing a $SIZE_MIB MiB client of $FILES files ..." >&2
mkdir -p "$WORK/site/api/app" "$WORK/site/files" "$WORK/new"
make_client "$WORK/new" 1.0.70
$PY - "$WORK/new" "$SIZE_MIB" "$FILES" <<'PYEOF'
import os, random, sys
root, size_mib, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(7)
weights = [rng.choice([1, 1, 1, 4, 16, 64]) for _ in range(files)]
scale = (size_mib << 20) / sum(weights)
for i, w in enumerate(weights):
    d = os.path.join(root, "brellium_app" if i % 2 else "资料", "d%02d" % (i % 50))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        f.write(rng.randbytes(int(w * scale)))
PYEOF
"$LINUX/bin/brellium_publish" pack "$WORK/new" --site "$WORK/site" >/dev/null
$PY bench/site_server.py "$WORK/site" "$PORT" 0 & PIDS+=($!)
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$PORT/api/app/version" >/dev/null && break; sleep 0.1; done
pkg_mib=$(( $(stat -c %s "$WORK/site/files/brellium_client_1.0.70.zip") >> 20 ))

run_update() {  # NAME -> seconds
  local name=$1 root=$WORK/update-$1
  rm -rf "$root"
  mkdir -p "$root"
  make_client "$root" 1.0.68
  local start end
  case $name in
    linux)
      cp "$LINUX/bin/brellium_launcher" "$root/"
      mkdir -p "$WORK/empty"
      start=$(date +%s.%N)
      BRELLIUM_LAUNCHER_CHECK_ONLY=1 PATH=$WORK/empty "$root/brellium_launcher" >/dev/null
      end=$(date +%s.%N) ;;
    wine-builtin | wine-curl)
      windows_root "$root" "$WIN" "$DEPS"
      local path=
      [ "$name" = wine-curl ] && path=$(winpath "$DEPS/bin")
      start=$(date +%s.%N)
      # Output to a file, not a pipe: wine's helper processes keep a pipe open for seconds after
      # the program has ended, and the wait for its end would be counted.
      : | BRELLIUM_LAUNCHER_CHECK_ONLY=1 WINEPATH=$path wine "$root/brellium_launcher.exe" >/dev/null 2>&1
      end=$(date +%s.%N) ;;
  esac
  grep -q 1.0.70 "$root/version.json" || { echo "$name did not install 1.0.70" >&2; exit 1; }
  rm -rf "$root"
  echo "$end - $start" | bc
}

echo
echo "One whole update (check-only mode) of a $SIZE_MIB MiB client ($FILES files, package $pkg_mib MiB), unthrottled local server"
echo
echo "| run | wall time |"
echo "|-----|-----------|"
for name in linux wine-builtin wine-curl; do
  best=
  for _ in 1 2 3; do
    t=$(run_update "$name")
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
  done
  printf '| %s | %.2f s (best of 3) |\n' "$name" "$best"
done
