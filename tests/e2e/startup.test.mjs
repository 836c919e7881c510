// How the real program starts: without a display, paired with and without a notification area.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { BUILD, Desktop } from './harness.mjs';
import { pageTarget, waitFor } from './cdp.mjs';

const MAIN = 'Integrator Orlenta';

function pair(desk) {
  const dir = join(desk.dir, 'config', 'com.orlenta.tessavo-extractor');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'connector.json'), JSON.stringify({ api_url: null, connector_id: 'c-1' }, null, 2));
}

test('without a display the program ends with 101 and says why', { timeout: 60000 }, async () => {
  const env = { ...process.env };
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

test('a paired computer starts in the tray only', { timeout: 120000 }, async (t) => {
  const desk = await Desktop.start();
  t.after(() => desk.stop());
  pair(desk);
  const app = await desk.startApp();
  await pageTarget(app.port, 'index.html');
  await waitFor(async () => desk.probe('tray', MAIN), { what: 'the tray icon' });
  await new Promise((r) => setTimeout(r, 1000));
  assert.notEqual(desk.probe('state', MAIN), 'viewable');
});

test('without a notification area the main window shows even when paired', { timeout: 120000 }, async (t) => {
  const desk = await Desktop.start({ tray: false });
  t.after(() => desk.stop());
  pair(desk);
  await desk.startApp();
  await waitFor(async () => desk.probe('state', MAIN) === 'viewable', { what: 'the main window' });
});
