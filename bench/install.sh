#!/usr/bin/env bash
# Benchmark of the installation: safe_extract against bsdtar and unzip, install_package against
# plain cp -a copies, on a package of FILES files and about TOTAL_MIB MiB (deflate).
# Prints one table: mean wall time (hyperfine), ratio to the first reference, peak RSS.
#
#   bench/install.sh                       # 5000 files, 300 MiB, build dir build/default
#   FILES=500 TOTAL_MIB=30 RUNS=3 BUILD_DIR=build/mine bench/install.sh
set -euo pipefail
cd "$(dirname "$0")/.."
FILES=${FILES:-5000}
TOTAL_MIB=${TOTAL_MIB:-300}
RUNS=${RUNS:-5}
BUILD_DIR=${BUILD_DIR:-build/default}

if [ ! -f "$BUILD_DIR/build.ninja" ] && [ ! -f "$BUILD_DIR/Makefile" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" -j2 --target install_bench >/dev/null
DRIVER=$(cd "$BUILD_DIR/bin" && pwd)/install_bench

WORK=$(mktemp -d "${TMPDIR:-/tmp}/install-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

echo "Preparing a package of $FILES files, about $TOTAL_MIB MiB, in $WORK ..." >&2
python3 bench/make_install_package.py "$WORK/src/client" "$FILES" "$TOTAL_MIB" 1
python3 bench/make_install_package.py "$WORK/installed" "$FILES" "$TOTAL_MIB" 2
echo "user data" >"$WORK/installed/user_notes.txt"
# bsdtar flags the non-ASCII names as UTF-8 (Info-ZIP zip here does not).
(cd "$WORK/src" && LC_ALL=C.UTF-8 bsdtar --format zip --options zip:compression=deflate -cf "$WORK/package.zip" client)
"$DRIVER" extract "$WORK/package.zip" "$WORK/staged"
PKG="$WORK/staged/client"
ITEMS=(brellium_app 资料 validation run_app.py version.json)

declare -a ROWS
measure() {  # label, reference-label-or-empty, prepare, command
  local label=$1 prepare=$3 command=$4 json="$WORK/h.json"
  hyperfine --style none --runs "$RUNS" --warmup 1 --prepare "$prepare" --export-json "$json" "$command" >/dev/null
  local mean stddev rss
  mean=$(python3 -c "import json,sys; r=json.load(open(sys.argv[1]))['results'][0]; print(f\"{r['mean']:.3f} {r['stddev']:.3f}\")" "$json")
  bash -c "$prepare"
  rss=$( { /usr/bin/time -v bash -c "$command" >/dev/null; } 2>&1 | awk -F': ' '/Maximum resident set size/ {printf "%.1f", $2/1024}')
  ROWS+=("$label|${mean% *}|${mean#* }|$rss")
}

X="$WORK/x"
measure "extract: safe_extract" "" "rm -rf $X" "$DRIVER extract $WORK/package.zip $X"
measure "extract: bsdtar -xf" "" "rm -rf $X && mkdir -p $X" "bsdtar -xf $WORK/package.zip -C $X"
measure "extract: unzip -q" "" "rm -rf $X" "unzip -q $WORK/package.zip -d $X"

R="$WORK/root"
RESET="rm -rf $R $WORK/copy2 && cp -a $WORK/installed $R"
quoted_items() { local p=$1 out=""; for i in "${ITEMS[@]}"; do out+=" '$p/$i'"; done; echo "$out"; }
TWO_CP="mkdir -p $R/.launcher/backups/ref $WORK/copy2 && cp -a$(quoted_items "$R") $R/.launcher/backups/ref/ && cp -a$(quoted_items "$PKG") $WORK/copy2/"
TWO_CP_RM="mkdir -p $R/.launcher/backups/ref && cp -a$(quoted_items "$R") $R/.launcher/backups/ref/ && rm -rf$(quoted_items "$R") && cp -a$(quoted_items "$PKG") $R/"
measure "install: install_package" "" "$RESET" "$DRIVER install $PKG $R 2.0.0"
measure "install: cp -a x2 (backup + copy)" "" "$RESET" "$TWO_CP"
measure "install: cp -a x2 + rm -rf" "" "$RESET" "$TWO_CP_RM"

printf '\n%s files, %s MiB package (%s MiB zip), %s runs each, %s cores\n\n' "$FILES" "$TOTAL_MIB" \
  "$(( $(stat -c %s "$WORK/package.zip") / 1048576 ))" "$RUNS" "$(nproc)"
printf '| %-34s | %9s | %8s | %-22s | %13s |\n' "operation" "mean (s)" "σ (s)" "ratio" "peak RSS (MiB)"
printf '|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..36})" "-----------" "---------" "------------------------" "---------------"
ours_extract=""; ours_install=""
for row in "${ROWS[@]}"; do
  IFS='|' read -r label mean sd rss <<<"$row"
  ratio=""
  case "$label" in
    "extract: safe_extract") ours_extract=$mean ;;
    "install: install_package") ours_install=$mean ;;
    "extract: bsdtar -xf") ratio=$(python3 -c "print(f'safe_extract = {$ours_extract/$mean:.2f}x')") ;;
    "extract: unzip -q") ratio=$(python3 -c "print(f'safe_extract = {$ours_extract/$mean:.2f}x')") ;;
    "install: cp -a"*) ratio=$(python3 -c "print(f'install = {$ours_install/$mean:.2f}x')") ;;
  esac
  printf '| %-34s | %9s | %7s | %-22s | %13s |\n' "$label" "$mean" "$sd" "$ratio" "$rss"
done
