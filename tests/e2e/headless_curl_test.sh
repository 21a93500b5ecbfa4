#!/usr/bin/env bash
# lumenwin --headless as a script or a developer sees it: the proxy line, bridge answers through
# curl, the proxy's guard, the single instance, the debug log and a clean end on a signal.
#   headless_curl_test.sh PATH/TO/lumenwin
#   headless_curl_test.sh --wine PATH/TO/lumenwin.exe   (the Windows build, under Wine, in the
#                                                        prefix that WINEPREFIX names)
# Both must give the same answers, byte for byte, but for what the system itself says (its
# version) and what each platform reads the user's country from.
set -euo pipefail

wine_mode=false
if [ "${1:-}" = "--wine" ]; then
  wine_mode=true
  shift
fi
LUMENWIN=${1:?usage: headless_curl_test.sh [--wine] PATH/TO/lumenwin}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_tools curl
if $wine_mode; then
  require_tools wine
  [ -f "$LUMENWIN" ] || { echo "FAIL: $LUMENWIN does not exist" >&2; exit 1; }
  : "${WINEPREFIX:?the Windows build runs in the prefix WINEPREFIX names}"
  export WINEDEBUG=${WINEDEBUG:--all}
  program=(wine "$LUMENWIN")
else
  [ -x "$LUMENWIN" ] || { echo "FAIL: $LUMENWIN is not an executable" >&2; exit 1; }
  program=("$LUMENWIN")
fi
make_root lumen-e2e

# A Windows program ends its lines with CR LF on standard output and in its text files.
text() { tr -d '\r' <"$1"; }
# A path as the program under test spells it (under Wine, the Windows name of the Linux path).
native() { if $wine_mode; then winepath -w "$1" 2>/dev/null | tr -d '\r'; else printf '%s' "$1"; fi; }

# env_exec NAME COMMAND...: becomes COMMAND in NAME's own HOME, XDG folders, TMPDIR, registry
# and current directory (RUNTIME, when set, names another runtime folder). in_env runs it in a
# subshell.
env_exec() {
  local dir="$ROOT/$1"
  shift
  local runtime=${RUNTIME:-$dir/run}
  mkdir -p "$dir/home" "$dir/config" "$dir/tmp" "$dir/cwd" "$runtime"
  chmod 700 "$runtime"
  local tmp=$dir/tmp wine_env=()
  if $wine_mode; then
    # Wine keeps its prefix where WINEPREFIX says, whatever HOME is, but finds its server
    # through TMPDIR: another TMPDIR would start a second server on the same prefix, with a
    # registry and objects of its own. Its command lines are read in the locale's character set.
    tmp=${TMPDIR:-/tmp}
    wine_env=(WINEPREFIX="$WINEPREFIX" WINEDEBUG="$WINEDEBUG" LANG=C.UTF-8)
  fi
  cd "$dir/cwd" && exec env -i PATH="$PATH" HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" \
      XDG_RUNTIME_DIR="$runtime" TMPDIR="$tmp" LC_ADDRESS=de_DE.UTF-8 \
      LUMEN_MACHINE_REGISTRY="$dir/config/lumen" LUMEN_CAMERA_SIM="$ROOT/camera-sim.json" \
      "${wine_env[@]}" \
      ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} \
      "$@"
}
in_env() { (env_exec "$@"); }

# Runs lumenwin --headless in the background in NAME's environment.
# start NAME [RUNTIME_DIR]: sets PID and PROXY (empty when no proxy line came).
start() {
  local name=$1 dir="$ROOT/$1"
  mkdir -p "$dir"
  : >"$dir/stdout"
  # The background process becomes the program itself, so that PID is the program's.
  (RUNTIME=${2:-} env_exec "$name" "${program[@]}" --headless >"$dir/stdout" 2>"$dir/stderr") &
  PID=$!
  PIDS+=("$PID")
  PROXY=""
  for _ in $(seq 1 200); do
    if [ "$(wc -l <"$dir/stdout")" -ge 1 ]; then  # a whole first line is there
      PROXY=$(text "$dir/stdout" | head -n1 | sed -n 's/^LUMEN_PROXY=//p')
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

# The version text lumenwin computes: major.minor.build.service pack of the running system.
if $wine_mode; then
  # As the registry of the prefix has it ("6.1", build 7601, "Service Pack 1"), read in one go
  # (and once more should Wine's reg.exe come back empty-handed).
  version_key='HKLM\Software\Microsoft\Windows NT\CurrentVersion'
  for _ in 1 2 3; do
    version_values=$(wine reg query "$version_key" 2>/dev/null | tr -d '\r' || true)
    grep -q '^ *CurrentVersion *REG_SZ' <<<"$version_values" && break
    sleep 1
  done
  reg_value() { sed -n "s/^ *$1 *REG_SZ *//p" <<<"$version_values"; }
  [ -n "$(reg_value CurrentVersion)" ] || fail "the prefix's registry names no CurrentVersion"
  service_pack=$(reg_value CSDVersion | grep -oE '[0-9]+$' || true)
  release="$(reg_value CurrentVersion).$(reg_value CurrentBuildNumber).${service_pack:-0}"
  # The user's country is the region set in Windows: Germany, as LC_ADDRESS says on Linux.
  geo_key='HKCU\Control Panel\International\Geo'
  # A new prefix has no region of its own until something asks for one: then the value is
  # absent, and is removed again at the end.
  old_nation=$( (wine reg query "$geo_key" /v Nation 2>/dev/null || true) | tr -d '\r' \
    | sed -n 's/^ *Nation *REG_SZ *//p')
  restore_nation() {
    if [ -n "$old_nation" ]; then
      wine reg add "$geo_key" /v Nation /d "$old_nation" /f >/dev/null 2>&1 || true
    else
      wine reg delete "$geo_key" /v Nation /f >/dev/null 2>&1 || true
    fi
    e2e_cleanup
  }
  trap restore_nation EXIT
  wine reg add "$geo_key" /v Nation /d 94 /f >/dev/null
  # The machine's settings for the program start empty, as a fresh registry on Linux does; what
  # was there before (a real installation's, or another test's) comes back at the end.
  zemba='HKLM\SOFTWARE\Zemba'
  zemba_saved=$ROOT/zemba-before.reg
  if "${program[@]}" reg query "$zemba" >/dev/null 2>&1; then
    "${program[@]}" reg export "$zemba" "$zemba_saved" >/dev/null
  fi
  "${program[@]}" reg delete "$zemba" /f >/dev/null 2>&1 || true
  restore_machine() {
    "${program[@]}" reg delete "$zemba" /f >/dev/null 2>&1 || true
    if [ -f "$zemba_saved" ]; then
      "${program[@]}" reg import "$zemba_saved" >/dev/null || echo "FAIL: $zemba not restored" >&2
    fi
    restore_nation
  }
  trap restore_machine EXIT
else
  # The kernel release's first three numbers and a service pack of 0.
  release=$(uname -r | grep -oE '^[0-9]+(\.[0-9]+){0,2}')
  while [ "$(tr -cd . <<<"$release" | wc -c)" -lt 2 ]; do release="$release.0"; done
  release="$release.0"
fi
case "$(uname -m)" in i?86) arch=x86 ;; *) arch=x64 ;; esac
expected_platform=$(printf '{\n    "platform" : "Windows",\n    "version" : "%s",\n    "architecture" : "%s"\n}' \
  "$release" "$arch")

# The simulated camera every instance talks to, as `camsim create` makes it (a Unix path: the
# Windows program reads it on the drive of its current folder, Wine's root).
cat >"$ROOT/camera-sim.json" <<'JSON'
{
  "model": "ZC-100",
  "modePage": "000f000000000000250704000000000003",
  "lastModeSelect": null,
  "clock": null,
  "mounted": true,
  "ejected": false,
  "failSense": false,
  "refuseSelect": false,
  "refuseUnmount": false,
  "modelPageLength": null,
  "checkCondition": null,
  "timeOut": false,
  "commandsLeft": null,
  "shortReply": null
}
JSON

# --- command line -------------------------------------------------------------------------
"${program[@]}" --version | tr -d '\r' | grep -qE '^lumenwin [0-9]+(\.[0-9]+)+$' && echo "ok: --version" || fail "--version"
"${program[@]}" --help | grep -q -- '--headless' && echo "ok: --help" || fail "--help"
set +e; "${program[@]}" --no-such-option >/dev/null 2>&1; status=$?; set -e
check_eq "unknown option exits 2" 2 "$status"
# An origin to admit must be one, scheme, host and port, and nothing more.
for bad in 127.0.0.1:5173 http://127.0.0.1:5173/app null; do
  set +e; "${program[@]}" --headless --allow-origin "$bad" >/dev/null 2>&1; status=$?; set -e
  check_eq "--allow-origin $bad exits 2" 2 "$status"
done
# Options that go unused are refused, not ignored: the proxy's options without --headless, an
# option without its value (a following option is none), a picture without the window. The
# same options where they belong pass, below, as far as the single-instance guard.
while IFS='|' read -r args said; do
  read -ra words <<<"$args"
  set +e; timeout 20 "${program[@]}" "${words[@]}" >"$ROOT/refused.out" 2>"$ROOT/refused.err"; status=$?; set -e
  check_eq "$args: exit status and message" "2 $said" "$status $(text "$ROOT/refused.err" | head -n1)"
done <<'CASES'
--allow-origin http://127.0.0.1:5173|lumenwin: --allow-origin works only with --headless (the window serves no proxy)
--allow-host 127.0.0.1|lumenwin: --allow-host works only with --headless (the window serves no proxy)
--allow-file-pages|lumenwin: --allow-file-pages works only with --headless (the window serves no proxy)
--allow-file-pages --allow-host 127.0.0.1|lumenwin: --allow-file-pages works only with --headless (the window serves no proxy)
--snapshot|lumenwin: --snapshot needs a file to save the picture in (--snapshot FILE.png)
--snapshot --headless|lumenwin: --snapshot needs a file to save the picture in (--snapshot FILE.png)
--headless --snapshot shot.png|lumenwin: --snapshot needs the window; there is none with --headless
--headless --allow-origin|lumenwin: --allow-origin needs a web origin (such as http://127.0.0.1:5173)
--headless --allow-host --allow-file-pages|lumenwin: --allow-host needs a host name (such as 127.0.0.1)
CASES

# --- the administrator's registry import names the file and what keeps it from being read -------
mkdir -p "$ROOT/import/folder.reg"
printf 'Windows Registry Editor Version 5.00\r\n\r\n' >"$ROOT/import/empty.reg"
while IFS='|' read -r file status said; do
  set +e; in_env import "${program[@]}" reg import "$ROOT/import/$file" >"$ROOT/import.out" 2>"$ROOT/import.err"; got=$?; set -e
  check_eq "reg import $file" "$status $said" \
    "$got $(cat "$ROOT/import.out" "$ROOT/import.err" | tr -d '\r' | sed "s|$ROOT/import/||")"
done <<'CASES'
missing.reg|1|ERROR: Cannot open "missing.reg": No such file or directory.
folder.reg|1|ERROR: Cannot open "folder.reg": it is a folder, not a file.
empty.reg|0|The operation completed successfully.
CASES

# --- first instance, with a debug log switched on -------------------------------------------
mkdir -p "$ROOT/first/cwd"
printf 'old text from an earlier run\n' >"$ROOT/first/cwd/debug_output.txt"
start first
[ -n "$PROXY" ] || { fail "no LUMEN_PROXY line; stderr: $(cat "$ROOT/first/stderr")"; exit 1; }
first_pid=$PID
first_proxy=$PROXY
[[ $first_proxy =~ ^http://lumen:[A-Za-z0-9_-]{22,}@127\.0\.0\.1:[0-9]+$ ]] \
  && echo "ok: proxy line shape" || fail "proxy line shape: $first_proxy"

# --- which bootstrap page the proxy serves ---------------------------------------------------
# The first instance's folder has none: the page beside the program it is, and one line says so.
beside_page=$(dirname "$(realpath "$LUMENWIN")")/bootstrap/Bootstrap.html
check_eq "no page in the current directory: the line naming the one beside the program" \
  "lumenwin: using the bootstrap page beside the program, $(native "$beside_page") (the current directory has no bootstrap/Bootstrap.html)" \
  "$(text "$ROOT/first/stderr" | grep '^lumenwin: .*bootstrap' || true)"
check_eq "no page in the current directory: the one beside the program is served" \
  "$(cat "$beside_page")" "$(curl -sS --max-time 20 -x "$first_proxy" http://localhost/)"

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

# --- answers that hold on every platform, whole (status line, headers and body) -------------
# answer PATH STATUS BODY: the bridge's whole answer to http://localhost/ferrolinksvc/PATH.
answer() {
  local expected got
  expected=$(printf 'HTTP/1.1 %s\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: %d\r\n\r\n%s' \
    "$2" "${#3}" "$3")
  got=$(curl -sS -i --max-time 20 -x "$first_proxy" "http://localhost/ferrolinksvc/$1")
  check_eq "answer to $1" "$expected" "$got"
}
error_body() { printf '{\n    "error_response" : {\n        "code" : 0,\n        "message" : "%s"\n    }\n}' "$1"; }
mode_body() {  # cameraMode startupMode memoryMode autoWakeup
  printf '{\n    "supportsAutoPowerCycle" : true,\n    "supportsVariableAutoWakeup" : true,\n    "isCompositeDevice" : false,\n    "cameraMode" : %s,\n    "startupMode" : %s,\n    "memoryMode" : %s,\n    "autoWakeup" : %s\n}' "$@"
}
answer device/model "200 OK" $'{\n    "model" : "ZC-100"\n}'
answer device/usbmode "200 OK" "$(mode_body true false false 0)"
answer "device/usbmode?mode=memoryMode&permanent=true&powerDown=true&autowakeDelay=30" "200 OK" \
  $'{\n    "status" : 0\n}'
answer device/usbmode "200 OK" "$(mode_body false false true 50331648)"
answer "device/usbmode?mode=2&permanent=false&powerDown=false&autowakeDelay=0" "400 OK" \
  "$(error_body "invalid mode")"
answer bundle/version/1 "501 OK" "$(error_body "not implemented")"
answer progress/none "200 OK" $'{\n    "progress" : 0,\n    "total" : 0,\n    "path" : "",\n    "status" : ""\n}'
answer canceldownload/none "200 OK" $'{\n    "canceled" : 1\n}'
answer file/exists/ "400 OK" "$(error_body "no path")"
answer registry/value/ "400 OK" "$(error_body "no key in uri")"
answer registry/value/HKEY_NOWHERE/x/y "400 OK" "$(error_body "root of key not understood")"
answer launch/ "400 OK" "$(error_body "no cmd")"
answer web/browse/ "400 OK" "$(error_body "no url")"
answer "shortcut?url=&title=" "400 OK" "$(error_body "no url")"

# --- the administrator's registry command and the page's routes share one registry ----------
key='HKCU\Software\Zemba\LumenE2E'
route=http://localhost/ferrolinksvc/registry/value/HKEY_CURRENT_USER/Software/Zemba/LumenE2E
reg() { in_env first "${program[@]}" reg "$@" 2>&1 | tr -d '\r'; }
reg delete "$key" /f >/dev/null || true  # what an interrupted run may have left
check_eq "reg add" "The operation completed successfully." "$(reg add "$key" /v Count /t REG_DWORD /d 7 /f)"
check_eq "the page reads what reg added" \
  $'{\n    "key" : "HKEY_CURRENT_USER/Software/Zemba/LumenE2E/Count",\n    "value" : "7"\n}' \
  "$(curl -sS --max-time 20 -x "$first_proxy" "$route/Count")"
check_eq "the page writes" $'{\n    "status" : 0\n}' \
  "$(curl -sS --max-time 20 -x "$first_proxy" "$route/City=Munich")"
query=$(reg query "$key" /v City)
grep -qE '^ +City +REG_SZ +Munich$' <<<"$query" && echo "ok: reg reads what the page wrote" \
  || fail "reg query City: $query"
# Text beyond ASCII goes through the command line and back unchanged.
check_eq "reg add, not ASCII" "The operation completed successfully." \
  "$(reg add "$key" /v Name /t REG_SZ /d 'München Süd' /f)"
query=$(reg query "$key" /v Name)
grep -qE '^ +Name +REG_SZ +München Süd$' <<<"$query" && echo "ok: reg reads it back" \
  || fail "reg query Name: $query"
if $wine_mode; then
  # Wine's own reg.exe, not ours, sees both: the values are in the real registry. (It writes
  # in the console's code page, 850.)
  query=$(wine reg query "$key" 2>/dev/null | tr -d '\r' | iconv -f CP850 -t UTF-8 || true)
  grep -qE '^ +City +REG_SZ +Munich$' <<<"$query" && grep -qE '^ +Name +REG_SZ +München Süd$' <<<"$query" \
    && echo "ok: the system's reg.exe reads them" || fail "wine reg query: $query"
fi
check_eq "reg delete" "The operation completed successfully." "$(reg delete "$key" /f)"
check_eq "the page finds it gone" 500 \
  "$(curl -sS --max-time 20 -x "$first_proxy" -o /dev/null -w '%{http_code}' "$route/Count")"

# --- a second instance sharing the runtime folder says so and ends at once -------------------
# (the first has no window, so there is nothing to bring to the front)
start second "$ROOT/first/run"
second_pid=$PID
wait_exit "$second_pid" 15
check_eq "second instance exits 0" 0 "$STATUS"
check_eq "second instance prints nothing on standard output" "" "$(text "$ROOT/second/stdout")"
check_eq "second instance says one runs" "lumenwin: another instance is already running" \
  "$(text "$ROOT/second/stderr")"
# The options refused above, where they belong: accepted, as far as the guard.
accepted=("--headless --allow-origin http://127.0.0.1:5173 --allow-host 127.0.0.1 --allow-file-pages"
          "--allow-file-pages --allow-host 127.0.0.1 --headless")
# (The Windows build has no window to take a picture of, and a sanitizer build no window program
# to become.)
if ! $wine_mode && [ -x "$(dirname "$LUMENWIN")/lumenwin-window" ]; then
  accepted+=("--snapshot shot.png" "--snapshot ./-shot.png")
fi
for args in "${accepted[@]}"; do
  read -ra words <<<"$args"
  set +e; (RUNTIME="$ROOT/first/run" env_exec accepted "${program[@]}" "${words[@]}" \
    >"$ROOT/accepted.out" 2>"$ROOT/accepted.err"); status=$?; set -e
  check_eq "$args: accepted (the guard answers)" "0 lumenwin: another instance is already running" \
    "$status $(text "$ROOT/accepted.err")"
done
kill -0 "$first_pid" 2>/dev/null && echo "ok: first instance still runs" || fail "first instance died"

# --- SIGTERM ends the first cleanly; the debug log was emptied and closed --------------------
# Under Wine SIGTERM ends a Windows program at once, as TerminateProcess would (Windows has no
# such request); Ctrl+C, which Wine makes of SIGINT, is the Windows way to ask.
stop_signal=TERM
$wine_mode && stop_signal=INT
kill -"$stop_signal" "$first_pid"
wait_exit "$first_pid" 20
check_eq "SIG$stop_signal -> exit 0" 0 "$STATUS"
# Emptied at the start (the old text is gone), its last line written at the end.
check_eq "debug log ends with the closing line" "Closing log file" \
  "$(text "$ROOT/first/cwd/debug_output.txt" | tail -n1)"
grep -q "old text" "$ROOT/first/cwd/debug_output.txt" && fail "debug log kept the old text" \
  || echo "ok: debug log emptied at start"

# --- a run without debug_output.txt leaves none behind; SIGINT ends it as well ---------------
# Its folder has a page of its own, which comes before the one beside the program, unsaid.
mkdir -p "$ROOT/third/cwd/bootstrap"
printf '<!DOCTYPE html><title>the folder'"'"'s own page</title>\n' >"$ROOT/third/cwd/bootstrap/Bootstrap.html"
start third
[ -n "$PROXY" ] || fail "third instance gave no proxy line"
if [ -n "$PROXY" ]; then
  [ "$PROXY" != "$first_proxy" ] && echo "ok: a new secret per run" || fail "secret repeated"
  check_eq "a page in the current directory: that one is served" \
    "$(cat "$ROOT/third/cwd/bootstrap/Bootstrap.html")" "$(curl -sS --max-time 20 -x "$PROXY" http://localhost/)"
  check_eq "a page in the current directory: no line about it" "" \
    "$(text "$ROOT/third/stderr" | grep 'bootstrap' || true)"
fi
kill -INT "$PID"
wait_exit "$PID" 20
check_eq "SIGINT -> exit 0" 0 "$STATUS"
[ ! -e "$ROOT/third/cwd/debug_output.txt" ] && echo "ok: no debug log created" \
  || fail "debug_output.txt was created"

# --- neither in the current directory nor beside the program: said, and no proxy ------------
mkdir -p "$ROOT/lone/bin"
cp "$LUMENWIN" "$ROOT/lone/bin/"
lone=("${program[@]:0:${#program[@]}-1}" "$ROOT/lone/bin/$(basename "$LUMENWIN")")
set +e; in_env lone "${lone[@]}" --headless >"$ROOT/lone/stdout" 2>"$ROOT/lone/stderr"; status=$?; set -e
check_eq "no page anywhere: exit 1, nothing served, one line naming both places" \
  "1||lumenwin: no bootstrap page: neither $(native "$ROOT/lone/cwd/bootstrap/Bootstrap.html") (under the current directory) nor $(native "$ROOT/lone/bin/bootstrap/Bootstrap.html") (beside the program) exists" \
  "$status|$(text "$ROOT/lone/stdout")|$(text "$ROOT/lone/stderr")"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
