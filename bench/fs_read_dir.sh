#!/usr/bin/env bash
# fs_read_dir of a folder of 100,000 entries through the page's IPC, against readdir with
# the entry type + JSON and readdir with an lstat per entry, measured in the same run
# (medians of alternating rounds). Target: at most 4x the first baseline.
#   bench/fs_read_dir.sh <tessaryn-desktop built with -DTESSARYN_AUTOMATION=ON> [entries] [rounds]
# The baseline helper is bench/fs_bridge_read_dir_bench of the same build folder. Starts
# a private display and D-Bus session (scripts/test-env) when none is set.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_start fs_bridge_read_dir_bench "bench/fs_read_dir.sh <tessaryn-desktop> [entries] [rounds]" "$@"
entries="${2:-100000}"
rounds="${3:-5}"

tmp=$(mktemp -d /tmp/tessaryn-read-dir.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
"$helper" --make "$tmp/folder" "$entries"
echo "folder of $entries entries (one in ten a folder), $rounds rounds"
node "$root/bench/ipc/read_dir.mjs" "$binary" "$tmp/folder" "$helper" "$rounds"
