#!/usr/bin/env bash
# The bridge's loopback proxy against its references, side by side in one run, on loopback only:
#   bridge answer rate and latency      vs nginx (1 worker) serving the same bytes as a file
#   pass-through of small files         vs the origin directly, and vs tinyproxy
#   pass-through of a 1 GiB body        vs the origin directly (and lumenwin's peak memory)
#   answer latency with 1,000 idle connections open    vs without them
#   memory and descriptors after 100,000 requests      vs before them
# Prints one line per figure: name ours reference ratio (ratio = ours / reference).
#
# usage: bench/proxy_bench.sh PATH/TO/lumenwin   (DURATION=5 seconds per wrk run)
# Needs wrk, nginx-light, tinyproxy, curl and python3; installs the first three with apt when
# they are missing and it runs as root.
set -euo pipefail

LUMENWIN=${1:?usage: proxy_bench.sh PATH/TO/lumenwin}
DURATION=${DURATION:-5}
LUMENWIN=$(realpath "$LUMENWIN")

need=()
command -v wrk >/dev/null || need+=(wrk)
[ -x /usr/sbin/nginx ] || need+=(nginx-light)
command -v tinyproxy >/dev/null || need+=(tinyproxy)
if ((${#need[@]})); then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  else
    echo "proxy_bench: please install ${need[*]} (sudo apt-get install ${need[*]})" >&2
    exit 1
  fi
fi

ROOT=$(mktemp -d "${TMPDIR:-/tmp}/lumen-bench.XXXXXX")
chmod 755 "$ROOT"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  sleep 0.2
  for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$ROOT"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
row() { awk -v n="$1" -v o="$2" -v r="$3" 'BEGIN { printf "%-34s %12.2f %12.2f %8.2f\n", n, o, r, (r == 0 ? 0 : o / r) }'; }

# --- lumenwin -----------------------------------------------------------------------------
mkdir -p "$ROOT/win/home" "$ROOT/win/config" "$ROOT/win/run" "$ROOT/win/tmp"
chmod 700 "$ROOT/win/run"
(cd "$ROOT/win" && exec env -i PATH="$PATH" HOME="$ROOT/win/home" XDG_CONFIG_HOME="$ROOT/win/config" \
    XDG_RUNTIME_DIR="$ROOT/win/run" TMPDIR="$ROOT/win/tmp" "$LUMENWIN" --headless \
    >"$ROOT/win/stdout" 2>"$ROOT/win/stderr") &
WIN_PID=$!
PIDS+=("$WIN_PID")
for _ in $(seq 1 100); do [ -s "$ROOT/win/stdout" ] && break; sleep 0.1; done
PROXY=$(sed -n 's/^LUMEN_PROXY=//p' "$ROOT/win/stdout")
[ -n "$PROXY" ] || { echo "proxy_bench: lumenwin did not start: $(cat "$ROOT/win/stderr")" >&2; exit 1; }
SECRET=${PROXY#http://lumen:}
SECRET=${SECRET%@*}
PROXY_PORT=${PROXY##*:}
AUTH="Basic $(printf 'lumen:%s' "$SECRET" | base64 -w0)"

# --- nginx, one worker, serving the bridge's own answer and the pass-through files ---------
mkdir -p "$ROOT/www" "$ROOT/nginx"
curl -s -x "$PROXY" -o "$ROOT/www/platform" http://localhost/ferrolinksvc/platform
head -c 4096 /dev/urandom >"$ROOT/www/4k.bin"
truncate -s 1G "$ROOT/www/1g.bin"
chmod -R a+rX "$ROOT/www"
NGINX_PORT=$(free_port)
cat >"$ROOT/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $ROOT/nginx/nginx.pid;
error_log $ROOT/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 10000000;
  client_body_temp_path $ROOT/nginx/body;
  proxy_temp_path $ROOT/nginx/proxy;
  fastcgi_temp_path $ROOT/nginx/fastcgi;
  uwsgi_temp_path $ROOT/nginx/uwsgi;
  scgi_temp_path $ROOT/nginx/scgi;
  default_type text/plain;
  server { listen 127.0.0.1:$NGINX_PORT; root $ROOT/www; }
}
EOF
/usr/sbin/nginx -c "$ROOT/nginx/nginx.conf" -p "$ROOT/nginx" &
NGINX_PID=$!
PIDS+=("$NGINX_PID")

# --- tinyproxy ------------------------------------------------------------------------------
TINY_PORT=$(free_port)
cat >"$ROOT/tinyproxy.conf" <<EOF
Port $TINY_PORT
Listen 127.0.0.1
Timeout 600
MaxClients 256
LogLevel Critical
Allow 127.0.0.1
User nobody
Group nogroup
EOF
tinyproxy -d -c "$ROOT/tinyproxy.conf" >/dev/null 2>&1 &
PIDS+=("$!")
sleep 0.5

# wrk_via PORT URL AUTH CONNECTIONS [--latency]: prints wrk's output. With a proxy port, the
# request line carries the absolute URL, as a browser talks to a proxy.
wrk_via() {
  local port=$1 url=$2 auth=$3 conns=$4
  shift 4
  cat >"$ROOT/req.lua" <<EOF
wrk.path = "$url"
$( [ -n "$auth" ] && echo "wrk.headers[\"Proxy-Authorization\"] = \"$auth\"" )
EOF
  wrk -t "$((conns < 2 ? 1 : 2))" -c "$conns" -d "${DURATION}s" -s "$ROOT/req.lua" "$@" \
    "http://127.0.0.1:$port/"
}
rate() { awk '/^Requests\/sec:/ { print $2 }'; }
# wrk prints "50%  123.00us" (or ms); in microseconds.
p50() {
  awk '$1 == "50%" { v = $2; u = v; gsub(/[0-9.]/, "", u); gsub(/[a-z]/, "", v);
         if (u == "ms") v *= 1000; else if (u == "s") v *= 1000000; print v }'
}
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$WIN_PID/status"; }
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$WIN_PID/status"; }
fds() { ls "/proc/$WIN_PID/fd" | wc -l; }
NGINX_WORKER=
for _ in $(seq 1 50); do NGINX_WORKER=$(pgrep -P "$NGINX_PID" | head -1 || true); [ -n "$NGINX_WORKER" ] && break; sleep 0.1; done
# CPU time of a process so far, in clock ticks (user + system).
cpu_ticks() { [ -n "$1" ] && awk '{ print $14 + $15 }' "/proc/$1/stat" || echo 0; }

echo "# $(nproc) cores; $DURATION s per wrk run; $(date -u +%FT%TZ); load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %12s %12s %8s\n' name ours reference ratio

# Bridge answer: rate with 32 connections, p50 with one.
ours=$(wrk_via "$PROXY_PORT" "http://localhost/ferrolinksvc/platform" "$AUTH" 32 | rate)
ref=$(wrk_via "$NGINX_PORT" "/platform" "" 32 | rate)
row "bridge_answer_rate_32c_req_s" "$ours" "$ref"
ours_p50=$(wrk_via "$PROXY_PORT" "http://localhost/ferrolinksvc/platform" "$AUTH" 1 --latency | p50)
ref=$(wrk_via "$NGINX_PORT" "/platform" "" 1 --latency | p50)
row "bridge_answer_p50_1c_us" "$ours_p50" "$ref"

# Pass-through of a 4 KiB file. Beside the rates, what one request costs the bridge's process
# and what it costs the origin (nginx) in CPU time: on loopback, where client, proxy and origin
# share the cores, the proxied rate can be no better than the direct one scaled by
# (client + origin) / (client + origin + proxy).
t0=$(cpu_ticks "$WIN_PID")
out=$(wrk_via "$PROXY_PORT" "http://127.0.0.1:$NGINX_PORT/4k.bin" "$AUTH" 32)
ours=$(rate <<<"$out")
proxy_us=$(awk -v t="$(( $(cpu_ticks "$WIN_PID") - t0 ))" -v hz="$(getconf CLK_TCK)" \
  '/requests in/ { print t * 1e6 / hz / $1 }' <<<"$out")
t0=$(cpu_ticks "$NGINX_WORKER")
out=$(wrk_via "$NGINX_PORT" "/4k.bin" "" 32)
direct=$(rate <<<"$out")
origin_us=$(awk -v t="$(( $(cpu_ticks "$NGINX_WORKER") - t0 ))" -v hz="$(getconf CLK_TCK)" \
  '/requests in/ { print t * 1e6 / hz / $1 }' <<<"$out")
tiny=$(wrk_via "$TINY_PORT" "http://127.0.0.1:$NGINX_PORT/4k.bin" "" 32 | rate)
row "passthrough_4k_32c_vs_direct" "$ours" "$direct"
row "passthrough_4k_32c_vs_tinyproxy" "$ours" "$tiny"
row "passthrough_4k_cpu_us_vs_origin" "$proxy_us" "$origin_us"

# Pass-through of 1 GiB, in MB/s, and the bridge's peak memory before and after.
# The file is read once first: whichever side came first would otherwise pay for filling the
# page cache. Each side then runs three times, in turn, and its median counts.
hwm_before=$(hwm_kib)
cat "$ROOT/www/1g.bin" >/dev/null
speeds_ours=()
speeds_direct=()
# Beside the speeds, the CPU time that the three proxied transfers cost the bridge (all of it
# in the kernel: splice moves the bytes) and the client (curl): on loopback both share the two
# cores with the origin, so the proxied speed is bounded by what the extra hop's kernel work
# leaves the client.
proc_ticks() { awk -v f="$2" '{ print $f }' "/proc/$1/stat"; }
u0=$(proc_ticks "$WIN_PID" 14)
s0=$(proc_ticks "$WIN_PID" 15)
: >"$ROOT/curl_cpu"
for _ in 1 2 3; do
  speeds_ours+=("$( { TIMEFORMAT='%U %S'; time curl -s -x "$PROXY" -o /dev/null -w '%{speed_download}' \
      "http://127.0.0.1:$NGINX_PORT/1g.bin"; } 2>>"$ROOT/curl_cpu")")
  speeds_direct+=("$(curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$NGINX_PORT/1g.bin")")
done
u1=$(proc_ticks "$WIN_PID" 14)
s1=$(proc_ticks "$WIN_PID" 15)
median_mb() { printf '%s\n' "$@" | sort -g | sed -n 2p | awk '{ print $1 / 1e6 }'; }
row "passthrough_1g_MB_s" "$(median_mb "${speeds_ours[@]}")" "$(median_mb "${speeds_direct[@]}")"
hz=$(getconf CLK_TCK)
row "passthrough_1g_cpu_ms_bridge_vs_client" \
  "$(awk -v t="$((u1 - u0 + s1 - s0))" -v hz="$hz" 'BEGIN { print t * 1000 / hz / 3 }')" \
  "$(awk '{ t += $1 + $2 } END { print t * 1000 / NR }' "$ROOT/curl_cpu")"
row "passthrough_1g_bridge_kernel_share" "$((s1 - s0))" "$((u1 - u0 + s1 - s0))"
row "passthrough_1g_peak_rss_kib" "$(hwm_kib)" "$hwm_before"

# Answer latency with 1,000 idle connections open (strangers without the secret).
python3 - "$PROXY_PORT" >"$ROOT/idle.out" 2>&1 <<'EOF' &
import socket, sys, time
held = []
for _ in range(1000):
    s = socket.socket(); s.connect(("127.0.0.1", int(sys.argv[1]))); held.append(s)
print("open", flush=True)
time.sleep(120)
EOF
IDLE_PID=$!
PIDS+=("$IDLE_PID")
for _ in $(seq 1 100); do grep -q open "$ROOT/idle.out" 2>/dev/null && break; sleep 0.1; done
with_idle=$(wrk_via "$PROXY_PORT" "http://localhost/ferrolinksvc/platform" "$AUTH" 1 --latency | p50)
kill "$IDLE_PID" 2>/dev/null || true
row "bridge_p50_with_1000_idle_us" "$with_idle" "$ours_p50"

# Memory and descriptors around 100,000 more requests (bridge answers and pass-through).
sleep 1
rss_before=$(rss_kib)
fds_before=$(fds)
total=0
while [ "$total" -lt 100000 ]; do
  out=$(wrk_via "$PROXY_PORT" "http://localhost/ferrolinksvc/platform" "$AUTH" 32)
  total=$((total + $(awk '/requests in/ { print $1 }' <<<"$out")))
  out=$(wrk_via "$PROXY_PORT" "http://127.0.0.1:$NGINX_PORT/4k.bin" "$AUTH" 32)
  total=$((total + $(awk '/requests in/ { print $1 }' <<<"$out")))
done
sleep 1
row "rss_kib_after_${total}_requests" "$(rss_kib)" "$rss_before"
row "open_fds_after_${total}_requests" "$(fds)" "$fds_before"
echo "# load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
