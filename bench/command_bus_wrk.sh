#!/usr/bin/env bash
# Load benchmark of the command bus: wrk against GET /v1/health with "Connection: close"
# at 16 connections, compared in the same run with nginx (1 worker, keep-alive off, a
# fixed JSON body of the same size) on another loopback port. Target: the bus serves at
# least 0.8x nginx's requests per second.
#   bench/command_bus_wrk.sh [seconds per run, default 10] [rounds, default 3]
# BUILD_DIR (default build-bench) is the CMake folder the server bench is built in;
# BUS_BENCH_BIN, when set, names an already built command_bus_server_bench instead.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
rounds="${2:-3}"
build="${BUILD_DIR:-build-bench}"

bin="${BUS_BENCH_BIN:-}"
if [ -z "$bin" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARYN_TESTS=OFF >/dev/null
  fi
  ninja -C "$build" command_bus_server_bench >/dev/null
  bin="$build/command_bus_server_bench"
fi

tmp=$(mktemp -d /tmp/tessaryn-bus-wrk.XXXXXX)
bus_pid=""
nginx_pid=""
cleanup() {
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# The bus server, on an ephemeral port it reports in its "listening" line. Its stdin is
# a pipe held open by this script, so it ends with us.
mkfifo "$tmp/bus.in"
"$bin" 0 <"$tmp/bus.in" >"$tmp/bus.out" 2>&1 &
bus_pid=$!
exec 3>"$tmp/bus.in"
for _ in $(seq 100); do
  grep -q "listening on" "$tmp/bus.out" 2>/dev/null && break
  sleep 0.05
done
bus_port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$tmp/bus.out" | head -1)
[ -n "$bus_port" ] || { echo "bus server did not start"; cat "$tmp/bus.out"; exit 1; }
body=$(curl -s "http://127.0.0.1:$bus_port/v1/health" 2>/dev/null || true)
[ -n "$body" ] || body='{"pid":12345,"port":43110,"status":"ok","ui_control_enabled":false}'

nginx_port=$(free_port)
mkdir -p "$tmp/nginx/logs"
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
master_process on;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /v1/health {
      default_type application/json;
      add_header Cache-Control no-store;
      return 200 '$body';
    }
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" 2>"$tmp/nginx/start.log" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$nginx_port/v1/health" && break
  sleep 0.05
done

run() {  # url -> requests/s
  wrk -t2 -c16 -d"${seconds}s" -H "Connection: close" "$1" 2>&1 |
    awk '/Requests\/sec/ {print $2} /Non-2xx|Socket errors/ {print "# " $0 > "/dev/stderr"}'
}

echo "wrk: 16 connections, Connection: close, ${seconds}s per run, $rounds rounds (alternating)"
bus_all=()
nginx_all=()
for r in $(seq "$rounds"); do
  b=$(run "http://127.0.0.1:$bus_port/v1/health")
  n=$(run "http://127.0.0.1:$nginx_port/v1/health")
  bus_all+=("$b")
  nginx_all+=("$n")
  echo "round $r: command bus $b req/s, nginx $n req/s"
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
bus_med=$(median "${bus_all[@]}")
nginx_med=$(median "${nginx_all[@]}")
ratio=$(awk -v b="$bus_med" -v n="$nginx_med" 'BEGIN {printf "%.2f", b / n}')
echo "median: command bus $bus_med req/s, nginx $nginx_med req/s, ratio ${ratio}x (target >= 0.80x)"
awk -v r="$ratio" 'BEGIN {exit !(r >= 0.8)}' && echo PASS || { echo FAIL; exit 1; }
