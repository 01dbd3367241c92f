# Shared by the web benchmarks (sourced): the daemon's web server over a
# store of installed packages (stopped) and nginx on 127.0.0.1, nginx serving
# copies of the server's replies as static files with the same content
# types, both with keep-alive off; wrk runs and medians.
#   web_bench_start BUILD_DIR [PACKAGES]  starts the web server over PACKAGES
#                                (default 10) packages; sets work, web_port
#   mirror PATH                  copies the server's reply to PATH for nginx
#   start_nginx                  serves the mirrored paths; sets nginx_port
#   web_bench_stop               ends both servers and removes their files
#   measure URL                  "requests/s p99_us errors" of one wrk run
#   compare_wrk PATH             alternating runs of PATH on both servers
# wrk's settings: threads, connections, seconds, rounds.
# Cores: both servers run on SERVER_CPUS (default 0,1) and nginx starts one
# worker for each of them; wrk and other clients run on CLIENT_CPUS
# (default 2,3), so that the load generator takes none of the servers' time.
# A taskset list: "0,1", "0-3" or "0-1,4".

SERVER_CPUS="${SERVER_CPUS:-0,1}"
CLIENT_CPUS="${CLIENT_CPUS:-2,3}"
work="" server_pid="" nginx_pid=""
cleanup() {
  web_bench_stop
  [ -n "$work" ] && rm -rf "$work"
}
trap cleanup EXIT INT TERM

port_of() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The number of cores in taskset list $1.
cpu_count() {
  echo "$1" | tr ',' '\n' | awk -F- '{ n += (NF == 2) ? $2 - $1 + 1 : 1 } END { print n }'
}

# Runs "$@" on the client cores.
on_client_cpus() { taskset -c "$CLIENT_CPUS" "$@"; }

web_bench_start() {
  server_bin="$1/bench/web/bench_web_server"
  packages="${2:-10}"
  [ -x "$server_bin" ] || { echo "build $server_bin first" >&2; exit 2; }
  command -v wrk >/dev/null && [ -x /usr/sbin/nginx ] || { echo "needs wrk and nginx (nginx-light)" >&2; exit 2; }
  [ -n "$work" ] || work=$(mktemp -d /tmp/bench_web.XXXXXX)
  chmod 755 "$work"
  # One artifact (manifest.json and payload.tar with a bin/run), linked
  # under each package's name: the server names a package after its file.
  a="$work/artifact"
  mkdir -p "$a/payload/bin" "$a/art" "$work/artifacts" "$work/www"
  printf '#!/bin/sh\nexec sleep 600\n' > "$a/payload/bin/run"
  chmod 755 "$a/payload/bin/run"
  tar -cf "$a/art/payload.tar" -C "$a/payload" .
  printf '{"executable":"bin/run","name":"pkg","version":"1.0"}' > "$a/art/manifest.json"
  tar -czf "$a/pkg.tar.gz" -C "$a/art" .
  i=0
  while [ "$i" -lt "$packages" ]; do
    ln -f "$a/pkg.tar.gz" "$work/artifacts/pkg$i-1.0.tar.gz"
    i=$((i + 1))
  done
  web_port=$(port_of)
  rm -f "$work/hold"
  mkfifo "$work/hold"
  taskset -c "$SERVER_CPUS" "$server_bin" "$work/store" "$web_port" "$work"/artifacts/*.tar.gz \
    < "$work/hold" > "$work/server.out" 2>&1 &
  server_pid=$!
  exec 3> "$work/hold"
  i=0
  until curl -sf "http://127.0.0.1:$web_port/api/packages" -o /dev/null; do
    i=$((i + 1)); [ "$i" -lt 1200 ] || { cat "$work/server.out" >&2; exit 1; }
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.out" >&2; exit 1; }
    sleep 0.1
  done
  : > "$work/locations"
}

web_bench_stop() {
  [ -n "$server_pid" ] && { exec 3>&-; kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; } || true
  [ -n "$nginx_pid" ] && { kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; } || true
  server_pid="" nginx_pid=""
  [ -n "$work" ] && rm -rf "$work/store" "$work/www" "$work/artifacts" || true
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
worker_processes $(cpu_count "$SERVER_CPUS");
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
  taskset -c "$SERVER_CPUS" /usr/sbin/nginx -p "$work" -c "$work/nginx.conf" &
  nginx_pid=$!
  i=0
  until curl -sf "http://127.0.0.1:$nginx_port/" -o /dev/null || curl -sf "http://127.0.0.1:$nginx_port/api/packages" -o /dev/null; do
    i=$((i + 1)); [ "$i" -lt 100 ] || { cat "$work/nginx-error.log" >&2; exit 1; }
    sleep 0.1
  done
}

# wrk's "Requests/sec" and its 99% latency in microseconds, wrk on the client cores.
measure() {
  out=$(on_client_cpus wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -H 'Connection: close' "$1")
  rps=$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')
  p99=$(echo "$out" | awk '$1 == "99%" {v=$2; u=v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
         f = (u == "us") ? 1 : (u == "ms") ? 1000 : (u == "s") ? 1000000 : 0; print v * f}')
  errors=$(echo "$out" | awk '/Socket errors|Non-2xx/ {print}' | tr '\n' ' ')
  echo "$rps $p99 $errors"
}

# "median (min-max)" of the numbers on standard input, one a line.
spread() {
  sort -g | awk '{ a[NR] = $1 } END { printf "%.*f (%.*f-%.*f)\n", p, a[int((NR + 1) / 2)], p, a[1], p, a[NR] }' p="${1:-0}"
}

# Alternating wrk runs of PATH on both servers, `rounds` of each; prints each
# round, each server's median with the range of its rounds, and the ratios
# of the two (taken round by round) as median and range, against
# GOAL_RPS_RATIO (default 0.5) and GOAL_P99_RATIO (default 3).
compare_wrk() {
  goal_rps="${GOAL_RPS_RATIO:-0.5}" goal_p99="${GOAL_P99_RATIO:-3}"
  : > "$work/web.txt"; : > "$work/nginx.txt"; : > "$work/ratios.txt"
  r=1
  while [ "$r" -le "$rounds" ]; do
    w=$(measure "http://127.0.0.1:$web_port$1"); echo "$w" | cut -d' ' -f1,2 >> "$work/web.txt"
    n=$(measure "http://127.0.0.1:$nginx_port$1"); echo "$n" | cut -d' ' -f1,2 >> "$work/nginx.txt"
    echo "round $r: web server $w | nginx $n"
    r=$((r + 1))
  done
  paste -d' ' "$work/web.txt" "$work/nginx.txt" | awk '{ print $1 / $3, $2 / $4 }' > "$work/ratios.txt"
  echo "web server: $(cut -d' ' -f1 "$work/web.txt" | spread) requests/s, p99 $(cut -d' ' -f2 "$work/web.txt" | spread) us" \
       "(GET $1, median (min-max) of $rounds runs of ${seconds}s, $connections connections on $threads wrk threads," \
       "servers on cores $SERVER_CPUS, wrk on $CLIENT_CPUS)"
  echo "nginx:      $(cut -d' ' -f1 "$work/nginx.txt" | spread) requests/s, p99 $(cut -d' ' -f2 "$work/nginx.txt" | spread) us" \
       "($(cpu_count "$SERVER_CPUS") workers)"
  rps_ratio=$(cut -d' ' -f1 "$work/ratios.txt" | spread 2)
  p99_ratio=$(cut -d' ' -f2 "$work/ratios.txt" | spread 2)
  awk -v rr="$rps_ratio" -v pr="$p99_ratio" -v gr="$goal_rps" -v gp="$goal_p99" 'BEGIN {
    split(rr, r, " "); split(pr, p, " ");
    printf "requests/s ratio %s, round by round (goal >= %.2f: %s)\n", rr, gr, (r[1] >= gr) ? "met" : "missed";
    printf "p99 ratio        %s, round by round (goal <= %.2f: %s)\n", pr, gp, (p[1] <= gp) ? "met" : "missed";
  }'
}
