#!/usr/bin/env bash
# lumenwin --headless as a script or a developer sees it: the proxy line, bridge answers through
# curl, the proxy's guard, the single instance, the debug log and a clean end on a signal.
set -euo pipefail

LUMENWIN=${1:?usage: headless_curl_test.sh PATH/TO/lumenwin}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_tools curl
[ -x "$LUMENWIN" ] || { echo "FAIL: $LUMENWIN is not an executable" >&2; exit 1; }
make_root lumen-e2e

# Runs lumenwin in the background in its own HOME, XDG folders, TMPDIR and current directory.
# start NAME [RUNTIME_DIR]: sets PID and PROXY (empty when no proxy line came).
start() {
  local name=$1 dir="$ROOT/$1"
  local runtime=${2:-$dir/run}
  mkdir -p "$dir/home" "$dir/config" "$dir/tmp" "$dir/cwd" "$runtime"
  chmod 700 "$runtime"
  (cd "$dir/cwd" && exec env -i PATH="$PATH" HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" \
      XDG_RUNTIME_DIR="$runtime" TMPDIR="$dir/tmp" LC_ADDRESS=de_DE.UTF-8 \
      LUMEN_MACHINE_REGISTRY="$dir/config/lumen" \
      ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} \
      "$LUMENWIN" --headless >"$dir/stdout" 2>"$dir/stderr") &
  PID=$!
  PIDS+=("$PID")
  PROXY=""
  for _ in $(seq 1 200); do
    if [ "$(wc -l <"$dir/stdout")" -ge 1 ]; then  # a whole first line is there
      PROXY=$(head -n1 "$dir/stdout" | sed -n 's/^LUMEN_PROXY=//p')
      return
    fi
    kill -0 "$PID" 2>/dev/null || return 0
    sleep 0.1
  done
}

# wait_exit PID SECONDS: sets STATUS to the exit status, or "hung".
wait_exit() {
  local pid=$1
  for _ in $(seq 1 $(($2 * 10))); do
    if ! kill -0 "$pid" 2>/dev/null; then
      set +e; wait "$pid"; STATUS=$?; set -e
      return
    fi
    sleep 0.1
  done
  STATUS=hung
}

# The texts lumenwin computes: the kernel release's first three numbers and a service pack of 0.
release=$(uname -r | grep -oE '^[0-9]+(\.[0-9]+){0,2}')
while [ "$(tr -cd . <<<"$release" | wc -c)" -lt 2 ]; do release="$release.0"; done
case "$(uname -m)" in i?86) arch=x86 ;; *) arch=x64 ;; esac
expected_platform=$(printf '{\n    "platform" : "Windows",\n    "version" : "%s",\n    "architecture" : "%s"\n}' \
  "$release.0" "$arch")

# --- command line -------------------------------------------------------------------------
"$LUMENWIN" --version | grep -qE '^lumenwin [0-9]+\.[0-9]+' && echo "ok: --version" || fail "--version"
"$LUMENWIN" --help | grep -q -- '--headless' && echo "ok: --help" || fail "--help"
set +e; "$LUMENWIN" --no-such-option >/dev/null 2>&1; status=$?; set -e
check_eq "unknown option exits 2" 2 "$status"

# --- first instance, with a debug log switched on -------------------------------------------
mkdir -p "$ROOT/first/cwd"
printf 'old text from an earlier run\n' >"$ROOT/first/cwd/debug_output.txt"
start first
[ -n "$PROXY" ] || { fail "no LUMEN_PROXY line; stderr: $(cat "$ROOT/first/stderr")"; exit 1; }
first_pid=$PID
first_proxy=$PROXY
[[ $first_proxy =~ ^http://lumen:[A-Za-z0-9_-]{22,}@127\.0\.0\.1:[0-9]+$ ]] \
  && echo "ok: proxy line shape" || fail "proxy line shape: $first_proxy"

body=$(curl -sS --max-time 20 -x "$first_proxy" -o - -w '\n%{http_code}' \
  http://localhost/ferrolinksvc/platform)
check_eq "platform status" 200 "${body##*$'\n'}"
check_eq "platform body" "$expected_platform" "${body%$'\n'*}"

geo=$(curl -sS --max-time 20 -x "$first_proxy" http://localhost/ferrolinksvc/geolocation)
check_eq "geolocation body" $'{\n    "geo_iso2" : "DE",\n    "geo_iso3" : "DEU"\n}' "$geo"

port=${first_proxy##*:}
code=$(curl -sS --max-time 20 -x "http://127.0.0.1:$port" -o /dev/null -w '%{http_code}' \
  http://localhost/ferrolinksvc/platform)
check_eq "no credentials -> 407" 407 "$code"
code=$(curl -sS --max-time 20 -x "http://lumen:wrong@127.0.0.1:$port" -o /dev/null \
  -w '%{http_code}' http://localhost/ferrolinksvc/platform)
check_eq "wrong secret -> 407" 407 "$code"

# --- a second instance sharing the runtime folder says so and ends at once -------------------
# (the first has no window, so there is nothing to bring to the front)
start second "$ROOT/first/run"
second_pid=$PID
wait_exit "$second_pid" 15
check_eq "second instance exits 0" 0 "$STATUS"
check_eq "second instance prints nothing on standard output" "" "$(cat "$ROOT/second/stdout")"
check_eq "second instance says one runs" "lumenwin: another instance is already running" \
  "$(cat "$ROOT/second/stderr")"
kill -0 "$first_pid" 2>/dev/null && echo "ok: first instance still runs" || fail "first instance died"

# --- SIGTERM ends the first cleanly; the debug log was emptied and closed --------------------
kill -TERM "$first_pid"
wait_exit "$first_pid" 20
check_eq "SIGTERM -> exit 0" 0 "$STATUS"
# Emptied at the start (the old text is gone), its last line written at the end.
check_eq "debug log ends with the closing line" "Closing log file" \
  "$(tail -n1 "$ROOT/first/cwd/debug_output.txt")"
grep -q "old text" "$ROOT/first/cwd/debug_output.txt" && fail "debug log kept the old text" \
  || echo "ok: debug log emptied at start"

# --- a run without debug_output.txt leaves none behind; SIGINT ends it as well ---------------
start third
[ -n "$PROXY" ] || fail "third instance gave no proxy line"
if [ -n "$PROXY" ]; then
  [ "$PROXY" != "$first_proxy" ] && echo "ok: a new secret per run" || fail "secret repeated"
fi
kill -INT "$PID"
wait_exit "$PID" 20
check_eq "SIGINT -> exit 0" 0 "$STATUS"
[ ! -e "$ROOT/third/cwd/debug_output.txt" ] && echo "ok: no debug log created" \
  || fail "debug_output.txt was created"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
