#!/usr/bin/env bash
# Downloads one large file from a loopback server twice in the same run: through the bridge's
# download route (lumenwin --headless) and with the curl command-line tool. Checks both copies
# against the source, samples lumenwin's resident memory during the transfer, and prints the
# throughput of each and their ratio.
#
#   bench/download_bench.sh PATH/TO/lumenwin PATH/TO/lumen_bench_file_server   [SIZE_MIB=1024]
set -euo pipefail

LUMENWIN=$(realpath "${1:?usage: download_bench.sh LUMENWIN FILE_SERVER}")
SERVER=$(realpath "${2:?usage: download_bench.sh LUMENWIN FILE_SERVER}")
SIZE_MIB=${SIZE_MIB:-1024}
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }

ROOT=$(mktemp -d "${TMPDIR:-/tmp}/lumen-bench.XXXXXX")
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$ROOT"
}
trap cleanup EXIT
mkdir -p "$ROOT"/{www,home,config,run,tmp,cwd,curl}
chmod 700 "$ROOT/run"

now() { date +%s.%N; }
rate() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / 1048576 / s }'; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

echo "preparing a ${SIZE_MIB} MiB file of random bytes..."
head -c "$((SIZE_MIB * 1048576))" /dev/urandom >"$ROOT/www/big.bin"
want=$(sha256sum <"$ROOT/www/big.bin" | cut -d' ' -f1)
bytes=$((SIZE_MIB * 1048576))

"$SERVER" "$ROOT/www" >"$ROOT/server.out" &
PIDS+=($!)
for _ in $(seq 1 100); do grep -q '^PORT=' "$ROOT/server.out" && break; sleep 0.05; done
port=$(sed -n 's/^PORT=//p' "$ROOT/server.out")
url="http://127.0.0.1:$port/big.bin"

(cd "$ROOT/cwd" && exec env -i PATH="$PATH" HOME="$ROOT/home" XDG_CONFIG_HOME="$ROOT/config" \
    LUMEN_MACHINE_REGISTRY="$ROOT/config/lumen" \
    XDG_RUNTIME_DIR="$ROOT/run" TMPDIR="$ROOT/tmp" "$LUMENWIN" --headless >"$ROOT/lumenwin.out" 2>"$ROOT/lumenwin.err") &
lumen_pid=$!
PIDS+=("$lumen_pid")
for _ in $(seq 1 100); do [ "$(wc -l <"$ROOT/lumenwin.out")" -ge 1 ] && break; sleep 0.05; done
proxy=$(head -n1 "$ROOT/lumenwin.out" | sed -n 's/^LUMEN_PROXY=//p')
[ -n "$proxy" ] || { echo "lumenwin gave no proxy line: $(cat "$ROOT/lumenwin.err")" >&2; exit 1; }

# Warm the page cache so both runs read the source alike.
cat "$ROOT/www/big.bin" >/dev/null

# 1. curl on its own.
t0=$(now)
curl -sS --noproxy '*' -o "$ROOT/curl/big.bin" "$url"
t1=$(now)
curl_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
curl_sum=$(sha256sum <"$ROOT/curl/big.bin" | cut -d' ' -f1)
rm -f "$ROOT/curl/big.bin"

# 2. The bridge: start the download, poll its progress URL, sample memory meanwhile.
rss_before=$(rss_kib "$lumen_pid")
hwm_before=$(hwm_kib "$lumen_pid")
t0=$(now)
answer=$(curl -sS -x "$proxy" "http://localhost/ferrolinksvc/download/$url?timeout=60")
progress=$(sed -n 's/.*"progressURL" : "\(.*\)".*/\1/p' <<<"$answer")
[ -n "$progress" ] || { echo "unexpected answer: $answer" >&2; exit 1; }
rss_max=0
status=""
while :; do
  poll=$(curl -sS -x "$proxy" "$progress")
  rss=$(rss_kib "$lumen_pid")
  [ "$rss" -gt "$rss_max" ] && rss_max=$rss
  status=$(sed -n 's/.*"status" : "\(.*\)".*/\1/p' <<<"$poll")
  [ -n "$status" ] && break
  sleep 0.05
done
t1=$(now)
bridge_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
hwm_after=$(hwm_kib "$lumen_pid")
bridge_file="$ROOT/tmp/lumen-$(id -u)/big.bin"  # the private temporary folder
bridge_sum=$(sha256sum <"$bridge_file" 2>/dev/null | cut -d' ' -f1 || true)

echo
echo "file:                 ${SIZE_MIB} MiB, sha256 $want"
echo "curl:                 ${curl_s}s  $(rate "$bytes" "$curl_s") MiB/s  checksum $([ "$curl_sum" == "$want" ] && echo ok || echo MISMATCH)"
echo "bridge download:      ${bridge_s}s  $(rate "$bytes" "$bridge_s") MiB/s  status \"$status\"  checksum $([ "$bridge_sum" == "$want" ] && echo ok || echo MISMATCH)"
echo "lumenwin memory:      RSS before ${rss_before} KiB, highest sampled during ${rss_max} KiB; peak (VmHWM) before ${hwm_before} KiB, after ${hwm_after} KiB"
echo "throughput ratio:     bridge / curl = $(awk -v c="$curl_s" -v b="$bridge_s" 'BEGIN { printf "%.2f", c / b }')"

[ "$curl_sum" == "$want" ] && [ "$bridge_sum" == "$want" ] && [ "$status" == "200" ] || exit 1
