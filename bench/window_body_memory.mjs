// What many large request bodies at once cost the window's process: lumenwin under Xvfb shows a
// page that, on a signal, sends N bodies of S MiB each to the bridge at the same moment (16 of
// 60 MiB by default, as a hostile page would). The window process's resident size at rest (the
// page loaded, a few seconds on) is read, its peak is reset, and the peak over the flood is read
// back; the bound to hold is rest + the bodies' budget (128 MiB) + a small constant. The web
// process, which holds the page's own copies, is shown beside it.
//   node bench/window_body_memory.mjs LUMENWIN      (N=16 S=60 by default)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const lumenwin = path.resolve(process.argv[2]);
const N = Number(process.env.N || 16);
const S = Number(process.env.S || 60);
const BUDGET_MIB = 128;
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'lumen-body-memory-'));
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'],
                   { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
const display = await new Promise((resolve) => {
  let text = '';
  xvfb.stdio[3].on('data', (d) => { text += d; if (text.includes('\n')) resolve(`:${text.trim()}`); });
});

let go = false;
let waiting = false;  // the page asked for the signal: it has loaded and made its bodies
let report = null;
const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (d) => { body += d; });
  req.on('end', () => {
    res.writeHead(200, { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'text/plain' });
    if (req.url.startsWith('/go')) { waiting = true; return res.end(go ? 'yes' : 'no'); }
    res.end();
    if (req.url.startsWith('/report')) report = JSON.parse(body);
  });
});
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const base = `http://127.0.0.1:${server.address().port}`;

const cwd = path.join(root, 'cwd');
for (const dir of ['cwd/bootstrap', 'home', 'config', 'data', 'run', 'tmp', 'machine']) fs.mkdirSync(path.join(root, dir), { recursive: true, mode: 0o700 });
fs.writeFileSync(path.join(cwd, 'bootstrap', 'Bootstrap.html'), `<!DOCTYPE html><script>
(async () => {
  const bodies = Array.from({ length: ${N} }, (_, i) => new Uint8Array(${S} << 20).fill(i + 1));
  while (await fetch('${base}/go').then((r) => r.text(), () => 'no') !== 'yes') await new Promise((ok) => setTimeout(ok, 100));
  const statuses = await Promise.all(bodies.map((body) =>
    fetch('http://localhost/ferrolinksvc/platform', { method: 'POST', body }).then((r) => r.status, (e) => String(e))));
  await fetch('${base}/report', { method: 'POST', body: JSON.stringify(statuses) });
})();
</script>`);
const lumen = spawn(lumenwin, [], {
  cwd,
  env: { PATH: process.env.PATH, HOME: path.join(root, 'home'), XDG_CONFIG_HOME: path.join(root, 'config'),
         XDG_DATA_HOME: path.join(root, 'data'), XDG_RUNTIME_DIR: path.join(root, 'run'), TMPDIR: path.join(root, 'tmp'),
         LUMEN_MACHINE_REGISTRY: path.join(root, 'machine'), DISPLAY: display, GTK_A11Y: 'none', LIBGL_ALWAYS_SOFTWARE: '1' },
  stdio: 'ignore',
});
const kib = (pid, field) => {
  try {
    const m = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : NaN;
  } catch { return NaN; }
};
// The page's web process: a descendant of the window (under its sandbox, not a child).
const parentOf = (pid) => {
  try { return Number(/^PPid:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]); } catch { return 0; }
};
// (The sandbox's own processes carry the same command line; the largest is the engine's.)
const webProcess = () => {
  let best = null;
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p)).map(Number)) {
    try {
      if (!fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('WebKitWebProcess')) continue;
    } catch { continue; }
    let ours = false;
    for (let up = parentOf(pid); up > 1 && !ours; up = parentOf(up)) ours = up === lumen.pid;
    if (ours && (best === null || kib(pid, 'VmRSS') > kib(best, 'VmRSS'))) best = pid;
  }
  return best;
};

// At rest: the page loaded and waiting with its bodies made, and the window's size steady for
// two seconds (within 1 MiB), or after 40 s at most.
let rest = NaN;
for (let steady = 0, last = 0, start = Date.now(); steady < 4 && Date.now() - start < 40_000; await sleep(500)) {
  const now = kib(lumen.pid, 'VmRSS');
  steady = waiting && Math.abs(now - last) < 1024 ? steady + 1 : 0;
  last = now;
  rest = now;
}
fs.writeFileSync(`/proc/${lumen.pid}/clear_refs`, '5');  // the peak starts again from now
const web = webProcess();
let webPeak = 0;
go = true;
const deadline = Date.now() + 120_000;
while (!report && Date.now() < deadline) {
  if (web) webPeak = Math.max(webPeak, kib(web, 'VmRSS') || 0);
  await sleep(50);
}
const peak = kib(lumen.pid, 'VmHWM');
const mib = (k) => (k / 1024).toFixed(1);
console.log(`bodies ${N} x ${S} MiB at once; answers: ${report ? report.join(' ') : 'none within 120 s'}`);
console.log(`name value`);
console.log(`window_rest_mib ${mib(rest)}`);
console.log(`window_peak_mib ${mib(peak)}`);
console.log(`window_peak_over_rest_mib ${mib(peak - rest)}`);
console.log(`budget_mib ${BUDGET_MIB}`);
console.log(`window_peak_over_rest_per_budget ${((peak - rest) / 1024 / BUDGET_MIB).toFixed(2)}`);
console.log(`web_process_peak_mib ${mib(webPeak)}`);
lumen.kill('SIGTERM');
await sleep(1000);
xvfb.kill();
server.close();
fs.rmSync(root, { recursive: true, force: true });
