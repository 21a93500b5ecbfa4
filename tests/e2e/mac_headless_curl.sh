#!/usr/bin/env bash
# Drives `lumenmac --headless` with curl through its proxy and checks that every handler answers
# with the exact Mac text, the failed loads carry 404/500 with an empty body, and SIGTERM ends
# the program with status 0.
# usage: mac_headless_curl.sh /path/to/lumenmac
set -uo pipefail
LUMENMAC=$(realpath "${1:?usage: $0 /path/to/lumenmac}")

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
make_root lumen-mac-e2e
root=$ROOT

mkdir -p "$root"/{home/Desktop,config,runtime,tmp,cwd,data/metainfo}
chmod 700 "$root/runtime"
cat > "$root/opener" <<OPENER
#!/bin/sh
printf '%s\n' "\$@" >> "$root/opened"
OPENER
chmod +x "$root/opener"
cat > "$root/data/metainfo/org.example.Viewer.metainfo.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<component type="desktop-application">
  <id>org.example.Viewer</id>
  <releases>
    <release version="3.2" date="2024-04-01"/>
    <release version="3.1" date="2023-01-15"/>
  </releases>
</component>
XML
touch "$root/tmp/a b"

cd "$root/cwd"
# Started as a careless launcher would: SIGCHLD ignored and SIGTERM blocked. (--allow-host
# before --headless: a proxy option is accepted wherever it stands; loopback is fetched anyway.) The program puts
# back the defaults it relies on (child exit codes below, and the stop at the end).
hostile_start() {  # replaces the background subshell, so that $! is the program's pid
  PERL_BADLANG=0 exec perl -MPOSIX -e '$SIG{CHLD} = "IGNORE";
    POSIX::sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGTERM, SIGINT)) or die;
    exec @ARGV or die "exec: $!"' -- "$@"
}
HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_RUNTIME_DIR="$root/runtime" TMPDIR="$root/tmp" \
  XDG_DATA_HOME="$root/data-home" XDG_DATA_DIRS="$root/data" LUMEN_OPENER="$root/opener" \
  LC_ALL=de_DE.UTF-8 hostile_start "$LUMENMAC" --allow-host 127.0.0.1 --headless > "$root/stdout" 2> "$root/stderr" &
PID=$!

proxy=""
for _ in $(seq 100); do
  line=$(head -n 1 "$root/stdout" 2>/dev/null)
  case "$line" in LUMEN_PROXY=*) proxy=${line#LUMEN_PROXY=}; break ;; esac
  kill -0 "$PID" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$proxy" ]; then
  echo "FAIL: lumenmac printed no LUMEN_PROXY line" >&2
  cat "$root/stderr" >&2
  exit 1
fi

# check METHOD URL-TAIL STATUS EXPECTED-BODY
check() {
  local method=$1 tail=$2 status=$3 expected=$4
  local got_status
  got_status=$(curl -s --max-time 30 -x "$proxy" -X "$method" -o "$root/body" -w '%{http_code}' \
    "http://localhost/ferrolinksvc$tail")
  local body
  body=$(cat "$root/body"; printf x)
  body=${body%x}
  [ "$got_status" = "$status" ] || fail "$method $tail: status $got_status, expected $status"
  [ "$body" = "$expected" ] || fail "$method $tail: body $(printf %q "$body"), expected $(printf %q "$expected")"
}

nl=$'\n'
machine=$(uname -m)
case "$machine" in
  x86_64|i?86) arch=x86 ;;
  ppc*|powerpc*) arch=ppc ;;
  *) arch=unknown ;;
esac
IFS=. read -r major minor patch _ <<< "$(uname -r | sed 's/[^0-9.].*//')"
version="${major:-0}.${minor:-0}.${patch:-0}"

check GET "/platform" 200 "{$nl \"platform\" : \"MacOS\",$nl \"architecture\" : \"$arch\",$nl \"version\" : \"$version\"}"
check POST "/platform" 500 ""
check GET "/file/exists?$root/tmp/a%2520b" 200 "{$nl \"path\" : \"$root/tmp/a b\",$nl \"exists\" : true}"
check GET "/file/exists?" 200 "{ 'error_response' : 400 }"
check GET "/bundle/version?org.example.Viewer" 200 "{$nl \"bundleid\" : \"org.example.Viewer\",$nl \"version\" : \"3.2\"}"
check GET "/bundle/version?com.nobody.None" 200 "{$nl \"bundleid\" : \"com.nobody.None\",$nl \"version\" : false}"
check GET "/system?/usr/bin/false" 200 "{$nl \"status\" : 1}"
check GET "/system?/bin/sh%20-c%20exit%203" 200 "{$nl \"status\" : 0}"
check GET "/system" 200 "{ 'error_response' : 400 }"
check GET "/web/browse?http://127.0.0.1:9/start%20ignored" 200 "{$nl \"status\" : 0}"
check GET "/web/browse?no-scheme" 200 "{$nl \"status\" : 500}"
check GET "/shortcut?url=http://127.0.0.1:9/start&title=Start" 200 "{$nl \"status\" : 0}"
check GET "/shortcut?title=Start&url=http://127.0.0.1:9/start" 200 "{ 'error_response' : 400 }"
check GET "/shortcut?url=http://x&title=..%2Foutside" 200 "{ 'error_response' : 400 }"
check GET "/launch?$root/tmp/a%20b" 200 "{$nl \"status\" : 0}"
check GET "/launch?$root/tmp/none" 200 "{$nl \"status\" : 500}"
check GET "/geolocation" 200 "{$nl \"geo_iso2\" : \"DE\"}"
check GET "/unknown" 404 ""

printf '[InternetShortcut]\rURL=http://127.0.0.1:9/start\r' > "$root/expected.url"
cmp -s "$root/expected.url" "$root/home/Desktop/Start.url" || fail "shortcut file content"
[ ! -e "$root/home/outside.url" ] || fail "a shortcut title left the desktop"
printf 'http://127.0.0.1:9/start\n%s\n' "$root/tmp/a b" > "$root/expected.opened"
cmp -s "$root/expected.opened" "$root/opened" || fail "opener calls: $(cat "$root/opened" 2>/dev/null)"

# A page of a foreign site in the same browser neither reaches the bridge nor goes through the
# proxy to its own site; nor does a local page or a sandboxed frame (Origin: null) unless the
# program was started with --allow-file-pages.
foreign=$(curl -s --max-time 10 -x "$proxy" -H 'Origin: http://evil.invalid' -o /dev/null \
  -w '%{http_code}' "http://127.0.0.1:1/x/ferrolinksvc/system?/usr/bin/touch%20$root/pwned")
[ "$foreign" = "403" ] || fail "foreign page's /system: status $foreign, expected 403"
[ ! -e "$root/pwned" ] || fail "a foreign page ran a command"
local_page=$(curl -s --max-time 10 -x "$proxy" -H 'Origin: null' -o /dev/null -w '%{http_code}' \
  "http://localhost/ferrolinksvc/platform")
[ "$local_page" = "403" ] || fail "local page's /platform: status $local_page, expected 403"
elsewhere=$(curl -s --max-time 10 -x "$proxy" -o /dev/null -w '%{http_code}' http://evil.invalid/)
[ "$elsewhere" = "403" ] || fail "fetch of a foreign site: status $elsewhere, expected 403"

# The proxy serves only holders of the secret.
anon=$(curl -s --max-time 10 -x "http://127.0.0.1:${proxy##*:}" -o /dev/null -w '%{http_code}' \
  http://localhost/ferrolinksvc/platform)
[ "$anon" = "407" ] || fail "request without the secret: status $anon, expected 407"

kill -TERM "$PID"
for _ in $(seq 100); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$PID" 2>/dev/null; then
  fail "still running 10 s after SIGTERM"
  kill -KILL "$PID"
fi
wait "$PID"
rc=$?
PID=""
[ "$rc" = 0 ] || fail "exit status after SIGTERM: $rc"

# Options that go unused are refused, not ignored: the proxy's options without --headless, an
# option without its value (a following option is none), a picture without the window.
while IFS='|' read -r args said; do
  read -ra words <<<"$args"
  timeout 20 "$LUMENMAC" "${words[@]}" >"$root/refused.out" 2>"$root/refused.err"  # a refusal is at once
  status=$?
  check_eq "$args: exit status and message" "2 $said" "$status $(head -n1 "$root/refused.err")"
done <<'CASES'
--allow-origin http://127.0.0.1:5173|lumenmac: --allow-origin works only with --headless (the window serves no proxy)
--allow-host 127.0.0.1|lumenmac: --allow-host works only with --headless (the window serves no proxy)
--allow-file-pages|lumenmac: --allow-file-pages works only with --headless (the window serves no proxy)
--snapshot|lumenmac: --snapshot needs a file to save the picture in (--snapshot FILE.png)
--snapshot --headless|lumenmac: --snapshot needs a file to save the picture in (--snapshot FILE.png)
--headless --snapshot shot.png|lumenmac: --snapshot needs the window; there is none with --headless
--headless --allow-origin|lumenmac: --allow-origin needs a web origin (such as http://127.0.0.1:5173)
--headless --allow-host --allow-file-pages|lumenmac: --allow-host needs a host name (such as 127.0.0.1)
CASES

if [ "$failures" -ne 0 ]; then
  echo "--- lumenmac stderr ---" >&2
  cat "$root/stderr" >&2
  exit 1
fi
echo "mac headless: all checks passed"
