#!/usr/bin/env bash
# The camera routes of lumenwin --headless against a simulated camera made with camsim, through
# curl and the program's loopback proxy: the model, the USB mode document with the registry's
# auto-restart override, the override file on the desktop, and a mode change whose bytes the
# camera reports.
set -euo pipefail

LUMENWIN=${1:?usage: camera_headless_test.sh PATH/TO/lumenwin PATH/TO/camsim}
CAMSIM=${2:?usage: camera_headless_test.sh PATH/TO/lumenwin PATH/TO/camsim}
LUMENWIN=$(realpath "$LUMENWIN")
CAMSIM=$(realpath "$CAMSIM")
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/lib.sh"
require_tools curl
make_root lumen-camera-e2e

CAM="$ROOT/camera.json"
HOME_DIR="$ROOT/home"
CONFIG="$ROOT/config"
mkdir -p "$HOME_DIR/Desktop" "$CONFIG" "$ROOT/run" "$ROOT/tmp" "$ROOT/cwd"
chmod 700 "$ROOT/run"
: >"$ROOT/cwd/debug_output.txt"

"$CAMSIM" create "$CAM" --model "ZC-100 Pro" --mode 000f000000000000250705000000003c00 --caps 3
show() { "$CAMSIM" show "$CAM"; }
field() {  # the JSON text of one member of `camsim show`
  show | sed -n "s/^  \"$1\": \(.*\)$/\1/p" | sed 's/,$//'
}

run_env() {  # runs "$@" in the test's own HOME, XDG folders and camera
  exec env -i PATH="$PATH" HOME="$HOME_DIR" XDG_CONFIG_HOME="$CONFIG" XDG_RUNTIME_DIR="$ROOT/run" \
    LUMEN_MACHINE_REGISTRY="$CONFIG/lumen" \
    TMPDIR="$ROOT/tmp" LUMEN_CAMERA_SIM="$CAM" \
    ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} \
    "$@"
}

day_before=$(date +%Y%m%d)
(cd "$ROOT/cwd" && run_env "$LUMENWIN" --headless >"$ROOT/stdout" 2>"$ROOT/stderr") &
PID=$!
PROXY=""
for _ in $(seq 1 300); do
  if [ "$(wc -l <"$ROOT/stdout")" -ge 1 ]; then
    PROXY=$(head -n1 "$ROOT/stdout" | sed -n 's/^LUMEN_PROXY=//p')
    break
  fi
  kill -0 "$PID" 2>/dev/null || break
  sleep 0.1
done
[ -n "$PROXY" ] || { echo "FAIL: no LUMEN_PROXY line; stderr: $(cat "$ROOT/stderr")" >&2; exit 1; }

# get PATH: sets BODY and CODE.
get() {
  local out
  out=$(curl -s --noproxy '' -x "$PROXY" -w '\n%{http_code}' "http://localhost/ferrolinksvc$1")
  CODE=${out##*$'\n'}
  BODY=${out%$'\n'*}
}

# --- the clock was set once at start ----------------------------------------------------------
clock=$(field clock)
if [[ "$clock" =~ ^\"[0-9]{14}\"$ ]]; then echo "ok: clock set at start ($clock)"; else fail "clock: $clock"; fi
day_after=$(date +%Y%m%d)
case "${clock:1:8}" in
  "$day_before" | "$day_after") echo "ok: clock is today's date" ;;
  *) fail "clock date ${clock:1:8} is not $day_before" ;;
esac

# --- model ----------------------------------------------------------------------------------
get /device/model
check_eq "model status" 200 "$CODE"
check_eq "model body" $'{\n    "model" : "ZC-100 Pro"\n}' "$BODY"

# --- USB mode document ----------------------------------------------------------------------
doc() {  # supportsAutoPowerCycle cameraMode startupMode memoryMode autoWakeup
  printf '{\n    "supportsAutoPowerCycle" : %s,\n    "supportsVariableAutoWakeup" : true,\n    "isCompositeDevice" : false,\n    "cameraMode" : %s,\n    "startupMode" : %s,\n    "memoryMode" : %s,\n    "autoWakeup" : %s\n}' "$@"
}
get /device/usbmode
check_eq "usbmode status" 200 "$CODE"
check_eq "usbmode document" "$(doc true true true false 1006632960)" "$BODY"

# FLSupportAutoRestart = 0 replaces the device's bit.
(cd "$ROOT/cwd" && run_env "$LUMENWIN" reg add 'HKLM\SOFTWARE\Zemba' FLSupportAutoRestart REG_DWORD 0) \
  >/dev/null || fail "lumenwin reg add FLSupportAutoRestart"
get /device/usbmode
check_eq "usbmode with FLSupportAutoRestart=0" "$(doc false true true false 1006632960)" "$BODY"

# A signed delay: bytes 12..15 = 00 00 00 80.
"$CAMSIM" set "$CAM" modePage 000f000000000000250704000000008003
get /device/usbmode
check_eq "usbmode signed autoWakeup" "$(doc false true false false -2147483648)" "$BODY"

# --- the override file on the desktop --------------------------------------------------------
printf '{"cameraMode": "from the desktop"}' >"$HOME_DIR/Desktop/override_usb_mode.json"
"$CAMSIM" set "$CAM" failSense true   # proves the camera is not asked
get /device/usbmode
check_eq "override status" 200 "$CODE"
check_eq "override body" '{"cameraMode": "from the desktop"}' "$BODY"
rm "$HOME_DIR/Desktop/override_usb_mode.json"
get /device/usbmode
check_eq "failed read status" 500 "$CODE"
check_eq "failed read body" $'{\n    "error_response" : {\n        "code" : 0,\n        "message" : "CameraGetUSBModePage failed"\n    }\n}' "$BODY"
"$CAMSIM" set "$CAM" failSense false

# --- changing the mode -------------------------------------------------------------------------
get '/device/usbmode?mode=ptp&permanent=true&powerDown=true&autowakeDelay=605'
check_eq "set status" 200 "$CODE"
check_eq "set body" $'{\n    "status" : 0\n}' "$BODY"
check_eq "bytes sent" '"0000000000000000250784010000003c00"' "$(field lastModeSelect)"
check_eq "page the camera reports" '"000f000000000000250784010000003c03"' "$(field modePage)"
get /device/usbmode
check_eq "mode read back" "$(doc false true false false 1006632960)" "$BODY"

get '/device/usbmode?mode=memory&permanent=true&powerDown=true&autowakeDelay=605'
check_eq "bad mode status" 400 "$CODE"
check_eq "bad mode body" $'{\n    "error_response" : {\n        "code" : 0,\n        "message" : "invalid mode"\n    }\n}' "$BODY"
check_eq "nothing sent for a bad mode" '"0000000000000000250784010000003c00"' "$(field lastModeSelect)"

"$CAMSIM" set "$CAM" refuseSelect true
get '/device/usbmode?mode=startup&permanent=false&powerDown=false&autowakeDelay=0'
check_eq "refused status" 500 "$CODE"
check_eq "refused body" $'{\n    "status" : 500\n}' "$BODY"

# --- end -----------------------------------------------------------------------------------------
kill -TERM "$PID"
status=hung
for _ in $(seq 1 100); do
  if ! kill -0 "$PID" 2>/dev/null; then set +e; wait "$PID"; status=$?; set -e; break; fi
  sleep 0.1
done
PID=""
check_eq "exit status after SIGTERM" 0 "$status"
grep -q '^In CameraSetUSBMode(...) - after carry_cdb, success = 1$' "$ROOT/cwd/debug_output.txt" \
  && echo "ok: debug log has the camera lines" || fail "debug log: $(cat "$ROOT/cwd/debug_output.txt")"

if [ "$failures" -ne 0 ]; then echo "$failures check(s) failed" >&2; exit 1; fi
echo "all camera checks passed"
