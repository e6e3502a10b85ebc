// What the phone page tests share: a phone-sized browser context, a stand-in
// panel (the raw test page as a downstream client that sets the slot count
// and subscribes to every camera), reading the page's state and keeping
// screenshots.
import { readFileSync } from 'node:fs';
import { artifactPath, poll } from './app.mjs';

// A phone as the tunnel would reach it: small, touch, high density, and the
// phone server's self-signed certificate accepted.
export const PHONE = {
  viewport: { width: 390, height: 844 },
  deviceScaleFactor: 3,
  isMobile: true,
  hasTouch: true,
  ignoreHTTPSErrors: true,
};
// Service workers are refused on a page whose certificate had errors unless
// the browser itself ignores them.
export const PHONE_ARGS = ['--ignore-certificate-errors'];

const rawPage = readFileSync(new URL('./media_page.html', import.meta.url), 'utf8');

// The stand-in panel on the local server: joins as a downstream client, sets
// `slots` and resolves with the page and the slot list with join links.
export async function openPanel(browser, app, slots) {
  const panel = await browser.newPage();
  await panel.goto(`${app.origin}/api/status`);
  await panel.setContent(rawPage);
  await panel.evaluate((n) => window.downstream('panel', n), slots);
  const list = await panel.evaluate((n) =>
    window.waitMsg((m) => m.type === 'slots' && (m.slots ?? []).length === n && m.slots.every((s) => s.url)), slots);
  return { panel, slots: list.slots };
}

// The client id of the camera that went live on `slot`, as the panel hears it.
export function liveCamera(panel, slot) {
  return panel.evaluate((s) => window.waitMsg((m) => m.type === 'upstream-ready' && m.peer?.slot === s, 30000)
    .then((m) => m.peer.id), slot);
}

// Waits until the panel has decoded at least `min` frames of camera `id`.
export function decoded(panel, id, min = 1) {
  return poll(`el panel no decodificó ${min} cuadros`, () => panel.evaluate((c) => window.decoded(c), id),
    (s) => s.frames >= min, 30000);
}

// Everything a person reads on the camera page.
export function cameraState(page) {
  return page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    return {
      label: el('camLabel').textContent,
      status: el('status').textContent,
      tally: el('tally').dataset.state,
      hint: el('hint').textContent,
      stats: el('sendStats').textContent,
      go: el('go').textContent,
      goDisabled: el('go').disabled,
      toggle: el('toggleCam').textContent,
      toggleDisabled: el('toggleCam').disabled,
      lensDisabled: el('camera').disabled,
    };
  });
}

export function waitStatus(page, status, timeout = 30000) {
  return page.waitForFunction((s) => document.getElementById('status')?.textContent === s, status,
    { timeout, polling: 50 });
}

export async function shot(page, group, name) {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: artifactPath(group, `${name}.png`) });
}
