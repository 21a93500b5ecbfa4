#!/usr/bin/env bash
# The command-line programs start without the web engine, GTK, libcurl or GIO: only the window
# programs they become load the first two, a download loads libcurl when it starts and an unmount
# GIO. What the dynamic loader would map at start-up (ldd follows every library's dependencies).
#   command_libraries_test.sh PROGRAM...
set -uo pipefail
(($# > 0)) || { echo "usage: command_libraries_test.sh PROGRAM..." >&2; exit 2; }
failures=0
for program in "$@"; do
  libraries=$(ldd "$program") || { echo "FAIL: ldd $program" >&2; failures=$((failures + 1)); continue; }
  # A library list without libc is no list at all: the check below would pass on anything.
  if ! grep -q 'libc\.so' <<<"$libraries"; then
    echo "FAIL: $program: no libc in [$libraries]" >&2
    failures=$((failures + 1))
    continue
  fi
  heavy=$(grep -E 'lib(gtk-|gdk|webkit|javascriptcore|soup-|curl|gio-)' <<<"$libraries")
  if [ -n "$heavy" ]; then
    echo "FAIL: $(basename "$program") loads at start-up: $heavy" >&2
    failures=$((failures + 1))
  else
    echo "ok: $(basename "$program") starts without GTK, the web engine, libcurl or GIO"
  fi
done
((failures == 0)) || exit 1
