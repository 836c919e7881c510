// The real program shows a pairing code and pairs with a fake cloud service on this computer
// through its main page, shows the clinic, names the server in the settings window, and unpairs
// again after its confirmation, on a computer without a locale of its own; an open settings
// window follows the pairing as it changes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Desktop, eventually, scaled, startHelper } from './harness.mjs';
import { Page, pageTarget } from './cdp.mjs';

const CODE = 'ORL-4K7RM-92XQD';
const TRAY = 'Integrator Orlenta';
const PROGRAM = 'Integrator Orlenta';

// Starts the fake cloud service; resolves with it once it listens. What it was asked, it says in
// its log as it ends.
async function startCloud() {
  const cloud = await startHelper('fake_cloud_server', [CODE]);
  cloud.url = `http://127.0.0.1:${/^port (\d+)$/.exec(cloud.first.trim())[1]}`;
  return cloud;
}

// A fake cloud service and a desktop whose settings folder names it; both stopped after the test.
async function clinicDesktop(t) {
  const cloud = await startCloud();
  t.after(() => cloud.stop());
  const desk = await Desktop.start();
  t.after(() => desk.stop());
  const conf = join(desk.dir, 'config/com.orlenta.tessavo-extractor');
  mkdirSync(conf, { recursive: true });
  writeFileSync(join(conf, 'connector.json'), JSON.stringify({ api_url: cloud.url }, null, 2));
  return { cloud, desk, conf };
}

test('pairing with a code, the clinic in the tray and the pages, unpairing', { timeout: scaled(180000) }, async (t) => {
  const { cloud, desk, conf } = await clinicDesktop(t);
  // No locale at all, whose times would read "9:22:42 AM"; the clock of the time zone UTC.
  const noLocale = { LANG: undefined, LANGUAGE: undefined, LC_ALL: undefined, LC_TIME: undefined, LC_MESSAGES: undefined };
  const app = await desk.startApp({ ...noLocale, TZ: 'UTC' });

  const main = await (await Page.connect(await pageTarget(app.port, 'index.html'))).ready();
  t.after(() => main.close());
  const shown = (id) => main.eval(`!document.getElementById('${id}').hidden`);
  const text = (page, id) => page.eval(`document.getElementById('${id}').textContent`);
  const click = (id) => main.eval(`document.getElementById('${id}').click(); true`);
  await eventually(() => shown('paneUnpaired'), { what: 'the unpaired view' });
  await eventually(async () => desk.probe('image', TRAY) !== '', { what: 'the tray icon' });
  const unpairedIcon = desk.probe('image', TRAY);

  // A code shown to be confirmed in the panel, valid until 09:22:42 UTC, in Polish form.
  await click('pairTabShow');
  await click('btnPairNew');
  await eventually(async () => (await text(main, 'pairShowCode')) === 'ORL-SHOWN-00001', { what: 'the shown code' });
  assert.equal(await text(main, 'hubMsg'), 'Zatwierdź w panelu. Kod ważny do 09:22:42.');
  await click('pairTabCode');

  await main.eval(`(() => {
    const input = document.getElementById('pairCode');
    input.value = '  ${CODE} ';
    input.dispatchEvent(new Event('input'));
    document.getElementById('btnPairSubmit').click();
    return true;
  })()`);
  await eventually(() => shown('panePaired'), { what: 'the paired view' });
  assert.equal(await text(main, 'pairedOrg'), 'Lecznica Pod Lipami');
  assert.equal(await text(main, 'pairedLoc'), 'Recepcja');
  await eventually(async () => (await text(main, 'hubPill')) === 'Połączono', { what: 'the online status' });
  assert.match(await text(main, 'hubMsg'), /Lecznica Pod Lipami/);
  const saved = JSON.parse(readFileSync(join(conf, 'connector.json'), 'utf8'));
  assert.equal(saved.connector_id, 'c-e2e');
  assert.equal(saved.api_url, cloud.url);
  assert.ok(existsSync(join(conf, 'device.key')));
  // The tray shows the connected icon now.
  await eventually(async () => desk.probe('image', TRAY) !== unpairedIcon, { what: 'the connected tray icon' });

  await main.eval("document.getElementById('btnSettings').click(); true");
  const settings = await (await Page.connect(await pageTarget(app.port, 'settings.html'))).ready();
  t.after(() => settings.close());
  await eventually(async () => (await text(settings, 'apiShown')) === cloud.url.replace('http://', ''), {
    what: 'the server address on its button',
  });
  assert.equal(await settings.eval("document.getElementById('apiUrl').value"), cloud.url);

  // The confirmation is the program's own box: it stops the page's script until it is answered,
  // so the click is made from a timer of the page's own.
  const unpair = () => main.eval("setTimeout(() => document.getElementById('btnUnpair').click()); true");
  await unpair();
  await desk.answerDialog(PROGRAM, 'Escape');
  assert.equal(await shown('panePaired'), true);
  assert.equal(await text(main, 'hubMsg'), 'Połączono z lecznicą Lecznica Pod Lipami.');
  assert.equal(JSON.parse(readFileSync(join(conf, 'connector.json'), 'utf8')).connector_id, 'c-e2e');

  await unpair();
  await desk.answerDialog(PROGRAM, 'Return');
  await eventually(() => shown('paneUnpaired'), { what: 'the unpaired view again' });
  assert.equal(await text(main, 'hubPill'), 'Niepołączony');
  const after = JSON.parse(readFileSync(join(conf, 'connector.json'), 'utf8'));
  assert.equal(after.connector_id, null);
  assert.equal(after.api_url, cloud.url);
  await eventually(async () => desk.probe('image', TRAY) === unpairedIcon, { what: 'the unpaired tray icon' });

  await cloud.stop();
  const requests = cloud.log.trim().split('\n');
  assert.ok(requests.includes('POST /v1/connector/enroll'), cloud.log);
  assert.equal(requests.filter((r) => r === 'DELETE /v1/connector/self').length, 1, cloud.log);
  assert.ok(requests.includes('POST /v1/connector/pairings'), cloud.log);
});

// The settings window stays open while the main window pairs with a code shown and confirmed in
// the panel, then unpairs: it follows each change with nothing done in it.
test('an open settings window follows a pairing and an unpairing made in the main window', { timeout: scaled(180000) }, async (t) => {
  const { cloud, desk } = await clinicDesktop(t);
  const app = await desk.startApp();
  const main = await (await Page.connect(await pageTarget(app.port, 'index.html'))).ready();
  t.after(() => main.close());
  const mainText = (id) => main.eval(`document.getElementById('${id}').textContent`);
  await eventually(async () => (await mainText('hubPill')) === 'Niepołączony', { what: 'the unpaired view' });
  await main.eval("document.getElementById('btnSettings').click(); true");
  const settings = await (await Page.connect(await pageTarget(app.port, 'settings.html'))).ready();
  t.after(() => settings.close());
  const send = () => settings.eval("(() => { const b = document.getElementById('btnSend'); return [b.disabled, b.title]; })()");
  const sendReads = (want, what) => eventually(async () => JSON.stringify(await send()) === JSON.stringify(want), { what });
  await sendReads([true, 'Najpierw połącz integrator z lecznicą w oknie głównym.'], '"Wyślij" off before the pairing');
  assert.equal(await settings.eval("document.getElementById('apiShown').textContent"), cloud.url.replace('http://', ''));

  await main.eval("document.getElementById('pairTabShow').click(); document.getElementById('btnPairNew').click(); true");
  await eventually(async () => (await mainText('pairShowCode')) === 'ORL-SHOWN-00001', { what: 'the shown code' });
  await fetch(cloud.url + '/test/pairing/confirm', { method: 'POST' });
  await fetch(cloud.url + '/test/pairing/answer', { method: 'POST' });
  await eventually(async () => (await mainText('hubPill')) === 'Połączono', { what: 'the main window paired' });
  await sendReads([false, 'Wyślij do lecznicy Lecznica Pod Lipami'], '"Wyślij" on after the pairing');

  await main.eval("setTimeout(() => document.getElementById('btnUnpair').click()); true");
  await desk.answerDialog(PROGRAM, 'Return');
  await eventually(async () => (await mainText('hubMsg')) === 'Odłączono.', { what: 'the main window unpaired' });
  await sendReads([true, 'Najpierw połącz integrator z lecznicą w oknie głównym.'], '"Wyślij" off after the unpairing');
  assert.equal(await settings.eval("document.getElementById('apiShown').textContent"), cloud.url.replace('http://', ''));
});

// A code shown here is confirmed in the panel while the program's poll is under way, and the
// program is killed then: the service holds the computer as paired, and would refuse it every new
// pairing. Started again, the program asks about the pairing it had in progress and ends paired,
// without anybody going back to the panel.
test('a pairing confirmed while the program was killed is saved at its next start', { timeout: scaled(180000) }, async (t) => {
  const { cloud, desk, conf } = await clinicDesktop(t);
  const connector = () => JSON.parse(readFileSync(join(conf, 'connector.json'), 'utf8'));
  const post = (path) => fetch(cloud.url + path, { method: 'POST' });

  const first = await desk.startApp();
  const page = await (await Page.connect(await pageTarget(first.port, 'index.html'))).ready();
  await page.eval("document.getElementById('pairTabShow').click(); document.getElementById('btnPairNew').click(); true");
  await eventually(async () => (await page.eval("document.getElementById('pairShowCode').textContent")) === 'ORL-SHOWN-00001', {
    what: 'the shown code',
  });
  assert.ok(existsSync(join(conf, 'pending_pairing.json')));

  await post('/test/pairing/confirm');
  await eventually(async () => (await (await fetch(cloud.url + '/test/pairing/held')).json()).held > 0, {
    what: 'a poll under way after the confirmation',
  });
  first.proc.kill('SIGKILL');
  await first.exited;
  page.close();
  assert.ok(!connector().connector_id);
  await post('/test/pairing/answer');

  const second = await desk.startApp();
  await eventually(() => connector().connector_id === 'c-e2e', { limit: 30000, what: 'the pairing saved after the start' });
  assert.ok(!existsSync(join(conf, 'pending_pairing.json')));
  // The key saved is the one the service holds: the device reaches it as the paired clinic.
  const main = await (await Page.connect(await pageTarget(second.port, 'index.html'))).ready();
  t.after(() => main.close());
  await eventually(async () => (await main.eval("document.getElementById('hubPill').textContent")) === 'Połączono', {
    what: 'the clinic online in the main window',
  });
  assert.equal(await main.eval("document.getElementById('pairedOrg').textContent"), 'Lecznica Pod Lipami');
});
