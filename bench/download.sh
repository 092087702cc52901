#!/usr/bin/env bash
# Package download benchmark: the launcher's parallel path (curl tool and built-in client), its
# whole-file path, aria2c and curl side by side, against a local server that caps every
# connection at a fixed rate from its first byte (SO_MAX_PACING_RATE), and unthrottled. Runs in
# a private network namespace whose loopback has a 1500-byte MTU. Needs root (unshare -n).
#
#   bench/download.sh [BUILD_DIR]        default BUILD_DIR: build/default
#   env: SIZE_MIB (256), CAPPED_SINGLE_MIB (32), RATE (2000000 bytes/s per connection),
#        BIG_MIB (1024, for peak RSS and the digest), RUNS (3, unthrottled repetitions)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath "${1:-build/default}")
if [ -z "${BRELLIUM_BENCH_IN_NETNS:-}" ]; then
  cmake --build "$BUILD" --target download_bench >/dev/null
  exec unshare -n env BRELLIUM_BENCH_IN_NETNS=1 bash "$0" "$BUILD"
fi
ip link set lo mtu 1500 up

SIZE_MIB=${SIZE_MIB:-256}
CAPPED_SINGLE_MIB=${CAPPED_SINGLE_MIB:-32}
RATE=${RATE:-2000000}
BIG_MIB=${BIG_MIB:-1024}
RUNS=${RUNS:-3}
BENCH="$BUILD/bin/download_bench"
SERVER="$PWD/bench/site_server.py"
source bench/bench_common.sh
bench_workdir download_bench

mkdir -p "$WORK/srv" "$WORK/out" "$WORK/with_curl" "$WORK/no_curl"
ln -s "$(command -v curl)" "$WORK/with_curl/curl"
head -c $((BIG_MIB << 20)) /dev/urandom > "$WORK/srv/big.bin"
head -c $((SIZE_MIB << 20)) "$WORK/srv/big.bin" > "$WORK/srv/pkg.bin"
head -c $((CAPPED_SINGLE_MIB << 20)) "$WORK/srv/big.bin" > "$WORK/srv/small.bin"

serve() {  # serve FILE PORT RATE
  mkdir -p "$WORK/site-$2"
  ln "$1" "$WORK/site-$2/pkg.zip"
  python3 "$SERVER" "$WORK/site-$2" "$2" "$3" & PIDS+=($!)
}
serve "$WORK/srv/pkg.bin" 18081 "$RATE"
serve "$WORK/srv/small.bin" 18082 "$RATE"
serve "$WORK/srv/pkg.bin" 18083 0
serve "$WORK/srv/big.bin" 18084 0
for port in 18081 18082 18083 18084; do
  for _ in $(seq 50); do curl -sfI "http://127.0.0.1:$port/pkg.zip" >/dev/null && break; sleep 0.1; done
done

# run_tool NAME URL OUT: one download with the named tool
run_tool() {
  local name=$1 url=$2 out=$3
  rm -f "$out" "$out".part*
  case $name in
    launcher-parallel-curl) PATH="$WORK/with_curl" "$BENCH" parallel "$url" "$out" ;;
    launcher-parallel-builtin) PATH="$WORK/no_curl" "$BENCH" parallel "$url" "$out" ;;
    launcher-whole-file) PATH="$WORK/no_curl" "$BENCH" whole "$url" "$out" ;;
    aria2c) aria2c -q -x12 -s12 -k1M --allow-overwrite=true --auto-file-renaming=false \
              -d "$(dirname "$out")" -o "$(basename "$out")" "$url" ;;
    curl) curl -sf -o "$out" "$url" ;;
  esac
}

# measure NAME URL REFERENCE IDEAL_SECONDS RUNS -> one table row (median wall time, max RSS)
measure() {
  local name=$1 url=$2 ref=$3 ideal=$4 runs=$5 times=() rss=0 t m
  local out="$WORK/out/pkg.zip"
  for _ in $(seq "$runs"); do
    /usr/bin/time -f '%e %M' -o "$WORK/time" bash -c "$(declare -f run_tool); WORK='$WORK' BENCH='$BENCH' run_tool $name '$url' '$out'"
    cmp -s "$out" "$ref" || { echo "$name: downloaded file differs" >&2; exit 1; }
    read -r t m < "$WORK/time"
    times+=("$t"); (( m > rss )) && rss=$m
  done
  t=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
  local bytes; bytes=$(stat -c %s "$ref")
  awk -v n="$name" -v t="$t" -v b="$bytes" -v i="$ideal" -v r="$rss" 'BEGIN {
    mbs = b / 1048576 / t
    ratio = (i > 0) ? sprintf("%.3f", t / i) : "-"
    printf "| %-26s | %6d MiB | %8.2f s | %8.1f MiB/s | %7s | %7.1f MiB |\n", n, b / 1048576, t, mbs, ratio, r / 1024 }'
  echo "$t" > "$WORK/last_$name"
}

header() {
  echo
  echo "$1"
  echo
  echo "| path                       | package  | wall time  | throughput     | /ideal  | peak RSS  |"
  echo "|----------------------------|----------|------------|----------------|---------|-----------|"
}

size=$((SIZE_MIB << 20)); small=$((CAPPED_SINGLE_MIB << 20))
ideal_parallel=$(awk -v s="$size" -v r="$RATE" 'BEGIN { print s / (12 * r) }')
ideal_single=$(awk -v s="$small" -v r="$RATE" 'BEGIN { print s / r }')
header "Capped at $RATE bytes/s per connection (ideal: size / (streams x rate); one run each)"
measure launcher-parallel-curl http://127.0.0.1:18081/pkg.zip "$WORK/srv/pkg.bin" "$ideal_parallel" 1
measure launcher-parallel-builtin http://127.0.0.1:18081/pkg.zip "$WORK/srv/pkg.bin" "$ideal_parallel" 1
measure aria2c http://127.0.0.1:18081/pkg.zip "$WORK/srv/pkg.bin" "$ideal_parallel" 1
measure launcher-whole-file http://127.0.0.1:18082/pkg.zip "$WORK/srv/small.bin" "$ideal_single" 1
measure curl http://127.0.0.1:18082/pkg.zip "$WORK/srv/small.bin" "$ideal_single" 1

header "Unthrottled (median of $RUNS runs; /ideal = time relative to curl single stream)"
measure curl http://127.0.0.1:18083/pkg.zip "$WORK/srv/pkg.bin" 0 "$RUNS"
curl_time=$(cat "$WORK/last_curl")
for tool in launcher-whole-file launcher-parallel-builtin launcher-parallel-curl aria2c; do
  measure "$tool" http://127.0.0.1:18083/pkg.zip "$WORK/srv/pkg.bin" "$curl_time" "$RUNS"
done

header "Peak memory with a $BIG_MIB MiB package (unthrottled, one run each)"
for tool in launcher-parallel-builtin launcher-parallel-curl launcher-whole-file; do
  measure "$tool" http://127.0.0.1:18084/pkg.zip "$WORK/srv/big.bin" 0 1
done
rm -f "$WORK/out/"*

echo
echo "SHA-256 of the $BIG_MIB MiB file (file in the page cache; best of 3)"
echo
echo "| tool            | time     | throughput   |"
echo "|-----------------|----------|--------------|"
want=$(sha256sum "$WORK/srv/big.bin" | cut -c1-64)
[ "$("$BENCH" sha256 "$WORK/srv/big.bin")" = "$want" ] || { echo "digest differs" >&2; exit 1; }
for tool in sha256sum sha256_file; do
  best=
  for _ in 1 2 3; do
    if [ $tool = sha256sum ]; then
      /usr/bin/time -f '%e' -o "$WORK/time" sha256sum "$WORK/srv/big.bin" >/dev/null
    else
      /usr/bin/time -f '%e' -o "$WORK/time" "$BENCH" sha256 "$WORK/srv/big.bin" >/dev/null
    fi
    t=$(cat "$WORK/time")
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
  done
  awk -v n="$tool" -v t="$best" -v m="$BIG_MIB" 'BEGIN { printf "| %-15s | %6.2f s | %7.0f MiB/s |\n", n, t, m / t }'
done
