// The phone page's scanner mode against the real app, in headless Chromium
// inside a loopback-only namespace. Chromium's fake camera plays a video the
// test makes: a QR code of plain text, then one of an address that is not a
// camera link, then the join link of the app's own slot QR code. The page
// must stay silent on the first, say so on the second and open the third.
// Debian's Chromium has no native barcode detector, so that path runs with
// a stand-in detector; the jsQR path runs with none and with one that does
// not know QR codes.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ensureLoopbackOnly, sourceDir, startApp } from './app.mjs';
import { launchChromium } from './chromium.mjs';
import { PHONE, PHONE_ARGS, openPanel, shot } from './phone_common.mjs';

ensureLoopbackOnly(import.meta.url);

const SHOTS = 'phone';
const FIXTURES = join(sourceDir, 'tests', 'fixtures', 'phone');
const AIM = 'Apunta al código que muestra el panel en la computadora.';
const FOREIGN = 'Ese código no es de una cámara de Nimbrel WebRTC.';
const FOUND = 'Cámara encontrada. Abriendo…';

// A Y4M video (10 fps, 480×480, two seconds per image) showing each PNG in
// turn, the code in the middle of a white frame.
function makeVideo(pngs, out) {
  const inputs = pngs.flatMap((p) => ['-loop', '1', '-framerate', '10', '-t', '2', '-i', p]);
  const chains = pngs.map((_, i) => `[${i}]scale=400:400:flags=neighbor,format=gray,pad=480:480:40:40:white,setsar=1[v${i}]`);
  const filter = `${chains.join(';')};${pngs.map((_, i) => `[v${i}]`).join('')}concat=n=${pngs.length}:v=1,format=yuv420p[out]`;
  const r = spawnSync('ffmpeg', ['-v', 'error', '-y', ...inputs, '-filter_complex', filter, '-map', '[out]', out]);
  assert.equal(r.status, 0, String(r.stderr));
}

// Page set-ups for the decoder paths (run before the page's own scripts).
const DETECTORS = {
  // A native detector stand-in: reads the video element it is given, the
  // way the browser's own does; jsQR stays out of the page's globals so
  // that a fallback load would show.
  native: () => {
    let decode;
    fetch('/jsqr.js').then((r) => r.text()).then((code) => {
      const module = { exports: {} };
      new Function('module', 'exports', code)(module, module.exports);
      decode = module.exports;
    });
    const canvas = document.createElement('canvas');
    window.BarcodeDetector = class {
      constructor({ formats }) {
        if (!formats.includes('qr_code')) throw new TypeError('formato');
      }
      async detect(video) {
        if (!decode) return [];
        canvas.width = video.videoWidth;
        canvas.height = video.videoHeight;
        const ctx = canvas.getContext('2d', { willReadFrequently: true });
        ctx.drawImage(video, 0, 0);
        const found = decode(ctx.getImageData(0, 0, canvas.width, canvas.height).data, canvas.width, canvas.height);
        return found ? [{ rawValue: found.data, format: 'qr_code' }] : [];
      }
    };
  },
  none: () => {
    delete window.BarcodeDetector;
  },
  // A browser whose detector knows other formats only.
  noQr: () => {
    window.BarcodeDetector = class {
      constructor() {
        throw new TypeError('qr_code no está soportado');
      }
    };
  },
};

describe('phone scanner mode', { timeout: 300000 }, () => {
  let dir;
  let app;
  let browser;
  let link;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'nimbrel-scan-'));
    app = await startApp(dir);
    // The fake camera reads its file when a page first opens it: the video
    // is made below, once the slot's QR code is known.
    const video = join(dir, 'qr.y4m');
    browser = await launchChromium(join(dir, 'chromium'), PHONE,
      [...PHONE_ARGS, `--use-file-for-fake-video-capture=${video}`]);
    const { panel, slots } = await openPanel(browser, app, 1);
    link = slots[0].url;
    const png = join(dir, 'join-qr.png');
    writeFileSync(png, Buffer.from(slots[0].qr.replace(/^data:image\/png;base64,/, ''), 'base64'));
    makeVideo([join(FIXTURES, 'text-qr.png'), join(FIXTURES, 'foreign-qr.png'), png], video);
    // Join links name the tunnel's public host: answer them here, as the
    // tunnel would, with a page that only says where it is.
    await browser.route((u) => u.hostname.endsWith('.trycloudflare.com'), (route) =>
      route.fulfill({ contentType: 'text/html', body: '<title>enlace abierto</title>' }));
    await panel.close();
  });

  after(async () => {
    await browser?.close();
    const code = await app?.stop();
    rmSync(dir, { recursive: true, force: true });
    assert.equal(code, 0, app?.log.join('\n'));
  });

  // Opens the scanner with `detector` set up and resolves with the page and
  // the scanner hint's texts as they change.
  const openScanner = async (detector) => {
    const page = await browser.newPage();
    const hints = [];
    await page.exposeFunction('recordHint', (text) => {
      if (hints.at(-1) !== text) hints.push(text);
    });
    await page.addInitScript(DETECTORS[detector]);
    await page.addInitScript(() => addEventListener('DOMContentLoaded', () => {
      const hint = document.getElementById('scanHint');
      window.recordHint(hint.textContent);
      new MutationObserver(() => window.recordHint(hint.textContent))
        .observe(hint, { childList: true, characterData: true, subtree: true });
    }));
    await page.goto(`${app.phoneOrigin}/join`);
    return { page, hints };
  };

  for (const [detector, usesJsQR] of [['native', false], ['none', true], ['noQr', true]]) {
    it(`reads the panel's QR code and opens its link (${detector} detector)`, async () => {
      const { page, hints } = await openScanner(detector);
      await page.waitForFunction(() => document.getElementById('scanOff').hidden);
      assert.equal(await page.isVisible('#scanMode'), true);
      assert.equal(await page.isVisible('#camMode'), false);
      assert.equal(await page.isVisible('#scanRetry'), false);
      if (detector === 'native') await shot(page, SHOTS, 'scanner');
      const loadedJsQR = await page.evaluate(() => !!document.querySelector('script[src="/jsqr.js"]'));
      assert.equal(loadedJsQR, usesJsQR);
      await page.waitForURL((u) => u.hostname.endsWith('.trycloudflare.com'), { timeout: 30000 });
      assert.equal(page.url(), link);
      // Plain text says nothing; the other address does, and reading goes on.
      assert.deepEqual(hints, [AIM, FOREIGN, FOUND]);
      await page.close();
    });
  }

  // Start failures: the overlay says "Sin cámara", the retry button shows,
  // and the hint depends on the failure.
  const REFUSED = 'Permite el uso de la cámara para leer el QR. Si no aparece el permiso, ábrelo con la cámara del teléfono: el enlace se abre aquí solo.';
  const GENERAL = 'No se pudo abrir la cámara. Escanea el QR con la cámara del teléfono: el enlace se abre aquí solo.';
  for (const { name, error, blockJsQR, hint } of [
    { name: 'permission', error: 'NotAllowedError', hint: REFUSED },
    { name: 'busy-camera', error: 'NotReadableError', hint: GENERAL },
    { name: 'no-jsqr', blockJsQR: true, hint: GENERAL },
  ]) {
    it(`a failed start shows "Sin cámara" and a retry (${name})`, async () => {
      const page = await browser.newPage();
      if (blockJsQR) {
        await page.addInitScript(DETECTORS.none);
        await page.route('**/jsqr.js', (route) => route.abort());
      } else {
        // The first request fails as the browser would; the retry is let through.
        await page.addInitScript((err) => {
          const real = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
          let calls = 0;
          navigator.mediaDevices.getUserMedia = (c) =>
            (calls++ === 0 ? Promise.reject(new DOMException('no', err)) : real(c));
        }, error);
      }
      await page.goto(`${app.phoneOrigin}/join`);
      await page.waitForFunction(() => !document.getElementById('scanRetry').hidden);
      const s = await page.evaluate(() => ({
        off: document.getElementById('scanOff').textContent,
        hint: document.getElementById('scanHint').textContent,
        camera: document.getElementById('scanVideo').srcObject,
      }));
      assert.deepEqual(s, { off: 'Sin cámara', hint, camera: null });
      if (name === 'permission') await shot(page, SHOTS, 'scanner-refused');
      if (!blockJsQR) {
        await page.click('#scanRetry');
        await page.waitForFunction(() => document.getElementById('scanOff').hidden);
        assert.equal(await page.isVisible('#scanRetry'), false);
        assert.equal(await page.textContent('#scanHint'), AIM);
      }
      await page.close();
    });
  }

  it('a second start releases the first camera; stop empties the video', async () => {
    const page = await browser.newPage();
    await page.addInitScript(DETECTORS.none);
    await page.goto(`${app.phoneOrigin}/join`);
    await page.waitForFunction(() => document.getElementById('scanOff').hidden);
    const s = await page.evaluate(async () => {
      const video = document.getElementById('scanVideo');
      const first = video.srcObject;
      await NimbrelScan.start(video, () => false);
      const second = video.srcObject;
      const firstEnded = first.getTracks().every((t) => t.readyState === 'ended');
      const secondLive = second.getTracks().every((t) => t.readyState === 'live');
      NimbrelScan.stop();
      NimbrelScan.stop();
      return { firstEnded, secondLive, secondEnded: second.getTracks().every((t) => t.readyState === 'ended'), empty: video.srcObject === null };
    });
    assert.deepEqual(s, { firstEnded: true, secondLive: true, secondEnded: true, empty: true });
    await page.close();
  });
});
