// What every browser test needs around the real app: a loopback-only
// namespace, free ports, polling, and the app itself (nimbrel --headless
// with the fake tunnel client, so that join links exist).
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readFileSync, readlinkSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export const sourceDir = process.env.NIMBREL_SOURCE_DIR ?? process.cwd();
export const binaryDir = process.env.NIMBREL_BINARY_DIR ?? 'build';
export const bin = process.env.NIMBREL_BIN ?? join(binaryDir, 'nimbrel');
// Screenshots and other things a person should look at after a run.
export const artifactsDir = join(binaryDir, 'artifacts');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Only loopback may be reachable: when this namespace has anything else,
// runs the script again inside a namespace of its own and exits with its
// status. Call first thing, with the script's import.meta.url.
export function ensureLoopbackOnly(scriptUrl) {
  const ifaces = readFileSync('/proc/self/net/dev', 'utf8').split('\n').slice(2)
    .map((l) => l.split(':')[0].trim()).filter(Boolean);
  if (ifaces.every((i) => i === 'lo')) return;
  runInFreshNamespace(scriptUrl);
}

// For a test that changes its namespace's network (interfaces, routes,
// filters): a fresh loopback-only namespace that nothing else runs in, even
// when the caller's is loopback-only too and shared by tests running beside
// it (ctest runs the suite in one). Call first thing, with the script's
// import.meta.url.
export function ensureOwnNamespace(scriptUrl) {
  const from = process.env.NIMBREL_PARENT_NETNS;
  if (from && from !== readlinkSync('/proc/self/ns/net')) return;
  runInFreshNamespace(scriptUrl);
}

// Runs the script again inside a new namespace and exits with its status.
function runInFreshNamespace(scriptUrl) {
  const r = spawnSync(join(sourceDir, 'scripts', 'netns-run'), [process.execPath, new URL(scriptUrl).pathname],
    { stdio: 'inherit', env: { ...process.env, NIMBREL_PARENT_NETNS: readlinkSync('/proc/self/ns/net') } });
  process.exit(r.status ?? 1);
}

export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Calls fn until ok(result) holds; throws with `what` and the last result
// when `ms` pass first.
export async function poll(what, fn, ok, ms = 30000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (ok(last)) return last;
    await sleep(250);
  }
  throw new Error(`${what}: ${JSON.stringify(last)}`);
}

export function artifactPath(group, name) {
  const dir = join(artifactsDir, group);
  mkdirSync(dir, { recursive: true });
  return join(dir, name);
}

// Starts the app in `dir` (its data directory and the fake tunnel client's
// plan live there). Options: stun (NIMBREL_STUN, default none), env (more
// variables), ports ({local, phone}: to start again on the same ports).
// Resolves once /api/status reports the tunnel.
export async function startApp(dir, { stun = '', env = {}, ports } = {}) {
  const fake = join(dir, 'fake-cloudflared');
  copyFileSync(join(sourceDir, 'tests', 'fixtures', 'tunnel', 'fake-cloudflared'), fake);
  writeFileSync(join(dir, 'plan'), 'ready\n');
  const local = ports?.local ?? await freePort();
  const phone = ports?.phone ?? await freePort();
  const child = spawn(bin, ['--headless'], {
    env: {
      ...process.env, NIMBREL_LOCAL_ADDR: `127.0.0.1:${local}`, NIMBREL_PHONE_ADDR: `127.0.0.1:${phone}`,
      NIMBREL_DATA_DIR: join(dir, 'data'), NIMBREL_STUN: stun, NIMBREL_CLOUDFLARED: fake,
      DISPLAY: '', WAYLAND_DISPLAY: '', ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const log = [];
  createInterface({ input: child.stderr }).on('line', (l) => log.push(l));
  createInterface({ input: child.stdout }).on('line', (l) => log.push(l));
  let exitCode;
  const exited = new Promise((resolve) => child.on('exit', (code, sig) => {
    exitCode = code ?? sig;
    resolve(exitCode);
  }));
  const origin = `http://127.0.0.1:${local}`;
  const status = async () => (await fetch(`${origin}/api/status`)).json();
  await poll('el panel no respondió', async () => {
    if (exitCode !== undefined) throw new Error(`la app terminó (${exitCode}):\n${log.join('\n')}`);
    try {
      return (await status()).tunnelURL;
    } catch { return ''; }
  }, (u) => !!u);
  return {
    origin,
    // The phone server, as the tunnel would reach it (self-signed certificate).
    phoneOrigin: `https://127.0.0.1:${phone}`,
    ports: { local, phone },
    log,
    child,
    exited,
    status,
    // The tunnel's public address (join links use it) mapped back to the
    // phone server: what a phone's browser would reach through the tunnel.
    toPhone(link) {
      const u = new URL(link);
      return `https://127.0.0.1:${phone}${u.pathname}${u.search}${u.hash}`;
    },
    async stop() {
      if (exitCode === undefined) child.kill('SIGTERM');
      return exited;
    },
  };
}

// A new tab holding `html` in a document of the app's own origin, so that
// its sockets pass the app's same-origin checks.
export async function openOnOrigin(browser, origin, html) {
  const p = await browser.newPage();
  await p.goto(`${origin}/api/status`);
  await p.setContent(html);
  return p;
}
