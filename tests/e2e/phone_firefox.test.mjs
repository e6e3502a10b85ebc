// The phone camera page in Firefox ESR (phones run it too) against the real
// app (nimbrel --headless with the fake tunnel client), in a namespace of
// its own. The phone loads the page from the phone server over HTTPS and
// publishes Firefox's fake camera (VP8: Firefox offers no H.264 here); a
// stand-in panel, the raw test page in the same Firefox, decodes it through
// the hub. One app and one browser serve every step, in order.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ensureOwnNamespace, startApp } from './app.mjs';
import { addDefaultRoute, launchFirefox } from './firefox.mjs';
import { cameraState, decoded, liveCamera, openPanel, shot } from './phone_common.mjs';

// The test adds a veth pair and, for a while, drops UDP: never in a
// namespace that other tests share.
ensureOwnNamespace(import.meta.url);
addDefaultRoute();

const SHOTS = 'phone';
const TAKEN = 'esa cámara ya está conectada desde otro celular';

function waitStatus(page, status, timeout = 30000) {
  return page.waitForFunction((s) => document.getElementById('status')?.textContent === s,
    { timeout, polling: 50 }, status);
}

// UDP inside this namespace dropped (or let through again): the signalling
// (TCP) goes on while no media path can form.
function dropUdp(on) {
  if (on) {
    execFileSync('nft', ['-f', '-'], {
      input: 'table inet nimbrel_drop {\n chain out {\n  type filter hook output priority 0;\n  meta l4proto udp drop\n }\n}\n',
    });
  } else {
    execFileSync('nft', ['delete', 'table', 'inet', 'nimbrel_drop']);
  }
}

describe('phone camera page in Firefox', { timeout: 240000 }, () => {
  let dir;
  let app;
  let browser;
  let panel;
  let slots;
  let phoneA;
  let camA;
  // Uncaught errors of the phone pages: Firefox must run the page cleanly.
  const pageErrors = [];

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'nimbrel-firefox-'));
    app = await startApp(dir);
    browser = await launchFirefox(join(dir, 'firefox'));
    ({ panel, slots } = await openPanel(browser, app, 2));
  });

  after(async () => {
    await browser?.close();
    const code = await app?.stop();
    rmSync(dir, { recursive: true, force: true });
    assert.equal(code, 0, app?.log.join('\n'));
    assert.deepEqual(pageErrors, []);
  });

  // A phone-sized page (Firefox's driver ignores the touch and mobile flags).
  const phonePage = async () => {
    const page = await browser.newPage();
    // Firefox reports a failed ICE attempt there too: the failure step's own.
    page.on('pageerror', (e) => {
      if (!e.message.startsWith('WebRTC: ICE failed')) pageErrors.push(e.message);
    });
    await page.setViewport({ width: 390, height: 844, deviceScaleFactor: 3 });
    return page;
  };

  const openPhone = async (link) => {
    const page = await phonePage();
    await page.goto(app.toPhone(link));
    return page;
  };

  it('publishes the camera: "Cámara lista", "Conectar", "Transmitiendo" and frames at the panel', async (t) => {
    phoneA = await openPhone(slots[0].url);
    await waitStatus(phoneA, 'Cámara lista');
    const idle = await cameraState(phoneA);
    assert.deepEqual(idle, {
      label: 'Cámara', status: 'Cámara lista', tally: 'idle', hint: 'Presiona Conectar para enviar el video al panel.',
      stats: '', go: 'Conectar', goDisabled: false, toggle: 'Apagar cámara', toggleDisabled: false, lensDisabled: false,
    });
    await shot(phoneA, SHOTS, 'firefox-camera-idle');

    await phoneA.click('#go');
    await waitStatus(phoneA, 'Transmitiendo');
    await phoneA.waitForFunction(() => /^\d+×\d+ · \d+ fps · \d+\.\d Mb\/s$/.test(document.getElementById('sendStats').textContent),
      { timeout: 15000, polling: 100 });
    const live = await cameraState(phoneA);
    assert.equal(live.label, 'Cámara 1');
    assert.equal(live.tally, 'live');
    assert.equal(live.hint, 'El panel ya debería mostrar esta cámara.');
    assert.equal(live.go, 'Conectado');
    assert.equal(live.goDisabled, true);
    assert.equal(live.lensDisabled, true);
    const sent = await phoneA.evaluate(async () => {
      const s = pc.getSenders().find((x) => x.track);
      const codecs = [];
      (await pc.getStats()).forEach((r) => {
        if (r.type === 'codec') codecs.push(r.mimeType);
      });
      return { maxBitrate: s.getParameters().encodings[0].maxBitrate, codecs };
    });
    t.diagnostic(`línea de estadísticas: ${live.stats}; códecs: ${sent.codecs.join(', ')}`);
    assert.equal(sent.maxBitrate, 2500000);

    camA = await liveCamera(panel, 'cam1');
    await decoded(panel, camA, 30);
    await shot(phoneA, SHOTS, 'firefox-camera-live');
  });

  it('refuses a second phone on the same link while the first keeps publishing', async () => {
    const before = await decoded(panel, camA);
    const phoneB = await openPhone(slots[0].url);
    await waitStatus(phoneB, 'Cámara lista');
    await phoneB.click('#go');
    await waitStatus(phoneB, 'Conexión rechazada');
    const refused = await cameraState(phoneB);
    assert.equal(refused.hint, TAKEN);
    assert.equal(refused.go, 'Reintentar');
    assert.equal(refused.goDisabled, false);
    assert.equal(refused.tally, 'error');
    await shot(phoneB, SHOTS, 'firefox-refused');
    await phoneB.close();
    await decoded(panel, camA, before.frames + 30);
    assert.equal((await cameraState(phoneA)).status, 'Transmitiendo');
  });

  it('reads the panel\'s QR code with jsQR (Firefox has no native detector) and opens its link', async () => {
    const page = await phonePage();
    // The camera films the slot's QR code once the test says so: a canvas
    // stream stands in for Firefox's fake camera, which only shows plain
    // colours.
    await page.evaluateOnNewDocument((qr) => {
      // Documents without a camera (about:blank) are left alone.
      if (!navigator.mediaDevices) return;
      navigator.mediaDevices.getUserMedia = async () => {
        const img = new Image();
        img.src = qr;
        await img.decode();
        const canvas = document.createElement('canvas');
        canvas.width = 480;
        canvas.height = 480;
        const ctx = canvas.getContext('2d');
        ctx.imageSmoothingEnabled = false;
        const draw = () => {
          ctx.fillStyle = '#fff';
          ctx.fillRect(0, 0, 480, 480);
          if (window.showQr) ctx.drawImage(img, 40, 40, 400, 400);
        };
        draw();
        setInterval(draw, 100);
        return canvas.captureStream(10);
      };
    }, slots[1].qr);
    // Join links name the tunnel's public host: answer them here, as the
    // tunnel would, with a page that only says where it is.
    await page.setRequestInterception(true);
    page.on('request', (req) => {
      if (new URL(req.url()).hostname.endsWith('.trycloudflare.com')) {
        req.respond({ contentType: 'text/html', body: '<title>enlace abierto</title>' });
      } else {
        req.continue();
      }
    });
    await page.goto(`${app.phoneOrigin}/join`);
    await page.waitForFunction(() => document.getElementById('scanOff').hidden, { polling: 100 });
    assert.equal(await page.evaluate(() => typeof window.BarcodeDetector), 'undefined');
    assert.equal(await page.evaluate(() => !!document.querySelector('script[src="/jsqr.js"]')), true);
    await shot(page, SHOTS, 'firefox-scanner');
    await page.evaluate(() => { window.showQr = true; });
    await page.waitForFunction(() => document.title === 'enlace abierto', { timeout: 30000, polling: 100 });
    assert.equal(page.url(), slots[1].url);
    await page.close();
  });

  it('shows "Conexión fallida" when no media path forms, and "Reconectar" publishes once it can', async (t) => {
    // No other media may run while UDP is dropped.
    await phoneA.close();
    await panel.evaluate((id) => window.waitMsg((m) => m.type === 'peer-left' && m.id === id, 30000), camA);
    const phone = await openPhone(slots[1].url);
    await waitStatus(phone, 'Cámara lista');
    dropUdp(true);
    let state;
    try {
      const start = Date.now();
      await phone.click('#go');
      await waitStatus(phone, 'Conexión fallida', 90000);
      t.diagnostic(`de Conectar a Conexión fallida: ${Date.now() - start} ms`);
      state = await cameraState(phone);
    } finally {
      dropUdp(false);
    }
    assert.equal(state.tally, 'error');
    assert.equal(state.hint, 'La señalización funciona, pero la red no permite transportar el video. Prueba con otra red o revisa el túnel.');
    assert.equal(state.go, 'Reconectar');
    assert.equal(state.goDisabled, false);
    assert.equal(state.lensDisabled, true);
    await shot(phone, SHOTS, 'firefox-failed');

    await phone.click('#go');
    await waitStatus(phone, 'Transmitiendo');
    await decoded(panel, await liveCamera(panel, 'cam2'), 30);
  });
});
