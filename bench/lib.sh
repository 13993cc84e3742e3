# The common start of the benchmark scripts that drive the real application. A script
# sources this file, then calls
#   bench_start <helper target> "<usage line>" "$@"
# which checks that a binary was named, runs the script again under scripts/test-env
# when no display is set, and sets root (the repository), binary (the first argument,
# resolved) and helper (bench/<helper target> of the binary's build folder, built when
# missing).
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

bench_start() {
  local target=$1 usage=$2
  shift 2
  [ $# -ge 1 ] || { echo "usage: $usage" >&2; exit 2; }
  if [ -z "${DISPLAY:-}" ]; then exec "$root/scripts/test-env" "$0" "$@"; fi
  binary=$(realpath -- "$1")
  helper="$(dirname "$binary")/bench/$target"
  [ -x "$helper" ] || ninja -C "$(dirname "$binary")" "$target" >/dev/null
}
