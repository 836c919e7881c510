// A print journal damaged while the program runs or between two runs holds the printing, through
// any end and start, until a person marks the warning checked, with no receipt printed twice; what
// the run that found the damage knew, lost before the next start, is told at the first check and
// not passed over. A test's cases run side by side, each with a desktop, a printer and a service of
// its own: each spends most of its time waiting for the program (its reports' retries, its job
// loop's passes).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { appendFileSync, existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { eventually, scaled, startHelper } from './harness.mjs';
import { journalSteps, openSettings, pairedSettings, receiptJob } from './fiscal_scene.mjs';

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
    // Waits until the service took a report of the job, waking the program meanwhile; gives every
    // report it took.
    reported: (id) => eventually(async () => {
      await fetch(`${url}/test/push`, { method: 'POST' });
      const r = await (await fetch(`${url}/test/fiscal/results`)).json();
      return r.some((x) => x.job_id === id) && r;
    }, { limit: 90000, interval: 500, what: `${id} reported` }),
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

// A person marks the damage checked and the service takes reports again: job-1's receipt, printed
// once as `printed`, is reported with its number and printed no more, two passes later too.
async function checkedThenReportedOnce(t, scene, app, printed) {
  const settings = await openSettings(t, app);
  await damageShown(settings);
  const checked = await settings.call('fiscal_dismiss_warning', { id: 'journal-damaged' });
  assert.equal(checked.ok, true, JSON.stringify(checked));
  await scene.results(true);
  const results = await scene.reported('job-1');
  const since = await scene.lists();
  await scene.passes(since, 2, 'two passes after the report');
  assert.deepEqual(await scene.receipts(), [printed], app.stderr);
  assert.deepEqual(results.filter((r) => r.job_id === 'job-1'),
    [{ job_id: 'job-1', body: JSON.stringify({ fiscalNumber: printed, outcome: 'printed' }) }]);
  assert.equal(app.proc.exitCode, null, app.stderr);
}

// The journal damaged while the program runs, and the program ended before anyone marked the
// warning checked: the damage holds the printing through the restart, whatever ended the run; once
// marked checked, the job held back prints and the one printed before the damage does not.
test('a journal damaged while the program runs holds the printing through an end and a restart until the warning is marked checked', { timeout: scaled(600000), concurrency: true }, async (t) => {
  const cases = [
    ['truncated, then SIGTERM', (path) => writeFileSync(path, ''), 'SIGTERM', /^plik zostal skrocony w trakcie pracy programu$/],
    // A pass may come between the file's removal and the folder.
    ['replaced by a folder, then kill -9', (path) => { rmSync(path); mkdirSync(path); }, 'SIGKILL',
      /^(w miejscu pliku jest cos innego niz zwykly plik|plik zniknal w trakcie pracy programu)$/],
    // As a backup put back: another file at the name.
    ['replaced by an older copy, then SIGTERM', (path, older) => { writeFileSync(`${path}.older`, older); renameSync(`${path}.older`, path); },
      'SIGTERM', /^plik zostal podmieniony w trakcie pracy programu$/],
  ];
  const runs = [];
  for (const [what, damage, signal, cause] of cases) {
    runs.push(t.test(what, async (t) => {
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
    }));
  }
  await Promise.all(runs);
});

// The journal damaged while the program was not running: the start finds it against the note
// kept beside it, and prints nothing the journal has lost when the service lists its jobs again.
test('a journal damaged between two runs is found at the start and nothing prints again', { timeout: scaled(480000), concurrency: true }, async (t) => {
  const cases = [
    ['truncated to zero', (path) => writeFileSync(path, ''), /^plik jest krotszy \(0 B\), niz program go zostawil \([1-9][0-9]* B\)$/],
    ['replaced by an older copy', (path, older) => writeFileSync(path, older), /^plik jest krotszy \([1-9][0-9]* B\), niz program go zostawil/],
    ['deleted', (path) => rmSync(path), /^plik zniknal od ostatniego zapisu programu$/],
  ];
  const runs = [];
  for (const [what, damage, cause] of cases) {
    runs.push(t.test(what, async (t) => {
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
    }));
  }
  await Promise.all(runs);
});

// The cause a check names when what the run that found the damage knew (kept beside the journal)
// was lost: `what` says how.
function knownLost(what) {
  return new RegExp(`^plik fiscal_journal\\.ndjson\\.known, w ktorym program zapisal, co wiedzial o paragonach, gdy znalazl uszkodzenie, ${what}; program moze nie wiedziec, ktore z tych paragonow juz wydrukowal, wiec porownaj ostatnie paragony na drukarce z aplikacja$`);
}

// The journal damaged while the program runs, and what that run knew of the jobs lost before the
// next start (garbled, emptied, replaced by a folder, removed): the first check does not pass in
// silence but names the file and stops again; the second starts a fresh record, and the job held
// back prints once.
test('what a run knew when it found the damage, lost before the next start, is told at the first check and the second prints again', { timeout: scaled(480000), concurrency: true }, async (t) => {
  const cases = [
    ['garbage', (path) => writeFileSync(path, Buffer.from([0xde, 0xad, 0x00, 0x0a])), 'nie jest taki, jakim program go zapisal', true],
    ['emptied', (path) => writeFileSync(path, ''), 'nie jest taki, jakim program go zapisal', true],
    ['a folder', (path) => { rmSync(path); mkdirSync(path); }, 'w miejscu pliku jest cos innego niz zwykly plik', true],
    ['removed', (path) => rmSync(path), 'zniknal', false],
  ];
  const runs = [];
  for (const [what, lose, cause, keptAside] of cases) {
    runs.push(t.test(what, async (t) => {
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
      const results = await scene.reported('job-2');
      const receipts = await scene.receipts();
      assert.equal(receipts.length, 2, JSON.stringify(receipts));
      assert.deepEqual(results.filter((r) => r.job_id === 'job-2'),
        [{ job_id: 'job-2', body: JSON.stringify({ fiscalNumber: receipts[1], outcome: 'printed' }) }]);
      // Taken in by the check: a lost one is kept aside for whoever wants to look at it.
      const names = readdirSync(scene.config);
      assert.ok(!names.includes('fiscal_journal.ndjson.known'), names.join(' '));
      assert.equal(names.some((n) => n.startsWith('fiscal_journal.ndjson.known.damaged-')), keptAside, names.join(' '));
      assert.equal(app.proc.exitCode, null, app.stderr);
    }));
  }
  await Promise.all(runs);
});

// A job refused before it could print and ordered again: while its second print is under way, the
// journal is cut back to the refusal. The print that found the damage keeps its outcome where runs
// keep it, and whether the person checks after a restart or in the same run, the receipt printed
// once is not printed again and its report, with its number, reaches the service.
test('a print begun again after a refusal and cut away from the journal is never printed twice', { timeout: scaled(480000), concurrency: true }, async (t) => {
  const runs = [];
  for (const restart of [true, false]) {
    runs.push(t.test(restart ? 'checked after a restart' : 'checked in the same run', async (t) => {
      const scene = await journalScene(t);
      // The service takes no report: the job refused is listed again. Its first print is refused
      // at its start; the second holds at its end until the test lets it go.
      await scene.results(false);
      scene.printer.send('fault trinit - refuse 50');
      scene.printer.send('fault trend - late 3600000');
      await scene.printer.sync();
      let app = await scene.desk.startApp();
      await scene.order('job-1');
      await eventually(async () => {
        await fetch(`${scene.url}/test/push`, { method: 'POST' });
        return scene.printer.lines.includes('command trend');
      }, { limit: 90000, interval: 500, what: 'the end of the second print' });
      // Cut back to the refusal: the second print's begun line is gone.
      const text = readFileSync(scene.journal, 'utf8');
      const refusal = text.indexOf('"step":"failed"');
      assert.ok(refusal > 0, text);
      writeFileSync(scene.journal, text.slice(0, text.indexOf('\n', refusal) + 1));
      scene.printer.send('answer');
      const [printed] = await eventually(async () => {
        const r = await scene.receipts();
        return r.length > 0 && r;
      }, { limit: 60000, what: 'the receipt' });
      assertDamage(await damageShown(await openSettings(t, app)), /^plik zostal skrocony w trakcie pracy programu$/);

      if (restart) {
        app.proc.kill('SIGTERM');
        assert.deepEqual(await eventually(app.exited, { limit: 60000, what: 'the program to end' }), { code: 0, signal: null }, app.stderr);
        app = await scene.desk.startApp();
      }
      await checkedThenReportedOnce(t, scene, app, printed);
    }));
  }
  await Promise.all(runs);
});

// A receipt printed whose report the service has not taken, cut away from the journal while the
// program runs, and the program ended normally before its next pass could see it: the end's last
// step of the record finds the damage and keeps what only the program's memory held, so the start
// after it stops, and once checked the receipt is reported with its number and never printed again.
test('a receipt cut away from the journal just before a normal end is reported with its number and never printed twice', { timeout: scaled(480000) }, async (t) => {
  const scene = await journalScene(t);
  await scene.results(false);
  let app = await scene.desk.startApp();
  await scene.order('job-1');
  await scene.onRecord('job-1', 'undelivered');
  const [printed] = await scene.receipts();
  // Cut back to before the job's lines: only the running program knows it printed.
  writeFileSync(scene.journal, '');
  app.proc.kill('SIGTERM');
  assert.deepEqual(await eventually(app.exited, { limit: 60000, what: 'the program to end' }), { code: 0, signal: null }, app.stderr);
  assert.ok(existsSync(`${scene.journal}.known`), readdirSync(scene.config).join(' '));

  app = await scene.desk.startApp();
  await checkedThenReportedOnce(t, scene, app, printed);
});

// Two other copies start one after the other on the record a copy read (its lock file removed each
// time lets them in), each on a record grown past 1 MiB, which it rewrites, and each ends: the copy
// that ran beside them follows both rewrites at its next step, finds no damage and prints on.
test('two starts that rewrite the record one after the other while a copy runs are no damage to it', { timeout: scaled(480000) }, async (t) => {
  const scene = await journalScene(t);
  await scene.results(true);
  const first = await scene.desk.startApp();
  await scene.order('job-1');
  await scene.reported('job-1');
  // The first copy is held between two of its steps (never inside one, where it holds the record's
  // locks), so that both rewrites come before its next step.
  const free = (name) => spawnSync('flock', ['-n', join(scene.config, name), 'true']).status === 0;
  await eventually(async () => {
    first.proc.kill('SIGSTOP');
    if (free('fiscal_journal.ndjson') && free('fiscal_journal.lock')) return true;
    first.proc.kill('SIGCONT');
    return false;
  }, { limit: 60000, interval: 20, what: 'the first copy between two steps' });
  t.after(() => first.proc.kill('SIGCONT'));
  const pad = 'x'.repeat(8000);
  for (const n of [1, 2]) {
    let filler = '';
    while (filler.length < (1 << 20) + 4096) {
      filler += `${JSON.stringify({ job_id: 'filler', receipt_number: 'P/f', step: 'failed', at: 1, program_time: 0, attempt: `filler-${n}`, body: pad })}\n`;
    }
    appendFileSync(scene.journal, filler);
    rmSync(join(scene.config, 'integrator.lock'));
    const other = await scene.desk.startApp();
    await eventually(async () => statSync(scene.journal).size < (1 << 20), { limit: 60000, what: `start ${n} to rewrite the record` });
    other.proc.kill('SIGTERM');
    assert.deepEqual(await eventually(other.exited, { limit: 60000, what: `start ${n} to end` }), { code: 0, signal: null }, other.stderr);
  }
  first.proc.kill('SIGCONT');
  await scene.order('job-2');
  await scene.reported('job-2');
  assert.equal((await scene.receipts()).length, 2);
  const settings = await openSettings(t, first);
  const status = (await settings.call('fiscal_status')).value;
  assert.equal(status.warnings.length, 0, JSON.stringify(status));
  assert.equal(first.proc.exitCode, null, first.stderr);
});
