// Live video through the hub inside the window: from the window's own page
// (the local server's origin), a camera with the engine's fake device
// publishes to a slot through the hub, and a subscription in the same page
// plays it back. A fake tunnel client gives the hub a public address, so the
// slot list carries join links with their tokens.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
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

ensureIsolated(import.meta.url, 240000);

let display;
before(async () => {
  display = await startDisplay();
}, { timeout: 30000 });
after(() => display.stop());

// Runs in the window's page: join as a panel, give the camera slot a
// publishing phone, subscribe to it and count the frames that play.
const PUBLISH_AND_WATCH = `(() => {
  const steps = [];
  const within = (what, p, ms = 20000) => Promise.race([p, new Promise((_, no) =>
    setTimeout(() => no(new Error('sin respuesta: ' + what + ' (pasos: ' + steps.join(', ') + ')')), ms))]);
  const connect = () => new Promise((resolve, reject) => {
    const ws = new WebSocket('ws://' + location.host + '/ws');
    const queue = [];
    let waiter = null;
    ws.onmessage = (e) => {
      const m = JSON.parse(e.data);
      if (m.type === 'error') steps.push('error: ' + m.error);
      if (waiter && waiter.pred(m)) { const w = waiter; waiter = null; w.resolve(m); } else queue.push(m);
    };
    ws.next = (what, pred) => {
      const i = queue.findIndex(pred);
      if (i >= 0) return Promise.resolve(queue.splice(i, 1)[0]);
      return within(what, new Promise((resolve) => { waiter = { pred, resolve }; }));
    };
    ws.put = (m) => ws.send(JSON.stringify(m));
    ws.onopen = () => resolve(ws);
    ws.onerror = () => reject(new Error('no se pudo abrir /ws'));
  });
  const gathered = (pc) => pc.iceGatheringState === 'complete' ? Promise.resolve() :
    within('candidatos', new Promise((r) => pc.addEventListener('icegatheringstatechange',
      () => pc.iceGatheringState === 'complete' && r())));

  const run = async () => {
  const panel = await connect();
  panel.put({ type: 'join', role: 'downstream', name: 'prueba' });
  await panel.next('welcome', (m) => m.type === 'welcome');
  panel.put({ type: 'set-slots', count: 1 });
  const slots = await panel.next('enlace de cam1', (m) => m.type === 'slots' && m.slots && m.slots[0] && m.slots[0].url);
  const token = new URLSearchParams(new URL(slots.slots[0].url).hash.slice(1)).get('t');
  steps.push('enlace');

  const camera = await connect();
  camera.put({ type: 'join', role: 'upstream', slot: 'cam1', token });
  const offer = await camera.next('oferta a la cámara', (m) => m.type === 'offer');
  const stream = await within('la cámara', navigator.mediaDevices.getUserMedia({ video: { width: 640, height: 480 } }));
  const pub = new RTCPeerConnection();
  await pub.setRemoteDescription({ type: 'offer', sdp: offer.sdp });
  const tx = pub.getTransceivers()[0];
  tx.direction = 'sendonly';
  await tx.sender.replaceTrack(stream.getVideoTracks()[0]);
  await pub.setLocalDescription(await pub.createAnswer());
  await gathered(pub);
  camera.put({ type: 'answer', sdp: pub.localDescription.sdp });
  steps.push('publicando');

  const ready = await panel.next('upstream-ready', (m) => m.type === 'upstream-ready');
  panel.put({ type: 'subscribe', id: ready.peer.id });
  const subOffer = await panel.next('oferta de suscripción', (m) => m.type === 'offer');
  const sub = new RTCPeerConnection();
  const video = Object.assign(document.createElement('video'), { muted: true, autoplay: true });
  video.style.cssText = 'position:fixed;right:0;bottom:0;width:320px;height:240px;z-index:9';
  document.body.append(video);
  sub.ontrack = (e) => { video.srcObject = new MediaStream([e.track]); video.play(); };
  await sub.setRemoteDescription({ type: 'offer', sdp: subOffer.sdp });
  await sub.setLocalDescription(await sub.createAnswer());
  await gathered(sub);
  panel.put({ type: 'answer', id: ready.peer.id, sdp: sub.localDescription.sdp });
  steps.push('suscrito');

  const end = Date.now() + 20000;
  while (Date.now() < end && video.getVideoPlaybackQuality().totalVideoFrames < 30) {
    await new Promise((r) => setTimeout(r, 200));
  }
  return { steps, width: video.videoWidth, height: video.videoHeight,
           frames: video.getVideoPlaybackQuality().totalVideoFrames };
  };
  return within('la prueba entera', run(), 90000);
})()`;

test('a camera published through the hub plays in the window', { timeout: 200000 }, async () => {
  const dirs = freshDirs();
  const app = new App(display.display, { dirs, env: { NIMBREL_CLOUDFLARED: fakeTunnelClient(dirs) } });
  let page;
  try {
    page = await Page.connect();
    await waitFor('the panel', async () => (await page.url()).startsWith('http://127.0.0.1:8090/panel'), 60000);
    // The page bounds its own steps and names the one that got stuck.
    const got = await page.eval(PUBLISH_AND_WATCH, 100000);
    screenshot(display.display, 'live-video.png');
    console.log(`live video in the window: ${JSON.stringify(got)}`);
    assert.ok(got.frames >= 30, JSON.stringify(got));
    assert.equal(got.width, 640, JSON.stringify(got));
    assert.equal(got.height, 480, JSON.stringify(got));
    // The frames came through the hub, not from the page to itself.
    assert.match(app.output, /\] video recibido, listo para repartir/, app.output);
  } finally {
    page?.close();
    await app.stop();
  }
});
