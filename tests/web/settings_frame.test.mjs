// The settings page's frame: tabs, cloud state, server address dialog and the update bar.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { serveWeb, launch, screenshot, scrollsAsAWhole, readStatic, expectedStatic, WEB, BUILT_IN_API_URL } from './harness.mjs';
import {
  openSettings, settle, calls, text, look, isHidden, injected, HOSTILE, CLOUD_PAIRED, CLOUD_UNPAIRED,
  UPDATE_STATUS, SIZES, SCHEMES, done, closeAll,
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

const shownPanels = (page) => page.evaluate(() =>
  ['panel-fiscal', 'panel-migration', 'panel-devices'].filter((id) => !document.getElementById(id).hidden));
const selectedTabs = (page) => page.evaluate(() =>
  [...document.querySelectorAll('[role="tab"]')].filter((t) => t.getAttribute('aria-selected') === 'true').map((t) => t.id));

test('the page carries its own-origin policy and puts no markup or inline code of its own in', async () => {
  const html = await readFile(join(WEB, 'settings.html'), 'utf8');
  const js = await readFile(join(WEB, 'settings.js'), 'utf8');
  const csp = html.match(/<meta http-equiv="Content-Security-Policy" content="([^"]*)">/);
  assert.ok(csp, 'policy meta element');
  assert.equal(csp[1], "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    + "connect-src 'self'; base-uri 'none'; form-action 'none'; object-src 'none'");
  assert.doesNotMatch(html, /\sstyle=|<style|\son[a-z]+=|<script(?![^>]*\bsrc=)/i);
  assert.doesNotMatch(js, /innerHTML|outerHTML|insertAdjacentHTML|document\.write|eval\(|new Function/);
});

// The page as it stands before any answer arrives: texts, attributes, presets and states of the
// frame, the fiscal tab and the migration tab with its bar and dialogs.
const STATIC = [
  ['html', 'lang', 'pl'],
  ['title', 'text', 'Ustawienia, Integrator Orlenta'],
  ['link[rel="icon"]', 'href', 'fav.svg'],
  ['nav.tabs', 'role', 'tablist'],
  ['nav.tabs', 'aria-label', 'Integracje'],
  ['[role="tab"]', '*id', ['tab-fiscal', 'tab-migration', 'tab-devices']],
  ['[role="tab"]', '*text', ['Kasa fiskalna', 'Migracje danych', 'Aparatura']],
  ['[role="tab"]', '*aria-selected', ['true', 'false', 'false']],
  ['[role="tabpanel"]', '*hidden', [false, true, true]],
  ['#btnApi', 'title', 'Adres serwera'],
  ['#btnApi', 'class', 'small server'],
  ['#apiShown', 'text', '…'],
  ['#versionBar', 'hidden', false],
  ['#versionLine', 'text', 'Wersja …'],
  ['#versionMsg', 'class', 'msg'],
  ['#versionMsg', 'text', ''],
  ['#btnUpdateCheck', 'text', 'Sprawdź teraz'],
  ['#btnUpdateCheck', 'class', 'small'],
  ['#btnUpdateRestart', 'text', 'Uruchom ponownie teraz'],
  ['#btnUpdateRestart', 'class', 'small primary'],
  ['#btnUpdateRestart', 'hidden', true],
  ['#dlgApi', 'open', null],
  ['#dlgApi h2', 'text', 'Adres serwera'],
  ['#dlgApi .hint', 'text', 'Zmieniaj tylko wtedy, gdy lecznica pracuje na innym środowisku.'],
  ['#dlgApi label', 'ownText', 'Adres API'],
  ['#apiUrl', 'value', ''],
  ['#apiUrl', 'autocomplete', 'off'],
  ['#apiUrl', 'placeholder', BUILT_IN_API_URL],
  ['#btnApiCancel', 'text', 'Anuluj'],
  ['#btnApiSave', 'text', 'Zapisz'],
  ['#btnApiSave', 'class', 'primary'],
  ['#panel-devices .ttl', 'text', 'Analizatory i aparaty obrazowe'],
  ['#panel-devices .status', 'text', 'Wkrótce'],
  ['#panel-devices .note', 'text', 'Wynik z analizatora trafi prosto do zlecenia, a zdjęcie z RTG lub USG do wizyty.'],

  ['#fiscalWarnings', 'hidden', true],
  ['#fiscalWarnings .ttl', 'text', 'Sprawdź na drukarce'],
  ['#fiscalWarnings .sub', 'text', 'Zostaje tu, dopóki nie potwierdzisz, że sprawdzone.'],
  ['#panel-fiscal .card:not(#fiscalWarnings) .card-head .ttl', 'text', 'Drukarka fiskalna'],
  ['#panel-fiscal .card:not(#fiscalWarnings) .card-head .sub', 'text',
    'Paragon wystawiony w panelu drukuje się tutaj, przy ladzie. Bez internetu zlecenia czekają w kolejce.'],
  ['#fiscalState', 'text', 'Sprawdzam…'],
  ['#fiscalState', 'class', 'status'],
  ['#panel-fiscal .form-label', '*text', ['Drukarka', 'Połączenie', 'Adres IP', 'Port TCP', 'Znalezione', '', 'Port',
    'Prędkość', 'Kasjer', 'Nabywca']],
  ['#fiscalModel', 'options', [['none', 'Brak (nie drukuj)'],
    ['posnet', 'Posnet (Thermal HD/HS/XL/XL2, Temo, Trio; protokół POSNET)'],
    ['elzab', 'Elzab (Mera online, Mera, Omega; protokół ELZAB albo THERMAL)']]],
  ['#fiscalConnection', 'options', [['usb', 'Kabel USB'], ['network', 'Sieć (adres IP)']]],
  ['#fiscalHost', 'placeholder', 'np. 192.168.1.50'],
  ['#fiscalHost', 'spellcheck', 'false'],
  ['#fiscalHost', 'autocomplete', 'off'],
  ['#btnFiscalScan', 'text', 'Wyszukaj w sieci'],
  ['#btnFiscalScan', 'class', 'small'],
  ['#fiscalTcpPort', 'inputmode', 'numeric'],
  ['#fiscalTcpPort', 'maxlength', '5'],
  ['#fiscalTcpPort', 'autocomplete', 'off'],
  ['#fiscalTcpPort', 'placeholder', 'z menu drukarki'],
  ['#fiscalFoundLine', 'hidden', true],
  ['#fiscalFound', 'hidden', true],
  ['[data-for="fiscalNetHintLine"]', 'text', 'W drukarce: 2 USTAWIENIA › 1 PARAMETRY TRANSMISJI › 2 USTAWIENIA USŁUG. '
    + 'Tam odczytasz PORT TCP, TRYB PRACY ustaw na „serwer”, a SZYFROWANIE TRANSMISJI wyłącz. Nadaj drukarce stały '
    + 'adres IP (albo zarezerwuj go w routerze): integrator nie zmienia adresu sam. Wyszukiwanie znajduje drukarkę '
    + 'Elzab w protokole ELZAB.'],
  ['#btnFiscalPorts', 'title', 'Odśwież listę portów i wykryj drukarkę'],
  ['#btnFiscalPorts', 'aria-label', 'Odśwież listę portów i wykryj drukarkę'],
  ['#fiscalBaud', 'options', ['9600', '19200', '38400', '57600', '115200'].map((b) => [b, b])],
  ['#fiscalBaud', 'value', '9600'],
  ['#fiscalCashier', 'maxlength', '24'],
  ['#fiscalCashier', 'placeholder', 'podpis na paragonie, opcjonalnie'],
  ['#fiscalBuyer', 'checked', false],
  ['label.check', 'text', 'Drukuj nazwę i NIP klienta, gdy paragon ma klienta'],
  ['#fiscalMsg', 'class', 'msg'],
  ['#btnFiscalTest', 'text', 'Sprawdź połączenie'],
  ['#btnFiscalSave', 'text', 'Zapisz'],
  ['#btnFiscalSave', 'class', 'primary'],
  ['#panel-fiscal .card:not(#fiscalWarnings) .card-head.compact .ttl', 'text', 'Ostatnie wydruki'],
  ['#fiscalCounters', 'text', 'Wydrukowane: 0 · nieudane: 0'],
  ['#panel-fiscal details', 'open', null],
  ['#panel-fiscal summary', 'text', 'Rozmowa z drukarką'],
  ['#fiscalTrace', 'hidden', true],
  ['#fiscalTraceNote', 'text', 'Pojawi się po pierwszym wydruku albo próbie połączenia.'],

  ['#noSanvira', 'hidden', true],
  ['#noSanvira .empty-title', 'text', 'Nie wykryto Tessavo na tym komputerze'],
  ['#noSanvira .note', 'text', 'Szukaliśmy w konfiguracji programu i w domyślnej lokalizacji bazy. Jeżeli baza stoi '
    + 'gdzie indziej, wskaż ją ręcznie.'],
  ['#btnRedetect2', 'text', 'Sprawdź ponownie'],
  ['#btnParams2', 'text', 'Wskaż bazę…'],
  ['#btnParams2', 'class', 'ghost'],
  ['#sanvira', 'hidden', true],
  ['#sanvira .card-head .ttl', 'text', 'Tessavo'],
  ['#status', 'text', 'Wykrywam…'],
  ['#sanvira .lbl', '*text', ['Baza', 'Kodowanie']],
  ['#factDb', 'text', '…'],
  ['#factCharset', 'text', '…'],
  ['#sanvira .line.acts button', '*id', ['btnTest', 'btnCount', 'btnRedetect', 'btnParams']],
  ['#sanvira .line.acts button', '*text', ['Testuj', 'Policz rekordy', 'Wykryj ponownie', 'Parametry…']],
  ['#btnParams', 'class', 'small ghost'],
  ['#connMsg', 'class', 'msg'],
  ['.scope .grp', '*text', ['Fala 0: rdzeń', 'Fala 1: historia kliniczna', 'Fala 2: finanse i dokumenty',
    'Fala 3: cennik i magazyn', 'Pliki']],
  ['.scope input', '*id', ['e_lookups', 'e_customers', 'e_animals', 'e_visits', 'e_price', 'e_treat', 'e_presc',
    'e_exams', 'e_lab', 'e_tcard', 'e_vacc', 'e_hosp', 'e_obser', 'e_epi', 'e_inv', 'e_pay', 'e_att', 'e_tiers',
    'e_stock', 'e_imed', 'e_cprice', 'e_dos', 'photos', 'attfiles']],
  ['.scope label', '*text', ['słowniki', 'właściciele', 'pacjenci', 'wizyty', 'cennik', 'leczenie', 'recepty',
    'badania', 'laboratorium', 'karty leczenia', 'szczepienia', 'hospitalizacja', 'obserwacje', 'epikryzy',
    'faktury i paragony', 'płatności', 'załączniki', 'ceny wielopoziomowe', 'stany magazynowe', 'dane lekowe',
    'ceny klientów', 'dawkowanie', 'zdjęcia pacjentów', 'pliki załączników']],
  ['.scope input', '*checked', [...Array(22).fill(true), false, false]],
  ['#progress', 'hidden', true],
  ['#progressLabel', 'text', 'Przygotowuję dane…'],
  ['#progressPct', 'text', '0%'],
  ['#summary', 'hidden', true],

  ['#migrationBar', 'hidden', true],
  ['#migrationBar label', '*ownText', ['Tryb', 'Katalog']],
  ['#mode', 'options', [['full', 'Pełny'], ['incremental', 'Przyrostowy']]],
  ['#mode', 'value', 'full'],
  ['#outdir', 'value', ''],
  ['#outdir', 'placeholder', 'wykrywanie…'],
  ['#btnHwm', 'text', 'Znaczniki…'],
  ['#btnHwm', 'class', 'small ghost'],
  ['#btnReport', 'text', 'Raport…'],
  ['#btnReport', 'hidden', true],
  ['#runMsg', 'class', 'msg'],
  ['#btnSend', 'text', 'Wyślij'],
  ['#btnSend', 'disabled', true],
  ['#btnRun', 'text', 'Przygotuj paczkę'],
  ['#btnRun', 'class', 'primary'],

  ['#dlgParams h2', 'text', 'Parametry połączenia'],
  ['#dlgParams .hint', 'text', 'Wykryte automatycznie. Zmieniaj tylko, gdy autodetekcja się myli.'],
  ['#dlgParams label', '*ownText', ['Ścieżka do fbclient.dll', 'Ścieżka bazy', 'Host', 'Port', 'Użytkownik', 'Hasło']],
  ['#dlgParams input', '*id', ['fbclient', 'dbpath', 'host', 'port', 'user', 'pass']],
  ['#dlgParams input', '*value', ['', '', 'localhost', '3050', 'SYSDBA', 'plumbcart']],
  ['#dlgParams input', '*placeholder', ['wykrywanie…', 'wykrywanie…', null, null, null, null]],
  ['#pass', 'type', 'password'],
  ['#btnParamsClose', 'text', 'Gotowe'],
  ['#dlgHwm h2', 'text', 'Znaczniki wysokiej wody'],
  ['#dlgHwm .hint', 'text', 'JSON z poprzedniego przebiegu. Używany tylko w trybie przyrostowym: mówi, od którego '
    + 'momentu zabrać zmiany.'],
  ['#hwm', 'rows', '4'],
  ['#hwm', 'placeholder', '{"customers": "2025-10-03 09:15:22"}'],
  ['#btnHwmClose', 'text', 'Gotowe'],
  ['#dlgReport', 'class', 'dlg wide'],
  ['#dlgReport h2', 'text', 'Raport przebiegu'],
  ['#summaryErrors', 'hidden', true],
  ['#btnReportClose', 'text', 'Zamknij'],
];

test('at start the page shows its fixed texts and asks for everything at once', async () => {
  const held = Object.fromEntries(['tessavo_detected', 'cloud_status', 'fiscal_config_get', 'update_status']
    .map((cmd) => [cmd, { hold: true }]));
  const page = await openSettings(browser, web.url, { answers: held });
  assert.deepEqual(await readStatic(page, STATIC), expectedStatic(STATIC));
  // The installation check still waits, and nothing else waited for it.
  assert.deepEqual((await page.mockCalls()).map((c) => c.cmd).sort(), Object.keys(held).sort());
});

test('the page opens on the fiscal tab and every tab shows exactly its panel', async () => {
  const page = await openSettings(browser, web.url);
  assert.deepEqual(await shownPanels(page), ['panel-fiscal']);
  assert.deepEqual(await selectedTabs(page), ['tab-fiscal']);
  assert.equal(await page.title(), 'Ustawienia, Integrator Orlenta');
  for (const [tab, panel] of [['tab-devices', 'panel-devices'], ['tab-migration', 'panel-migration'],
    ['tab-fiscal', 'panel-fiscal']]) {
    await page.click('#' + tab);
    assert.deepEqual(await shownPanels(page), [panel]);
    assert.deepEqual(await selectedTabs(page), [tab]);
    // Without a detected installation the migration tab has no export to run.
    assert.equal(await isHidden(page, '#migrationBar'), true);
    assert.equal(await isHidden(page, '#versionBar'), false);
  }
  assert.equal(await text(page, '#panel-devices .ttl'), 'Analizatory i aparaty obrazowe');
  assert.deepEqual(page.pageErrors, []);
});

test('with the clinic database found the page opens on migration and the bar follows the tab', async () => {
  const page = await openSettings(browser, web.url, { present: true });
  assert.deepEqual(await selectedTabs(page), ['tab-migration']);
  assert.equal(await isHidden(page, '#migrationBar'), false);
  await page.click('#tab-devices');
  assert.equal(await isHidden(page, '#migrationBar'), true);
  await page.click('#tab-migration');
  assert.equal(await isHidden(page, '#migrationBar'), false);
  await page.click('#tab-fiscal');
  assert.equal(await isHidden(page, '#migrationBar'), true);
});

test('the cloud state sets the server button, the address field and the send button', async () => {
  const cases = [
    { st: CLOUD_PAIRED, shown: 'api.orlenta.pl', send: true, title: 'Wyślij do lecznicy Przychodnia Pod Lipą' },
    { st: { ...CLOUD_PAIRED, identity: null }, shown: 'api.orlenta.pl', send: true, title: 'Wyślij do lecznicy ' },
    { st: { ...CLOUD_UNPAIRED, api_url: 'http://10.0.0.5:8080/api' }, shown: '10.0.0.5:8080/api', send: false,
      title: 'Najpierw połącz integrator z lecznicą w oknie głównym.' },
    { st: { ...CLOUD_UNPAIRED, api_url: 'api.test/https://x' }, shown: 'api.test/https://x', send: false,
      title: 'Najpierw połącz integrator z lecznicą w oknie głównym.' },
  ];
  for (const c of cases) {
    const page = await openSettings(browser, web.url, { present: true, answers: { cloud_status: { ok: c.st } } });
    assert.equal(await text(page, '#apiShown'), c.shown);
    assert.equal(await page.inputValue('#apiUrl'), c.st.api_url);
    const send = await page.locator('#btnSend').evaluate((b) => ({ enabled: !b.disabled, title: b.title }));
    assert.deepEqual(send, { enabled: c.send, title: c.title }, JSON.stringify(c.st));
    await done(page);
  }
});

test('a failed cloud status shows its text as an error and keeps what was shown before', async () => {
  const page = await openSettings(browser, web.url, { present: true, paired: true });
  await page.setAnswer('cloud_status', { err: HOSTILE });
  await page.fire('cloud:changed', 'Urzadzenie zostalo wyrejestrowane w panelu.');
  await settle(page);
  assert.deepEqual(await look(page, '#runMsg'), { text: HOSTILE, cls: 'msg err' });
  assert.deepEqual(await injected(page), { ran: false, images: 0 });
  assert.equal(await text(page, '#apiShown'), 'api.orlenta.pl');
  assert.equal(await page.locator('#btnSend').isEnabled(), true);
});

test('"cloud:changed" and "cloud:pairing" refresh the pairing whatever their payload, also under an open dialog', async () => {
  for (const event of ['cloud:changed', 'cloud:pairing']) {
    const page = await openSettings(browser, web.url, { present: true, paired: true });
    await page.click('#btnApi');
    await page.fill('#apiUrl', 'https://typed.example');
    for (const payload of ['Urzadzenie zostalo wyrejestrowane w panelu.', null, { odd: 1 }]) {
      await page.setAnswer('cloud_status', { ok: { ...CLOUD_UNPAIRED, api_url: 'https://stored.example' } });
      const before = (await calls(page, 'cloud_status')).length;
      await page.fire(event, payload);
      await settle(page);
      assert.equal((await calls(page, 'cloud_status')).length, before + 1, event);
    }
    assert.equal(await page.inputValue('#apiUrl'), 'https://stored.example');
    assert.equal(await page.locator('#btnSend').isDisabled(), true);
    assert.deepEqual(page.pageErrors, []);
  }
});

test('the server address dialog saves the text as typed, and stays open on a refusal', async () => {
  const saved = { ...CLOUD_UNPAIRED, api_url: 'https://staging.orlenta.test' };
  const page = await openSettings(browser, web.url, {
    present: true,
    answers: { cloud_set_api_url: [{ err: 'Adres musi zaczynac sie od https://' }, { ok: saved }] },
  });
  const open = () => page.locator('#dlgApi').evaluate((d) => d.open);
  await page.click('#btnApi');
  assert.equal(await open(), true);
  await page.fill('#apiUrl', ' ftp://x/ ');
  await page.click('#btnApiSave');
  await settle(page);
  assert.deepEqual((await calls(page, 'cloud_set_api_url')).map((c) => c.args), [{ url: ' ftp://x/ ' }]);
  assert.equal(await open(), true);
  assert.equal(await page.inputValue('#apiUrl'), ' ftp://x/ ');
  assert.deepEqual(await look(page, '#runMsg'), { text: 'Adres musi zaczynac sie od https://', cls: 'msg err' });
  // The bar that holds runMsg is hidden behind the dialog, so the dialog repeats the refusal.
  assert.deepEqual(await look(page, '#apiMsg'), { text: 'Adres musi zaczynac sie od https://', cls: 'msg err' });

  const statusCalls = (await calls(page, 'cloud_status')).length;
  await page.fill('#apiUrl', 'https://staging.orlenta.test/');
  await page.click('#btnApiSave');
  await settle(page);
  assert.equal(await open(), false);
  // The status the save answered with is shown; no second status call waits behind it.
  assert.equal((await calls(page, 'cloud_status')).length, statusCalls);
  assert.equal(await page.locator('#apiShown').textContent(), 'staging.orlenta.test');
  assert.equal(await page.inputValue('#apiUrl'), 'https://staging.orlenta.test');

  await page.click('#btnApi');
  await page.click('#btnApiCancel');
  assert.equal(await open(), false);
  assert.equal((await calls(page, 'cloud_set_api_url')).length, 2);
});

const NOW_STATES = [
  // state, extra fields, message shown, message class, check enabled, restart shown, restart text, restart enabled
  { state: 'idle', msg: '', cls: 'msg', check: true, restart: null },
  { state: 'uptodate', message: 'Masz najnowszą wersję.', msg: '', cls: 'msg', check: true, restart: null },
  { state: 'checking', message: 'Sprawdzam aktualizacje…', msg: 'Sprawdzam aktualizacje…', cls: 'msg', check: false, restart: null },
  { state: 'downloading', message: 'Pobieram 0.4.0…', progress: 42, msg: 'Pobieram 0.4.0… 42%', cls: 'msg', check: false, restart: null },
  { state: 'downloading', message: 'Pobieram 0.4.0…', progress: null, msg: 'Pobieram 0.4.0…', cls: 'msg', check: false, restart: null },
  { state: 'installing', message: 'Instaluję…', available: '0.4.0', msg: 'Instaluję…', cls: 'msg', check: false, restart: null, restartDisabled: true },
  { state: 'ready', message: 'Gotowa 0.4.0.', available: '0.4.0', msg: 'Gotowa 0.4.0.', cls: 'msg ok', check: true, restart: 'Uruchom ponownie teraz (0.4.0)' },
  { state: 'ready', message: 'Gotowa.', available: null, msg: 'Gotowa.', cls: 'msg', check: true, restart: null },
  { state: 'ready', message: 'Gotowa.', available: '', msg: 'Gotowa.', cls: 'msg', check: true, restart: null },
  { state: 'error', message: HOSTILE, msg: HOSTILE, cls: 'msg err', check: true, restart: null },
  { state: 'offline', message: 'Brak internetu.', msg: 'Brak internetu.', cls: 'msg', check: true, restart: null },
  { state: 'disabled', message: 'Aktualizacje jeszcze nie są włączone.', msg: 'Aktualizacje jeszcze nie są włączone.', cls: 'msg', check: false, restart: null },
  { state: 'paused', message: 'Coś nowego.', msg: 'Coś nowego.', cls: 'msg', check: true, restart: null },
];

test('the update bar renders every state of the update status', async () => {
  const page = await openSettings(browser, web.url);
  for (const c of NOW_STATES) {
    const { msg, cls, check, restart, restartDisabled, ...fields } = c;
    await page.fire('update:status', { ...UPDATE_STATUS, ...fields });
    const got = await page.evaluate(() => ({
      msg: document.getElementById('versionMsg').textContent,
      cls: document.getElementById('versionMsg').className,
      check: !document.getElementById('btnUpdateCheck').disabled,
      restart: document.getElementById('btnUpdateRestart').hidden ? null : document.getElementById('btnUpdateRestart').textContent,
      restartDisabled: document.getElementById('btnUpdateRestart').disabled,
    }));
    assert.deepEqual(got, { msg, cls, check, restart, restartDisabled: !!restartDisabled }, JSON.stringify(fields));
  }
  assert.deepEqual(await injected(page), { ran: false, images: 0 });
});

test('the version line names the check time, with the date only when it was not today', async () => {
  // In Polish form also where the computer's own would be the 12-hour clock.
  const page = await openSettings(browser, web.url, { locale: 'en-US' });
  assert.equal(await text(page, '#versionLine'), 'Wersja 0.3.0 · kanał stable');
  const [todayEarly, otherDay] = await page.evaluate(() => {
    const n = new Date();
    return [new Date(n.getFullYear(), n.getMonth(), n.getDate(), 0, 5).getTime(), new Date(2025, 9, 3, 9, 7).getTime()];
  });
  const cases = [
    [todayEarly, 'Wersja 0.3.0 · kanał dev · sprawdzono 00:05'],
    [otherDay, 'Wersja 0.3.0 · kanał dev · sprawdzono 3.10 09:07'],
    [0, 'Wersja 0.3.0 · kanał dev'],
    [null, 'Wersja 0.3.0 · kanał dev'],
  ];
  for (const [ms, line] of cases) {
    await page.fire('update:status', { ...UPDATE_STATUS, channel: 'dev', checked_at_ms: ms });
    assert.equal(await text(page, '#versionLine'), line, String(ms));
  }
});

test('malformed update events change nothing and break nothing', async () => {
  const page = await openSettings(browser, web.url);
  await page.fire('update:status', { ...UPDATE_STATUS, state: 'ready', available: '0.4.0', message: 'Gotowa.' });
  for (const payload of [null, 'ready', 42, [], {}, { state: 7 }]) await page.fire('update:status', payload);
  // Wrong types inside an otherwise sound status are shown as nothing rather than as "undefined".
  await page.fire('update:status', { state: 'downloading', message: 5, progress: '42', checked_at_ms: 'x', current: 3 });
  assert.equal(await text(page, '#versionLine'), 'Wersja …');
  assert.equal(await text(page, '#versionMsg'), '');
  assert.deepEqual(page.pageErrors, []);
  await page.fire('update:status', UPDATE_STATUS);
  assert.equal(await text(page, '#versionLine'), 'Wersja 0.3.0 · kanał stable');
});

test('a failed status call at start leaves the version placeholder', async () => {
  const page = await openSettings(browser, web.url, { answers: { update_status: { err: 'nie' } } });
  assert.equal(await text(page, '#versionLine'), 'Wersja …');
  assert.deepEqual(await look(page, '#versionMsg'), { text: '', cls: 'msg' });
});

test('"Sprawdź teraz" locks itself during the check and shows a refusal without alarm', async () => {
  const page = await openSettings(browser, web.url, {
    answers: { update_check_now: [{ hold: true }, { err: 'Sprawdzanie już trwa.' }] },
  });
  await page.click('#btnUpdateCheck');
  assert.equal(await page.locator('#btnUpdateCheck').isDisabled(), true);
  await page.release('update_check_now', { ok: { ...UPDATE_STATUS, state: 'uptodate', checked_at_ms: Date.now() } });
  await settle(page);
  assert.equal(await page.locator('#btnUpdateCheck').isEnabled(), true);
  assert.match(await text(page, '#versionLine'), /sprawdzono \d\d:\d\d$/);

  await page.click('#btnUpdateCheck');
  await settle(page);
  assert.deepEqual(await look(page, '#versionMsg'), { text: 'Sprawdzanie już trwa.', cls: 'msg' });
  assert.equal(await page.locator('#btnUpdateCheck').isEnabled(), true);
});

test('a refused restart shows its error and can be tried again', async () => {
  const refusal = 'Ostatni paragon wydrukował się, ale serwer jeszcze o nim nie wie. Aktualizacja poczeka.';
  const page = await openSettings(browser, web.url, {
    answers: {
      update_status: { ok: { ...UPDATE_STATUS, state: 'ready', available: '0.4.0', message: 'Gotowa.' } },
      update_restart_now: { hold: true },
    },
  });
  assert.equal(await text(page, '#btnUpdateRestart'), 'Uruchom ponownie teraz (0.4.0)');
  await page.click('#btnUpdateRestart');
  assert.equal(await page.locator('#btnUpdateRestart').isDisabled(), true);
  assert.deepEqual(await look(page, '#versionMsg'), { text: 'Czekam, aż drukarka skończy, i instaluję…', cls: 'msg' });
  await page.release('update_restart_now', { err: refusal });
  await settle(page);
  assert.deepEqual(await look(page, '#versionMsg'), { text: refusal, cls: 'msg err' });
  assert.equal(await page.locator('#btnUpdateRestart').isEnabled(), true);
  await page.fire('update:status', { ...UPDATE_STATUS, state: 'ready', available: '0.4.0', message: refusal });
  assert.equal(await page.locator('#btnUpdateRestart').isEnabled(), true);
});

test('screenshots of the "Aparatura" tab', async () => {
  for (const scheme of SCHEMES) {
    for (const [width, height] of SIZES) {
      const page = await openSettings(browser, web.url, {
        viewport: { width, height }, colorScheme: scheme, paired: true,
        answers: { update_status: { ok: { ...UPDATE_STATUS, state: 'ready', available: '0.4.0',
          message: 'Nowa wersja 0.4.0 jest gotowa do instalacji.', checked_at_ms: Date.now() } } },
      });
      // Still pictures: the bar's width transition and sheen are off under reduced motion.
      await page.emulateMedia({ reducedMotion: 'reduce' });
      await page.click('#tab-devices');
      await screenshot(page, `settings-devices-${width}x${height}-${scheme}`);
      assert.equal(await scrollsAsAWhole(page), false);
      await done(page);
    }
  }
});
