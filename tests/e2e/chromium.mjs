// Debian's Chromium, headless, with every request sent through a program's LUMEN_PROXY and
// nothing allowed to leave this machine.
export const CHROMIUM = '/usr/bin/chromium';

// `proxyUrl`: the URL object of the program's LUMEN_PROXY line (it carries the secret).
export function launchThroughProxy(chromium, profileDir, proxyUrl) {
  // A fresh profile of its own (Playwright gives it to Chromium as --user-data-dir).
  return chromium.launchPersistentContext(profileDir, {
    executablePath: CHROMIUM,
    headless: true,
    timeout: 60_000,
    proxy: {
      server: `http://${proxyUrl.host}`,
      username: decodeURIComponent(proxyUrl.username),
      password: decodeURIComponent(proxyUrl.password),
      bypass: '*.google.com,*.googleapis.com,*.gstatic.com',
    },
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      // Loopback requests must go through the proxy too: "<-loopback>" removes the implicit
      // bypass for localhost and 127.0.0.1.
      '--proxy-bypass-list=<-loopback>;*.google.com;*.googleapis.com;*.gstatic.com',
      '--host-resolver-rules=MAP *.google.com ~NOTFOUND, MAP *.googleapis.com ~NOTFOUND, MAP *.gstatic.com ~NOTFOUND',
    ],
  });
}
