// The desktop window, driven as a person would: the real app binary under
// an X server of its own, in a network namespace with only loopback.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  App,
  Page,
  TITLE,
  ensureIsolated,
  fakeTunnelClient,
  freshDirs,
  holdPort,
  portFree,
  running,
  screenshot,
  sleep,
  startDisplay,
  waitFor,
  windowInfo,
  within,
  xwin,
} from './harness.mjs';

// Every step below has its own bound; the whole run ends within this.
ensureIsolated(import.meta.url, 240000);

const PANEL = 'http://127.0.0.1:8090/panel';
const SPLASH = 'nimbrel://app/index.html';
const ERROR_COLOUR = 'rgb(216, 132, 122)';
// A bound for each test and hook, behind the bounds of its own waits.
const STEP = { timeout: 60000 };

let display;
before(async () => {
  display = await startDisplay();
}, STEP);
after(() => display.stop());

async function onPanel(page) {
  await waitFor('the panel', async () => (await page.url()).startsWith(PANEL));
  await waitFor('the panel loaded', async () => (await page.eval('document.readyState')) === 'complete');
}

describe('a running window', () => {
  let app;
  let page;
  before(async () => {
    app = new App(display.display);
    page = await Page.connect();
  }, STEP);
  after(async () => {
    page?.close();
    await app?.stop();
  }, STEP);

  test('opens with its settings and moves from the splash to the panel', STEP, async () => {
    await onPanel(page);
    screenshot(display.display, 'panel.png');

    const info = windowInfo(display.display);
    assert.equal(info.width, 1080);
    assert.equal(info.height, 760);
    assert.equal(info.minWidth, 720);
    assert.equal(info.minHeight, 560);
    assert.equal(info.maxWidth, 0, 'no maximum size');
    assert.equal(info.mapped, 1);
    assert.equal(info.themeVariant, 'dark');
    assert.equal(await page.eval(`matchMedia('(prefers-color-scheme: dark)').matches`), true);
    assert.equal(xwin(display.display, 'count', TITLE), '1');
    // The launcher entry claims the window by its class.
    const entry = fs.readFileSync(path.join(process.env.NIMBREL_SOURCE_DIR, 'packaging', 'nimbrel.desktop'), 'utf8');
    assert.equal(info.class.split(',')[1], /^StartupWMClass=(.*)$/m.exec(entry)?.[1], `WM_CLASS ${info.class}`);
  });

  test('the page bridge answers GetStatus with the five keys', STEP, async () => {
    await onPanel(page);
    const status = await page.eval('nimbrel.GetStatus()');
    assert.deepEqual(Object.keys(status).sort(), ['error', 'panelURL', 'phoneURL', 'tunnelURL', 'version']);
    assert.equal(status.panelURL, PANEL);
    assert.equal(status.version, process.env.NIMBREL_VERSION);
    assert.equal(status.error, '');
    // The channel offers QObject's deleteLater too; calling it changes
    // nothing. A second channel takes the page's transport over, so the
    // status is asked through it; a reload gives the page its own again.
    const later = await page.eval(`new Promise((r) => new QWebChannel(qt.webChannelTransport, (ch) => {
      ch.objects.nimbrel.deleteLater();
      setTimeout(() => ch.objects.nimbrel.GetStatus().then(r), 300); }))`);
    assert.equal(later.version, process.env.NIMBREL_VERSION);
    await page.eval('window.beforeReload = true');
    await page.send('Page.reload');
    await waitFor('the reloaded panel', () => page.eval(`!window.beforeReload && document.readyState === 'complete'`), 15000);
    await waitFor('the bridge after the reload', async () => (await page.eval('nimbrel.GetStatus()', 2000)).version === process.env.NIMBREL_VERSION, 10000);
  });

  test('going back does not return to the splash', STEP, async () => {
    await onPanel(page);
    await page.eval('history.back()');
    await sleep(500);
    assert.ok((await page.url()).startsWith(PANEL));
  });

  test('the splash stays up until the panel has loaded', STEP, async () => {
    // The splash is up for a moment only at launch; holding the panel's
    // request while it is shown again gives its picture every time. (The
    // page does not run scripts for DevTools while its navigation is held.)
    await onPanel(page);
    await page.send('Fetch.enable', { patterns: [{ urlPattern: `${PANEL}*`, requestStage: 'Request' }] });
    try {
      const held = page.nextEvent('Fetch.requestPaused', (p) => p.request.url.startsWith(PANEL));
      await page.send('Page.navigate', { url: SPLASH });
      const request = await held;
      await sleep(500);
      const file = screenshot(display.display, 'splash.png');
      // The logo is on it, not just the background.
      const colours = Number(execFileSync('identify', ['-format', '%k', file], { encoding: 'utf8', timeout: 10000 }));
      assert.ok(colours > 500, `the splash picture has only ${colours} colours`);
      await page.send('Fetch.continueRequest', { requestId: request.requestId });
    } finally {
      await page.send('Fetch.disable');
    }
    await onPanel(page);
  });

  test('links to other sites open in the browser, not in the window', STEP, async () => {
    await onPanel(page);
    const cases = [
      ['a link', `(() => { const a = document.createElement('a'); a.href = 'https://example.org/enlace'; document.body.append(a); a.click(); })()`, 'https://example.org/enlace'],
      ['a new window', `window.open('https://example.org/ventana'); undefined`, 'https://example.org/ventana'],
      ['a script', `location.href = 'http://example.org/script'`, 'http://example.org/script'],
    ];
    for (const [name, js, url] of cases) {
      await page.eval(js);
      await waitFor(`${name} handed to the browser`, () => app.opened().includes(url), 5000);
      assert.ok((await page.url()).startsWith(PANEL), `${name}: the window stays on the panel`);
    }
    // Addresses that are not web pages go nowhere.
    await page.eval(`location.href = 'file:///etc/passwd'`);
    await sleep(300);
    assert.ok((await page.url()).startsWith(PANEL));
    assert.ok(!app.opened().includes('file:'));
  });

  test('WebRTC works in the panel: candidates on this machine and video decoded', STEP, async () => {
    await onPanel(page);
    // A receiving connection, like the panel's own: it must see an address
    // of this machine or it could never reach the hub.
    const candidates = await page.eval(`(async () => {
      const pc = new RTCPeerConnection();
      pc.addTransceiver('video', { direction: 'recvonly' });
      const found = [];
      pc.onicecandidate = (e) => e.candidate && found.push(e.candidate.candidate);
      const done = new Promise((r) => pc.addEventListener('icegatheringstatechange',
        () => pc.iceGatheringState === 'complete' && r()));
      await pc.setLocalDescription(await pc.createOffer());
      await Promise.race([done, new Promise((r) => setTimeout(r, 5000))]);
      pc.close();
      return found;
    })()`);
    assert.ok(candidates.some((c) => / 127\.0\.0\.1 \d+ typ host/.test(c)), candidates.join('\n'));

    // Two connections in the page, a canvas stream between them: frames
    // arrive and decode inside the engine.
    const frames = await page.eval(`(async () => {
      const canvas = Object.assign(document.createElement('canvas'), { width: 320, height: 240 });
      const ctx = canvas.getContext('2d');
      let n = 0;
      const paint = setInterval(() => { ctx.fillStyle = n++ % 2 ? '#d4a593' : '#12171f'; ctx.fillRect(0, 0, 320, 240); }, 33);
      const a = new RTCPeerConnection(), b = new RTCPeerConnection();
      a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
      b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
      const video = document.createElement('video');
      video.muted = true;
      b.ontrack = (e) => { video.srcObject = e.streams[0]; video.play(); };
      canvas.captureStream(30).getTracks().forEach((t) => a.addTrack(t, canvas.captureStream()));
      await a.setLocalDescription(await a.createOffer());
      await b.setRemoteDescription(a.localDescription);
      await b.setLocalDescription(await b.createAnswer());
      await a.setRemoteDescription(b.localDescription);
      const end = Date.now() + 10000;
      while (Date.now() < end && !(video.videoWidth > 0 && video.getVideoPlaybackQuality().totalVideoFrames > 5)) {
        await new Promise((r) => setTimeout(r, 100));
      }
      const q = { width: video.videoWidth, frames: video.getVideoPlaybackQuality().totalVideoFrames };
      clearInterval(paint); a.close(); b.close();
      return q;
    })()`);
    assert.equal(frames.width, 320);
    assert.ok(frames.frames > 5, JSON.stringify(frames));
  });

  test('F1 opens the About box', STEP, async () => {
    xwin(display.display, 'focus', TITLE);
    await sleep(200);
    xwin(display.display, 'f1', TITLE);
    await waitFor('the About box', () => xwin(display.display, 'count', TITLE) === '2', 5000);
    screenshot(display.display, 'about.png');
  });

  test('a second launch hands over, exits 0 and brings the window forward', STEP, async () => {
    xwin(display.display, 'unfocus');
    xwin(display.display, 'iconify', TITLE);
    await waitFor('the window minimised', () => windowInfo(display.display).mapped === 0, 5000);

    const second = app.launchAgain(['--desde', 'prueba']);
    console.log(`second launch: ${second.ms} ms`);
    assert.equal(second.code, 0, second.output);
    assert.match(second.output, /ya está abierto/);

    await waitFor('the window back', () => {
      const info = windowInfo(display.display);
      return info.mapped === 1 && info.focused === 1;
    }, 5000);
    await waitFor('the first copy to note it', () => app.output.includes('otra copia de Nimbrel WebRTC se abrió'), 5000);
    assert.equal(app.proc.exitCode, null, 'the first copy keeps running');
  });
});

describe('start-up errors', () => {
  test('with port 8090 taken the splash shows the error in the error colour', STEP, async () => {
    const holder = await holdPort(8090);
    const app = new App(display.display);
    let page;
    try {
      page = await Page.connect();
      await waitFor('the error', () => page.eval(`document.getElementById('msg')?.classList.contains('splash-error')`));
      const msg = await page.eval(`document.getElementById('msg').textContent`);
      assert.ok(msg.startsWith('no se pudo abrir 127.0.0.1:8090 (¿ya está en uso?): '), msg);
      assert.ok(msg.length > 'no se pudo abrir 127.0.0.1:8090 (¿ya está en uso?): '.length, msg);
      assert.equal(await page.eval(`getComputedStyle(document.getElementById('msg')).color`), ERROR_COLOUR);
      // The picture in the page's own font, once it has loaded.
      await page.eval('document.fonts.ready.then(() => true)');
      screenshot(display.display, 'splash-error.png');
      const status = await page.eval('nimbrel.GetStatus()');
      assert.equal(status.panelURL, '');
      assert.equal(status.error, msg);
      await sleep(1000);
      assert.equal(await page.url(), SPLASH, 'the window stays on the splash');
    } finally {
      page?.close();
      const end = await app.stop();
      holder.close();
      assert.equal(end.code, 0, app.output);
    }
  });
});

describe('quitting', () => {
  const ways = [
    ['the close button', (display) => xwin(display, 'close', TITLE)],
    ['SIGTERM', (display, app) => app.proc.kill('SIGTERM')],
    ['SIGINT', (display, app) => app.proc.kill('SIGINT')],
  ];
  for (const [name, quit] of ways) {
    test(`${name} runs the shutdown: tunnel client and servers stopped, exit 0`, STEP, async () => {
      const dirs = freshDirs();
      const app = new App(display.display, { dirs, env: { NIMBREL_CLOUDFLARED: fakeTunnelClient(dirs) } });
      const pidFile = path.join(dirs.root, 'tunnel.pid');
      let end;
      let tunnel;
      try {
        const page = await Page.connect();
        try {
          await onPanel(page);
          await waitFor('the tunnel address', async () => (await page.eval('nimbrel.GetStatus()', 2000)).tunnelURL, 20000);
        } finally {
          page.close();
        }
        tunnel = Number(fs.readFileSync(pidFile, 'utf8'));
        assert.ok(running(tunnel), 'the tunnel client runs');
        assert.equal(await portFree(8090), false);
        const quitAt = Date.now();
        quit(display.display, app);
        end = await within('the app to exit', app.exit, 30000);
        console.log(`${name}: exit after ${end.at - quitAt} ms, ${quitAt - app.startedAt} ms after launch`);
      } finally {
        await app.stop();
      }
      assert.equal(end.code, 0, app.output);
      assert.equal(end.signal, null);
      // Left running, the tunnel client would outlive the app.
      assert.equal(running(tunnel), false, 'the tunnel client ended with the app');
      assert.equal(await portFree(8090), true);
      assert.equal(await portFree(8443), true);
    });
  }
});
