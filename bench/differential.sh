#!/usr/bin/env bash
# Differential update benchmark: the packaged launcher updating a 194 MiB client of 5,000 files
# to a release that changes 2 % of the files and to one that changes 30 %, differentially (with
# the chunk map and the previous package in .launcher/downloads/) and in full (the same site
# without the chunk map members), against the ideal (the changed members' compressed bytes at
# 12 x the per-connection rate) and against rsync and zsync when they are installed. Served by
# bench/site_server.py with a per-connection cap (kernel pacing, 2 MB/s) in a private network
# namespace whose loopback has a 1500-byte MTU; bytes on the wire are the loopback's transmitted
# bytes (headers and both directions included). Needs root (unshare -n).
#
#   bench/differential.sh [BUILD_DIR]    default BUILD_DIR: build/default
# The local cost of each launcher update follows: the bytes it (and its children) wrote to disk
# (write_bytes of /proc/<pid>/io) against the client's size, and, from one more run under strace
# (bench/update_trace.py), the files, directories and renames it made and the time of each phase.
# COMPARE_BUILD=<another build directory> adds the same updates by that build's launcher.
#
#   bench/differential.sh [BUILD_DIR]    default BUILD_DIR: build/default
#   env: SIZE_MIB (194), FILES (5000), RATE (2000000 bytes/s per connection), CHANGES ("2 30"),
#        COMPARE_BUILD (none)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath "${1:-build/default}")
if [ -z "${BRELLIUM_BENCH_IN_NETNS:-}" ]; then
  cmake --build "$BUILD" --target brellium_launcher brellium_publish download_bench >/dev/null
  [ -n "${COMPARE_BUILD:-}" ] && COMPARE_BUILD=$(realpath "$COMPARE_BUILD")
  exec unshare -n env BRELLIUM_BENCH_IN_NETNS=1 COMPARE_BUILD="${COMPARE_BUILD:-}" bash "$0" "$BUILD"
fi
ip link set lo mtu 1500 up

SIZE_MIB=${SIZE_MIB:-194}
FILES=${FILES:-5000}
RATE=${RATE:-2000000}
CHANGES=${CHANGES:-"2 30"}
PY=/usr/bin/python3
source bench/bench_common.sh
bench_workdir differential_bench

# fill_client DIR PERCENT SEED: with PERCENT 0, SIZE_MIB of incompressible data in FILES files of
# mixed sizes; otherwise rewrites PERCENT % of the files (chosen by SEED) with new bytes.
fill_client() {
  $PY - "$1" "$SIZE_MIB" "$FILES" "$2" "$3" <<'PYEOF'
import os, random, sys
root, size_mib, files, percent, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
rng = random.Random(7)
weights = [rng.choice([1, 1, 1, 4, 16, 64]) for _ in range(files)]
scale = (size_mib << 20) / sum(weights)
names = [os.path.join(root, "brellium_app" if i % 2 else "资料", "d%02d" % (i % 50), "f%05d.bin" % i) for i in range(files)]
if percent == 0:
    blob = os.urandom(64 << 20)
    pos = 0
    for name, w in zip(names, weights):
        os.makedirs(os.path.dirname(name), exist_ok=True)
        n = int(w * scale)
        with open(name, "wb") as f:
            while n:
                k = min(n, len(blob) - pos)
                f.write(blob[pos:pos + k]); n -= k; pos = (pos + k) % (len(blob) - 1)
else:
    for i in random.Random(seed).sample(range(files), files * percent // 100):
        with open(names[i], "wb") as f:
            f.write(os.urandom(int(weights[i] * scale)))
PYEOF
}
# The namespace's loopback transmit counter (sysfs would show the host's).
wire() { awk '/lo:/ { sub(/.*lo:/, ""); print $9 }' /proc/net/dev; }

echo "Preparing a $SIZE_MIB MiB client of $FILES files and its releases ..." >&2
make_client "$WORK/c70" 1.0.70
fill_client "$WORK/c70" 0 0
port=18100
declare -A SITE_PORT
for pct in $CHANGES; do
  v="1.0.$((70 + pct))"
  cp -a "$WORK/c70" "$WORK/c$pct"
  make_client "$WORK/c$pct" "$v"
  fill_client "$WORK/c$pct" "$pct" "$pct"
  site="$WORK/site$pct"
  "$BUILD/bin/brellium_publish" pack "$WORK/c70" --site "$site" >/dev/null
  "$BUILD/bin/brellium_publish" pack "$WORK/c$pct" --site "$site" >/dev/null
  # The same site without the chunk map members: the full update.
  cp -a "$site" "$site-full"
  $PY -c 'import json, sys; p = sys.argv[1]; r = json.load(open(p)); r.pop("chunk_map_url"); r.pop("chunk_map_sha256"); open(p, "w").write(json.dumps(r, indent=2) + "\n")' "$site-full/api/app/version"
  for s in "$site" "$site-full"; do
    port=$((port + 1)); SITE_PORT[$s]=$port
    $PY bench/site_server.py "$s" "$port" "$RATE" & PIDS+=($!)
  done
  [ -n "$(command -v zsyncmake)" ] && (cd "$site/files" && zsyncmake -u "brellium_client_$v.zip" -o "brellium_client_$v.zip.zsync" "brellium_client_$v.zip" >/dev/null 2>&1)
done
for p in "${SITE_PORT[@]}"; do
  for _ in $(seq 50); do curl -sf "http://127.0.0.1:$p/api/app/version" >/dev/null && break; sleep 0.1; done
done
old_pkg="$WORK/site${CHANGES%% *}/files/brellium_client_1.0.70.zip"
rm -rf "$WORK/installed"; cp -a "$WORK/c70" "$WORK/installed"
cp "$BUILD/bin/brellium_launcher" "$WORK/installed/"
mkdir -p "$WORK/installed/.launcher/downloads" "$WORK/empty-path"
cp "$old_pkg" "$WORK/installed/.launcher/downloads/"

# changed_bytes OLD NEW: the compressed bytes of NEW's members whose record is not in OLD, plus
# its central directory.
changed_bytes() {
  $PY - "$1" "$2" <<'PYEOF'
import hashlib, sys, zipfile
def records(path):
    z = zipfile.ZipFile(path); data = open(path, "rb").read()
    items = sorted(z.infolist(), key=lambda i: i.header_offset)
    ends = [i.header_offset for i in items[1:]] + [z.start_dir]
    return {hashlib.sha256(data[i.header_offset:e]).digest(): e - i.header_offset for i, e in zip(items, ends)}, len(data) - z.start_dir
old, _ = records(sys.argv[1]); new, tail = records(sys.argv[2])
print(sum(size for digest, size in new.items() if digest not in old) + tail)
PYEOF
}

# fresh_root SITE LAUNCHER: a copy of the 1.0.70 install in $WORK/root, asking SITE, run by LAUNCHER.
fresh_root() {
  rm -rf "$WORK/root"; cp -a "$WORK/installed" "$WORK/root"
  cp "$2" "$WORK/root/brellium_launcher"
  sed -i "s/127.0.0.1:[0-9]*/127.0.0.1:${SITE_PORT[$1]}/" "$WORK/root/version.json"
  sync "$WORK/root"  # the copy's write-out is not counted as the update's
}

check_installed() {  # SITE PCT
  local v="1.0.$((70 + $2))" root="$WORK/root"
  grep -q "\"$v\"" "$root/version.json" || { echo "the launcher did not install $v" >&2; tail -5 "$root/.launcher/launcher.log" >&2; exit 1; }
  cmp -s "$root/.launcher/downloads/brellium_client_$v.zip" "$1/files/brellium_client_$v.zip" || { echo "package differs" >&2; exit 1; }
}

# run_launcher SITE PCT [LAUNCHER] -> "wire_bytes seconds peak_kib fetched_or_dash write_bytes"
# write_bytes is the launcher's /proc/<pid>/io counter with its children's (a reaped child's
# counters are added to its parent's): read by the shell that waited for it.
run_launcher() {
  local site=$1 root="$WORK/root"
  fresh_root "$site" "${3:-$BUILD/bin/brellium_launcher}"
  local before; before=$(wire)
  BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE=1 /usr/bin/time -f '%e %M' -o "$WORK/time" \
    bash -c '"$1" >/dev/null; rc=$?; cat /proc/$$/io > "$2"; exit $rc' _ "$root/brellium_launcher" "$WORK/io"
  local after; after=$(wire)
  check_installed "$site" "$2"
  local fetched; fetched=$(sed -n 's/.*Differential download: \([0-9]*\) of.*/\1/p' "$root/.launcher/launcher.log" | tail -1)
  read -r t m < "$WORK/time"
  echo "$((after - before)) $t $m ${fetched:--} $(awk '/^write_bytes/ { print $2 }' "$WORK/io")"
  rm -rf "$root" 2>/dev/null || { sleep 1; rm -rf "$root"; }  # the client's own files may still be closing
}

# trace_launcher SITE PCT [LAUNCHER] -> "files dirs renames probe map fetch rebuild digest unpack swap"
# (bench/update_trace.py): the same update once more under strace, for what it creates and when.
trace_launcher() {
  local site=$1 root="$WORK/root"
  fresh_root "$site" "${3:-$BUILD/bin/brellium_launcher}"
  BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE=1 strace -f --seccomp-bpf -qq -ttt -s 300 -o "$WORK/trace" \
    -e trace=execve,open,openat,creat,mkdir,mkdirat,rename,renameat,renameat2 "$root/brellium_launcher" >/dev/null
  check_installed "$site" "$2"
  [ -n "${KEEP_TRACE:-}" ] && cp "$WORK/trace" "$KEEP_TRACE.$2.$(basename "$site")"
  $PY bench/update_trace.py "$WORK/trace" "$root"
  rm -rf "$root"
}

run_rsync() {  # SITE PCT -> "wire_bytes seconds peak_kib"
  local site=$1 v="1.0.$((70 + $2))" dir="$WORK/rsync-dest"
  rm -rf "$dir"; mkdir -p "$dir"
  cp "$old_pkg" "$dir/brellium_client_$v.zip"
  printf 'use chroot = no\n[site]\npath = %s\nread only = yes\n' "$site" > "$WORK/rsyncd.conf"
  rsync --daemon --no-detach --port 18199 --address 127.0.0.1 --config "$WORK/rsyncd.conf" & local pid=$!
  for _ in $(seq 50); do rsync "rsync://127.0.0.1:18199/" >/dev/null 2>&1 && break; sleep 0.1; done
  local before; before=$(wire)
  /usr/bin/time -f '%e %M' -o "$WORK/time" rsync --bwlimit=$((RATE / 1000)) --no-whole-file \
    "rsync://127.0.0.1:18199/site/files/brellium_client_$v.zip" "$dir/" >/dev/null
  local after; after=$(wire)
  kill $pid; wait $pid 2>/dev/null || true
  cmp -s "$dir/brellium_client_$v.zip" "$site/files/brellium_client_$v.zip" || { echo "rsync result differs" >&2; exit 1; }
  read -r t m < "$WORK/time"; echo "$((after - before)) $t $m"
}

run_zsync() {  # SITE PCT -> "wire_bytes seconds peak_kib"
  local site=$1 v="1.0.$((70 + $2))" dir="$WORK/zsync-dest"
  rm -rf "$dir"; mkdir -p "$dir"
  local before; before=$(wire)
  (cd "$dir" && /usr/bin/time -f '%e %M' -o "$WORK/time" zsync -q -i "$old_pkg" -o "brellium_client_$v.zip" \
    "http://127.0.0.1:${SITE_PORT[$site]}/files/brellium_client_$v.zip.zsync" >/dev/null 2>&1)
  local after; after=$(wire)
  cmp -s "$dir/brellium_client_$v.zip" "$site/files/brellium_client_$v.zip" || { echo "zsync result differs" >&2; exit 1; }
  read -r t m < "$WORK/time"; echo "$((after - before)) $t $m"
}

run_download() {  # MODE(full|differential) SITE PCT [PATH] -> "wire_bytes seconds peak_kib"
  local mode=$1 site=$2 v="1.0.$((70 + $3))" dir="$WORK/dl" search_path=${4:-$PATH}
  rm -rf "$dir"; mkdir -p "$dir"; cp "$old_pkg" "$dir/"
  local url="http://127.0.0.1:${SITE_PORT[$site]}/files/brellium_client_$v.zip"
  local before; before=$(wire)
  if [ "$mode" = full ]; then
    PATH="$search_path" /usr/bin/time -f '%e %M' -o "$WORK/time" "$BUILD/bin/download_bench" driver "$url" "$dir/brellium_client_$v.zip"
  else
    read -r map_sha pkg_sha < <($PY -c 'import json, sys; r = json.load(open(sys.argv[1])); print(r["chunk_map_sha256"], r["sha256"])' "$site/api/app/version")
    PATH="$search_path" /usr/bin/time -f '%e %M' -o "$WORK/time" "$BUILD/bin/download_bench" differential "$url" "$dir/brellium_client_$v.zip" \
      "$url.chunks" "$map_sha" "$pkg_sha"
  fi
  local after; after=$(wire)
  cmp -s "$dir/brellium_client_$v.zip" "$site/files/brellium_client_$v.zip" || { echo "$mode download differs" >&2; exit 1; }
  read -r t m < "$WORK/time"; echo "$((after - before)) $t $m"
}

echo
echo "Indexing the old package ($(( $(stat -c %s "$old_pkg") >> 20 )) MiB, in the page cache; best of 3)"
echo
best=
for _ in 1 2 3; do
  /usr/bin/time -f '%e %M' -o "$WORK/time" "$BUILD/bin/download_bench" chunks "$old_pkg" > "$WORK/chunks"
  read -r t m < "$WORK/time"
  if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; mem=$m; fi
done
printf '| chunks | time | peak RSS |\n|--------|------|----------|\n| %s | %s s | %.1f MiB |\n' "$(cat "$WORK/chunks")" "$best" "$(awk -v m="$mem" 'BEGIN { print m / 1024 }')"

echo
echo "Updates at $RATE bytes/s per connection (one run each; /changed = wire bytes / (changed compressed bytes + chunk map);"
echo "/full = wall time / the full update's, for a differential download / the full download's with the same client)"
echo
LOCAL=()
echo "| change | run | bytes on the wire | /changed | wall time | /full | /ideal | peak RSS |"
echo "|--------|-----|-------------------|----------|-----------|-------|--------|----------|"
for pct in $CHANGES; do
  v="1.0.$((70 + pct))"; site="$WORK/site$pct"
  new_pkg="$site/files/brellium_client_$v.zip"
  changed=$(changed_bytes "$old_pkg" "$new_pkg")
  map=$(stat -c %s "$new_pkg.chunks")
  ideal=$(awk -v c="$changed" -v r="$RATE" 'BEGIN { print c / (12 * r) }')
  read -r fw ft fm _ fb < <(run_launcher "$site-full" "$pct")
  row() {  # NAME WIRE SECONDS KIB
    awk -v p="$pct" -v n="$1" -v w="$2" -v t="$3" -v m="$4" -v c="$changed" -v mp="$map" -v ft="$ft" -v i="$ideal" 'BEGIN {
      printf "| %d %% | %-26s | %10.1f MiB | %8.3f | %7.2f s | %5.3f | %6.2f | %6.1f MiB |\n", p, n, w / 1048576, w / (c + mp), t, t / ft, t / i, m / 1024 }'
  }
  row "full update" "$fw" "$ft" "$fm"
  read -r dw dt dm df db < <(run_launcher "$site" "$pct")
  row "differential update" "$dw" "$dt" "$dm"
  LOCAL+=("$pct|full update|$ft|$fm|$fb|$(trace_launcher "$site-full" "$pct")")
  LOCAL+=("$pct|differential update|$dt|$dm|$db|$(trace_launcher "$site" "$pct")")
  if [ -n "$COMPARE_BUILD" ]; then
    for kind in "full update:$site-full" "differential update:$site"; do
      read -r _ t m _ b < <(run_launcher "${kind#*:}" "$pct" "$COMPARE_BUILD/bin/brellium_launcher")
      LOCAL+=("$pct|${kind%%:*}, compared build|$t|$m|$b|$(trace_launcher "${kind#*:}" "$pct" "$COMPARE_BUILD/bin/brellium_launcher")")
    done
  fi
  awk -v p="$pct" -v c="$changed" -v i="$ideal" -v mp="$map" -v f="$df" 'BEGIN {
    printf "| %d %% | %-26s | %10.1f MiB | %8.3f | %7.2f s | %5s | %6.2f | %8s |\n", p, "ideal (changed bytes)", c / 1048576, c / (c + mp), i, "-", 1, "-"
    printf "|        | chunk map %d bytes; launcher fetched %s bytes of package |\n", mp, f }'
  # The download phase alone, with the curl tool on the search path and without it.
  for client in "curl tool:$PATH" "built-in client:$WORK/empty-path"; do
    name=${client%%:*}; search=${client#*:}
    read -r w t m < <(run_download full "$site" "$pct" "$search"); row "download, full, $name" "$w" "$t" "$m"
    full_download=$t
    read -r w t m < <(run_download differential "$site" "$pct" "$search")
    awk -v p="$pct" -v n="download, differential, $name" -v w="$w" -v t="$t" -v m="$m" -v c="$changed" -v mp="$map" -v ft="$full_download" -v i="$ideal" 'BEGIN {
      printf "| %d %% | %-26s | %10.1f MiB | %8.3f | %7.2f s | %5.3f | %6.2f | %6.1f MiB |\n", p, n, w / 1048576, w / (c + mp), t, t / ft, t / i, m / 1024 }'
  done
  if command -v rsync >/dev/null; then
    read -r rw rt rm_ < <(run_rsync "$site" "$pct"); row "rsync (delta, 1 stream)" "$rw" "$rt" "$rm_"
  fi
  if command -v zsync >/dev/null; then
    read -r zw zt zm < <(run_zsync "$site" "$pct"); row "zsync (1 stream)" "$zw" "$zt" "$zm"
  fi
done

client=$(du -sb --exclude=.launcher --exclude=brellium_launcher "$WORK/installed" | cut -f1)
echo
echo "Local cost (client $((client >> 20)) MiB; written = write_bytes of the launcher and its children;"
echo "files, directories and renames below the install root and the phases (seconds) from a second run under strace)"
echo
echo "| change | run | wall time | written | /client | files | dirs | renames | probe | map | fetch | rebuild | digest | unpack | swap | peak RSS |"
echo "|--------|-----|-----------|---------|---------|-------|------|---------|-------|-----|-------|---------|--------|--------|------|----------|"
for entry in "${LOCAL[@]}"; do
  IFS='|' read -r pct name t m b trace <<<"$entry"
  read -r files dirs renames probe map_t fetch rebuild digest unpack swap <<<"$trace"
  awk -v p="$pct" -v n="$name" -v t="$t" -v m="$m" -v b="$b" -v c="$client" -v f="$files" -v d="$dirs" -v r="$renames" \
    -v ph="$probe | $map_t | $fetch | $rebuild | $digest | $unpack | $swap" 'BEGIN {
    printf "| %d %% | %-34s | %7.2f s | %8.1f MiB | %5.2f | %5d | %4d | %5d | %s | %6.1f MiB |\n", p, n, t, b / 1048576, b / c, f, d, r, ph, m / 1024 }'
done
