// The real program exports the fixture clinic database through the settings page's own button.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { Desktop, eventually, scaled } from './harness.mjs';
import { Page, pageTarget } from './cdp.mjs';

const DB = process.env.ORLENTA_TEST_FB_DATA && join(process.env.ORLENTA_TEST_FB_DATA, 'fixture.fdb');

test('"Przygotuj paczkę" writes the package that its summary names', { skip: !DB && 'no test database server', timeout: scaled(180000) }, async (t) => {
  const desk = await Desktop.start();
  t.after(() => desk.stop());
  // The clinic system's settings file names the fixture database.
  const local = join(desk.dir, 'local');
  mkdirSync(join(local, 'Zandor/Quorvel/Std'), { recursive: true });
  writeFileSync(join(local, 'Zandor/Quorvel/Std/sanvira.ini'), `[Main]\r\nLastDataFile=${DB}\r\n`);
  const pkg = join(desk.dir, 'paczka');
  const app = await desk.startApp({ LOCALAPPDATA: local, USERPROFILE: join(desk.dir, 'profile') });

  const main = await (await Page.connect(await pageTarget(app.port, 'index.html'))).ready();
  await main.eval("document.getElementById('btnSettings').click(); true");
  const settings = await (await Page.connect(await pageTarget(app.port, 'settings.html'))).ready();
  // The installation is found, so the page opens its migration tab.
  await eventually(() => settings.eval("!document.getElementById('panel-migration').hidden"), { what: 'the migration tab' });
  await eventually(() => settings.eval("document.getElementById('fbclient').value !== ''"), { what: 'autodetect' });

  // The test server is not the factory one: the user's own settings, typed into the form.
  await settings.eval(`(() => {
    const set = (id, v) => { const e = document.getElementById(id); e.value = v; e.dispatchEvent(new Event('input')); };
    set('port', ${JSON.stringify(process.env.ORLENTA_TEST_FB_PORT)});
    set('pass', ${JSON.stringify(process.env.ORLENTA_TEST_FB_PASSWORD)});
    set('dbpath', ${JSON.stringify(DB)});
    set('outdir', ${JSON.stringify(pkg)});
    return true;
  })()`);
  await settings.eval("document.getElementById('btnRun').click(); true");
  await eventually(() => settings.eval("!document.getElementById('summary').hidden"), { what: 'the summary', limit: 60000 });

  const report = JSON.parse(await settings.eval("document.getElementById('report').textContent"));
  assert.equal(report.ok, true, JSON.stringify(report.errors));
  assert.equal(report.bundle_path, pkg);
  const rows = await settings.eval(
    "[...document.querySelectorAll('#summaryRows tr')].map(tr => [...tr.children].map(td => td.textContent))");
  assert.equal(rows.length, Object.keys(report.counts).length);
  assert.ok(rows.length >= 5);
  for (const [entity, count] of Object.entries(report.counts)) {
    const file = join(pkg, `${entity}.ndjson`);
    assert.ok(existsSync(file), file);
    const lines = readFileSync(file, 'utf8').split('\n').filter((l) => l !== '');
    assert.equal(lines.length, count, entity);
  }
  const manifest = JSON.parse(readFileSync(join(pkg, 'manifest.json'), 'utf8'));
  assert.deepEqual(manifest.counts, report.counts);
  assert.match(await settings.eval("document.getElementById('runMsg').textContent"), /Paczka gotowa/);
  settings.close();
  main.close();
});
