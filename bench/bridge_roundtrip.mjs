// The page's bridge round trip in the window, for both programs, against a bare WebKitGTK
// window whose own custom scheme answers the same bytes, side by side in one run under Xvfb:
// a page makes 2,000 sequential fetches of the platform route (after 20 unmeasured ones) and
// times them itself. Runs alternate so that all four see the same machine load. Prints each
// median and the ratios to the bare window (target <= 1.3); the bare window once more with its
// page loaded from a file, whose requests are cross-origin as the programs' pages' are, shows
// how much of the difference is the engine's cross-origin handling rather than the bridge.
//   node bench/bridge_roundtrip.mjs LUMENWIN LUMENMAC MINIMAL_WEBVIEW      (RUNS=5 by default)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { installMac as installMacIn } from '../tests/e2e/window_lib.mjs';

const [lumenwin, lumenmac, minimal] = process.argv.slice(2).map((p) => path.resolve(p));
const runs = Number(process.env.RUNS || 5);
const FETCHES = 2000;
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'lumen-roundtrip-'));

const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'],
                   { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
const display = await new Promise((resolve) => {
  let text = '';
  xvfb.stdio[3].on('data', (d) => { text += d; if (text.includes('\n')) resolve(`:${text.trim()}`); });
});

// The programs' pages report here; the bare window's page can only set its title.
let waiting = null;
const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (d) => { body += d; });
  req.on('end', () => {
    res.writeHead(204, { 'Access-Control-Allow-Origin': '*' });
    res.end();
    if (waiting) waiting(JSON.parse(body));
  });
});
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const reportUrl = `http://127.0.0.1:${server.address().port}/report`;

function page(url, report) {
  return `<!DOCTYPE html><html><head><meta charset="utf-8"><title>round trip</title></head><body><script>
  (async () => {
    let body = '';
    for (let i = 0; i < 20; ++i) body = await (await fetch('${url}')).text();
    const t0 = performance.now();
    for (let i = 0; i < ${FETCHES}; ++i) body = await (await fetch('${url}')).text();
    const ms = performance.now() - t0;
    ${report ? `await fetch('${reportUrl}', { method: 'POST', body: JSON.stringify({ ms, body }) });` : ''}
    document.title = 'done ' + JSON.stringify({ ms, body });
  })();
  </script></body></html>`;
}

function dirsFor(name) {
  const dirs = {};
  for (const sub of ['home', 'config', 'run', 'tmp', 'cwd']) {
    dirs[sub] = path.join(root, name, sub);
    fs.mkdirSync(dirs[sub], { recursive: true, mode: 0o700 });
  }
  return dirs;
}

// lumenmac's page lies beside the program: an installation folder as the window tests make it.
const installMac = (name, text) => installMacIn(root, lumenmac, name, text).program;

// Runs `program` until its page reports (or, for the bare window, prints its title).
function run(program, args, dirs, fromTitle) {
  return new Promise((resolve, reject) => {
    const env = { PATH: process.env.PATH, HOME: dirs.home, XDG_CONFIG_HOME: dirs.config,
                  XDG_RUNTIME_DIR: dirs.run, TMPDIR: dirs.tmp, DISPLAY: display, GTK_A11Y: 'none',
                  LIBGL_ALWAYS_SOFTWARE: '1', LUMEN_SYSFS_ROOT: path.join(root, 'no-sysfs') };
    const child = spawn(program, args, { cwd: dirs.cwd, env, stdio: ['ignore', 'pipe', 'pipe'] });
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`${program}: no result in 120 s`)); }, 120_000);
    const done = (result) => {
      clearTimeout(timer);
      waiting = null;
      child.kill('SIGKILL');
      child.on('exit', () => resolve(result));
    };
    if (fromTitle) {
      let out = '';
      child.stdout.on('data', (d) => {
        out += d;
        const m = /^done (.*)$/m.exec(out);
        if (m) done(JSON.parse(m[1]));
      });
    } else {
      child.stdout.resume();
      waiting = done;
    }
    child.stderr.resume();
  });
}

fs.mkdirSync(path.join(root, 'no-sysfs'));
const route = 'http://localhost/ferrolinksvc/platform';
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const times = { lumenwin: [], lumenmac: [], bare: [], cross: [] };
const bodies = {};
try {
  for (let i = 0; i < runs; ++i) {
    const w = dirsFor(`win${i}`);
    fs.mkdirSync(path.join(w.cwd, 'bootstrap'));
    fs.writeFileSync(path.join(w.cwd, 'bootstrap', 'Bootstrap.html'), page(route, true));
    const win = await run(lumenwin, [], w, false);
    times.lumenwin.push(win.ms);
    bodies.lumenwin = win.body;

    const m = dirsFor(`mac${i}`);
    const mac = await run(installMac(`mac${i}`, page(route, true)), [], m, false);
    times.lumenmac.push(mac.ms);
    bodies.lumenmac = mac.body;

    // The bare window answers with lumenmac's bytes.
    const b = dirsFor(`bare${i}`);
    const pageFile = path.join(b.cwd, 'page.html');
    fs.writeFileSync(pageFile, page('bench://page/platform', false));
    const bare = await run(minimal, ['--scheme', pageFile, bodies.lumenmac], b, true);
    times.bare.push(bare.ms);

    // The same from a file:// page, whose requests to the scheme are cross-origin as the
    // programs' pages' requests to the bridge are.
    const c = dirsFor(`cross${i}`);
    const crossFile = path.join(c.cwd, 'page.html');
    fs.writeFileSync(crossFile, page('bench://page/platform', false));
    const cross = await run(minimal, ['--scheme-from-file', crossFile, bodies.lumenmac], c, true);
    times.cross.push(cross.ms);
  }
} finally {
  xvfb.kill();
  server.close();
  fs.rmSync(root, { recursive: true, force: true });
}
const bare = median(times.bare);
const line = (name, xs) => {
  const m = median(xs);
  const ratio = name === 'bare WebKit' ? ''
    : name.startsWith('bare') ? `  ratio ${(m / bare).toFixed(2)} (what a cross-origin request costs the engine)`
    : `  ratio ${(m / bare).toFixed(2)} (target <= 1.30)`;
  console.log(`${name.padEnd(12)} median ${m.toFixed(0)} ms for ${FETCHES} fetches, ${(m * 1000 / FETCHES).toFixed(0)} us each` +
              `  (${xs.map((x) => x.toFixed(0)).join(' ')})${ratio}`);
};
line('lumenwin', times.lumenwin);
line('lumenmac', times.lumenmac);
line('bare WebKit', times.bare);
line('bare, from file', times.cross);
console.log(`answers: lumenwin ${JSON.stringify(bodies.lumenwin)}, lumenmac ${JSON.stringify(bodies.lumenmac)}`);
