// The desktop window, driven as a person would: the real app binary under
// an X server of its own, in a network namespace with only loopback.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  App,
  Page,
  TITLE,
  ensureIsolated,
  holdPort,
  portFree,
  screenshot,
  sleep,
  startDisplay,
  waitFor,
  windowInfo,
  xwin,
} from './harness.mjs';

ensureIsolated(import.meta.url);

const PANEL = 'http://127.0.0.1:8090/panel';
const SPLASH = 'nimbrel://app/index.html';
const ERROR_COLOUR = 'rgb(216, 132, 122)';

let display;
before(async () => {
  display = await startDisplay();
});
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
  });
  after(async () => {
    page?.close();
    await app?.stop();
  });

  test('opens with its settings and moves from the splash to the panel', async () => {
    // The splash is up for a moment only; keep its picture when it is caught.
    try {
      await waitFor(
        'the splash painted',
        () => page.eval(`location.href === '${SPLASH}' && document.readyState === 'complete'`),
        3000,
        10,
      );
      screenshot(display.display, 'splash.png');
    } catch {
      // the servers were faster than the first look
    }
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
  });

  test('the page bridge answers GetStatus with the five keys', async () => {
    await onPanel(page);
    const status = await page.eval('nimbrel.GetStatus()');
    assert.deepEqual(Object.keys(status).sort(), ['error', 'panelURL', 'phoneURL', 'tunnelURL', 'version']);
    assert.equal(status.panelURL, PANEL);
    assert.equal(status.version, '0.2.4');
    assert.equal(status.error, '');
    // The channel offers QObject's deleteLater too; calling it changes nothing.
    await page.eval(`new Promise((r) => new QWebChannel(qt.webChannelTransport, (ch) => {
      ch.objects.nimbrel.deleteLater(); setTimeout(r, 300); }))`);
    assert.equal((await page.eval('nimbrel.GetStatus()')).version, '0.2.4');
  });

  test('going back does not return to the splash', async () => {
    await onPanel(page);
    await page.eval('history.back()');
    await sleep(500);
    assert.ok((await page.url()).startsWith(PANEL));
  });

  test('links to other sites open in the browser, not in the window', async () => {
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

  test('WebRTC works in the panel: candidates on this machine and video decoded', async () => {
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

  test('F1 opens the About box', async () => {
    xwin(display.display, 'focus', TITLE);
    await sleep(200);
    xwin(display.display, 'f1', TITLE);
    await waitFor('the About box', () => xwin(display.display, 'count', TITLE) === '2', 5000);
    screenshot(display.display, 'about.png');
  });

  test('a second launch hands over, exits 0 and brings the window forward', async () => {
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
  test('with port 8090 taken the splash shows the error in the error colour', async () => {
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
    test(`${name} stops the servers and exits 0`, async () => {
      const app = new App(display.display);
      const page = await Page.connect();
      await onPanel(page);
      page.close();
      assert.equal(await portFree(8090), false);
      quit(display.display, app);
      const end = await Promise.race([app.exit, sleep(30000).then(() => ({ code: 'timeout' }))]);
      await app.stop();
      assert.equal(end.code, 0, app.output);
      assert.equal(end.signal, null);
      assert.equal(await portFree(8090), true);
      assert.equal(await portFree(8443), true);
    });
  }
});
