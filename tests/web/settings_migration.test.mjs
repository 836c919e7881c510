// The data migration tab: detection, the connection form, the export and the upload with their
// progress, summaries and errors.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { serveWeb, launch, screenshot, scrollsAsAWhole } from './harness.mjs';
import {
  openSettings, settle, calls, text, look, isHidden, injected, HOSTILE, AUTODETECT_OK, DB_PATH, SIZES, SCHEMES,
  closeAll,
} from './settings_support.mjs';

let web, browser;
before(async () => {
  web = await serveWeb();
  browser = await launch();
});
afterEach(closeAll);
after(async () => {
  await browser?.close();
  await web?.close();
});

const ENTITY_KEYS = ['lookups', 'customers', 'animals', 'visits', 'price_items', 'treatments', 'prescriptions', 'exams',
  'lab_results', 'treatment_cards', 'vaccinations', 'hospitalizations', 'observations', 'epicrises', 'invoices',
  'payments', 'attachments', 'price_tiers', 'stock', 'item_medical', 'customer_prices', 'item_dosing'];

const selectedTab = (page) => page.evaluate(() =>
  document.querySelector('[role="tab"][aria-selected="true"]').id);

// What the progress box shows: label, percentage, bar width and each step row.
const progress = (page) => page.evaluate(() => ({
  label: document.getElementById('progressLabel').textContent,
  pct: document.getElementById('progressPct').textContent,
  width: document.getElementById('progressBar').style.width,
  steps: [...document.querySelectorAll('#progressList li')].map((li) =>
    [li.className, li.querySelector('.name').textContent, li.lastElementChild.textContent]),
}));

const summaryRows = (page) => page.evaluate(() =>
  [...document.querySelectorAll('#summaryRows tr')].map((tr) => [...tr.cells].map((c) => c.textContent)));

// Polish digit grouping, as the page formats counts.
const pl = (n) => new Intl.NumberFormat('pl-PL').format(n);

test('a found installation opens the migration tab and fills the form from the detection', async () => {
  const page = await openSettings(browser, web.url, { present: true });
  assert.equal(await selectedTab(page), 'tab-migration');
  assert.equal(await isHidden(page, '#sanvira'), false);
  assert.equal(await isHidden(page, '#noSanvira'), true);
  assert.deepEqual(await page.evaluate(() => ['fbclient', 'dbpath', 'outdir'].map((id) => document.getElementById(id).value)),
    [AUTODETECT_OK.fbclient, DB_PATH, AUTODETECT_OK.output_dir]);
  assert.equal(await text(page, '#factDb'), 'Data.gdb');
  assert.equal(await page.getAttribute('#factDb', 'title'), DB_PATH);
  assert.equal(await text(page, '#factCharset'), 'WIN1250');
  assert.deepEqual(await look(page, '#status'), { text: 'Połączono', cls: 'status ok' });
  assert.deepEqual(await look(page, '#connMsg'), { text: AUTODETECT_OK.message, cls: 'msg ok' });
  assert.deepEqual((await calls(page, 'autodetect')).map((c) => c.args), [null]);
});

test('the detection outcomes: no connection, no library, a failed detection', async () => {
  const refused = { ...AUTODETECT_OK, connected: false, charset: null,
    message: 'Znaleziono bibliotekę, ale połączenie nieudane: sql error -902 ...' };
  const noLib = { fbclient: null, db_path: '/srv/bazy/klinika.fdb', output_dir: '', connected: false, charset: null,
    message: 'Nie znaleziono działającej biblioteki fbclient (64-bit). Ostatni błąd: error: LoadLibraryExW failed', tried: [] };
  const cases = [
    { answer: { ok: refused }, status: ['Brak połączenia', 'status err'], msg: [refused.message, 'msg err'],
      fb: AUTODETECT_OK.fbclient, db: DB_PATH, fact: 'Data.gdb', charset: '…' },
    { answer: { ok: noLib }, status: ['Brak połączenia', 'status err'], msg: [noLib.message, 'msg err'],
      fb: AUTODETECT_OK.fbclient, db: '/srv/bazy/klinika.fdb', fact: 'klinika.fdb', charset: '…' },
    { answer: { err: HOSTILE }, status: ['Błąd wykrywania', 'status err'], msg: [HOSTILE, 'msg err'],
      fb: AUTODETECT_OK.fbclient, db: DB_PATH, fact: 'Data.gdb', charset: 'WIN1250' },
  ];
  for (const c of cases) {
    const page = await openSettings(browser, web.url, { present: true });
    await page.setAnswer('autodetect', c.answer);
    await page.click('#btnRedetect');
    await settle(page);
    const got = {
      status: Object.values(await look(page, '#status')), msg: Object.values(await look(page, '#connMsg')),
      fb: await page.inputValue('#fbclient'), db: await page.inputValue('#dbpath'),
      fact: await text(page, '#factDb'), charset: await text(page, '#factCharset'),
    };
    const { answer, ...want } = c;
    assert.deepEqual(got, want, JSON.stringify(answer).slice(0, 60));
    assert.deepEqual(await injected(page), { ran: false, images: 0 });
  }
});

test('a folder typed by the user survives a new detection', async () => {
  const page = await openSettings(browser, web.url, { present: true });
  await page.fill('#outdir', 'D:\\eksport');
  await page.click('#btnRedetect');
  await settle(page);
  assert.equal(await page.inputValue('#outdir'), 'D:\\eksport');
  await page.fill('#outdir', '   ');
  await page.click('#btnRedetect');
  await settle(page);
  assert.equal(await page.inputValue('#outdir'), AUTODETECT_OK.output_dir);
});

test('without an installation the user can point at a database by hand', async () => {
  const page = await openSettings(browser, web.url, {
    answers: { test_connection: { ok: 'Polaczono. Zestaw znakow bazy: WIN1250' } },
  });
  assert.equal(await selectedTab(page), 'tab-fiscal');
  assert.equal((await calls(page, 'autodetect')).length, 0);
  await page.click('#tab-migration');
  assert.equal(await isHidden(page, '#noSanvira'), false);
  assert.equal(await isHidden(page, '#sanvira'), true);

  // "Sprawdź ponownie" asks again; still nothing found leads back to the fiscal tab.
  await page.click('#btnRedetect2');
  await settle(page);
  assert.equal((await calls(page, 'tessavo_detected')).length, 2);
  assert.equal(await selectedTab(page), 'tab-fiscal');
  assert.equal((await calls(page, 'autodetect')).length, 0);
  await page.click('#tab-migration');
  assert.equal(await isHidden(page, '#noSanvira'), false);

  await page.click('#btnParams2');
  await page.click('#btnParamsClose');
  assert.equal(await isHidden(page, '#sanvira'), true, 'closing without a path changes nothing');

  await page.click('#btnParams2');
  await page.fill('#dbpath', '  E:\\Kopie\\DATA.GDB ');
  await page.fill('#fbclient', 'C:\\fb\\fbclient.dll');
  await page.click('#btnParamsClose');
  await settle(page);
  assert.equal(await page.locator('#dlgParams').evaluate((d) => d.open), false);
  assert.equal(await isHidden(page, '#sanvira'), false);
  assert.equal(await isHidden(page, '#noSanvira'), true);
  assert.equal(await isHidden(page, '#migrationBar'), false);
  assert.equal(await selectedTab(page), 'tab-migration');
  const [check] = await calls(page, 'test_connection');
  assert.deepEqual(check.args.conn, { fbclient_path: 'C:\\fb\\fbclient.dll', host: 'localhost', port: 3050,
    db_path: 'E:\\Kopie\\DATA.GDB', user: 'SYSDBA', pass: 'plumbcart' });
  assert.equal(await page.inputValue('#dbpath'), '  E:\\Kopie\\DATA.GDB ', 'the entered path is kept');
  assert.deepEqual(await look(page, '#status'), { text: 'Połączono', cls: 'status ok' });
  assert.equal(await text(page, '#factDb'), 'DATA.GDB');
});

test('a failed installation check leaves both bodies hidden on the fiscal tab', async () => {
  const page = await openSettings(browser, web.url, { answers: { tessavo_detected: { err: HOSTILE } } });
  assert.equal(await selectedTab(page), 'tab-fiscal');
  assert.deepEqual(await look(page, '#connMsg'), { text: HOSTILE, cls: 'msg err' });
  await page.click('#tab-migration');
  assert.equal(await isHidden(page, '#sanvira'), true);
  assert.equal(await isHidden(page, '#noSanvira'), true);
  assert.deepEqual(await injected(page), { ran: false, images: 0 });
});

test('the connection argument is read from the dialog the same way for every command', async () => {
  const page = await openSettings(browser, web.url, {
    present: true,
    answers: { test_connection: { ok: 'Polaczono. Zestaw znakow bazy: WIN1250' },
      count_entities: { ok: { customers: 1200, animals: 2400, visits: 31000, price_items: 512 } } },
  });
  // The dialog's fields are only reachable while it is open; Escape closes it without a check.
  const enter = async (fields) => {
    await page.click('#btnParams');
    for (const [id, value] of Object.entries(fields)) await page.fill(id, value);
    await page.keyboard.press('Escape');
  };
  const cases = [['', 3050], ['0', 3050], ['abc', 3050], [' 3051x ', 3051], ['70000', 70000], ['-1', -1]];
  for (const [typed, port] of cases) {
    await enter({ '#port': typed });
    await page.click('#btnTest');
    await settle(page);
    assert.equal((await calls(page, 'test_connection')).at(-1).args.conn.port, port, JSON.stringify(typed));
  }
  await enter({ '#host': ' 127.0.0.1 ', '#user': ' sysdba ', '#pass': ' tajne ', '#port': '3050' });
  assert.equal((await calls(page, 'test_connection')).length, cases.length, 'Escape checks nothing');
  await page.click('#btnCount');
  await settle(page);
  assert.deepEqual((await calls(page, 'count_entities'))[0].args, { conn: {
    fbclient_path: AUTODETECT_OK.fbclient, host: '127.0.0.1', port: 3050, db_path: DB_PATH, user: 'sysdba', pass: ' tajne ' } });
  assert.deepEqual(await look(page, '#connMsg'),
    { text: 'Właściciele: 1200, pacjenci: 2400, wizyty: 31000, cennik: 512', cls: 'msg ok' });
});

test('"Testuj" and "Policz rekordy" report progress, success and failure', async () => {
  const page = await openSettings(browser, web.url, {
    present: true, answers: { test_connection: { hold: true }, count_entities: { hold: true } },
  });
  await page.click('#btnTest');
  assert.deepEqual(await look(page, '#connMsg'), { text: 'Łączę…', cls: 'msg' });
  await page.release('test_connection', { ok: 'Polaczono. Zestaw znakow bazy: WIN1250' });
  await settle(page);
  assert.deepEqual(await look(page, '#connMsg'), { text: 'Polaczono. Zestaw znakow bazy: WIN1250', cls: 'msg ok' });
  assert.deepEqual(await look(page, '#status'), { text: 'Połączono', cls: 'status ok' });

  await page.click('#btnTest');
  await page.release('test_connection', { err: HOSTILE });
  await settle(page);
  assert.deepEqual(await look(page, '#connMsg'), { text: HOSTILE, cls: 'msg err' });
  assert.deepEqual(await look(page, '#status'), { text: 'Brak połączenia', cls: 'status err' });

  await page.click('#btnCount');
  assert.deepEqual(await look(page, '#connMsg'), { text: 'Liczę…', cls: 'msg' });
  await page.release('count_entities', { err: 'Polaczenie nieudane: error: LoadLibraryExW failed' });
  await settle(page);
  assert.deepEqual(await look(page, '#connMsg'), { text: 'Polaczenie nieudane: error: LoadLibraryExW failed', cls: 'msg err' });
  assert.deepEqual(await look(page, '#status'), { text: 'Brak połączenia', cls: 'status err' }, 'counting leaves the badge');
  assert.deepEqual(await injected(page), { ran: false, images: 0 });
});

test('the export argument: scope chips, files, mode and marks', async () => {
  const page = await openSettings(browser, web.url, { present: true, answers: { run_extraction: { err: 'stop' } } });
  const run = async () => {
    await page.click('#btnRun');
    await settle(page);
    return (await calls(page, 'run_extraction')).at(-1)?.args.cfg;
  };
  const all = Object.fromEntries(ENTITY_KEYS.map((k) => [k, true]));

  let cfg = await run();
  assert.deepEqual(cfg, { conn: { fbclient_path: AUTODETECT_OK.fbclient, host: 'localhost', port: 3050, db_path: DB_PATH,
    user: 'SYSDBA', pass: 'plumbcart' }, output_dir: AUTODETECT_OK.output_dir, mode: 'full', entities: all,
  include_photos: false, include_attachments: false, high_water: null });
  assert.deepEqual(Object.keys(cfg.entities), ENTITY_KEYS);

  for (const id of ['e_visits', 'e_lab', 'e_dos']) await page.click(`label:has(#${id})`);
  await page.check('#photos');
  await page.check('#attfiles');
  await page.fill('#outdir', '  D:\\paczka  ');
  cfg = await run();
  assert.deepEqual(cfg.entities, { ...all, visits: false, lab_results: false, item_dosing: false });
  assert.equal(cfg.include_photos, true);
  assert.equal(cfg.include_attachments, true);
  assert.equal(cfg.output_dir, 'D:\\paczka');

  await page.evaluate(() => document.querySelectorAll('.scope input[id^="e_"]').forEach((b) => { b.checked = false; }));
  cfg = await run();
  assert.deepEqual(cfg.entities, Object.fromEntries(ENTITY_KEYS.map((k) => [k, false])), 'an empty scope still runs');

  const marks = { customers: '2025-10-03 09:15:22', visits: '2025-10-01 00:00:00' };
  const cases = [
    ['full', JSON.stringify(marks), null],
    ['incremental', '   ', null],
    ['incremental', 'null', null],
    ['incremental', ` ${JSON.stringify(marks)}\n`, marks],
    ['incremental', '[1, 2]', [1, 2]],
  ];
  for (const [mode, typed, sent] of cases) {
    await page.selectOption('#mode', mode);
    await page.click('#btnHwm');
    await page.fill('#hwm', typed);
    await page.click('#btnHwmClose');
    cfg = await run();
    assert.equal(cfg.mode, mode);
    assert.deepEqual(cfg.high_water, sent, `${mode} ${JSON.stringify(typed)}`);
  }
});

test('marks that are not JSON stop the export before it starts', async () => {
  const page = await openSettings(browser, web.url, { present: true, answers: { run_extraction: { hold: true } } });
  await page.click('#btnHwm');
  await page.fill('#hwm', '{customers: 2025-10-03}');
  await page.click('#btnHwmClose');
  await page.selectOption('#mode', 'incremental');
  await page.click('#btnRun');
  await settle(page);
  assert.deepEqual(await look(page, '#runMsg'), { text: 'Błędny JSON znaczników.', cls: 'msg err' });
  assert.equal((await calls(page, 'run_extraction')).length, 0);
  assert.equal(await isHidden(page, '#progress'), true);
  assert.equal(await page.locator('#btnRun').isEnabled(), true);
});

test('an export follows its progress events and ends in a summary with the report', async () => {
  const errors = Array.from({ length: 60 }, (_, i) => `treatments: sql error -104 wiersz ${i + 1}`);
  errors[0] = HOSTILE;
  const page = await openSettings(browser, web.url, { present: true, paired: true, answers: { run_extraction: { hold: true } } });
  await page.click('#btnRun');
  assert.equal(await page.locator('#btnRun').isDisabled(), true);
  assert.equal(await page.locator('#btnSend').isDisabled(), true);
  assert.deepEqual(await progress(page), { label: 'Przygotowuję dane…', pct: '0%', width: '0%', steps: [] });

  const ev = (step, entity, phase, count = null) => page.fire('extract:progress', { step, total: 3, entity, phase, count });
  await ev(1, 'lookups', 'start');
  assert.deepEqual(await progress(page), { label: 'słowniki: krok 1 z 3', pct: '0%', width: '0%',
    steps: [['step running', 'słowniki', '']] });
  await ev(1, 'lookups', 'done', 1234567);
  await ev(2, 'treatments', 'start');
  assert.deepEqual(await progress(page), { label: 'leczenie: krok 2 z 3', pct: '33%', width: '33%',
    steps: [['step done', 'słowniki', pl(1234567)], ['step running', 'leczenie', '']] });
  await ev(2, 'treatments', 'error');
  await ev(3, 'manifest', 'start');
  await ev(3, 'manifest', 'done', 1);
  assert.deepEqual(await progress(page), { label: 'manifest paczki: krok 3 z 3', pct: '100%', width: '100%',
    steps: [['step done', 'słowniki', pl(1234567)], ['step failed', 'leczenie', 'błąd'], ['step done', 'manifest paczki', '']] });

  const report = { ok: false, bundle_path: 'C:\\Users\\recepcja\\Desktop\\migracja-tessavo', mode: 'full',
    counts: { lookups: 1234567, mystery: 0 }, high_water_marks: {}, errors };
  await page.release('run_extraction', { ok: report });
  await settle(page);
  assert.equal(await text(page, '#progressLabel'), 'Zakończono z błędami');
  assert.equal(await page.locator('#progress').evaluate((e) => e.classList.contains('done')), true);
  assert.equal(await isHidden(page, '#progressList'), true);
  assert.deepEqual(await look(page, '#runMsg'), { text: 'Zakończono z błędami.', cls: 'msg err' });
  assert.deepEqual(await summaryRows(page), [['słowniki', pl(1234567)], ['mystery', '0']]);
  assert.equal(await text(page, '#summaryPath'), 'Paczka: ' + report.bundle_path);
  assert.equal(await page.locator('#btnRun').isEnabled(), true);
  assert.equal(await page.locator('#btnSend').isEnabled(), true, 'paired: sending is possible again');

  await page.click('#btnReport');
  assert.equal(await page.locator('#dlgReport').evaluate((d) => d.open), true);
  const items = await page.locator('#summaryErrors li').allTextContents();
  assert.equal(items.length, 50);
  assert.equal(items[0], HOSTILE);
  assert.deepEqual(JSON.parse(await text(page, '#report')), report);
  assert.match(await text(page, '#report'), /^\{\n {2}"ok": false,/);
  await page.click('#btnReportClose');
  assert.deepEqual(await injected(page), { ran: false, images: 0 });

  // A clean run hides the error list and the next run starts from an empty step list.
  await page.click('#btnRun');
  assert.deepEqual((await progress(page)).steps, []);
  assert.equal(await isHidden(page, '#summary'), true);
  assert.equal(await text(page, '#progressLabel'), 'Zakończono z błędami', 'the label waits for the first event');
  await page.release('run_extraction', { ok: { ok: true, bundle_path: '', mode: 'full', counts: {}, high_water_marks: {}, errors: [] } });
  await settle(page);
  assert.equal(await text(page, '#progressLabel'), 'Gotowe');
  assert.deepEqual(await look(page, '#runMsg'), { text: 'Paczka gotowa.', cls: 'msg ok' });
  assert.equal(await text(page, '#summaryPath'), '');
  assert.equal(await isHidden(page, '#summaryErrors'), true);
});

test('a failed export says so and keeps the steps it reached', async () => {
  const page = await openSettings(browser, web.url, { present: true, answers: { run_extraction: { hold: true } } });
  await page.click('#btnRun');
  await page.fire('extract:progress', { step: 1, total: 4, entity: 'customers', phase: 'start', count: null });
  await page.release('run_extraction', { err: 'invalid args `cfg` for command `run_extraction`: invalid type: integer `1`, expected a string' });
  await settle(page);
  const p = await progress(page);
  assert.equal(p.label, 'Przerwane');
  assert.deepEqual(p.steps, [['step running', 'właściciele', '']]);
  assert.equal(await isHidden(page, '#progressList'), false);
  assert.deepEqual(await look(page, '#runMsg'), {
    text: 'invalid args `cfg` for command `run_extraction`: invalid type: integer `1`, expected a string', cls: 'msg err' });
  assert.equal(await page.locator('#btnRun').isEnabled(), true);
  assert.equal(await page.locator('#btnSend').isDisabled(), true, 'not paired');
});

test('an upload needs a folder, follows its progress and sums up what the service did', async () => {
  const page = await openSettings(browser, web.url, { present: true, paired: true, answers: { cloud_upload: { hold: true } } });
  await page.fill('#outdir', '  ');
  await page.click('#btnSend');
  assert.deepEqual(await look(page, '#runMsg'), { text: 'Najpierw wskaż katalog z paczką.', cls: 'msg err' });
  assert.equal((await calls(page, 'cloud_upload')).length, 0);

  await page.fill('#outdir', ' D:\\paczka ');
  await page.click('#btnSend');
  assert.deepEqual((await calls(page, 'cloud_upload')).map((c) => c.args), [{ dir: 'D:\\paczka' }]);
  assert.equal(await text(page, '#progressLabel'), 'Wysyłam paczkę…');
  assert.equal(await page.locator('#btnRun').isDisabled(), true);

  const ev = (p) => page.fire('upload:progress', { steps: 2, ...p });
  const cases = [
    [{ entity: 'customer', step: 1, done: 0, total: 1000, phase: 'start' }, '0%', ['step running', 'właściciele', `0 / ${pl(1000)}`]],
    [{ entity: 'customer', step: 1, done: 333, total: 1000, phase: 'chunk' }, '17%', ['step running', 'właściciele', `333 / ${pl(1000)}`]],
    [{ entity: 'customer', step: 1, done: 1000, total: 1000, phase: 'done' }, '50%', ['step done', 'właściciele', pl(1000)]],
    [{ entity: 'visit', step: 2, done: 0, total: 0, phase: 'start' }, '50%', ['step running', 'wizyty', '']],
    [{ entity: 'visit', step: 2, done: 0, total: 0, phase: 'done' }, '100%', ['step done', 'wizyty', '0']],
  ];
  for (const [payload, pct, row] of cases) {
    await ev(payload);
    const p = await progress(page);
    assert.equal(p.pct, pct, JSON.stringify(payload));
    assert.deepEqual(p.steps.find((s) => s[1] === row[1]), row);
  }
  assert.equal(await text(page, '#progressLabel'), 'wizyty: wysyłam 2 z 2');

  const result = { ok: false, packageId: 'p-1', sent: { customer: 1000, visit: 12345 }, created: { customer: 990 },
    updated: { customer: 8, visit: 12000 }, skipped: { customer: 2 }, notSupported: ['exams.ndjson', 'invoices.ndjson'],
    errors: ['customer 17: brak nazwiska'] };
  await page.release('cloud_upload', { ok: result });
  await settle(page);
  assert.equal(await text(page, '#progressLabel'), 'Wysłano z uwagami');
  assert.deepEqual(await look(page, '#runMsg'), { text: 'Wysłano, część rekordów pominięto.', cls: 'msg err' });
  assert.deepEqual(await summaryRows(page), [
    ['właściciele', `${pl(1000)} · nowe 990, akt. 8, pom. 2`],
    ['wizyty', `${pl(12345)} · nowe 0, akt. ${pl(12000)}, pom. 0`],
  ]);
  assert.equal(await text(page, '#summaryPath'), 'Poza zakresem importu: exams.ndjson, invoices.ndjson.');
  assert.deepEqual(await page.locator('#summaryErrors li').allTextContents(), ['customer 17: brak nazwiska']);
  assert.equal(await page.locator('#btnSend').isEnabled(), true);
  assert.equal(await page.locator('#btnRun').isEnabled(), true);

  await page.click('#btnSend');
  await page.release('cloud_upload', { ok: { ...result, ok: true, notSupported: [], errors: [] } });
  await settle(page);
  assert.equal(await text(page, '#progressLabel'), 'Wysłano');
  assert.deepEqual(await look(page, '#runMsg'), { text: 'Paczka wczytana w Orlenta.', cls: 'msg ok' });
  assert.equal(await text(page, '#summaryPath'), '');

  await page.click('#btnSend');
  await page.release('cloud_upload', { err: HOSTILE });
  await settle(page);
  assert.equal(await text(page, '#progressLabel'), 'Przerwane');
  assert.deepEqual(await look(page, '#runMsg'), { text: HOSTILE, cls: 'msg err' });
  assert.deepEqual(await injected(page), { ran: false, images: 0 });
});

test('sending stays off without a pairing, and a pairing change mid-run is followed', async () => {
  const page = await openSettings(browser, web.url, { present: true, answers: { run_extraction: { hold: true } } });
  assert.equal(await page.locator('#btnSend').isDisabled(), true);
  await page.click('#btnRun');
  await page.setAnswer('cloud_status', { ok: { api_url: 'https://api.orlenta.pl', paired: true, identity: null,
    key_storage: 'plik', online: true, message: '' } });
  await page.fire('cloud:changed', null);
  await settle(page);
  assert.equal(await page.locator('#btnSend').isEnabled(), true);
  await page.release('run_extraction', { err: 'Polaczenie nieudane: x' });
  await settle(page);
  assert.equal(await page.locator('#btnSend').isEnabled(), true);
});

test('malformed progress events are ignored and the page keeps working', async () => {
  const page = await openSettings(browser, web.url, { present: true, answers: { run_extraction: { hold: true } } });
  await page.click('#btnRun');
  const bad = [null, 'start', 3, [], {}, { entity: 5, step: 1, total: 2, phase: 'start' },
    { entity: 'customers', step: '1', total: 2, phase: 'start' }, { entity: 'customers', step: 1, total: null }];
  for (const payload of bad) {
    await page.fire('extract:progress', payload);
    await page.fire('upload:progress', payload);
  }
  // Sound in shape, odd in content: a zero total leaves the bar, an unknown phase is a failure.
  await page.fire('extract:progress', { step: 1, total: 0, entity: 'customers', phase: 'start', count: null });
  await page.fire('extract:progress', { step: 1, total: 2, entity: '__proto__', phase: 'weird', count: 'x' });
  await page.fire('upload:progress', { entity: 'customer', step: 1, steps: 0, done: 'a', total: {}, phase: 'chunk' });
  assert.deepEqual(page.pageErrors, []);
  const p = await progress(page);
  assert.equal(p.pct, '50%', 'from the one event with a usable total');
  assert.deepEqual(p.steps, [['step running', 'właściciele', ''], ['step failed', '__proto__', 'błąd'], ['step running', 'właściciele', '']]);
  await page.fire('extract:progress', { step: 2, total: 2, entity: 'manifest', phase: 'done', count: 1 });
  assert.equal((await progress(page)).pct, '100%');
});

test('screenshots of the migration tab', async () => {
  const steps = ['lookups', 'customers', 'price_items', 'animals', 'visits', 'treatments', 'prescriptions', 'exams',
    'lab_results', 'treatment_cards', 'vaccinations', 'manifest'];
  const counts = Object.fromEntries(steps.filter((s) => s !== 'manifest').map((s, i) => [s, (i + 1) * 1371]));
  for (const scheme of SCHEMES) {
    for (const [width, height] of SIZES) {
      const page = await openSettings(browser, web.url, {
        viewport: { width, height }, colorScheme: scheme, present: true, paired: true,
        answers: { run_extraction: { hold: true } },
      });
      // Still pictures: the bar's width transition and sheen are off under reduced motion.
      await page.emulateMedia({ reducedMotion: 'reduce' });
      await page.click('#btnRun');
      for (const [i, entity] of steps.entries()) {
        await page.fire('extract:progress', { step: i + 1, total: steps.length, entity, phase: 'start', count: null });
        if (i < steps.length - 2) {
          await page.fire('extract:progress', { step: i + 1, total: steps.length, entity,
            phase: entity === 'exams' ? 'error' : 'done', count: counts[entity] ?? null });
        }
      }
      assert.equal(await scrollsAsAWhole(page), false, 'while running');
      await page.release('run_extraction', { ok: { ok: false, bundle_path: 'C:\\Users\\recepcja\\Desktop\\migracja-tessavo',
        mode: 'full', counts, high_water_marks: {}, errors: ['exams: sql error -204 Table unknown BADANIA'] } });
      await settle(page);
      await screenshot(page, `settings-migration-${width}x${height}-${scheme}`);
      assert.equal(await scrollsAsAWhole(page), false);
    }
  }
});
