#!/usr/bin/env bash
# lumenwin started from a folder without bootstrap/Bootstrap.html: one line on standard error
# names the file it looked for, and the window still opens (showing the engine's error page).
# Then the same from a folder that has the page: no such line. With LUMENMAC, lumenmac from an
# installation folder without its page (beside the program) says so the same way.
set -uo pipefail

LUMENWIN=$(realpath "${1:?usage: missing_page_test.sh LUMENWIN [LUMENMAC]}")
LUMENMAC=${2:+$(realpath "$2")}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_tools Xvfb xwininfo
make_root lumen-missing-page

mkdir -p "$ROOT/home" "$ROOT/config" "$ROOT/run" "$ROOT/tmp" "$ROOT/empty" "$ROOT/withpage/bootstrap"
chmod 700 "$ROOT/run"
printf '<!DOCTYPE html><p>page</p>\n' >"$ROOT/withpage/bootstrap/Bootstrap.html"

exec 3>"$ROOT/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
PIDS+=($!)
exec 3>&-
for _ in $(seq 1 100); do [ -s "$ROOT/display" ] && break; sleep 0.1; done
DISPLAY=":$(head -n1 "$ROOT/display")"
[ "$DISPLAY" != ":" ] || { echo "FAIL: Xvfb did not start" >&2; exit 1; }
# The program starts only once the server answers: a start that raced it once found no display.
for _ in $(seq 1 100); do xwininfo -display "$DISPLAY" -root >/dev/null 2>&1 && break; sleep 0.1; done

start() {  # start FOLDER [PROGRAM]: lumenwin (or PROGRAM) in FOLDER; waits for its window (at most
           # 90 s: a cold start of the web engine on a busy machine is slow), then ends it
  local folder=$1 program=${2:-$LUMENWIN} window=""
  (cd "$folder" && exec env -i PATH="$PATH" HOME="$ROOT/home" XDG_CONFIG_HOME="$ROOT/config" \
    XDG_RUNTIME_DIR="$ROOT/run" TMPDIR="$ROOT/tmp" LUMEN_MACHINE_REGISTRY="$ROOT/config/lumen" \
    DISPLAY="$DISPLAY" "$program" >"$ROOT/stdout" 2>"$ROOT/stderr") &
  PID=$!
  for _ in $(seq 1 900); do
    window=$(xwininfo -display "$DISPLAY" -root -tree 2>/dev/null | grep -c 'Zemba Software Downloader')
    [ "$window" -gt 0 ] && break
    kill -0 "$PID" 2>/dev/null || break  # it ended without a window
    sleep 0.1
  done
  WINDOW=$window
  kill -TERM "$PID" 2>/dev/null
  wait "$PID" 2>/dev/null
  PID=""
  MISSING=$(grep -E '^lumen(win|mac): no bootstrap page' "$ROOT/stderr")
  cp "$ROOT/stderr" "$ROOT/stderr.$(basename "$folder")"  # shown if a check fails
}

start "$ROOT/empty"
check_eq "without the page: the line naming it" \
  "lumenwin: no bootstrap page at $ROOT/empty/bootstrap/Bootstrap.html (start lumenwin from the folder that holds bootstrap/)" \
  "$MISSING"
[ "$WINDOW" -gt 0 ] && echo "ok: without the page: the window opens" || fail "without the page: no window"

start "$ROOT/withpage"
check_eq "with the page: no such line" "" "$MISSING"
[ "$WINDOW" -gt 0 ] && echo "ok: with the page: the window opens" || fail "with the page: no window"

if [ -n "$LUMENMAC" ]; then
  # An installation folder: the two programs, without bootstrap/ beside them.
  mkdir -p "$ROOT/mac/bin"
  for p in lumenmac lumenmac-window; do
    ln "$(dirname "$LUMENMAC")/$p" "$ROOT/mac/bin/$p" 2>/dev/null || cp "$(dirname "$LUMENMAC")/$p" "$ROOT/mac/bin/$p"
  done
  start "$ROOT/withpage" "$ROOT/mac/bin/lumenmac"
  check_eq "lumenmac without its page: the line naming it" \
    "lumenmac: no bootstrap page at $ROOT/mac/bin/bootstrap/Bootstrap.html (it belongs in bootstrap/ beside the program)" \
    "$MISSING"
  [ "$WINDOW" -gt 0 ] && echo "ok: lumenmac without its page: the window opens" || fail "lumenmac without its page: no window"
fi

if ((failures > 0)); then
  for f in "$ROOT"/stderr.*; do echo "--- lumenwin's standard error, started in ${f##*.}:"; cat "$f"; done
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
