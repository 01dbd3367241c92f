#!/bin/sh
# The dashboard on the daemon's web server with 10 installed packages, beside
# nginx serving copies of the same replies as static files, on 127.0.0.1:
# 1. page loads in Debian's headless Chromium until the package list is
#    rendered (goal: within 500 ms of navigation), on both servers;
# 2. wrk throughput of GET /static/xterm/xterm.mjs with keep-alive off
#    (goal: at least 0.5 of nginx's requests/s).
# Prints the figures of each and their ratios.
#   bench/web/run_dashboard_bench.sh [BUILD_DIR] [LOADS] [SECONDS] [CONNECTIONS] [THREADS]
# (defaults build, 20, 10, 32, 2). ROUNDS (default 3) alternating wrk runs;
# the medians are compared. Chromium makes no connection but to 127.0.0.1;
# run it through tools/testns to be sure of that.
set -eu
build="${1:-build}"
loads="${2:-20}"
seconds="${3:-10}"
connections="${4:-32}"
threads="${5:-2}"
rounds="${ROUNDS:-3}"
here=$(dirname "$0")
. "$here/web_bench_lib.sh"
[ -x /usr/bin/chromium ] && command -v node >/dev/null || { echo "needs chromium and node" >&2; exit 2; }
modules="$build/npm/node_modules"
[ -d "$modules/playwright-core" ] || { echo "build first: $modules/playwright-core comes from npm ci" >&2; exit 2; }

web_bench_start "$build"
# What the packages view loads; /api/self is left out when this server has
# no such route (both servers then answer it 404).
mirror /
mirror /api/packages
curl -sf "http://127.0.0.1:$web_port/api/self" -o /dev/null && mirror /api/self
mirror /static/xterm/xterm.mjs
start_nginx
curl -sf "http://127.0.0.1:$nginx_port/static/xterm/xterm.mjs" | cmp -s - "$build/npm/node_modules/@xterm/xterm/lib/xterm.mjs" ||
  { echo "nginx does not serve xterm.mjs as npm installed it" >&2; exit 1; }

on_client_cpus node "$here/dashboard_page_load.mjs" --modules "$modules" --rows 10 --loads "$loads" \
  "web server=http://127.0.0.1:$web_port" "nginx=http://127.0.0.1:$nginx_port"
echo "xterm.mjs: $(wc -c < "$work/www/static/xterm/xterm.mjs") bytes"
compare_wrk /static/xterm/xterm.mjs
