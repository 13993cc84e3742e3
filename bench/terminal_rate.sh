#!/usr/bin/env bash
# Terminal output into the page: `cat` of an ASCII file (64-byte lines) in a session of
# the real application, against a bare PTY read with the UTF-8 check and the host's own
# rate for 32 KiB events, rounds alternating in the same run (medians).
# Target: at least 0.9x the bare PTY read.
#   bench/terminal_rate.sh <tessaryn-desktop built with -DTESSARYN_AUTOMATION=ON> [MiB] [rounds]
# The baseline helper is bench/terminal_rate_bench of the same build folder. Starts a
# private display and D-Bus session (scripts/test-env) when none is set.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_start terminal_rate_bench "bench/terminal_rate.sh <tessaryn-desktop> [MiB] [rounds]" "$@"
mib="${2:-64}"
rounds="${3:-5}"

tmp=$(mktemp -d /tmp/tessaryn-term-rate.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
lines=$((mib * 16384))
# Line i: '|', i in 9 digits, a space, then letters and digits up to 63 bytes, '\n'.
awk -v n="$lines" 'BEGIN {
  body = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
  for (i = 0; i < n; i++) printf "|%09d %s\n", i, substr(body, 1, 52)
}' >"$tmp/flood.txt"
echo "cat of $mib MiB ($lines lines), $rounds rounds; load: $(cut -d' ' -f1-3 /proc/loadavg)"
node "$root/bench/terminal_rate.mjs" "$binary" "$tmp/flood.txt" "$lines" "$rounds" "$helper"
