#!/usr/bin/env bash
# lumenmac --headless and voldrop against a simulated camera: the page's USB mode request is
# answered without touching the camera and lands in the parameter file (read back with Python's
# plistlib); stopping lumenmac starts its copy of voldrop, which leaves the camera unmounted,
# with its clock set, the requested page written (capability byte kept) and ejected. Then
# voldrop alone: a file that is not a property list, no parameters, a binary property list, a
# busy volume, no camera at all, and a camera that fails its commands.
set -uo pipefail

LUMENMAC=$(realpath "${1:?usage: voldrop_headless_test.sh LUMENMAC VOLDROP CAMSIM}")
VOLDROP=$(realpath "${2:?usage: voldrop_headless_test.sh LUMENMAC VOLDROP CAMSIM}")
CAMSIM=$(realpath "${3:?usage: voldrop_headless_test.sh LUMENMAC VOLDROP CAMSIM}")
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/lib.sh"
require_tools curl python3
make_root lumen-voldrop-e2e

CAM="$ROOT/camera.json"
PRIVATE="$ROOT/tmp/lumen-$(id -u)"
mkdir -p "$ROOT/home/Desktop" "$ROOT/config" "$ROOT/tmp" "$ROOT/cwd" "$ROOT/emptysys"
new_camera() { "$CAMSIM" create "$CAM" --model "ZC-100 Pro" --mode 000f000000000000250704000000000000 --caps 5; }
field() {  # the JSON text of one member of `camsim show`
  "$CAMSIM" show "$CAM" | sed -n "s/^  \"$1\": \(.*\)$/\1/p" | sed 's/,$//'
}
run_env() {  # runs "$@" in the test's own HOME, XDG folders, TMPDIR and camera
  env -i PATH="$PATH" HOME="$ROOT/home" XDG_CONFIG_HOME="$ROOT/config" TMPDIR="$ROOT/tmp" \
    LUMEN_CAMERA_SIM="$CAM" \
    ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} "$@"
}
new_camera

# --- lumenmac: the routes and the parameter file ------------------------------------------------
(cd "$ROOT/cwd" && exec env -i PATH="$PATH" HOME="$ROOT/home" XDG_CONFIG_HOME="$ROOT/config" \
  TMPDIR="$ROOT/tmp" LUMEN_CAMERA_SIM="$CAM" \
  ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} \
  "$LUMENMAC" --headless >"$ROOT/stdout" 2>"$ROOT/stderr") &
PID=$!
PROXY=""
for _ in $(seq 1 300); do
  PROXY=$(head -n1 "$ROOT/stdout" 2>/dev/null | sed -n 's/^LUMEN_PROXY=//p')
  [ -n "$PROXY" ] && break
  kill -0 "$PID" 2>/dev/null || break
  sleep 0.1
done
[ -n "$PROXY" ] || { echo "FAIL: no LUMEN_PROXY line; stderr: $(cat "$ROOT/stderr")" >&2; exit 1; }

call() {  # METHOD PATH: sets BODY and CODE
  local out
  out=$(curl -s --max-time 30 --noproxy '' -x "$PROXY" -X "$1" -w '\n%{http_code}' \
    "http://localhost/ferrolinksvc$2")
  CODE=${out##*$'\n'}
  BODY=${out%$'\n'*}
}
nl=$'\n'

call GET /device/model
check_eq "model" "200 {$nl \"model\" : \"ZC-100 Pro\"}" "$CODE $BODY"
call GET /device/usbmode
check_eq "usbmode document" "200 {$nl \"supportsAutoPowerCycle\" : true,$nl \"supportsVariableAutoWakeup\" : false,$nl \"isCompositeDevice\" : true,$nl \"cameraMode\" : true,$nl \"startupMode\" : false,$nl \"memoryMode\" : false,$nl \"autoWakeup\" : 0}" "$CODE $BODY"
call POST '/device/usbmode?mode=memoryMode'
check_eq "the Windows mode word is refused" "200 { 'error_response' : 400 }" "$CODE $BODY"
call PUT '/device/usbmode?mode=memory'
check_eq "PUT is refused" "200 { 'error_response' : 405 }" "$CODE $BODY"
[ -e "$PRIVATE/VoldropParams.plist" ] && fail "a refused request wrote the parameter file"

call POST '/device/usbmode?mode=memory&powerDown=TRUE&autowakeDelay=600&permanent=false'
check_eq "mode change answer" "200 {$nl \"status\" : 0}" "$CODE $BODY"
check_eq "lumenmac leaves the camera alone" "null" "$(field lastModeSelect)"

params="$PRIVATE/VoldropParams.plist"
check_eq "private folder mode" "700" "$(stat -c %a "$PRIVATE" 2>/dev/null)"
check_eq "parameter file mode" "600" "$(stat -c %a "$params" 2>/dev/null)"
if python3 - "$params" <<'PY'
import plistlib, sys
with open(sys.argv[1], "rb") as f:
    head = f.read(5)
    f.seek(0)
    d = plistlib.load(f)
want = {"startupMode": False, "cameraMode": False, "memoryMode": True, "powerDown": True,
        "permanent": False, "autowakeDelay": 600}
assert head == b"<?xml", head
assert d == want, d
assert all(type(d[k]) is bool for k in want if k != "autowakeDelay"), d
PY
then echo "ok: plistlib reads the parameter file"; else fail "parameter file: $(cat "$params" 2>&1)"; fi

# --- stopping lumenmac starts voldrop with the file ----------------------------------------------
day_before=$(date +%Y%m%d)
kill -TERM "$PID"
status=hung
for _ in $(seq 1 100); do
  if ! kill -0 "$PID" 2>/dev/null; then wait "$PID"; status=$?; break; fi
  sleep 0.1
done
PID=""
check_eq "lumenmac exit status after SIGTERM" 0 "$status"
[ -x "$PRIVATE/voldrop" ] && echo "ok: voldrop copied to the private folder" || fail "no voldrop copy in $PRIVATE"
for _ in $(seq 1 150); do
  [ "$(field ejected)" == "true" ] && break
  sleep 0.1
done
check_eq "page written by voldrop (byte 16 from the camera)" '"0000000000000000250702010000003c05"' "$(field lastModeSelect)"
check_eq "page the camera reports" '"000f000000000000250702010000003c05"' "$(field modePage)"
check_eq "unmounted" false "$(field mounted)"
check_eq "ejected" true "$(field ejected)"
clock=$(field clock)
case "${clock:1:8}" in
  "$day_before" | "$(date +%Y%m%d)") echo "ok: clock set to today ($clock)" ;;
  *) fail "clock: $clock" ;;
esac

# --- voldrop alone -------------------------------------------------------------------------------
voldrop() {  # runs voldrop with the arguments; sets STATUS and ERR
  run_env "$VOLDROP" "$@" >"$ROOT/v.out" 2>"$ROOT/v.err"
  STATUS=$?
  ERR=$(cat "$ROOT/v.err")
}
# A parameter file that cannot be used: the same first line for every cause, then one naming
# the file and the cause (the log's time and process prefix left out); nothing is touched.
printf 'not a property list\n' >"$ROOT/bad.txt"
: >"$ROOT/empty.plist"
python3 -c 'import plistlib, sys; plistlib.dump([1, 2], open(sys.argv[1], "wb"))' "$ROOT/array.plist"
mkdir "$ROOT/folder.plist"
printf '<?xml version="1.0"?><plist><dict/></plist>\n' >"$ROOT/locked.plist"
chmod 000 "$ROOT/locked.plist"
as_other_user=()  # root reads any file: read the locked one as nobody
[ "$(id -u)" -eq 0 ] && as_other_user=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
chmod o+x "$ROOT"
while IFS='|' read -r file cause; do
  new_camera
  if [ "$file" == locked.plist ]; then
    run_env "${as_other_user[@]}" "$VOLDROP" "$ROOT/$file" >"$ROOT/v.out" 2>"$ROOT/v.err"
    STATUS=$?
    ERR=$(cat "$ROOT/v.err")
  else
    voldrop "$ROOT/$file"
  fi
  check_eq "$file: exit status" 254 "$STATUS"
  check_eq "$file: the lines it writes" \
    "$(printf 'Could not load params file.\nParams file "%s": %s.' "$ROOT/$file" "$cause")" \
    "$(sed -n 's/^.* voldrop\[[0-9:]*\] //p' <<<"$ERR")"
  check_eq "$file: camera untouched" "null null true false" \
    "$(field lastModeSelect) $(field clock) $(field mounted) $(field ejected)"
done <<'CASES'
bad.txt|not a property list
empty.plist|empty
missing.plist|not found
array.plist|a property list that holds no dictionary
folder.plist|a folder
locked.plist|permission denied
CASES
chmod o-x "$ROOT"

new_camera
voldrop
check_eq "no parameters: exit status" 0 "$STATUS"
[[ "$ERR" == *"No params file specified."* ]] && echo "ok: says there are no parameters" || fail "log: $ERR"
check_eq "no parameters: mode left alone" '"000f000000000000250704000000000005"' "$(field modePage)"
check_eq "no parameters: clock set, unmounted, ejected" "true false true" \
  "$([[ $(field clock) =~ ^\"[0-9]{14}\"$ ]] && echo true || echo false) $(field mounted) $(field ejected)"

new_camera
python3 -c 'import plistlib, sys; plistlib.dump({"memoryMode": True}, open(sys.argv[1], "wb"), fmt=plistlib.FMT_BINARY)' "$ROOT/memory.plist"
voldrop "$ROOT/memory.plist" extra arguments are ignored
check_eq "binary property list: exit status" 0 "$STATUS"
check_eq "only memoryMode: page bytes" '"000f000000000000250702000000000005"' "$(field modePage)"

new_camera
"$CAMSIM" set "$CAM" refuseUnmount true
voldrop "$ROOT/memory.plist"
check_eq "busy volume: exit status" 0 "$STATUS"
[[ "$ERR" == *"Could not unmount, error = -1."* ]] && echo "ok: says it could not unmount" || fail "log: $ERR"
check_eq "busy volume: camera left alone" "null null true false" \
  "$(field lastModeSelect) $(field clock) $(field mounted) $(field ejected)"

env -i PATH="$PATH" HOME="$ROOT/home" XDG_CONFIG_HOME="$ROOT/config" TMPDIR="$ROOT/tmp" \
  LUMEN_SYSFS_ROOT="$ROOT/emptysys" "$VOLDROP" >"$ROOT/v.out" 2>"$ROOT/v.err"
check_eq "no camera: exit status" 0 "$?"
grep -q "Could not find any devices." "$ROOT/v.err" && echo "ok: says there is no camera" || fail "log: $(cat "$ROOT/v.err")"

# --- faults on the device path --------------------------------------------------------------------
# Whatever the camera does, voldrop finishes its round (status 0), writes neither the clock nor
# the page, and says so. Only a short reply lets the tray command (which reads nothing) through.
while read -r key value ejected; do
  new_camera
  "$CAMSIM" set "$CAM" "$key" "$value"
  voldrop "$ROOT/memory.plist"
  check_eq "$key $value: exit status" 0 "$STATUS"
  check_eq "$key $value: page, clock, tray" "null null $ejected" \
    "$(field lastModeSelect) $(field clock) $(field ejected)"
  [[ "$ERR" == *"Could not set date"* && "$ERR" == *"Could not set USB mode."* ]] &&
    echo "ok: $key $value: says what it could not do" || fail "$key $value: log: $ERR"
done <<'TABLE'
checkCondition 700005000000000a00000000240000 false
timeOut true false
commandsLeft 1 false
shortReply 8 true
TABLE

"$VOLDROP" --help | grep -q "^Usage: voldrop" && echo "ok: --help" || fail "voldrop --help"

# An option it does not know is refused, never taken for the parameter file, and no camera is
# touched; a file of such a name, written as a path, is a file.
while read -r arg; do
  new_camera
  voldrop "$arg" "$ROOT/memory.plist"
  check_eq "$arg: refused" "2|voldrop: unknown option '$arg'|Usage: voldrop [PARAMS] | --help | --version" \
    "$STATUS|$(sed -n 1p <<<"$ERR")|$(sed -n 2p <<<"$ERR")"
  check_eq "$arg: camera untouched" "null null true false" \
    "$(field lastModeSelect) $(field clock) $(field mounted) $(field ejected)"
done <<'OPTIONS'
--bogus
-x
-
--
OPTIONS
new_camera
cp "$ROOT/memory.plist" "$ROOT/-memory.plist"
cd "$ROOT"
voldrop ./-memory.plist
cd - >/dev/null
check_eq "./-memory.plist: read as the parameter file" "0 \"000f000000000000250702000000000005\"" \
  "$STATUS $(field modePage)"

if [ "$failures" -ne 0 ]; then echo "$failures check(s) failed" >&2; exit 1; fi
echo "all voldrop checks passed"
