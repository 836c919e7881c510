// Only one copy of the program runs on one settings folder: a second start shows the running copy's
// window and ends, a lock file that cannot be taken stops the start with a message, a start while
// a copy ends waits for it, and a lock file deleted under a running copy still lets a job print
// once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chownSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';
import { eventually, scaled, startHelper } from './harness.mjs';
import { PROGRAM, openSettings, pairedProgram, pairedSettings, receiptJob } from './fiscal_scene.mjs';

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
