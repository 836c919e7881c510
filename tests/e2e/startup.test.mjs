// How the real program starts: without a display, paired with and without a notification area.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BUILD, Desktop, eventually, scaled } from './harness.mjs';
import { Page, pageTarget } from './cdp.mjs';

const MAIN = 'Integrator Orlenta';

function pair(desk) {
  const dir = join(desk.dir, 'config', 'com.orlenta.tessavo-extractor');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'connector.json'), JSON.stringify({ api_url: null, connector_id: 'c-1' }, null, 2));
}

test('without a display the program ends with 101 and says why', { timeout: scaled(60000) }, async (t) => {
  // A settings folder of its own: the program locks it before it looks for a display.
  const dir = mkdtempSync(join(tmpdir(), 'orlenta-e2e-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const env = { ...process.env, XDG_CONFIG_HOME: join(dir, 'config'), XDG_RUNTIME_DIR: dir };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.QT_QPA_PLATFORM;
  const p = spawn(join(BUILD, 'orlenta-integrator'), [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  p.stderr.on('data', (d) => (err += d));
  const code = await new Promise((r) => p.on('exit', r));
  assert.equal(code, 101);
  assert.match(err, /^Nie udalo sie uruchomic aplikacji: /);
});

test('a paired computer starts in the tray only', { timeout: scaled(120000) }, async (t) => {
  const desk = await Desktop.start();
  t.after(() => desk.stop());
  pair(desk);
  const app = await desk.startApp();
  const main = await (await Page.connect(await pageTarget(app.port, 'index.html'))).ready();
  t.after(() => main.close());
  await eventually(async () => desk.probe('tray', MAIN), { what: 'the tray icon' });
  // The window is shown, or not, in the same step of the window thread that puts up the tray icon;
  // a command answered by that thread afterwards shows that the step is over.
  assert.equal((await main.call('fiscal_status')).ok, true);
  assert.notEqual(desk.probe('state', MAIN), 'viewable');
});

test('without a notification area the main window shows even when paired', { timeout: scaled(120000) }, async (t) => {
  const desk = await Desktop.start({ tray: false });
  t.after(() => desk.stop());
  pair(desk);
  await desk.startApp();
  await eventually(async () => desk.probe('state', MAIN) === 'viewable', { what: 'the main window' });
});
