// What the window tests share: a scratch root, Xvfb, a home and environment per run of
// lumenwin, checks that count failures, and the programs' own words when something fails.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

export function windowHarness({ lumenwin, name, limitMs, makerDomain }) {
  const children = [];
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `lumen-${name}-`));
  let failures = 0;
  let display = null;

  function cleanup() {
    for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    fs.rmSync(root, { recursive: true, force: true });
  }
  function fail(message) {
    console.error(`FAIL: ${message}`);
    failures += 1;
  }
  function check(label, fn) {
    try {
      fn();
      console.log(`ok: ${label}`);
    } catch (e) {
      fail(`${label}: ${e.message}`);
    }
  }
  function abort(message) {
    console.error(`FAIL: ${message}`);
    cleanup();
    process.exit(1);
  }
  const watchdog = setTimeout(() => abort(`the test did not finish within ${limitMs / 1000} s`), limitMs);

  async function startXvfb() {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'],
                       { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    children.push(xvfb);
    display = await new Promise((resolve, reject) => {
      let text = '';
      const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 20_000);
      xvfb.stdio[3].on('data', (d) => {
        text += d;
        if (text.includes('\n')) { clearTimeout(timer); resolve(`:${text.trim()}`); }
      });
    }).catch((e) => abort(e.message));
    return display;
  }

  // Each run gets its own HOME, XDG folders, TMPDIR and current directory.
  function makeDirs(sub) {
    const dirs = {};
    for (const part of ['home', 'config', 'machine', 'run', 'tmp', 'cwd']) {
      dirs[part] = path.join(root, sub, part);
      fs.mkdirSync(dirs[part], { recursive: true, mode: 0o700 });
    }
    fs.mkdirSync(path.join(dirs.home, 'Desktop'));
    fs.mkdirSync(path.join(dirs.cwd, 'bootstrap'));
    return dirs;
  }
  function envFor(dirs, extra = {}) {
    return {
      PATH: process.env.PATH,
      HOME: dirs.home,
      XDG_CONFIG_HOME: dirs.config,
      // The machine-wide registry root of the test, never the system's.
      LUMEN_MACHINE_REGISTRY: dirs.machine,
      XDG_RUNTIME_DIR: dirs.run,
      TMPDIR: dirs.tmp,
      DISPLAY: display,
      GTK_A11Y: 'none',
      LIBGL_ALWAYS_SOFTWARE: '1',
      LC_ADDRESS: 'de_DE.UTF-8',
      LUMEN_MAKER_DOMAINS: makerDomain,
      ...(process.env.ASAN_OPTIONS ? { ASAN_OPTIONS: process.env.ASAN_OPTIONS } : {}),
      ...extra,
    };
  }
  function startLumen(dirs, env, args = []) {
    const child = spawn(lumenwin, args, { cwd: dirs.cwd, env, stdio: ['ignore', 'pipe', 'pipe'] });
    children.push(child);
    child.out = '';
    child.err = '';
    child.stdout.on('data', (d) => { child.out += d; });
    child.stderr.on('data', (d) => { child.err += d; });
    child.ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    return child;
  }
  function ended(child, ms) {
    return Promise.race([child.ended, sleep(ms).then(() => ({ code: 'hung' }))]);
  }
  // Top-level windows as the X server sees them: [{ name, width, height }].
  function windows() {
    const out = spawnSync('xwininfo', ['-root', '-children', '-display', display], { encoding: 'utf8' }).stdout || '';
    const list = [];
    for (const m of out.matchAll(/^\s+0x[0-9a-f]+ "([^"]*)".*?(\d+)x(\d+)\+/gm)) {
      list.push({ name: m[1], width: Number(m[2]), height: Number(m[3]) });
    }
    return list;
  }
  async function until(label, fn, ms) {
    const deadline = Date.now() + ms;
    for (;;) {
      const value = fn();
      if (value) return value;
      if (Date.now() > deadline) throw new Error(`${label}: not within ${ms} ms`);
      await sleep(100);
    }
  }
  // Ends the test: the exit status, and what the programs said when something failed.
  function finish(label) {
    clearTimeout(watchdog);
    cleanup();
    if (failures) {
      for (const child of children) {
        const said = (child.err || '').trim().split('\n').slice(-40).join('\n');
        if (said) console.error(`--- ${path.basename(child.spawnfile)} ${child.spawnargs.slice(1).join(' ')} (stderr, last lines):\n${said}`);
      }
      console.error(`${failures} check(s) failed`);
      process.exit(1);
    }
    console.log(`all ${label} checks passed`);
    process.exit(0);
  }

  return { root, children, check, fail, abort, startXvfb, makeDirs, envFor, startLumen, ended, windows, until,
           finish, get display() { return display; } };
}

// Reports that a test page posts to the loopback server, and waiting for them by name. A report
// named "failure" ends every wait with the page's own reason.
export function reportBoard() {
  const reports = {};
  const waiters = [];
  return {
    reports,
    put(name, value) {
      reports[name] = value;
      for (const w of waiters.splice(0)) w();
    },
    waitFor(name, limitMs) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no "${name}" report within ${limitMs} ms`)), limitMs);
        const look = () => {
          if (reports.failure) { clearTimeout(timer); reject(new Error(`page failed: ${reports.failure.failure}`)); return; }
          if (reports[name]) { clearTimeout(timer); resolve(reports[name]); return; }
          waiters.push(look);
        };
        look();
      });
    },
  };
}
