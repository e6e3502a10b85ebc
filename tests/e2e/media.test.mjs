// Camera media end to end through the real app (nimbrel --headless) and
// headless Chromium, inside a loopback-only network namespace: a phone page
// opens a join link and publishes the fake camera; downstream pages
// subscribe and decode it; a second subscribe replaces the first, a later
// subscriber disturbs nobody, and when the phone leaves the others hear it.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ensureLoopbackOnly, openOnOrigin, poll, startApp } from './app.mjs';
import { launchChromium } from './chromium.mjs';
import { startStunServer } from './stun.mjs';

ensureLoopbackOnly(import.meta.url);

const page = readFileSync(new URL('./media_page.html', import.meta.url), 'utf8');

function launch(dir) {
  return launchChromium(join(dir, 'chromium'));
}

test('a phone publishes through the app and downstream pages decode it', { timeout: 240000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'nimbrel-media-'));
  // STUN configured, as by default: the first server never answers, the
  // second does; the hub must not hang on the first.
  const silent = await startStunServer({ answer: false });
  const answering = await startStunServer();
  const app = await startApp(dir, { stun: `${silent.url},${answering.url}` });
  const browser = await launch(dir);
  const open = () => openOnOrigin(browser, app.origin, page);
  try {
    // The panel sets two slots and gets their join links.
    const panel = await open();
    await panel.evaluate(() => window.downstream('panel', 2));
    const slots = await panel.evaluate(() =>
      window.waitMsg((m) => m.type === 'slots' && (m.slots ?? []).length === 2 && m.slots[0].url));
    const link = slots.slots[0].url;
    assert.match(link, /^https:\/\/fake-1-\d+\.trycloudflare\.com\/join\?slot=cam1#t=[0-9a-f]{32}$/);
    assert.match(slots.slots[0].qr, /^data:image\/png;base64,/);

    // The phone takes the link; the panel sees the slot held, then the video.
    const phone = await open();
    const joined = await phone.evaluate((l) => window.phone(l), link);
    assert.equal(joined.name, 'Cámara 1');
    assert.equal((joined.offer.match(/^m=/gm) ?? []).length, 1);
    assert.match(joined.offer, /a=recvonly/);
    assert.match(joined.offer, /a=candidate:/);
    const cam = joined.id;
    await panel.evaluate(() => window.waitMsg((m) => m.type === 'slots' && m.slots?.[0]?.connected));
    const ready = await panel.evaluate(() => window.waitType('upstream-ready', 30000));
    assert.deepEqual(ready.peer, { id: cam, name: 'Cámara 1', role: 'upstream', slot: 'cam1' });
    const decodes = (p, min = 1) => poll('sin cuadros decodificados', () => p.evaluate((id) => window.decoded(id), cam),
      (s) => s.frames >= min, 30000);
    await decodes(panel);

    // A second subscriber decodes too; a later one does not disturb them.
    const viewer = await open();
    await viewer.evaluate(() => window.downstream('obs'));
    await decodes(viewer);
    const before = await panel.evaluate((id) => window.decoded(id), cam);
    const program = await open();
    await program.evaluate(() => window.downstream('programa'));
    await decodes(program);
    const after = await decodes(panel, before.frames + 30);
    assert.equal(after.state, 'connected');
    assert.equal((await viewer.evaluate((id) => window.decoded(id), cam)).state, 'connected');

    // Subscribing again replaces the first subscription with a new one.
    const offersBefore = await viewer.evaluate(() => window.offers);
    await viewer.evaluate((id) => window.resubscribe(id), cam);
    await poll('sin segunda oferta', () => viewer.evaluate(() => window.offers), (n) => n === offersBefore + 1);
    await decodes(viewer, 5);
    await decodes(panel, after.frames + 30);

    // The phone leaves: the others hear "peer-left" and see the slot free.
    await phone.close();
    for (const p of [panel, viewer, program]) {
      const left = await p.evaluate(() => window.waitType('peer-left', 30000));
      assert.equal(left.id, cam);
    }
    await panel.evaluate(() => window.waitMsg((m) => m.type === 'slots' && m.slots?.length === 2 &&
      !m.slots[0].connected && window.msgs.indexOf(m) > window.msgs.findIndex((x) => x.type === 'peer-left')));
    assert.ok(app.log.some((l) => l.includes(`[Cámara 1 (${cam})] video recibido, listo para repartir`)), app.log.join('\n'));
    assert.ok(app.log.some((l) => l.includes(`[Cámara 1 (${cam})] desconectado`)));
    assert.ok(silent.received > 0 && answering.received > 0, `${silent.received} ${answering.received}`);
  } finally {
    await silent.close();
    await answering.close();
    await browser.close();
    const code = await app.stop();
    rmSync(dir, { recursive: true, force: true });
    assert.equal(code, 0, app.log.join('\n'));
  }
});
