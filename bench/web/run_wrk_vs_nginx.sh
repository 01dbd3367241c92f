#!/bin/sh
# wrk against GET /api/packages of the daemon's web server with 10 installed
# packages, and against nginx serving the same reply as a static file, both
# on 127.0.0.1 with keep-alive off (every request on its own connection).
# Prints requests per second and p99 latency of each and their ratios.
#   bench/web/run_wrk_vs_nginx.sh [BUILD_DIR] [SECONDS] [CONNECTIONS] [THREADS]
# (defaults build, 10, 32, 2; 96 connections on 6 threads show the server
# under concurrency).
# Set ROUNDS (default 3) for more alternating runs; the medians are compared.
set -eu
build="${1:-build}"
seconds="${2:-10}"
connections="${3:-32}"
threads="${4:-2}"
rounds="${ROUNDS:-3}"
server_bin="$build/bench/web/bench_web_server"
[ -x "$server_bin" ] || { echo "build $server_bin first" >&2; exit 2; }
command -v wrk >/dev/null && [ -x /usr/sbin/nginx ] || { echo "needs wrk and nginx (nginx-light)" >&2; exit 2; }

work=$(mktemp -d /tmp/bench_web.XXXXXX)
chmod 755 "$work"
server_pid="" nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Ten artifacts: manifest.json and payload.tar with a bin/run.
mkdir -p "$work/artifacts"
for i in 0 1 2 3 4 5 6 7 8 9; do
  a="$work/a$i"
  mkdir -p "$a/payload/bin" "$a/art"
  printf '#!/bin/sh\nexec sleep 600\n' > "$a/payload/bin/run"
  chmod 755 "$a/payload/bin/run"
  tar -cf "$a/art/payload.tar" -C "$a/payload" .
  printf '{"executable":"bin/run","name":"pkg%s","version":"1.0"}' "$i" > "$a/art/manifest.json"
  tar -czf "$work/artifacts/pkg$i-1.0.tar.gz" -C "$a/art" .
done

port_of() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
web_port=$(port_of)
nginx_port=$(port_of)

mkfifo "$work/hold"
"$server_bin" "$work/store" "$web_port" "$work"/artifacts/*.tar.gz < "$work/hold" > "$work/server.out" 2>&1 &
server_pid=$!
exec 3> "$work/hold"
i=0
until curl -sf "http://127.0.0.1:$web_port/api/packages" -o "$work/packages.json"; do
  i=$((i + 1)); [ "$i" -lt 100 ] || { cat "$work/server.out" >&2; exit 1; }
  sleep 0.1
done

mkdir -p "$work/www/api"
cp "$work/packages.json" "$work/www/api/packages"
chmod -R a+rX "$work/www"
cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $work/nginx-body;
  proxy_temp_path $work/nginx-proxy;
  fastcgi_temp_path $work/nginx-fastcgi;
  uwsgi_temp_path $work/nginx-uwsgi;
  scgi_temp_path $work/nginx-scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    default_type application/json;
  }
}
CONF
/usr/sbin/nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
i=0
until curl -sf "http://127.0.0.1:$nginx_port/api/packages" -o "$work/nginx.json"; do
  i=$((i + 1)); [ "$i" -lt 100 ] || { cat "$work/nginx-error.log" >&2; exit 1; }
  sleep 0.1
done
cmp -s "$work/packages.json" "$work/nginx.json" || { echo "bodies differ" >&2; exit 1; }
echo "reply body: $(wc -c < "$work/packages.json") bytes, 10 packages"

# wrk's "Requests/sec" and its 99% latency in microseconds.
measure() {
  out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -H 'Connection: close' "$1")
  rps=$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')
  p99=$(echo "$out" | awk '$1 == "99%" {v=$2; u=v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
         f = (u == "us") ? 1 : (u == "ms") ? 1000 : (u == "s") ? 1000000 : 0; print v * f}')
  errors=$(echo "$out" | awk '/Socket errors|Non-2xx/ {print}' | tr '\n' ' ')
  echo "$rps $p99 $errors"
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

: > "$work/web.txt"; : > "$work/nginx.txt"
r=1
while [ "$r" -le "$rounds" ]; do
  w=$(measure "http://127.0.0.1:$web_port/api/packages"); echo "$w" >> "$work/web.txt"
  n=$(measure "http://127.0.0.1:$nginx_port/api/packages"); echo "$n" >> "$work/nginx.txt"
  echo "round $r: web server $w | nginx $n"
  r=$((r + 1))
done

web_rps=$(cut -d' ' -f1 "$work/web.txt" | median)
web_p99=$(cut -d' ' -f2 "$work/web.txt" | median)
ng_rps=$(cut -d' ' -f1 "$work/nginx.txt" | median)
ng_p99=$(cut -d' ' -f2 "$work/nginx.txt" | median)
echo "web server: $web_rps requests/s, p99 $web_p99 us (median of $rounds runs of ${seconds}s, $connections connections on $threads threads)"
echo "nginx:      $ng_rps requests/s, p99 $ng_p99 us"
awk -v wr="$web_rps" -v nr="$ng_rps" -v wp="$web_p99" -v np="$ng_p99" 'BEGIN {
  rr = wr / nr; pr = wp / np;
  rs = "missed"; if (rr >= 0.5) rs = "met";
  ps = "missed"; if (pr <= 3) ps = "met";
  printf "requests/s ratio %.2f (goal >= 0.50: %s)\n", rr, rs;
  printf "p99 ratio        %.2f (goal <= 3.00: %s)\n", pr, ps;
}'
