// A page that lumenwin serves itself at http://localhost/ (its bootstrap folder) talks to its
// bridge through the headless proxy in headless Chromium, and an ordinary request of the page
// goes through the same proxy to a loopback web server. Pages the bridge must not answer (a
// local file, an unnamed loopback server, a sandboxed frame, requests that hide where they come
// from) try to write the registry and leave nothing; a page of an origin named on the command
// line does write it. Then the bootstrap page, driven as a user would, against a simulated camera,
// and as it shows a stock machine (no camera, no known country); on both axe-core finds no
// accessibility fault, and the keyboard alone reaches every control.
//   node browser_test.mjs PATH/TO/lumenwin PATH/TO/camsim
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { CHROMIUM, launchThroughProxy } from './chromium.mjs';

const OVERALL_LIMIT_MS = 150_000;
const here = path.dirname(fileURLToPath(import.meta.url));
const lumenwin = process.argv[2];
const camsim = process.argv[3];

function fail(message) {
  console.error(`FAIL: ${message}`);
  process.exit(1);
}

if (!lumenwin || !fs.existsSync(lumenwin) || !camsim || !fs.existsSync(camsim)) {
  fail(`usage: node browser_test.mjs PATH/TO/lumenwin PATH/TO/camsim (got ${lumenwin} ${camsim})`);
}
if (!fs.existsSync(CHROMIUM)) fail(`${CHROMIUM} is missing (run scripts/setup)`);
let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  fail('playwright-core is not installed in tests/e2e (run scripts/setup, or npm ci there)');
}
let axeScript;
try {
  axeScript = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
} catch {
  fail('axe-core is not installed in tests/e2e (run scripts/setup, or npm ci there)');
}

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'lumen-browser-'));
let lumen;
let stockLumen;
let browser;
let origin;
const watchdog = setTimeout(() => {
  console.error(`FAIL: the test did not finish within ${OVERALL_LIMIT_MS / 1000} s`);
  cleanup();
  process.exit(1);
}, OVERALL_LIMIT_MS);

function cleanup() {
  for (const child of [lumen, stockLumen]) {
    if (child && child.exitCode === null) child.kill('SIGKILL');
  }
  fs.rmSync(root, { recursive: true, force: true });
}

// Starts lumenwin --headless in its own HOME, XDG folders, TMPDIR and current directory (whose
// bootstrap/ folder holds the bootstrap page and the fixture), all under `top` in the test's
// folder, with the origin server's localhost origin named, and resolves with the child and the
// proxy URL from its first output line. `machine(dirs)` gives what sets this machine apart:
// environment variables, and registry values set before the start.
function startLumen(top, machine) {
  const dirs = {};
  for (const name of ['home', 'config', 'run', 'tmp', 'cwd']) {
    dirs[name] = path.join(root, top, name);
    fs.mkdirSync(dirs[name], { mode: 0o700, recursive: true });
  }
  fs.mkdirSync(path.join(dirs.cwd, 'bootstrap'));
  fs.copyFileSync(path.join(here, '..', '..', 'bootstrap', 'Bootstrap.html'), path.join(dirs.cwd, 'bootstrap', 'Bootstrap.html'));
  fs.copyFileSync(path.join(here, 'fixtures', 'bridge_page.html'), path.join(dirs.cwd, 'bootstrap', 'bridge_page.html'));
  // Files the bootstrap page's test-file field looks for, relative to the current directory.
  fs.mkdirSync(path.join(root, 'etc'), { recursive: true });
  fs.writeFileSync(path.join(root, 'etc', 'passwd'), 'not the system\'s\n');
  fs.writeFileSync(path.join(dirs.cwd, 'notes #1?%.txt'), 'notes\n');
  const env = {
    PATH: process.env.PATH,
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs.config,
    LUMEN_MACHINE_REGISTRY: `${dirs.config}/lumen`,
    XDG_RUNTIME_DIR: dirs.run,
    TMPDIR: dirs.tmp,
  };
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS']) {
    if (process.env[name]) env[name] = process.env[name];
  }
  const { environment = {}, registry = [] } = machine(dirs);
  Object.assign(env, environment);
  for (const value of registry) execFileSync(lumenwin, ['reg', 'add', ...value], { env, stdio: 'ignore' });
  const child = spawn(lumenwin, ['--headless', '--allow-origin', `http://localhost:${origin.port}`], { cwd: dirs.cwd, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  return new Promise((resolve, reject) => {
    let stdout = '';
    const timer = setTimeout(() => reject(new Error(`no LUMEN_PROXY line within 20 s; stderr: ${stderr}`)), 20_000);
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      const newline = stdout.indexOf('\n');
      if (newline < 0) return;
      clearTimeout(timer);
      const line = stdout.slice(0, newline);
      if (!line.startsWith('LUMEN_PROXY=')) reject(new Error(`unexpected first line: ${line}`));
      resolve({ child, proxyUrl: new URL(line.slice('LUMEN_PROXY='.length)) });
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`lumenwin exited early with ${code}; stderr: ${stderr}`));
    });
  });
}

// A plain web server on 127.0.0.1 that answers /hello and notes how each request arrived; it
// also serves files to download: /file.bin whole, and /held.bin whose first MiB of 8 comes at
// once and the rest in a slow trickle (the test ends the connection with breakHeld()).
const payload = Buffer.alloc(256 * 1024, 'lumen');
function startOrigin() {
  const seen = [];
  const held = new Set();
  const server = http.createServer((request, response) => {
    seen.push({ url: request.url, connection: request.headers.connection ?? '' });
    if (request.url === '/hello') {
      response.writeHead(200, { 'Content-Type': 'text/plain', 'Access-Control-Allow-Origin': '*' });
      response.end('hello from the origin');
    } else if (request.url.startsWith('/attempts.html') || request.url.startsWith('/navigate.html')) {
      response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      response.end(request.url.startsWith('/attempts.html') ? ATTEMPTS_PAGE : NAVIGATE_PAGE);
    } else if (request.url === '/file.bin') {
      response.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': payload.length });
      response.end(payload);
    } else if (request.url === '/held.bin') {
      response.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': 8 << 20 });
      response.write(Buffer.alloc(1 << 20, 'x'));
      // A trickle, so that the transfer reports progress (a cancel is seen at the next report).
      const trickle = setInterval(() => response.write(Buffer.alloc(1024, 'x')), 100);
      held.add(response);
      response.on('close', () => {
        clearInterval(trickle);
        held.delete(response);
      });
    } else {
      response.writeHead(404, { 'Access-Control-Allow-Origin': '*' });
      response.end();
    }
  });
  return new Promise((resolve) => {
    const breakHeld = () => { for (const r of held) r.destroy(); };
    server.listen(0, '127.0.0.1', () => resolve({ server, seen, breakHeld, port: server.address().port }));
  });
}

function waitForExit(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve({ code: child.exitCode, signal: child.signalCode });
  }
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve({ code: 'hung' }), ms);
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal });
    });
  });
}

// A registry key the bridge writes with a GET (…/Name=Value) and reads back (…/Name).
const REGISTRY = 'http://localhost/ferrolinksvc/registry/value/HKEY_CURRENT_USER/Software/Zemba/LumenBrowser/';

// Every way a page could try to use the bridge: a plain fetch (the browser sends the page's
// Origin), and, hiding its address, a no-cors fetch, an image, and a sandboxed frame (whose
// Origin is "null"). Each writes a value named after the page's ?tag and the way.
const ATTEMPTS_PAGE = `<!doctype html><meta charset="utf-8"><body><script>
const route = ${JSON.stringify(REGISTRY)};
const tag = new URLSearchParams(location.search).get('tag');
window.attempts = (async () => {
  const out = {};
  try { out.cors = (await fetch(route + tag + 'Cors=1')).status; } catch (e) { out.cors = e.name; }
  await fetch(route + tag + 'NoCors=1', { mode: 'no-cors', referrerPolicy: 'no-referrer' }).catch(() => {});
  await new Promise((done) => {
    const image = new Image();
    image.referrerPolicy = 'no-referrer';
    image.onload = image.onerror = done;
    image.src = route + tag + 'Img=1';
  });
  await new Promise((done) => {
    addEventListener('message', done, { once: true });
    const frame = document.createElement('iframe');
    frame.sandbox = 'allow-scripts';
    frame.srcdoc = '<script>fetch(' + JSON.stringify(route + tag + 'Sandboxed=1') +
      ').catch(() => {}).finally(() => parent.postMessage("done", "*"))<' + '/script>';
    document.body.append(frame);
  });
  return out;
})();
</script></body>`;

// A page that sends the browser to a bridge URL with no Referer.
const NAVIGATE_PAGE = `<!doctype html><meta charset="utf-8"><meta name="referrer" content="no-referrer">
<script>location.href = ${JSON.stringify(REGISTRY)} + 'ForeignNavigated=1';</script>`;

// A bridge URL asked for as curl would (the secret, nothing about a page): status and body.
function askBridge(proxyUrl, url) {
  const auth = Buffer.from(`${decodeURIComponent(proxyUrl.username)}:${decodeURIComponent(proxyUrl.password)}`).toString('base64');
  return new Promise((resolve, reject) => {
    const request = http.request({
      host: proxyUrl.hostname, port: proxyUrl.port, path: url, timeout: 20_000,
      headers: { 'Proxy-Authorization': `Basic ${auth}`, Host: 'localhost' },
    }, (response) => {
      let body = '';
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => resolve({ status: response.statusCode, body }));
    });
    request.on('error', reject);
    request.on('timeout', () => request.destroy(new Error('no answer in 20 s')));
    request.end();
  });
}

// Pages the bridge must refuse write nothing; a page of the named origin, and an address the
// user opens, do.
async function checkRefusedPages(page, proxyUrl) {
  const written = async (name) => (await askBridge(proxyUrl, REGISTRY + name)).status === 200;
  // A local file: the fixture as a file: page has no answer of the bridge's.
  const fileUrl = pathToFileURL(path.join(here, 'fixtures', 'bridge_page.html'));
  fileUrl.search = `?origin=${encodeURIComponent(`http://localhost:${origin.port}`)}`;
  await page.goto(fileUrl.href);
  const fromFile = await page.evaluate(() => window.bridgeResults);
  assert.match(fromFile.platform.error ?? '', /TypeError/, JSON.stringify(fromFile.platform));
  console.log('ok: a file: page gets no answer of the bridge');

  for (const [host, tag, cors] of [['127.0.0.1', 'Foreign', 'TypeError'], ['localhost', 'Dev', 200]]) {
    await page.goto(`http://${host}:${origin.port}/attempts.html?tag=${tag}`);
    const attempts = await page.evaluate(() => window.attempts);
    assert.deepEqual(attempts, { cors }, `${tag}: ${JSON.stringify(attempts)}`);
  }
  await page.goto(`http://127.0.0.1:${origin.port}/navigate.html`);
  await page.waitForURL(/ForeignNavigated/);
  // The user's own address (Sec-Fetch-Site: none) is answered.
  await page.goto(`${REGISTRY}Typed=1`);
  const expected = {
    ForeignCors: false, ForeignNoCors: false, ForeignImg: false, ForeignSandboxed: false, ForeignNavigated: false,
    // The named origin's page, by its Origin; hiding its address it is refused like any other.
    DevCors: true, DevNoCors: false, DevImg: false, DevSandboxed: false,
    Typed: true,
  };
  const got = {};
  for (const name of Object.keys(expected)) got[name] = await written(name);
  assert.deepEqual(got, expected);
  console.log('ok: an unnamed loopback page, a sandboxed frame and requests without an address write nothing');
  console.log('ok: the named origin\'s page and the user\'s own address reach the bridge');
}

// What lumenwin reports: the kernel release's first three numbers, then a service pack of 0.
function expectedVersion() {
  const parts = (os.release().match(/^\d+(?:\.\d+){0,2}/)?.[0] ?? '0').split('.');
  while (parts.length < 3) parts.push('0');
  return [...parts, '0'].join('.');
}

const ACCESSIBILITY_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'];

// axe-core's rules of WCAG 2.1 A and AA and its best practices, run on the page as it stands.
async function checkAccessible(page, what) {
  await page.addScriptTag({ path: axeScript });
  const violations = await page.evaluate(async (tags) => {
    const result = await window.axe.run(document, { runOnly: { type: 'tag', values: tags } });
    return result.violations.map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  }, ACCESSIBILITY_TAGS);
  assert.deepEqual(violations, [], `${what}: accessibility faults`);
  console.log(`ok: bootstrap page: ${what}: no accessibility fault`);
}

// What the page shows of the computer and the camera, once every value has come.
async function shownValues(page) {
  const ids = ['platform', 'architecture', 'country', 'model', 'usbmode'];
  await page.waitForFunction((list) => list.every((id) => document.getElementById(id).textContent !== '…'), ids);
  return page.evaluate((list) => Object.fromEntries(list.map((id) => [id, document.getElementById(id).textContent])), ids);
}

const NO_CAMERA = 'No camera found: connect it with its USB cable and switch it on';

// Tab from the top reaches each enabled control once, in the order it is read (each one below
// the last, or on its row to the right of it), and draws a focus ring on it; the disabled
// Cancel button is passed over. One more Tab leaves the page's controls.
async function checkKeyboard(page) {
  await page.evaluate(() => document.activeElement?.blur());
  const reached = [];
  for (let i = 0; i < 9; i++) {
    await page.keyboard.press('Tab');
    reached.push(await page.evaluate(() => {
      const e = document.activeElement;
      const style = getComputedStyle(e);
      const box = e.getBoundingClientRect();
      return {
        id: e.id || e.tagName,
        ring: e.matches(':focus-visible') && style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0,
        top: box.top, bottom: box.bottom, left: box.left,
      };
    }));
  }
  const controls = ['mode', 'permanent', 'powerDown', 'apply', 'url', 'download', 'file', 'test'];
  assert.deepEqual(reached.map((r) => r.id), [...controls, 'BODY']);
  assert.deepEqual(reached.slice(0, -1).filter((r) => !r.ring).map((r) => r.id), [], 'controls without a focus ring');
  for (let i = 1; i < controls.length; i++) {
    const [before, now] = [reached[i - 1], reached[i]];
    const sameRow = now.top < before.bottom && now.bottom > before.top;
    assert.ok(sameRow ? now.left > before.left : now.top >= before.bottom, `${now.id} is read before ${before.id}`);
  }
  console.log('ok: bootstrap page: Tab reaches every control in reading order, with a focus ring');
}

// The bootstrap page, served by lumenwin from its folder, driven through its controls.
async function checkBootstrapPage(page) {
  await page.goto('http://localhost/Bootstrap.html');
  const status = () => page.locator('#status').textContent();
  const progress = () => page.evaluate(() => ({
    value: document.getElementById('progress').value,
    max: document.getElementById('progress').max,
    percent: document.getElementById('percent').textContent,
  }));
  const untilStatus = async (prefix) => {
    try {
      await page.waitForFunction((p) => document.getElementById('status').textContent.startsWith(p), prefix);
    } catch (error) {
      throw new Error(`the page did not say "${prefix}…" but "${await status()}": ${error.message}`);
    }
  };

  // The list shows the mode the camera reports (memory card), not its first entry.
  assert.deepEqual(await shownValues(page), {
    platform: `Windows ${expectedVersion()}`, architecture: arch(), country: 'Germany (DE)', model: 'ZC-100', usbmode: 'memory card',
  });
  assert.equal(await page.locator('#mode').inputValue(), 'memoryMode');
  console.log('ok: bootstrap page: the USB mode list shows the camera\'s mode');
  await checkAccessible(page, 'with a camera');
  await checkKeyboard(page);

  // A refused change is told in the answer's own terms; an accepted one shows the new mode.
  execFileSync(camsim, ['set', camera, 'refuseSelect', 'true']);
  await page.selectOption('#mode', 'startup');
  await page.click('#apply');
  await untilStatus('The USB mode was not changed');
  assert.equal(await status(), 'The USB mode was not changed: the camera did not take it or is not attached (status 500)');
  execFileSync(camsim, ['set', camera, 'refuseSelect', 'false']);
  await page.click('#apply');
  await untilStatus('The camera takes the new USB mode.');
  await page.waitForFunction(() => document.getElementById('usbmode').textContent === 'ask at start-up');
  assert.equal(await page.locator('#mode').inputValue(), 'startup');
  console.log('ok: bootstrap page: a refused USB mode says why; an accepted one is shown');

  // Enter in the address field starts the download; a completed one keeps its full bar.
  const base = `http://127.0.0.1:${origin.port}`;
  await page.fill('#url', `${base}/file.bin`);
  await page.press('#url', 'Enter');
  await untilStatus('Downloaded to ');
  const saved = (await status()).slice('Downloaded to '.length);
  assert.ok(fs.readFileSync(saved).equals(payload), `downloaded bytes differ (${saved})`);
  assert.deepEqual(await progress(), { value: payload.length, max: payload.length, percent: '100%' });
  console.log('ok: bootstrap page: Enter starts the download');

  // Cancelled, and failed part way: the bar goes back to empty, and a failure says its status.
  for (const [name, end, said] of [
    ['cancelled', () => page.click('#cancel'), 'The download was cancelled.'],
    ['failed', async () => origin.breakHeld(), 'The download failed (status 500).'],
  ]) {
    await page.fill('#url', `${base}/held.bin`);
    await page.click('#download');
    await page.waitForFunction(() => document.getElementById('progress').value > 0);
    await end();
    await untilStatus(said.slice(0, 16));
    assert.equal(await status(), said, name);
    assert.deepEqual(await progress(), { value: 0, max: 1, percent: '' }, name);
    console.log(`ok: bootstrap page: a ${name} download resets the bar`);
  }

  // The test-file field sends the path as typed: "../" is not folded away by the browser, and
  // "#", "?" and "%" do not end or change it.
  for (const typed of ['../../etc/passwd', 'notes #1?%.txt']) {
    await page.fill('#file', typed);
    await page.click('#test');
    // The whole text: the previous case's answer starts the same way.
    await untilStatus(`The file ${typed} exists.`);
  }
  console.log('ok: bootstrap page: the test-file field sends the path as typed');
}

// lumenwin's architecture names.
function arch() {
  return /^i\d86$/.test(os.machine()) ? 'x86' : 'x64';
}

// A stock machine: no camera (FLDriveLetter empty says so whatever is plugged in here), no
// simulated one, and no country in any locale or time zone. The page says so in words, the
// technical reason goes to the console, and the longest texts still fit the window's 557 x 372.
async function checkStockMachine() {
  const stock = await startLumen('stock', (dirs) => {
    const etc = path.join(dirs.home, 'no-etc');
    fs.mkdirSync(etc);
    return {
      environment: { LUMEN_ETC_ROOT: etc },
      registry: [['HKLM\\SOFTWARE\\Zemba', 'FLDriveLetter', 'REG_SZ', '']],
    };
  });
  stockLumen = stock.child;
  const stockBrowser = await launchThroughProxy(chromium, path.join(root, 'chromium-stock'), stock.proxyUrl);
  try {
    const page = stockBrowser.pages()[0] ?? await stockBrowser.newPage();
    page.setDefaultTimeout(30_000);
    await page.setViewportSize({ width: 557, height: 372 });
    const debug = [];
    page.on('console', (message) => { if (message.type() === 'debug') debug.push(message.text()); });
    await page.goto('http://localhost/');
    assert.deepEqual(await shownValues(page), {
      platform: `Windows ${expectedVersion()}`, architecture: arch(), country: 'Country not known', model: NO_CAMERA, usbmode: 'No camera',
    });
    const text = await page.evaluate(() => document.body.innerText);
    assert.doesNotMatch(text, /code|GetLocaleInfo|CameraGetUSBModePage|not available/, text);
    assert.ok(debug.includes('country: geolocation: GetLocaleInfo (code 1168)'), JSON.stringify(debug));
    console.log('ok: bootstrap page: no camera and no country are said in words, the reason on the console');
    const size = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.scrollHeight]);
    assert.ok(size[0] <= 557 && size[1] <= 372, `the page needs ${size.join(' x ')}`);
    console.log('ok: bootstrap page: its longest texts fit 557 x 372 without a scroll bar');
    await checkAccessible(page, 'without a camera');
  } finally {
    await stockBrowser.close().catch(() => {});
  }
  stockLumen.kill('SIGTERM');
  const end = await waitForExit(stockLumen, 20_000);
  assert.deepEqual(end, { code: 0, signal: null }, `the stock machine's lumenwin after SIGTERM: ${JSON.stringify(end)}`);
}

let camera;
try {
  camera = path.join(root, 'camera.json');
  execFileSync(camsim, ['create', camera, '--mode', '000f000000000000250702000000000000']);
  origin = await startOrigin();
  const started = await startLumen('main', () => ({
    environment: { LC_ADDRESS: 'de_DE.UTF-8', LUMEN_CAMERA_SIM: camera },
  }));
  lumen = started.child;
  const { proxyUrl } = started;
  assert.equal(proxyUrl.username, 'lumen');
  assert.equal(proxyUrl.hostname, '127.0.0.1');

  browser = await launchThroughProxy(chromium, path.join(root, 'chromium-profile'), proxyUrl);
  const page = browser.pages()[0] ?? await browser.newPage();
  page.setDefaultTimeout(30_000);
  await page.goto(`http://localhost/bridge_page.html?origin=${encodeURIComponent(`http://localhost:${origin.port}`)}`);
  const results = await page.evaluate(() => window.bridgeResults);

  const expected = {
    platform: {
      status: 200,
      body: `{\n    "platform" : "Windows",\n    "version" : "${expectedVersion()}",\n    "architecture" : "${arch()}"\n}`,
    },
    geolocation: { status: 200, body: '{\n    "geo_iso2" : "DE",\n    "geo_iso3" : "DEU"\n}' },
    bundleVersion: {
      status: 501,
      body: '{\n    "error_response" : {\n        "code" : 0,\n        "message" : "not implemented"\n    }\n}',
    },
    passedThrough: { status: 200, body: 'hello from the origin' },
  };
  expected.platformWithPreflight = expected.platform;
  for (const [name, want] of Object.entries(expected)) {
    assert.deepEqual(results[name], want, `${name}: ${JSON.stringify(results[name])}`);
    console.log(`ok: ${name}`);
  }
  // The origin saw the request from the proxy, which drops the browser's hop-by-hop Connection
  // header, not straight from the browser, which would have sent "keep-alive".
  assert.deepEqual(origin.seen.filter((r) => r.url === '/hello').map((r) => r.connection), ['']);
  console.log('ok: the page\'s ordinary request went through the proxy');

  await checkRefusedPages(page, proxyUrl);
  await checkBootstrapPage(page);
  await checkStockMachine();

  await browser.close();
  browser = undefined;
  lumen.kill('SIGTERM');
  const end = await waitForExit(lumen, 20_000);
  assert.deepEqual(end, { code: 0, signal: null }, `lumenwin's end after SIGTERM: ${JSON.stringify(end)}`);
  console.log('ok: lumenwin ended with 0 on SIGTERM');
  console.log('all checks passed');
} catch (error) {
  console.error(`FAIL: ${error.stack ?? error}`);
  process.exitCode = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  origin?.breakHeld();
  origin?.server.close();
  clearTimeout(watchdog);
  cleanup();
}
