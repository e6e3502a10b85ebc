// The program page end to end through the real app and headless Chromium,
// in a loopback-only namespace: two phones publish, the page shows the slate
// until a camera is cut to, then follows every cut without negotiating
// again. The app runs with its test sink in place of the virtual camera, so
// the on-air camera is also decoded by ffmpeg and its frames counted.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { artifactPath, ensureLoopbackOnly, openOnOrigin, poll, sleep, startApp } from './app.mjs';
import { launchChromium } from './chromium.mjs';

ensureLoopbackOnly(import.meta.url);

const page = readFileSync(new URL('./media_page.html', import.meta.url), 'utf8');

test('the program page follows the cut; the on-air camera reaches the sink', { timeout: 300000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'nimbrel-program-'));
  const app = await startApp(dir, { env: { NIMBREL_VCAM_TEST_SINK: '1' } });
  const browser = await launchChromium(join(dir, 'chromium'), { viewport: { width: 1280, height: 720 } });
  const open = () => openOnOrigin(browser, app.origin, page);
  try {
    assert.equal((await app.status()).virtualCamera, true);

    // A stand-in panel: two slots, and the control socket to cut with.
    const panel = await open();
    await panel.evaluate(() => window.downstream('panel', 2));
    const slots = await panel.evaluate(() =>
      window.waitMsg((m) => m.type === 'slots' && (m.slots ?? []).length === 2 && m.slots[1].url));
    await panel.evaluate(() => new Promise((resolve) => {
      window.program = [];
      window.vcam = new WebSocket(`ws://${location.host}/vcam`);
      window.vcam.onmessage = (e) => window.program.push(JSON.parse(e.data));
      window.vcam.onopen = resolve;
    }));
    const cut = (slot) => panel.evaluate((s) => {
      window.vcam.send(JSON.stringify({ type: 'select', slot: s }));
      return Date.now();
    }, slot);
    const lastState = () => panel.evaluate(() => window.program.at(-1));
    // Nothing on air by choice, before any camera.
    await cut('');

    const prog = await browser.newPage();
    await prog.addInitScript(() => {
      window.connections = 0;
      const PC = window.RTCPeerConnection;
      window.RTCPeerConnection = function (...a) { window.connections++; return new PC(...a); };
      window.RTCPeerConnection.prototype = PC.prototype;
      // When the visible camera changes, and to which slot.
      window.cuts = [];
      new MutationObserver(() => {
        const on = document.querySelector('video.on-air')?.dataset.slot ?? '';
        if (window.cuts.at(-1)?.slot !== on) window.cuts.push({ slot: on, at: Date.now() });
      }).observe(document, { subtree: true, attributes: true, attributeFilter: ['class'], childList: true });
    });
    await prog.goto(`${app.origin}/program`);
    const slate = () => prog.evaluate(() => {
      const s = document.getElementById('slate');
      return { shown: !s.hidden && getComputedStyle(s).display !== 'none', text: s.innerText.trim() };
    });
    assert.deepEqual(await slate(), { shown: true, text: 'Sin señal' });
    await prog.screenshot({ path: artifactPath('program', 'sin-senal.png') });

    // The two phones send VP9 and H.264: the program output reads both.
    const phones = [];
    for (const [i, s] of slots.slots.entries()) {
      const phone = await open();
      const codec = ['video/VP9', 'video/H264'][i];
      const joined = await phone.evaluate(([l, c]) => window.phone(l, { codec: c }), [app.toPhone(s.url), codec]);
      assert.equal(joined.error, undefined);
      phones.push(phone);
    }
    const playing = () => prog.evaluate(() => [...document.querySelectorAll('video')]
      .filter((v) => v.readyState >= 2).map((v) => v.dataset.slot).sort());
    await poll('las dos cámaras no llegaron al programa', playing, (s) => s.join() === 'cam1,cam2', 60000);
    // Cameras playing, nothing selected: still the slate.
    assert.equal((await slate()).shown, true);
    const negotiated = await prog.evaluate(() => window.connections);
    assert.equal(negotiated, 2);

    const switchTimes = [];
    for (const slot of ['cam2', 'cam1', 'cam2']) {
      const sent = await cut(slot);
      const seen = await poll(`no se vio ${slot} al aire`, () => prog.evaluate(() => window.cuts.at(-1)),
        (c) => c?.slot === slot, 5000);
      switchTimes.push(seen.at - sent);
      assert.equal((await slate()).shown, false);
      await sleep(300);
    }
    console.log(`cambio de cámara en la página de programa: ${switchTimes.join(', ')} ms`);
    assert.equal(await prog.evaluate(() => window.connections), negotiated, 'sin negociar de nuevo');
    await prog.screenshot({ path: artifactPath('program', 'camara.png') });

    // The on-air camera goes through ffmpeg into the test sink.
    const onAir = await poll('el programa no llegó a la cámara virtual', lastState,
      (s) => s?.onAir && s.fps > 10, 60000);
    assert.equal(onAir.selected, 'cam2');
    assert.equal(onAir.receiver, true);
    assert.deepEqual(onAir.live, ['cam1', 'cam2']);
    assert.equal(onAir.error, undefined);
    await sleep(3000);
    const steady = await lastState();
    console.log(`salida: ${steady.fps.toFixed(1)} fps, hueco máximo ${steady.maxGapMs} ms, cortes ${steady.stalls}`);
    // The figures are reported above; a loaded machine may show a stall and
    // then a burst, so only the flow of frames is checked.
    assert.ok(steady.fps > 5 && steady.fps < 45, `fps ${steady.fps}`);
    assert.equal(steady.onAir, true);

    // A cut to the other camera and codec: its decoder ran ahead, so the
    // output goes on without a gap.
    await cut('cam1');
    const vp9 = await poll('cam1 no llegó a la cámara virtual', lastState,
      (s) => s?.selected === 'cam1' && s.onAir, 15000);
    await sleep(2000);
    const after = await lastState();
    console.log(`tras el corte: ${after.fps.toFixed(1)} fps, hueco máximo ${after.maxGapMs} ms, cortes ${after.stalls}`);
    assert.equal(vp9.error, undefined);
    assert.equal(after.onAir, true);

    // The panel's switcher: a cut button per slot and "Sin señal", the
    // pressed one in the live tally colour, a preview of the on-air card.
    const real = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    // The polls below wait for what the test needs of the page.
    await real.goto(`${app.origin}/panel`, { waitUntil: 'domcontentloaded' });
    const cuts = () => real.evaluate(() => [...document.querySelectorAll('#vcamCuts button')]
      .map((b) => ({ label: b.textContent, pressed: b.getAttribute('aria-pressed'), disabled: b.disabled })));
    await poll('el switcher no muestra cam1 al aire', cuts, (c) => c.length === 3 && c[0].pressed === 'true');
    assert.deepEqual((await cuts()).map((c) => c.label), ['Cámara 1', 'Cámara 2', 'Sin señal']);
    assert.ok((await cuts()).every((c) => !c.disabled));
    await real.click('#vcamCuts button[data-slot="cam2"]');
    await poll('cam2 no quedó al aire', () => prog.evaluate(() => window.cuts.at(-1)?.slot), (s) => s === 'cam2', 5000);
    const shown = await poll('el switcher no dice cam2 al aire', () => real.evaluate(() => ({
      text: document.getElementById('vcamState').textContent,
      preview: !!document.getElementById('program').srcObject,
      slate: document.getElementById('programSlate').hidden,
      onAir: document.querySelector('[data-slot="cam2"].card')?.dataset.onAir,
      title: document.getElementById('switcherTitle').textContent,
    })), (v) => /^En uso\. Cámara 2 al aire a \d+ fps\.$/.test(v.text) && v.preview, 15000);
    assert.equal(shown.slate, true);
    assert.equal(shown.onAir, 'true');
    assert.equal(shown.title, 'Cámara virtual');
    // The preview shows the card's own stream once its first frame arrives.
    await poll('la vista previa no muestra imagen', () => real.evaluate(() =>
      document.getElementById('program').videoWidth), (w) => w > 0, 15000);
    await real.mouse.move(0, 0);
    await sleep(500);
    await real.screenshot({ path: artifactPath('program', 'panel-switcher.png') });

    // The camera on air leaves: the slate comes back.
    await phones[1].close();
    await poll('la pizarra no volvió', slate, (s) => s.shown, 15000);
    await poll('cam2 sigue en vivo', lastState, (s) => s.live?.join() === 'cam1' && !s.onAir, 15000);
    // Its cut button stays enabled while selected; the other is live.
    assert.deepEqual((await poll('el switcher no vio salir a cam2', cuts, (c) => c[0].disabled === false &&
      c[1].pressed === 'true')).map((c) => c.disabled), [false, false, false]);
  } catch (e) {
    console.log(`registro de la app:\n${app.log.slice(-80).join('\n')}`);
    throw e;
  } finally {
    await browser.close();
    await app.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
