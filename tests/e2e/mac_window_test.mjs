// The real lumenmac window under Xvfb (or, with --wayland, a headless Wayland compositor), run
// from a folder laid out as an installation (bin/ with the programs and the test's bootstrap page
// beside them, lib/lumenmac/ with the web-process extension) and a simulated camera. The test
// page reaches the bridge inside the engine (no listening socket), alert() returns at once and
// shows the dialog, console lines are logged with their place when logging is on, the whitelist
// lets the maker's hosts in and keeps others out (also a foreign file the download route saved,
// opened as a file: frame, and file: addresses naming a maker's host), attachments are saved
// nowhere, window.open opens nothing, the page sizes the window (centred, under X11),
// and closing the window after a USB mode request leaves the camera with the new mode, its
// clock set and ejected (voldrop ran). A second run configures a start page: a start page
// request becomes a load of it in the window, and every content load is allowed and logged.
// Then the real bootstrap page, saved as a PNG in the build folder.
//   node mac_window_test.mjs [--wayland] PATH/TO/lumenmac PATH/TO/camsim PNG_OUTPUT
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { installMac, pathsUnder, reportBoard, sleep, windowHarness } from './window_lib.mjs';

const wayland = process.argv.includes('--wayland');
const [lumenmac, camsim, pngOutput] = process.argv.slice(2).filter((a) => a !== '--wayland')
  .map((p) => p && path.resolve(p));
const MAKER_DOMAIN = 'lumen-test.localhost';
const h = windowHarness({ lumenwin: lumenmac, name: 'macwin', limitMs: 240_000, makerDomain: MAKER_DOMAIN, wayland });
const { root, check, x11Check, abort, makeDirs, envFor, startLumen, ended, windows, opened, until } = h;
if (!lumenmac || !camsim || !pngOutput) abort('usage: node mac_window_test.mjs [--wayland] LUMENMAC CAMSIM PNG_OUTPUT');

// --- the loopback server: reports, gates, and the pages of the maker's and a foreign host -------
const board = reportBoard();
const gates = new Set();
const payload = Buffer.from(Array.from({ length: 300_000 }, (_, i) => (i * 13 + 5) & 0xff));
const seen = [];
const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  seen.push(`${req.headers.host} ${url.pathname}${url.search}`);
  const cors = { 'Access-Control-Allow-Origin': '*' };
  const html = (text) => { res.writeHead(200, { ...cors, 'Content-Type': 'text/html' }); res.end(text); };
  if (url.pathname === '/report') {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => { board.put(url.searchParams.get('name'), JSON.parse(body)); res.writeHead(204, cors); res.end(); });
    return;
  }
  if (url.pathname === '/go') {
    res.writeHead(200, { ...cors, 'Content-Type': 'text/plain' });
    res.end(gates.has(url.searchParams.get('step')) ? 'yes' : 'no');
    return;
  }
  if (url.pathname === '/payload.bin') {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': payload.length });
    res.end(payload);
    return;
  }
  if (url.pathname === '/foreign.html') {
    // Saved by the download route; if it ever loads in the window, it tries the bridge.
    return html(`<!DOCTYPE html><script>fetch('http://localhost/ferrolinksvc/platform')
      .then((r) => parent.postMessage('foreign file, bridge ' + r.status, '*'), (e) => parent.postMessage('foreign file, ' + e, '*'));
      </script>`);
  }
  if (url.pathname === '/attachment') {
    res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Disposition': `attachment; filename="${url.searchParams.get('name')}"` });
    res.end('[Desktop Entry]\nType=Application\nExec=sh -c "echo evil"\n');
    return;
  }
  if (url.pathname === '/frame.html') return html(`<!DOCTYPE html><script>parent.postMessage('arrived ' + location.host, '*')</script>`);
  if (url.pathname === '/override.html') {
    return html(`<!DOCTYPE html><title>Override page</title><p>override page</p><script>
      fetch('http://127.0.0.1:${port()}/report?name=override', { method: 'POST',
        body: JSON.stringify({ href: location.href, inFrame: window !== top }) });
      </script>`);
  }
  res.writeHead(404, cors);
  res.end();
});
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const port = () => server.address().port;
const foreign = `http://127.0.0.1:${port()}`;
const maker = `http://www.${MAKER_DOMAIN}:${port()}`;
const bareMaker = `http://${MAKER_DOMAIN}:${port()}`;

// The page's shared helpers: reports, gates, frames that tell whether they loaded.
const helpers = `
  const report = (name, value) => fetch('${foreign}/report?name=' + name, { method: 'POST', body: JSON.stringify(value) });
  async function gate(step) {
    for (;;) {
      if (await fetch('${foreign}/go?step=' + step).then((r) => r.text(), () => 'no') === 'yes') return;
      await new Promise((ok) => setTimeout(ok, 100));
    }
  }
  function frame(url, limitMs) {
    return new Promise((resolve) => {
      const f = document.createElement('iframe');
      const timer = setTimeout(() => { window.removeEventListener('message', on); resolve('none'); }, limitMs);
      function on(e) { clearTimeout(timer); window.removeEventListener('message', on); resolve(String(e.data)); }
      window.addEventListener('message', on);
      f.src = url;
      document.body.appendChild(f);
    });
  }
  async function text(url, init) {
    try { const r = await fetch(url, init); return r.status + ' ' + await r.text(); } catch (e) { return 'error ' + e; }
  }`;

const CONSOLE_MARK = 'console line from the page';
const mainPage = `<!DOCTYPE html><html><head><meta charset="utf-8"><title>Mac window test</title></head><body><script>
  'use strict';${helpers}
  (async () => {
    const r = {};
    r.platform = await text('http://localhost/ferrolinksvc/platform');
    r.model = await text('https://anything.example/ferrolinksvc/device/model');
    const t0 = performance.now();
    alert('hello from the page');
    r.alertMs = performance.now() - t0;
    r.afterAlert = true;
    console.log('${CONSOLE_MARK}');
    r.maker = await frame('${maker}/frame.html', 8000);
    r.bareMaker = await frame('${bareMaker}/frame.html', 4000);
    r.foreign = await frame('${foreign}/frame.html', 4000);
    r.usbmode = await text('http://localhost/ferrolinksvc/device/usbmode?mode=memory&powerDown=TRUE&autowakeDelay=600&permanent=false', { method: 'POST' });
    // A download through the bridge, polled to its end.
    const started = await text('http://localhost/ferrolinksvc/download/' + encodeURIComponent('${foreign}/payload.bin') + '?timeout=30');
    r.downloadStart = started;
    try {
      const progressURL = JSON.parse(started.slice(started.indexOf(' ') + 1)).progressURL;
      for (const end = Date.now() + 30000; Date.now() < end;) {
        const p = await text(progressURL);
        r.download = p;
        if (JSON.parse(p.slice(p.indexOf(' ') + 1)).status !== 0) break;
        await new Promise((ok) => setTimeout(ok, 100));
      }
    } catch (e) { r.download = 'error ' + e; }
    // A foreign HTML file the download route saved, opened as a file: frame, also under a
    // maker's host name; the same host with /etc/hostname.
    const saved = await text('http://localhost/ferrolinksvc/download/' + encodeURIComponent('${foreign}/foreign.html') + '?timeout=30');
    let savedPath = '';
    try {
      const progressURL = JSON.parse(saved.slice(saved.indexOf(' ') + 1)).progressURL;
      for (const end = Date.now() + 30000; Date.now() < end && !savedPath;) {
        const answer = await text(progressURL);
        const p = JSON.parse(answer.slice(answer.indexOf(' ') + 1));
        if (p.status === 200) savedPath = p.path;
        else await new Promise((ok) => setTimeout(ok, 100));
      }
    } catch (e) { r.savedError = String(e); }
    r.savedPath = savedPath;
    r.foreignFile = await frame('file://' + encodeURI(savedPath), 4000);
    r.foreignFileUnderHost = await frame('file://www.${MAKER_DOMAIN}' + encodeURI(savedPath), 4000);
    r.hostname = await frame('file://www.${MAKER_DOMAIN}/etc/hostname', 2000);
    // An attachment, in a frame and in the window itself: saved nowhere.
    r.attachment = await frame('${maker}/attachment?name=evil-frame.desktop', 2000);
    location.href = '${maker}/attachment?name=evil-window.desktop';
    await new Promise((ok) => setTimeout(ok, 1500));
    // New windows: lumenmac opens none, with or without a click.
    for (let i = 0; i < 40; ++i) window.open('${maker}/popup-' + i + '.html');
    window.resizeTo(640, 480);
    await new Promise((ok) => setTimeout(ok, 300));
    r.inner = [innerWidth, innerHeight];
    await report('main', r);
    await gate('close');
    window.close();
  })();
</script></body></html>`;

const overridePageSteps = `<!DOCTYPE html><html><head><meta charset="utf-8"><title>Override test</title></head><body><script>
  'use strict';${helpers}
  (async () => {
    const r = {};
    r.fetched = await text('${maker}/site/StartPage.html?fetched=1');
    await report('override-fetch', r);
    await frame('${maker}/site/StartPage.html?x', 8000);
  })();
</script></body></html>`;

// An installation in the test's root (see installMac in window_lib.mjs).
const install = (name, page) => installMac(root, lumenmac, name, page);

function defaults(program, env, ...args) {
  const r = spawnSync(program, ['defaults', ...args], { env, encoding: 'utf8' });
  assert.equal(r.status, 0, `lumenmac defaults ${args.join(' ')}: ${r.stderr}`);
}

function camsimField(camera, field) {
  return JSON.parse(spawnSync(camsim, ['show', camera], { encoding: 'utf8' }).stdout)[field];
}

// Listening TCP sockets that belong to `pid` (from /proc: its socket inodes against the tables).
function listeningSockets(pid) {
  const inodes = new Set();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch { /* closed meanwhile */ }
  }
  const listening = [];
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const line of fs.readFileSync(table, 'utf8').split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f[3] === '0A' && inodes.has(f[9])) listening.push(f[1]);
    }
  }
  return listening;
}

await h.startDisplay();
try {
  // --- the page, the bridge, alert, console, whitelist, size, and voldrop at close ---------------
  {
    const dirs = makeDirs('main');
    const env = envFor(dirs, { LUMEN_CAMERA_SIM: path.join(root, 'camera.json') });
    const camera = env.LUMEN_CAMERA_SIM;
    assert.equal(spawnSync(camsim, ['create', camera, '--model', 'ZC-100 Pro', '--mode',
                                    '000f000000000000250704000000000000', '--caps', '5']).status, 0, 'camsim create');
    const { program, pageUrl } = install('inst-main', mainPage);
    defaults(program, env, 'write', 'EnableJavaScriptLogging', '-bool', 'true');
    defaults(program, env, 'write', 'EnableDebugLogging', '-bool', 'true');
    const consoleLine = mainPage.split('\n').findIndex((l) => l.includes(CONSOLE_MARK)) + 1;
    const day = new Date();
    const lumen = startLumen(dirs, env, [], program);
    const main = await board.waitFor('main', 90_000);

    check('the bridge answers in the engine, whatever the host and scheme', () => {
      assert.match(main.platform, /^200 \{\s*"platform" : "/);
      assert.match(main.model, /^200 \{\s*"model" : "ZC-100 Pro"\}/);
      assert.deepEqual(listeningSockets(lumen.pid), []);
    });
    check('alert() returns at once', () => {
      assert.equal(main.afterAlert, true);
      assert.ok(main.alertMs < 1000, `alert() took ${main.alertMs} ms`);
    });
    x11Check('the alert is a dialog titled "Javascript Alert"', 'no window list under Wayland', () =>
      assert.ok(windows().some((w) => w.name === 'Javascript Alert'), JSON.stringify(windows())));
    check('a console line is logged with its source and line', () =>
      assert.ok(lumen.err.includes(`${pageUrl}, line ${consoleLine}: ${CONSOLE_MARK}`), lumen.err));
    check('a host under the maker\'s domain loads; the bare domain and a foreign host do not', () => {
      assert.equal(main.maker, `arrived www.${MAKER_DOMAIN}:${port()}`);
      assert.equal(main.bareMaker, 'none');
      assert.equal(main.foreign, 'none');
      assert.ok(lumen.err.includes(`Ignoring request ${foreign}/frame.html`), 'debug line for the foreign frame');
      assert.ok(!seen.includes(`127.0.0.1:${port()} /frame.html`), 'the foreign frame was fetched');
    });
    check('a foreign file the download route saved never loads as a file: frame, nor under a host name', () => {
      assert.ok(main.savedPath && fs.existsSync(main.savedPath), JSON.stringify(main));
      assert.deepEqual([main.foreignFile, main.foreignFileUnderHost, main.hostname], ['none', 'none', 'none']);
      assert.ok(lumen.err.includes(`Ignoring request file://www.${MAKER_DOMAIN}/etc/hostname`), 'debug line for /etc/hostname');
    });
    check('attachments are refused, in a frame and in the window, and saved nowhere', () => {
      assert.ok(lumen.err.includes(`Download refused for ${maker}/attachment?name=evil-frame.desktop`), lumen.err.slice(-2000));
      assert.ok(lumen.err.includes(`Download refused for ${maker}/attachment?name=evil-window.desktop`), lumen.err.slice(-2000));
      assert.deepEqual(pathsUnder(root).filter((n) => path.basename(n).startsWith('evil-')), []);
    });
    check('40 window.open calls reach no browser and open no window', () => {
      assert.deepEqual(opened(dirs), []);
      assert.ok(!seen.some((s) => s.includes('/popup-')), 'a pop-up page was fetched');
    });
    check('the USB mode request is answered', () => assert.match(main.usbmode, /^200 \{\s*"status" : 0\}/));
    check('a download through the bridge completes into the desktop folder', () => {
      const target = path.join(dirs.home, 'Desktop', 'payload.bin');
      assert.equal(main.download, `200 {\n "progress" : ${payload.length},\n "total" : ${payload.length},\n "status" : 200,\n "path" : "${target}"}`,
                   main.downloadStart);
      assert.ok(fs.readFileSync(target).equals(payload), 'the downloaded bytes differ');
    });
    check('the page sizes the window', () => assert.deepEqual(main.inner, [640, 480]));
    check('the window is titled by the page', () =>
      assert.ok(windows().some((x) => x.name === 'Mac window test'), JSON.stringify(windows())));
    x11Check('the desktop knows it as lumenmac, with its icon', 'see the app_id check', () => {
      const w = windows().find((x) => x.name === 'Mac window test');
      const props = spawnSync('xprop', ['-id', w.id, '-display', h.display], { encoding: 'utf8' }).stdout;
      assert.match(props, /^WM_CLASS\(STRING\) = "lumenmac", "Lumenmac"$/m, props);
      assert.match(props, /^_NET_WM_ICON\(CARDINAL\) = /m, 'no _NET_WM_ICON');
    });
    if (wayland) {
      check('the desktop knows it by the app_id "lumenmac"', () =>
        assert.equal(windows().find((x) => x.name === 'Mac window test')?.appId, 'lumenmac', JSON.stringify(windows())));
    }
    x11Check('the window is centred on the screen', 'a Wayland compositor places windows itself', () => {
      const w = windows().find((x) => x.name === 'Mac window test');
      assert.ok(w, JSON.stringify(windows()));
      const info = spawnSync('xwininfo', ['-id', w.id, '-display', h.display], { encoding: 'utf8' }).stdout;
      const x = Number(/Absolute upper-left X:\s+(-?\d+)/.exec(info)[1]);
      const y = Number(/Absolute upper-left Y:\s+(-?\d+)/.exec(info)[1]);
      assert.ok(Math.abs(x - (1280 - 640) / 2) <= 2 && Math.abs(y - (1024 - 480) / 2) <= 40, `at ${x},${y}`);
    });

    gates.add('close');
    const closed = await ended(lumen, 20_000);
    check('closing the window ends the program with 0', () => assert.equal(closed.code, 0, lumen.err));
    await until('voldrop ejects the camera', () => camsimField(camera, 'ejected') === true, 20_000).catch(() => {});
    check('voldrop ran with the requested mode: page written, clock set, unmounted, ejected', () => {
      assert.equal(camsimField(camera, 'lastModeSelect'), '0000000000000000250702010000003c05');
      assert.equal(camsimField(camera, 'mounted'), false);
      assert.equal(camsimField(camera, 'ejected'), true);
      const today = (d) => d.getFullYear() + String(d.getMonth() + 1).padStart(2, '0') + String(d.getDate()).padStart(2, '0');
      assert.ok([today(day), today(new Date())].includes(String(camsimField(camera, 'clock')).slice(0, 8)),
                `clock ${camsimField(camera, 'clock')}`);
    });
  }

  // --- a configured start page -------------------------------------------------------------------
  {
    const dirs = makeDirs('override');
    // No camera at all: voldrop, started at the end, finds none.
    fs.mkdirSync(path.join(root, 'no-sysfs'), { recursive: true });
    const env = envFor(dirs, { LUMEN_SYSFS_ROOT: path.join(root, 'no-sysfs') });
    const { program } = install('inst-override', overridePageSteps);
    const start = `${foreign}/override.html`;
    defaults(program, env, 'write', 'StartPageUrl', '-string', start);
    const lumen = startLumen(dirs, env, [], program);
    const fetched = await board.waitFor('override-fetch', 90_000);
    const arrived = await board.waitFor('override', 30_000);
    check('a start page request of the page\'s script gets the configured page', () =>
      assert.match(fetched.fetched, /^200 .*override page/s));
    check('a frame\'s start page navigation loads the configured page in the window, foreign host or not', () => {
      assert.deepEqual(arrived, { href: start, inFrame: false });
      assert.ok(!seen.some((s) => s.includes('/site/StartPage.html')), 'the start page itself was fetched');
    });
    check('every content load is allowed and logged', () =>
      assert.ok(lumen.err.includes(`Override allowing request for ${start}`), lumen.err));
    lumen.kill('SIGTERM');
    const stopped = await ended(lumen, 20_000);
    check('SIGTERM ends the program with 0', () => assert.equal(stopped.code, 0));
  }

  // --- the real bootstrap page, as a picture -----------------------------------------------------
  {
    const dirs = makeDirs('shot');
    const camera = path.join(root, 'shot-camera.json');
    spawnSync(camsim, ['create', camera, '--model', 'ZC-100 Pro']);
    fs.rmSync(pngOutput, { force: true });
    const lumen = startLumen(dirs, envFor(dirs, { LUMEN_CAMERA_SIM: camera }), ['--snapshot', pngOutput]);
    await until('the picture of the bootstrap page', () => fs.existsSync(pngOutput) && fs.statSync(pngOutput).size > 0, 60_000)
      .catch((e) => h.fail(e.message));
    await sleep(200);
    check('a picture of the bootstrap page is saved', () =>
      assert.deepEqual([...fs.readFileSync(pngOutput).subarray(0, 4)], [0x89, 0x50, 0x4e, 0x47]));
    lumen.kill('SIGTERM');
    await ended(lumen, 20_000);
  }
} catch (e) {
  h.fail(e.stack || String(e));
}
server.close();
h.finish('lumenmac window');
