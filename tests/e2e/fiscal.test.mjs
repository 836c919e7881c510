// A receipt that the fake cloud service orders prints on a Posnet simulator through the real
// program, is reported back, and the settings page's fiscal tab shows the status; a job list the
// program cannot read shows there too; a signal or a lost display during a print waits for the
// receipt's outcome; a push channel that floods changes none of it; only one copy of the
// program runs on one settings folder; and a print journal damaged while the program runs or
// between two runs holds the printing, through any end and start, until a person marks the
// warning checked, with no receipt printed twice; what the run that found the damage knew, lost
// before the next start, is told at the first check and not passed over.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { generateKeyPairSync } from 'node:crypto';
import { chownSync, existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';
import { Desktop, eventually, scaled, startHelper } from './harness.mjs';
import { Page, pageTarget } from './cdp.mjs';

const CONFIG_FOLDER = 'com.orlenta.tessavo-extractor';
// The title of the main window and of the program's message boxes.
const PROGRAM = 'Integrator Orlenta';

// A desktop of its own with the settings of a program paired with a fake cloud service that
// knows this device and set up to print on the Posnet printer at `port`; gives the service's
// address, the desktop and the settings folder.
async function pairedSettings(t, port) {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const pub = publicKey.export({ format: 'jwk' }).x;
  const seed = privateKey.export({ format: 'jwk' }).d;
  const service = await startHelper('fake_cloud_server', ['c-e2e', pub]);
  t.after(() => service.stop());
  const url = `http://127.0.0.1:${/^port (\d+)$/.exec(service.first.trim())[1]}`;

  const desk = await Desktop.start();
  t.after(() => desk.stop());
  const config = join(desk.dir, 'config', CONFIG_FOLDER);
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, 'device.key'), seed, { mode: 0o600 });
  writeFileSync(join(config, 'connector.json'), JSON.stringify({
    api_url: url,
    connector_id: 'c-e2e',
    public_key: pub,
    identity: { connectorId: 'c-e2e', organizationId: 'o-1', organizationName: 'Lecznica Azor', locationId: null,
      locationName: null, name: 'Recepcja', kind: 'desktop', scopes: ['fiscal'] },
    update_channel: null,
  }, null, 2));
  writeFileSync(join(config, 'fiscal.json'), JSON.stringify({
    model: 'posnet', connection: 'usb', port, host: '', tcp_port: 0, baud: 9600, cashier: 'Anna', print_buyer: false,
  }, null, 2));
  return { url, desk, config };
}

// The same with the program started on it; gives the program too.
async function pairedProgram(t, port) {
  const scene = await pairedSettings(t, port);
  return { ...scene, app: await scene.desk.startApp() };
}

function receiptJob(id, number) {
  return {
    id, status: 'pending', attempts: 0,
    payload: {
      receiptId: `r-${id}`, receiptNumber: number, issueDate: '2026-12-14', currency: 'PLN',
      lines: [{ name: 'Szczepienie', quantity: '1', unitGross: 4999, lineGross: 4999, vatRate: '8' }],
      totalGross: 4999, paymentMethod: 'card',
    },
  };
}

// The settings window, opened from the main page as a person would.
async function openSettings(t, app) {
  const main = await (await Page.connect(await pageTarget(app.port, 'index.html'))).ready();
  t.after(() => main.close());
  await main.eval("document.getElementById('btnSettings').click(); true");
  const settings = await (await Page.connect(await pageTarget(app.port, 'settings.html'))).ready();
  t.after(() => settings.close());
  return settings;
}

test('a receipt ordered by the service prints on the printer and the fiscal tab shows it', { timeout: scaled(180000) }, async (t) => {
  const printer = await startHelper('printer_sim_server', []);
  t.after(() => printer.stop());
  const pty = /^pty (\S+)$/.exec(printer.first.trim())[1];

  const { url, app } = await pairedProgram(t, pty);

  const job = receiptJob('job-e2e-1', 'P/7/2026');
  const ordered = await fetch(`${url}/test/fiscal/jobs`, { method: 'POST', body: JSON.stringify(job) });
  assert.equal(ordered.status, 204);

  // Woken by the push channel, or at the latest by the loop's own 30-second pass.
  await eventually(async () => printer.lines.some((l) => l.startsWith('printed ')), { limit: 60000, what: 'the printed receipt' });
  const number = printer.lines.find((l) => l.startsWith('printed ')).slice('printed '.length);
  const results = await eventually(async () => {
    const r = await (await fetch(`${url}/test/fiscal/results`)).json();
    return r.length > 0 && r;
  }, { limit: 30000, what: 'the reported outcome' });
  assert.deepEqual(results, [{ job_id: 'job-e2e-1', body: JSON.stringify({ fiscalNumber: number, outcome: 'printed' }) }]);

  const settings = await openSettings(t, app);
  await eventually(() => settings.eval("document.getElementById('fiscalState').textContent.startsWith('Gotowa')"),
    { limit: 30000, what: 'the fiscal state' });
  const counters = await settings.eval("document.getElementById('fiscalCounters').textContent");
  assert.ok(counters.includes('Wydrukowane: 1') && counters.includes(`ostatni numer: ${number}`), counters);
  assert.equal((await printer.sync()).filter((l) => l.startsWith('printed ')).length, 1);
});

// The service's job list in bytes that are not UTF-8: the parser's message quotes the raw byte.
// The status that says so reaches the settings window as an event and as the command's answer,
// and the program lives on.
test('a job list that is not UTF-8 shows as unreadable and ends nothing', { timeout: scaled(180000) }, async (t) => {
  const { url, app } = await pairedProgram(t, '/dev/ttyNONE');
  const settings = await openSettings(t, app);
  const bad = await fetch(`${url}/test/fiscal/list-reply`, { method: 'POST', body: Buffer.from([0xff, 0x7b, 0x7d]) });
  assert.equal(bad.status, 204);
  // Woken by the push channel once it is connected, or at the latest by the loop's own pass.
  const shown = await eventually(async () => {
    await fetch(`${url}/test/push`, { method: 'POST' });
    const title = await settings.eval("document.getElementById('fiscalState').title");
    return title.startsWith('Nieczytelna odpowiedz: ') && title;
  }, { limit: 60000, interval: 1000, what: 'the unreadable job list in the status event' });
  assert.ok(shown.includes('\uFFFD'), shown);

  // Every later pass meets the same list, so the status stays what the event showed.
  const answer = await settings.call('fiscal_status');
  assert.equal(answer.ok, true);
  assert.equal(answer.value.state, 'error');
  assert.equal(answer.value.message, shown);
  assert.equal(app.proc.exitCode, null);
  assert.equal(app.proc.signalCode, null);
});

// The steps on record in the settings folder's print journal.
function journalSteps(config) {
  return readFileSync(join(config, 'fiscal_journal.ndjson'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
}

// Ends the program with `end` while the printer has yet to answer the end of a receipt (it takes
// 4 s), the service taking no report, so that after a restart it still lists the job. Checks that
// the program ended with `code` only once the receipt had printed, once, and its outcome was on
// file.
async function endDuringAPrint(t, jobId, end, code) {
  const printer = await startHelper('printer_sim_server', ['--late', 'trend', '4000']);
  t.after(() => printer.stop());
  const pty = /^pty (\S+)$/.exec(printer.first.trim())[1];
  const { url, app, desk, config } = await pairedProgram(t, pty);
  assert.equal((await fetch(`${url}/test/fiscal/results/off`, { method: 'POST' })).status, 204);

  const ordered = await fetch(`${url}/test/fiscal/jobs`, { method: 'POST', body: JSON.stringify(receiptJob(jobId, 'P/8/2026')) });
  assert.equal(ordered.status, 204);
  await eventually(async () => printer.lines.includes('command trend'), { limit: 60000, what: 'the end of the receipt' });
  end(app, desk);
  assert.deepEqual(await eventually(app.exited, { limit: 60000, what: 'the program to end' }), { code, signal: null }, app.stderr);

  const printed = (await printer.sync()).filter((l) => l.startsWith('printed '));
  assert.equal(printed.length, 1);
  const number = printed[0].slice('printed '.length);
  // On record before the program ended: the print, then its outcome; not yet delivered.
  const steps = journalSteps(config);
  assert.deepEqual(steps.slice(0, 2).map((e) => [e.job_id, e.step, e.body]),
    [[jobId, 'begun', undefined], [jobId, 'printed', { fiscalNumber: number, outcome: 'printed' }]]);
  assert.ok(!steps.some((e) => e.step === 'delivered'), JSON.stringify(steps));
  return { url, desk, printer, number };
}

test('a signal during a print ends the program once the outcome is on file, and the restart does not print it again', { timeout: scaled(180000) }, async (t) => {
  const { url, desk, printer, number } = await endDuringAPrint(t, 'job-sig', (app) => app.proc.kill('SIGTERM'), 0);

  assert.equal((await fetch(`${url}/test/fiscal/results/on`, { method: 'POST' })).status, 204);
  await desk.startApp();
  const results = await eventually(async () => {
    const r = await (await fetch(`${url}/test/fiscal/results`)).json();
    return r.length > 0 && r;
  }, { limit: 60000, what: 'the kept outcome reported' });
  assert.deepEqual(results, [{ job_id: 'job-sig', body: JSON.stringify({ fiscalNumber: number, outcome: 'printed' }) }]);
  assert.equal((await printer.sync()).filter((l) => l.startsWith('printed ')).length, 1);
});

test('a receipt whose end the printer never confirms is settled by its receipt counter, a signal during the wait ends the program, and the restart does not print it again', { timeout: scaled(180000) }, async (t) => {
  const printer = await startHelper('printer_sim_server', []);
  t.after(() => printer.stop());
  const pty = /^pty (\S+)$/.exec(printer.first.trim())[1];
  const { url, app, desk, config } = await pairedProgram(t, pty);
  const results = async () => (await fetch(`${url}/test/fiscal/results`)).json();

  // A receipt the printer confirms shows that its counter counts receipts.
  const first = await fetch(`${url}/test/fiscal/jobs`, { method: 'POST', body: JSON.stringify(receiptJob('job-first', 'P/9/2026')) });
  assert.equal(first.status, 204);
  await eventually(async () => (await results()).length === 1, { limit: 60000, what: 'the first receipt reported' });

  // Then the printer carries the end of a receipt out but its answer never comes.
  assert.equal((await fetch(`${url}/test/fiscal/results/off`, { method: 'POST' })).status, 204);
  printer.send('fault trend - late 600000');
  const ordered = await fetch(`${url}/test/fiscal/jobs`, { method: 'POST', body: JSON.stringify(receiptJob('job-unsure', 'P/10/2026')) });
  assert.equal(ordered.status, 204);
  await eventually(async () => printer.lines.filter((l) => l === 'command trend').length === 2, { limit: 60000, what: 'the end of the receipt' });
  app.proc.kill('SIGTERM');
  assert.deepEqual(await app.exited, { code: 0, signal: null });
  const printed = (await printer.sync()).filter((l) => l.startsWith('printed '));
  assert.equal(printed.length, 2);
  const number = printed[1].slice('printed '.length);

  // On record before the program ended: the counter, read before the receipt and again on the same
  // link, moved by one, so the receipt printed; nothing is left for the staff to check.
  const steps = journalSteps(config).filter((e) => e.job_id === 'job-unsure');
  assert.deepEqual(steps.map((e) => e.step), ['begun', 'printed']);
  assert.equal(steps[0].counter_before, String(Number(number) - 1));
  assert.deepEqual(steps[1].body, { fiscalNumber: number, outcome: 'printed' });
  assert.ok(!existsSync(join(config, 'fiscal_warnings.json')) ||
    JSON.parse(readFileSync(join(config, 'fiscal_warnings.json'), 'utf8')).warnings.length === 0);

  assert.equal((await fetch(`${url}/test/fiscal/results/on`, { method: 'POST' })).status, 204);
  const restarted = await desk.startApp();
  const reported = await eventually(async () => {
    const r = (await results()).filter((x) => x.job_id === 'job-unsure');
    return r.length > 0 && r;
  }, { limit: 60000, what: 'the settled outcome reported' });
  assert.deepEqual(reported, [{ job_id: 'job-unsure', body: JSON.stringify({ fiscalNumber: number, outcome: 'printed' }) }]);
  assert.equal((await printer.sync()).filter((l) => l.startsWith('printed ')).length, 2);
  restarted.proc.kill('SIGTERM');
  assert.deepEqual(await restarted.exited, { code: 0, signal: null });
});

test('a lost display during a print ends the program once the outcome is on file', { timeout: scaled(180000) }, async (t) => {
  // The X server goes without a word to the program, as at a logout.
  await endDuringAPrint(t, 'job-x11', (app, desk) => desk.xvfb.kill('SIGKILL'), 0);
});

// The program's resident memory in MB, from the kernel's account of the process.
function residentMegabytes(pid) {
  return Number(/^VmRSS:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
}

test('a push channel that floods costs bounded memory, holds no page command and no ending, and few job lists', { timeout: scaled(240000) }, async (t) => {
  const { url, app } = await pairedProgram(t, '/dev/ttyNONE');
  const settings = await openSettings(t, app);
  await eventually(async () => (await settings.call('fiscal_status')).value?.socket === true,
    { limit: 60000, what: 'the push channel to be up' });
  const state = async () => (await fetch(`${url}/test/push/flooded`)).json();

  const before = residentMegabytes(app.proc.pid);
  const lists = (await state()).job_lists;
  const started = Date.now();
  assert.equal((await fetch(`${url}/test/push/flood`, { method: 'POST' })).status, 204);
  // A million messages, "ready" and "fiscal" in turn: what is kept per message would be a
  // hundred megabytes and more by then.
  let peak = before;
  await eventually(async () => {
    peak = Math.max(peak, residentMegabytes(app.proc.pid));
    return (await state()).messages >= 1000000;
  }, { limit: 120000, interval: 200, what: 'the flood' });
  assert.ok(peak - before < 64, `the memory grew from ${before} MB to ${peak} MB`);

  // A page command is answered while the flood goes on.
  const answer = await eventually(settings.call('fiscal_status'), { limit: 30000, what: 'a page command answered during the flood' });
  assert.equal(answer.ok, true);
  assert.equal(answer.value.socket, true);

  // However many pushes came, the job list was asked for at most once per two seconds.
  const during = await state();
  const seconds = (Date.now() - started) / 1000;
  t.diagnostic(`memory ${before.toFixed(0)} MB, at most ${peak.toFixed(0)} MB; ${during.messages} messages and ` +
    `${during.job_lists - lists} job lists in ${seconds.toFixed(1)} s`);
  assert.ok(during.job_lists - lists <= seconds / 2 + 2, `${during.job_lists - lists} job lists in ${seconds} s`);

  // And the program ends on a signal while the flood still runs: the flood goes on until the
  // program has gone, and it is the program's going that ends it.
  await eventually(async () => (await state()).messages > during.messages, { what: 'the flood to go on' });
  const cut = (await state()).cut;
  app.proc.kill('SIGTERM');
  assert.deepEqual(await eventually(app.exited, { limit: 60000, what: 'the program to end during the flood' }),
    { code: 0, signal: null }, app.stderr);
  await eventually(async () => (await state()).cut > cut, { what: 'the flood to end with the program' });
});

test('two starts on one settings folder: one runs and prints a waiting job once, the other shows its window and ends', { timeout: scaled(180000) }, async (t) => {
  const printer = await startHelper('printer_sim_server', []);
  t.after(() => printer.stop());
  const pty = /^pty (\S+)$/.exec(printer.first.trim())[1];
  const { url, desk } = await pairedSettings(t, pty);
  const ordered = await fetch(`${url}/test/fiscal/jobs`, { method: 'POST', body: JSON.stringify(receiptJob('job-once', 'P/9/2026')) });
  assert.equal(ordered.status, 204);

  // Both at once, as a menu entry clicked twice: whichever takes the settings folder first runs.
  const apps = [await desk.startApp(), await desk.startApp()];
  const second = await eventually(Promise.race(apps.map((app) => app.exited.then((exit) => ({ app, exit })))),
    { limit: 60000, what: 'one of the two starts to end' });
  assert.deepEqual(second.exit, { code: 0, signal: null }, second.app.stderr);
  assert.match(second.app.stderr, /^Integrator Orlenta juz dziala dla folderu ustawien .*\/com\.orlenta\.tessavo-extractor[: ]/);
  const first = apps.find((app) => app !== second.app);
  assert.equal(first.proc.exitCode, null, first.stderr);
  // A paired program starts in the tray only: its window shows because the second start asked.
  await eventually(async () => desk.probe('state', PROGRAM) === 'viewable', { what: "the running copy's main window" });

  const results = await eventually(async () => {
    const r = await (await fetch(`${url}/test/fiscal/results`)).json();
    return r.length > 0 && r;
  }, { limit: 60000, what: 'the reported outcome' });
  // Reported, the job is listed no more: every print of it has happened by now.
  const printed = (await printer.sync()).filter((l) => l.startsWith('printed '));
  assert.equal(printed.length, 1);
  assert.deepEqual(results, [{ job_id: 'job-once', body: JSON.stringify({ fiscalNumber: printed[0].slice('printed '.length), outcome: 'printed' }) }]);
  assert.equal(first.proc.exitCode, null, first.stderr);
});

test('a lock file that is a link, a folder or not this user\'s to write stops the start with a message, and nothing prints', { timeout: scaled(240000) }, async (t) => {
  const printer = await startHelper('printer_sim_server', []);
  t.after(() => printer.stop());
  const pty = /^pty (\S+)$/.exec(printer.first.trim())[1];
  const { url, desk, config } = await pairedSettings(t, pty);
  const ordered = await fetch(`${url}/test/fiscal/jobs`, { method: 'POST', body: JSON.stringify(receiptJob('job-never', 'P/10/2026')) });
  assert.equal(ordered.status, 204);

  const lock = join(config, 'integrator.lock');
  const outside = join(desk.dir, 'outside');
  mkdirSync(outside);
  const notes = join(outside, 'notes');
  writeFileSync(notes, 'keep');
  const link = 'w jego miejscu jest dowiazanie (link), a nie zwykly plik';
  const cases = [
    ['a link to a file', () => symlinkSync(notes, lock), link],
    ['a link to nothing yet', () => symlinkSync(join(outside, 'planted'), lock), link],
    ['a folder', () => mkdirSync(lock), 'w jego miejscu jest folder, a nie zwykly plik'],
    // Root may write any file, but not one of another user's.
    process.getuid() === 0
      ? ['a file of another user', () => { writeFileSync(lock, ''); chownSync(lock, 65534, 65534); }, 'plik nalezy do innego uzytkownika']
      : ['a file that may not be written', () => writeFileSync(lock, '', { mode: 0o400 }), 'brak uprawnien (Permission denied (os error 13))'],
  ];
  for (const [what, plant, cause] of cases) {
    await t.test(what, async () => {
      rmSync(lock, { recursive: true, force: true });
      plant();
      const files = readdirSync(config).sort();
      const app = await desk.startApp();
      await desk.answerDialog(PROGRAM, 'Return');
      assert.deepEqual(await eventually(app.exited, { limit: 60000, what: 'the program to end' }), { code: 101, signal: null });
      assert.equal(app.stderr, `Nie moge zablokowac pliku ${lock}: ${cause}. Program nie uruchomi drukowania ani wysylki, dopoki tego nie naprawisz.\n`);
      assert.deepEqual(readdirSync(config).sort(), files);
    });
  }
  // Each start ended before its work began: nothing reached the service or the printer, and
  // nothing was written through a link.
  assert.equal(await (await fetch(`${url}/test/requests`)).text(), '');
  assert.deepEqual((await printer.sync()).filter((l) => l.startsWith('printed ')), []);
  assert.equal(readFileSync(notes, 'utf8'), 'keep');
  assert.ok(!existsSync(join(outside, 'planted')));
});

// Asks the copy that holds the settings folder's lock, through its door, to show its main window,
// as a second start does; gives its answer ("shown", "ending") or '' when nobody answers.
function knock(desk, config) {
  const st = statSync(join(config, 'integrator.lock'), { bigint: true });
  const door = join(desk.dir, `orlenta-integrator-${st.dev.toString(16)}-${st.ino.toString(16)}.sock`);
  return new Promise((res) => {
    const socket = connect(door);
    let answer = '';
    socket.on('connect', () => socket.write('show\n'));
    socket.on('data', (d) => (answer += d));
    socket.on('error', () => res(''));
    socket.on('close', () => res(answer.trim()));
  });
}

test('a start right after the program was told to end waits for it, says so, and then runs and prints', { timeout: scaled(180000) }, async (t) => {
  const printer = await startHelper('printer_sim_server', []);
  t.after(() => printer.stop());
  const pty = /^pty (\S+)$/.exec(printer.first.trim())[1];
  const { url, app, desk, config } = await pairedProgram(t, pty);
  // The printer holds its answer to the end of the first receipt until the test lets it go: the
  // copy is told to end while it waits, however slow the machine.
  printer.send('fault trend - late 3600000');
  await printer.sync();
  assert.equal((await fetch(`${url}/test/fiscal/jobs`, { method: 'POST', body: JSON.stringify(receiptJob('job-end-1', 'P/11/2026')) })).status, 204);
  await eventually(async () => printer.lines.includes('command trend'), { limit: 60000, what: 'the end of the receipt' });

  // "Zakończ" while the printer has yet to answer the end of the receipt, and a start a moment later.
  app.proc.kill('SIGTERM');
  await eventually(async () => (await knock(desk, config)) === 'ending', { what: 'the copy to be ending' });
  const next = await desk.startApp();
  await eventually(async () => next.stderr.includes('czekam, az sie zakonczy'), { what: 'the new start to say it waits' });
  printer.send('answer');
  assert.deepEqual(await eventually(app.exited, { limit: 30000, what: 'the first copy to end' }), { code: 0, signal: null });
  assert.match(next.stderr, /^Integrator Orlenta konczy prace dla folderu ustawien .*\/com\.orlenta\.tessavo-extractor \(dokancza drukowany paragon\); czekam, az sie zakonczy, i uruchamiam go\.\n/);

  // It runs: the next job prints on it.
  assert.equal((await fetch(`${url}/test/fiscal/jobs`, { method: 'POST', body: JSON.stringify(receiptJob('job-end-2', 'P/12/2026')) })).status, 204);
  await eventually(async () => (await (await fetch(`${url}/test/fiscal/results`)).json()).some((r) => r.job_id === 'job-end-2'),
    { limit: 90000, what: 'the next job reported' });
  assert.equal((await printer.sync()).filter((l) => l.startsWith('printed ')).length, 2);
  assert.equal(next.proc.exitCode, null, next.stderr);
});

test('a lock file deleted under a running copy lets a second copy run, and a job still prints once', { timeout: scaled(240000) }, async (t) => {
  const printer = await startHelper('printer_sim_server', []);
  t.after(() => printer.stop());
  const pty = /^pty (\S+)$/.exec(printer.first.trim())[1];
  const { url, desk, config } = await pairedSettings(t, pty);
  const connections = async () => (await (await fetch(`${url}/test/push/connections`)).json()).connections;
  const lists = async () => (await (await fetch(`${url}/test/requests`)).text()).split('\n')
    .filter((l) => l === 'GET /v1/connector/fiscal/jobs').length;
  // The service takes no result: the job stays listed, and every pass of both copies sees it.
  assert.equal((await fetch(`${url}/test/fiscal/results/off`, { method: 'POST' })).status, 204);

  const first = await desk.startApp();
  await eventually(async () => (await connections()) >= 1, { limit: 60000, what: 'the first copy to connect' });
  rmSync(join(config, 'integrator.lock'));
  const second = await desk.startApp();
  await eventually(async () => (await connections()) >= 2, { limit: 60000, what: 'the second copy to connect' });

  assert.equal((await fetch(`${url}/test/fiscal/jobs`, { method: 'POST', body: JSON.stringify(receiptJob('job-twice', 'P/13/2026')) })).status, 204);
  await eventually(async () => printer.lines.some((l) => l.startsWith('printed ')), { limit: 60000, what: 'the receipt' });
  // The first copy, woken for the job too, holds a lock the name no longer stands for: it prints
  // nothing and says why.
  const settings = await openSettings(t, first);
  const blocked = await eventually(async () => {
    const message = (await settings.call('fiscal_status')).value?.message ?? '';
    return message.includes('zostal usuniety albo podmieniony') && message;
  }, { limit: 60000, what: "the first copy's status" });
  assert.ok(blocked.startsWith(`Plik ${join(config, 'integrator.lock')} `), blocked);
  // Listed again while no result is taken, and looked at again since.
  const seen = await lists();
  await eventually(async () => (await lists()) > seen, { limit: 120000, interval: 500, what: 'another pass over the job' });
  assert.equal((await printer.sync()).filter((l) => l.startsWith('printed ')).length, 1);

  assert.equal((await fetch(`${url}/test/fiscal/results/on`, { method: 'POST' })).status, 204);
  await eventually(async () => (await (await fetch(`${url}/test/fiscal/results`)).json()).some((r) => r.job_id === 'job-twice'),
    { limit: 120000, what: 'the outcome reported' });
  assert.equal((await printer.sync()).filter((l) => l.startsWith('printed ')).length, 1);
  assert.equal(first.proc.exitCode, null, first.stderr);
  assert.equal(second.proc.exitCode, null, second.stderr);
});

// A printer simulator and the settings of a program paired with the service. Gives ways to order a
// job, to have the service take reports or not (a job whose report it did not take stays listed,
// and would print again at every pass if the program let it), to wait for a step of a job on
// record, to read the receipts printed so far and to wait for passes over the job list.
async function journalScene(t) {
  const printer = await startHelper('printer_sim_server', []);
  t.after(() => printer.stop());
  const pty = /^pty (\S+)$/.exec(printer.first.trim())[1];
  const { url, desk, config } = await pairedSettings(t, pty);
  const lists = async () => (await (await fetch(`${url}/test/requests`)).text()).split('\n')
    .filter((l) => l === 'GET /v1/connector/fiscal/jobs').length;
  return {
    printer, url, desk, config,
    journal: join(config, 'fiscal_journal.ndjson'),
    order: async (id) => assert.equal((await fetch(`${url}/test/fiscal/jobs`, {
      method: 'POST', body: JSON.stringify(receiptJob(id, `P/${id}`)) })).status, 204),
    results: async (on) => assert.equal((await fetch(`${url}/test/fiscal/results/${on ? 'on' : 'off'}`, { method: 'POST' })).status, 204),
    onRecord: (id, step) => eventually(async () => journalSteps(config).some((e) => e.job_id === id && e.step === step),
      { limit: 60000, what: `${id} ${step} on record` }),
    receipts: async () => (await printer.sync()).filter((l) => l.startsWith('printed ')).map((l) => l.slice('printed '.length)),
    // Waits until the program has asked for the job list `count` times since `since` (a count of
    // lists taken before): each list but the last was followed by its whole pass.
    passes: async (since, count, what) => eventually(async () => {
      await fetch(`${url}/test/push`, { method: 'POST' });
      return (await lists()) >= since + count;
    }, { limit: 90000, interval: 500, what }),
    lists,
  };
}

// The fiscal status as the settings page gets it, once it shows the journal's damage.
async function damageShown(settings) {
  return eventually(async () => {
    const answer = await settings.call('fiscal_status');
    const warning = answer.value?.warnings?.find((w) => w.id === 'journal-damaged');
    return warning && answer.value;
  }, { limit: 60000, what: 'the damage warning in the fiscal status' });
}

// The status holds the printing and names the damage: `cause` matches the first one found.
function assertDamage(status, cause) {
  const text = status.warnings.find((w) => w.id === 'journal-damaged').text;
  const said = /^Dziennik paragonow \(fiscal_journal\.ndjson\) jest uszkodzony: (.*)\. Drukowanie wstrzymane: /.exec(text);
  assert.ok(said, text);
  assert.match(said[1], cause);
  assert.equal(status.message, text);
}

// The journal damaged while the program runs, and the program ended before anyone marked the
// warning checked: the damage holds the printing through the restart, whatever ended the run; once
// marked checked, the job held back prints and the one printed before the damage does not.
test('a journal damaged while the program runs holds the printing through an end and a restart until the warning is marked checked', { timeout: scaled(600000) }, async (t) => {
  const cases = [
    ['truncated, then SIGTERM', (path) => writeFileSync(path, ''), 'SIGTERM', /^plik zostal skrocony w trakcie pracy programu$/],
    // A pass may come between the file's removal and the folder.
    ['replaced by a folder, then kill -9', (path) => { rmSync(path); mkdirSync(path); }, 'SIGKILL',
      /^(w miejscu pliku jest cos innego niz zwykly plik|plik zniknal w trakcie pracy programu)$/],
    // As a backup put back: another file at the name.
    ['replaced by an older copy, then SIGTERM', (path, older) => { writeFileSync(`${path}.older`, older); renameSync(`${path}.older`, path); },
      'SIGTERM', /^plik zostal podmieniony w trakcie pracy programu$/],
  ];
  for (const [what, damage, signal, cause] of cases) {
    await t.test(what, async (t) => {
      const scene = await journalScene(t);
      await scene.results(false);
      let app = await scene.desk.startApp();
      await scene.order('job-1');
      await scene.onRecord('job-1', 'printed');
      const older = readFileSync(scene.journal);
      // The report the service did not take goes on record after the copy.
      await scene.onRecord('job-1', 'undelivered');
      const [first] = await scene.receipts();
      damage(scene.journal, older);
      // Woken by the push channel, or at the latest by the loop's own pass: it meets the damage
      // before it could print the new job.
      await scene.order('job-2');
      assertDamage(await damageShown(await openSettings(t, app)), cause);
      assert.deepEqual(await scene.receipts(), [first]);

      app.proc.kill(signal);
      assert.deepEqual(await eventually(app.exited, { limit: 60000, what: `the program to end on ${signal}` }),
        signal === 'SIGTERM' ? { code: 0, signal: null } : { code: null, signal }, app.stderr);
      // A process killed without a word may leave the printer's port held.
      if (signal === 'SIGKILL') scene.printer.send('release');
      const since = await scene.lists();
      app = await scene.desk.startApp();
      await scene.passes(since, 2, `two passes after the start that followed ${signal}`);
      assert.deepEqual(await scene.receipts(), [first], app.stderr);
      const settings = await openSettings(t, app);
      assertDamage(await damageShown(settings), cause);

      const checked = await settings.call('fiscal_dismiss_warning', { id: 'journal-damaged' });
      assert.equal(checked.ok, true, JSON.stringify(checked));
      assert.ok(!checked.value.warnings.some((w) => w.id === 'journal-damaged'), JSON.stringify(checked.value));
      // Taken, each job's report leaves the list: every print of it has happened by then.
      await scene.results(true);
      const results = await eventually(async () => {
        const r = await (await fetch(`${scene.url}/test/fiscal/results`)).json();
        await fetch(`${scene.url}/test/push`, { method: 'POST' });
        return r.length >= 2 && r;
      }, { limit: 90000, interval: 500, what: 'both outcomes reported' });
      const receipts = await scene.receipts();
      assert.equal(receipts.length, 2, JSON.stringify(receipts));
      assert.deepEqual(results.sort((a, b) => a.job_id.localeCompare(b.job_id)), [
        { job_id: 'job-1', body: JSON.stringify({ fiscalNumber: first, outcome: 'printed' }) },
        { job_id: 'job-2', body: JSON.stringify({ fiscalNumber: receipts[1], outcome: 'printed' }) },
      ]);
      // The damaged file was kept for whoever wants to look at it.
      assert.ok(readdirSync(scene.config).some((n) => n.startsWith('fiscal_journal.ndjson.damaged-')), readdirSync(scene.config).join(' '));
      assert.equal(app.proc.exitCode, null, app.stderr);
    });
  }
});

// The journal damaged while the program was not running: the start finds it against the note
// kept beside it, and prints nothing the journal has lost when the service lists its jobs again.
test('a journal damaged between two runs is found at the start and nothing prints again', { timeout: scaled(480000) }, async (t) => {
  const cases = [
    ['truncated to zero', (path) => writeFileSync(path, ''), /^plik jest krotszy \(0 B\), niz program go zostawil \([1-9][0-9]* B\)$/],
    ['replaced by an older copy', (path, older) => writeFileSync(path, older), /^plik jest krotszy \([1-9][0-9]* B\), niz program go zostawil/],
    ['deleted', (path) => rmSync(path), /^plik zniknal od ostatniego zapisu programu$/],
  ];
  for (const [what, damage, cause] of cases) {
    await t.test(what, async (t) => {
      const scene = await journalScene(t);
      let app = await scene.desk.startApp();
      await scene.order('job-1');
      await scene.onRecord('job-1', 'delivered');
      const older = readFileSync(scene.journal);
      await scene.order('job-2');
      await scene.onRecord('job-2', 'delivered');
      app.proc.kill('SIGTERM');
      assert.deepEqual(await eventually(app.exited, { limit: 60000, what: 'the program to end' }), { code: 0, signal: null }, app.stderr);
      const printed = await scene.receipts();
      assert.equal(printed.length, 2);

      damage(scene.journal, older);
      // Both jobs listed again, as the service may after it took their results. It takes reports
      // still: a report refused would end each pass before a job lost from the record could print.
      for (const id of ['job-1', 'job-2']) {
        assert.equal((await fetch(`${scene.url}/test/fiscal/relist`, { method: 'POST', body: JSON.stringify({ id }) })).status, 204);
      }
      const since = await scene.lists();
      app = await scene.desk.startApp();
      await scene.passes(since, 2, 'two passes after the start');
      assert.deepEqual(await scene.receipts(), printed, app.stderr);
      assertDamage(await damageShown(await openSettings(t, app)), cause);
      assert.equal(app.proc.exitCode, null, app.stderr);
    });
  }
});

// The cause a check names when what the run that found the damage knew (kept beside the journal)
// was lost: `what` says how.
function knownLost(what) {
  return new RegExp(`^plik fiscal_journal\\.ndjson\\.known, w ktorym program zapisal, co wiedzial o paragonach, gdy znalazl uszkodzenie, ${what}; program moze nie wiedziec, ktore z tych paragonow juz wydrukowal, wiec porownaj ostatnie paragony na drukarce z aplikacja$`);
}

// The journal damaged while the program runs, and what that run knew of the jobs lost before the
// next start: the first check does not pass in silence but names the file and stops again; the
// second starts a fresh record, and the job held back prints once.
test('what a run knew when it found the damage, lost before the next start, is told at the first check and the second prints again', { timeout: scaled(480000) }, async (t) => {
  const cases = [
    ['garbage', (path) => writeFileSync(path, Buffer.from([0xde, 0xad, 0x00, 0x0a])), 'ma nieczytelne wiersze \\(1\\)', true],
    ['a folder', (path) => { rmSync(path); mkdirSync(path); }, 'w miejscu pliku jest cos innego niz zwykly plik', true],
    ['removed', (path) => rmSync(path), 'zniknal', false],
  ];
  for (const [what, lose, cause, keptAside] of cases) {
    await t.test(what, async (t) => {
      const scene = await journalScene(t);
      let app = await scene.desk.startApp();
      await scene.order('job-1');
      await scene.onRecord('job-1', 'delivered');
      const [first] = await scene.receipts();
      writeFileSync(scene.journal, '');
      await scene.order('job-2');
      assertDamage(await damageShown(await openSettings(t, app)), /^plik zostal skrocony w trakcie pracy programu$/);
      // Written before the damage goes on record, and so before the status shows it.
      const known = `${scene.journal}.known`;
      assert.ok(existsSync(known), readdirSync(scene.config).join(' '));
      app.proc.kill('SIGTERM');
      assert.deepEqual(await eventually(app.exited, { limit: 60000, what: 'the program to end' }), { code: 0, signal: null }, app.stderr);

      lose(known);
      app = await scene.desk.startApp();
      const settings = await openSettings(t, app);
      await damageShown(settings);
      const told = await settings.call('fiscal_dismiss_warning', { id: 'journal-damaged' });
      assert.equal(told.ok, false, JSON.stringify(told));
      const status = (await settings.call('fiscal_status')).value;
      assertDamage(status, knownLost(cause));
      assert.equal(told.value, status.message);
      assert.deepEqual(await scene.receipts(), [first]);

      const checked = await settings.call('fiscal_dismiss_warning', { id: 'journal-damaged' });
      assert.equal(checked.ok, true, JSON.stringify(checked));
      assert.ok(!checked.value.warnings.some((w) => w.id === 'journal-damaged'), JSON.stringify(checked.value));
      const results = await eventually(async () => {
        await fetch(`${scene.url}/test/push`, { method: 'POST' });
        const r = await (await fetch(`${scene.url}/test/fiscal/results`)).json();
        return r.some((x) => x.job_id === 'job-2') && r;
      }, { limit: 90000, interval: 500, what: 'job-2 reported' });
      const receipts = await scene.receipts();
      assert.equal(receipts.length, 2, JSON.stringify(receipts));
      assert.deepEqual(results.filter((r) => r.job_id === 'job-2'),
        [{ job_id: 'job-2', body: JSON.stringify({ fiscalNumber: receipts[1], outcome: 'printed' }) }]);
      // Taken in by the check: an unreadable one is kept aside for whoever wants to look at it.
      const names = readdirSync(scene.config);
      assert.ok(!names.includes('fiscal_journal.ndjson.known'), names.join(' '));
      assert.equal(names.some((n) => n.startsWith('fiscal_journal.ndjson.known.damaged-')), keptAside, names.join(' '));
      assert.equal(app.proc.exitCode, null, app.stderr);
    });
  }
});
