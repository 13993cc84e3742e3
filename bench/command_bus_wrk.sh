#!/usr/bin/env bash
# Load benchmark of the command bus: wrk against GET /v1/health with "Connection: close"
# at 16 connections, compared in the same run with nginx (1 worker, keep-alive off, a
# fixed JSON body of the same size) on another loopback port; runs alternate between
# the two. Prints each one's requests per second and CPU time per request (the server
# processes' own user + system time, which other load on the machine disturbs less).
# Target: the bus serves at least 0.8x nginx's requests per second (medians).
#   bench/command_bus_wrk.sh <binary> [seconds per run, default 5] [rounds, default 5]
# <binary> is either build-*/bench/command_bus_server_bench (the bus alone) or the
# application, tessaryn-desktop (started with a private home folder; under a display,
# scripts/test-env is used when none is set).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
[ $# -ge 1 ] || { echo "usage: bench/command_bus_wrk.sh <binary> [seconds] [rounds]" >&2; exit 2; }
bin=$(realpath -- "$1")
seconds="${2:-5}"
rounds="${3:-5}"
app=0
case "$(basename "$bin")" in
  tessaryn-desktop*) app=1 ;;
esac
if [ "$app" = 1 ] && [ -z "${DISPLAY:-}" ]; then exec "$root/scripts/test-env" "$0" "$@"; fi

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

if [ "$app" = 1 ]; then
  bus_port=$(free_port)
  mkdir -p "$tmp/home"
  HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share" \
    XDG_CACHE_HOME="$tmp/home/.cache" TESSARYN_COMMAND_BUS_PORT="$bus_port" \
    WEBKIT_DISABLE_DMABUF_RENDERER=1 "$bin" >"$tmp/bus.out" 2>&1 &
  bus_pid=$!
  for _ in $(seq 300); do
    curl -s -o /dev/null "http://127.0.0.1:$bus_port/v1/health" && break
    sleep 0.1
  done
  sleep 2  # let the interface finish loading
else
  # The bus alone, on an ephemeral port it reports in its "listening" line. Its stdin
  # is a pipe held open by this script, so it ends with us.
  mkfifo "$tmp/bus.in"
  "$bin" 0 <"$tmp/bus.in" >"$tmp/bus.out" 2>&1 &
  bus_pid=$!
  exec 3>"$tmp/bus.in"
  for _ in $(seq 100); do
    grep -q "listening on" "$tmp/bus.out" 2>/dev/null && break
    sleep 0.05
  done
  bus_port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$tmp/bus.out" | head -1)
fi
[ -n "$bus_port" ] || { echo "bus server did not start"; cat "$tmp/bus.out"; exit 1; }
body=$(curl -s "http://127.0.0.1:$bus_port/v1/health" 2>/dev/null || true)
[ -n "$body" ] || { echo "bus server does not answer"; cat "$tmp/bus.out"; exit 1; }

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
nginx_worker=$(pgrep -P "$nginx_pid" | head -1)

cpu_ticks() {  # user + system clock ticks of a process (all its threads)
  awk '{print $14 + $15}' "/proc/$1/stat"
}
tick_us=$(awk -v hz="$(getconf CLK_TCK)" 'BEGIN {print 1000000 / hz}')

# url pid -> "requests/s cpu-us-per-request"
run() {
  local before after out
  before=$(cpu_ticks "$2")
  out=$(wrk -t2 -c16 -d"${seconds}s" -H "Connection: close" "$1" 2>&1)
  after=$(cpu_ticks "$2")
  grep -E "Non-2xx|Socket errors" <<<"$out" | sed 's/^/# /' >&2 || true
  awk -v t="$((after - before))" -v us="$tick_us" '
    /requests in/ {n = $1}
    /Requests\/sec/ {r = $2}
    END {printf "%s %.1f\n", r, (n > 0 ? t * us / n : 0)}' <<<"$out"
}

echo "wrk: 16 connections, Connection: close, ${seconds}s per run, $rounds rounds (alternating)"
echo "bus: $bin"
bus_rps=(); bus_cpu=(); nginx_rps=(); nginx_cpu=()
for r in $(seq "$rounds"); do
  read -r b bc < <(run "http://127.0.0.1:$bus_port/v1/health" "$bus_pid")
  read -r n nc < <(run "http://127.0.0.1:$nginx_port/v1/health" "$nginx_worker")
  bus_rps+=("$b"); bus_cpu+=("$bc"); nginx_rps+=("$n"); nginx_cpu+=("$nc")
  echo "round $r: command bus $b req/s ($bc us CPU/req), nginx $n req/s ($nc us CPU/req)"
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
bus_med=$(median "${bus_rps[@]}")
nginx_med=$(median "${nginx_rps[@]}")
ratio=$(awk -v b="$bus_med" -v n="$nginx_med" 'BEGIN {printf "%.2f", b / n}')
echo "median: command bus $bus_med req/s ($(median "${bus_cpu[@]}") us CPU/req), nginx $nginx_med req/s ($(median "${nginx_cpu[@]}") us CPU/req)"
echo "ratio ${ratio}x (target >= 0.80x)"
awk -v r="$ratio" 'BEGIN {exit !(r >= 0.8)}' && echo PASS || { echo FAIL; exit 1; }
