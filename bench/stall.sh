#!/usr/bin/env bash
# Servers without progress against the download's floor and no-progress budget: the longest wait
# before the application starts (the download's part of it), the package bytes received and the
# requests made, for a server that accepts and never answers (1, 2 and 8 addresses), a drip
# (whole file and built-in ranges) and a slow but working 50 KiB/s server.
#
#   bench/stall.sh [BUILD_DIR]     default BUILD_DIR: build/default
#   env: SCALE (1: the product's time limits; 10 divides them by ten), SLOW_KIB (2048)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath "${1:-build/default}")
cmake --build "$BUILD" --target stall_bench >/dev/null
exec "$BUILD/bin/stall_bench" "${SCALE:-1}" "${SLOW_KIB:-2048}"
