# Sourced by the benchmark scripts.

# bench_workdir NAME: a fresh $WORK below /tmp; at exit every process in PIDS is killed and $WORK
# removed.
bench_workdir() {
  WORK=$(mktemp -d "/tmp/$1.XXXXXX")
  PIDS=()
  trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$WORK"' EXIT
}

# make_client DIR VERSION [PORT]: a minimal client of VERSION (its package, entry script and
# version.json) whose update server is http://127.0.0.1:PORT (0 when not given).
make_client() {
  mkdir -p "$1/brellium_app"
  printf 'VERSION = "%s"\n' "$2" > "$1/brellium_app/__init__.py"
  printf 'import brellium_app\nprint("client", brellium_app.VERSION)\n' > "$1/run_app.py"
  printf '{"version": "%s", "ui_engine": "html", "auth": {"server_url": "http://127.0.0.1:%s"}}\n' "$2" "${3:-0}" > "$1/version.json"
}
