// A receipt that the fake cloud service orders prints on a Posnet simulator through the real
// program, is reported back, and the settings page's fiscal tab shows the status; a job list the
// program cannot read shows there too; a signal or a lost display during a print waits for the
// receipt's outcome; and a push channel that floods changes none of it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { eventually, scaled, startHelper } from './harness.mjs';
import { journalSteps, openSettings, pairedProgram, receiptJob } from './fiscal_scene.mjs';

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
