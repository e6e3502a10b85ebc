// Figures of the window, reported (never asserted): time from launch to the
// panel shown (and to the splash handing over to it), memory with the window
// open on the panel (the app plus the engine's processes), and how long a
// second launch takes to hand over.
//
//   NIMBREL_BIN=build/nimbrel NIMBREL_XWIN=build/tests/window/xwin \
//   NIMBREL_SOURCE_DIR=$PWD node --experimental-websocket tests/window/figures.mjs [runs]
import { App, Page, ensureIsolated, memoryOf, sleep, startDisplay, waitFor } from './harness.mjs';

ensureIsolated(import.meta.url, 900000);

const runs = Number(process.argv[2] || 3);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const display = await startDisplay();
const launch = [];
const moved = [];
const rss = [];
const pss = [];
const handOver = [];
let processes = 0;
try {
  for (let i = 0; i < runs; i++) {
    const app = new App(display.display);
    let page;
    try {
      page = await Page.connect();
    } catch (e) {
      console.error(`run ${i + 1}: ${e.message}\n${app.output}`);
      await app.stop();
      throw e;
    }
    await waitFor('the panel', async () => (await page.url()).startsWith('http://127.0.0.1:8090/panel'), 60000);
    // The panel's navigation starts when the splash hands over to it.
    const [movedAt, shownAt] = await waitFor('the panel loaded', () =>
      page.eval(`(() => {
        const nav = performance.getEntriesByType('navigation')[0];
        return nav && nav.loadEventEnd > 0 && [performance.timeOrigin, performance.timeOrigin + nav.loadEventEnd];
      })()`),
    );
    moved.push(movedAt - app.startedAt);
    launch.push(shownAt - app.startedAt);
    await sleep(3000);
    const mem = memoryOf(app.proc.pid);
    processes = mem.processes;
    rss.push(mem.rssKiB / 1024);
    pss.push(mem.pssKiB / 1024);
    handOver.push(app.launchAgain().ms);
    page.close();
    await app.stop();
  }
} finally {
  display.stop();
}

const fmt = (xs, unit) => `median ${median(xs).toFixed(0)} ${unit} (runs: ${xs.map((x) => x.toFixed(0)).join(', ')})`;
console.log(`launch to panel shown: ${fmt(launch, 'ms')}`);
console.log(`launch to the splash moving to the panel: ${fmt(moved, 'ms')}`);
console.log(`memory with the panel open, ${processes} processes: RSS ${fmt(rss, 'MiB')}; PSS ${fmt(pss, 'MiB')}`);
console.log(`second launch, start to exit: ${fmt(handOver, 'ms')}`);
