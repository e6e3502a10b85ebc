// Interop of the media layer with headless Chromium (run inside a
// loopback-only network namespace). For VP8, VP9 and H.264: a page with the
// fake camera answers the hub's receive-only offer and its video arrives
// (packets, a key frame); a second page answers the hub's sending offer for
// the same video and decodes it. The loss test drops a share of received
// packets: NACKs recover them. Without loss, the feedback lets Chromium's
// bandwidth estimate climb.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, rmSync, existsSync, writeFileSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { launchChromium } from './chromium.mjs';

const binaryDir = process.env.NIMBREL_BINARY_DIR ?? 'build-test';
const tool = process.env.NIMBREL_RTC_PEER ?? join(binaryDir, 'tests', 'rtc_peer');
const captureDir = process.env.NIMBREL_CAPTURE_DIR;  // keeps the answers as fixtures

// The page both browser tabs load: answers the hub's offers, reports getStats.
const page = readFileSync(new URL('./rtc_interop_page.html', import.meta.url), 'utf8');

function serve() {
  return new Promise((resolve) => {
    const server = createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(page);
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

async function launch() {
  const dir = mkdtempSync(join(tmpdir(), 'nimbrel-rtc-'));
  const context = await launchChromium(dir);
  return { context, close: async () => { await context.close(); rmSync(dir, { recursive: true, force: true }); } };
}

// The hub side: rtc_peer speaking JSON lines.
function startPeer(args) {
  const child = spawn(tool, args, { env: { ...process.env, NIMBREL_STUN: '' }, stdio: ['pipe', 'pipe', 'inherit'] });
  const waiters = [];
  const seen = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    let msg;
    try { msg = JSON.parse(line); } catch { return; }
    seen.push(msg);
    for (const w of [...waiters]) {
      if (w.match(msg)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(msg); }
    }
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return {
    send: (msg) => child.stdin.write(JSON.stringify(msg) + '\n'),
    wait(match, ms, what) {
      const found = seen.find(match);
      if (found) return Promise.resolve(found);
      return new Promise((resolve, reject) => {
        const w = { match, resolve };
        waiters.push(w);
        setTimeout(() => reject(new Error(`sin ${what} en ${ms} ms; último: ${JSON.stringify(seen.at(-1))}`)), ms);
      });
    },
    async quit() {
      if (!child.stdin.writableEnded) child.stdin.end(JSON.stringify({ type: 'quit' }) + '\n');
      return exited;
    },
  };
}

async function poll(fn, ok, ms) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (ok(last)) return last;
    await new Promise((r) => setTimeout(r, 250));
  }
  return last;
}

assert.ok(existsSync(tool), `falta ${tool}`);
const server = await serve();
const url = `http://127.0.0.1:${server.address().port}/`;

for (const [mime, name] of [['video/VP8', 'vp8'], ['video/VP9', 'vp9'], ['video/H264', 'h264']]) {
  test(`Chromium camera → hub → Chromium viewer with ${mime}`, { timeout: 90000 }, async () => {
    const browser = await launch();
    const peer = startPeer(['--relay']);
    try {
      const camPage = await browser.context.newPage();
      await camPage.goto(url);
      const offer = await peer.wait((m) => m.type === 'offer' && m.target === 'camera', 20000, 'oferta');
      const answer = await camPage.evaluate((a) => window.answerCamera(a), { offer: offer.sdp, mime });
      if (captureDir) writeFileSync(join(captureDir, `chromium_answer_recvonly_${name}.sdp`), answer);
      peer.send({ type: 'answer', target: 'camera', sdp: answer });

      const track = await peer.wait((m) => m.type === 'track', 20000, 'track');
      assert.equal(track.mime, mime);
      const got = await peer.wait((m) => m.type === 'stats' && m.packets > 100 && m.keyframes > 0, 20000,
        'paquetes con un cuadro clave');
      assert.equal(got.srtpFailures, 0);

      const viewerOffer = await peer.wait((m) => m.type === 'offer' && m.target === 'viewer', 20000, 'oferta al visor');
      const viewPage = await browser.context.newPage();
      await viewPage.goto(url);
      const viewerAnswer = await viewPage.evaluate((a) => window.answerViewer(a), { offer: viewerOffer.sdp, mime });
      if (captureDir) writeFileSync(join(captureDir, `chromium_answer_sendonly_${name}.sdp`), viewerAnswer);
      peer.send({ type: 'answer', target: 'viewer', sdp: viewerAnswer });
      const st = await poll(() => viewPage.evaluate(() => window.stats()), (s) => s.framesDecoded > 10, 30000);
      assert.ok(st.framesDecoded > 10, `el visor no decodificó: ${JSON.stringify(st)}`);
      assert.equal(await peer.quit(), 0);
    } finally {
      await peer.quit();
      await browser.close();
    }
  });
}

// Drops a share of the packets the hub receives: the NACK generator asks for
// them, Chromium resends them over RTX and the hub delivers them repaired.
// The bandwidth estimate that TWCC feedback lets Chromium reach is printed.
test('loss on the receive path: NACKs recover the dropped packets', { timeout: 90000 }, async () => {
  const browser = await launch();
  const peer = startPeer(['--drop', process.env.NIMBREL_DROP ?? '0.05']);
  try {
    const camPage = await browser.context.newPage();
    await camPage.goto(url);
    const offer = await peer.wait((m) => m.type === 'offer' && m.target === 'camera', 20000, 'oferta');
    const answer = await camPage.evaluate((a) => window.answerCamera(a), { offer: offer.sdp, mime: 'video/VP8' });
    peer.send({ type: 'answer', target: 'camera', sdp: answer });
    const repaired = await peer.wait((m) => m.type === 'stats' && m.repaired > 20 && m.dropped > 20, 30000,
      'paquetes recuperados');
    const cam = await poll(() => camPage.evaluate(() => window.stats()), () => false, 10000);
    console.log(`# pérdida: ${JSON.stringify(repaired)}`);
    console.log(`# navegador a los 10 s: ${JSON.stringify(cam)}`);
    assert.ok(cam.nackCount > 0, `sin NACK: ${JSON.stringify(cam)}`);
    assert.ok(cam.retransmitted > 0);
    assert.equal(repaired.srtpFailures, 0);
    assert.equal(await peer.quit(), 0);
  } finally {
    await peer.quit();
    await browser.close();
  }
});

// Without loss, the transport-wide feedback alone drives Chromium's
// bandwidth estimate: it leaves the 300 kb/s it starts from. The camera is a
// canvas of noise, so the encoder's output never holds the estimate back
// (the fake camera's simple picture needs well under 1 Mb/s). The estimate
// at 10 s is printed; the check only asks that it climbed.
test('TWCC feedback lets the sender raise its bandwidth estimate', { timeout: 90000 }, async () => {
  const browser = await launch();
  const peer = startPeer([]);
  try {
    const camPage = await browser.context.newPage();
    await camPage.goto(url);
    const offer = await peer.wait((m) => m.type === 'offer' && m.target === 'camera', 20000, 'oferta');
    const answer = await camPage.evaluate((a) => window.answerCamera(a),
      { offer: offer.sdp, mime: 'video/VP8', noise: true });
    peer.send({ type: 'answer', target: 'camera', sdp: answer });
    await peer.wait((m) => m.type === 'track', 20000, 'track');
    const start = Date.now();
    const samples = [];
    await poll(async () => {
      const s = await camPage.evaluate(() => window.stats());
      samples.push({ ms: Date.now() - start, bwe: s.availableOutgoingBitrate ?? 0, target: s.targetBitrate ?? 0 });
      return s;
    }, () => Date.now() - start > 20000, 25000);
    const at10 = samples.filter((s) => s.ms <= 10000).at(-1);
    const best = Math.max(...samples.map((s) => s.bwe));
    const past1M = samples.find((s) => s.bwe > 1e6);
    if (process.env.NIMBREL_BWE_TRACE) console.log(`# ${JSON.stringify(samples.filter((_, i) => i % 4 === 0))}`);
    console.log(`# estimación a los ${at10?.ms} ms: ${at10?.bwe} b/s (objetivo ${at10?.target}); máxima en 20 s: ${best} b/s; pasó 1 Mb/s a los ${past1M?.ms ?? '—'} ms`);
    assert.ok(best > 600000, `la estimación no subió: ${JSON.stringify(samples.at(-1))}`);
    assert.equal(await peer.quit(), 0);
  } finally {
    await peer.quit();
    await browser.close();
  }
});

test.after(() => server.close());
