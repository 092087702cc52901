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
#   bench/whole_client.sh [BUILD_DIR]    default BUILD_DIR: build/default
#   env: RATE (2000000 bytes/s per connection)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath "${1:-build/default}")
if [ -z "${BRELLIUM_BENCH_IN_NETNS:-}" ]; then
  cmake --build "$BUILD" --target brellium_launcher brellium_publish >/dev/null
  exec unshare -n env BRELLIUM_BENCH_IN_NETNS=1 bash "$0" "$BUILD"
fi
ip link set lo mtu 1500 up

RATE=${RATE:-2000000}
PY=/usr/bin/python3
PORT=18201
source bench/bench_common.sh
bench_workdir whole_client_bench
wire() { awk '/lo:/ { sub(/.*lo:/, ""); print $9 }' /proc/net/dev; }

# whole_client_version DIR: version.json of a whole-client release trusting the bench's key, with
# every top-level entry beside the application's items in client_entries.
whole_client_version() {
  $PY - "$1" "$(tail -1 "$WORK/keys/k.pub")" <<'PYEOF'
import json, os, sys
path = os.path.join(sys.argv[1], "version.json")
v = json.load(open(path, encoding="utf-8"))
v["update"] = {"public_key": sys.argv[2]}
managed = {"brellium_app", "资料", "run_app.py", "version.json"}
v["client_entries"] = sorted(n for n in os.listdir(sys.argv[1]) if n not in managed)
open(path, "w", encoding="utf-8").write(json.dumps(v, indent=2, ensure_ascii=False) + "\n")
PYEOF
}

echo "Preparing the 1.0.70 and 1.0.71 whole-client releases ..." >&2
mkdir -p "$WORK/keys"
"$BUILD/bin/brellium_publish" keygen --public "$WORK/keys/k.pub" --secret "$WORK/keys/k.key" >/dev/null
$PY bench/make_whole_client.py runtime "$WORK/c70"
$PY bench/make_whole_client.py app "$WORK/c70" 0
strip -o "$WORK/c70/brellium_launcher" "$BUILD/bin/brellium_launcher"  # as shipped: without symbols
make_client "$WORK/c70" 1.0.70 "$PORT"
whole_client_version "$WORK/c70"
cp -a "$WORK/c70" "$WORK/c71"
$PY bench/make_whole_client.py app "$WORK/c71" 71
make_client "$WORK/c71" 1.0.71 "$PORT"
whole_client_version "$WORK/c71"
site="$WORK/site"
for v in 70 71; do
  "$BUILD/bin/brellium_publish" pack "$WORK/c$v" --site "$site" --key "$WORK/keys/k.key" --whole-client >/dev/null
done
old_pkg="$site/files/brellium_client_1.0.70.zip"
new_pkg="$site/files/brellium_client_1.0.71.zip"
BRELLIUM_SITE_REQUEST_LOG="$WORK/requests" $PY bench/site_server.py "$site" "$PORT" "$RATE" & PIDS+=($!)
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$PORT/api/app/version" >/dev/null && break; sleep 0.1; done
mkdir -p "$WORK/installed/.launcher/downloads"
cp -a "$WORK/c70/." "$WORK/installed/"

# The application's compressed member records in the new package, and those of them (and of
# version.json) the old package lacks: what "only the application changed" should cost.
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
package=$(stat -c %s "$new_pkg")
map=$(stat -c %s "$new_pkg.chunks")

# requests_since LINE -> "total ranges": the site's requests from line LINE + 1 on.
requests_since() {
  tail -n +"$(($1 + 1))" "$WORK/requests" | awk '{ n++ } $4 != "-" { r++ } END { printf "%d %d\n", n, r }'
}
request_count() { wc -l < "$WORK/requests"; }

# run_launcher KIND(full|differential) -> "wire_bytes seconds requests ranges fetched_or_dash"
run_launcher() {
  local root="$WORK/root"
  rm -rf "$root"; cp -a "$WORK/installed" "$root"
  [ "$1" = differential ] && cp "$old_pkg" "$root/.launcher/downloads/"
  sync "$root"
  local before lines start end
  before=$(wire); lines=$(request_count); start=$(date +%s.%N)
  BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE=1 "$root/brellium_launcher" >/dev/null
  end=$(date +%s.%N)
  local after; after=$(wire)
  grep -q '"1.0.71"' "$root/version.json" || { echo "the launcher did not install 1.0.71" >&2; tail -5 "$root/.launcher/launcher.log" >&2; exit 1; }
  grep -q "Self-check of the new launcher passed" "$root/.launcher/launcher.log" || { echo "no self-check" >&2; exit 1; }
  cmp -s "$root/.launcher/downloads/brellium_client_1.0.71.zip" "$new_pkg" || { echo "package differs" >&2; exit 1; }
  local fetched; fetched=$(sed -n 's/.*Differential download: \([0-9]*\) of.*/\1/p' "$root/.launcher/launcher.log" | tail -1)
  echo "$((after - before)) $(echo "$end - $start" | bc) $(requests_since "$lines") ${fetched:--}"
  rm -rf "$root"
}

run_curl() {  # -> "wire_bytes seconds requests ranges"
  local before lines start end
  before=$(wire); lines=$(request_count); start=$(date +%s.%N)
  curl -sf -o "$WORK/curl.zip" "http://127.0.0.1:$PORT/files/brellium_client_1.0.71.zip"
  end=$(date +%s.%N)
  local after; after=$(wire)
  cmp -s "$WORK/curl.zip" "$new_pkg" || { echo "curl result differs" >&2; exit 1; }
  echo "$((after - before)) $(echo "$end - $start" | bc) $(requests_since "$lines")"
}

client=$(du -sb --exclude=.launcher "$WORK/installed" | cut -f1)
files=$(find "$WORK/installed" -path "$WORK/installed/.launcher" -prune -o -type f -print | wc -l)
echo
echo "A whole-client update 1.0.70 -> 1.0.71 where only the application changed: client $((client >> 20)) MiB in $files files,"
echo "package $package bytes, the application's members $app_bytes bytes, changed member records $changed_bytes bytes,"
echo "chunk map $map bytes; $RATE bytes/s per connection, one run each"
echo
echo "| run | bytes on the wire | ÷ changed | ÷ application | ÷ package | requests (ranges) | wall time |"
echo "|-----|-------------------|-----------|---------------|-----------|-------------------|-----------|"
row() {  # NAME WIRE SECONDS REQUESTS RANGES
  awk -v n="$1" -v w="$2" -v t="$3" -v q="$4" -v r="$5" -v c="$changed_bytes" -v a="$app_bytes" -v p="$package" 'BEGIN {
    printf "| %s | %.2f MiB | %.2f | %.3f | %.4f | %d (%d) | %.2f s |\n", n, w / 1048576, w / c, w / a, w / p, q, r, t }'
}
read -r w t q r f < <(run_launcher differential)
row "launcher, differential update" "$w" "$t" "$q" "$r"
fetched=$f
read -r w t q r _ < <(run_launcher full)
row "launcher, full update" "$w" "$t" "$q" "$r"
read -r w t q r < <(run_curl)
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
rm -rf "$root"; cp -a "$WORK/installed" "$root"; sync "$root"
before=$(wire); lines=$(request_count); start=$(date +%s.%N)
# Not a job-control shell: the launcher is no group leader, so setsid makes it one without forking.
BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE=1 setsid "$root/brellium_launcher" >/dev/null 2>&1 & pid=$!
for _ in $(seq 600); do [ $(($(wire) - before)) -ge $((package / 2)) ] && break; sleep 0.05; done
kill -KILL -- "-$pid"; wait "$pid" 2>/dev/null || true
end=$(date +%s.%N)
killed_wire=$(($(wire) - before)); killed_time=$(echo "$end - $start" | bc); read -r killed_requests killed_ranges < <(requests_since "$lines")
grep -q '"1.0.70"' "$root/version.json" || { echo "the killed update went too far" >&2; exit 1; }
before=$(wire); lines=$(request_count); start=$(date +%s.%N)
BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE=1 "$root/brellium_launcher" >/dev/null
end=$(date +%s.%N)
grep -q '"1.0.71"' "$root/version.json" || { echo "the resumed update did not install 1.0.71" >&2; tail -5 "$root/.launcher/launcher.log" >&2; exit 1; }
resumed_wire=$(($(wire) - before)); resumed_time=$(echo "$end - $start" | bc); read -r resumed_requests resumed_ranges < <(requests_since "$lines")
resumed_fetched=$(sed -n 's/.*Differential download: \([0-9]*\) of.*/\1/p' "$root/.launcher/launcher.log" | tail -1)
echo
echo "Interrupted: the full update killed at half the package, then the next start (it fetched ${resumed_fetched:-?} bytes of package)"
echo
echo "| run | bytes on the wire | ÷ changed | ÷ application | ÷ package | requests (ranges) | wall time |"
echo "|-----|-------------------|-----------|---------------|-----------|-------------------|-----------|"
row "killed full update" "$killed_wire" "$killed_time" "$killed_requests" "$killed_ranges"
row "the next start" "$resumed_wire" "$resumed_time" "$resumed_requests" "$resumed_ranges"
row "both" "$((killed_wire + resumed_wire))" "$(echo "$killed_time + $resumed_time" | bc)" \
  "$((killed_requests + resumed_requests))" "$((killed_ranges + resumed_ranges))"
