// Headless Chromium loads the bootstrap page that `lumenmac --headless` serves itself at
// http://localhost/ (from beside the program), calls the Mac bridge from it through the proxy as
// the real page does, and checks a few handlers' exact answers and that failed loads reject the
// page's fetch. Then which other pages reach the bridge: a local file (the program is started
// with --allow-file-pages) and a page of the origin named with --allow-origin do; a page of an
// unnamed loopback server does not, nor an image of it that hides its address.
// usage: node mac_browser_test.mjs /path/to/lumenmac
import { spawn } from 'node:child_process';
import http from 'node:http';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, chmodSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

import { launchThroughProxy } from './chromium.mjs';

const lumenmac = process.argv[2];
if (!lumenmac) {
  console.error('usage: node mac_browser_test.mjs /path/to/lumenmac');
  process.exit(2);
}
const here = dirname(fileURLToPath(import.meta.url));
const root = mkdtempSync(join(tmpdir(), 'lumen-mac-browser-'));
for (const d of ['home/Desktop', 'config', 'runtime', 'tmp', 'cwd', 'data']) mkdirSync(join(root, d), { recursive: true });
chmodSync(join(root, 'runtime'), 0o700);
writeFileSync(join(root, 'opener'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${root}/opened'\n`);
chmodSync(join(root, 'opener'), 0o755);
writeFileSync(join(root, 'tmp', 'present.txt'), 'x');

let program;
let browser;
let failures = 0;
// Fails fast below CTest's own limit instead of hanging on a stuck browser or program.
setTimeout(() => {
  console.error('FAIL: the test did not finish within 200 s');
  if (program) program.kill('SIGKILL');
  process.exit(1);
}, 200000).unref();
const check = (what, got, expected) => {
  const a = JSON.stringify(got), b = JSON.stringify(expected);
  if (a !== b) {
    failures++;
    console.error(`FAIL ${what}:\n  got      ${a}\n  expected ${b}`);
  }
};

// A loopback web server whose pages call the bridge: reached as http://localhost:PORT it is the
// origin the program names, as http://127.0.0.1:PORT a stranger's.
function startPages() {
  const pageText = readFileSync(join(here, 'mac_bridge_page.html'), 'utf8');
  const imagePage = `<!doctype html><meta charset="utf-8"><body><script>
    window.loaded = new Promise((done) => {
      const image = new Image();
      image.referrerPolicy = 'no-referrer';
      image.onload = image.onerror = done;
      image.src = 'http://localhost/ferrolinksvc/shortcut?url=http://127.0.0.1:9/&title=' +
        new URLSearchParams(location.search).get('title');
    });
  </script></body>`;
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(request.url.startsWith('/image.html') ? imagePage : pageText);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function startProgram(pagesPort) {
  program = spawn(lumenmac, ['--headless', '--allow-origin', `http://localhost:${pagesPort}`, '--allow-file-pages'], {
    cwd: join(root, 'cwd'),
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      ...process.env,
      HOME: join(root, 'home'),
      XDG_CONFIG_HOME: join(root, 'config'),
      XDG_RUNTIME_DIR: join(root, 'runtime'),
      XDG_DATA_HOME: join(root, 'data'),
      XDG_DATA_DIRS: join(root, 'data'),
      TMPDIR: join(root, 'tmp'),
      LUMEN_OPENER: join(root, 'opener'),
      LC_ALL: 'fr_FR.UTF-8',
    },
  });
  let stderr = '';
  program.stderr.on('data', (d) => { stderr += d; });
  const lines = createInterface({ input: program.stdout });
  const first = await Promise.race([
    new Promise((resolve) => lines.once('line', resolve)),
    new Promise((resolve) => program.once('exit', () => resolve(null))),
    new Promise((resolve) => setTimeout(() => resolve(null), 15000)),
  ]);
  if (!first || !first.startsWith('LUMEN_PROXY=')) throw new Error(`no LUMEN_PROXY line from lumenmac; stderr:\n${stderr}`);
  return new URL(first.slice('LUMEN_PROXY='.length));
}

let pages;
try {
  pages = await startPages();
  const pagesPort = pages.address().port;
  const proxy = await startProgram(pagesPort);
  browser = await launchThroughProxy(chromium, join(root, 'chromium-profile'), proxy);
  const page = browser.pages()[0] ?? await browser.newPage();
  page.setDefaultTimeout(30000);
  // The program's own page, as the window shows it.
  await page.goto('http://localhost/');
  check('bootstrap page served', await page.title(), 'Camera setup');
  const call = (method, tail) => page.evaluate(async ([m, t]) => {
    try {
      const answer = await fetch('http://localhost/ferrolinksvc' + t, { method: m, cache: 'no-store' });
      return { status: answer.status, text: await answer.text() };
    } catch (e) {
      return { failed: e.name };
    }
  }, [method, tail]);

  const tmp = join(root, 'tmp');
  check('platform', (await call('GET', '/platform')).status, 200);
  check('platform layout', /^\{\n "platform" : "MacOS",\n "architecture" : "(x86|ppc|unknown)",\n "version" : "\d+\.\d+\.\d+"\}$/
    .test((await call('GET', '/platform')).text), true);
  check('geolocation', await call('GET', '/geolocation'), { status: 200, text: '{\n "geo_iso2" : "FR"}' });
  check('file exists', await call('GET', `/file/exists?${tmp}/present.txt`),
    { status: 200, text: `{\n "path" : "${tmp}/present.txt",\n "exists" : true}` });
  check('missing parameter', await call('GET', '/file/exists'), { status: 200, text: "{ 'error_response' : 400 }" });
  check('shortcut', await call('GET', '/shortcut?url=http://127.0.0.1:9/&title=Page'),
    { status: 200, text: '{\n "status" : 0}' });
  check('launch', await call('GET', `/launch?${tmp}/present.txt`), { status: 200, text: '{\n "status" : 0}' });
  // A failed load is its status with an empty body and no CORS permission: the program's own
  // page reads the status (same origin); another page's fetch is rejected (below).
  check('no handler', await call('GET', '/unknown'), { status: 404, text: '' });
  check('wrong method', await call('POST', '/platform'), { status: 500, text: '' });

  check('shortcut file', existsSync(join(root, 'home/Desktop/Page.url'))
    ? readFileSync(join(root, 'home/Desktop/Page.url'), 'latin1') : null, '[InternetShortcut]\rURL=http://127.0.0.1:9/\r');
  check('opener', existsSync(join(root, 'opened')) ? readFileSync(join(root, 'opened'), 'utf8') : null,
    `${tmp}/present.txt\n`);

  // Other pages: a local file (allowed here) and the named origin reach the bridge; an unnamed
  // loopback server's page does not, by fetch or by an image that hides its address.
  const platformFrom = async (url) => {
    await page.goto(url);
    return (await page.evaluate(() => callBridge('GET', '/platform'))).status ?? 'refused';
  };
  check('file page', await platformFrom(pathToFileURL(join(here, 'mac_bridge_page.html')).href), 200);
  check('failed load, file page', await page.evaluate(() => callBridge('GET', '/unknown')), { failed: 'TypeError' });
  check('wrong method, file page', await page.evaluate(() => callBridge('POST', '/platform')), { failed: 'TypeError' });
  check('named origin', await platformFrom(`http://localhost:${pagesPort}/page.html`), 200);
  check('unnamed loopback origin', await platformFrom(`http://127.0.0.1:${pagesPort}/page.html`), 'refused');
  for (const [host, title] of [['127.0.0.1', 'Foreign'], ['localhost', 'Named']]) {
    await page.goto(`http://${host}:${pagesPort}/image.html?title=${title}`);
    await page.evaluate(() => window.loaded);
  }
  // The program's own page may (Sec-Fetch-Site: same-origin): the check can see a shortcut.
  await page.goto('http://localhost/');
  await page.evaluate(() => new Promise((done) => {
    const image = new Image();
    image.referrerPolicy = 'no-referrer';
    image.onload = image.onerror = done;
    image.src = 'http://localhost/ferrolinksvc/shortcut?url=http://127.0.0.1:9/&title=Own';
  }));
  check('shortcuts made by images without an address',
    ['Foreign', 'Named', 'Own'].filter((t) => existsSync(join(root, `home/Desktop/${t}.url`))), ['Own']);
} catch (e) {
  failures++;
  console.error('FAIL', e);
} finally {
  if (browser) await browser.close().catch(() => {});
  pages?.close();
  if (program && program.exitCode === null) {
    const exited = new Promise((resolve) => program.once('exit', (code) => resolve(code)));
    program.kill('SIGTERM');
    check('exit status after SIGTERM', await exited, 0);
  }
  rmSync(root, { recursive: true, force: true });
}
if (failures) process.exit(1);
console.log('mac browser: all checks passed');
