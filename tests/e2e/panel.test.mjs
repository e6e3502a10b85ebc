// The control panel against the real app (nimbrel --headless, fake tunnel
// client) in headless Chromium, inside a loopback-only namespace: the
// state before and after the tunnel, the stored camera count and the
// stepper, a phone going live on a card and leaving, two panels side by
// side, and the app restarted under an open panel. Screenshots go to
// <build>/artifacts/panel/.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import https from 'node:https';
import { join } from 'node:path';
import { artifactPath, ensureLoopbackOnly, poll, sleep } from './app.mjs';
import { launchChromium } from './chromium.mjs';
import { dataUrlPng, decodeQR, publish, startGatedApp } from './panel_support.mjs';

ensureLoopbackOnly(import.meta.url);

const LINK = /^https:\/\/fake-\d+-\d+\.trycloudflare\.com\/join\?slot=(cam\d+)#t=[0-9a-f]{32}$/;

const dir = mkdtempSync(join(tmpdir(), 'nimbrel-panel-'));
let gated;
let app;
let browser;
let panel;

before(async () => {
  gated = await startGatedApp(dir, { open: false });
  browser = await launchChromium(join(dir, 'chromium'), {
    viewport: { width: 1280, height: 800 },
    permissions: ['clipboard-read', 'clipboard-write'],
  });
});

after(async () => {
  await browser?.close();
  const code = await (app ?? await gated.started.catch(() => undefined))?.stop();
  rmSync(dir, { recursive: true, force: true });
  assert.equal(code, 0, app?.log.join('\n'));
});

// What a panel page shows: the header and every card in grid order.
function view(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (el) => !!el && getComputedStyle(el).display !== 'none' && !el.hidden;
    return {
      sub: $('sub').textContent,
      phoneUrl: $('phoneUrl').textContent,
      tunnelState: $('tunnelState').textContent,
      tunnelColour: getComputedStyle($('tunnelState')).color,
      count: $('camCount').textContent,
      lessDisabled: $('camLess').disabled,
      moreDisabled: $('camMore').disabled,
      cards: [...document.querySelectorAll('#grid > .card')].map((c) => {
        const v = c.querySelector('video');
        return {
          slot: c.dataset.slot,
          state: c.dataset.state,
          title: c.querySelector('.title').textContent,
          stateText: c.querySelector('.state-text').textContent,
          qr: shown(c.querySelector('.qr')) ? c.querySelector('.qr').getAttribute('src') : '',
          qrAlt: c.querySelector('.qr').alt,
          wait: shown(c.querySelector('.wait')) ? c.querySelector('.wait').textContent : '',
          copyDisabled: c.querySelector('.copy').disabled,
          metrics: c.querySelector('.metrics').textContent,
          hasStream: !!v.srcObject,
          videoWidth: v.videoWidth,
        };
      }),
    };
  });
}

// The status of a GET to the phone server (its certificate is self-signed).
const statusOf = (url) => new Promise((resolve, reject) => {
  https.get(url, { rejectUnauthorized: false }, (res) => {
    res.resume();
    resolve(res.statusCode);
  }).on('error', reject);
});

const until = (what, page, ok, ms) => poll(what, () => view(page), ok, ms);

// Opens the panel; with `count`, first stores that count for the origin.
async function openPanel(context, origin, { count } = {}) {
  const page = await context.newPage();
  if (count !== undefined) {
    await page.goto(`${origin}/api/status`);
    await page.evaluate((n) => localStorage.setItem('nimbrel.cameras', n), String(count));
  }
  await page.goto(`${origin}/panel`);
  return page;
}

test('before the tunnel the cards wait; with it each shows its own QR code', { timeout: 90000 }, async () => {
  panel = await browser.newPage();
  await poll('el panel no cargó', () => panel.goto(`${gated.origin}/panel`).then(() => true, () => false), (ok) => ok);
  let v = await until('dos tarjetas sin túnel', panel, (s) => s.cards.length === 2);
  assert.equal(v.phoneUrl, 'Conectando el túnel…');
  assert.ok(v.tunnelState.length > 0);
  assert.equal(v.tunnelColour, 'rgb(232, 197, 109)');
  assert.equal(v.sub, 'Esperando celulares');
  assert.equal(v.count, '2');
  for (const [i, c] of v.cards.entries()) {
    assert.equal(c.slot, `cam${i + 1}`);
    assert.equal(c.title, `Cámara ${i + 1}`);
    assert.equal(c.state, 'free');
    assert.equal(c.stateText, 'Libre · escanea el QR');
    assert.equal(c.wait, 'Esperando el túnel de Cloudflare…');
    assert.equal(c.qr, '');
    assert.equal(c.copyDisabled, true);
  }

  gated.openTunnel();
  app = await gated.started;
  const { tunnelURL } = await app.status();
  v = await until('el túnel en el panel', panel,
    (s) => s.tunnelState === 'Túnel activo' && s.cards.every((c) => c.qr), 15000);
  assert.equal(v.tunnelColour, 'rgb(126, 201, 160)');
  // The phones' link opens the camera page, which reads the QR codes.
  assert.equal(v.phoneUrl, `${tunnelURL}/join`);
  assert.equal(await statusOf(app.toPhone(v.phoneUrl)), 200);

  // Each QR image, as drawn on the page, holds its own card's link.
  const qrs = panel.locator('#grid .qr');
  const links = [];
  for (const [i, c] of v.cards.entries()) {
    assert.equal(c.wait, '');
    assert.equal(c.copyDisabled, false);
    assert.equal(c.qrAlt, `Código QR para Cámara ${i + 1}`);
    const link = decodeQR(await qrs.nth(i).screenshot());
    assert.match(link, LINK);
    assert.equal(link.match(LINK)[1], c.slot);
    assert.ok(link.startsWith(`${tunnelURL}/join?slot=`));
    assert.equal(decodeQR(dataUrlPng(c.qr)), link);
    links.push(link);
  }

  // "Copiar enlace" copies the card's link and says so for a moment.
  const copy = panel.locator('#grid .card').nth(1).locator('.copy');
  await copy.click();
  assert.equal(await copy.textContent(), 'Copiado');
  assert.equal(await panel.evaluate(() => navigator.clipboard.readText()), links[1]);
  await poll('el botón vuelve a su texto', () => copy.textContent(), (t) => t === 'Copiar enlace', 5000);
  await panel.screenshot({ path: artifactPath('panel', 'panel-free.png') });
});

test('the stored camera count and the stepper limits', { timeout: 120000 }, async () => {
  const page = await browser.newPage();
  const sent = [];
  page.on('websocket', (ws) => ws.on('framesent', (f) => {
    const m = JSON.parse(f.payload);
    if (m.type === 'set-slots') sent.push(m.count);
  }));
  await page.goto(`${app.origin}/api/status`);
  const cases = [
    { stored: null, count: 2 },
    { stored: '12', count: 12 },
    { stored: '0', count: 2 },
    { stored: '13', count: 2 },
    { stored: '', count: 2 },
    { stored: '7abc', count: 7 },
  ];
  for (const { stored, count } of cases) {
    await page.evaluate((s) => (s === null ? localStorage.removeItem('nimbrel.cameras')
      : localStorage.setItem('nimbrel.cameras', s)), stored);
    sent.length = 0;
    await page.goto(`${app.origin}/panel`);
    const v = await until(`${count} tarjetas con ${JSON.stringify(stored)} guardado`, page,
      (s) => s.cards.length === count && s.count === String(count));
    assert.deepEqual(sent, [count], `guardado ${JSON.stringify(stored)}`);
    assert.equal(v.lessDisabled, count === 1);
    assert.equal(v.moreDisabled, count === 12);
  }

  // At 12, "+" is off; "−" lowers, stores and sends the new count.
  sent.length = 0;
  await page.evaluate(() => localStorage.setItem('nimbrel.cameras', '12'));
  await page.goto(`${app.origin}/panel`);
  await until('12 tarjetas', page, (s) => s.cards.length === 12 && s.cards.every((c) => c.qr));
  await page.screenshot({ path: artifactPath('panel', 'panel-12.png'), fullPage: true });
  const press = (id, times = 1) => page.evaluate(([b, n]) => {
    for (let i = 0; i < n; i++) document.getElementById(b).click();
  }, [id, times]);
  await press('camMore', 3);
  await press('camLess');
  let v = await until('11 tarjetas', page, (s) => s.cards.length === 11);
  assert.equal(v.count, '11');
  assert.equal(await page.evaluate(() => localStorage.getItem('nimbrel.cameras')), '11');
  await press('camMore', 2);
  v = await until('12 de nuevo', page, (s) => s.cards.length === 12 && s.moreDisabled);
  // Down to 1 and past it.
  await press('camLess', 14);
  v = await until('una tarjeta', page, (s) => s.cards.length === 1);
  assert.equal(v.count, '1');
  assert.equal(v.lessDisabled, true);
  assert.equal(v.moreDisabled, false);
  await page.locator('#camLess').click({ force: true });
  await sleep(300);
  assert.deepEqual(sent, [12, 11, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1]);
  assert.ok(sent.every((n) => n >= 1 && n <= 12));
  // The buttons' accessible names and the polite count.
  assert.equal(await page.getByRole('button', { name: 'Quitar una cámara' }).textContent(), '−');
  assert.equal(await page.getByRole('button', { name: 'Añadir una cámara' }).textContent(), '+');
  assert.equal(await page.locator('#camCount').getAttribute('aria-live'), 'polite');
  await page.evaluate(() => localStorage.setItem('nimbrel.cameras', '2'));
  await page.close();
  await until('dos tarjetas otra vez', panel, (s) => s.cards.length === 1);
  await panel.reload();
  await until('dos tarjetas otra vez', panel, (s) => s.cards.length === 2);
});

// The link of a card, from its QR code.
async function cardLink(page, index) {
  const v = await until('enlaces en las tarjetas', page, (s) => s.cards[index]?.qr);
  return decodeQR(dataUrlPng(v.cards[index].qr));
}

// Records every change of a card's state with the connection states of the
// page's peer connections at that moment, and when tracks arrived.
const RECORD_STATES = () => {
  window.pcs = [];
  window.tracks = [];
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      window.pcs.push(this);
      this.addEventListener('track', () => window.tracks.push(Date.now()));
    }
  };
  window.changes = [];
  new MutationObserver((records) => {
    for (const r of records) {
      window.changes.push({ slot: r.target.dataset.slot, state: r.target.dataset.state, at: Date.now(),
        pcs: window.pcs.map((p) => p.connectionState) });
    }
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-state'] });
};

test('a phone publishing on card 1 goes live there, with figures, and frees it when it leaves', { timeout: 120000 }, async () => {
  await panel.addInitScript(RECORD_STATES);
  await panel.reload();
  const link = await cardLink(panel, 0);
  const phone = await publish(browser, app.origin, link);
  await panel.bringToFront();
  let v = await until('la tarjeta 1 en vivo', panel, (s) => s.cards[0].state === 'live' && s.cards[0].videoWidth > 0);
  assert.equal(v.cards[0].stateText, 'Transmitiendo');
  assert.equal(v.cards[1].state, 'free');
  assert.equal(v.sub, '1 de 2 transmitiendo');
  assert.equal(v.cards[0].videoWidth, 640);

  // free → connecting → live, and live only once the connection was up,
  // after the track had arrived.
  const { changes, tracks } = await panel.evaluate(() => ({ changes: window.changes, tracks: window.tracks }));
  const card1 = changes.filter((c) => c.slot === 'cam1');
  assert.deepEqual(card1.map((c) => c.state).slice(-2), ['connecting', 'live']);
  const live = card1.at(-1);
  assert.deepEqual(live.pcs, ['connected']);
  assert.ok(tracks.length === 1 && tracks[0] <= live.at, JSON.stringify({ tracks, live }));

  // Both figure lines fill with numbers.
  v = await until('las cifras de recepción', panel, (s) => {
    const [a, b] = s.cards[0].metrics.split('\n');
    return /^640×480 · \d+ fps · \d+\.\d Mb\/s$/.test(a) &&
      /^latencia ~\d+ ms · jitter \d+ ms · pérdida \d+\.\d % · directa$/.test(b);
  });
  console.log(`cifras de la tarjeta: ${JSON.stringify(v.cards[0].metrics)}`);
  await panel.screenshot({ path: artifactPath('panel', 'panel-live.png') });

  // The phone leaves: the card is free again, with its QR code.
  await phone.page.close();
  v = await until('la tarjeta 1 libre', panel, (s) => s.cards[0].state === 'free');
  assert.equal(v.cards[0].stateText, 'Libre · escanea el QR');
  assert.equal(decodeQR(dataUrlPng(v.cards[0].qr)), link);
  assert.equal(v.cards[0].metrics, '');
  assert.equal(v.cards[0].hasStream, false);
  assert.equal(v.sub, 'Esperando celulares');

  // Lowering the count under a phone live on the last card removes that
  // card; the hub tells the phone why.
  const last = await publish(browser, app.origin, await cardLink(panel, 1));
  await panel.bringToFront();
  await until('la tarjeta 2 en vivo', panel, (s) => s.cards[1]?.state === 'live');
  await panel.locator('#camLess').click();
  v = await until('una tarjeta', panel, (s) => s.cards.length === 1);
  assert.equal(v.sub, 'Esperando celulares');
  const removed = await last.page.evaluate(() => window.waitMsg((m) => m.type === 'error'));
  assert.equal(removed.error, 'el panel quitó esta cámara');
  await last.page.close();
  await panel.locator('#camMore').click();
  await until('dos tarjetas libres', panel, (s) => s.cards.length === 2 && s.cards.every((c) => c.state === 'free'));
});

test('a card whose media never connects stays "connecting" although its track arrived', { timeout: 60000 }, async () => {
  // This panel's connections get no candidates either way, so they can
  // never connect; the track arrives all the same with the offer.
  const blind = await browser.newPage();
  await blind.addInitScript(() => {
    const strip = (sdp) => sdp.replace(/^a=(candidate|end-of-candidates).*\r\n/gm, '');
    const P = RTCPeerConnection.prototype;
    const setRemote = P.setRemoteDescription;
    P.setRemoteDescription = function (d) { return setRemote.call(this, { type: d.type, sdp: strip(d.sdp) }); };
    const local = Object.getOwnPropertyDescriptor(P, 'localDescription').get;
    Object.defineProperty(P, 'localDescription', {
      get() { const d = local.call(this); return d && { type: d.type, sdp: strip(d.sdp) }; },
    });
  });
  await blind.addInitScript(RECORD_STATES);
  await blind.goto(`${app.origin}/panel`);
  const phone = await publish(browser, app.origin, await cardLink(blind, 1));
  await until('la tarjeta 2 en vivo en el otro panel', panel, (s) => s.cards[1].state === 'live');
  await poll('la pista llegó', () => blind.evaluate(() => window.tracks.length), (n) => n === 1);
  await sleep(4000);
  const v = await view(blind);
  assert.equal(v.cards[1].state, 'connecting');
  assert.equal(v.cards[1].stateText, 'Conectando video…');
  assert.equal(v.cards[1].hasStream, true);
  assert.equal(v.sub, 'Esperando celulares');
  await phone.page.close();
  await until('la tarjeta 2 libre', blind, (s) => s.cards[1].state === 'free');
  await blind.close();
});

test('two panels share the slots but each keeps its own count', { timeout: 90000 }, async () => {
  const other = await launchChromium(join(dir, 'chromium-2'), { viewport: { width: 1280, height: 800 } });
  try {
    const second = await openPanel(other, app.origin, { count: 4 });
    // The second panel's sockets, so that the test can drop one.
    await second.addInitScript(() => {
      const Native = window.WebSocket;
      window.sockets = [];
      window.WebSocket = class extends Native {
        constructor(...args) {
          super(...args);
          window.sockets.push(this);
        }
      };
    });
    await second.reload();
    await until('cuatro tarjetas en el primero', panel, (s) => s.cards.length === 4);
    let b = await until('cuatro tarjetas en el segundo', second, (s) => s.cards.length === 4);
    assert.equal(b.count, '4');
    assert.equal((await view(panel)).count, '2');

    await panel.locator('#camMore').click();
    await until('tres tarjetas en el segundo', second, (s) => s.cards.length === 3);
    await until('tres tarjetas en el primero', panel, (s) => s.cards.length === 3);
    b = await view(second);
    assert.equal(b.count, '4');
    const a = await view(panel);
    assert.equal(a.count, '3');
    assert.deepEqual(b.cards.map((c) => c.qr), a.cards.map((c) => c.qr));

    // The second panel's socket drops: it says so, and on its return it
    // sends its own count again.
    await second.evaluate(() => window.sockets.at(-1).close());
    await until('reconectando', second, (s) => s.sub === 'Reconectando…', 5000);
    await until('cuatro tarjetas tras reconectar', second, (s) => s.cards.length === 4 && s.sub === 'Esperando celulares');
    await until('cuatro tarjetas en el primero', panel, (s) => s.cards.length === 4 && s.count === '3');
  } finally {
    await other.close();
  }
});

test('the app restarted under an open panel: new cards with new QR codes', { timeout: 90000 }, async () => {
  await panel.locator('#camLess').click();
  const before = await until('dos tarjetas', panel, (s) => s.cards.length === 2);
  const code = await app.stop();
  assert.equal(code, 0, app.log.join('\n'));
  let v = await until('reconectando', panel, (s) => s.sub === 'Reconectando…');
  // The cards stay, free. (Whether their last QR codes stay depends on
  // whether the app withdrew its links before it closed the socket.)
  assert.deepEqual(v.cards.map((c) => [c.slot, c.state]), [['cam1', 'free'], ['cam2', 'free']]);
  app = await gated.restart();
  v = await until('tarjetas nuevas', panel, (s) => s.cards.length === 2 &&
    s.cards.every((c, i) => c.qr && c.qr !== before.cards[i].qr));
  assert.equal(v.sub, 'Esperando celulares');
  const { tunnelURL } = await app.status();
  for (const c of v.cards) assert.ok(decodeQR(dataUrlPng(c.qr)).startsWith(`${tunnelURL}/join?slot=${c.slot}#t=`));
  await until('el nuevo túnel', panel, (s) => s.phoneUrl === `${tunnelURL}/join`);
});

test('a narrow window shows one column', { timeout: 30000 }, async () => {
  await panel.setViewportSize({ width: 700, height: 900 });
  const columns = await panel.evaluate(() =>
    getComputedStyle(document.getElementById('grid')).gridTemplateColumns.split(' ').length);
  assert.equal(columns, 1);
  const overflow = await panel.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `desborda ${overflow} px`);
  await panel.screenshot({ path: artifactPath('panel', 'panel-700.png'), fullPage: true });
});
