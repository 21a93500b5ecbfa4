#!/usr/bin/env bash
# Where lumenwin's window finds its page, started from another folder as an installed program is:
# a folder without bootstrap/Bootstrap.html gets the page beside the program, with one line on
# standard error naming it; a folder with the page gets that one, unsaid; a program without a
# page beside it, started where there is none either, says so, naming both places, and ends with
# status 1 without opening a window. With LUMENMAC, lumenmac from an installation folder without
# its page (beside the program) says so and still opens its window.
set -uo pipefail

LUMENWIN=$(realpath "${1:?usage: missing_page_test.sh LUMENWIN [LUMENMAC]}")
LUMENMAC=${2:+$(realpath "$2")}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_tools Xvfb xwininfo
make_root lumen-missing-page

mkdir -p "$ROOT/home" "$ROOT/config" "$ROOT/run" "$ROOT/tmp" "$ROOT/empty" "$ROOT/withpage/bootstrap"
chmod 700 "$ROOT/run"
printf '<!DOCTYPE html><title>The folder page</title><p>page</p>\n' >"$ROOT/withpage/bootstrap/Bootstrap.html"
# The page beside the build's programs, known by its title once the window shows it.
beside_title=$(sed -n 's|.*<title>\(.*\)</title>.*|\1|p' "$(dirname "$LUMENWIN")/bootstrap/Bootstrap.html" | head -n1)
[ -n "$beside_title" ] || { echo "FAIL: the page beside the program has no title to know it by" >&2; exit 1; }

exec 3>"$ROOT/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
PIDS+=($!)
exec 3>&-
for _ in $(seq 1 100); do [ -s "$ROOT/display" ] && break; sleep 0.1; done
DISPLAY=":$(head -n1 "$ROOT/display")"
[ "$DISPLAY" != ":" ] || { echo "FAIL: Xvfb did not start" >&2; exit 1; }
# The program starts only once the server answers: a start that raced it once found no display.
for _ in $(seq 1 100); do xwininfo -display "$DISPLAY" -root >/dev/null 2>&1 && break; sleep 0.1; done

start() {  # start FOLDER [PROGRAM [CAPTION]]: lumenwin (or PROGRAM) in FOLDER; waits for its window
           # (at most 90 s: a cold start of the web engine on a busy machine is slow), captioned
           # CAPTION (a page's title) when given, then ends it
  local folder=$1 program=${2:-$LUMENWIN} caption=${3:-Zemba Software Downloader} window=""
  (cd "$folder" && exec env -i PATH="$PATH" HOME="$ROOT/home" XDG_CONFIG_HOME="$ROOT/config" \
    XDG_RUNTIME_DIR="$ROOT/run" TMPDIR="$ROOT/tmp" LUMEN_MACHINE_REGISTRY="$ROOT/config/lumen" \
    DISPLAY="$DISPLAY" "$program" >"$ROOT/stdout" 2>"$ROOT/stderr") &
  PID=$!
  for _ in $(seq 1 900); do
    window=$(xwininfo -display "$DISPLAY" -root -tree 2>/dev/null | grep -cF "\"$caption\"")
    [ "$window" -gt 0 ] && break
    kill -0 "$PID" 2>/dev/null || break  # it ended without a window
    sleep 0.1
  done
  WINDOW=$window
  STATUS=ended
  if kill -0 "$PID" 2>/dev/null; then
    STATUS=running
    kill -TERM "$PID" 2>/dev/null
  fi
  wait "$PID" 2>/dev/null
  local status=$?
  [ "$STATUS" = ended ] && STATUS=$status
  PID=""
  MISSING=$(grep -E '^lumen(win|mac): .*bootstrap page' "$ROOT/stderr")
  cp "$ROOT/stderr" "$ROOT/stderr.$(basename "$folder")-$(basename "$(dirname "$program")")"  # shown if a check fails
}

start "$ROOT/empty" "$LUMENWIN" "$beside_title"
check_eq "without the page: the line naming the one beside the program" \
  "lumenwin: using the bootstrap page beside the program, $(dirname "$LUMENWIN")/bootstrap/Bootstrap.html (the current directory has no bootstrap/Bootstrap.html)" \
  "$MISSING"
[ "$WINDOW" -gt 0 ] && echo "ok: without the page: the window shows the page beside the program" \
  || fail "without the page: no window captioned \"$beside_title\""

start "$ROOT/withpage" "$LUMENWIN" "The folder page"
check_eq "with the page: no such line" "" "$MISSING"
[ "$WINDOW" -gt 0 ] && echo "ok: with the page: the window shows the folder's page" \
  || fail "with the page: no window captioned \"The folder page\""

# An installation folder without its page: the two programs alone.
mkdir -p "$ROOT/win/bin"
for p in lumenwin lumenwin-window; do
  ln "$(dirname "$LUMENWIN")/$p" "$ROOT/win/bin/$p" 2>/dev/null || cp "$(dirname "$LUMENWIN")/$p" "$ROOT/win/bin/$p"
done
start "$ROOT/empty" "$ROOT/win/bin/lumenwin"
check_eq "no page anywhere: the line naming both places" \
  "lumenwin: no bootstrap page: neither $ROOT/empty/bootstrap/Bootstrap.html (under the current directory) nor $ROOT/win/bin/bootstrap/Bootstrap.html (beside the program) exists" \
  "$MISSING"
check_eq "no page anywhere: exit status 1, no window" "1 0" "$STATUS $WINDOW"
# The same program where the folder has the page: its window opens.
start "$ROOT/withpage" "$ROOT/win/bin/lumenwin" "The folder page"
check_eq "the program without its page, in a folder with one: no line" "" "$MISSING"
check_eq "the program without its page, in a folder with one: the window opens, and runs" \
  "1 running" "$((WINDOW > 0)) $STATUS"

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
  for f in "$ROOT"/stderr.*; do echo "--- standard error, started in (folder-program folder) ${f##*.}:"; cat "$f"; done
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
