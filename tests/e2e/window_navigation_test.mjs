// The real lumenwin window leaving its bootstrap page for the maker's start page, served from a
// loopback maker domain. Without a configured start page, the start page loads from its own
// address in frames and in the window: its relative script runs, its cookie comes back, its own
// fetches see the real response address, redirects and cookies. With one configured, the same
// navigations end on the configured page, the value is followed while the program runs, and a
// configured page outside the maker's sites is cancelled like any other navigation. Every
// address the page requests is written to the debug output. Under Xvfb, or with --wayland under
// a headless Wayland compositor.
//   node window_navigation_test.mjs [--wayland] PATH/TO/lumenwin
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { reportBoard, sleep, windowHarness } from './window_lib.mjs';

const wayland = process.argv.includes('--wayland');
const [lumenwin] = process.argv.slice(2).filter((a) => a !== '--wayland').map((p) => path.resolve(p));
const MAKER_DOMAIN = 'lumen-test.localhost';
const h = windowHarness({ lumenwin, name: 'navigation', limitMs: 240_000, makerDomain: MAKER_DOMAIN, wayland });
const { check, fail, abort, makeDirs, envFor, startLumen, ended, until } = h;
if (!lumenwin) abort('usage: node window_navigation_test.mjs LUMENWIN');

// --- one loopback server under two names: the maker's domain and a foreign one -----------------
const seen = [];  // "host path?query cookie=..." of every request
const gatesOpen = new Set();
const board = reportBoard();
const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  const host = String(req.headers.host || '');
  seen.push(`${host} ${url.pathname}${url.search} cookie=${req.headers.cookie || ''}`);
  const chunks = [];
  req.on('data', (d) => chunks.push(d));
  req.on('end', () => {
    const cors = { 'Access-Control-Allow-Origin': '*' };
    const send = (type, text, extra = {}) => { res.writeHead(200, { ...cors, 'Content-Type': type, ...extra }); res.end(text); };
    switch (url.pathname) {
      case '/go':  // the bootstrap page waits here for the test's go-ahead
        res.writeHead(gatesOpen.has(url.searchParams.get('step')) ? 200 : 204, cors);
        return res.end();
      case '/report':
        board.put(url.searchParams.get('name'), JSON.parse(Buffer.concat(chunks).toString()));
        res.writeHead(204, cors);
        return res.end();
      case '/site/StartPage.html':
        return send('text/html', '<!DOCTYPE html><title>Start page</title><p>start page</p><script src="start.js"></script>',
                    { 'Set-Cookie': 'visited=yes; Path=/' });
      case '/site/start.js':
        return send('application/javascript', startScript(req.headers.cookie || ''));
      case '/site/hop':  // a network redirect inside the maker's site
        res.writeHead(302, { ...cors, Location: '/site/landing.txt' });
        return res.end();
      case '/site/landing.txt':
        return send('text/plain', 'landed');
      case '/site/cookie':
        return send('text/plain', `cookie:${req.headers.cookie || ''}`);
      case '/site/configured.html':
      case '/site/configured2.html':
      case '/forbidden.html':
        return send('text/html', `<!DOCTYPE html><title>${url.pathname}</title><script>
          const r = { href: location.href, inFrame: window !== top };
          if (r.inFrame) parent.postMessage('arrived ' + location.href, '*');
          else fetch('/report?name=main-configured', { method: 'POST', body: JSON.stringify(r) });
          </script>`);
      default:
        res.writeHead(404, cors);
        return res.end();
    }
  });
});

// The start page's script: it reports what a page at its own address sees.
function startScript(cookieOnScript) {
  return `(async () => {
    const r = { href: location.href, origin: location.origin, inFrame: window !== top,
                cookieOnScript: ${JSON.stringify(cookieOnScript)}, documentCookie: document.cookie };
    try {
      const hop = await fetch('/site/hop');
      r.hop = { url: hop.url, redirected: hop.redirected, text: await hop.text() };
      const c = await fetch('/site/cookie');
      r.cookieFetch = await c.text();
    } catch (e) { r.error = String(e); }
    const name = (r.inFrame ? 'frame' : 'main') + (location.search ? '-query' : '');
    await fetch('/report?name=' + name, { method: 'POST', body: JSON.stringify(r) });
    if (r.inFrame) parent.postMessage('start page done', '*');
  })();`;
}

await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const port = server.address().port;
const maker = `http://www.${MAKER_DOMAIN}:${port}`;
const foreign = `http://127.0.0.1:${port}`;

// The bootstrap page: frames first, each waited for, then the window itself leaves for `leaveTo`.
// Steps between them wait for the test's go-ahead, so that it can change the configured start
// page while the program runs.
function bootstrapPage(steps) {
  return `<!DOCTYPE html><html><head><meta charset="utf-8"><title>Navigation test</title></head><body><script>
  'use strict';
  const report = (name, value) => fetch('${foreign}/report?name=' + name, { method: 'POST', body: JSON.stringify(value) });
  function frame(url, limitMs) {
    return new Promise((resolve) => {
      const f = document.createElement('iframe');
      const timer = setTimeout(() => { window.removeEventListener('message', on); resolve('none'); }, limitMs);
      function on(e) { clearTimeout(timer); window.removeEventListener('message', on); f.remove(); resolve(String(e.data)); }
      window.addEventListener('message', on);
      f.src = url;
      document.body.appendChild(f);
    });
  }
  async function gate(step) {
    for (;;) {
      await fetch('${foreign}/report?name=poll-' + step, { method: 'POST', body: '{}' }).catch(() => null);
      const go = await fetch('${foreign}/go?step=' + step).then((x) => x.status, () => 0);
      if (go === 200) return;
      await new Promise((ok) => setTimeout(ok, 100));
    }
  }
  async function fetched(url) {
    try { const r = await fetch(url); return { url: r.url, status: r.status, redirected: r.redirected, text: await r.text() }; }
    catch (e) { return { error: String(e) }; }
  }
  (async () => {
    const results = {};
    for (const [name, kind, url] of ${JSON.stringify(steps)}) {
      if (kind === 'gate') await gate(name);
      else if (kind === 'frame') results[name] = await frame(url, 8000);
      else if (kind === 'fetch') results[name] = await fetched(url);
      else if (kind === 'report') await report(name, results);
      else if (kind === 'leave') location.href = url;
    }
  })();
  </script></body></html>`;
}

await h.startDisplay();
function setStartPage(dirs, env, value) {
  const args = value === null ? ['reg', 'delete', 'HKLM\\SOFTWARE\\Zemba', '/v', 'FLStartPage', '/f']
    : ['reg', 'add', 'HKLM\\SOFTWARE\\Zemba', '/v', 'FLStartPage', '/t', 'REG_SZ', '/d', value, '/f'];
  const r = spawnSync(lumenwin, args, { env, cwd: dirs.cwd, encoding: 'utf8' });
  assert.equal(r.status, 0, `lumenwin ${args.join(' ')}: ${r.stderr}`);
}

function startWith(name, steps) {
  const dirs = makeDirs(name);
  const env = envFor(dirs, { LUMEN_DEBUG_OUTPUT: '1' });
  fs.writeFileSync(path.join(dirs.cwd, 'bootstrap', 'Bootstrap.html'), bootstrapPage(steps));
  return { dirs, env };
}

try {
  // --- no configured start page: the start page at its own address ------------------------------
  {
    const { dirs, env } = startWith('own', [
      ['frame', 'frame', `${maker}/site/StartPage.html`],
      ['frameQuery', 'frame', `${maker}/site/StartPage.html?lang=en`],
      ['startFetch', 'fetch', `${maker}/site/StartPage.html?fetched=1`],
      ['hopFetch', 'fetch', `${maker}/site/hop`],
      ['bridgeFetch', 'fetch', 'http://localhost/ferrolinksvc/platform'],
      ['bootstrap', 'report'],
      ['main', 'leave', `${maker}/site/StartPage.html?lang=en`],
    ]);
    const lumen = startLumen(dirs, env);
    const frame = await board.waitFor('frame', 60_000);
    const frameQuery = await board.waitFor('frame-query', 20_000);
    const boot = await board.waitFor('bootstrap', 20_000);
    const main = await board.waitFor('main-query', 20_000);

    const ownAddress = (r, url) => {
      assert.equal(r.href, url);
      assert.equal(r.origin, maker);
      assert.equal(r.cookieOnScript, 'visited=yes', 'the relative script went out without the page\'s cookie');
      assert.equal(r.documentCookie, 'visited=yes');
      assert.deepEqual(r.hop, { url: `${maker}/site/landing.txt`, redirected: true, text: 'landed' });
      assert.equal(r.cookieFetch, 'cookie:visited=yes');
    };
    check('in a frame, the start page loads at its own address: relative script, cookie, redirect', () =>
      ownAddress(frame, `${maker}/site/StartPage.html`));
    check('in a frame, with a query', () => ownAddress(frameQuery, `${maker}/site/StartPage.html?lang=en`));
    check('the window itself navigates to the start page, at its own address', () => {
      assert.equal(main.inFrame, false);
      ownAddress(main, `${maker}/site/StartPage.html?lang=en`);
    });
    check('declined fetches report their real address and redirects; the bridge still answers', () => {
      assert.deepEqual([boot.startFetch.url, boot.startFetch.status], [`${maker}/site/StartPage.html?fetched=1`, 200]);
      assert.deepEqual([boot.hopFetch.url, boot.hopFetch.redirected, boot.hopFetch.text],
                       [`${maker}/site/landing.txt`, true, 'landed']);
      assert.equal(boot.bridgeFetch.status, 200);
      assert.match(boot.bridgeFetch.text, /"platform" : "Windows"/);
      assert.ok(!seen.some((s) => s.includes('/ferrolinksvc/')), 'a bridge request reached the network');
    });
    check('every address the page requested is in the debug output', () => {
      for (const url of [`${maker}/site/StartPage.html`, `${maker}/site/start.js`, `${maker}/site/hop`,
                         `${maker}/site/landing.txt`, 'http://localhost/ferrolinksvc/platform', `${foreign}/report?name=bootstrap`]) {
        assert.ok(lumen.err.includes(`${url}\r`), `${url} missing from the debug output`);
      }
    });
    lumen.kill('SIGTERM');
    await ended(lumen, 10_000);
  }

  // --- a configured start page: the same navigations end there; the value is followed ----------
  {
    const { dirs, env } = startWith('configured', [
      ['frame', 'frame', `${maker}/site/StartPage.html`],
      ['frameQuery', 'frame', `${maker}/site/StartPage.html?lang=en`],
      ['startFetch', 'fetch', `${maker}/site/StartPage.html?fetched=1`],
      ['changed', 'gate'],
      ['frameChanged', 'frame', `${maker}/site/StartPage.html?lang=de`],
      ['foreign', 'gate'],
      ['frameForeign', 'frame', `${maker}/site/StartPage.html?lang=fr`],
      ['results', 'report'],
      ['restored', 'gate'],
      ['main', 'leave', `${maker}/site/StartPage.html?lang=en`],
    ]);
    setStartPage(dirs, env, `${maker}/site/configured.html`);
    seen.length = 0;
    const lumen = startLumen(dirs, env);
    await board.waitFor('poll-changed', 60_000);
    setStartPage(dirs, env, `${maker}/site/configured2.html`);
    await sleep(1500);  // the program follows the file's change on its own
    gatesOpen.add('changed');
    await board.waitFor('poll-foreign', 20_000);
    setStartPage(dirs, env, `${foreign}/forbidden.html`);
    await sleep(1500);
    gatesOpen.add('foreign');
    const results = await board.waitFor('results', 30_000);
    setStartPage(dirs, env, `${maker}/site/configured.html`);
    await sleep(1500);
    gatesOpen.add('restored');
    const main = await board.waitFor('main-configured', 20_000);

    check('in a frame, the start page route ends on the configured page, with and without a query', () => {
      assert.equal(results.frame, `arrived ${maker}/site/configured.html`);
      assert.equal(results.frameQuery, `arrived ${maker}/site/configured.html`);
      assert.ok(!seen.some((s) => s.includes('/site/StartPage.html') && !s.includes('fetched')),
                'the start page itself was loaded');
    });
    check('a fetch of the start page gets the configured page', () =>
      assert.equal(results.startFetch.url, `${maker}/site/configured.html`));
    check('a changed start page is followed while the program runs', () =>
      assert.equal(results.frameChanged, `arrived ${maker}/site/configured2.html`));
    check('a configured page outside the maker\'s sites is cancelled by the navigation filter', () => {
      assert.equal(results.frameForeign, 'none');
      assert.ok(!seen.some((s) => s.includes('/forbidden.html')), 'the foreign page was requested');
      assert.match(lumen.err, /navigation cancelled: http:\/\/127\.0\.0\.1:\d+\/forbidden\.html/);
    });
    check('the window itself ends on the configured page', () =>
      assert.deepEqual(main, { href: `${maker}/site/configured.html`, inFrame: false }));
    check('the debug output has both the start page route and the configured page it led to', () => {
      for (const url of [`${maker}/site/StartPage.html`, `${maker}/site/configured.html`, `${maker}/site/configured2.html`]) {
        assert.ok(lumen.err.includes(`${url}\r`), `${url} missing from the debug output`);
      }
    });
    lumen.kill('SIGTERM');
    const end = await ended(lumen, 10_000);
    check('SIGTERM ends the program with 0', () => assert.equal(end.code, 0));
  }
} catch (e) {
  fail(e.stack || String(e));
}

server.close();
h.finish('navigation');
