#!/usr/bin/env python3
"""lumenmac's downloads against the curl command-line tool, from a loopback server, in one run.

  1. one large file (1 GiB): lumenmac's /download route against `curl -o`, with lumenmac's
     resident memory sampled during the transfer;
  2. 16 files of 64 MiB at once: 16 /download requests against `curl --parallel`, comparing the
     aggregate rate, with lumenmac's thread count sampled during the transfers.

Every copy is checked against its source. lumenmac's time runs from the first start request to
the poll that first reports the last end (every file complete under its name and flushed to
disk); polls go every 10 ms over one kept-alive connection, so the polling costs next to
nothing. curl's time is the command's run, which does not flush; the figure with a `sync` after
it is printed too.

  bench/mac_download_bench.py PATH/TO/lumenmac PATH/TO/lumen_bench_file_server
  (SIZE_MIB=1024, PARALLEL=16, PARALLEL_MIB=64 change the sizes, ROUNDS=3 the runs of each)
"""
import base64
import hashlib
import http.client
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

SIZE_MIB = int(os.environ.get("SIZE_MIB", "1024"))
PARALLEL = int(os.environ.get("PARALLEL", "16"))
PARALLEL_MIB = int(os.environ.get("PARALLEL_MIB", "64"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
MiB = 1048576


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(4 * MiB):
            h.update(chunk)
    return h.hexdigest()


def proc_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def wait_for_line(path, prefix, bound=10.0):
    until = time.monotonic() + bound
    while time.monotonic() < until:
        if os.path.exists(path):
            with open(path) as f:
                for line in f:
                    if line.startswith(prefix):
                        return line[len(prefix):].strip()
        time.sleep(0.02)
    raise SystemExit(f"no {prefix} line in {path}")


class Bridge:
    """The bridge through lumenmac's proxy, on one kept-alive connection."""

    def __init__(self, proxy_url):
        p = urllib.parse.urlsplit(proxy_url)
        self.auth = "Basic " + base64.b64encode(f"{p.username}:{p.password}".encode()).decode()
        self.host, self.port = p.hostname, p.port
        self.conn = http.client.HTTPConnection(self.host, self.port, timeout=30)

    def get(self, url):
        for attempt in (0, 1):
            try:
                self.conn.request("GET", url, headers={"Proxy-Authorization": self.auth, "Host": "localhost"})
                return self.conn.getresponse().read().decode()
            except (http.client.HTTPException, OSError):
                if attempt:
                    raise
                self.conn.close()
                self.conn = http.client.HTTPConnection(self.host, self.port, timeout=30)

    def start(self, file_url):
        answer = self.get("http://localhost/ferrolinksvc/download/" + urllib.parse.quote(file_url, safe="") + "?x")
        m = re.search(r'"progressURL" : "([^"]*)"', answer)
        if not m:
            raise SystemExit("unexpected start answer: " + answer)
        return m.group(1)

    def status(self, progress_url):
        m = re.search(r'"status" : (-?\d+)', self.get(progress_url))
        return int(m.group(1)) if m else None


def run_lumenmac(bridge, pid, file_urls):
    """Starts every download at once and polls until all have ended; returns seconds, statuses and
    the highest RSS (KiB) and thread count sampled."""
    t0 = time.monotonic()
    progress = [bridge.start(u) for u in file_urls]
    statuses = [0] * len(progress)
    rss_max = threads_max = 0
    while True:
        rss_max = max(rss_max, proc_field(pid, "VmRSS"))
        threads_max = max(threads_max, proc_field(pid, "Threads"))
        for i, p in enumerate(progress):
            if statuses[i] == 0:
                statuses[i] = bridge.status(p) or 0
        if all(s != 0 for s in statuses):
            return time.monotonic() - t0, statuses, rss_max, threads_max
        time.sleep(0.01)


def run_curl(args):
    t0 = time.monotonic()
    subprocess.run(["curl", "-sS", "--noproxy", "*"] + args, check=True, stderr=subprocess.DEVNULL)
    t1 = time.monotonic()
    subprocess.run(["sync"], check=True)
    return t1 - t0, time.monotonic() - t0


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    lumenmac, server = (os.path.realpath(a) for a in sys.argv[1:3])
    if not shutil.which("curl"):
        raise SystemExit("curl is not installed")
    root = tempfile.mkdtemp(prefix="lumen-macbench.")
    procs = []
    try:
        for d in ("www", "home/Downloads", "home/Desktop", "config", "tmp", "curl"):
            os.makedirs(os.path.join(root, d))
        with open(os.path.join(root, "config/user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        www, downloads, curl_dir = (os.path.join(root, d) for d in ("www", "home/Downloads", "curl"))
        print(f"preparing {SIZE_MIB} MiB and {PARALLEL} x {PARALLEL_MIB} MiB of random bytes...", file=sys.stderr)
        sources = {"big.bin": SIZE_MIB}
        sources.update({f"part{i}.bin": PARALLEL_MIB for i in range(1, PARALLEL + 1)})
        sums = {}
        for name, mib in sources.items():
            with open(os.path.join(www, name), "wb") as f:
                for _ in range(mib):
                    f.write(os.urandom(MiB))
            sums[name] = digest(os.path.join(www, name))  # also leaves it in the page cache

        out = os.path.join(root, "server.out")
        procs.append(subprocess.Popen([server, www], stdout=open(out, "w")))
        base = "http://127.0.0.1:" + wait_for_line(out, "PORT=")
        env = {"PATH": os.environ["PATH"], "HOME": os.path.join(root, "home"),
               "XDG_CONFIG_HOME": os.path.join(root, "config"), "TMPDIR": os.path.join(root, "tmp")}
        lout = os.path.join(root, "lumenmac.out")
        lumen = subprocess.Popen([lumenmac, "--headless"], stdout=open(lout, "w"),
                                 stderr=open(os.path.join(root, "lumenmac.err"), "w"), env=env)
        procs.append(lumen)
        bridge = Bridge(wait_for_line(lout, "LUMEN_PROXY="))

        def check(folder, names):
            return all(digest(os.path.join(folder, n)) == sums[n] for n in names)

        def clear(folder):
            for n in os.listdir(folder):
                os.unlink(os.path.join(folder, n))

        median = lambda xs: sorted(xs)[len(xs) // 2]
        parts = [f"part{i}.bin" for i in range(1, PARALLEL + 1)]
        pargs = ["--parallel", "--parallel-max", str(PARALLEL)]
        for n in parts:
            pargs += ["-o", os.path.join(curl_dir, n), base + "/" + n]
        rss_before = proc_field(lumen.pid, "VmRSS")
        threads_idle = proc_field(lumen.pid, "Threads")
        runs = {k: [] for k in ("curl", "curl_sync", "mac", "pcurl", "pcurl_sync", "pmac")}
        curl_ok = mac_ok = pcurl_ok = pmac_ok = True
        rss_max = threads_max = 0
        # Each side runs in turn, ROUNDS times, each run after a sync so that no earlier write
        # is still going to disk meanwhile; the medians count.
        for _ in range(ROUNDS):
            # 1. One large file.
            os.sync()
            a, b = run_curl(["-o", os.path.join(curl_dir, "big.bin"), base + "/big.bin"])
            runs["curl"].append(a), runs["curl_sync"].append(b)
            curl_ok &= check(curl_dir, ["big.bin"])
            clear(curl_dir)
            os.sync()
            secs, st, rss, _ = run_lumenmac(bridge, lumen.pid, [base + "/big.bin"])
            runs["mac"].append(secs)
            rss_max = max(rss_max, rss)
            mac_ok &= st == [200] and check(downloads, ["big.bin"])
            clear(downloads)
            # 2. Many at once.
            os.sync()
            a, b = run_curl(pargs)
            runs["pcurl"].append(a), runs["pcurl_sync"].append(b)
            pcurl_ok &= check(curl_dir, parts)
            clear(curl_dir)
            os.sync()
            secs, pst, _, threads = run_lumenmac(bridge, lumen.pid, [base + "/" + n for n in parts])
            runs["pmac"].append(secs)
            threads_max = max(threads_max, threads)
            pmac_ok &= all(s == 200 for s in pst) and check(downloads, parts)
            clear(downloads)
        rss_after = proc_field(lumen.pid, "VmRSS")
        curl_s, curl_sync_s, mac_s = median(runs["curl"]), median(runs["curl_sync"]), median(runs["mac"])
        pcurl_s, pcurl_sync_s, pmac_s = median(runs["pcurl"]), median(runs["pcurl_sync"]), median(runs["pmac"])

        big, many = SIZE_MIB * MiB, PARALLEL * PARALLEL_MIB * MiB
        rate = lambda b, s: f"{b / MiB / s:.1f} MiB/s"
        ok = lambda b: "ok" if b else "FAILED"
        print(f"medians of {ROUNDS} runs each, in turn")
        print(f"one file, {SIZE_MIB} MiB")
        print(f"  curl -o:              {curl_s:.3f}s  {rate(big, curl_s)}  (with sync: {rate(big, curl_sync_s)})  {ok(curl_ok)}")
        print(f"  lumenmac /download:   {mac_s:.3f}s  {rate(big, mac_s)}  {ok(mac_ok)}")
        print(f"  ratio lumenmac/curl:  {curl_s / mac_s:.2f}  (against curl with sync: {curl_sync_s / mac_s:.2f})")
        print(f"  lumenmac memory:      RSS before {rss_before} KiB, highest sampled {rss_max} KiB, after {rss_after} KiB")
        print(f"{PARALLEL} files at once, {PARALLEL_MIB} MiB each")
        print(f"  curl --parallel:      {pcurl_s:.3f}s  {rate(many, pcurl_s)}  (with sync: {rate(many, pcurl_sync_s)})  {ok(pcurl_ok)}")
        print(f"  lumenmac /download:   {pmac_s:.3f}s  {rate(many, pmac_s)}  {ok(pmac_ok)}")
        print(f"  ratio lumenmac/curl:  {pcurl_s / pmac_s:.2f}  (against curl with sync: {pcurl_sync_s / pmac_s:.2f})")
        print(f"  lumenmac threads:     {threads_idle} before its first download, at most {threads_max} during the {PARALLEL}")
        return 0 if all((curl_ok, mac_ok, pcurl_ok, pmac_ok)) else 1
    finally:
        for p in procs:
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
