// The viewer (/view) against the real app in headless Chromium, inside a
// loopback-only namespace: it waits for a camera, shows the first one or
// the one named by ?peer=, reacts to its camera leaving and comes back
// after its socket drops. Cameras are told apart by their picture size.
// Screenshots go to <build>/artifacts/view/.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { artifactPath, ensureLoopbackOnly, poll, sleep } from './app.mjs';
import { launchChromium } from './chromium.mjs';
import { publish, startGatedApp } from './panel_support.mjs';

ensureLoopbackOnly(import.meta.url);

const dir = mkdtempSync(join(tmpdir(), 'nimbrel-view-'));
let app;
let browser;
let links;

before(async () => {
  app = await (await startGatedApp(dir)).started;
  browser = await launchChromium(join(dir, 'chromium'), { viewport: { width: 960, height: 540 } });
  // A stand-in panel sets three slots and hands out their links.
  const control = await browser.newPage();
  await control.goto(`${app.origin}/api/status`);
  await control.setContent(readFileSync(new URL('./media_page.html', import.meta.url), 'utf8'));
  await control.evaluate(() => window.downstream('panel', 3));
  const slots = await control.evaluate(() =>
    window.waitMsg((m) => m.type === 'slots' && m.slots?.length === 3 && m.slots[0].url));
  links = slots.slots.map((s) => s.url);
});

after(async () => {
  await browser?.close();
  const code = await app?.stop();
  rmSync(dir, { recursive: true, force: true });
  assert.equal(code, 0, app?.log.join('\n'));
});

// Counts the viewer's peer connections and keeps its sockets, so that a
// test can drop one.
const INSTRUMENT = () => {
  window.pcs = [];
  const NativePC = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends NativePC {
    constructor(...args) {
      super(...args);
      window.pcs.push(this);
    }
  };
  window.sockets = [];
  const NativeWS = window.WebSocket;
  window.WebSocket = class extends NativeWS {
    constructor(...args) {
      super(...args);
      window.sockets.push(this);
    }
  };
};

async function openViewer(query = '') {
  const page = await browser.newPage();
  await page.addInitScript(INSTRUMENT);
  await page.goto(`${app.origin}/view${query}`);
  return page;
}

function look(page) {
  return page.evaluate(() => {
    const v = document.getElementById('v');
    const w = document.getElementById('wait');
    return {
      wait: w.hidden ? '' : w.textContent,
      width: v.videoWidth,
      stream: !!v.srcObject,
      pcs: window.pcs.length,
      connected: window.pcs.filter((p) => p.connectionState === 'connected').length,
    };
  });
}

const until = (what, page, ok, ms) => poll(what, () => look(page), ok, ms);
const shows = (width) => (s) => s.width === width && s.wait === '';

async function phone(slot, width, height) {
  return publish(browser, app.origin, links[slot], { width, height });
}

let first; // 640×480 on cam1
let unnamed; // a viewer without ?peer=, open from the start

test('the viewer waits for a camera and shows the first one', { timeout: 90000 }, async () => {
  unnamed = await openViewer();
  assert.equal(await unnamed.title(), 'Nimbrel WebRTC · Vista');
  await sleep(1000);
  let s = await look(unnamed);
  assert.deepEqual([s.wait, s.stream, s.pcs], ['Esperando video…', false, 0]);
  await unnamed.screenshot({ path: artifactPath('view', 'view-waiting.png') });

  first = await phone(0, 640, 480);
  await until('la imagen de la cámara 1', unnamed, shows(640));
  // A second camera does not take its place.
  await phone(1, 320, 240); // 320×240 on cam2
  await sleep(2000);
  s = await look(unnamed);
  assert.equal(s.width, 640);
  assert.equal(s.pcs, 1);
  // The window is black around the letterboxed picture and never scrolls.
  const page = await unnamed.evaluate(() => ({
    bg: getComputedStyle(document.body).backgroundColor,
    fit: getComputedStyle(document.getElementById('v')).objectFit,
    scroll: document.documentElement.scrollHeight - window.innerHeight,
  }));
  assert.deepEqual(page, { bg: 'rgb(0, 0, 0)', fit: 'contain', scroll: 0 });
  await unnamed.screenshot({ path: artifactPath('view', 'view.png') });
});

test('a named camera is shown alone; when it leaves, black and "La cámara se desconectó"', { timeout: 90000 }, async () => {
  const named = await openViewer(`?peer=${first.id}`);
  await until('la cámara nombrada', named, shows(640));
  const nobody = await openViewer('?peer=ffffffff');

  await first.page.close();
  const s = await until('la cámara nombrada se fue', named, (x) => x.wait === 'La cámara se desconectó');
  assert.deepEqual([s.stream, s.width], [false, 0]);
  await named.screenshot({ path: artifactPath('view', 'view-left.png') });
  // Without ?peer= the viewer moves on to the other live camera.
  await until('la otra cámara sin ?peer=', unnamed, shows(320));

  // A camera that comes back has a new id: the named viewer stays dark and
  // the one named after nobody never shows any camera; the unnamed one
  // keeps its camera.
  await phone(2, 480, 360);
  await sleep(2000);
  assert.deepEqual(await look(named), { wait: 'La cámara se desconectó', width: 0, stream: false, pcs: 1, connected: 0 });
  const n = await look(nobody);
  assert.deepEqual([n.wait, n.stream, n.pcs], ['Esperando video…', false, 0]);
  assert.equal((await look(unnamed)).width, 320);
  await Promise.all([named.close(), nobody.close()]);
});

test('after its socket drops the viewer takes the same camera again', { timeout: 60000 }, async () => {
  const before = await until('conectado', unnamed, (s) => shows(320)(s) && s.connected === 1);
  await unnamed.evaluate(() => window.sockets.at(-1).close());
  // The hub ends the old subscription; a new one to the same camera takes
  // its place, although another camera is live too.
  const s = await until('una suscripción nueva', unnamed,
    (x) => x.pcs === before.pcs + 1 && x.connected === 1 && x.width === 320);
  assert.equal(s.wait, '');
});
