#!/usr/bin/env bash
# scripts/run without a display, in a fresh HOME: its standard output starts with the headless
# program's LUMEN_PROXY line (set-up and build talk went to standard error), and the headless
# bridge has the same simulated camera that the window would get, made in the user's data folder.
set -uo pipefail

SOURCE_DIR=$(realpath "${1:?usage: run_script_test.sh SOURCE_DIR BUILD_DIR}")
BUILD_DIR=$(realpath "${2:?usage: run_script_test.sh SOURCE_DIR BUILD_DIR}")
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_tools curl
make_root lumen-run-script

mkdir -p "$ROOT/home" "$ROOT/run" "$ROOT/tmp"
chmod 700 "$ROOT/run"
# The build folder is the one this test belongs to, so the build step finds nothing to do.
env -i PATH="$PATH" HOME="$ROOT/home" XDG_RUNTIME_DIR="$ROOT/run" TMPDIR="$ROOT/tmp" \
  LUMEN_BUILD_DIR="$BUILD_DIR" LUMEN_MACHINE_REGISTRY="$ROOT/home/machine" \
  "$SOURCE_DIR/scripts/run" >"$ROOT/stdout" 2>"$ROOT/stderr" &
PID=$!
PROXY=""
for _ in $(seq 1 1200); do  # configuring the build folder again takes a while on a busy machine
  if [ "$(wc -l <"$ROOT/stdout")" -ge 1 ]; then
    PROXY=$(head -n1 "$ROOT/stdout" | sed -n 's/^LUMEN_PROXY=//p')
    break
  fi
  kill -0 "$PID" 2>/dev/null || break
  sleep 0.1
done
[ -n "$PROXY" ] || {
  echo "FAIL: first line [$(head -n1 "$ROOT/stdout")], not LUMEN_PROXY=...; stderr: $(tail -n 20 "$ROOT/stderr")" >&2
  exit 1
}
echo "ok: the first line on standard output is LUMEN_PROXY=..."

SIM="$ROOT/home/.local/share/lumen/camera-sim.json"
[ -f "$SIM" ] && echo "ok: the simulated camera was made in the user's data folder" || fail "no $SIM"
grep -qF "run: no camera attached: using the simulated camera $SIM" "$ROOT/stderr" &&
  echo "ok: standard error says which camera it uses" || fail "stderr: $(cat "$ROOT/stderr")"
model=$(curl -s --noproxy '' -x "$PROXY" http://localhost/ferrolinksvc/device/model)
check_eq "the headless bridge answers with the simulated camera's model" \
  "$(printf '{\n    "model" : "ZC-100"\n}')" "$model"

kill -TERM "$PID"
for _ in $(seq 1 100); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
wait "$PID"
check_eq "it ends with 0 on SIGTERM" 0 "$?"
PID=""

# `scripts/run lumenmac` starts lumenmac the same way, with the same simulated camera.
env -i PATH="$PATH" HOME="$ROOT/home" XDG_RUNTIME_DIR="$ROOT/run" TMPDIR="$ROOT/tmp" \
  LUMEN_BUILD_DIR="$BUILD_DIR" "$SOURCE_DIR/scripts/run" lumenmac >"$ROOT/mac.stdout" 2>"$ROOT/mac.stderr" &
PID=$!
PROXY=""
for _ in $(seq 1 1200); do
  if [ "$(wc -l <"$ROOT/mac.stdout")" -ge 1 ]; then
    PROXY=$(head -n1 "$ROOT/mac.stdout" | sed -n 's/^LUMEN_PROXY=//p')
    break
  fi
  kill -0 "$PID" 2>/dev/null || break
  sleep 0.1
done
if [ -n "$PROXY" ]; then
  echo "ok: scripts/run lumenmac: the first line on standard output is LUMEN_PROXY=..."
  platform=$(curl -s --noproxy '' -x "$PROXY" http://localhost/ferrolinksvc/platform)
  case "$platform" in
    *'"platform" : "MacOS"'*) echo "ok: lumenmac's bridge answers /platform as the Mac" ;;
    *) fail "lumenmac's /platform: $platform" ;;
  esac
  grep -qF "run: no camera attached: using the simulated camera $SIM" "$ROOT/mac.stderr" &&
    echo "ok: lumenmac gets the same simulated camera" || fail "stderr: $(cat "$ROOT/mac.stderr")"
  [ -x "$BUILD_DIR/bin/voldrop" ] && echo "ok: voldrop, which lumenmac hands the mode to, is built" ||
    fail "no voldrop beside lumenmac"
else
  fail "scripts/run lumenmac: first line [$(head -n1 "$ROOT/mac.stdout")]; stderr: $(tail -n 20 "$ROOT/mac.stderr")"
fi
kill -TERM "$PID" 2>/dev/null
for _ in $(seq 1 100); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
wait "$PID"
check_eq "lumenmac ends with 0 on SIGTERM" 0 "$?"
PID=""

((failures == 0)) || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
