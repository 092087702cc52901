#!/usr/bin/env bash
# The start of the packaged .exe under wine with the update passes off and an empty run_app.py,
# for launcher builds side by side, each hosting the test interpreter of its own dependency prefix
# (for example the Python 3.13 build against one built for 3.11), and wine's own start of
# `cmd /c exit` for scale. The standard library is in Lib\ beside the executable.
#
#   bench/windows_start.sh LABEL=WINDOWS_BUILD_DIR=DEPS_PREFIX [LABEL=WINDOWS_BUILD_DIR=DEPS_PREFIX ...]
#   default: 3.13=build/windows=$(scripts/windows-deps --print-prefix)
# Needs wine and hyperfine.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -eq 0 ]; then set -- "3.13=build/windows=$(scripts/windows-deps --print-prefix)"; fi
WORK=$(mktemp -d /tmp/windows_start.XXXXXX)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX=$WORK/wineprefix
export BRELLIUM_LAUNCHER_DISABLE_PREFLIGHT_UPDATE=1 BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE=1
unset DISPLAY WAYLAND_DISPLAY WINEPATH
source bench/windows_root.sh
trap 'wineserver -k 2>/dev/null || true; rm -rf "$WORK"' EXIT

wineboot --init >/dev/null 2>&1 || true
wineserver -p || true  # stays between the runs, as on a user's machine where Windows is already up

commands=()
for entry in "$@"; do
  IFS='=' read -r label build deps <<<"$entry"
  root=$WORK/root-$label
  windows_root "$root" "$build" "$deps"
  printf 'pass\n' >"$root/run_app.py"
  printf '{"version": "1.0.70", "ui_engine": "html", "auth": {"server_url": "http://127.0.0.1:9"}}\n' >"$root/version.json"
  # Wine's own first-start work, and the standard library's bytecode cache written once.
  : | wine "$root/brellium_launcher.exe" >/dev/null 2>&1 || true
  : | wine "$root/brellium_launcher.exe" >/dev/null 2>&1 || true
  commands+=(--command-name "brellium_launcher.exe, Python $label ($(basename "$root"/python3*.dll))"
    "wine $root/brellium_launcher.exe")
done
hyperfine --warmup 2 --min-runs 15 -N --export-json "$WORK/start.json" "${commands[@]}" \
  --command-name "wine cmd /c exit (wine's own start)" "wine cmd /c exit" >/dev/null
python3 - "$WORK/start.json" <<'PYEOF'
import json, sys
print("| command | mean | median | min |")
print("|---------|------|--------|-----|")
for x in json.load(open(sys.argv[1]))["results"]:
    print("| %s | %.0f ms | %.0f ms | %.0f ms |" % (x["command"], x["mean"] * 1000, x["median"] * 1000, x["min"] * 1000))
PYEOF
