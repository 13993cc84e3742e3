#!/usr/bin/env bash
# Vault search through the page's IPC on a vault of 100,000 notes: the name search
# "readme" against `rg --files` and `rg --files | fzf --filter`, the content search
# "?invoice" against the bare ripgrep command, all in the same run (medians).
# Targets: name search below the fzf pipeline and at most 1.2x rg --files; content
# search at most 1.1x ripgrep.
#   bench/fs_search.sh <tessaryn-desktop built with -DTESSARYN_AUTOMATION=ON> [files] [rounds]
# The vault is written by bench/fs_bridge_search_bench of the same build folder. Starts
# a private display and D-Bus session (scripts/test-env) when none is set.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_start fs_bridge_search_bench "bench/fs_search.sh <tessaryn-desktop> [files] [rounds]" "$@"
files="${2:-100000}"
rounds="${3:-5}"
command -v fzf >/dev/null || { echo "fzf is missing: run scripts/install-deps" >&2; exit 2; }

tmp=$(mktemp -d /tmp/tessaryn-search.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
"$helper" --make "$tmp/vault" "$files"
echo "vault of $files notes, $rounds rounds"
node "$root/bench/ipc/search.mjs" "$binary" "$tmp/vault" "$rounds"
