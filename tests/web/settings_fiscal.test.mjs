// The fiscal printer tab: the form and what it sends, ports and proposals, network search, status.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { serveWeb, launch, screenshot, scrollsAsAWhole } from './harness.mjs';
import {
  openSettings, settle, calls, text, look, isHidden, injected, HOSTILE, FISCAL_DEFAULTS, FISCAL_STATUS,
  SIZES, SCHEMES, closeAll,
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

const ROWS = ['fiscalConnectionLine', 'fiscalHostLine', 'fiscalTcpPortLine', 'fiscalFoundLine',
  'fiscalNetHintLine', 'fiscalPortLine', 'fiscalBaudLine'];

// The rows shown, each checked on its label and on its control cell, plus the search button.
const shownRows = (page) => page.evaluate((rows) => {
  const shown = [];
  for (const id of rows) {
    const label = !document.getElementById(id).hidden;
    const cells = [...document.querySelectorAll(`[data-for="${id}"]`)].map((e) => !e.hidden);
    if (cells.some((c) => c !== label)) throw new Error(`${id}: label and control disagree`);
    if (label) shown.push(id);
  }
  if (!document.getElementById('btnFiscalScan').hidden) shown.push('btnFiscalScan');
  return shown;
}, ROWS);

const portOptions = (page) => page.locator('#fiscalPort').evaluate((s) => ({
  options: [...s.options].map((o) => [o.value, o.textContent]), value: s.value,
}));

const lastConfig = async (page, cmd) => (await calls(page, cmd)).at(-1).args.config;

const withConfig = (cfg, more = {}) => ({ answers: { fiscal_config_get: { ok: { ...FISCAL_DEFAULTS, ...cfg } }, ...more } });

test('saved settings fill the form, and saving sends the form with its keys and types', async () => {
  const page = await openSettings(browser, web.url, {
    ...withConfig({ model: 'elzab', connection: 'network', host: '192.168.1.50', tcp_port: 6666, baud: 19200,
      cashier: 'Anna Nowak z recepcji głównej (za długi)', print_buyer: true, port: 'COM9' },
    { fiscal_config_set: { ok: null } }),
  });
  assert.deepEqual(await page.evaluate(() => ['fiscalModel', 'fiscalConnection', 'fiscalHost', 'fiscalTcpPort',
    'fiscalBaud', 'fiscalCashier', 'fiscalPort'].map((id) => document.getElementById(id).value)),
  ['elzab', 'network', '192.168.1.50', '6666', '19200', 'Anna Nowak z recepcji głównej (za długi)', 'COM9']);
  assert.equal(await page.isChecked('#fiscalBuyer'), true);

  await page.fill('#fiscalHost', '  192.168.1.60 ');
  await page.fill('#fiscalCashier', ' Ewa ');
  await page.click('#btnFiscalSave');
  await settle(page);
  const sent = await calls(page, 'fiscal_config_set');
  assert.equal(sent.length, 1);
  assert.deepEqual(Object.keys(sent[0].args), ['config']);
  // deepEqual with the strict assert also checks the types: numbers stay numbers, the flag a boolean.
  assert.deepEqual(sent[0].args.config, {
    model: 'elzab', connection: 'network', host: '192.168.1.60', tcp_port: 6666, port: 'COM9', baud: 19200,
    cashier: 'Ewa', print_buyer: true,
  });
  assert.deepEqual(await look(page, '#fiscalMsg'), { text: 'Zapisane. Drukarka odbierze zlecenia od razu.', cls: 'msg ok' });
  // Saving does not reload the form from the answer.
  assert.equal(await page.inputValue('#fiscalHost'), '  192.168.1.60 ');
});

test('the form is read the same way for the printer check', async () => {
  const page = await openSettings(browser, web.url, {
    ...withConfig({ model: 'posnet', connection: 'network', host: '10.0.0.7', tcp_port: 0, baud: 4800 },
      { fiscal_test_print: { ok: 'Odpowiada: POSNET THERMAL HD' } }),
  });
  assert.equal(await page.inputValue('#fiscalTcpPort'), '', 'a port of 0 is shown as an empty field');
  const cases = [['', 0], ['abc', 0], ['0', 0], ['-5', 0], ['70000', 0], ['65535', 65535], [' 6666 ', 6666],
    ['9100x', 9100], ['+12', 12], ['1e3', 1]];
  for (const [typed, sent] of cases) {
    await page.fill('#fiscalTcpPort', typed);
    await page.click('#btnFiscalTest');
    await settle(page);
    assert.equal((await lastConfig(page, 'fiscal_test_print')).tcp_port, sent, JSON.stringify(typed));
  }
  const cfg = await lastConfig(page, 'fiscal_test_print');
  // A saved speed that the list does not offer leaves the select empty and is sent as the default.
  assert.equal(cfg.baud, 9600);
  assert.deepEqual(Object.keys(cfg).sort(), ['baud', 'cashier', 'connection', 'host', 'model', 'port', 'print_buyer', 'tcp_port']);
  assert.equal((await calls(page, 'fiscal_config_set')).length, 0, 'the check saves nothing');
  assert.deepEqual(await look(page, '#fiscalMsg'), { text: 'Odpowiada: POSNET THERMAL HD', cls: 'msg ok' });
});

test('a saved model the page does not know is sent as empty and hides the printer rows', async () => {
  const page = await openSettings(browser, web.url, {
    ...withConfig({ model: 'epson', connection: 'usb', port: 'COM1' }, { fiscal_config_set: { err: 'Nieznany model drukarki: ' } }),
  });
  assert.deepEqual(await shownRows(page), []);
  await page.click('#btnFiscalSave');
  await settle(page);
  assert.equal((await lastConfig(page, 'fiscal_config_set')).model, '');
  assert.deepEqual(await look(page, '#fiscalMsg'), { text: 'Nieznany model drukarki: ', cls: 'msg err' });
});

test('the rows follow the model and the connection', async () => {
  const page = await openSettings(browser, web.url);
  const cases = [
    ['none', 'usb', []],
    ['none', 'network', []],
    ['posnet', 'usb', ['fiscalConnectionLine', 'fiscalPortLine', 'fiscalBaudLine']],
    ['elzab', 'usb', ['fiscalConnectionLine', 'fiscalPortLine', 'fiscalBaudLine']],
    ['posnet', 'network', ['fiscalConnectionLine', 'fiscalHostLine', 'fiscalTcpPortLine']],
    ['elzab', 'network', ['fiscalConnectionLine', 'fiscalHostLine', 'fiscalTcpPortLine', 'fiscalNetHintLine', 'btnFiscalScan']],
  ];
  // Set as a user would leave them, in whichever order: the connection row may be hidden meanwhile.
  const choose = (id, value) => page.locator(id).evaluate((s, v) => {
    s.value = v;
    s.dispatchEvent(new Event('change'));
  }, value);
  for (const [model, connection, rows] of cases) {
    await choose('#fiscalConnection', connection);
    await choose('#fiscalModel', model);
    assert.deepEqual(await shownRows(page), rows, `${model}/${connection}`);
  }
  assert.equal(await isHidden(page, '#fiscalCashier'), false);
  assert.equal(await isHidden(page, '#fiscalBuyer'), false);
});

test('the port list joins listed ports, recognised printers and the saved port', async () => {
  const page = await openSettings(browser, web.url, {
    ...withConfig({ model: 'posnet', port: 'COM7' }, {
      fiscal_ports: { ok: ['COM1', 'COM3', 'COM3', 'COM4'] },
      fiscal_detect: { ok: [{ port: 'COM3', model: 'posnet', label: 'Posnet' }, { port: 'COM4', model: 'elzab', label: 'Elzab' },
        { port: 'COM4', model: 'elzab', label: 'Elzab Mera' }] },
    }),
  });
  assert.deepEqual(await portOptions(page), {
    options: [['COM1', 'COM1'], ['COM3', 'COM3 · Posnet'], ['COM4', 'COM4 · Elzab Mera'], ['COM7', 'COM7']], value: 'COM7',
  });
  assert.deepEqual(await look(page, '#fiscalMsg'), { text: '', cls: 'msg' });

  const empty = await openSettings(browser, web.url, {
    ...withConfig({ model: 'posnet' }, { fiscal_ports: { err: 'x' }, fiscal_detect: { err: 'y' } }),
  });
  assert.deepEqual(await portOptions(empty), { options: [['', 'nie widzę żadnego portu']], value: '' });
  assert.deepEqual(await look(empty, '#fiscalMsg'), { text: '', cls: 'msg' }, 'a failed listing is no error');
  assert.equal((await calls(empty, 'fiscal_status')).length, 1, 'loading goes on');
});

test('a recognised printer is proposed only when the saved settings leave room for it', async () => {
  const posnet3 = { port: 'COM3', model: 'posnet', label: 'Posnet' };
  const elzab4 = { port: 'COM4', model: 'elzab', label: 'Elzab Mera' };
  const ports = ['COM1', 'COM3', 'COM4'];
  const proposed = (p) => ({ model: p.model, port: p.port,
    msg: { text: `Wykryto drukarkę ${p.label} na porcie ${p.port}. Zapisz, żeby z niej drukować.`, cls: 'msg ok' } });
  const cases = [
    { name: 'nothing saved', cfg: {}, found: [posnet3], want: proposed(posnet3) },
    { name: 'model saved, port empty', cfg: { model: 'elzab' }, found: [posnet3], want: proposed(posnet3) },
    { name: 'saved port gone, same model', cfg: { model: 'elzab', port: 'COM9' }, found: [elzab4], want: proposed(elzab4) },
    { name: 'saved port gone, other model', cfg: { model: 'posnet', port: 'COM9' }, found: [elzab4],
      want: { model: 'posnet', port: 'COM9', msg: { text: '', cls: 'msg' } } },
    { name: 'saved port still has the printer', cfg: { model: 'posnet', port: 'COM3' }, found: [posnet3, elzab4],
      want: { model: 'posnet', port: 'COM3', msg: { text: '', cls: 'msg' } } },
    { name: 'two printers, nothing saved', cfg: {}, found: [posnet3, elzab4],
      want: { model: 'none', port: 'COM1',
        msg: { text: 'Widzę 2 drukarki. Wybierz port tej, z której drukujesz, i zapisz.', cls: 'msg' } } },
    { name: 'network connection', cfg: { connection: 'network' }, found: [posnet3],
      want: { model: 'none', port: 'COM1', msg: { text: '', cls: 'msg' } } },
  ];
  for (const c of cases) {
    const page = await openSettings(browser, web.url, {
      ...withConfig(c.cfg, { fiscal_ports: { ok: ports }, fiscal_detect: { ok: c.found } }),
    });
    const got = { model: await page.inputValue('#fiscalModel'), port: await page.inputValue('#fiscalPort'),
      msg: await look(page, '#fiscalMsg') };
    assert.deepEqual(got, c.want, c.name);
    assert.equal((await calls(page, 'fiscal_config_set')).length, 0, `${c.name}: a proposal saves nothing`);
  }
});

test('a printer recognised on a port the listing missed is offered on that port, and saved with it', async () => {
  const cases = [
    { name: 'no port listed', ports: [], want: [['COM8', 'COM8 · Posnet']] },
    { name: 'other ports listed', ports: ['COM1'], want: [['COM1', 'COM1'], ['COM8', 'COM8 · Posnet']] },
  ];
  for (const c of cases) {
    const page = await openSettings(browser, web.url, {
      ...withConfig({}, { fiscal_ports: { ok: c.ports }, fiscal_detect: { ok: [{ port: 'COM8', model: 'posnet', label: 'Posnet' }] },
        fiscal_config_set: { ok: null } }),
    });
    assert.deepEqual(await portOptions(page), { options: c.want, value: 'COM8' }, c.name);
    assert.deepEqual(await look(page, '#fiscalMsg'),
      { text: 'Wykryto drukarkę Posnet na porcie COM8. Zapisz, żeby z niej drukować.', cls: 'msg ok' }, c.name);
    await page.click('#btnFiscalSave');
    await settle(page);
    const saved = await lastConfig(page, 'fiscal_config_set');
    assert.deepEqual([saved.model, saved.port], ['posnet', 'COM8'], c.name);
  }
});

test('the port refresh proposes a printer plugged in later, from the form as it stands', async () => {
  const page = await openSettings(browser, web.url, { ...withConfig({ model: 'elzab' }, { fiscal_ports: { ok: ['COM1'] } }) });
  assert.deepEqual(await look(page, '#fiscalMsg'), { text: '', cls: 'msg' });
  await page.setAnswer('fiscal_ports', { ok: ['COM1', 'COM5'] });
  await page.setAnswer('fiscal_detect', { ok: [{ port: 'COM5', model: 'elzab', label: 'Elzab' }] });
  await page.click('#btnFiscalPorts');
  await settle(page);
  assert.equal(await page.inputValue('#fiscalModel'), 'elzab');
  assert.equal(await page.inputValue('#fiscalPort'), 'COM5');
  assert.deepEqual(await shownRows(page), ['fiscalConnectionLine', 'fiscalPortLine', 'fiscalBaudLine']);
  assert.equal((await look(page, '#fiscalMsg')).cls, 'msg ok');
});

test('the network search checks the port first and reports what it found', async () => {
  const notFound = 'Nie znalazłem drukarki na porcie 6666. Sprawdź, czy jest włączona i w tej samej sieci, '
    + 'ma tryb pracy „serwer” i wyłączone szyfrowanie transmisji.';
  const partial = 'Sprawdziłem tylko część sieci, spróbuj ponownie albo wpisz adres.';
  const a = { host: '192.168.1.20', port: 6666, label: 'Elzab, protokół ELZAB' };
  const b = { host: '192.168.1.31', port: 6666, label: 'Elzab, protokół ELZAB' };
  const page = await openSettings(browser, web.url, { ...withConfig({ model: 'elzab', connection: 'network' }) });

  for (const typed of ['', '0', '70000', '66x', '-1', ' ']) {
    await page.fill('#fiscalTcpPort', typed);
    await page.click('#btnFiscalScan');
    assert.deepEqual(await look(page, '#fiscalMsg'),
      { text: 'Najpierw wpisz port TCP z menu drukarki (liczba od 1 do 65535).', cls: 'msg err' }, JSON.stringify(typed));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'fiscalTcpPort');
  }
  assert.equal((await calls(page, 'fiscal_scan_network')).length, 0);

  const cases = [
    { answer: { ok: { found: [], partial: false } }, msg: { text: notFound, cls: 'msg err' } },
    { answer: { ok: { found: [], partial: true } }, msg: { text: partial, cls: 'msg err' } },
    { answer: { ok: { found: [a], partial: true } }, host: '192.168.1.20', msg: { cls: 'msg ok',
      text: 'Drukarka Elzab, protokół ELZAB pod adresem 192.168.1.20, port 6666. Zapisz, żeby z niej drukować. ' + partial } },
    { answer: { ok: { found: [a, b], partial: false } }, buttons: ['192.168.1.20:6666 · Elzab, protokół ELZAB',
      '192.168.1.31:6666 · Elzab, protokół ELZAB'], msg: { cls: 'msg',
      text: 'Znalazłem 2 drukarki. Wybierz tę, z której drukujesz, i zapisz.' } },
    { answer: { err: 'Drukarka drukuje, spróbuj za chwilę.' }, msg: { text: 'Drukarka drukuje, spróbuj za chwilę.', cls: 'msg err' } },
  ];
  for (const c of cases) {
    await page.fill('#fiscalHost', '');
    await page.fill('#fiscalTcpPort', '6666');
    await page.setAnswer('fiscal_scan_network', { hold: true });
    await page.click('#btnFiscalScan');
    assert.equal(await page.locator('#btnFiscalScan').isDisabled(), true);
    assert.deepEqual(await look(page, '#fiscalMsg'), { text: 'Szukam drukarki w sieci, to potrwa kilka sekund…', cls: 'msg' });
    assert.equal(await isHidden(page, '#fiscalFound'), true, 'an earlier result is cleared');
    await page.release('fiscal_scan_network', c.answer);
    await settle(page);
    assert.deepEqual(await look(page, '#fiscalMsg'), c.msg);
    assert.equal(await page.inputValue('#fiscalHost'), c.host ?? '');
    assert.deepEqual(await page.locator('#fiscalFound button').allTextContents(), c.buttons ?? []);
    assert.equal(await isHidden(page, '#fiscalFoundLine'), !c.buttons);
    assert.equal(await page.locator('#btnFiscalScan').isEnabled(), true);
    if (c.buttons) {
      await page.locator('#fiscalFound button').nth(1).click();
      assert.equal(await page.inputValue('#fiscalHost'), '192.168.1.31');
      assert.equal(await page.inputValue('#fiscalTcpPort'), '6666');
      assert.equal((await look(page, '#fiscalMsg')).cls, 'msg ok');
    }
  }
  assert.deepEqual((await calls(page, 'fiscal_scan_network')).map((c) => c.args), Array(5).fill({ port: 6666 }));
  assert.equal((await calls(page, 'fiscal_config_set')).length, 0);
});

test('switching to the cable drops the printers found on the network', async () => {
  const page = await openSettings(browser, web.url, {
    ...withConfig({ model: 'elzab', connection: 'network', tcp_port: 6666 }, { fiscal_scan_network: { ok: { partial: false,
      found: [{ host: '192.168.1.20', port: 6666, label: 'Elzab' }, { host: '192.168.1.21', port: 6666, label: 'Elzab' }] } } }),
  });
  await page.click('#btnFiscalScan');
  await settle(page);
  assert.equal(await page.locator('#fiscalFound button').count(), 2);
  await page.selectOption('#fiscalModel', 'posnet');
  assert.equal(await page.locator('#fiscalFound button').count(), 2, 'still on the network');
  await page.selectOption('#fiscalConnection', 'usb');
  assert.equal(await page.locator('#fiscalFound button').count(), 0);
  await page.selectOption('#fiscalConnection', 'network');
  assert.equal(await isHidden(page, '#fiscalFoundLine'), true);
});

test('failing commands show their text unchanged, as text', async () => {
  const page = await openSettings(browser, web.url, {
    ...withConfig({ model: 'elzab', connection: 'network', tcp_port: 6666 }, {
      fiscal_config_set: { err: HOSTILE }, fiscal_test_print: { hold: true }, fiscal_scan_network: { err: HOSTILE },
    }),
  });
  await page.click('#btnFiscalSave');
  await settle(page);
  assert.deepEqual(await look(page, '#fiscalMsg'), { text: HOSTILE, cls: 'msg err' });
  await page.click('#btnFiscalTest');
  assert.deepEqual(await look(page, '#fiscalMsg'), { text: 'Sprawdzam…', cls: 'msg' });
  await page.release('fiscal_test_print', { err: 'Drukarka zajęta, spróbuj za chwilę.' });
  await settle(page);
  assert.deepEqual(await look(page, '#fiscalMsg'), { text: 'Drukarka zajęta, spróbuj za chwilę.', cls: 'msg err' });
  await page.click('#btnFiscalScan');
  await settle(page);
  assert.deepEqual(await look(page, '#fiscalMsg'), { text: HOSTILE, cls: 'msg err' });
  assert.deepEqual(await injected(page), { ran: false, images: 0 });
});

test('a failed load stops loading and keeps the badge waiting', async () => {
  for (const failing of ['fiscal_config_get', 'fiscal_status']) {
    const page = await openSettings(browser, web.url, { answers: { [failing]: { err: HOSTILE } } });
    assert.deepEqual(await look(page, '#fiscalMsg'), { text: HOSTILE, cls: 'msg err' }, failing);
    assert.deepEqual(await look(page, '#fiscalState'), { text: 'Sprawdzam…', cls: 'status' }, failing);
    assert.equal((await calls(page, 'fiscal_ports')).length, failing === 'fiscal_config_get' ? 0 : 1);
    // The tab keeps working: a later status event is shown.
    await page.fire('fiscal:status', { ...FISCAL_STATUS, state: 'idle' });
    assert.equal(await text(page, '#fiscalState'), 'Gotowa');
  }
});

test('the status part follows "fiscal:status" and survives malformed payloads', async () => {
  const page = await openSettings(browser, web.url);
  const cases = [
    [{ state: 'idle', socket: true, message: 'Czekam na zlecenia.' },
      { badge: 'Gotowa · na żywo', cls: 'status ok', title: 'Czekam na zlecenia.', counters: 'Wydrukowane: 0 · nieudane: 0' }],
    [{ state: 'printing', printed_total: 1234, failed_total: 2, last_number: '000125' },
      { badge: 'Drukuje', cls: 'status', title: 'Drukarka nie jest skonfigurowana.',
        counters: 'Wydrukowane: 1234 · nieudane: 2 · ostatni numer: 000125' }],
    [{ state: 'error', last_error: HOSTILE, last_number: '', message: HOSTILE },
      { badge: 'Błąd', cls: 'status err', title: HOSTILE, counters: 'Wydrukowane: 0 · nieudane: 0 · ' + HOSTILE }],
    [{ state: 'off' }, { badge: 'Wyłączona', cls: 'status', title: 'Drukarka nie jest skonfigurowana.', counters: 'Wydrukowane: 0 · nieudane: 0' }],
    [{ state: 'unpaired', socket: false }, { badge: 'Niesparowany', cls: 'status', title: 'Drukarka nie jest skonfigurowana.',
      counters: 'Wydrukowane: 0 · nieudane: 0' }],
    [{ state: 'waking', socket: true, message: undefined }, { badge: 'waking · na żywo', cls: 'status', title: '',
      counters: 'Wydrukowane: 0 · nieudane: 0' }],
  ];
  const read = () => page.evaluate(() => ({
    badge: document.getElementById('fiscalState').textContent, cls: document.getElementById('fiscalState').className,
    title: document.getElementById('fiscalState').title, counters: document.getElementById('fiscalCounters').textContent,
  }));
  for (const [fields, want] of cases) {
    await page.fire('fiscal:status', { ...FISCAL_STATUS, ...fields });
    assert.deepEqual(await read(), want, JSON.stringify(fields));
  }

  const trace = '> 02 74 72 65 6E\n< 02 6F 6B 03';
  await page.fire('fiscal:status', { ...FISCAL_STATUS, last_trace: trace });
  assert.equal(await text(page, '#fiscalTrace'), trace);
  assert.equal(await isHidden(page, '#fiscalTraceNote'), true);
  await page.click('#panel-fiscal summary');
  assert.equal(await page.locator('#fiscalTrace').isVisible(), true);
  await page.fire('fiscal:status', { ...FISCAL_STATUS, last_trace: '' });
  assert.equal(await page.locator('#fiscalTrace').isVisible(), false);
  assert.equal(await page.locator('#fiscalTraceNote').isVisible(), true);

  await page.fire('fiscal:status', { ...FISCAL_STATUS, state: 'idle' });
  for (const bad of [null, 'idle', 7, [], {}, { state: null }, { state: 'idle', printed_total: '5', last_trace: 9, socket: 'tak' }]) {
    await page.fire('fiscal:status', bad);
  }
  assert.deepEqual(await read(), { badge: 'Gotowa', cls: 'status ok', title: '', counters: 'Wydrukowane: 0 · nieudane: 0' });
  assert.deepEqual(page.pageErrors, []);
  assert.deepEqual(await injected(page), { ran: false, images: 0 });
});

test('warnings stay listed with their receipt until one is marked checked', async () => {
  const uncertain = { id: 'uncertain:j-1', receipt_number: 'P/1',
    text: 'Drukarka nie potwierdzila zakonczenia paragonu P/1: Drukarka nie odpowiada. Paragon mogl sie wydrukowac: '
      + 'sprawdz go na drukarce, zanim zlecisz go ponownie.' };
  const aside = { id: 'outbox-aside:x', receipt_number: null, text: HOSTILE };
  const withWarnings = { ...FISCAL_STATUS, state: 'idle', message: 'Gotowa.', warnings: [uncertain, aside] };
  const page = await openSettings(browser, web.url, {
    answers: {
      fiscal_status: { ok: { ...FISCAL_STATUS, warnings: [] } },
      fiscal_dismiss_warning: [{ err: 'Nie moge zapisac /x/fiscal_warnings.json: No space left on device' },
        { ok: { ...withWarnings, warnings: [aside] } }],
    },
  });
  assert.equal(await isHidden(page, '#fiscalWarnings'), true);

  // The next receipt printed: the status is ready again, the warnings stay.
  await page.fire('fiscal:status', withWarnings);
  assert.equal(await isHidden(page, '#fiscalWarnings'), false);
  const items = () => page.locator('#fiscalWarningList li .warning-text').allTextContents();
  assert.deepEqual(await items(), ['Paragon P/1: ' + uncertain.text, HOSTILE]);
  assert.deepEqual(await injected(page), { ran: false, images: 0 });

  // A dismissal that cannot be saved says why and keeps the warning.
  const first = page.locator('#fiscalWarningList li button').first();
  await first.click();
  await settle(page);
  assert.deepEqual((await calls(page, 'fiscal_dismiss_warning')).map((c) => c.args), [{ id: 'uncertain:j-1' }]);
  assert.deepEqual(await look(page, '#fiscalMsg'),
    { text: 'Nie moge zapisac /x/fiscal_warnings.json: No space left on device', cls: 'msg err' });
  assert.equal((await items()).length, 2);
  assert.equal(await first.isEnabled(), true);

  await first.click();
  await settle(page);
  assert.deepEqual(await items(), [HOSTILE]);
  await page.fire('fiscal:status', { ...withWarnings, warnings: [] });
  assert.equal(await isHidden(page, '#fiscalWarnings'), true);
  for (const bad of [null, 'x', [null, 7, { id: 3 }], {}]) await page.fire('fiscal:status', { ...withWarnings, warnings: bad });
  assert.equal(await isHidden(page, '#fiscalWarnings'), true);
  assert.deepEqual(page.pageErrors, []);
});

test('screenshots of the fiscal tab', async () => {
  const trace = Array.from({ length: 14 }, (_, i) => `${i % 2 ? '<' : '>'} 02 30 31 ${i.toString(16).padStart(2, '0')} 03`).join('\n');
  for (const scheme of SCHEMES) {
    for (const [width, height] of SIZES) {
      const page = await openSettings(browser, web.url, {
        viewport: { width, height }, colorScheme: scheme,
        ...withConfig({ model: 'elzab', connection: 'network', host: '192.168.1.50', tcp_port: 6666, cashier: 'Anna' }, {
          fiscal_status: { ok: { ...FISCAL_STATUS, state: 'idle', socket: true, printed_total: 12, last_number: '000125',
            message: 'Czekam na zlecenia.', last_trace: trace, warnings: [{ id: 'uncertain:j-1', receipt_number: 'P/124',
              text: 'Drukarka nie potwierdzila zakonczenia paragonu P/124: Drukarka nie odpowiada. Paragon mogl sie '
                + 'wydrukowac: sprawdz go na drukarce, zanim zlecisz go ponownie.' }] } },
          fiscal_scan_network: { ok: { partial: true, found: [{ host: '192.168.1.50', port: 6666, label: 'Elzab, protokół ELZAB' },
            { host: '192.168.1.51', port: 6666, label: 'Elzab, protokół ELZAB' }] } },
        }),
      });
      // Still pictures: the bar's width transition and sheen are off under reduced motion.
      await page.emulateMedia({ reducedMotion: 'reduce' });
      await page.click('#btnFiscalScan');
      await page.click('#panel-fiscal summary');
      await settle(page);
      await screenshot(page, `settings-fiscal-${width}x${height}-${scheme}`);
      assert.equal(await scrollsAsAWhole(page), false);
    }
  }
});
