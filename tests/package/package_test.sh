#!/usr/bin/env bash
# The Debian package as Debian and a user meet it: lintian on what scripts/package made, then the
# package unpacked into a temporary root and used from there: the layout, the commands through
# their links in usr/bin, both programs headless answering the bridge, both windows finding their
# page, extension and icon the way the menu starts them, the desktop entries, the metainfo, the
# manual pages against the programs' --help and the udev rule.
#   tests/package/package_test.sh [FOLDER]   (FOLDER: where scripts/package put the package)
set -euo pipefail
here=$(dirname "${BASH_SOURCE[0]}")
out=$(realpath "${1:-$here/../../build-package}")
source "$here/../e2e/lib.sh"
require_tools lintian dpkg-deb desktop-file-validate appstreamcli man curl xvfb-run
changes=$(ls "$out"/lumen_*.changes)
deb=$(ls "$out"/lumen_*_*.deb | grep -v dbgsym)
make_root lumen-package

# --- lintian: no error and no warning (what is left at info level is listed) -----------------
if lintian --fail-on error,warning --tag-display-limit 0 "$changes" >"$ROOT/lintian" 2>&1; then
  echo "ok: lintian"
else
  fail "lintian: $(grep -E '^[EW]:' "$ROOT/lintian" || cat "$ROOT/lintian")"
fi
sed -n 's/^I: /lintian info: /p' "$ROOT/lintian"

# --- the layout --------------------------------------------------------------------------------
pkg="$ROOT/pkg"
dpkg-deb -x "$deb" "$pkg"
tree=usr/lib/lumen
for f in $tree/bin/{lumenwin,lumenwin-window,lumenmac,lumenmac-window,voldrop,camsim} \
         $tree/bin/bootstrap/Bootstrap.html \
         $tree/lib/lumenwin/liblumenwin-webext.so $tree/lib/lumenmac/liblumenmac-webext.so \
         usr/share/icons/hicolor/scalable/apps/{lumenwin,lumenmac}.svg \
         usr/lib/udev/rules.d/70-lumen-camera.rules; do
  [ -f "$pkg/$f" ] || fail "the package lacks /$f"
done
for c in lumenwin lumenmac voldrop camsim; do
  check_eq "/usr/bin/$c links into the program folder" "$pkg/$tree/bin/$c" "$(realpath "$pkg/usr/bin/$c")"
  "$pkg/usr/bin/$c" --version | grep -qx "$c $(dpkg-deb -f "$deb" Version)" \
    && echo "ok: $c --version is the package's version" || fail "$c --version: $("$pkg/usr/bin/$c" --version)"
done
"$pkg/usr/bin/voldrop" --help | grep -q '^Usage: voldrop' && echo "ok: voldrop --help" || fail "voldrop --help"

# --- both programs headless, from the unpacked tree, in a folder of their own ----------------
# headless PROGRAM PLATFORM: starts PROGRAM --headless in a private HOME and asks for /platform.
headless() {
  local program=$1 platform=$2 dir="$ROOT/$1"
  mkdir -p "$dir"/{home,config,data,tmp,cwd,run}
  chmod 700 "$dir/run"
  (cd "$dir/cwd" && exec env -i PATH="$pkg/usr/bin:$PATH" HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" \
      XDG_DATA_HOME="$dir/data" XDG_RUNTIME_DIR="$dir/run" TMPDIR="$dir/tmp" \
      LUMEN_MACHINE_REGISTRY="$dir/config/machine" \
      "$program" --headless >"$dir/stdout" 2>"$dir/stderr") &
  PID=$!
  local proxy=""
  for _ in $(seq 1 100); do
    [ "$(wc -l <"$dir/stdout")" -ge 1 ] && { proxy=$(head -n1 "$dir/stdout" | sed -n 's/^LUMEN_PROXY=//p'); break; }
    kill -0 "$PID" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$proxy" ]; then
    fail "$program --headless gave no proxy line: $(cat "$dir/stderr")"
  else
    local body
    body=$(curl -s --max-time 10 -x "$proxy" http://localhost/ferrolinksvc/platform) || true
    grep -q "\"platform\" : \"$platform\"" <<<"$body" \
      && echo "ok: $program --headless answers /platform" || fail "$program /platform: [$body]"
  fi
  kill -TERM "$PID" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$PID" 2>/dev/null && fail "$program did not end on SIGTERM"
  wait "$PID" 2>/dev/null || true
  PID=""
}
headless lumenwin Windows
headless lumenmac MacOS

# --- the desktop entries and the metainfo -------------------------------------------------------
for app in lumenwin lumenmac; do
  entry="$pkg/usr/share/applications/$app.desktop"
  desktop-file-validate "$entry" && echo "ok: $app.desktop is valid" || fail "desktop-file-validate $app.desktop"
  appstreamcli validate --no-net "$pkg/usr/share/metainfo/com.zemba.$app.metainfo.xml" >"$ROOT/as" 2>&1 \
    && echo "ok: $app's metainfo is valid" || fail "appstreamcli: $(cat "$ROOT/as")"
  exec_line=$(sed -n 's/^Exec=//p' "$entry")
  [ -x "$pkg/usr/bin/${exec_line%% *}" ] && echo "ok: $app.desktop starts /usr/bin/${exec_line%% *}" \
    || fail "$app.desktop: Exec=$exec_line is not a command of the package"
done
menu_folder=$(sed -n 's/^Path=//p' "$pkg/usr/share/applications/lumenwin.desktop")
[ -f "$pkg$menu_folder/bootstrap/Bootstrap.html" ] && echo "ok: lumenwin's menu folder holds its page" \
  || fail "lumenwin.desktop: Path=$menu_folder has no bootstrap/Bootstrap.html in the package"

# --- both windows as the menu starts them: page, extension and icon found from the package ----
# window PROGRAM FOLDER: PROGRAM --snapshot under Xvfb, started in FOLDER (lumenwin: the entry's
# Path; lumenmac: a folder of no importance); a picture of the page means it found everything.
window() {
  local program=$1 folder=$2 dir="$ROOT/$1-window" shot
  shot="$dir/shot.png"
  mkdir -p "$dir"/{home,config,data,tmp,run}
  chmod 700 "$dir/run"
  (cd "$folder" && exec env -i PATH="$pkg/usr/bin:$PATH" HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" \
      XDG_DATA_HOME="$dir/data" XDG_RUNTIME_DIR="$dir/run" TMPDIR="$dir/tmp" \
      LUMEN_MACHINE_REGISTRY="$dir/config/machine" LUMEN_CAMERA_SIM="$dir/camera.json" \
      xvfb-run -a -s "-screen 0 1024x768x24" "$program" --snapshot "$shot" >"$dir/out" 2>&1) &
  PID=$!
  "$pkg/usr/bin/camsim" create "$dir/camera.json" >/dev/null
  for _ in $(seq 1 600); do
    [ -s "$shot" ] && break
    kill -0 "$PID" 2>/dev/null || break
    sleep 0.1
  done
  if [ -s "$shot" ] && [ "$(head -c 4 "$shot" | tail -c 3)" == PNG ]; then
    echo "ok: $program shows its page from the package"
  else
    fail "$program made no picture of its page: $(tail -n 20 "$dir/out")"
  fi
  grep -qi "icon\|extension\|Bootstrap.html" "$dir/out" && fail "$program complained: $(cat "$dir/out")"
  pkill -TERM -P "$PID" 2>/dev/null || true
  pkill -TERM -f "$pkg/$tree/bin/$program" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$PID" 2>/dev/null || true
  wait "$PID" 2>/dev/null || true
  PID=""
}
window lumenwin "$pkg$menu_folder"
mkdir -p "$ROOT/elsewhere"
window lumenmac "$ROOT/elsewhere"

# --- the manual pages say what --help says ----------------------------------------------------
for c in lumenwin lumenmac voldrop camsim; do
  page="$pkg/usr/share/man/man1/$c.1.gz"
  [ -f "$page" ] || { fail "no manual page for $c"; continue; }
  text=$(MANWIDTH=200 LC_ALL=C.UTF-8 man --warnings -l "$page" 2>"$ROOT/man-warnings" | col -b)
  [ -s "$ROOT/man-warnings" ] && fail "man $c: $(cat "$ROOT/man-warnings")"
  missing=""
  for option in $("$pkg/usr/bin/$c" --help | grep -oE -- '--[a-z][a-z-]+' | sort -u); do
    grep -qF -- "$option" <<<"$text" || missing+=" $option"
  done
  grep -qE "^SYNOPSIS" <<<"$text" && grep -qF "$("$pkg/usr/bin/$c" --help | sed -n 's/^Usage: //p')" <<<"$text" \
    || missing+=" (the usage line)"
  [ -z "$missing" ] && echo "ok: man $c covers its --help" || fail "man $c lacks:$missing"
done

# --- the udev rule: the camera's sg node, for the seat's user --------------------------------
rule="$pkg/usr/lib/udev/rules.d/70-lumen-camera.rules"
grep -q 'SUBSYSTEM!="scsi_generic"' "$rule" && grep -qE 'ATTRS\{idVendor\}=="[0-9a-f]{4}", TAG\+="uaccess"' "$rule" \
  && echo "ok: the udev rule tags the camera's sg node for the seat" || fail "udev rule: $(grep -v '^#' "$rule")"

[ "$failures" -eq 0 ] || { echo "package test: $failures failure(s)" >&2; exit 1; }
echo "package test: all passed"
