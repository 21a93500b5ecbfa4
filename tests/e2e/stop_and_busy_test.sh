#!/usr/bin/env bash
# Both programs, headless, while something holds them up: a registry lock another process owns,
# a page's long /system command, an open tunnel to an origin that never answers. Other routes
# must still answer at once, and SIGTERM must end the program within 2 s with status 0.
set -euo pipefail

LUMENWIN=${1:?usage: stop_and_busy_test.sh PATH/TO/lumenwin PATH/TO/lumenmac}
LUMENMAC=${2:?usage: stop_and_busy_test.sh PATH/TO/lumenwin PATH/TO/lumenmac}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_tools curl python3
make_root lumen-stop
now_ms() { date +%s%3N; }

# start NAME PROGRAM [ENV=VALUE ...]: runs PROGRAM --headless in its own folders; sets PID, PROXY.
start() {
  local name=$1 program=$2 dir="$ROOT/$1"
  shift 2
  mkdir -p "$dir/home" "$dir/config" "$dir/machine" "$dir/tmp" "$dir/cwd" "$dir/run"
  chmod 700 "$dir/run"
  (cd "$dir/cwd" && exec env -i PATH="$PATH" HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" \
      LUMEN_MACHINE_REGISTRY="$dir/machine" XDG_RUNTIME_DIR="$dir/run" TMPDIR="$dir/tmp" "$@" \
      ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} \
      "$program" --headless >"$dir/stdout" 2>"$dir/stderr") &
  PID=$!
  PIDS+=("$PID")
  PROXY=""
  for _ in $(seq 1 200); do
    if [ "$(wc -l <"$dir/stdout")" -ge 1 ]; then
      PROXY=$(head -n1 "$dir/stdout" | sed -n 's/^LUMEN_PROXY=//p')
      return
    fi
    kill -0 "$PID" 2>/dev/null || return 0
    sleep 0.1
  done
}

# stop_within PID LABEL: SIGTERM, then the exit status must be 0 within 2 s.
stop_within() {
  local pid=$1 label=$2 started status=hung
  started=$(now_ms)
  kill -TERM "$pid"
  while [ $(($(now_ms) - started)) -lt 2000 ]; do
    if ! kill -0 "$pid" 2>/dev/null; then
      set +e; wait "$pid"; status=$?; set -e
      break
    fi
    sleep 0.05
  done
  check_eq "$label: SIGTERM ends it with 0 within 2 s (took $(($(now_ms) - started)) ms)" 0 "$status"
}

# timed_get PROXY URL OUT: the body goes to OUT; prints "STATUS MILLISECONDS".
timed_get() {
  local started status
  started=$(now_ms)
  status=$(curl -s -x "$1" --max-time 30 -o "$3" -w '%{http_code}' "$2" || true)
  printf '%s %s\n' "$status" $(($(now_ms) - started))
}

# An origin that accepts connections and never says anything.
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16)
print(s.getsockname()[1], flush=True)
held = []
while True:
    c, _ = s.accept(); held.append(c)
' >"$ROOT/mute.port" 2>/dev/null </dev/null &
PIDS+=("$!")
for _ in $(seq 1 50); do [ -s "$ROOT/mute.port" ] && break; sleep 0.1; done
MUTE_PORT=$(cat "$ROOT/mute.port")

# --- lumenwin: a registry lock held by another process ------------------------------------
start win "$LUMENWIN" LUMEN_LOCK_WAIT_MS=1500
[ -n "$PROXY" ] || { fail "lumenwin printed no proxy line: $(cat "$ROOT/win/stderr")"; exit 1; }
win_pid=$PID
mkdir -p "$ROOT/win/config/lumen"
python3 -c '
import fcntl, sys, time
f = open(sys.argv[1], "w"); fcntl.flock(f, fcntl.LOCK_EX)
open(sys.argv[2], "w").close(); time.sleep(60)
' "$ROOT/win/config/lumen/registry.lock" "$ROOT/locked" </dev/null >/dev/null 2>&1 &
PIDS+=("$!")
for _ in $(seq 1 100); do [ -e "$ROOT/locked" ] && break; sleep 0.1; done
[ -e "$ROOT/locked" ] || fail "the test could not take the registry lock"
write_url="http://localhost/ferrolinksvc/registry/value/HKEY_CURRENT_USER/Software/Lumen/Probe=5"
(timed_get "$PROXY" "$write_url" "$ROOT/write.body" >"$ROOT/write.out") &
writer=$!
sleep 0.2  # the write is waiting for the lock now
read -r status took < <(timed_get "$PROXY" "http://localhost/ferrolinksvc/platform" "$ROOT/body")
check_eq "/platform answers while a write waits for the lock" 200 "$status"
[ "$took" -lt 700 ] && echo "ok: ... at once ($took ms)" || fail "/platform took $took ms behind the lock"
wait "$writer"
read -r status took <"$ROOT/write.out"
body=$(cat "$ROOT/write.body")
check_eq "the write answers 500 when the store stays locked" 500 "$status"
grep -q '"code" : 33' <<<"$body" && grep -q 'RegCreateKeyEx' <<<"$body" \
  && echo "ok: ... with RegCreateKeyEx and code 33 after $took ms" || fail "busy write answered: $body"

# SIGTERM while a write waits for the lock and a tunnel to a mute origin is open.
(curl -s -x "$PROXY" -p --max-time 30 "http://127.0.0.1:$MUTE_PORT/" >/dev/null 2>&1 || true) &
(curl -s -x "$PROXY" --max-time 30 "$write_url" >/dev/null 2>&1 || true) &
sleep 0.5
kill -0 "$win_pid" 2>/dev/null || fail "lumenwin ended early: $(cat "$ROOT/win/stderr")"
stop_within "$win_pid" "lumenwin with a write waiting and a tunnel open"

# --- lumenmac: a page's long /system command ---------------------------------------------
start mac "$LUMENMAC"
[ -n "$PROXY" ] || { fail "lumenmac printed no proxy line: $(cat "$ROOT/mac/stderr")"; exit 1; }
(curl -s -x "$PROXY" --max-time 60 "http://localhost/ferrolinksvc/system?/bin/sleep%2030" \
   >/dev/null 2>&1 || true) &
sleep 0.5
read -r status took < <(timed_get "$PROXY" "http://localhost/ferrolinksvc/platform" "$ROOT/body")
check_eq "lumenmac /platform answers while /system runs" 200 "$status"
[ "$took" -lt 700 ] && echo "ok: ... at once ($took ms)" || fail "/platform took $took ms behind /system"
# A short command still reports its status meanwhile.
read -r status took < <(timed_get "$PROXY" "http://localhost/ferrolinksvc/system?/bin/false" "$ROOT/body")
check_eq "a second /system command answers its own status" '{"status":1}' "$(tr -d ' \n' <"$ROOT/body")"
(curl -s -x "$PROXY" -p --max-time 30 "http://127.0.0.1:$MUTE_PORT/" >/dev/null 2>&1 || true) &
sleep 0.3
stop_within "$PID" "lumenmac with /system running"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all stop and busy checks passed"
