# The end-to-end shell tests' common ground; sourced by them, never run on its own.
#   require_tools TOOL...   ends the test when a tool it calls is not installed
#   make_root PREFIX        a fresh $ROOT below $TMPDIR, removed on exit with every process
#                           whose pid the test put in PIDS (or in PID)
#   fail MESSAGE            counts a failure and goes on
#   check_eq LABEL EXPECTED ACTUAL

require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (run scripts/setup)" >&2; exit 1; }
  done
}

PIDS=()
PID=""
e2e_cleanup() {
  local pid
  for pid in "${PIDS[@]}" $PID; do kill -KILL "$pid" 2>/dev/null || true; done
  [ -n "${ROOT:-}" ] && rm -rf "$ROOT"
}

make_root() {
  ROOT=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  trap e2e_cleanup EXIT
}

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check_eq() {  # label expected actual
  if [ "$2" == "$3" ]; then echo "ok: $1"; else fail "$1: expected [$2], got [$3]"; fi
}
