// The main window: does this computer belong to a clinic; pairing it by a typed or a shown
// code, and unpairing it. Everything the program answers goes into the page as text only.
'use strict';

const hubMsg = $('hubMsg');
const POLL_MS = 2000;
const UNPAIR_QUESTION = 'Odłączyć ten komputer od lecznicy? Klucz urządzenia zostanie skasowany.';

let pollTimer = null;

// Answers are the program's, but a malformed one must not break the page: a name that is
// not there reads as the placeholder.
function orgName(identity) {
  const name = identity && identity.organizationName;
  return name == null ? '…' : String(name);
}

function stopPolling() {
  if (pollTimer !== null) {
    clearInterval(pollTimer);
    pollTimer = null;
  }
}

function showPairPane(which) {
  const show = which === 'show';
  $('pairTabShow').setAttribute('aria-selected', show ? 'true' : 'false');
  $('pairTabCode').setAttribute('aria-selected', show ? 'false' : 'true');
  $('pairPaneCode').hidden = show;
  $('pairPaneShow').hidden = !show;
  if (!show) stopPolling();
}

function render(status) {
  const paired = Boolean(status && status.paired);
  const online = Boolean(status && status.online);
  const identity = (status && status.identity) || null;

  $('paneUnpaired').hidden = paired;
  $('panePaired').hidden = !paired;
  if (paired) stopPolling();

  $('pairedOrg').textContent = orgName(identity);
  const loc = identity && identity.locationName;
  $('pairedLoc').textContent = loc == null ? '' : String(loc);

  const pill = $('hubPill');
  if (paired && online) {
    pill.textContent = 'Połączono';
    pill.className = 'pill ok';
  } else if (paired) {
    pill.textContent = 'Bez łączności';
    pill.className = 'pill err';
  } else {
    pill.textContent = 'Niepołączony';
    pill.className = 'pill';
  }

  if (!paired) setMsg(hubMsg, '', '');
}

async function refresh() {
  let status;
  try {
    status = await invoke('cloud_status');
  } catch (e) {
    setMsg(hubMsg, e, 'err');
    return;
  }
  render(status);
}

// One tick of the pairing poll. Ticks overlap (none waits for the one before), so an answer
// may arrive after its poll was stopped or replaced by a new code: a confirmed pairing is
// still shown, but an old poll's end or failure must not stop or overwrite the new one.
async function pollTick(timer) {
  const current = () => pollTimer === timer;
  let answer;
  try {
    answer = await invoke('cloud_poll_pairing');
  } catch (e) {
    if (!current()) return;
    stopPolling();
    setMsg(hubMsg, e, 'err');
    return;
  }
  const status = answer && answer.status;
  if (status === 'paired') {
    stopPolling();
    setMsg(hubMsg, `Połączono z lecznicą ${orgName(answer.identity)}.`, 'ok');
    await refresh();
  } else if ((status === 'expired' || status === 'rejected') && current()) {
    stopPolling();
    setMsg(hubMsg, 'Kod wygasł. Wygeneruj nowy.', 'err');
  }
}

async function pairWithCode() {
  const input = $('pairCode');
  const code = input.value.trim();
  if (code.length < 8) {
    setMsg(hubMsg, 'Wpisz kod z panelu.', 'err');
    return;
  }
  setMsg(hubMsg, 'Łączę…', '');
  let identity;
  try {
    identity = await invoke('cloud_pair_with_code', { code });
  } catch (e) {
    setMsg(hubMsg, e, 'err');
    return;
  }
  input.value = '';
  setMsg(hubMsg, `Połączono z lecznicą ${orgName(identity)}.`, 'ok');
  await refresh();
}

async function requestCode() {
  stopPolling();
  setMsg(hubMsg, 'Proszę o kod…', '');
  let answer;
  try {
    answer = await invoke('cloud_request_pairing');
  } catch (e) {
    setMsg(hubMsg, e, 'err');
    return;
  }
  const code = answer && answer.code;
  $('pairShowCode').textContent = code == null ? '…' : String(code);
  const expires = new Date(answer && answer.expiresAt);
  const until = Number.isNaN(expires.getTime()) ? '…' : timeOfDay(expires, true);
  setMsg(hubMsg, `Zatwierdź w panelu. Kod ważny do ${until}.`, '');
  // A second press may have started its own poll while this request was pending.
  stopPolling();
  const timer = setInterval(() => { pollTick(timer); }, POLL_MS);
  pollTimer = timer;
}

async function unpair() {
  if (!window.confirm(UNPAIR_QUESTION)) return;
  setMsg(hubMsg, 'Odłączam…', '');
  let status;
  try {
    status = await invoke('cloud_unpair');
  } catch (e) {
    setMsg(hubMsg, e, 'err');
    return;
  }
  render(status);
  setMsg(hubMsg, 'Odłączono.', '');
}

document.addEventListener('DOMContentLoaded', refresh);

listen('cloud:changed', async (ev) => {
  await refresh();
  const payload = ev ? ev.payload : undefined;
  if (typeof payload === 'string') setMsg(hubMsg, payload, 'err');
});

window.addEventListener('focus', refresh);

$('pairTabCode').addEventListener('click', () => showPairPane('code'));
$('pairTabShow').addEventListener('click', () => showPairPane('show'));
$('btnSettings').addEventListener('click', () => {
  invoke('open_settings').catch((e) => setMsg(hubMsg, e, 'err'));
});
$('btnPairSubmit').addEventListener('click', pairWithCode);
$('btnPairNew').addEventListener('click', requestCode);
$('btnUnpair').addEventListener('click', unpair);
