// Starts the real program on a private X display with a tray host, and stops everything again.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
export const BUILD = resolve(process.env.ORLENTA_BUILD_DIR || join(import.meta.dirname, '../../build'));
const PROBE = join(BUILD, 'tests/x11_probe');

// ORLENTA_TEST_TIME_FACTOR multiplies every limit on a wait (default 1), so that a slow or busy
// machine can be given more time without any test changing.
const TIME_FACTOR = (() => {
  const f = Number(process.env.ORLENTA_TEST_TIME_FACTOR || 1);
  return Number.isFinite(f) && f > 0 ? f : 1;
})();

// A limit in milliseconds as this machine gets it.
export function scaled(ms) {
  return Math.round(ms * TIME_FACTOR);
}

// How the tests wait: for a condition, never for a fixed time. `condition` is checked (awaited)
// every `interval` ms until it gives a true value, which is returned; or it is a promise, whose
// value is returned once it settles. Past the (scaled) limit the wait fails, naming `what`.
export async function eventually(condition, { limit = 60000, interval = 100, what = 'condition' } = {}) {
  const end = Date.now() + scaled(limit);
  if (typeof condition?.then === 'function') {
    let timer;
    const late = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), scaled(limit));
    });
    return Promise.race([condition, late]).finally(() => clearTimeout(timer));
  }
  for (;;) {
    const v = await Promise.resolve()
      .then(condition)
      .catch(() => undefined);
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

export function freePort() {
  return new Promise((res, rej) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
    s.on('error', rej);
  });
}

function startXvfb() {
  return new Promise((res, rej) => {
    const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    let buf = '';
    x.stdio[3].on('data', (d) => {
      buf += d;
      if (buf.includes('\n')) res({ proc: x, display: ':' + buf.trim() });
    });
    x.on('error', rej);
    x.on('exit', (code) => rej(new Error(`Xvfb ended with ${code}`)));
  });
}

// Ends a process: SIGTERM, and SIGKILL when it has not ended after `grace` ms; resolves once it
// has gone (`ended`: a promise of its end, when the caller waits for more than the exit).
export async function endProcess(proc, { ended = null, grace = 10000 } = {}) {
  const running = proc.exitCode === null && proc.signalCode === null;
  if (!running && !ended) return;
  const gone = ended ?? new Promise((r) => proc.on('exit', r));
  if (running) proc.kill('SIGTERM');
  let timer;
  const late = new Promise((r) => (timer = setTimeout(r, scaled(grace), 'late')));
  if ((await Promise.race([gone, late])) === 'late') {
    proc.kill('SIGKILL');
    await gone;
  }
  clearTimeout(timer);
}

// Starts a helper of the tests' build (the fake service, a printer simulator) that announces
// itself on its first line; gives the line, its later lines (also to `onLine`), what it wrote on
// standard error (`log`) and ways to write it a line, to sync with it and to stop it. Its standard
// input is a pipe, so it ends with the test run whatever ends that.
export async function startHelper(file, args, { onLine = () => {} } = {}) {
  const proc = spawn(join(BUILD, 'tests', file), args, { stdio: ['pipe', 'pipe', 'pipe'] });
  const helper = { proc, lines: [], log: '' };
  proc.stderr.on('data', (d) => (helper.log += d));
  // After its output was read, so that what it says as it ends is in `log`.
  const closed = new Promise((res) => proc.on('close', res));
  const reader = createInterface({ input: proc.stdout });
  helper.first = await new Promise((res, rej) => {
    reader.once('line', res);
    proc.on('error', rej);
    proc.on('exit', (code) => rej(new Error(`${file} ended with ${code}: ${helper.log}`)));
  });
  reader.on('line', (l) => {
    helper.lines.push(l);
    onLine(l);
  });
  helper.send = (line) => proc.stdin.write(line + '\n');
  // Asks the helper to tell everything it has done so far (a printer simulator's commands and
  // receipts) and waits for its answer: the lines counted afterwards are all there are.
  helper.sync = async () => {
    const answered = helper.lines.filter((l) => l === 'synced').length;
    helper.send('sync');
    await eventually(async () => helper.lines.filter((l) => l === 'synced').length > answered, { what: `${file} to answer sync` });
    return helper.lines;
  };
  helper.stop = () => endProcess(proc, { ended: closed });
  return helper;
}

// A helper that does not answer (a display that stopped serving, say) would block the whole test
// run: it is ended, and the test fails, after this long.
const HELPER_LIMIT = 60000;

export class Desktop {
  apps = [];

  // A desktop that fails to come up is taken down again: a display or tray host left running
  // would hold the test file open for good.
  static async start({ tray = true } = {}) {
    const d = new Desktop();
    d.dir = mkdtempSync(join(tmpdir(), 'orlenta-e2e-'));
    try {
      const x = await startXvfb();
      d.xvfb = x.proc;
      d.display = x.display;
      d.env = { ...process.env, DISPLAY: d.display, XDG_RUNTIME_DIR: d.dir };
      if (tray) await d.startTray();
    } catch (e) {
      await d.stop();
      throw e;
    }
    return d;
  }

  // On a busy machine a tray host now and then ends at its start or never shows its panel; like a
  // person, the desktop starts it again.
  async startTray() {
    let said = '';
    for (let attempt = 0; attempt < 3; attempt++) {
      const trayer = spawn('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'pixel', '--width', '200', '--height', '32'], {
        env: this.env,
        stdio: ['ignore', 'ignore', 'pipe'],
      });
      trayer.stderr.on('data', (d) => (said += d));
      this.trayer = trayer;
      const gone = () => trayer.exitCode !== null || trayer.signalCode !== null;
      try {
        await eventually(async () => gone() || this.probe('state', 'panel') === 'viewable', { limit: 30000, what: 'the tray host' });
        if (!gone()) return;
      } catch {}
      await endProcess(trayer, { grace: 2000 });
    }
    throw new Error(`the tray host did not show its panel in three starts${said ? `: ${said.trim()}` : ''}`);
  }

  // Gives the helper's output, or '' when it found nothing.
  probe(...args) {
    try {
      return execFileSync(PROBE, args, { env: this.env, encoding: 'utf8', timeout: HELPER_LIMIT }).trim();
    } catch (e) {
      if (e.status === 1) return '';
      throw e;
    }
  }

  // Asks the window to close as a window manager's close button does, and waits for `done`.
  async closeWindow(name, done) {
    this.probe('close', name);
    try {
      return await eventually(done, { what: `${name} to close` });
    } catch {}
    // What X shows then tells a dropped request from a window that went another way.
    let windows;
    try {
      windows = execFileSync('xwininfo', ['-root', '-tree'], { env: this.env, encoding: 'utf8', timeout: HELPER_LIMIT });
    } catch (e) {
      windows = `(no window list: ${e.message})`;
    }
    throw new Error(`${name} did not react to being closed; its state: ${this.probe('state', name)}; windows:\n${windows}`);
  }

  // Answers the program's dialog NAME from the keyboard as a person would (Return takes the
  // default button, Escape cancels) once it has the keyboard, and waits until it has gone.
  async answerDialog(name, key) {
    await eventually(async () => this.probe('dialog', name) === 'focused', { what: `the dialog ${name}` });
    this.xdotool('key', key);
    await eventually(async () => this.probe('dialog', name) === 'none', { what: `${name} to go after ${key}` });
  }

  // Gives the tool's output.
  xdotool(...args) {
    return execFileSync('xdotool', args, { env: this.env, encoding: 'utf8', timeout: HELPER_LIMIT }).trim();
  }

  // Starts the program; its stderr is collected in app.stderr, its exit in app.exited. Every
  // program started here is stopped with the desktop.
  async startApp(extraEnv = {}) {
    const port = await freePort();
    const app = { port, stderr: '' };
    app.proc = spawn(join(BUILD, 'orlenta-integrator'), [], {
      env: {
        ...this.env,
        XDG_CONFIG_HOME: join(this.dir, 'config'),
        // No session bus: the device key goes to device.key in the private settings folder, and
        // the program never reaches (or starts) the user's own keyring.
        DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(this.dir, 'no-bus')}`,
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
        ...extraEnv,
      },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    app.proc.stderr.on('data', (d) => (app.stderr += d));
    app.exited = new Promise((res) => app.proc.on('exit', (code, signal) => res({ code, signal })));
    this.app = app;
    this.apps.push(app);
    return app;
  }

  async stop() {
    for (const p of [...this.apps.map((a) => a.proc), this.trayer, this.xvfb]) {
      if (p) await endProcess(p, { grace: 5000 });
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}
