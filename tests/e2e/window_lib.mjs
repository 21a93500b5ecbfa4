// What the window tests share: a scratch root, a display (Xvfb, or a headless Wayland compositor),
// a home and environment per run of lumenwin, a stand-in for the desktop's default web browser,
// checks that count failures, and the programs' own words when something fails.
//
// Under Wayland nothing outside the compositor can list windows, so lumenwin runs with the
// Wayland client's protocol log on (WAYLAND_DEBUG), and each run's top-level window is read from
// what the program itself asked the compositor for: title, app_id, minimum and maximum size.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

export const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

// `wayland`: run lumenwin under a headless Wayland compositor instead of Xvfb (a test takes it
// from a --wayland argument).
export function windowHarness({ lumenwin, name, limitMs, makerDomain, wayland = false }) {
  const children = [];
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `lumen-${name}-`));
  let failures = 0;
  let display = null;          // X11: ":N"; Wayland: the socket's name in `waylandRuntime`
  let waylandRuntime = null;   // the compositor's XDG_RUNTIME_DIR, shared by its clients

  function cleanup() {
    for (const child of children) {
      if (child.exitCode !== null || child.signalCode !== null) continue;
      // The compositor ends its own helper clients when it is stopped, not when it is killed.
      child.kill(child.compositor ? 'SIGTERM' : 'SIGKILL');
    }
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

  // weston with its headless backend, its own XDG_RUNTIME_DIR (0700) and socket. WebKit's
  // sandbox lets the web process reach the compositor only as $XDG_RUNTIME_DIR/$WAYLAND_DISPLAY,
  // so lumenwin runs with the compositor's runtime folder rather than one of its own.
  async function startWeston() {
    waylandRuntime = path.join(root, 'wayland-runtime');
    fs.mkdirSync(waylandRuntime, { mode: 0o700 });
    fs.chmodSync(waylandRuntime, 0o700);
    const socket = `lumen-${name}-${process.pid}`;
    const weston = spawn('weston', ['--backend=headless-backend.so', `--socket=${socket}`, '--no-config',
                                    '--idle-time=0', '--width=1280', '--height=1024'],
                         { env: { PATH: process.env.PATH, HOME: root, XDG_RUNTIME_DIR: waylandRuntime },
                           stdio: ['ignore', 'ignore', 'pipe'] });
    weston.compositor = true;
    weston.err = '';
    weston.stderr.on('data', (d) => { weston.err += d; });
    children.push(weston);
    const deadline = Date.now() + 20_000;
    while (!fs.existsSync(path.join(waylandRuntime, socket))) {
      if (weston.exitCode !== null || Date.now() > deadline) abort(`weston did not start:\n${weston.err}`);
      await sleep(50);
    }
    display = socket;
    return display;
  }

  function startDisplay() { return wayland ? startWeston() : startXvfb(); }

  // Each run gets its own HOME, XDG folders, TMPDIR and current directory.
  function makeDirs(sub) {
    const dirs = {};
    for (const part of ['home', 'config', 'data', 'machine', 'run', 'tmp', 'cwd']) {
      dirs[part] = path.join(root, sub, part);
      fs.mkdirSync(dirs[part], { recursive: true, mode: 0o700 });
    }
    fs.mkdirSync(path.join(dirs.home, 'Desktop'));
    fs.mkdirSync(path.join(dirs.cwd, 'bootstrap'));
    installBrowserStandIn(dirs);
    return dirs;
  }
  // The default browser of every run is a recorder: a desktop entry whose program appends each
  // address it is given to `dirs.opened`, named the handler of http and https in the run's
  // mimeapps.list. So no test ever starts a real browser, and a test can read what was opened.
  function installBrowserStandIn(dirs) {
    dirs.opened = path.join(path.dirname(dirs.home), 'opened.txt');
    const script = path.join(dirs.data, 'recorder.sh');
    fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${dirs.opened}'\n`, { mode: 0o755 });
    fs.mkdirSync(path.join(dirs.data, 'applications'));
    fs.writeFileSync(path.join(dirs.data, 'applications', 'recorder.desktop'),
                     `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${script} %u\n` +
                     'MimeType=x-scheme-handler/http;x-scheme-handler/https;\n');
    fs.writeFileSync(path.join(dirs.config, 'mimeapps.list'),
                     '[Default Applications]\nx-scheme-handler/http=recorder.desktop\n' +
                     'x-scheme-handler/https=recorder.desktop\n');
  }
  // The addresses the run's default browser was asked to open, in order.
  function opened(dirs) {
    if (!fs.existsSync(dirs.opened)) return [];
    return fs.readFileSync(dirs.opened, 'utf8').split('\n').filter(Boolean);
  }
  function envFor(dirs, extra = {}) {
    return {
      PATH: process.env.PATH,
      HOME: dirs.home,
      XDG_CONFIG_HOME: dirs.config,
      XDG_DATA_HOME: dirs.data,
      // The machine-wide registry root of the test, never the system's.
      LUMEN_MACHINE_REGISTRY: dirs.machine,
      TMPDIR: dirs.tmp,
      ...(wayland ? { XDG_RUNTIME_DIR: waylandRuntime, WAYLAND_DISPLAY: display, WAYLAND_DEBUG: 'client' }
                  : { XDG_RUNTIME_DIR: dirs.run, DISPLAY: display }),
      GTK_A11Y: 'none',
      LIBGL_ALWAYS_SOFTWARE: '1',
      LC_ADDRESS: 'de_DE.UTF-8',
      LUMEN_MAKER_DOMAINS: makerDomain,
      ...(process.env.ASAN_OPTIONS ? { ASAN_OPTIONS: process.env.ASAN_OPTIONS } : {}),
      ...extra,
    };
  }
  // `program`: another program than the harness's own (a copy of it in an installation folder).
  function startLumen(dirs, env, args = [], program = lumenwin) {
    const child = spawn(program, args, { cwd: dirs.cwd, env, stdio: ['ignore', 'pipe', 'pipe'] });
    children.push(child);
    child.out = '';
    child.err = '';
    child.toplevels = [];  // Wayland: what the program asked of the compositor, per window
    let partial = '';
    child.stdout.on('data', (d) => { child.out += d; });
    child.stderr.on('data', (d) => {
      const lines = (partial + d).split('\n');
      partial = lines.pop();
      for (const line of lines) child.err += `${readProtocolLine(child, line)}\n`;
    });
    child.ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    return child;
  }
  // Takes the Wayland client's protocol log out of a line of standard error, noting what it says
  // about top-level windows, and gives back the rest. The log's lines can follow text that another
  // writer left without a line feed (the debugger output's lines end as their writers chose).
  function readProtocolLine(child, line) {
    const m = /\[\s*[\d.]+\]\s+(?:-> )?(\w+)@(\d+)\.(\w+)\((.*)\)$/.exec(line);
    if (!m) return line;
    const [, iface, id, request, args] = m;
    const rest = line.slice(0, m.index);
    if (iface === 'xdg_surface' && request === 'get_toplevel') {
      child.toplevels.push({ id: /xdg_toplevel@(\d+)/.exec(args)?.[1], name: '', appId: '', min: null, max: null,
                             alive: true });
    }
    const top = iface === 'xdg_toplevel' && child.toplevels.find((t) => t.id === id && t.alive);
    if (!top) return rest;
    const text = /^"(.*)"$/.exec(args)?.[1];
    const size = args.split(', ').map(Number);
    if (request === 'set_title') top.name = text ?? '';
    else if (request === 'set_app_id') top.appId = text ?? '';
    else if (request === 'set_min_size') top.min = size;
    else if (request === 'set_max_size') top.max = size;
    else if (request === 'destroy') top.alive = false;
    return rest;
  }
  function ended(child, ms) {
    return Promise.race([child.ended, sleep(ms).then(() => ({ code: 'hung' }))]);
  }
  // Top-level windows: [{ name, width, height, id }] as the X server sees them (id for xprop), or
  // under Wayland [{ name, appId, min, max }] of the running programs' windows, where sizes are
  // the whole window's, title bar included, and the area the page sees only the page can tell.
  function windows() {
    if (wayland) {
      return children.filter((c) => c.exitCode === null && c.signalCode === null && c.toplevels)
        .flatMap((c) => c.toplevels.filter((t) => t.alive));
    }
    const out = spawnSync('xwininfo', ['-root', '-children', '-display', display], { encoding: 'utf8' }).stdout || '';
    const list = [];
    for (const m of out.matchAll(/^\s+(0x[0-9a-f]+) "([^"]*)".*?(\d+)x(\d+)\+/gm)) {
      list.push({ id: m[1], name: m[2], width: Number(m[3]), height: Number(m[4]) });
    }
    return list;
  }
  // A check that needs the X server's tools: under Wayland it is skipped, saying why.
  function x11Check(label, why, fn) {
    if (wayland) console.log(`skipped under Wayland: ${label} (${why})`);
    else check(label, fn);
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

  return { root, children, check, x11Check, fail, abort, startXvfb, startDisplay, makeDirs, envFor, startLumen,
           ended, windows, opened, until, finish, wayland, get display() { return display; } };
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

// A lumenmac installation under `root`: the programs, `page` as the bootstrap page beside them,
// the extension, and the icon theme beside bin/ as a build has it.
export function installMac(root, lumenmac, name, page) {
  const top = path.join(root, name);
  const bin = path.join(top, 'bin');
  const lib = path.join(top, 'lib', 'lumenmac');
  fs.mkdirSync(path.join(bin, 'bootstrap'), { recursive: true });
  fs.mkdirSync(lib, { recursive: true });
  const from = path.dirname(lumenmac);
  const place = (source, target) => { try { fs.linkSync(source, target); } catch { fs.copyFileSync(source, target); } };
  for (const program of ['lumenmac', 'lumenmac-window', 'voldrop']) place(path.join(from, program), path.join(bin, program));
  place(path.join(from, '..', 'lib', 'lumenmac', 'liblumenmac-webext.so'), path.join(lib, 'liblumenmac-webext.so'));
  const icons = path.join('share', 'icons', 'hicolor', 'scalable', 'apps');
  fs.mkdirSync(path.join(top, icons), { recursive: true });
  place(path.join(from, '..', icons, 'lumenmac.svg'), path.join(top, icons, 'lumenmac.svg'));
  const pageFile = path.join(bin, 'bootstrap', 'Bootstrap.html');
  fs.writeFileSync(pageFile, page);
  return { program: path.join(bin, 'lumenmac'), pageUrl: pathToFileURL(pageFile).href, pageFile };
}

// Every path below `dir`, relative to it, as `fs.readdirSync(dir, { recursive: true })` would list
// them, but going down into real folders only: a run's folders hold sockets (the compositor's)
// that the recursive listing tries to open as folders.
export function pathsUnder(dir, prefix = '') {
  const out = [];
  for (const entry of fs.readdirSync(path.join(dir, prefix), { withFileTypes: true })) {
    const name = path.join(prefix, entry.name);
    out.push(name);
    if (entry.isDirectory()) out.push(...pathsUnder(dir, name));
  }
  return out;
}
