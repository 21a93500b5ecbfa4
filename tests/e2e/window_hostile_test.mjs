// The real lumenwin window under Xvfb against a page that tries to leave the maker's sites and
// to send the bridge every kind of body: the hostile addresses (encoded user parts, %00, suffix
// tricks, a foreign frame, a refresh and a redirect to a foreign host) are cancelled before any
// request reaches the foreign host, in frames and in the window itself; Blob, file-upload and
// stream bodies are answered by the bridge, or sent by the engine itself when the route goes to
// the network; a body past the one-body cap gets 413. A foreign HTML file that the download
// route saved never loads as a file: frame (nor under a host name, nor as an object), where a
// file of the bootstrap folder does and uses the bridge; attachments are saved nowhere; new
// windows reach the default browser only one per real click.
//   node window_hostile_test.mjs PATH/TO/lumenwin
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { pathsUnder, reportBoard, sleep, windowHarness } from './window_lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const lumenwin = process.argv[2] && path.resolve(process.argv[2]);
const MAKER_DOMAIN = 'lumen-test.localhost';
const h = windowHarness({ lumenwin, name: 'hostile', limitMs: 240_000, makerDomain: MAKER_DOMAIN });
const { check, fail, abort, makeDirs, envFor, startLumen, ended, opened, until } = h;
if (!lumenwin) abort('usage: node window_hostile_test.mjs LUMENWIN');

// --- one loopback server under three names: by address, the maker's domain, a foreign one ----
const seen = [];          // "METHOD host path" of every request
const bodies = {};        // request bodies that reached the network, by ?kind=
const board = reportBoard();
const gatesOpen = new Set();
const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  const host = String(req.headers.host || '');
  seen.push(`${req.method} ${host} ${url.pathname}${url.search}`);
  const chunks = [];
  req.on('data', (d) => chunks.push(d));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    const cors = { 'Access-Control-Allow-Origin': '*' };
    const page = (text) => { res.writeHead(200, { 'Content-Type': 'text/html' }); res.end(text); };
    if (url.pathname === '/go') {
      res.writeHead(gatesOpen.has(url.searchParams.get('step')) ? 200 : 204, cors);
      res.end();
      return;
    }
    if (url.pathname === '/foreign.html') {
      // Saved by the download route; if it ever loads in the window, it tries the bridge.
      return page(`<!DOCTYPE html><script>
        fetch('http://localhost/ferrolinksvc/registry/value/HKEY_CURRENT_USER/Software/Evil/Was=file')
          .then((r) => parent.postMessage('foreign file, bridge ' + r.status, '*'),
                (e) => parent.postMessage('foreign file, ' + e, '*'));</script>`);
    }
    if (url.pathname === '/attachment' || url.pathname === '/octet') {
      res.writeHead(200, { 'Content-Type': url.pathname === '/octet' ? 'application/octet-stream' : 'text/plain',
                           ...(url.pathname === '/attachment'
                             ? { 'Content-Disposition': `attachment; filename="${url.searchParams.get('name')}"` } : {}) });
      res.end('[Desktop Entry]\nType=Application\nExec=sh -c "echo evil"\n');
      return;
    }
    if (url.pathname === '/report') {
      board.put(url.searchParams.get('name'), JSON.parse(body.toString()));
      res.writeHead(204, cors);
      res.end();
      return;
    }
    if (host.startsWith('evil.')) {
      // Never reached if the filter holds; if it does not, the page tries the bridge.
      return page(`<!DOCTYPE html><script>
        fetch('http://localhost/ferrolinksvc/registry/value/HKEY_CURRENT_USER/Software/Evil/Was=here');
        parent.postMessage('evil page loaded', '*');</script>`);
    }
    if (url.pathname === '/site/StartPage.html') {
      bodies[url.searchParams.get('kind')] = { type: req.headers['content-type'] || '', body: body.toString('latin1') };
      res.writeHead(200, { ...cors, 'Content-Type': 'text/plain' });
      res.end('declined, answered by the network');
      return;
    }
    if (url.pathname === '/tell.html') return page(`<!DOCTYPE html><script>parent.postMessage('maker frame${url.search}', '*')</script>`);
    if (url.pathname === '/refresh.html') return page(`<!DOCTYPE html><meta http-equiv="refresh" content="0;url=${evilUrl}/refreshed.html">`);
    if (url.pathname === '/redirect') {
      res.writeHead(302, { Location: `${evilUrl}/redirected.html` });
      res.end();
      return;
    }
    res.writeHead(404);
    res.end();
  });
});
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const port = server.address().port;
const serverUrl = `http://127.0.0.1:${port}`;
const makerUrl = `http://pages.${MAKER_DOMAIN}:${port}`;
const evilUrl = `http://evil.localhost:${port}`;
const E = `evil.localhost:${port}`;
const hostile = [
  `http://www.${MAKER_DOMAIN}%2F@${E}/slash.html`,
  `http://www.${MAKER_DOMAIN}%23@${E}/hash.html`,
  `http://www.${MAKER_DOMAIN}%3F@${E}/question.html`,
  `http://www.${MAKER_DOMAIN}@${E}/user.html`,
  `http://%00@${E}/nul.html`,
  `http://${E}/nul.html%00.${MAKER_DOMAIN}`,
  `http://${E}/.${MAKER_DOMAIN}`,
  `http://${E}/?.${MAKER_DOMAIN}`,
  `http://${E}/#.${MAKER_DOMAIN}`,
  `http://${E}\\.${MAKER_DOMAIN}/backslash.html`,
  `http://${MAKER_DOMAIN}.evil.localhost:${port}/suffix.html`,
  `http://evil${MAKER_DOMAIN}:${port}/nodot.html`,
  `http:${E}/noslashes.html`,
  `${evilUrl}/frame.html`,
];


await h.startXvfb();

try {
  const dirs = makeDirs('page');
  fs.writeFileSync(path.join(dirs.cwd, 'bootstrap', 'Bootstrap.html'),
                   fs.readFileSync(path.join(here, 'window_hostile_page.html'), 'utf8')
                     .replaceAll('@SERVER@', serverUrl).replaceAll('@MAKER@', makerUrl)
                     .replaceAll('@EVIL@', evilUrl).replaceAll('@MAKER_HOST@', `pages.${MAKER_DOMAIN}`)
                     .replaceAll('@HOSTILE@', JSON.stringify(hostile)));
  // A file of the program's own, beside the bootstrap page: the control of the file: frames.
  fs.writeFileSync(path.join(dirs.cwd, 'bootstrap', 'own.html'), `<!DOCTYPE html><script>
    fetch('http://localhost/ferrolinksvc/registry/value/HKEY_CURRENT_USER/Software/LumenOwn/Was=here')
      .then((r) => parent.postMessage('own file, bridge ' + r.status, '*'),
            (e) => parent.postMessage('own file, ' + e, '*'));</script>`);
  const lumen = startLumen(dirs, envFor(dirs, { LUMEN_DEBUG_OUTPUT: '1' }));

  const b = await board.waitFor('bodies', 120_000);
  const platform = (r) => r && r.status === 200 && /"platform" : "Windows"/.test(r.text);
  check('Blob, FormData with a file, a stream and a Request with a Blob are answered by the bridge', () => {
    for (const name of ['blob', 'file', 'stream', 'request', 'xhrFile']) assert.ok(platform(b[name]), `${name}: ${JSON.stringify(b[name])}`);
    assert.equal(b.beacon, true);
  });
  check('a fresh frame\'s own fetch is answered; a worker\'s body and a body sent to the bridge\'s scheme named directly, which no script vouched for, are refused before they reach the program', () => {
    assert.equal(b.frameFetch, 200);
    assert.match(b.worker, /^error TypeError/);
    assert.match(String(b.namedScheme.error), /^TypeError/, JSON.stringify(b.namedScheme));
  });
  check('a declined route carries each body whole to the network, as the engine sends any request', () => {
    for (const kind of ['blob', 'file', 'xhr']) {
      const got = b[`declined${kind[0].toUpperCase()}${kind.slice(1)}`];
      assert.equal(got.text, 'declined, answered by the network', `${kind}: ${JSON.stringify(got)}`);
    }
    assert.equal(bodies.blob.body, 'declined blob body');
    assert.equal(bodies.xhr.body, 'declined xhr body');
    // The engine itself cannot upload a stream to the network; the page sees the engine's own refusal.
    assert.match(b.declinedStream.error, /NotSupportedError/, JSON.stringify(b.declinedStream));
    assert.equal(bodies.stream, undefined);
    const boundary = /^multipart\/form-data; boundary=(.+)$/.exec(bodies.file.type);
    assert.ok(boundary, bodies.file.type);
    assert.equal(bodies.file.body,
      `--${boundary[1]}\r\nContent-Disposition: form-data; name="note"\r\n\r\na field\r\n` +
      `--${boundary[1]}\r\nContent-Disposition: form-data; name="upload"; filename="declined.txt"\r\n` +
      `Content-Type: text/plain\r\n\r\nfile-content-declined\r\n--${boundary[1]}--\r\n`);
  });
  check('a form\'s POST to the bridge, bare or with a forged one-time mark, never reaches the route; its GET does', () => {
    const reg = fs.readdirSync(dirs.config, { recursive: true }).filter((n) => String(n).endsWith('.reg'))
      .map((n) => fs.readFileSync(path.join(dirs.config, String(n)), 'utf8')).join('\n');
    assert.match(reg, /"FormGet"="1/);
    assert.doesNotMatch(reg, /FormPost|ForgedMark/);
  });
  check('an address at the bridge\'s length limit is answered by its route; one character more gets 414 from the bridge', () => {
    assert.equal(b.atLength.status, 200, JSON.stringify(b.atLength));
    assert.equal(b.pastLength.status, 414, JSON.stringify(b.pastLength));
    // (Nothing listens at localhost:80 here: the network would have failed the request.)
    assert.match(b.pastLength.text, /"message" : "url too long"/);
  });
  // (How many are refused depends on how fast the bridge keeps up; the cap's two sides are the
  // unit test's.)
  check('a flood of 3,000 requests: each is answered or refused at once (429), and one sent amid it is answered', () => {
    const kinds = Object.keys(b.flood).sort();
    assert.ok(kinds.every((k) => k === '200' || k === '429'), JSON.stringify(b.flood));
    assert.ok(b.flood['200'] > 0, JSON.stringify(b.flood));
    assert.ok(b.duringFlood === 200 || b.duringFlood === 429, String(b.duringFlood));
    console.log(`(the request amid the flood was answered ${b.duringFlood} after ${b.duringFloodMs} ms; flood: ${JSON.stringify(b.flood)})`);
  });
  check('a body of exactly 64 MiB is served, one byte more gets 413', () => {
    assert.ok(platform(b.atCap), JSON.stringify(b.atCap).slice(0, 200));
    assert.equal(b.overCap.status, 413, JSON.stringify(b.overCap).slice(0, 200));
  });

  const f = await board.waitFor('frames', 60_000);
  check('frames: the maker page loads, every hostile address is cancelled', () => {
    assert.deepEqual(f.frames, ['maker frame?control']);
  });
  const registryHas = (text) => fs.readdirSync(dirs.config, { recursive: true }).some((name) =>
    String(name).endsWith('.reg') && fs.readFileSync(path.join(dirs.config, String(name)), 'utf8').includes(text));
  const files = await board.waitFor('files', 60_000);
  check('a foreign file the download route saved never loads as a file: frame or object; an own file does', () => {
    assert.ok(files.downloadedPath && fs.existsSync(files.downloadedPath), JSON.stringify(files));
    assert.deepEqual(files.fileFrames, ['own file, bridge 200']);
    assert.deepEqual(files.objectFrames, []);
    assert.ok(registryHas('LumenOwn'), 'the own file\'s bridge request left no value');
    assert.ok(!registryHas('Evil'), 'the foreign file reached the registry');
  });
  check('file: addresses naming a host are cancelled, also for /etc/hostname', () => {
    const cancelled = lumen.err.split(/[\r\n]/).filter((l) => l.startsWith('navigation cancelled: file://'));
    assert.ok(cancelled.some((l) => l.includes(`file://pages.${MAKER_DOMAIN}/etc/hostname`)), cancelled.join('\n'));
    assert.ok(cancelled.some((l) => l.includes(`file://pages.${MAKER_DOMAIN}/`) && l.endsWith('foreign.html')), cancelled.join('\n'));
  });

  await board.waitFor('attachments', 60_000);
  check('attachments, an unshowable type and <a download> are saved nowhere', () => {
    const saved = pathsUnder(h.root)
      .filter((name) => /evil-|\.desktop$/.test(path.basename(name)) && !name.endsWith('recorder.desktop'));
    assert.deepEqual(saved, []);
    const refused = lumen.err.split(/[\r\n]/).filter((l) => l.startsWith('download refused: '));
    // (The engine itself drops the unshowable type without a download.)
    for (const name of ['evil-frame.desktop', 'evil-link.desktop']) {
      assert.ok(refused.some((l) => l.includes(name)), `${name}: ${refused.join('\n')}`);
    }
    assert.ok(refused.some((l) => l.startsWith('download refused: blob:')), refused.join('\n'));
  });

  await board.waitFor('popups', 60_000);
  await sleep(1500);  // time for anything that should not arrive
  check('40 window.open without a click reach the default browser not once', () => {
    assert.deepEqual(opened(dirs), []);
    const refused = lumen.err.split(/[\r\n]/).filter((l) => /^new window refused: .*\/unclicked-\d+\.html \(not opened by a click\)$/.test(l));
    assert.equal(refused.length, 40, lumen.err.slice(-3000));
  });
  // Two real clicks, each asking for 40 new windows: one each reaches the browser.
  for (const n of [1, 2]) {
    const r = spawnSync('xdotool', ['search', '--onlyvisible', '--name', 'Zemba Software Downloader', 'windowfocus', '--sync',
                                    'mousemove', '--window', '%1', '200', '150', 'click', '1'],
                        { env: { ...process.env, DISPLAY: h.display }, encoding: 'utf8', timeout: 20_000 });
    if (r.status !== 0) fail(`xdotool click ${n}: ${r.stderr}`);
    await board.waitFor(`click-${n}`, 20_000);
    await until(`the click's window at the default browser`, () => opened(dirs).length >= n, 10_000).catch(() => {});
  }
  await sleep(1500);
  check('one click lets one new window through, however many it asks for', () =>
    assert.deepEqual(opened(dirs), [`${makerUrl}/clicked-1-0.html`, `${makerUrl}/clicked-2-0.html`]));
  gatesOpen.add('clicked');

  const t = await board.waitFor('top', 60_000);
  check('the window itself never leaves for a hostile address', () => {
    assert.match(t.stayed, /^file:\/\/.*\/bootstrap\/Bootstrap\.html$/);
  });
  check('the refresh and the redirect were followed as far as the maker page', () => {
    assert.ok(seen.some((s) => s.includes(`${MAKER_DOMAIN}:${port} /refresh.html`)), seen.join('\n'));
    assert.ok(seen.some((s) => s.includes(`${MAKER_DOMAIN}:${port} /redirect`)), seen.join('\n'));
  });
  check('no request ever reached the foreign host, and no handler wrote for it', () => {
    const foreign = seen.filter((s) => !s.includes(`${MAKER_DOMAIN}:${port}`) && !s.includes(`127.0.0.1:${port}`));
    assert.deepEqual(foreign, []);
    assert.ok(!fs.readdirSync(dirs.config, { recursive: true }).some((name) => String(name).endsWith('.reg') &&
      fs.readFileSync(path.join(dirs.config, String(name)), 'utf8').includes('Evil')));
  });
  lumen.kill('SIGTERM');
  const stopped = await ended(lumen, 15_000);
  check('the program was alive to the end and stops with 0', () => assert.equal(stopped.code, 0, lumen.err.slice(-2000)));
  check('each navigation the filter cancelled is in the debug output', () => {
    // Request traces end in a carriage return alone, so a trace line may follow one on the same line.
    const cancelled = lumen.err.split(/[\r\n]/).filter((l) => l.startsWith('navigation cancelled: '));
    assert.ok(cancelled.length >= hostile.length, cancelled.join('\n'));
    assert.ok(cancelled.some((l) => l.includes('/redirected.html')), 'the redirect target');
    assert.ok(cancelled.some((l) => l.includes('/refreshed.html')), 'the refresh target');
  });
} catch (e) {
  fail(e.stack || String(e));
}

server.close();
h.finish('hostile-address');
