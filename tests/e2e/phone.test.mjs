// The phone camera page against the real app (nimbrel --headless with the
// fake tunnel client), in headless Chromium with a phone-sized touch context
// inside a loopback-only namespace. The phone loads the page from the phone
// server over HTTPS, as it would through the tunnel; a stand-in panel on the
// local server sets the slots and decodes what the phones publish. One app
// and one browser serve every step, in order: the steps build on each other
// (the service worker installed by the first visit serves the last ones).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ensureLoopbackOnly, poll, startApp } from './app.mjs';
import { launchChromium } from './chromium.mjs';
import { PHONE, PHONE_ARGS, cameraState, decoded, liveCamera, openPanel, shot, waitStatus } from './phone_common.mjs';

ensureLoopbackOnly(import.meta.url);

const SHOTS = 'phone';
const BAD_LINK = 'este enlace ya no es válido; escanea el QR que muestra el panel';
const NO_PANEL_TEXT = 'No se pudo conectar con el panel. Si usas datos móviles, el QR debe ser el del túnel: ' +
  'espera a que el panel muestre «Túnel activo» y escanea el QR otra vez.';
const SHELL = ['/join', '/join.js', '/scan.js', '/stun.js', '/phone.css', '/style.css', '/manifest.webmanifest',
  '/icons/icon-192.png', '/icons/icon-512.png', '/icons/apple-touch-icon.png',
  '/fonts/space-grotesk-latin-400-normal.woff2', '/fonts/space-grotesk-latin-600-normal.woff2',
  '/fonts/space-grotesk-latin-700-normal.woff2'];

describe('phone camera page', { timeout: 300000 }, () => {
  let dir;
  let app;
  let browser;
  let panel;
  let slots;
  // Phones kept from one step to the next.
  let phoneA;
  let camA;
  let phoneC;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'nimbrel-phone-'));
    app = await startApp(dir);
    browser = await launchChromium(join(dir, 'chromium'), PHONE, PHONE_ARGS);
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
    await page.goto(app.toPhone(link));
    return page;
  };

  it('reads addresses, lens names, statistics and scanned texts as the table says', async () => {
    const page = await browser.newPage();
    // A cache of an older shell, left on the origin before the first visit.
    await page.goto(`${app.phoneOrigin}/manifest.webmanifest`);
    await page.evaluate(() => caches.open('nimbrel-shell-v1').then((c) => c.put('/join', new Response('viejo'))));
    await page.goto(`${app.phoneOrigin}/join`);
    const got = await page.evaluate(() => ({
      address: [
        ['', ''], ['?slot=cam1', ''], ['?slot=cam1', '#t=0123abcd'], ['?slot=cam1', '#t=ABCDEF'],
        ['?slot=cam1', '#x=1&t=beef'], ['?slot=cam1', '#t=zz12'], ['?slot=cam1', '#t=12abXY'],
        ['?slot=cam1', '#xt=beef'], ['?slot=cam1', '#t=beef&t=cafe'], ['?a=1&slot=cam2', '#t=12ab'], ['', '#t=beef'],
      ].map(([s, h]) => parseAddress(s, h)),
      lens: [
        ['USB Camera (046d:0825)', 1], ['USB Camera (046D:08E5)  ', 1], ['camera2 1, facing back', 2],
        ['Cam (046d:0825) extra', 1], ['Cam (46d:0825)', 1], ['', 2], ['(046d:0825)', 3],
      ].map(([l, n]) => lensText(l, n)),
      stats: [
        [null, {}],
        [null, { frameWidth: 1280, frameHeight: 720, framesPerSecond: 29.6, bytesSent: 10, timestamp: 1000 }],
        [{ bytesSent: 0, timestamp: 0 }, { frameWidth: 640, frameHeight: 360, bytesSent: 312500, timestamp: 1000 }],
        [{ bytesSent: 0, timestamp: 1000 }, { frameWidth: 640, frameHeight: 360, framesPerSecond: 24, bytesSent: 9, timestamp: 1000 }],
      ].map(([p, c]) => statsLine(p, c)),
      scanned: [
        'Nimbrel WebRTC', '/join?slot=cam1', 'https://fake-1.trycloudflare.com/join?slot=cam1#t=ab12',
        'http://otro.example:8080/join?slot=cam3', 'https://x.example/join', 'https://x.example/join?slot=',
        'https://x.example/join/?slot=cam1', 'https://x.example/panel?slot=cam1', 'javascript:/join?slot=1/;alert(1)',
      ].map(scannedLink),
      profiles: ['360', '720', '1080', '', '4k'].map(profileFor),
    }));
    assert.deepEqual(got.address, [
      { slot: '', token: '' }, { slot: 'cam1', token: '' }, { slot: 'cam1', token: '0123abcd' },
      { slot: 'cam1', token: '' }, { slot: 'cam1', token: 'beef' }, { slot: 'cam1', token: '' },
      { slot: 'cam1', token: '12ab' }, { slot: 'cam1', token: '' }, { slot: 'cam1', token: 'beef' },
      { slot: 'cam2', token: '12ab' }, { slot: '', token: 'beef' },
    ]);
    assert.deepEqual(got.lens, ['Lente: USB Camera', 'Lente: USB Camera', 'Lente: camera2 1, facing back',
      'Lente: Cam (046d:0825) extra', 'Lente: Cam (46d:0825)', 'Lente: cámara 2', 'Lente: cámara 3']);
    assert.deepEqual(got.stats, [null, '1280×720 · 30 fps', '640×360 · 0 fps · 2.5 Mb/s', '640×360 · 24 fps']);
    assert.deepEqual(got.scanned, [null, null, 'https://fake-1.trycloudflare.com/join?slot=cam1#t=ab12',
      'http://otro.example:8080/join?slot=cam3', 'foreign', 'foreign', 'foreign', 'foreign', 'foreign']);
    const p720 = { width: 1280, height: 720, frameRate: 30, bitrate: 2500000 };
    assert.deepEqual(got.profiles, [{ width: 640, height: 360, frameRate: 24, bitrate: 800000 }, p720,
      { width: 1920, height: 1080, frameRate: 30, bitrate: 5000000 }, p720, p720]);

    // The page head, and the service worker of the first visit with its one
    // cache holding the shell; the older shell's cache is gone.
    const head = await page.evaluate(() => ({
      title: document.title,
      lang: document.documentElement.lang,
      meta: Object.fromEntries([...document.querySelectorAll('meta[name]')].map((m) => [m.name, m.content])),
      links: [...document.querySelectorAll('link')].map((l) => `${l.rel} ${l.getAttribute('href')}`),
    }));
    assert.equal(head.title, 'Nimbrel WebRTC · Cámara');
    assert.equal(head.lang, 'es');
    assert.deepEqual(head.meta, {
      viewport: 'width=device-width, initial-scale=1, viewport-fit=cover', 'theme-color': '#0a0d12',
      'mobile-web-app-capable': 'yes', 'apple-mobile-web-app-capable': 'yes',
      'apple-mobile-web-app-status-bar-style': 'black-translucent', 'apple-mobile-web-app-title': 'Nimbrel WebRTC',
    });
    assert.deepEqual(head.links, ['manifest /manifest.webmanifest', 'icon /icons/icon-192.png',
      'apple-touch-icon /icons/apple-touch-icon.png', 'stylesheet /style.css', 'stylesheet /phone.css']);
    const cached = await poll('la caché del shell no se llenó', () => page.evaluate(async () => {
      await navigator.serviceWorker.ready;
      const names = await caches.keys();
      const keys = names.includes('nimbrel-shell-v2')
        ? (await (await caches.open('nimbrel-shell-v2')).keys()).map((r) => new URL(r.url).pathname) : [];
      return { names, keys, controlled: !!navigator.serviceWorker.controller };
    }), (c) => c.names.length === 1 && c.keys.length === 13 && c.controlled);
    assert.deepEqual(cached.names, ['nimbrel-shell-v2']);
    assert.deepEqual(cached.keys, SHELL);
    await page.close();
  });

  it('publishes the camera: "Transmitiendo", the statistics line and frames at the panel', async (t) => {
    // A stored lens whose device is gone: the list keeps the current choice.
    phoneA = await browser.newPage();
    await phoneA.goto(`${app.phoneOrigin}/manifest.webmanifest`);
    await phoneA.evaluate(() => localStorage.setItem('nimbrel.lente', 'ya-no-existe'));
    await phoneA.goto(app.toPhone(slots[0].url));
    await waitStatus(phoneA, 'Cámara lista');
    const idle = await cameraState(phoneA);
    assert.deepEqual(idle, {
      label: 'Cámara', status: 'Cámara lista', tally: 'idle', hint: 'Presiona Conectar para enviar el video al panel.',
      stats: '', go: 'Conectar', goDisabled: false, toggle: 'Apagar cámara', toggleDisabled: false, lensDisabled: false,
    });
    const lists = await phoneA.evaluate(() => {
      const opts = (id) => [...document.getElementById(id).options].map((o) => [o.value, o.text]);
      return {
        lens: opts('camera'), lensValue: document.getElementById('camera').value, stab: opts('stab'),
        stabDisabled: document.getElementById('stab').disabled, res: opts('res'), resValue: document.getElementById('res').value,
        size: (({ width, height }) => ({ width, height }))(document.getElementById('preview').srcObject.getVideoTracks()[0].getSettings()),
        mirrored: document.getElementById('preview').dataset.camera,
      };
    });
    assert.deepEqual(lists.lens.slice(0, 2), [['environment', 'Trasera (principal)'], ['user', 'Frontal']]);
    assert.ok(lists.lens.length > 2 && lists.lens.slice(2).every(([v, text]) => v && text.startsWith('Lente: ')), JSON.stringify(lists.lens));
    assert.equal(lists.lensValue, 'environment');
    assert.deepEqual(lists.stab, [['', 'No disponible en este navegador']]);
    assert.equal(lists.stabDisabled, true);
    assert.deepEqual(lists.res, [['360', '360p (varias cámaras)'], ['720', '720p'], ['1080', '1080p (más batería)']]);
    assert.equal(lists.resValue, '720');
    assert.deepEqual(lists.size, { width: 1280, height: 720 });
    assert.equal(lists.mirrored, 'environment');
    await shot(phoneA, SHOTS, 'camera-idle');

    // Conectar to Transmitiendo, timed in the page.
    await phoneA.evaluate(() => {
      window.timing = {};
      document.getElementById('go').addEventListener('click', () => { window.timing.click = performance.now(); }, { capture: true });
      const status = document.getElementById('status');
      new MutationObserver(() => {
        window.timing[status.textContent] ??= performance.now();
      }).observe(status, { childList: true, characterData: true, subtree: true });
      // When the hub's offer arrives and the answer leaves.
      const listen = WebSocket.prototype.addEventListener;
      WebSocket.prototype.addEventListener = function (type, fn, ...rest) {
        const timed = type === 'message' ? (e) => {
          if (e.data.includes('"offer"')) window.timing.offer ??= performance.now();
          return fn(e);
        } : fn;
        return listen.call(this, type, timed, ...rest);
      };
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (data) {
        if (data.includes('"answer"')) window.timing.answer ??= performance.now();
        return send.call(this, data);
      };
    });
    await phoneA.click('#go');
    await waitStatus(phoneA, 'Transmitiendo');
    const timing = await phoneA.evaluate(() => window.timing);
    const since = (s) => (timing[s] === undefined ? '—' : (timing[s] - timing.click).toFixed(0));
    t.diagnostic(`desde Conectar: oferta ${since('offer')} ms, respuesta ${since('answer')} ms, Transmitiendo ${since('Transmitiendo')} ms`);
    // The encoder may start below the capture size while its estimate grows.
    await phoneA.waitForFunction(() => /^\d+×\d+ · \d+ fps · \d+\.\d Mb\/s$/.test(document.getElementById('sendStats').textContent),
      null, { timeout: 15000 });
    t.diagnostic(`línea de estadísticas: ${await phoneA.textContent('#sendStats')}`);
    const live = await cameraState(phoneA);
    assert.equal(live.label, 'Cámara 1');
    assert.equal(live.tally, 'live');
    assert.equal(live.hint, 'El panel ya debería mostrar esta cámara.');
    assert.equal(live.go, 'Conectado');
    assert.equal(live.goDisabled, true);
    assert.equal(live.lensDisabled, true);
    const sender = await phoneA.evaluate(() => {
      const s = pc.getSenders().find((x) => x.track);
      const p = s.getParameters();
      return { maxBitrate: p.encodings[0].maxBitrate, hint: s.track.contentHint };
    });
    assert.deepEqual(sender, { maxBitrate: 2500000, hint: 'motion' });

    // What a phone downloads on its first visit: the page with what it
    // loads (fonts included) and the service worker's copy of the shell.
    const weight = await phoneA.evaluate(async () => {
      const entries = [...performance.getEntriesByType('navigation'), ...performance.getEntriesByType('resource')];
      const cache = await caches.open('nimbrel-shell-v2');
      let shell = 0;
      for (const r of await cache.keys()) shell += (await (await cache.match(r)).arrayBuffer()).byteLength;
      return { page: entries.reduce((n, e) => n + e.encodedBodySize, 0), files: entries.map((e) => `${new URL(e.name).pathname} ${e.encodedBodySize}`), shell };
    });
    t.diagnostic(`primera visita: página ${weight.page} B (${weight.files.join(', ')}); copia del shell ${weight.shell} B`);

    camA = await liveCamera(panel, 'cam1');
    await decoded(panel, camA, 30);
    await shot(phoneA, SHOTS, 'camera-live');
  });

  it('turning the camera off and on while publishing brings the picture back to the panel', async () => {
    await phoneA.click('#toggleCam');
    const off = await cameraState(phoneA);
    assert.equal(off.status, 'Cámara apagada');
    assert.equal(off.toggle, 'Encender cámara');
    assert.equal(off.goDisabled, true);
    await shot(phoneA, SHOTS, 'camera-off');
    const before = (await panel.evaluate((id) => window.decoded(id), camA)).frames;
    await phoneA.click('#toggleCam');
    await waitStatus(phoneA, 'Transmitiendo');
    const on = await cameraState(phoneA);
    assert.equal(on.go, 'Conectado');
    assert.equal(on.goDisabled, true);
    await decoded(panel, camA, before + 30);
  });

  it('a second phone on the same link is refused and the first goes on', async () => {
    const phoneB = await openPhone(slots[0].url);
    await waitStatus(phoneB, 'Cámara lista');
    await phoneB.click('#go');
    await waitStatus(phoneB, 'Conexión rechazada');
    const refused = await cameraState(phoneB);
    assert.equal(refused.hint, 'esa cámara ya está conectada desde otro celular');
    assert.equal(refused.tally, 'error');
    assert.equal(refused.go, 'Reintentar');
    assert.equal(refused.goDisabled, false);
    await shot(phoneB, SHOTS, 'refused-taken');
    await phoneB.close();
    const before = (await panel.evaluate((id) => window.decoded(id), camA)).frames;
    await decoded(panel, camA, before + 30);
    assert.equal((await cameraState(phoneA)).status, 'Transmitiendo');
  });

  it('lens and quality changes reopen the camera; the sender takes the lower cap', async () => {
    phoneC = await browser.newPage();
    await phoneC.goto(app.toPhone(slots[1].url));
    await waitStatus(phoneC, 'Cámara lista');
    // A lens chosen from the list is stored and reopens the camera; a lower
    // quality reopens it smaller and caps the sender lower.
    const device = await phoneC.evaluate(() => document.getElementById('camera').options[2].value);
    await phoneC.selectOption('#camera', device);
    await waitStatus(phoneC, 'Cámara lista');
    await phoneC.selectOption('#res', '360');
    await phoneC.waitForFunction(() =>
      document.getElementById('preview').srcObject?.getVideoTracks()[0]?.getSettings().height === 360);
    await waitStatus(phoneC, 'Cámara lista');
    assert.equal(await phoneC.evaluate(() => localStorage.getItem('nimbrel.lente')), device);

    await phoneC.click('#go');
    await waitStatus(phoneC, 'Transmitiendo');
    assert.equal((await cameraState(phoneC)).label, 'Cámara 2');
    assert.equal(await phoneC.evaluate(() => pc.getSenders().find((x) => x.track).getParameters().encodings[0].maxBitrate), 800000);
    await phoneC.waitForFunction(() => /^640×360 · /.test(document.getElementById('sendStats').textContent), null, { timeout: 15000 });
  });

  it('a slot the panel removes ends its phone, and a retry is refused', async () => {
    await panel.evaluate(() => send({ type: 'set-slots', count: 1 }));
    await waitStatus(phoneC, 'Conexión rechazada');
    const removed = await cameraState(phoneC);
    assert.equal(removed.hint, 'el panel quitó esta cámara');
    assert.equal(removed.go, 'Reintentar');
    assert.equal(removed.goDisabled, false);
    assert.equal(removed.lensDisabled, false);
    await shot(phoneC, SHOTS, 'removed');
    await phoneC.click('#go');
    await phoneC.waitForFunction((t) => document.getElementById('hint').textContent === t, BAD_LINK);
    assert.equal((await cameraState(phoneC)).status, 'Conexión rechazada');
    await shot(phoneC, SHOTS, 'refused-link');
    await phoneC.close();
  });

  it('a refused camera permission shows "Error de cámara" with the HTTPS hint', async () => {
    // A browser of its own whose person says no to every camera request.
    const denied = await launchChromium(join(dir, 'chromium-denied'), PHONE,
      [...PHONE_ARGS, '--use-fake-ui-for-media-stream=deny']);
    try {
      const page = await denied.newPage();
      await page.goto(app.toPhone(slots[0].url));
      await waitStatus(page, 'Error de cámara');
      const s = await cameraState(page);
      assert.equal(s.tally, 'error');
      assert.equal(s.hint, 'No se dio permiso para usar la cámara. Revisa que la página se esté sirviendo por HTTPS (https://).');
      assert.equal(s.goDisabled, true);
      assert.equal(s.toggleDisabled, true);
      await shot(page, SHOTS, 'camera-refused');
    } finally {
      await denied.close();
    }
  });

  it('the app stopping while publishing gives "Desconectado del servidor"', async () => {
    await app.stop();
    await waitStatus(phoneA, 'Desconectado del servidor');
    const s = await cameraState(phoneA);
    assert.equal(s.tally, 'error');
    assert.equal(s.go, 'Reconectar');
    assert.equal(s.goDisabled, false);
    assert.equal(s.hint, 'Se perdió la conexión. Presiona Conectar para reconectar.');
    assert.equal(s.lensDisabled, true);
    await shot(phoneA, SHOTS, 'disconnected');
  });

  it('offline, every join link opens from the one cached page', async () => {
    for (const link of [`${app.phoneOrigin}/join?slot=cam1#t=${'ab'.repeat(16)}`, `${app.phoneOrigin}/join?slot=cam2`]) {
      const page = await browser.newPage();
      await page.goto(link);
      assert.equal(await page.title(), 'Nimbrel WebRTC · Cámara');
      const fetched = await page.evaluate(async () => {
        const ok = (p) => fetch(p).then((r) => r.status, () => 'sin red');
        return {
          fonts: await Promise.all(['400', '500'].map((w) => ok(`/fonts/space-grotesk-latin-${w}-normal.woff2`))),
          stun: await ok('/stun.js?v=2'),
          jsqr: await ok('/jsqr.js'),
        };
      });
      assert.deepEqual(fetched, { fonts: [200, 'sin red'], stun: 200, jsqr: 'sin red' });
      if (link.includes('#t=')) {
        // The camera works; the panel cannot be reached.
        await waitStatus(page, 'Cámara lista');
        await page.click('#go');
        await waitStatus(page, 'Conexión rechazada');
        assert.equal((await cameraState(page)).hint, NO_PANEL_TEXT);
        await shot(page, SHOTS, 'offline-no-panel');
      } else {
        assert.equal(await page.isVisible('#scanMode'), true);
      }
      await page.close();
    }
  });

  it('an error answer from the server reaches the page but does not replace the cached page', async () => {
    const tls = {
      cert: readFileSync(join(dir, 'data', 'certs', 'cert.pem')),
      key: readFileSync(join(dir, 'data', 'certs', 'key.pem')),
    };
    const down = createServer(tls, (req, res) => {
      res.writeHead(503, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('en mantenimiento');
    });
    await new Promise((resolve) => down.listen(app.ports.phone, '127.0.0.1', resolve));
    try {
      const page = await browser.newPage();
      const answer = await page.goto(`${app.phoneOrigin}/join?slot=cam1`);
      assert.equal(answer.status(), 503);
      assert.equal(await page.textContent('body'), 'en mantenimiento');
      await page.close();
    } finally {
      const closed = new Promise((resolve) => down.close(resolve));
      down.closeAllConnections();
      await closed;
    }
    const page = await browser.newPage();
    await page.goto(`${app.phoneOrigin}/join?slot=cam1`);
    assert.equal(await page.title(), 'Nimbrel WebRTC · Cámara');
    await page.close();
  });

  it('after a restart the old link is refused: the tokens died with the app', async () => {
    app = await startApp(dir, { ports: app.ports });
    await phoneA.click('#go');
    await waitStatus(phoneA, 'Conexión rechazada');
    assert.equal((await cameraState(phoneA)).hint, BAD_LINK);
  });
});
