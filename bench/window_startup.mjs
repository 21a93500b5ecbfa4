// Start-up of the lumenwin and lumenmac windows against a bare WebKitGTK 6.0 window, side by
// side in one run under Xvfb: wall time from starting the process to the bootstrap page loaded
// (lumenwin: its "bootstrap page loaded" debugger line; lumenmac, which has no such line: the
// debug log's first bridge request, which the bootstrap page makes as it loads; the bare
// window: its "loaded" line). Runs alternate so that all see the same machine load. Prints each
// median and its ratio to the bare window (target <= 1.2).
//   node bench/window_startup.mjs LUMENWIN MINIMAL_WEBVIEW CAMSIM [LUMENMAC]   (RUNS=9 by default)
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [lumenwin, minimal, camsim, lumenmac] = process.argv.slice(2).map((p) => path.resolve(p));
const runs = Number(process.env.RUNS || 9);
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'lumen-startup-'));
const page = path.join(path.dirname(lumenwin), 'bootstrap', 'Bootstrap.html');

const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'],
                   { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
const display = await new Promise((resolve) => {
  let text = '';
  xvfb.stdio[3].on('data', (d) => { text += d; if (text.includes('\n')) resolve(`:${text.trim()}`); });
});

function dirsFor(name) {
  const dirs = {};
  for (const sub of ['home', 'config', 'run', 'tmp', 'cwd']) {
    dirs[sub] = path.join(root, name, sub);
    fs.mkdirSync(dirs[sub], { recursive: true, mode: 0o700 });
  }
  fs.mkdirSync(path.join(dirs.cwd, 'bootstrap'));
  fs.copyFileSync(page, path.join(dirs.cwd, 'bootstrap', 'Bootstrap.html'));
  return dirs;
}
const camera = path.join(root, 'camera.json');
spawnSync(camsim, ['create', camera]);

// Milliseconds from spawn to the first output line matching `ready`, then the process is ended.
function time(program, args, dirs, extraEnv, ready) {
  return new Promise((resolve, reject) => {
    const env = { PATH: process.env.PATH, HOME: dirs.home, XDG_CONFIG_HOME: dirs.config,
                  XDG_RUNTIME_DIR: dirs.run, TMPDIR: dirs.tmp, DISPLAY: display, GTK_A11Y: 'none',
                  LIBGL_ALWAYS_SOFTWARE: '1', ...extraEnv };
    const started = process.hrtime.bigint();
    const child = spawn(program, args, { cwd: dirs.cwd, env, stdio: ['ignore', 'pipe', 'pipe'] });
    let seen = '';
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`${program} did not load the page`)); }, 60_000);
    const look = (d) => {
      seen += d;
      if (ready.test(seen)) {
        clearTimeout(timer);
        const ms = Number(process.hrtime.bigint() - started) / 1e6;
        child.kill('SIGKILL');
        child.on('exit', () => resolve(ms));
        ready = /$^/;  // once
      }
    };
    child.stdout.on('data', look);
    child.stderr.on('data', look);
  });
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const lumenTimes = [];
const macTimes = [];
const bareTimes = [];
try {
  for (let i = 0; i < runs; ++i) {
    const a = dirsFor(`lumen${i}`);
    lumenTimes.push(await time(lumenwin, [], a, { LUMEN_CAMERA_SIM: camera, LUMEN_DEBUG_OUTPUT: '1' },
                               /bootstrap page loaded/));
    if (lumenmac) {
      // lumenmac's page is the one beside it; its debug log is switched on in its own defaults.
      const m = dirsFor(`mac${i}`);
      spawnSync(lumenmac, ['defaults', 'write', 'EnableDebugLogging', '-bool', 'true'],
                { env: { PATH: process.env.PATH, HOME: m.home, XDG_CONFIG_HOME: m.config } });
      macTimes.push(await time(lumenmac, [], m, { LUMEN_CAMERA_SIM: camera }, /received startLoading - start for URL/));
    }
    const b = dirsFor(`bare${i}`);
    bareTimes.push(await time(minimal, [pathToFileURL(path.join(b.cwd, 'bootstrap', 'Bootstrap.html')).href],
                              b, {}, /^loaded$/m));
  }
} finally {
  xvfb.kill();
  fs.rmSync(root, { recursive: true, force: true });
}
const lumen = median(lumenTimes);
const bare = median(bareTimes);
console.log(`lumenwin      median ${lumen.toFixed(0)} ms  (${lumenTimes.map((x) => x.toFixed(0)).join(' ')})`);
if (lumenmac) {
  const mac = median(macTimes);
  console.log(`lumenmac      median ${mac.toFixed(0)} ms  (${macTimes.map((x) => x.toFixed(0)).join(' ')})  ratio ${(mac / bare).toFixed(2)}`);
}
console.log(`bare WebKit   median ${bare.toFixed(0)} ms  (${bareTimes.map((x) => x.toFixed(0)).join(' ')})`);
console.log(`lumenwin ratio ${(lumen / bare).toFixed(2)} (target <= 1.20)`);
