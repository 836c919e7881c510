// The real program exports the fixture database and sends the package to a fake cloud service
// with the settings page's "Wyślij".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { generateKeyPairSync } from 'node:crypto';
import { mkdirSync, writeFileSync, readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { Desktop, eventually, scaled, startHelper } from './harness.mjs';
import { Page, pageTarget } from './cdp.mjs';

const DB = process.env.ORLENTA_TEST_FB_DATA && join(process.env.ORLENTA_TEST_FB_DATA, 'fixture.fdb');
const CONFIG_FOLDER = 'com.orlenta.tessavo-extractor';
const UPLOADED = [['lookups', 'lookup'], ['customers', 'customer'], ['price_items', 'price_item'], ['animals', 'animal'], ['visits', 'visit']];

// Starts the fake service knowing one device; gives its address and a way to stop it.
async function startService(connectorId, publicKey) {
  const service = await startHelper('fake_cloud_server', [connectorId, publicKey]);
  service.url = `http://127.0.0.1:${/^port (\d+)$/.exec(service.first.trim())[1]}`;
  return service;
}

test('"Wyślij" sends every line of every file of the package, in order', { skip: !DB && 'no test database server', timeout: scaled(240000) }, async (t) => {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const pub = publicKey.export({ format: 'jwk' }).x;
  const seed = privateKey.export({ format: 'jwk' }).d;
  const service = await startService('c-e2e', pub);
  t.after(() => service.stop());
  const desk = await Desktop.start();
  t.after(() => desk.stop());

  // A paired computer whose key lives in the file, as where no Secret Service runs.
  const config = join(desk.dir, 'config', CONFIG_FOLDER);
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, 'device.key'), seed, { mode: 0o600 });
  writeFileSync(join(config, 'connector.json'), JSON.stringify({
    api_url: service.url,
    connector_id: 'c-e2e',
    public_key: pub,
    identity: { connectorId: 'c-e2e', organizationId: 'o-1', organizationName: 'Lecznica Azor', locationId: null,
      locationName: null, name: 'Recepcja', kind: 'desktop', scopes: ['import'] },
    update_channel: null,
  }, null, 2));
  const local = join(desk.dir, 'local');
  mkdirSync(join(local, 'Zandor/Quorvel/Std'), { recursive: true });
  writeFileSync(join(local, 'Zandor/Quorvel/Std/sanvira.ini'), `[Main]\r\nLastDataFile=${DB}\r\n`);
  const pkg = join(desk.dir, 'paczka');
  const app = await desk.startApp({
    LOCALAPPDATA: local,
    USERPROFILE: join(desk.dir, 'profile'),
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(desk.dir, 'no-bus')}`,
  });

  const main = await (await Page.connect(await pageTarget(app.port, 'index.html'))).ready();
  t.after(() => main.close());
  await main.eval("document.getElementById('btnSettings').click(); true");
  const settings = await (await Page.connect(await pageTarget(app.port, 'settings.html'))).ready();
  t.after(() => settings.close());
  await eventually(() => settings.eval("!document.getElementById('panel-migration').hidden"), { what: 'the migration tab' });
  await eventually(() => settings.eval("document.getElementById('fbclient').value !== ''"), { what: 'autodetect' });
  await settings.eval(`(() => {
    const set = (id, v) => { const e = document.getElementById(id); e.value = v; e.dispatchEvent(new Event('input')); };
    set('port', ${JSON.stringify(process.env.ORLENTA_TEST_FB_PORT)});
    set('pass', ${JSON.stringify(process.env.ORLENTA_TEST_FB_PASSWORD)});
    set('dbpath', ${JSON.stringify(DB)});
    set('outdir', ${JSON.stringify(pkg)});
    return true;
  })()`);
  await settings.eval("document.getElementById('btnRun').click(); true");
  await eventually(() => settings.eval("document.getElementById('runMsg').textContent.includes('Paczka gotowa')"),
    { what: 'the export', limit: 60000 });

  // The button comes on once the cloud status says this computer is paired.
  await eventually(() => settings.eval("!document.getElementById('btnSend').disabled"), { what: 'the send button' });
  await settings.eval("document.getElementById('btnSend').click(); true");
  await eventually(() => settings.eval("document.getElementById('runMsg').textContent.includes('Paczka wczytana')"),
    { what: 'the upload', limit: 60000 });

  const packages = await (await fetch(`${service.url}/test/imports`)).json();
  assert.equal(packages.length, 1);
  const [p] = packages;
  const manifest = JSON.parse(readFileSync(join(pkg, 'manifest.json'), 'utf8'));
  assert.deepEqual(p.create.manifest, manifest);
  assert.deepEqual(p.completions, [{ highWater: manifest.high_water_marks }]);
  const result = JSON.parse(await settings.eval("document.getElementById('report').textContent"));
  assert.equal(result.packageId, p.id);
  let total = 0;
  for (const [file, entity] of UPLOADED) {
    const path = join(pkg, `${file}.ndjson`);
    assert.ok(existsSync(path), path);
    const want = readFileSync(path, 'utf8').split('\n').filter((l) => l !== '').map((l) => JSON.parse(l));
    const chunks = p.chunks.filter((c) => c.entity === entity);
    assert.deepEqual(chunks.map((c) => c.seq), chunks.map((_, i) => i), entity);
    assert.deepEqual(chunks.flatMap((c) => c.records), want, entity);
    assert.equal(result.sent[entity], want.length, entity);
    total += want.length;
  }
  assert.ok(total > 0);
  const state = JSON.parse(readFileSync(join(pkg, 'upload.json'), 'utf8'));
  assert.equal(state.package_id, p.id);
  assert.equal(state.external_id, p.externalId);
});
