# Shared by the web benchmarks (sourced): the daemon's web server with ten
# installed packages (stopped) and nginx on 127.0.0.1, nginx serving copies
# of the server's replies as static files with the same content types, both
# with keep-alive off; wrk runs and medians.
#   web_bench_start BUILD_DIR    starts the web server; sets work, web_port
#   mirror PATH                  copies the server's reply to PATH for nginx
#   start_nginx                  serves the mirrored paths; sets nginx_port
#   measure URL                  "requests/s p99_us errors" of one wrk run
# wrk's settings: threads, connections, seconds. SERVER_CPUS and WRK_CPUS,
# when set, are taskset CPU lists for both servers and for wrk, so that wrk
# runs on cores of its own.

work="" server_pid="" nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  [ -n "$work" ] && rm -rf "$work"
}
trap cleanup EXIT INT TERM

port_of() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

web_bench_start() {
  server_bin="$1/bench/web/bench_web_server"
  [ -x "$server_bin" ] || { echo "build $server_bin first" >&2; exit 2; }
  command -v wrk >/dev/null && [ -x /usr/sbin/nginx ] || { echo "needs wrk and nginx (nginx-light)" >&2; exit 2; }
  work=$(mktemp -d /tmp/bench_web.XXXXXX)
  chmod 755 "$work"
  # Ten artifacts: manifest.json and payload.tar with a bin/run.
  mkdir -p "$work/artifacts" "$work/www"
  for i in 0 1 2 3 4 5 6 7 8 9; do
    a="$work/a$i"
    mkdir -p "$a/payload/bin" "$a/art"
    printf '#!/bin/sh\nexec sleep 600\n' > "$a/payload/bin/run"
    chmod 755 "$a/payload/bin/run"
    tar -cf "$a/art/payload.tar" -C "$a/payload" .
    printf '{"executable":"bin/run","name":"pkg%s","version":"1.0"}' "$i" > "$a/art/manifest.json"
    tar -czf "$work/artifacts/pkg$i-1.0.tar.gz" -C "$a/art" .
  done
  web_port=$(port_of)
  mkfifo "$work/hold"
  ${SERVER_CPUS:+taskset -c "$SERVER_CPUS"} "$server_bin" "$work/store" "$web_port" "$work"/artifacts/*.tar.gz \
    < "$work/hold" > "$work/server.out" 2>&1 &
  server_pid=$!
  exec 3> "$work/hold"
  i=0
  until curl -sf "http://127.0.0.1:$web_port/api/packages" -o /dev/null; do
    i=$((i + 1)); [ "$i" -lt 100 ] || { cat "$work/server.out" >&2; exit 1; }
    sleep 0.1
  done
  : > "$work/locations"
}

mirror() {
  file="$work/www$1"
  [ "$1" = / ] && file="$work/www/index.html"
  mkdir -p "$(dirname "$file")"
  type=$(curl -sf -o "$file" -w '%{content_type}' "http://127.0.0.1:$web_port$1") || { echo "no reply for $1" >&2; exit 1; }
  try=""
  [ "$1" = / ] && try="try_files /index.html =404;"
  printf '    location = %s { default_type "%s"; %s }\n' "$1" "$type" "$try" >> "$work/locations"
}

start_nginx() {
  nginx_port=$(port_of)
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
  types {}
  client_body_temp_path $work/nginx-body;
  proxy_temp_path $work/nginx-proxy;
  fastcgi_temp_path $work/nginx-fastcgi;
  uwsgi_temp_path $work/nginx-uwsgi;
  scgi_temp_path $work/nginx-scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
$(cat "$work/locations")
  }
}
CONF
  ${SERVER_CPUS:+taskset -c "$SERVER_CPUS"} /usr/sbin/nginx -p "$work" -c "$work/nginx.conf" &
  nginx_pid=$!
  i=0
  until curl -sf "http://127.0.0.1:$nginx_port/" -o /dev/null || curl -sf "http://127.0.0.1:$nginx_port/api/packages" -o /dev/null; do
    i=$((i + 1)); [ "$i" -lt 100 ] || { cat "$work/nginx-error.log" >&2; exit 1; }
    sleep 0.1
  done
}

# wrk's "Requests/sec" and its 99% latency in microseconds.
measure() {
  out=$(${WRK_CPUS:+taskset -c "$WRK_CPUS"} wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -H 'Connection: close' "$1")
  rps=$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')
  p99=$(echo "$out" | awk '$1 == "99%" {v=$2; u=v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
         f = (u == "us") ? 1 : (u == "ms") ? 1000 : (u == "s") ? 1000000 : 0; print v * f}')
  errors=$(echo "$out" | awk '/Socket errors|Non-2xx/ {print}' | tr '\n' ' ')
  echo "$rps $p99 $errors"
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# Alternating wrk runs of PATH on both servers, `rounds` of each; prints each
# round, the medians and the ratios against GOAL_RPS_RATIO and GOAL_P99_RATIO.
compare_wrk() {
  : > "$work/web.txt"; : > "$work/nginx.txt"
  r=1
  while [ "$r" -le "$rounds" ]; do
    w=$(measure "http://127.0.0.1:$web_port$1"); echo "$w" >> "$work/web.txt"
    n=$(measure "http://127.0.0.1:$nginx_port$1"); echo "$n" >> "$work/nginx.txt"
    echo "round $r: web server $w | nginx $n"
    r=$((r + 1))
  done
  web_rps=$(cut -d' ' -f1 "$work/web.txt" | median)
  web_p99=$(cut -d' ' -f2 "$work/web.txt" | median)
  ng_rps=$(cut -d' ' -f1 "$work/nginx.txt" | median)
  ng_p99=$(cut -d' ' -f2 "$work/nginx.txt" | median)
  echo "web server: $web_rps requests/s, p99 $web_p99 us (GET $1, median of $rounds runs of ${seconds}s, $connections connections on $threads threads)"
  echo "nginx:      $ng_rps requests/s, p99 $ng_p99 us"
  awk -v wr="$web_rps" -v nr="$ng_rps" -v wp="$web_p99" -v np="$ng_p99" 'BEGIN {
    rr = wr / nr; pr = wp / np;
    rs = "missed"; if (rr >= 0.5) rs = "met";
    ps = "missed"; if (pr <= 3) ps = "met";
    printf "requests/s ratio %.2f (goal >= 0.50: %s)\n", rr, rs;
    printf "p99 ratio        %.2f (goal <= 3.00: %s)\n", pr, ps;
  }'
}
