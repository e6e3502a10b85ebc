// Live video in the window's own panel: the window shows the control panel;
// a phone (headless Chromium with the fake camera, publishing through the
// test page) takes the link of the panel's first card and publishes to that
// slot through the hub, and the card in the window turns live and plays the
// picture. A fake tunnel client gives the hub a public address, so the
// cards carry join links and QR codes.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  App,
  Page,
  ensureIsolated,
  fakeTunnelClient,
  freshDirs,
  screenshot,
  startDisplay,
  waitFor,
} from './harness.mjs';
import { launchChromium } from '../e2e/chromium.mjs';
import { dataUrlPng, decodeQR, publish } from '../e2e/panel_support.mjs';

ensureIsolated(import.meta.url, 240000);

let display;
before(async () => {
  display = await startDisplay();
}, { timeout: 30000 });
after(() => display.stop());

const ORIGIN = 'http://127.0.0.1:8090';

// The first card of the window's panel.
const FIRST_CARD = `(() => {
  const c = document.querySelector('#grid > .card');
  if (!c) return null;
  const v = c.querySelector('video');
  return { slot: c.dataset.slot, state: c.dataset.state, qr: c.querySelector('.qr').getAttribute('src') || '',
           sub: document.getElementById('sub').textContent, width: v.videoWidth, height: v.videoHeight,
           frames: v.getVideoPlaybackQuality().totalVideoFrames };
})()`;

test('a phone publishing to a card of the window\'s panel plays live there', { timeout: 200000 }, async () => {
  const dirs = freshDirs();
  const app = new App(display.display, { dirs, env: { NIMBREL_CLOUDFLARED: fakeTunnelClient(dirs) } });
  let page;
  let phones;
  try {
    page = await Page.connect();
    await waitFor('the panel', async () => (await page.url()).startsWith(`${ORIGIN}/panel`), 60000);
    const card = await waitFor('a QR code on the first card', async () => {
      const c = await page.eval(FIRST_CARD);
      return c?.qr ? c : null;
    }, 30000);
    const link = decodeQR(dataUrlPng(card.qr));
    assert.match(link, /^https:\/\/ventana-prueba\.trycloudflare\.com\/join\?slot=cam1#t=[0-9a-f]{32}$/);

    phones = await launchChromium(path.join(dirs.root, 'phone'));
    await publish(phones, ORIGIN, link);
    const got = await waitFor('the card live with its picture', async () => {
      const c = await page.eval(FIRST_CARD);
      return c.state === 'live' && c.frames >= 30 ? c : null;
    }, 60000);
    screenshot(display.display, 'live-video.png');
    const { qr: _qr, ...figures } = got;
    console.log(`live video in the window: ${JSON.stringify(figures)}`);
    assert.equal(got.width, 640, JSON.stringify(got));
    assert.equal(got.height, 480, JSON.stringify(got));
    assert.equal(got.sub, '1 de 2 transmitiendo');
    // The frames came through the hub.
    assert.match(app.output, /\] video recibido, listo para repartir/, app.output);
  } finally {
    await phones?.close();
    page?.close();
    await app.stop();
  }
});
