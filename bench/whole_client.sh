#!/usr/bin/env bash
# Whole-client update benchmark: a client folder as an administrator ships it (the launcher, a
# Windows-like Python runtime of some 5,100 files: python313.dll, DLLs/, Lib/ with site-packages,
# tcl/; and the application: brellium_app/, 资料/; 57 MB packed), packed signed with
# `brellium_publish pack --whole-client` as 1.0.70 and as 1.0.71, where only the application
# changed (30 modules edited, 2 added, one image replaced, version.json). The packaged launcher of
# a 1.0.70 install updates to 1.0.71 differentially (the 1.0.70 package in .launcher/downloads/)
# and in full (no older package), against curl fetching the whole package in one stream. Served
# by bench/site_server.py with a per-connection cap (kernel pacing, 2 MB/s) in a private network
# namespace whose loopback has a 1500-byte MTU; bytes on the wire are the loopback's transmitted
# bytes (headers and both directions included), requests are the site server's. Then where the
# new package's bytes lie and which of them the client lacked (from the two chunk maps), and a
# full update killed half-way and resumed by the next start. Needs root (unshare -n).
#
# With WINDOWS_BUILD set (a cross build, e.g. build/windows), the same two updates follow by the
# Windows launcher under wine (built-in client), on a Windows client whose runtime holds the
# project's test interpreter (python313.dll, its *.pyd modules and Lib\), Tcl/Tk of the
# dependency prefix and the same generated files beside them, so that its self-check passes.
#
#   bench/whole_client.sh [BUILD_DIR]    default BUILD_DIR: build/default
#   env: RATE (2000000 bytes/s per connection), WINDOWS_BUILD (none), BRELLIUM_WINDOWS_DEPS
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath "${1:-build/default}")
if [ -z "${BRELLIUM_BENCH_IN_NETNS:-}" ]; then
  cmake --build "$BUILD" --target brellium_launcher brellium_publish >/dev/null
  if [ -n "${WINDOWS_BUILD:-}" ]; then
    WINDOWS_BUILD=$(realpath "$WINDOWS_BUILD")
    BRELLIUM_WINDOWS_DEPS=${BRELLIUM_WINDOWS_DEPS:-$(scripts/windows-deps --print-prefix)}
  fi
  exec unshare -n env BRELLIUM_BENCH_IN_NETNS=1 WINDOWS_BUILD="${WINDOWS_BUILD:-}" \
    BRELLIUM_WINDOWS_DEPS="${BRELLIUM_WINDOWS_DEPS:-}" bash "$0" "$BUILD"
fi
ip link set lo mtu 1500 up

RATE=${RATE:-2000000}
PY=/usr/bin/python3
source bench/bench_common.sh
bench_workdir whole_client_bench
wire() { awk '/lo:/ { sub(/.*lo:/, ""); print $9 }' /proc/net/dev; }
mkdir -p "$WORK/keys"
"$BUILD/bin/brellium_publish" keygen --public "$WORK/keys/k.pub" --secret "$WORK/keys/k.key" >/dev/null

# whole_client_version DIR: version.json of a whole-client release trusting the bench's
# key, with every top-level entry but the application's items in client_entries.
whole_client_version() {
  $PY - "$1" "$(tail -1 "$WORK/keys/k.pub")" <<'PYEOF'
import json, os, sys
path = os.path.join(sys.argv[1], "version.json")
v = json.load(open(path, encoding="utf-8"))
v["update"] = {"public_key": sys.argv[2]}
# brellium_launcher.exe is a managed item; the Linux launcher's file is not.
managed = {"brellium_app", "资料", "run_app.py", "version.json", "brellium_launcher.exe"}
v["client_entries"] = sorted(n for n in os.listdir(sys.argv[1]) if n not in managed)
open(path, "w", encoding="utf-8").write(json.dumps(v, indent=2, ensure_ascii=False) + "\n")
PYEOF
}

# make_runtime KIND DIR: the generated runtime and the launcher; for windows the generated
# runtime's stand-ins for the interpreter and the DLLs beside the launcher give way to the real
# ones of the dependency prefix.
make_runtime() {
  local dir=$2
  $PY bench/make_whole_client.py runtime "$dir"
  if [ "$1" = linux ]; then
    strip -o "$dir/brellium_launcher" "$BUILD/bin/brellium_launcher"  # as shipped: without symbols
    return
  fi
  local deps=$BRELLIUM_WINDOWS_DEPS
  rm -f "$dir"/python3*.dll "$dir"/vcruntime140*.dll "$dir/zlib1.dll" "$dir/tcl86t.dll" "$dir/tk86t.dll"
  cp "$WINDOWS_BUILD/bin/brellium_launcher.exe" "$deps"/bin/tcl86*.dll "$deps"/bin/tk86*.dll "$deps/bin/zlib1.dll" \
    "$deps"/python-test/python3[0-9]*.dll "$deps"/python-test/*.pyd "$dir/"
  cp -r "$deps/python-test/Lib/." "$dir/Lib/"
  cp -r "$deps/lib/tcl8.6/." "$dir/tcl/tcl8.6/"
  mkdir -p "$dir/tcl/tk8.6" && cp -r "$deps/lib/tk8.6/." "$dir/tcl/tk8.6/"
}

# make_releases KIND PORT: $WORK/KIND/{c70,c71} and the site $WORK/KIND/site with both, served on
# PORT, and $WORK/KIND/installed, a 1.0.70 install without its package.
make_releases() {
  local kind=$1 port=$2 w="$WORK/$1"
  echo "Preparing the $kind 1.0.70 and 1.0.71 whole-client releases ..." >&2
  make_runtime "$kind" "$w/c70"
  $PY bench/make_whole_client.py app "$w/c70" 0
  make_client "$w/c70" 1.0.70 "$port"
  whole_client_version "$w/c70"
  cp -a "$w/c70" "$w/c71"
  $PY bench/make_whole_client.py app "$w/c71" 71
  make_client "$w/c71" 1.0.71 "$port"
  whole_client_version "$w/c71"
  for v in 70 71; do
    "$BUILD/bin/brellium_publish" pack "$w/c$v" --site "$w/site" --key "$WORK/keys/k.key" --whole-client >/dev/null
  done
  BRELLIUM_SITE_REQUEST_LOG="$WORK/requests" $PY bench/site_server.py "$w/site" "$port" "$RATE" & PIDS+=($!)
  for _ in $(seq 50); do curl -sf "http://127.0.0.1:$port/api/app/version" >/dev/null && break; sleep 0.1; done
  mkdir -p "$w/installed/.launcher/downloads"
  cp -a "$w/c70/." "$w/installed/"
}

# measure_package KIND: sets package, map, app_bytes (the application's compressed member
# records in the new package) and changed_bytes (those records of the new package the old one
# lacks: what "only the application changed" should cost), old_pkg and new_pkg.
measure_package() {
  old_pkg="$WORK/$1/site/files/brellium_client_1.0.70.zip"
  new_pkg="$WORK/$1/site/files/brellium_client_1.0.71.zip"
  package=$(stat -c %s "$new_pkg")
  map=$(stat -c %s "$new_pkg.chunks")
  read -r app_bytes changed_bytes < <($PY - "$old_pkg" "$new_pkg" <<'PYEOF'
import hashlib, sys, zipfile
def records(path):
    z = zipfile.ZipFile(path); data = open(path, "rb").read()
    items = sorted(z.infolist(), key=lambda i: i.header_offset)
    ends = [i.header_offset for i in items[1:]] + [z.start_dir]
    return {(i.filename, hashlib.sha256(data[i.header_offset:e]).digest()): e - i.header_offset for i, e in zip(items, ends)}
old, new = records(sys.argv[1]), records(sys.argv[2])
app = ("brellium_app/", "资料/", "run_app.py", "version.json")
print(sum(s for (n, _), s in new.items() if n.startswith(app)), sum(s for k, s in new.items() if k not in old))
PYEOF
  )
  local client files
  client=$(du -sb --exclude=.launcher "$WORK/$1/installed" | cut -f1)
  files=$(find "$WORK/$1/installed" -path "$WORK/$1/installed/.launcher" -prune -o -type f -print | wc -l)
  echo
  echo "$1 client $((client >> 20)) MiB in $files files; package $package bytes, the application's members $app_bytes bytes,"
  echo "changed member records $changed_bytes bytes, chunk map $map bytes; $RATE bytes/s per connection, one run each"
  echo
}

# requests_since LINE -> "total ranges": the sites' requests from line LINE + 1 on.
requests_since() {
  tail -n +"$(($1 + 1))" "$WORK/requests" | awk '{ n++ } $4 != "-" { r++ } END { printf "%d %d\n", n, r }'
}
request_count() { wc -l < "$WORK/requests"; }

# start_launcher KIND ROOT: runs the root's launcher once (preflight pass only), in the
# foreground, and writes the time it ended to $WORK/ended; under wine its three standard streams
# are pipes, and it ends when wine does (a helper process of wine may hold the pipes longer).
start_launcher() {
  if [ "$1" = linux ]; then
    BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE=1 timeout 600 "$2/brellium_launcher" >/dev/null
    date +%s.%N > "$WORK/ended"
  else
    : | { BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE=1 timeout 600 wine "$2/brellium_launcher.exe"; date +%s.%N > "$WORK/ended"; } 2>&1 |
      cat >/dev/null
  fi
}

check_installed() {  # KIND ROOT
  grep -q '"1.0.71"' "$2/version.json" || { echo "the $1 launcher did not install 1.0.71" >&2; tail -5 "$2/.launcher/launcher.log" >&2; exit 1; }
  grep -q "Self-check of the new launcher passed" "$2/.launcher/launcher.log" || { echo "no self-check" >&2; exit 1; }
  cmp -s "$2/.launcher/downloads/brellium_client_1.0.71.zip" "$new_pkg" || { echo "package differs" >&2; exit 1; }
}

# run_launcher KIND MODE(full|differential) -> "wire_bytes seconds requests ranges fetched_or_dash"
run_launcher() {
  local root="$WORK/root"
  rm -rf "$root"; cp -a "$WORK/$1/installed" "$root"
  [ "$2" = differential ] && cp "$old_pkg" "$root/.launcher/downloads/"
  sync "$root"
  local before lines start end
  before=$(wire); lines=$(request_count); start=$(date +%s.%N)
  start_launcher "$1" "$root"
  end=$(cat "$WORK/ended")
  local after; after=$(wire)
  check_installed "$1" "$root"
  local fetched; fetched=$(sed -n 's/.*Differential download: \([0-9]*\) of.*/\1/p' "$root/.launcher/launcher.log" | tail -1)
  phases "$root/.launcher/launcher.log" >> "$WORK/phases"
  echo "$((after - before)) $(echo "$end - $start" | bc) $(requests_since "$lines") ${fetched:--}"
  rm -rf "$root" 2>/dev/null || { sleep 1; rm -rf "$root"; }  # a helper of wine may still be closing a file
}

run_curl() {  # KIND -> "wire_bytes seconds requests ranges"
  local before lines start end port
  port=$(sed -n 's/.*127.0.0.1:\([0-9]*\).*/\1/p' "$WORK/$1/installed/version.json")
  before=$(wire); lines=$(request_count); start=$(date +%s.%N)
  curl -sf --max-time 600 -o "$WORK/curl.zip" "http://127.0.0.1:$port/files/brellium_client_1.0.71.zip"
  end=$(date +%s.%N)
  local after; after=$(wire)
  cmp -s "$WORK/curl.zip" "$new_pkg" || { echo "curl result differs" >&2; exit 1; }
  echo "$((after - before)) $(echo "$end - $start" | bc) $(requests_since "$lines")"
}

# phases LOG -> "checked installed": whole seconds (the log's time stamps) from the first
# "Downloading" line to the passed self-check, and from there to "Updated to".
phases() {
  $PY - "$1" <<'PYEOF'
import datetime, re, sys
stamps = {}
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    m = re.match(r"\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\] (.*)", line)
    if not m:
        continue
    at = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")
    for key, text in (("download", "Downloading "), ("check", "Self-check of the new launcher passed"), ("done", "Updated to ")):
        if m.group(2).startswith(text):
            stamps.setdefault(key, at)
d = lambda a, b: int((stamps[b] - stamps[a]).total_seconds())
print(d("download", "check"), d("check", "done"))
PYEOF
}

table_head() {
  echo "| run | bytes on the wire | ÷ changed | ÷ application | ÷ package | requests (ranges) | wall time |"
  echo "|-----|-------------------|-----------|---------------|-----------|-------------------|-----------|"
}
row() {  # NAME WIRE SECONDS REQUESTS RANGES
  awk -v n="$1" -v w="$2" -v t="$3" -v q="$4" -v r="$5" -v c="$changed_bytes" -v a="$app_bytes" -v p="$package" 'BEGIN {
    printf "| %s | %.2f MiB | %.2f | %.3f | %.4f | %d (%d) | %.2f s |\n", n, w / 1048576, w / c, w / a, w / p, q, r, t }'
}

make_releases linux 18201
measure_package linux
table_head
read -r w t q r fetched < <(run_launcher linux differential)
row "launcher, differential update" "$w" "$t" "$q" "$r"
read -r w t q r _ < <(run_launcher linux full)
row "launcher, full update" "$w" "$t" "$q" "$r"
read -r w t q r < <(run_curl linux)
row "curl, the whole package (one stream)" "$w" "$t" "$q" "$r"

echo
echo "Where the new package's bytes lie, and what a client holding 1.0.70 lacks (chunk maps; the launcher fetched $fetched bytes of package)"
echo
echo "| part | in the package | lacked | chunks lacked |"
echo "|------|----------------|--------|---------------|"
$PY bench/make_whole_client.py analyse "$old_pkg" "$new_pkg" | while read -r part total missing chunks; do
  printf '| %s | %d | %d | %d |\n' "${part//_/ }" "$total" "$missing" "$chunks"
done
printf '| chunk map (fetched whole) | | %d | |\n' "$map"

# An update without an older package, killed (the launcher and its tool processes) once half the
# package has crossed the loopback, then the next start: it builds from the leftovers.
root="$WORK/root"
rm -rf "$root"; cp -a "$WORK/linux/installed" "$root"; sync "$root"
before=$(wire); lines=$(request_count); start=$(date +%s.%N)
# Not a job-control shell: the launcher is no group leader, so setsid makes it one without forking.
BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE=1 setsid "$root/brellium_launcher" >/dev/null 2>&1 & pid=$!
for _ in $(seq 600); do [ $(($(wire) - before)) -ge $((package / 2)) ] && break; sleep 0.05; done
kill -KILL -- "-$pid"; wait "$pid" 2>/dev/null || true
end=$(date +%s.%N)
killed_wire=$(($(wire) - before)); killed_time=$(echo "$end - $start" | bc); read -r killed_requests killed_ranges < <(requests_since "$lines")
grep -q '"1.0.70"' "$root/version.json" || { echo "the killed update went too far" >&2; exit 1; }
before=$(wire); lines=$(request_count); start=$(date +%s.%N)
start_launcher linux "$root"
end=$(cat "$WORK/ended")
check_installed linux "$root"
resumed_wire=$(($(wire) - before)); resumed_time=$(echo "$end - $start" | bc); read -r resumed_requests resumed_ranges < <(requests_since "$lines")
resumed_fetched=$(sed -n 's/.*Differential download: \([0-9]*\) of.*/\1/p' "$root/.launcher/launcher.log" | tail -1)
rm -rf "$root"
echo
echo "Interrupted: the full update killed at half the package, then the next start (it fetched ${resumed_fetched:-?} bytes of package)"
echo
table_head
row "killed full update" "$killed_wire" "$killed_time" "$killed_requests" "$killed_ranges"
row "the next start" "$resumed_wire" "$resumed_time" "$resumed_requests" "$resumed_ranges"
row "both" "$((killed_wire + resumed_wire))" "$(echo "$killed_time + $resumed_time" | bc)" \
  "$((killed_requests + resumed_requests))" "$((killed_ranges + resumed_ranges))"

[ -n "$WINDOWS_BUILD" ] || exit 0
rm -f "$WORK/phases"  # the Linux runs': too short for whole seconds
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX=$WORK/wineprefix LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY WINEPATH
trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wineserver -k 2>/dev/null || true; rm -rf "$WORK"' EXIT
make_releases windows 18202
# The prefix's own processes start now, before any run's pipes exist, and stay; a first program
# warms them up.
wineboot --init >/dev/null 2>&1 || true
wineserver -p || true
wine cmd /c exit >/dev/null 2>&1 || true
measure_package windows
table_head
read -r w t q r fetched < <(run_launcher windows differential)
row "wine, differential update" "$w" "$t" "$q" "$r"
read -r w t q r _ < <(run_launcher windows full)
row "wine, full update" "$w" "$t" "$q" "$r"
echo
echo "The launcher under wine fetched $fetched bytes of package differentially. From its log (whole seconds), the"
echo "download, digest, unpacking and self-check, then the installation: differential $(sed -n 1p "$WORK/phases" | tr ' ' /) s,"
echo "full $(sed -n 2p "$WORK/phases" | tr ' ' /) s."
