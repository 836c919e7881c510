// The settings window: tabs, server address, update bar, fiscal printer and data migration.
// Everything that arrives from the program (answers, error texts, event payloads) is put into
// the page as text only, and a payload of the wrong shape is ignored rather than trusted.
'use strict';

// ---------------------------------------------------------------------------------------------
// Small helpers

const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const asObj = (v) => (isObj(v) ? v : {});
const str = (v) => (typeof v === 'string' ? v : '');
const isCount = (v) => typeof v === 'number' && Number.isFinite(v);
// Polish digit grouping for counts; anything that is not a number counts as none.
const num = (v) => number(isCount(v) ? v : 0);
const pct = (p) => Math.min(100, Math.max(0, Math.round(p)));

function on(id, type, handler) {
  $(id).addEventListener(type, handler);
}

// Event handlers get the payload alone; events come from several sources and may be malformed.
function onEvent(name, handler) {
  listen(name, (ev) => handler(isObj(ev) ? ev.payload : undefined));
}

function elem(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text != null) e.textContent = String(text);
  return e;
}

// ---------------------------------------------------------------------------------------------
// Frame: tabs, cloud state, server address

const TABS = [
  ['tab-fiscal', 'panel-fiscal'],
  ['tab-migration', 'panel-migration'],
  ['tab-devices', 'panel-devices'],
].map(([tab, panel]) => ({ tab: $(tab), panel: $(panel) }));

let cloudPaired = false;

const runMsg = $('runMsg');
const btnSend = $('btnSend');
const btnRun = $('btnRun');

function showTab(id) {
  for (const t of TABS) {
    const chosen = t.tab.id === id;
    t.tab.setAttribute('aria-selected', chosen ? 'true' : 'false');
    t.panel.hidden = !chosen;
  }
  $('migrationBar').hidden = !(id === 'tab-migration' && !$('sanvira').hidden);
}

async function refreshCloud() {
  let st;
  try {
    st = await invoke('cloud_status');
  } catch (e) {
    setMsg(runMsg, e, 'err');
    return;
  }
  showCloud(st);
}

function showCloud(st) {
  if (!isObj(st)) return;
  cloudPaired = st.paired === true;
  if (typeof st.api_url === 'string') {
    $('apiShown').textContent = st.api_url.replace(/^https?:\/\//, '');
    $('apiUrl').value = st.api_url;
  }
  btnSend.disabled = !cloudPaired;
  btnSend.title = cloudPaired
    ? 'Wyślij do lecznicy ' + str(asObj(st.identity).organizationName)
    : 'Najpierw połącz integrator z lecznicą w oknie głównym.';
}

async function saveApiUrl() {
  setMsg($('apiMsg'), '', '');
  let st;
  try {
    st = await invoke('cloud_set_api_url', { url: $('apiUrl').value });
  } catch (e) {
    // The bottom bar that holds runMsg is hidden outside the migration tab, and the dialog
    // covers it anyway; the dialog repeats the refusal so the user sees why nothing closed.
    setMsg(runMsg, e, 'err');
    setMsg($('apiMsg'), e, 'err');
    return;
  }
  closeDialog('dlgApi');
  // The answer is the status after the save: asking for it again could wait for a keyring that
  // does not answer, and show the saved address as if it had not been saved.
  showCloud(st);
}

// ---------------------------------------------------------------------------------------------
// Version and update bar

const versionMsg = $('versionMsg');
const btnUpdateCheck = $('btnUpdateCheck');
const btnUpdateRestart = $('btnUpdateRestart');

function updateCheckedAt(ms) {
  if (ms == null || ms === 0 || !isCount(ms)) return '';
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return '';
  const time = timeOfDay(d, false);
  const now = new Date();
  const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth()
    && d.getDate() === now.getDate();
  return today ? time : d.getDate() + '.' + (d.getMonth() + 1) + ' ' + time;
}

// Returns whether the status had a shape worth rendering.
function updateRender(status) {
  if (!isObj(status) || typeof status.state !== 'string') return false;
  const state = status.state;
  const parts = ['Wersja ' + (str(status.current) || '…')];
  if (typeof status.channel === 'string') parts.push('kanał ' + status.channel);
  const at = updateCheckedAt(status.checked_at_ms);
  if (at) parts.push('sprawdzono ' + at);
  $('versionLine').textContent = parts.join(' · ');

  const busy = state === 'checking' || state === 'downloading' || state === 'installing';
  const ready = state === 'ready' && typeof status.available === 'string' && status.available !== '';
  const quiet = state === 'idle' || state === 'uptodate';

  let text = quiet ? '' : str(status.message);
  if (state === 'downloading' && isCount(status.progress)) text += ' ' + status.progress + '%';
  setMsg(versionMsg, text, state === 'error' ? 'err' : ready ? 'ok' : '');

  btnUpdateCheck.disabled = busy || state === 'disabled';
  btnUpdateRestart.hidden = !ready;
  if (ready) btnUpdateRestart.textContent = 'Uruchom ponownie teraz (' + status.available + ')';
  btnUpdateRestart.disabled = state === 'installing';
  return true;
}

async function updateCheckNow() {
  btnUpdateCheck.disabled = true;
  try {
    const st = await invoke('update_check_now');
    if (!updateRender(st)) btnUpdateCheck.disabled = false;
  } catch (e) {
    // The only refusal is "a check is already running", which is no error for the user.
    setMsg(versionMsg, e, '');
    btnUpdateCheck.disabled = false;
  }
}

async function updateRestartNow() {
  btnUpdateRestart.disabled = true;
  setMsg(versionMsg, 'Czekam, aż drukarka skończy, i instaluję…', '');
  try {
    await invoke('update_restart_now');
  } catch (e) {
    setMsg(versionMsg, e, 'err');
    btnUpdateRestart.disabled = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Fiscal printer tab

const fiscalMsg = $('fiscalMsg');
const fiscalModel = $('fiscalModel');
const fiscalConnection = $('fiscalConnection');
const fiscalHost = $('fiscalHost');
const fiscalTcpPort = $('fiscalTcpPort');
const fiscalPort = $('fiscalPort');
const fiscalBaud = $('fiscalBaud');
const fiscalCashier = $('fiscalCashier');
const fiscalBuyer = $('fiscalBuyer');
const fiscalFound = $('fiscalFound');
const btnFiscalScan = $('btnFiscalScan');

const FISCAL_STATES = {
  idle: 'Gotowa', printing: 'Drukuje', error: 'Błąd', off: 'Wyłączona', unpaired: 'Niesparowany',
};
const SCAN_PARTIAL = 'Sprawdziłem tylko część sieci, spróbuj ponownie albo wpisz adres.';

function fiscalForm() {
  const tcp = parseInt(fiscalTcpPort.value.trim(), 10);
  const baud = parseInt(fiscalBaud.value, 10);
  return {
    model: fiscalModel.value,
    connection: fiscalConnection.value,
    host: fiscalHost.value.trim(),
    tcp_port: tcp >= 1 && tcp <= 65535 ? tcp : 0,
    port: fiscalPort.value.trim(),
    baud: Number.isNaN(baud) ? 9600 : baud,
    cashier: fiscalCashier.value.trim(),
    print_buyer: fiscalBuyer.checked,
  };
}

function fiscalShowLine(id, visible) {
  $(id).hidden = !visible;
  for (const e of document.querySelectorAll('[data-for="' + id + '"]')) e.hidden = !visible;
}

function fiscalToggleLines() {
  const model = fiscalModel.value;
  const chosen = model === 'posnet' || model === 'elzab';
  const network = chosen && fiscalConnection.value === 'network';
  fiscalShowLine('fiscalConnectionLine', chosen);
  fiscalShowLine('fiscalPortLine', chosen && !network);
  fiscalShowLine('fiscalBaudLine', chosen && !network);
  fiscalShowLine('fiscalHostLine', network);
  fiscalShowLine('fiscalTcpPortLine', network);
  fiscalShowLine('fiscalNetHintLine', network && model === 'elzab');
  btnFiscalScan.hidden = !(network && model === 'elzab');
  if (!network) fiscalShowFound([]);
}

function fiscalShowFound(found) {
  fiscalFound.replaceChildren();
  for (const p of found) {
    const b = elem('button', 'small', p.host + ':' + p.port + ' · ' + str(p.label));
    b.type = 'button';
    b.addEventListener('click', () => fiscalUseFound(p));
    fiscalFound.append(b);
  }
  fiscalShowLine('fiscalFoundLine', found.length > 0);
}

function fiscalUseFound(p, note = '') {
  fiscalHost.value = p.host;
  fiscalTcpPort.value = String(p.port);
  setMsg(fiscalMsg, 'Drukarka ' + str(p.label) + ' pod adresem ' + p.host + ', port ' + p.port
    + '. Zapisz, żeby z niej drukować.' + note, 'ok');
}

const isFoundPrinter = (p) => isObj(p) && typeof p.host === 'string' && Number.isInteger(p.port);

async function fiscalScan() {
  const text = fiscalTcpPort.value.trim();
  const port = /^[0-9]+$/.test(text) ? Number(text) : 0;
  if (port < 1 || port > 65535) {
    setMsg(fiscalMsg, 'Najpierw wpisz port TCP z menu drukarki (liczba od 1 do 65535).', 'err');
    fiscalTcpPort.focus();
    return;
  }
  btnFiscalScan.disabled = true;
  fiscalShowFound([]);
  setMsg(fiscalMsg, 'Szukam drukarki w sieci, to potrwa kilka sekund…', '');
  try {
    const r = asObj(await invoke('fiscal_scan_network', { port }));
    const found = Array.isArray(r.found) ? r.found.filter(isFoundPrinter) : [];
    const partial = r.partial === true;
    const note = partial ? ' ' + SCAN_PARTIAL : '';
    if (found.length === 0) {
      setMsg(fiscalMsg, partial ? SCAN_PARTIAL : 'Nie znalazłem drukarki na porcie ' + port
        + '. Sprawdź, czy jest włączona i w tej samej sieci, ma tryb pracy „serwer” i wyłączone'
        + ' szyfrowanie transmisji.', 'err');
    } else if (found.length === 1) {
      fiscalUseFound(found[0], note);
    } else {
      fiscalShowFound(found);
      setMsg(fiscalMsg, 'Znalazłem ' + found.length + ' drukarki. Wybierz tę, z której drukujesz,'
        + ' i zapisz.' + note, '');
    }
  } catch (e) {
    setMsg(fiscalMsg, e, 'err');
  } finally {
    btnFiscalScan.disabled = false;
  }
}

const isDetected = (p) => isObj(p) && typeof p.port === 'string';

async function fiscalLoadPorts(selected) {
  const [ports, detected] = await Promise.all([
    invoke('fiscal_ports').catch(() => []),
    invoke('fiscal_detect').catch(() => []),
  ]);
  const found = Array.isArray(detected) ? detected.filter(isDetected) : [];
  const labels = new Map();
  for (const p of found) labels.set(p.port, str(p.label));

  // Detection can recognise a printer on a port that the listing missed; the list must hold
  // that port too, or proposing it would leave the select empty and saving would send no port.
  const names = [];
  const add = (n) => {
    if (typeof n === 'string' && n !== '' && !names.includes(n)) names.push(n);
  };
  for (const n of Array.isArray(ports) ? ports : []) add(n);
  for (const p of found) add(p.port);
  add(selected);

  fiscalPort.replaceChildren();
  if (names.length === 0) fiscalPort.append(new Option('nie widzę żadnego portu', ''));
  for (const n of names) {
    const lbl = labels.get(n);
    fiscalPort.append(new Option(lbl ? n + ' · ' + lbl : n, n));
  }
  fiscalPort.selectedIndex = Math.max(0, names.indexOf(selected));
  return found;
}

// Fills the form from a recognised printer; saving stays the user's decision.
function fiscalSuggest(found, cfg) {
  if (found.length === 0 || cfg.connection === 'network') return;
  const unset = cfg.model === 'none' || !cfg.port;
  const gone = !!cfg.port && !found.some((p) => p.port === cfg.port);
  if (found.length > 1) {
    if (unset) {
      setMsg(fiscalMsg, 'Widzę ' + found.length + ' drukarki. Wybierz port tej, z której drukujesz,'
        + ' i zapisz.', '');
    }
    return;
  }
  const p = found[0];
  if (!unset && !(gone && cfg.model === p.model)) return;
  fiscalModel.value = str(p.model);
  fiscalPort.value = p.port;
  fiscalToggleLines();
  setMsg(fiscalMsg, 'Wykryto drukarkę ' + str(p.label) + ' na porcie ' + p.port
    + '. Zapisz, żeby z niej drukować.', 'ok');
}

async function fiscalRefreshPorts() {
  const found = await fiscalLoadPorts(fiscalPort.value);
  fiscalSuggest(found, {
    model: fiscalModel.value, port: fiscalPort.value, connection: fiscalConnection.value,
  });
}

function fiscalRenderStatus(status) {
  if (!isObj(status) || typeof status.state !== 'string') return;
  const state = status.state;
  let text = Object.prototype.hasOwnProperty.call(FISCAL_STATES, state) ? FISCAL_STATES[state] : state;
  if (status.socket === true) text += ' · na żywo';
  const badge = $('fiscalState');
  badge.textContent = text;
  badge.className = state === 'error' ? 'status err' : state === 'idle' ? 'status ok' : 'status';
  badge.title = str(status.message);

  let counters = 'Wydrukowane: ' + (isCount(status.printed_total) ? status.printed_total : 0)
    + ' · nieudane: ' + (isCount(status.failed_total) ? status.failed_total : 0);
  if (str(status.last_number)) counters += ' · ostatni numer: ' + status.last_number;
  if (str(status.last_error)) counters += ' · ' + status.last_error;
  $('fiscalCounters').textContent = counters;

  const trace = str(status.last_trace);
  $('fiscalTrace').textContent = trace;
  $('fiscalTrace').hidden = trace === '';
  $('fiscalTraceNote').hidden = trace !== '';
  fiscalRenderWarnings(status.warnings);
}

// What the staff must look at on the printer stays listed until someone says it was checked.
function fiscalRenderWarnings(warnings) {
  const list = $('fiscalWarningList');
  const items = Array.isArray(warnings) ? warnings.filter((w) => isObj(w) && typeof w.id === 'string') : [];
  list.textContent = '';
  for (const w of items) {
    const li = document.createElement('li');
    const text = document.createElement('span');
    text.className = 'warning-text';
    if (str(w.receipt_number)) {
      const number = document.createElement('b');
      number.textContent = 'Paragon ' + w.receipt_number + ': ';
      text.append(number);
    }
    text.append(str(w.text));
    const done = document.createElement('button');
    done.type = 'button';
    done.textContent = 'Sprawdzone';
    done.addEventListener('click', () => fiscalDismissWarning(w.id, done));
    li.append(text, done);
    list.append(li);
  }
  $('fiscalWarnings').hidden = items.length === 0;
}

async function fiscalDismissWarning(id, button) {
  button.disabled = true;
  try {
    fiscalRenderStatus(await invoke('fiscal_dismiss_warning', { id }));
  } catch (e) {
    button.disabled = false;
    setMsg(fiscalMsg, e, 'err');
  }
}

async function fiscalInit() {
  try {
    const cfg = asObj(await invoke('fiscal_config_get'));
    fiscalModel.value = str(cfg.model);
    fiscalConnection.value = cfg.connection === 'network' ? 'network' : 'usb';
    fiscalHost.value = str(cfg.host);
    fiscalTcpPort.value = isCount(cfg.tcp_port) && cfg.tcp_port !== 0 ? String(cfg.tcp_port) : '';
    if (cfg.baud != null) fiscalBaud.value = String(cfg.baud);
    fiscalCashier.value = str(cfg.cashier);
    fiscalBuyer.checked = cfg.print_buyer === true;

    const savedPort = str(cfg.port);
    const found = await fiscalLoadPorts(savedPort);
    fiscalToggleLines();
    fiscalSuggest(found, { model: cfg.model, port: savedPort, connection: fiscalConnection.value });
    fiscalRenderStatus(await invoke('fiscal_status'));
  } catch (e) {
    setMsg(fiscalMsg, e, 'err');
  }
}

async function fiscalSave() {
  try {
    await invoke('fiscal_config_set', { config: fiscalForm() });
    setMsg(fiscalMsg, 'Zapisane. Drukarka odbierze zlecenia od razu.', 'ok');
  } catch (e) {
    setMsg(fiscalMsg, e, 'err');
  }
}

async function fiscalTest() {
  setMsg(fiscalMsg, 'Sprawdzam…', '');
  try {
    setMsg(fiscalMsg, await invoke('fiscal_test_print', { config: fiscalForm() }), 'ok');
  } catch (e) {
    setMsg(fiscalMsg, e, 'err');
  }
}

// ---------------------------------------------------------------------------------------------
// Data migration tab

const connMsg = $('connMsg');
const statusBadge = $('status');
const progressBox = $('progress');
const progressLabel = $('progressLabel');
const progressList = $('progressList');
const stepRows = new Map();

// Check box id → entity key, in the order the export reader declares the keys.
const ENTITY_BOXES = [
  ['e_lookups', 'lookups'], ['e_customers', 'customers'], ['e_animals', 'animals'],
  ['e_visits', 'visits'], ['e_price', 'price_items'], ['e_treat', 'treatments'],
  ['e_presc', 'prescriptions'], ['e_exams', 'exams'], ['e_lab', 'lab_results'],
  ['e_tcard', 'treatment_cards'], ['e_vacc', 'vaccinations'], ['e_hosp', 'hospitalizations'],
  ['e_obser', 'observations'], ['e_epi', 'epicrises'], ['e_inv', 'invoices'], ['e_pay', 'payments'],
  ['e_att', 'attachments'], ['e_tiers', 'price_tiers'], ['e_stock', 'stock'],
  ['e_imed', 'item_medical'], ['e_cprice', 'customer_prices'], ['e_dos', 'item_dosing'],
];

function setStatus(text, kind) {
  statusBadge.textContent = text;
  statusBadge.className = kind ? 'status ' + kind : 'status';
}

function fileName(path) {
  const p = str(path);
  return p.slice(Math.max(p.lastIndexOf('\\'), p.lastIndexOf('/')) + 1);
}

function showFactDb(path) {
  const f = $('factDb');
  f.textContent = fileName(path) || '…';
  f.title = str(path);
}

function connConfig() {
  const port = parseInt($('port').value.trim(), 10);
  return {
    fbclient_path: $('fbclient').value.trim(),
    host: $('host').value.trim(),
    port: Number.isNaN(port) || port === 0 ? 3050 : port,
    db_path: $('dbpath').value.trim(),
    user: $('user').value.trim(),
    pass: $('pass').value,
  };
}

function entities() {
  const out = {};
  for (const [id, key] of ENTITY_BOXES) out[key] = $(id).checked;
  return out;
}

function showSanvira(present) {
  $('noSanvira').hidden = present;
  $('sanvira').hidden = !present;
}

async function detect() {
  try {
    const r = asObj(await invoke('tessavo_detected'));
    const present = r.present === true;
    showSanvira(present);
    showTab(present ? 'tab-migration' : 'tab-fiscal');
    if (present) await autodetect();
  } catch (e) {
    setMsg(connMsg, e, 'err');
  }
}

async function autodetect() {
  setStatus('Wykrywam…', '');
  let r;
  try {
    r = asObj(await invoke('autodetect'));
  } catch (e) {
    setStatus('Błąd wykrywania', 'err');
    setMsg(connMsg, e, 'err');
    return;
  }
  if (str(r.fbclient)) $('fbclient').value = r.fbclient;
  if (str(r.db_path)) $('dbpath').value = r.db_path;
  if ($('outdir').value.trim() === '' && typeof r.output_dir === 'string') $('outdir').value = r.output_dir;
  showFactDb(r.db_path);
  $('factCharset').textContent = typeof r.charset === 'string' ? r.charset : '…';
  const kind = r.connected === true ? 'ok' : 'err';
  setStatus(r.connected === true ? 'Połączono' : 'Brak połączenia', kind);
  setMsg(connMsg, str(r.message), kind);
}

async function testConnection() {
  setMsg(connMsg, 'Łączę…', '');
  try {
    setMsg(connMsg, await invoke('test_connection', { conn: connConfig() }), 'ok');
    setStatus('Połączono', 'ok');
  } catch (e) {
    setMsg(connMsg, e, 'err');
    setStatus('Brak połączenia', 'err');
  }
}

async function countRecords() {
  setMsg(connMsg, 'Liczę…', '');
  try {
    const c = asObj(await invoke('count_entities', { conn: connConfig() }));
    setMsg(connMsg, 'Właściciele: ' + c.customers + ', pacjenci: ' + c.animals + ', wizyty: '
      + c.visits + ', cennik: ' + c.price_items, 'ok');
  } catch (e) {
    setMsg(connMsg, e, 'err');
  }
}

// "Gotowe" of the connection dialog: a database typed by hand is taken as found, and the
// entered settings are tried at once so the badge tells whether they work.
function paramsDone() {
  closeDialog('dlgParams');
  const db = $('dbpath').value.trim();
  if (db === '') return;
  showSanvira(true);
  showTab('tab-migration');
  if ($('factDb').title !== db) {
    showFactDb(db);
    $('factCharset').textContent = '…';
  }
  testConnection();
}

function setBar(percent) {
  $('progressBar').style.width = percent + '%';
  $('progressPct').textContent = percent + '%';
}

function resetProgress() {
  stepRows.clear();
  progressList.replaceChildren();
  progressList.hidden = false;
  setBar(0);
  progressBox.hidden = false;
  progressBox.classList.remove('done');
  $('summary').hidden = true;
}

function finishProgress(text) {
  setBar(100);
  progressBox.classList.add('done');
  progressLabel.textContent = text;
  progressList.hidden = true;
}

function stepRow(entity) {
  let r = stepRows.get(entity);
  if (!r) {
    const li = elem('li', 'step');
    const count = elem('span', 'tnum');
    li.append(elem('span', 'dot'), elem('span', 'name', label(entity)), count);
    progressList.append(li);
    r = { li, count };
    stepRows.set(entity, r);
    li.scrollIntoView({ block: 'nearest' });
  }
  return r;
}

function row(name, value) {
  const tr = elem('tr');
  tr.append(elem('td', '', name), elem('td', '', value));
  return tr;
}

function renderRows(rows, report) {
  $('summaryRows').replaceChildren(...rows);
  $('report').textContent = JSON.stringify(report, null, 2);
  const errors = Array.isArray(asObj(report).errors) ? report.errors : [];
  $('summaryErrors').replaceChildren(...errors.slice(0, 50).map((e) => elem('li', '', e)));
  $('summaryErrors').hidden = errors.length === 0;
  $('summary').hidden = false;
  $('btnReport').hidden = false;
}

function onExtractProgress(p) {
  if (!isObj(p) || typeof p.entity !== 'string' || !isCount(p.step) || !isCount(p.total)) return;
  if (p.total > 0) setBar(pct((100 * (p.phase === 'start' ? p.step - 1 : p.step)) / p.total));
  const r = stepRow(p.entity);
  if (p.phase === 'start') {
    r.li.className = 'step running';
    progressLabel.textContent = label(p.entity) + ': krok ' + p.step + ' z ' + p.total;
  } else if (p.phase === 'done') {
    r.li.className = 'step done';
    r.count.textContent = p.entity === 'manifest' ? '' : num(p.count);
  } else {
    r.li.className = 'step failed';
    r.count.textContent = 'błąd';
  }
}

function onUploadProgress(p) {
  if (!isObj(p) || typeof p.entity !== 'string' || !isCount(p.step) || !isCount(p.steps)) return;
  const done = isCount(p.done) ? p.done : 0;
  const total = isCount(p.total) ? p.total : 0;
  const share = p.phase === 'done' ? 1 : total > 0 ? done / total : 0;
  if (p.steps > 0) setBar(pct((100 * (p.step - 1 + share)) / p.steps));
  const r = stepRow(p.entity);
  if (p.phase === 'done') {
    r.li.className = 'step done';
    r.count.textContent = number(done);
  } else {
    r.li.className = 'step running';
    r.count.textContent = total > 0 ? number(done) + ' / ' + number(total) : '';
    progressLabel.textContent = label(p.entity) + ': wysyłam ' + p.step + ' z ' + p.steps;
  }
}

async function runExport() {
  let marks = null;
  const marksText = $('hwm').value.trim();
  if ($('mode').value === 'incremental' && marksText !== '') {
    try {
      marks = JSON.parse(marksText);
    } catch {
      setMsg(runMsg, 'Błędny JSON znaczników.', 'err');
      return;
    }
  }
  const cfg = {
    conn: connConfig(),
    output_dir: $('outdir').value.trim(),
    mode: $('mode').value,
    entities: entities(),
    include_photos: $('photos').checked,
    include_attachments: $('attfiles').checked,
    high_water: marks,
  };
  btnRun.disabled = true;
  btnSend.disabled = true;
  setMsg(runMsg, '', '');
  resetProgress();
  try {
    const answer = await invoke('run_extraction', { cfg });
    const rep = asObj(answer);
    const ok = rep.ok === true;
    finishProgress(ok ? 'Gotowe' : 'Zakończono z błędami');
    setMsg(runMsg, ok ? 'Paczka gotowa.' : 'Zakończono z błędami.', ok ? 'ok' : 'err');
    const counts = asObj(rep.counts);
    renderRows(Object.keys(counts).map((k) => row(label(k), num(counts[k]))), answer);
    $('summaryPath').textContent = str(rep.bundle_path) ? 'Paczka: ' + rep.bundle_path : '';
  } catch (e) {
    progressLabel.textContent = 'Przerwane';
    setMsg(runMsg, e, 'err');
  }
  btnRun.disabled = false;
  btnSend.disabled = !cloudPaired;
}

async function runUpload() {
  const dir = $('outdir').value.trim();
  if (dir === '') {
    setMsg(runMsg, 'Najpierw wskaż katalog z paczką.', 'err');
    return;
  }
  btnSend.disabled = true;
  btnRun.disabled = true;
  setMsg(runMsg, '', '');
  resetProgress();
  progressLabel.textContent = 'Wysyłam paczkę…';
  try {
    const answer = await invoke('cloud_upload', { dir });
    const res = asObj(answer);
    const ok = res.ok === true;
    finishProgress(ok ? 'Wysłano' : 'Wysłano z uwagami');
    setMsg(runMsg, ok ? 'Paczka wczytana w Orlenta.' : 'Wysłano, część rekordów pominięto.', ok ? 'ok' : 'err');
    const sent = asObj(res.sent);
    const created = asObj(res.created);
    const updated = asObj(res.updated);
    const skipped = asObj(res.skipped);
    renderRows(Object.keys(sent).map((k) => row(label(k), num(sent[k]) + ' · nowe ' + num(created[k])
      + ', akt. ' + num(updated[k]) + ', pom. ' + num(skipped[k]))), answer);
    const other = Array.isArray(res.notSupported) ? res.notSupported.map(String) : [];
    $('summaryPath').textContent = other.length ? 'Poza zakresem importu: ' + other.join(', ') + '.' : '';
  } catch (e) {
    progressLabel.textContent = 'Przerwane';
    setMsg(runMsg, e, 'err');
  }
  btnSend.disabled = !cloudPaired;
  btnRun.disabled = false;
}

// ---------------------------------------------------------------------------------------------
// Start

for (const t of TABS) t.tab.addEventListener('click', () => showTab(t.tab.id));

document.addEventListener('DOMContentLoaded', () => {
  detect();
  refreshCloud();
});

on('btnRedetect2', 'click', detect);
on('btnRedetect', 'click', autodetect);
on('btnTest', 'click', testConnection);
on('btnCount', 'click', countRecords);
on('btnParams', 'click', () => openDialog('dlgParams'));
on('btnParams2', 'click', () => openDialog('dlgParams'));
on('btnParamsClose', 'click', paramsDone);
on('btnHwm', 'click', () => openDialog('dlgHwm'));
on('btnHwmClose', 'click', () => closeDialog('dlgHwm'));
on('btnReport', 'click', () => openDialog('dlgReport'));
on('btnReportClose', 'click', () => closeDialog('dlgReport'));
on('btnRun', 'click', runExport);
on('btnSend', 'click', runUpload);
onEvent('extract:progress', onExtractProgress);
onEvent('upload:progress', onUploadProgress);

// The pairing as it changes while the window stays open: revoked in the panel ("cloud:changed"),
// or saved or forgotten here, in the main window or by the program itself ("cloud:pairing").
onEvent('cloud:changed', () => refreshCloud());
onEvent('cloud:pairing', () => refreshCloud());
on('btnApi', 'click', () => {
  setMsg($('apiMsg'), '', '');
  openDialog('dlgApi');
});
on('btnApiCancel', 'click', () => closeDialog('dlgApi'));
on('btnApiSave', 'click', saveApiUrl);

on('fiscalModel', 'change', fiscalToggleLines);
on('fiscalConnection', 'change', fiscalToggleLines);
on('btnFiscalScan', 'click', fiscalScan);
on('btnFiscalPorts', 'click', fiscalRefreshPorts);
on('btnFiscalSave', 'click', fiscalSave);
on('btnFiscalTest', 'click', fiscalTest);
onEvent('fiscal:status', fiscalRenderStatus);
fiscalInit();

onEvent('update:status', updateRender);
on('btnUpdateCheck', 'click', updateCheckNow);
on('btnUpdateRestart', 'click', updateRestartNow);
invoke('update_status').then(updateRender, () => {});
