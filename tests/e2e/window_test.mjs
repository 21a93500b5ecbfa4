// The real lumenwin window under Xvfb (or, with --wayland, a headless Wayland compositor): a test
// page served as the bootstrap page calls every route family through the in-engine transport and
// reports to a loopback server, which also serves the pages of a test domain added to the
// navigation whitelist; the window's looks (a fixed-size dialog with its icon and class), its
// caption, its size, and new windows, which a script alone never opens (the default browser is a
// recorder here). Then the real bootstrap page with a simulated camera, saved as a PNG in the
// build folder.
//   node window_test.mjs [--wayland] PATH/TO/lumenwin PATH/TO/camsim PNG_OUTPUT
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { reportBoard, sleep, windowHarness } from './window_lib.mjs';

const OVERALL_LIMIT_MS = 240_000;
const here = path.dirname(fileURLToPath(import.meta.url));
const wayland = process.argv.includes('--wayland');
const [lumenwin, camsim, pngOutput] = process.argv.slice(2).filter((a) => a !== '--wayland')
  .map((p) => p && path.resolve(p));
const TEST_DOMAIN = 'lumen-test.localhost';

const h = windowHarness({ lumenwin, name: 'window', limitMs: OVERALL_LIMIT_MS, makerDomain: TEST_DOMAIN, wayland });
const { root, check, x11Check, fail, abort, makeDirs, envFor, startLumen, ended, windows, opened, until } = h;

if (!lumenwin || !camsim || !pngOutput) abort('usage: node window_test.mjs [--wayland] LUMENWIN CAMSIM PNG_OUTPUT');

// --- the loopback server: reports, step gates, and the test domain's pages -------------------
const seen = [];            // paths requested, in order
const board = reportBoard();
const gates = new Set();
let visits = 0;             // loads of the test's bootstrap page
const payload = Buffer.from(Array.from({ length: 200_000 }, (_, i) => (i * 7 + 3) & 0xff));

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  seen.push(`${req.method} ${req.headers.host} ${url.pathname}${url.search}`);
  const cors = { 'Access-Control-Allow-Origin': '*' };
  const page = (text) => { res.writeHead(200, { 'Content-Type': 'text/html' }); res.end(text); };
  if (url.pathname === '/report' && req.method === 'POST') {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      board.put(url.searchParams.get('name'), JSON.parse(body));
      res.writeHead(204, cors);
      res.end();
    });
    return;
  }
  if (url.pathname === '/visit') {
    visits += 1;
    res.writeHead(200, { ...cors, 'Content-Type': 'text/plain' });
    res.end(String(visits));
    return;
  }
  if (url.pathname === '/proceed') {
    res.writeHead(200, { ...cors, 'Content-Type': 'text/plain' });
    res.end(gates.has(url.searchParams.get('step')) ? 'yes' : 'no');
    return;
  }
  if (url.pathname === '/payload.bin') {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': payload.length });
    res.end(payload);
    return;
  }
  if (url.pathname === '/plain.txt') {
    res.writeHead(200, { ...cors, 'Content-Type': 'text/plain' });
    res.end('plain from the network');
    return;
  }
  if (url.pathname.startsWith('/ferrolinksvc/canceldownload/')) {
    res.writeHead(200, { ...cors, 'Content-Type': 'text/plain' });
    res.end('cancel answered by the network');
    return;
  }
  const tell = (what) => `<!DOCTYPE html><script>parent.postMessage(${JSON.stringify(what)}, '*')</script>`;
  // A page of the whitelisted domain reads a bridge answer across origins (CORS).
  if (url.pathname === '/allowed.html') {
    return page(`<!DOCTYPE html><script>
      fetch('http://localhost/ferrolinksvc/platform').then((r) => r.text(), (e) => 'error ' + e)
        .then((t) => parent.postMessage(${JSON.stringify(`allowed${url.search}|`)} + t, '*'));
      </script>`);
  }
  if (url.pathname === '/configured-start.html') return page(tell('configured start page'));
  if (url.pathname === '/forbidden.html') return page(tell('forbidden page loaded'));
  if (url.pathname.endsWith('/StartPage.html')) return page(tell('start page from the network'));
  res.writeHead(404);
  res.end();
});
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const port = server.address().port;
const serverUrl = `http://127.0.0.1:${port}`;
const allowedUrl = `http://pages.${TEST_DOMAIN}:${port}`;


// --- the display ---------------------------------------------------------------------------------
const display = await h.startDisplay();
const onX11 = (args) => spawnSync(args[0], args.slice(1), { env: { ...process.env, DISPLAY: display },
                                                            encoding: 'utf8', timeout: 10_000 });

// Is any listening TCP socket owned by `pid`?
function listens(pid) {
  const inodes = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    if (!fs.existsSync(table)) continue;
    for (const line of fs.readFileSync(table, 'utf8').split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f[3] === '0A') inodes.add(f[9]);
    }
  }
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    let link = '';
    try { link = fs.readlinkSync(`/proc/${pid}/fd/${fd}`); } catch { continue; }
    const m = /^socket:\[(\d+)\]$/.exec(link);
    if (m && inodes.has(m[1])) return true;
  }
  return false;
}
try {
  // --- without a display: one line, a hint, a non-zero exit -----------------------------------
  {
    const dirs = makeDirs('nodisplay');
    const env = envFor(dirs);
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    delete env.LC_ADDRESS;  // GTK would warn about a locale this machine lacks
    const child = startLumen(dirs, env);
    const { code } = await ended(child, 20_000);
    check('no display: non-zero exit, one line naming --headless', () => {
      assert.notEqual(code, 0);
      assert.notEqual(code, 'hung');
      assert.equal(child.err.trim().split('\n').length, 1, child.err);
      assert.match(child.err, /--headless/);
    });
  }

  // --- the test page: every route family, the whitelist, title, size, close ------------------
  const dirs = makeDirs('page');
  const camera = path.join(root, 'camera.json');
  assert.equal(spawnSync(camsim, ['create', camera, '--model', 'ZC-100 Pro']).status, 0, 'camsim create');
  const env = envFor(dirs, { LUMEN_CAMERA_SIM: camera, LUMEN_DEBUG_OUTPUT: '1' });
  fs.writeFileSync(path.join(dirs.home, 'Desktop', 'present.txt'), 'here');
  fs.writeFileSync(path.join(dirs.cwd, 'debug_output.txt'), 'old text\n');
  fs.writeFileSync(path.join(dirs.cwd, 'bootstrap', 'Bootstrap.html'),
                   fs.readFileSync(path.join(here, 'window_test_page.html'), 'utf8')
                     .replaceAll('@SERVER@', serverUrl).replaceAll('@ALLOWED@', allowedUrl));
  fs.writeFileSync(path.join(dirs.cwd, 'bootstrap', 'Untitled.html'), `<!DOCTYPE html>
    <p>a page without a title</p>
    <script>
    (async () => {
      for (;;) {
        try { if (await (await fetch('${serverUrl}/proceed?step=back')).text() === 'yes') break; } catch (e) {}
        await new Promise((ok) => setTimeout(ok, 100));
      }
      location.href = 'Bootstrap.html';
    })();
    </script>`);
  check('the run\'s default browser is the recorder', () => {
    const said = spawnSync('gio', ['mime', 'x-scheme-handler/http'], { env, encoding: 'utf8' }).stdout;
    assert.match(said, /Default application for .x-scheme-handler\/http.: recorder\.desktop/);
  });
  const reg = spawnSync(lumenwin, ['reg', 'add', 'HKLM\\SOFTWARE\\Zemba', 'FLStartPage', 'REG_SZ',
                                   `${allowedUrl}/configured-start.html`], { env, cwd: dirs.cwd });
  assert.equal(reg.status, 0, `reg add: ${reg.stderr}`);

  const lumen = startLumen(dirs, env);
  const routes = await board.waitFor('routes', 90_000);

  const platform = spawnSync('bash', ['-c', `
    release=$(uname -r | grep -oE '^[0-9]+(\\.[0-9]+){0,2}')
    while [ "$(tr -cd . <<<"$release" | wc -c)" -lt 2 ]; do release="$release.0"; done
    case "$(uname -m)" in i?86) arch=x86 ;; *) arch=x64 ;; esac
    printf '{\\n    "platform" : "Windows",\\n    "version" : "%s",\\n    "architecture" : "%s"\\n}' "$release.0" "$arch"`],
    { encoding: 'utf8' }).stdout;
  check('platform: bytes and content type through the engine', () => {
    assert.deepEqual(routes.platform, { status: 200, type: 'text/plain', text: platform });
  });
  check('a POST with a body and a custom header, and a synchronous XHR, reach the bridge', () => {
    assert.equal(routes.platformPost.text, platform);
    assert.deepEqual(routes.platformSyncXhr, { status: 200, text: platform });
  });
  check('geolocation', () => assert.match(routes.geolocation.text, /"geo_iso2" : "DE"/));
  check('camera model from the simulated camera', () =>
    assert.equal(routes.model.text, '{\n    "model" : "ZC-100 Pro"\n}'));
  check('USB mode read and set', () => {
    assert.equal(routes.usbmode.status, 200);
    assert.match(routes.usbmode.text, /"cameraMode" : /);
    assert.deepEqual([routes.usbmodeSet.status, routes.usbmodeSet.text], [200, '{\n    "status" : 0\n}']);
  });
  check('registry value written and read back', () => {
    assert.equal(routes.registrySet.text, '{\n    "status" : 0\n}');
    assert.match(routes.registryGet.text, /"value" : "42"/);
  });
  check('file exists', () => assert.match(routes.fileExists.text, /"exists" : "true"/));
  check('an error answer keeps its status and document', () => {
    assert.equal(routes.bundleVersion.status, 501);
    assert.match(routes.bundleVersion.text, /"message" : "not implemented"/);
  });
  check('a URL no route claims goes to the network unchanged', () =>
    assert.equal(routes.notClaimed.text, 'plain from the network'));
  check('download: started, finished, the bytes on disk', () => {
    assert.equal(routes.download.status, 200, JSON.stringify(routes.download));
    const progress = JSON.parse(routes.progress.text);
    assert.equal(progress.status, '200');
    assert.ok(fs.readFileSync(progress.path).equals(payload), 'downloaded bytes differ');
  });
  check('a cancel after the end is declined and answered by the network', () => {
    assert.equal(routes.lateCancel.text, 'cancel answered by the network');
    assert.ok(seen.some((s) => s.includes('/ferrolinksvc/canceldownload/')));
  });
  check('bridge requests never reached the network', () => {
    for (const s of seen) assert.ok(!/\/ferrolinksvc\/(platform|download|progress|device)/.test(s), s);
  });
  check('navigation filter: a foreign domain is cancelled before any request', () => {
    assert.equal(routes.forbiddenFrame, 'none');
    assert.ok(!seen.some((s) => s.includes('/forbidden.html')));
  });
  check('navigation filter: the test domain goes ahead, in any letter case; its pages read the bridge', () => {
    assert.equal(routes.allowedFrame, `allowed|${platform}`);
    assert.equal(routes.allowedUpperFrame, `allowed?upper|${platform}`);
  });
  check('the start page route sends the frame to the configured address', () => {
    assert.equal(routes.startPageFrame, 'configured start page');
    assert.ok(!seen.some((s) => s.endsWith('/StartPage.html')));
  });
  check('no listening socket in windowed mode', () => assert.equal(listens(lumen.pid), false));
  check('the camera clock was set at start-up', () => {
    const shown = JSON.parse(spawnSync(camsim, ['show', camera], { encoding: 'utf8' }).stdout);
    assert.match(String(shown.clock), /^\d{14}$/);
  });

  // Shown at 557 x 372 with the program's caption until the page sets a title; a fixed-size
  // dialog with the program's icon and class.
  const first = await until('window shown', () => windows().find((w) => w.name === 'Zemba Software Downloader'), 10_000)
    .catch((e) => { fail(e.message); return null; });
  if (first) {
    x11Check('caption and bootstrap size', 'the page reports the size below', () =>
      assert.deepEqual([first.width, first.height], [557, 372]));
    x11Check('a dialog the user cannot resize, with its icon and class', 'no such hints; see the app_id check', () => {
      const props = onX11(['xprop', '-id', first.id]).stdout;
      assert.match(props, /program specified minimum size: 557 by 372/, props);
      assert.match(props, /program specified maximum size: 557 by 372/, props);
      assert.match(props, /^WM_CLASS\(STRING\) = "lumenwin", "Lumenwin"$/m, props);
      assert.match(props, /^_NET_WM_WINDOW_TYPE\(ATOM\) = _NET_WM_WINDOW_TYPE_DIALOG$/m, props);
      assert.match(props, /^_NET_WM_ICON\(CARDINAL\) = /m, 'no _NET_WM_ICON');
      // Motif hints: functions move and close only, decorations border and title only.
      assert.match(props, /^_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x3, 0x24, 0xa, 0x0, 0x0$/m, props);
    });
    if (wayland) {
      check('app_id "lumenwin", and a minimum size equal to the maximum: the user cannot resize', () => {
        assert.equal(first.appId, 'lumenwin');
        assert.ok(first.min && first.max, `sizes asked for: ${first.min} / ${first.max}`);
        assert.deepEqual(first.min, first.max);
        assert.equal(first.min[0], 557);
      });
    }
  }

  // A second instance says in one line that one runs, brings the first one's window to the
  // front and ends at once with 0. Under X11 another window covers ours first.
  const stacking = () => windows().map((w) => w.name);  // the topmost first
  const ours = 'Zemba Software Downloader';
  let cover = null;
  if (!wayland && first) {
    cover = spawn('xmessage', ['-name', 'cover', '-geometry', '900x700+0+0', 'cover'],
                  { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
    h.children.push(cover);
    await until('a window covering ours', () => {
      const order = stacking();
      return order.includes('cover') && order.indexOf('cover') < order.indexOf(ours);
    }, 10_000).catch((e) => fail(e.message));
  }
  const second = startLumen(dirs, env);
  const secondEnd = await ended(second, 10_000);
  check('a second instance exits 0 at once, with one line saying the first one runs', () => {
    assert.equal(secondEnd.code, 0);
    assert.equal(second.out, '');
    assert.equal(second.err, 'lumenwin: another instance is already running; its window was asked to come to the front\n');
  });
  if (cover) {
    await until('our window back in front of the cover', () => {
      const order = stacking();
      return order.indexOf(ours) >= 0 && order.indexOf(ours) < order.indexOf('cover');
    }, 10_000).then(() => console.log('ok: the first window came to the front'))
      .catch((e) => fail(e.message));
    cover.kill();
    await until('the cover gone', () => !stacking().includes('cover'), 10_000).catch((e) => fail(e.message));
  }

  gates.add('title');
  const titled = await board.waitFor('titled', 20_000);
  check('the page sees 557 x 372 once the window is shown', () => assert.deepEqual(titled.shownInner, [557, 372]));
  await until('page title', () => windows().find((w) => w.name === 'Window test page'), 10_000)
    .then(() => console.log('ok: the page title becomes the caption'))
    .catch((e) => fail(e.message));

  gates.add('resize');
  const resized = await board.waitFor('resized', 20_000);
  check('resizeTo(800, 600) gives an 800 x 600 client area; moveTo and resizeBy do nothing', () =>
    assert.deepEqual(resized.inner, [800, 600]));
  x11Check('the window follows resizeTo and stays fixed at its new size', 'the page reports the size above', () => {
    const w = windows().find((x) => x.name === 'Window test page');
    assert.deepEqual([w.width, w.height], [800, 600]);
    const props = onX11(['xprop', '-id', w.id, 'WM_NORMAL_HINTS']).stdout;
    assert.match(props, /minimum size: 800 by 600[^]*maximum size: 800 by 600/, props);
  });

  // New windows that no click of the user caused: none reaches the default browser (the
  // recorder) or a window of ours, each with a trace line. (Real clicks, which let one new
  // window through each, are in window_hostile_test.mjs, under X11.)
  const windowsBefore = windows().length;
  gates.add('new-windows');
  const openedReport = await board.waitFor('opened', 20_000);
  const webAddresses = [`${allowedUrl}/new-window-link.html`, `${allowedUrl}/new-window-script.html`,
                        `${serverUrl}/new-window-foreign-link.html`];
  await sleep(2000);  // time for anything that should not arrive
  check('a script\'s target=_blank click and window.open reach the default browser not once', () => {
    assert.deepEqual(opened(dirs), []);
    assert.equal(openedReport.openedWindow, 'null');
    for (const url of webAddresses) assert.ok(lumen.err.includes(`new window refused: ${url} (not opened by a click)`), url);
  });
  check('a file: or javascript: new window is refused with a trace line', () => {
    assert.match(lumen.err, /new window refused: file:\/\/\/etc\/hostname /);
    assert.match(lumen.err, /new window refused: javascript:/);
    assert.equal(lumen.err.match(/new window refused: file:/g).length, 2, lumen.err);
  });
  check('no second window, and the new windows\' pages never loaded here', () => {
    assert.equal(windows().length, windowsBefore);
    assert.ok(!seen.some((s) => s.includes('/new-window-')), seen.join('\n'));
  });

  // A page without a title is captioned with its address, not the last page's title.
  gates.add('untitled');
  const untitledUrl = `file://${path.join(dirs.cwd, 'bootstrap', 'Untitled.html')}`;
  await until('caption of a page without a title', () => windows().find((w) => w.name === untitledUrl), 10_000)
    .then(() => console.log('ok: a page without a title shows its address as the caption'))
    .catch((e) => fail(`${e.message}; windows: ${JSON.stringify(windows().map((w) => w.name))}`));

  // Back on the bootstrap page the window is 557 x 372 again, and shown only once.
  gates.add('back');
  const again = await board.waitFor('again', 20_000);
  check('loading the bootstrap page again restores 557 x 372', () => assert.deepEqual(again.againInner, [557, 372]));
  x11Check('the window itself is 557 x 372 again, still one window', 'the page reports the size above', () => {
    const shown = windows().filter((w) => w.width === 557 && w.height === 372);
    assert.equal(shown.length, 1, JSON.stringify(windows()));
    assert.equal(windows().length, windowsBefore);
  });
  if (wayland) {
    check('one window all along, fixed at the bootstrap size again', () => {
      assert.equal(lumen.toplevels.length, 1);
      assert.equal(lumen.toplevels[0].min[0], 557);
      assert.deepEqual(lumen.toplevels[0].min, lumen.toplevels[0].max);
    });
  }

  gates.add('close');
  const closed = await ended(lumen, 20_000);
  check('the page closing its window ends the program with 0', () => assert.equal(closed.code, 0, lumen.err));
  check('the debug log ends with its closing line', () => {
    const log = fs.readFileSync(path.join(dirs.cwd, 'debug_output.txt'), 'utf8');
    assert.ok(!log.includes('old text'));
    assert.match(log, /Closing log file\n$/);
  });

  // --- SIGTERM closes the window like its close button -----------------------------------------
  {
    const stop = makeDirs('sigterm');
    fs.copyFileSync(path.join(path.dirname(lumenwin), 'bootstrap', 'Bootstrap.html'),
                    path.join(stop.cwd, 'bootstrap', 'Bootstrap.html'));
    fs.writeFileSync(path.join(stop.cwd, 'debug_output.txt'), '');
    const child = startLumen(stop, envFor(stop));
    await until('window shown', () => windows().some((w) => w.name === 'Camera setup'), 30_000)
      .catch((e) => fail(e.message));
    child.kill('SIGTERM');
    const stopped = await ended(child, 10_000);
    check('SIGTERM ends the program with 0 and the closing log line', () => {
      assert.equal(stopped.code, 0);
      assert.match(fs.readFileSync(path.join(stop.cwd, 'debug_output.txt'), 'utf8'), /Closing log file\n$/);
    });
  }

  // --- the real bootstrap page with a simulated camera, as a picture -------------------------
  {
    const shot = makeDirs('bootstrap');
    const shotCamera = path.join(root, 'shot-camera.json');
    spawnSync(camsim, ['create', shotCamera, '--model', 'ZC-100 Pro']);
    fs.copyFileSync(path.join(path.dirname(lumenwin), 'bootstrap', 'Bootstrap.html'),
                    path.join(shot.cwd, 'bootstrap', 'Bootstrap.html'));
    fs.rmSync(pngOutput, { force: true });
    const child = startLumen(shot, envFor(shot, { LUMEN_CAMERA_SIM: shotCamera }), ['--snapshot', pngOutput]);
    await until('snapshot', () => fs.existsSync(pngOutput) && fs.statSync(pngOutput).size > 0, 60_000)
      .catch((e) => fail(e.message));
    await sleep(300);
    check('a PNG of the bootstrap page', () => {
      const head = fs.readFileSync(pngOutput).subarray(0, 24);
      assert.equal(head.subarray(1, 4).toString(), 'PNG');
      assert.deepEqual([head.readUInt32BE(16), head.readUInt32BE(20)], [557, 372]);
    });
    if (wayland) {
      // Nothing outside a Wayland compositor can type into a window (and the headless one has
      // no keyboard), so the key is for the X11 run.
      console.log('skipped under Wayland: Escape closes the window (no way to send it a key)');
      child.kill('SIGTERM');
      await ended(child, 10_000);
    } else {
      // The Escape key closes the window before the page sees it. (xdotool may report the window
      // gone by the time it releases the key; the program's end is what counts.)
      onX11(['xdotool', 'search', '--onlyvisible', '--name', 'Camera setup', 'windowfocus', '--sync', 'key', 'Escape']);
      const escaped = await ended(child, 10_000);
      check('Escape closes the window and ends the program with 0', () => assert.equal(escaped.code, 0));
    }
    console.log(`picture: ${pngOutput}`);
  }
} catch (e) {
  fail(e.stack || String(e));
}

server.close();
h.finish('window');
