#!/bin/sh
# wrk against GET /api/packages of the daemon's web server with 10 installed
# packages, and against nginx serving the same reply as a static file, both
# on 127.0.0.1 with keep-alive off (every request on its own connection).
# Prints requests per second and p99 latency of each and their ratios.
#   bench/web/run_wrk_vs_nginx.sh [BUILD_DIR] [SECONDS] [CONNECTIONS] [THREADS]
# (defaults build, 10, 32, 2; 96 connections on 6 threads show the server
# under concurrency).
# Set ROUNDS (default 3) for more alternating runs; the medians are compared.
# Set SERVER_CPUS and WRK_CPUS (taskset lists) to give wrk cores of its own:
#   SERVER_CPUS=4,5 WRK_CPUS=6,7 bench/web/run_wrk_vs_nginx.sh
set -eu
build="${1:-build}"
seconds="${2:-10}"
connections="${3:-32}"
threads="${4:-2}"
rounds="${ROUNDS:-3}"
. "$(dirname "$0")/web_bench_lib.sh"

web_bench_start "$build"
mirror /api/packages
start_nginx
curl -sf "http://127.0.0.1:$nginx_port/api/packages" | cmp -s - "$work/www/api/packages" || { echo "bodies differ" >&2; exit 1; }
echo "reply body: $(wc -c < "$work/www/api/packages") bytes, 10 packages"
compare_wrk /api/packages
