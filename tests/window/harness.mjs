// What the window tests share: an X server of their own, the app started
// with fresh directories, a DevTools connection to the window's page, the
// X helper (xwin) and screenshots.
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const TITLE = 'Nimbrel WebRTC';
export const BIN = process.env.NIMBREL_BIN;
export const XWIN = process.env.NIMBREL_XWIN;
export const ARTIFACTS = path.join(process.env.NIMBREL_BINARY_DIR || os.tmpdir(), 'artifacts', 'window');
const DEVTOOLS_PORT = 9333;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Whatever a test started is ended when the test process ends, also when it
// fails halfway or is stopped.
const children = new Set();
function own(child) {
  children.add(child);
  child.on('exit', () => children.delete(child));
  return child;
}
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, () => process.exit(130));
}
// Directories made for a run go with it too.
const roots = new Set();
process.on('exit', () => {
  for (const c of children) c.kill('SIGKILL');
  for (const r of roots) fs.rmSync(r, { recursive: true, force: true });
});

// Polls `fn` until it returns a true value. Every attempt is bounded by the
// time left, so an answer that never comes fails the wait too.
export async function waitFor(what, fn, timeoutMs = 30000, everyMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    let timer;
    try {
      const left = Math.max(end - Date.now(), everyMs);
      const v = await Promise.race([
        fn(),
        new Promise((_, reject) => {
          timer = setTimeout(() => reject(new Error('an attempt got no answer')), left);
        }),
      ]);
      if (v) return v;
      last = v;
    } catch (e) {
      last = e;
    } finally {
      clearTimeout(timer);
    }
    if (Date.now() > end) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what} (last: ${last})`);
    await sleep(everyMs);
  }
}

// The value of `promise`, or an error naming `what` after `ms`.
export async function within(what, promise, ms) {
  let timer;
  try {
    return await Promise.race([
      promise,
      new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
      }),
    ]);
  } finally {
    clearTimeout(timer);
  }
}

// Ends the test process with a message when it is still running after `ms`:
// whatever hangs, the run ends on its own well before the test runner's
// limit. The timer does not keep a finished run alive.
export function watchdog(ms, what) {
  setTimeout(() => {
    console.error(`${what}: still running after ${ms} ms, stopping`);
    process.exit(1);
  }, ms).unref();
}

// Re-runs this script in a network namespace of its own, with only loopback,
// unless it already is in one: the app listens on its real ports and the
// engine must reach nothing but this machine. The run ends after `budgetMs`
// at the latest.
export function ensureIsolated(scriptUrl, budgetMs) {
  const ifaces = fs
    .readFileSync('/proc/self/net/dev', 'utf8')
    .split('\n')
    .slice(2)
    .map((l) => l.split(':')[0].trim())
    .filter(Boolean);
  if (process.env.NIMBREL_WINDOW_NETNS === '1' && ifaces.every((i) => i === 'lo')) {
    watchdog(budgetMs, path.basename(new URL(scriptUrl).pathname));
    return true;
  }
  const netnsRun = path.join(process.env.NIMBREL_SOURCE_DIR, 'scripts', 'netns-run');
  const r = spawnSync(
    netnsRun,
    [process.execPath, ...process.execArgv, new URL(scriptUrl).pathname, ...process.argv.slice(2)],
    {
      stdio: 'inherit',
      env: { ...process.env, NIMBREL_WINDOW_NETNS: '1' },
      // A backstop behind the run's own watchdog; SIGTERM lets it end its
      // children.
      timeout: budgetMs + 30000,
      killSignal: 'SIGTERM',
    },
  );
  if (r.error) console.error(`${path.basename(new URL(scriptUrl).pathname)}: ${r.error.message}`);
  process.exit(r.status ?? 1);
}

// An Xvfb of this test's own; X sockets live in the network namespace, and
// -displayfd picks a display number nobody else uses. Without -noreset the
// server resets whenever its last client leaves, and a connection made
// meanwhile (the app's next launch) is refused.
export async function startDisplay() {
  const args = ['-displayfd', '3', '-noreset', '-nolisten', 'tcp', '-screen', '0', '1280x900x24'];
  const xvfb = own(spawn('Xvfb', args, {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  }));
  let out = '';
  xvfb.stdio[3].on('data', (d) => (out += d));
  await waitFor('Xvfb', () => out.includes('\n'), 10000, 20);
  const display = `:${out.trim()}`;
  return {
    display,
    stop: () => xvfb.kill('SIGTERM'),
  };
}

export function freshDirs() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'nimbrel-window-'));
  roots.add(root);
  const dirs = {
    root,
    home: path.join(root, 'home'),
    run: path.join(root, 'run'),
    bin: path.join(root, 'bin'),
    opened: path.join(root, 'opened.txt'),
  };
  fs.mkdirSync(dirs.home);
  fs.mkdirSync(dirs.run, { mode: 0o700 });
  fs.mkdirSync(dirs.bin);
  // The user's browser: records what the window hands to it.
  fs.writeFileSync(path.join(dirs.bin, 'xdg-open'), `#!/bin/sh\necho "$@" >> '${dirs.opened}'\n`, {
    mode: 0o755,
  });
  return dirs;
}

// A stand-in for the tunnel client: announces a quick-tunnel address and a
// registered connection, notes its process id in `<root>/tunnel.pid` and
// waits to be ended, as the real client does.
export function fakeTunnelClient(dirs) {
  const file = path.join(dirs.bin, 'cloudflared-falso');
  fs.writeFileSync(
    file,
    '#!/bin/sh\n' +
      `echo $$ > '${path.join(dirs.root, 'tunnel.pid')}'\n` +
      'echo "INF |  https://ventana-prueba.trycloudflare.com" >&2\n' +
      'echo "INF Registered tunnel connection connIndex=0" >&2\n' +
      'exec sleep 3600\n',
    { mode: 0o755 },
  );
  return file;
}

// True while a process runs.
export function running(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

export function appEnv(display, dirs) {
  return {
    ...process.env,
    DISPLAY: display,
    HOME: dirs.home,
    XDG_CONFIG_HOME: path.join(dirs.home, '.config'),
    XDG_DATA_HOME: path.join(dirs.home, '.local', 'share'),
    XDG_CACHE_HOME: path.join(dirs.home, '.cache'),
    XDG_RUNTIME_DIR: dirs.run,
    PATH: `${dirs.bin}:${process.env.PATH}`,
    NIMBREL_CLOUDFLARED: path.join(dirs.root, 'no-cloudflared'),
    NIMBREL_STUN: '',
    // No session bus: nothing may start one (libdbus would fork dbus-launch).
    DBUS_SESSION_BUS_ADDRESS: 'disabled:',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${DEVTOOLS_PORT}`,
    // The app adds its own switches (loopback candidates, local addresses
    // shown, no background traffic) to these; the tests check it does.
    QTWEBENGINE_CHROMIUM_FLAGS: [
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--use-fake-ui-for-media-stream',
      '--use-fake-device-for-media-stream',
    ].join(' '),
    // Chromium inside Qt WebEngine frees some objects through a base type
    // and keeps process-wide state until exit: neither is ours to report.
    ASAN_OPTIONS: 'detect_leaks=0:new_delete_type_mismatch=0',
  };
}

// The app, started as a user would; output kept with arrival times.
export class App {
  constructor(display, { dirs, args = [], env = {} } = {}) {
    this.dirs = dirs || freshDirs();
    this.env = { ...appEnv(display, this.dirs), ...env };
    this.startedAt = Date.now();
    this.proc = own(spawn(BIN, args, { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] }));
    this.output = '';
    for (const s of [this.proc.stdout, this.proc.stderr]) s.on('data', (d) => (this.output += d));
    this.exit = new Promise((resolve) =>
      this.proc.on('exit', (code, signal) => resolve({ code, signal, at: Date.now() })),
    );
  }

  // Another launch with the same user directories.
  launchAgain(args = []) {
    const started = Date.now();
    const r = spawnSync(BIN, args, { env: this.env, encoding: 'utf8', timeout: 30000 });
    return { code: r.status, signal: r.signal, ms: Date.now() - started, output: r.stdout + r.stderr };
  }

  opened() {
    return fs.existsSync(this.dirs.opened) ? fs.readFileSync(this.dirs.opened, 'utf8') : '';
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill('SIGTERM');
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 30000);
    const r = await this.exit;
    clearTimeout(timer);
    fs.rmSync(this.dirs.root, { recursive: true, force: true });
    roots.delete(this.dirs.root);
    return r;
  }
}

// A DevTools session on the window's page (the target survives navigation).
// Every call has a bound: a page that never answers fails the call.
export class Page {
  static async connect(timeoutMs = 30000) {
    const target = await waitFor(
      'the page target',
      async () => {
        const list = await (await fetch(`http://127.0.0.1:${DEVTOOLS_PORT}/json/list`)).json();
        return list.find((t) => t.type === 'page');
      },
      timeoutMs,
    );
    const page = new Page(new WebSocket(target.webSocketDebuggerUrl));
    let timer;
    try {
      await new Promise((resolve, reject) => {
        page.ws.onopen = resolve;
        page.ws.onerror = () => reject(new Error('the DevTools connection to the page failed'));
        timer = setTimeout(() => reject(new Error('the DevTools connection to the page did not open')), 10000);
      });
    } catch (e) {
      page.close();
      throw e;
    } finally {
      clearTimeout(timer);
    }
    return page;
  }

  constructor(ws) {
    this.ws = ws;
    this.next = 1;
    this.pending = new Map();
    this.listeners = new Set();
    ws.onmessage = (m) => {
      const msg = JSON.parse(m.data);
      if (msg.method) {
        for (const l of [...this.listeners]) l(msg);
        return;
      }
      const p = this.pending.get(msg.id);
      if (!p) return;
      this.pending.delete(msg.id);
      if (msg.error) p.reject(new Error(msg.error.message));
      else p.resolve(msg.result);
    };
    ws.onclose = () => {
      for (const p of this.pending.values()) p.reject(new Error('the DevTools connection closed'));
      this.pending.clear();
    };
  }

  send(method, params = {}, timeoutMs = 20000) {
    const id = this.next++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`no answer within ${timeoutMs} ms to ${method} ${JSON.stringify(params).slice(0, 200)}`));
      }, timeoutMs);
      this.pending.set(id, {
        resolve: (v) => (clearTimeout(timer), resolve(v)),
        reject: (e) => (clearTimeout(timer), reject(e)),
      });
      try {
        this.ws.send(JSON.stringify({ id, method, params }));
      } catch (e) {
        this.pending.get(id)?.reject(e);
        this.pending.delete(id);
      }
    });
  }

  // The parameters of the next `method` event for which `pred` holds. Ask
  // before doing what causes it.
  async nextEvent(method, pred = () => true, timeoutMs = 20000) {
    let listener;
    try {
      return await within(
        `the ${method} event`,
        new Promise((resolve) => {
          listener = (msg) => msg.method === method && pred(msg.params) && resolve(msg.params);
          this.listeners.add(listener);
        }),
        timeoutMs,
      );
    } finally {
      this.listeners.delete(listener);
    }
  }

  // The value of a page expression (promises awaited).
  async eval(expression, timeoutMs = 20000) {
    const r = await this.send(
      'Runtime.evaluate',
      { expression, awaitPromise: true, returnByValue: true },
      timeoutMs,
    );
    if (r.exceptionDetails) {
      throw new Error(r.exceptionDetails.exception?.description || r.exceptionDetails.text);
    }
    return r.result.value;
  }

  url() {
    return this.eval('location.href');
  }

  close() {
    this.ws.close();
  }
}

export function xwin(display, ...args) {
  return execFileSync(XWIN, args, {
    env: { ...process.env, DISPLAY: display },
    encoding: 'utf8',
    timeout: 10000,
  }).trim();
}

// The facts xwin reports about the main window, as an object of numbers
// and texts.
export function windowInfo(display) {
  const out = {};
  for (const kv of xwin(display, 'info', TITLE).split(' ')) {
    const [k, v] = kv.split('=');
    out[k] = /^-?\d+$/.test(v) ? Number(v) : v;
  }
  return out;
}

export function screenshot(display, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name);
  execFileSync('import', ['-window', 'root', file], {
    env: { ...process.env, DISPLAY: display },
    timeout: 20000,
  });
  return file;
}

// Holds a TCP port on loopback, as another program would.
export function holdPort(port) {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}

// True when nothing listens on the port.
export function portFree(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => {
      s.destroy();
      resolve(false);
    });
    s.once('error', () => resolve(true));
  });
}

// The memory of the app and the engine processes it started, in KiB:
// resident (shared pages counted in each process) and proportional.
export function memoryOf(pid) {
  const pids = [pid];
  for (let i = 0; i < pids.length; i++) {
    for (const task of fs.readdirSync(`/proc/${pids[i]}/task`)) {
      const kids = fs.readFileSync(`/proc/${pids[i]}/task/${task}/children`, 'utf8').trim();
      if (kids) pids.push(...kids.split(/\s+/).map(Number));
    }
  }
  let rss = 0;
  let pss = 0;
  for (const p of pids) {
    try {
      const rollup = fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      rss += Number(/^Rss:\s+(\d+)/m.exec(rollup)[1]);
      pss += Number(/^Pss:\s+(\d+)/m.exec(rollup)[1]);
    } catch {
      // the process ended meanwhile
    }
  }
  return { processes: pids.length, rssKiB: rss, pssKiB: pss };
}
