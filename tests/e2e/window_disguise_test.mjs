// A page that disguises its request bodies every way a page can reach (prototypes, constructors,
// Symbol.toStringTag, Function.prototype.call and apply, Reflect.apply, proxies) and sends each
// kind of body from each sender to the bridge, in the real window of lumenwin or of lumenmac
// under Xvfb: the window answers or refuses every request and lives; plain bytes are served;
// what cannot be vouched for as bytes (a worker's body, a synchronous upload of a Blob) is
// refused before it reaches the program; and nothing is ever left without an answer.
//   node window_disguise_test.mjs [--mac] PATH/TO/PROGRAM
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { installMac, reportBoard, windowHarness } from './window_lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const mac = process.argv.includes('--mac');
const program = process.argv.slice(2).filter((a) => a !== '--mac').map((p) => path.resolve(p))[0];
const h = windowHarness({ lumenwin: program, name: 'disguise', limitMs: 280_000, makerDomain: 'lumen-test.localhost' });
const { check, fail, abort, makeDirs, envFor, startLumen, ended } = h;
if (!program) abort('usage: node window_disguise_test.mjs [--mac] PROGRAM');

const board = reportBoard();
const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  const chunks = [];
  req.on('data', (d) => chunks.push(d));
  req.on('end', () => {
    // A disguised frame's own reports may arrive disguised too: only whole JSON counts.
    let value = null;
    try { value = JSON.parse(Buffer.concat(chunks).toString()); } catch { /* not a report */ }
    if (url.pathname === '/report' && value !== null) board.put(url.searchParams.get('name'), value);
    res.writeHead(204, { 'Access-Control-Allow-Origin': '*' });
    res.end();
  });
});
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const serverUrl = `http://127.0.0.1:${server.address().port}`;
// A route that takes any method: lumenmac's platform route wants GET alone.
const bridge = mac ? 'http://localhost/ferrolinksvc/bundle/version/com.example.none'
                   : 'http://localhost/ferrolinksvc/platform';
const page = fs.readFileSync(path.join(here, 'window_disguise_page.html'), 'utf8')
  .replaceAll('@SERVER@', serverUrl).replaceAll('@BRIDGE@', bridge);

await h.startXvfb();
try {
  const dirs = makeDirs('page');
  let lumen;
  if (mac) {
    const { program: installed } = installMac(h.root, program, 'inst', page);
    lumen = startLumen(dirs, envFor(dirs), [], installed);
  } else {
    fs.writeFileSync(path.join(dirs.cwd, 'bootstrap', 'Bootstrap.html'), page);
    lumen = startLumen(dirs, envFor(dirs));
  }
  const r = await board.waitFor('disguises', 240_000).catch((e) => {
    throw new Error(`${e.message}; the page's last step: ${JSON.stringify(board.reports.step)}`);
  });
  const served = 'status 200';
  const everything = Object.entries(r).filter(([name]) => name !== 'worker' && name !== 'after')
    .flatMap(([disguise, results]) => Object.entries(results).map(([c, outcome]) => [`${disguise}: ${c}`, outcome]));
  check('every request of every disguise was answered or refused, none left hanging', () => {
    const hanging = everything.filter(([, outcome]) => outcome === 'no answer');
    assert.deepEqual(hanging, []);
    assert.ok(everything.length >= 8 * 5 * 9, `${everything.length} cases`);
  });
  check('without a disguise every body kind is served from fetch, Request, XMLHttpRequest and a beacon', () => {
    for (const [c, outcome] of Object.entries(r.none)) {
      if (c.startsWith('beacon ')) assert.equal(outcome, 'true', c);
      // What no script can turn into bytes in time (a Blob sent synchronously, a Request whose
      // form holds a file) is refused, never sent on without its body.
      else if (/^syncXhr (blob|file|formData|stream)$|^request formData$/.test(c)) assert.match(outcome, /^error/, c);
      else assert.equal(outcome, served, c);
    }
  });
  check('a disguise changes at most what a frame sends: its requests are served or refused, never more', () => {
    const odd = everything.filter(([, o]) => !/^(status (200|400|413)|error \w+|status 0|true|false|no body: \w+)$/.test(o));
    assert.deepEqual(odd, []);
  });
  check('a worker\'s bodies are refused before they reach the program; its plain request is served', () => {
    assert.deepEqual(r.worker, ['error TypeError', 'error TypeError', served]);
  });
  check('the bridge still answers after all of it', () => assert.match(r.after, /^200 /));
  check('the window process is alive', () => assert.equal(lumen.exitCode, null, lumen.err.slice(-3000)));
  lumen.kill('SIGTERM');
  const stopped = await ended(lumen, 15_000);
  check('it stops with 0', () => assert.equal(stopped.code, 0, lumen.err.slice(-2000)));
} catch (e) {
  fail(e.stack || String(e));
}
server.close();
h.finish(mac ? 'lumenmac disguised-body' : 'lumenwin disguised-body');
