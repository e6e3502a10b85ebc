// What the panel and viewer tests share: the app with a tunnel that comes
// up only when the test says so, phones that publish through the test page,
// and QR decoding.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort, startApp } from './app.mjs';

const mediaPage = readFileSync(new URL('./media_page.html', import.meta.url), 'utf8');

// Starts the app in `dir` on fresh ports with a tunnel client that waits
// until openTunnel() is called (at once when `open`). `started` settles
// once the tunnel is up; `origin` is known before.
export async function startGatedApp(dir, { open = true } = {}) {
  const ports = { local: await freePort(), phone: await freePort() };
  const gate = join(dir, 'gate');
  writeFileSync(gate, [
    '#!/bin/sh',
    'dir=$(dirname "$0")',
    'while [ ! -e "$dir/open" ]; do',
    '  kill -0 "$PPID" 2>/dev/null || exit 0',
    '  sleep 0.1',
    'done',
    'exec "$dir/fake-cloudflared" "$@"',
    '',
  ].join('\n'), { mode: 0o755 });
  const openTunnel = () => writeFileSync(join(dir, 'open'), '');
  if (open) openTunnel();
  const start = () => startApp(dir, { ports, env: { NIMBREL_CLOUDFLARED: gate } });
  return { origin: `http://127.0.0.1:${ports.local}`, started: start(), openTunnel, restart: start };
}

// A phone: the test page in a document of the app's own origin (so that /ws
// passes the hub's origin check) publishing the fake camera to `link`.
// `options` go to the page's phone() (width, height...). Resolves with the
// camera's peer id and the page.
export async function publish(context, origin, link, options = {}) {
  const page = await context.newPage();
  await page.goto(`${origin}/api/status`);
  await page.setContent(mediaPage);
  const joined = await page.evaluate(([l, o]) => window.phone(l, o), [link, options]);
  if (joined.error) throw new Error(joined.error);
  return { id: joined.id, page };
}

// The time (ms since the epoch) at which a test-page phone's connection
// reached "connected".
export function phoneConnectedAt(page) {
  return page.evaluate(() => new Promise((resolve) => {
    const pc = window.pc;
    if (pc.connectionState === 'connected') return resolve(Date.now());
    pc.addEventListener('connectionstatechange', () => {
      if (pc.connectionState === 'connected') resolve(Date.now());
    });
  }));
}

// The text of the QR code in a PNG (a Buffer), or '' when none is found.
export function decodeQR(png) {
  const dir = mkdtempSync(join(tmpdir(), 'nimbrel-qr-'));
  try {
    const file = join(dir, 'qr.png');
    writeFileSync(file, png);
    return execFileSync('zbarimg', ['-q', '--raw', file], { encoding: 'utf8' }).trim();
  } catch {
    return '';
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

export const dataUrlPng = (url) => Buffer.from(url.replace(/^data:image\/png;base64,/, ''), 'base64');
