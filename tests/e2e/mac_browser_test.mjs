// Headless Chromium loads a file:// page that calls the Mac bridge of `lumenmac --headless`
// through its proxy, as the real page does, and checks a few handlers' exact answers and that
// failed loads reject the page's fetch.
// usage: node mac_browser_test.mjs /path/to/lumenmac
import { spawn } from 'node:child_process';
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

async function startProgram() {
  program = spawn(lumenmac, ['--headless'], {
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

try {
  const proxy = await startProgram();
  browser = await launchThroughProxy(chromium, join(root, 'chromium-profile'), proxy);
  const page = browser.pages()[0] ?? await browser.newPage();
  page.setDefaultTimeout(30000);
  await page.goto(pathToFileURL(join(here, 'mac_bridge_page.html')).href);
  const call = (method, tail) => page.evaluate(([m, t]) => callBridge(m, t), [method, tail]);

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
  // Failed loads reject the page's fetch.
  check('no handler', await call('GET', '/unknown'), { failed: 'TypeError' });
  check('wrong method', await call('POST', '/platform'), { failed: 'TypeError' });

  check('shortcut file', existsSync(join(root, 'home/Desktop/Page.url'))
    ? readFileSync(join(root, 'home/Desktop/Page.url'), 'latin1') : null, '[InternetShortcut]\rURL=http://127.0.0.1:9/\r');
  check('opener', existsSync(join(root, 'opened')) ? readFileSync(join(root, 'opened'), 'utf8') : null,
    `${tmp}/present.txt\n`);
} catch (e) {
  failures++;
  console.error('FAIL', e);
} finally {
  if (browser) await browser.close().catch(() => {});
  if (program && program.exitCode === null) {
    const exited = new Promise((resolve) => program.once('exit', (code) => resolve(code)));
    program.kill('SIGTERM');
    check('exit status after SIGTERM', await exited, 0);
  }
  rmSync(root, { recursive: true, force: true });
}
if (failures) process.exit(1);
console.log('mac browser: all checks passed');
