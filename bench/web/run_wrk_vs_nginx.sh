#!/bin/sh
# wrk against GET /api/packages of the daemon's web server over 1, 50 and
# 200 installed packages, and against nginx serving the same reply as a
# static file, both on 127.0.0.1 with keep-alive off (every request on its
# own connection). For each store size prints requests per second and p99
# latency of each (median and range of the rounds) and their ratios, against
# the goal of at least 0.8 of nginx's rate and at most twice its p99.
#   bench/web/run_wrk_vs_nginx.sh [BUILD_DIR] [SECONDS] [CONNECTIONS] [THREADS]
# (defaults build, 10, 32, 2; 96 connections on 6 threads show the server
# under concurrency). ROUNDS (default 3) alternating runs of each server;
# PACKAGES (default "1 50 200") the store sizes. Both servers run on
# SERVER_CPUS, wrk on CLIENT_CPUS (see web_bench_lib.sh).
set -eu
build="${1:-build}"
seconds="${2:-10}"
connections="${3:-32}"
threads="${4:-2}"
rounds="${ROUNDS:-3}"
GOAL_RPS_RATIO=0.8
GOAL_P99_RATIO=2
. "$(dirname "$0")/web_bench_lib.sh"

for count in ${PACKAGES:-1 50 200}; do
  web_bench_start "$build" "$count"
  mirror /api/packages
  start_nginx
  curl -sf "http://127.0.0.1:$nginx_port/api/packages" | cmp -s - "$work/www/api/packages" || { echo "bodies differ" >&2; exit 1; }
  echo "== $count packages: reply body $(wc -c < "$work/www/api/packages") bytes"
  compare_wrk /api/packages
  web_bench_stop
done
