// Records a fixture of real Chromium video once: the app (headless, with
// the fake tunnel client), a headless Chromium phone publishing its fake
// camera in CODEC (VP8, VP9 or H264; VP8 unless told) at SIZE (1280x720
// unless told) with its encoder asked for 2.5 Mb/s (the fake picture is
// simple: it stays well below), and `nimbrel_loadgen --capture` subscribing
// to it. The recording is cut to start on a key frame (the hub asks for one
// every 3 s), so it keeps between SECONDS - 3 and SECONDS of video. OUT is
// tests/fixtures/media/chromium_<codec>.rtp unless told. Runs itself inside
// a loopback-only network namespace.
//
//   node tools/loadgen/capture.mjs BUILD_DIR [OUT] [SECONDS] [CODEC] [SIZE]
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { launchChromium } from '../../tests/e2e/chromium.mjs';

const source = resolve(new URL('../..', import.meta.url).pathname);
const build = resolve(process.argv[2] ?? 'build');
const codec = (process.argv[5] ?? 'VP8').toUpperCase();
if (!['VP8', 'VP9', 'H264'].includes(codec)) throw new Error(`códec desconocido: ${codec}`);
const out = resolve(process.argv[3] || join(source, `tests/fixtures/media/chromium_${codec.toLowerCase()}.rtp`));
const seconds = process.argv[4] || '6';
const [width, height] = (process.argv[6] ?? '1280x720').split('x').map(Number);
if (!(width > 0 && height > 0)) throw new Error(`tamaño no válido: ${process.argv[6]}`);

const ifaces = readFileSync('/proc/self/net/dev', 'utf8').split('\n').slice(2)
  .map((l) => l.split(':')[0].trim()).filter(Boolean);
if (!ifaces.every((i) => i === 'lo')) {
  const r = spawnSync(join(source, 'scripts/netns-run'),
    [process.execPath, new URL(import.meta.url).pathname, build, out, seconds, codec, `${width}x${height}`],
    { stdio: 'inherit' });
  process.exit(r.status ?? 1);
}

const freePort = () => new Promise((ok) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => ok(port)); });
});
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const dir = mkdtempSync(join(tmpdir(), 'nimbrel-capture-'));
const fake = join(dir, 'cloudflared');
copyFileSync(join(source, 'tests/fixtures/tunnel/fake-cloudflared'), fake);
writeFileSync(join(dir, 'plan'), 'ready\n');
const local = await freePort();
const app = spawn(join(build, 'nimbrel'), ['--headless'], {
  env: { ...process.env, NIMBREL_LOCAL_ADDR: `127.0.0.1:${local}`, NIMBREL_PHONE_ADDR: `127.0.0.1:${await freePort()}`,
    NIMBREL_DATA_DIR: join(dir, 'data'), NIMBREL_STUN: '', NIMBREL_CLOUDFLARED: fake, DISPLAY: '', WAYLAND_DISPLAY: '' },
  stdio: 'ignore',
});
const origin = `http://127.0.0.1:${local}`;
let context;
try {
  for (let i = 0; ; i++) {
    try { if ((await (await fetch(`${origin}/api/status`)).json()).tunnelURL) break; } catch {}
    if (i > 120) throw new Error('la app no arrancó');
    await sleep(250);
  }
  context = await launchChromium(join(dir, 'chromium'));
  const page = readFileSync(join(source, 'tests/e2e/media_page.html'), 'utf8');
  // The page goes into a document of the app's origin (the hub checks it).
  const open = async () => {
    const p = await context.newPage();
    await p.goto(`${origin}/api/status`);
    await p.setContent(page);
    return p;
  };
  const panel = await open();
  await panel.evaluate(() => window.downstream('panel', 1));
  const slots = await panel.evaluate(() => window.waitMsg((m) => m.type === 'slots' && m.slots?.[0]?.url));
  const phone = await open();
  await phone.evaluate(([l, o]) => window.phone(l, o),
    [slots.slots[0].url, { width, height, minBitrate: 2500000, maxBitrate: 2500000, codec: `video/${codec}` }]);
  // The capture lets the encoder settle for WARMUP seconds, then records.
  const r = spawnSync(join(build, 'tools/loadgen/nimbrel_loadgen'),
    ['--capture', out, '--server', `127.0.0.1:${local}`, '--seconds', seconds, '--warmup', process.env.WARMUP ?? '6'],
    { stdio: 'inherit' });
  process.exitCode = r.status ?? 1;
} finally {
  await context?.close();
  app.kill('SIGTERM');
  rmSync(dir, { recursive: true, force: true });
}
