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
import { ensureLoopbackOnly, startApp } from './app.mjs';
import { addDefaultRoute, launchFirefox } from './firefox.mjs';
import { cameraState, decoded, liveCamera, openPanel, shot } from './phone_common.mjs';

ensureLoopbackOnly(import.meta.url);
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
      input: 'table inet nimbrel_drop { chain out { type filter hook output priority 0; meta l4proto udp drop; } }\n',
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

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'nimbrel-firefox-'));
    app = await startApp(dir, { stun: process.env.NIMBREL_TEST_STUN ?? '' });
    browser = await launchFirefox(join(dir, 'firefox'));
    ({ panel, slots } = await openPanel(browser, app, 2));
  });

  after(async () => {
    await browser?.close();
    const code = await app?.stop();
    rmSync(dir, { recursive: true, force: true });
    assert.equal(code, 0, app?.log.join('\n'));
  });

  const openPhone = async (link) => {
    const page = await browser.newPage();
    await page.setViewport({ width: 390, height: 844, deviceScaleFactor: 3 });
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
});
