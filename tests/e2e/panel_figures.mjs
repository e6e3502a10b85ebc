// Figures of the control panel, measured and printed, never asserted:
// how long after a phone's video connection is up its card turns live, and
// the CPU that the panel's renderer process spends with four live cards.
// The phones are the test page with Chromium's fake camera (640×480) in a
// browser of their own, so that the panel's renderer does nothing else.
//
//   NIMBREL_BIN=build/nimbrel NIMBREL_SOURCE_DIR=$PWD node tests/e2e/panel_figures.mjs [seconds]
//
// It runs in a loopback-only namespace of its own.
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ensureLoopbackOnly, poll, sleep } from './app.mjs';
import { launchChromium } from './chromium.mjs';
import { dataUrlPng, decodeQR, phoneConnectedAt, publish, startGatedApp } from './panel_support.mjs';

ensureLoopbackOnly(import.meta.url);

const CAMERAS = 4;
const seconds = Number(process.argv[2] ?? 20);

// Every process with its parent and command line.
function processes() {
  const all = [];
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      all.push({ pid: Number(pid), ppid: Number(fields[1]), cmd });
    } catch {
      // ended meanwhile
    }
  }
  return all;
}

// CPU time (user + system) of a process in seconds.
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

// The renderer and GPU processes of the Chromium whose profile is `profile`.
function chromiumChildren(profile) {
  const all = processes();
  const root = all.find((p) => p.cmd.some((a) => a.startsWith('--user-data-dir=') && a.endsWith(profile)) &&
    !p.cmd.some((a) => a.startsWith('--type=')));
  const kids = [];
  const walk = (pid) => {
    for (const p of all.filter((q) => q.ppid === pid)) {
      kids.push(p);
      walk(p.pid);
    }
  };
  walk(root.pid);
  // Processes forked by the zygote rewrite their command line as one text.
  const type = (p) => /--type=(\S+)/.exec(p.cmd.join(' '))?.[1];
  return {
    // The browser's own user interface has a renderer too; it stays idle.
    renderers: kids.filter((p) => type(p) === 'renderer' && !p.cmd.join(' ').includes('--top-chrome-webui')),
    gpu: kids.filter((p) => type(p) === 'gpu-process'),
  };
}

const dir = mkdtempSync(join(tmpdir(), 'nimbrel-panel-figures-'));
const app = await (await startGatedApp(dir)).started;
const profile = join(dir, 'panel');
const panelBrowser = await launchChromium(profile, { viewport: { width: 1280, height: 800 } });
const phoneBrowser = await launchChromium(join(dir, 'phones'));
try {
  const panel = await panelBrowser.newPage();
  await panel.addInitScript(() => {
    window.liveAt = {};
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.target.dataset.state === 'live') window.liveAt[r.target.dataset.slot] ??= Date.now();
      }
    }).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-state'] });
  });
  await panel.goto(`${app.origin}/api/status`);
  await panel.evaluate((n) => localStorage.setItem('nimbrel.cameras', String(n)), CAMERAS);
  await panel.goto(`${app.origin}/panel`);
  const qrs = await poll('los códigos QR', () => panel.evaluate(() =>
    [...document.querySelectorAll('#grid .qr')].map((q) => (q.hidden ? '' : q.getAttribute('src')))),
  (l) => l.length === CAMERAS && l.every(Boolean));

  const delays = [];
  for (const [i, qr] of qrs.entries()) {
    const phone = await publish(phoneBrowser, app.origin, decodeQR(dataUrlPng(qr)));
    const connectedAt = await phoneConnectedAt(phone.page);
    const slot = `cam${i + 1}`;
    const liveAt = await poll(`${slot} en vivo`, () => panel.evaluate((s) => window.liveAt[s], slot), Boolean);
    delays.push(liveAt - connectedAt);
  }
  console.log(`del teléfono conectado a la tarjeta en vivo (ms): ${delays.join(', ')}`);

  await sleep(5000); // let the four pictures settle
  const { renderers, gpu } = chromiumChildren(profile);
  const watched = [...renderers, ...gpu];
  const before = watched.map((p) => cpuSeconds(p.pid));
  const appBefore = cpuSeconds(app.child.pid);
  const shownFrames = () => panel.evaluate(() =>
    [...document.querySelectorAll('#grid video')].map((v) => v.getVideoPlaybackQuality().totalVideoFrames));
  const framesBefore = await shownFrames();
  const t0 = Date.now();
  await sleep(seconds * 1000);
  const elapsed = (Date.now() - t0) / 1000;
  const share = (p, i) => (((cpuSeconds(p.pid) - before[i]) / elapsed) * 100).toFixed(1);
  const fps = (await shownFrames()).map((n, i) => ((n - framesBefore[i]) / elapsed).toFixed(0));
  console.log(`${CAMERAS} tarjetas en vivo, ${elapsed.toFixed(0)} s:`);
  watched.forEach((p, i) => console.log(`  ${renderers.includes(p) ? 'renderer' : 'gpu'} ${p.pid}: ${share(p, i)} % de un núcleo`));
  console.log(`  app: ${(((cpuSeconds(app.child.pid) - appBefore) / elapsed) * 100).toFixed(1)} % de un núcleo`);
  console.log(`  cuadros por segundo en cada tarjeta: ${fps.join(', ')}`);
} finally {
  await phoneBrowser.close();
  await panelBrowser.close();
  await app.stop();
  rmSync(dir, { recursive: true, force: true });
}
