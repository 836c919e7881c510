// The print soak, run by hand (bench/soak.sh builds what it needs and starts it):
//
//   node --experimental-websocket --no-warnings bench/soak.mjs [--protocol posnet|elzab|thermal]...
//        [--jobs N] [--seed S] [--program PATH] [--out DIR]
//
// For each protocol (default all three) it starts the fake cloud service, a printer simulator of
// that protocol on a pseudo-terminal and the program (a release build) on a virtual display, paired
// and set up to print there, and orders a stream of N jobs (default 60), each with a total of its
// own, by which its receipts are found on the printer. Meanwhile it kills the program at random
// moments (kill -9, also right after the printer took a chosen command, and SIGTERM) and starts it
// again on the same settings, makes the printer answer late, lose answers (the command carried out
// or not), refuse commands and hang up, and makes the service list settled jobs again, drop the push
// connection and fail result reports. Then it clears every fault, lets the program settle what is
// left, and compares per job the receipts printed, the last result the service took and the
// warnings the program keeps. Every choice comes from one seed, which it prints; --seed replays
// the same choices (the moments between them depend on the machine). It exits with 1 when a goal
// is missed on any protocol. Every process it starts, it stops; everything stays on loopback.
import { spawn } from 'node:child_process';
import { generateKeyPairSync } from 'node:crypto';
import { appendFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { Desktop, startHelper } from '../tests/e2e/harness.mjs';

const ROOT = resolve(import.meta.dirname, '..');
const CONFIG_FOLDER = 'com.orlenta.tessavo-extractor';
const PROTOCOLS = ['posnet', 'elzab', 'thermal'];

// ---------------------------------------------------------------------------------------------
// Choices

// Streams of choices per protocol (the jobs, the faults and kills, the staff), from the run's seed:
// a protocol soaked alone with a seed makes the same choices as in a run of all three with it.
function chooser(seed, protocol, stream) {
  let s = (seed ^ Math.imul(PROTOCOLS.indexOf(protocol) + 1, 0x9e3779b1) ^ Math.imul(stream + 1, 0x85ebca6b)) >>> 0;
  const next = () => {
    // mulberry32
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const c = {
    next,
    int: (lo, hi) => lo + Math.floor(next() * (hi - lo + 1)),
    chance: (p) => next() < p,
    pick: (list) => list[Math.floor(next() * list.length)],
    // Exponentially distributed, with this mean.
    gap: (mean) => -Math.log(1 - next()) * mean,
    weighted: (table) => {
      const sum = table.reduce((a, [w]) => a + w, 0);
      let x = next() * sum;
      for (const [w, v] of table) if ((x -= w) < 0) return v;
      return table[table.length - 1][1];
    },
  };
  return c;
}

// ---------------------------------------------------------------------------------------------
// What each protocol's printer is told to do wrong

// The commands of a receipt, the command that ends one, the one that reads the receipt counter,
// the one that opens a receipt, and how to reach the answer to a command: Posnet and ELZAB answer
// a command themselves; a THERMAL printer answers the status query that follows it.
const PRINTERS = {
  posnet: {
    model: 'posnet',
    commands: ['scnt', 'prncancel', 'ftrcfg', 'trinit', 'trline', 'trpayment', 'trend'],
    ends: ['trend'],
    counter: 'scnt',
    begin: 'trinit',
    answer: (c) => [c, '-'],
    refuse: (c, ch) => [`fault ${c} - refuse ${ch.pick(['50', '2005', '2052'])}`],
    // The command not carried out and not answered.
    dropped: (c) => [`fault ${c} - silent`],
    counterRefused: () => ['fault scnt - refuse 50'],
    payments: ['cash', 'card'],
  },
  thermal: {
    model: 'elzab',
    commands: ['23#s', '0$e', '1#e', '0$h', 'line', 'cash', 'card'],
    ends: ['cash', 'card'],
    counter: '23#s',
    begin: '0$h',
    answer: (c) => (c === '23#s' ? [c, '-'] : ['#n', c]),
    // The printer keeps the refusal's code for the status query.
    refuse: (c, ch) =>
      c === '23#s' ? ['fault 23#s - raw 1b502345351b5c'] : [`fault ${c} - refuse ${ch.pick(['3', '5', '18'])}`],
    dropped: (c) => (c === '23#s' ? ['fault 23#s - silent'] : [`fault ${c} - silent`, `fault #n ${c} silent`]),
    // An error code where the last receipt's data belongs.
    counterRefused: () => ['fault 23#s - raw 1b502345351b5c'],
    payments: ['cash', 'card'],
  },
  elzab: {
    model: 'elzab',
    commands: ['T', 'U', 'D1', '!', 'line', 'total', '$'],
    ends: ['$'],
    counter: null,
    begin: '!',
    answer: (c) => [c, '-'],
    refuse: (c) => [`fault ${['line', 'total'].includes(c) ? '$' : c} - refuse NAK`],
    dropped: (c) => [`fault ${c} - silent`],
    // No counter: the status query refused instead (at the protocol probe, or before a receipt).
    counterRefused: () => ['fault T - refuse NAK'],
    payments: ['cash'],
  },
};

function lateAnswer(p, command, ms) {
  const [c, after] = p.answer(command);
  return [`fault ${c} ${after} late ${ms}`];
}

// A printer fault: its name (for the figures) and the lines that arm it; `then` arms more once
// the printer has taken the command `on`.
function printerFault(protocol, ch) {
  const p = PRINTERS[protocol];
  const end = ch.pick(p.ends);
  const any = ch.pick(p.commands.filter((c) => !p.ends.includes(c)));
  const kind = ch.weighted([
    [2, 'end answered late'],
    [1, 'end answered very late'],
    [2, 'end carried out, answer lost'],
    [2, 'end not carried out, no answer'],
    [1, 'end refused'],
    [1, 'end carried out, then the link closed'],
    [3, 'a command refused'],
    [2, 'a command not answered'],
    [1, 'a command answered late'],
    [2, 'the link closed at a command'],
    [p.counter ? 2 : 0, 'the counter read refused'],
    [p.counter ? 0 : 1, 'the status query refused'],
    [p.counter ? 1 : 0, 'the counter read not answered'],
  ]);
  switch (kind) {
    case 'end answered late': return { kind, arm: lateAnswer(p, end, ch.int(300, 5000)) };
    case 'end answered very late': return { kind, arm: lateAnswer(p, end, ch.int(8500, 14000)) };
    case 'end carried out, answer lost': return { kind, arm: lateAnswer(p, end, 3600000) };
    case 'end not carried out, no answer': return { kind, arm: p.dropped(end) };
    case 'end refused': return { kind, arm: p.refuse(end, ch) };
    case 'end carried out, then the link closed':
      return { kind, arm: lateAnswer(p, end, 3600000), on: end, then: ['fault * - close'] };
    case 'a command refused': return { kind, arm: p.refuse(any, ch) };
    case 'a command not answered':
      return { kind, arm: ch.chance(0.5) ? p.dropped(any) : lateAnswer(p, any, 3600000) };
    case 'a command answered late': return { kind, arm: lateAnswer(p, any, ch.int(500, 4000)) };
    case 'the link closed at a command': return { kind, arm: [`fault ${ch.pick(p.commands)} - close`] };
    case 'the counter read refused': return { kind, arm: p.counterRefused() };
    case 'the status query refused': return { kind, arm: p.counterRefused() };
    case 'the counter read not answered': return { kind, arm: [`fault ${p.counter} - silent`] };
  }
  throw new Error(kind);
}

// ---------------------------------------------------------------------------------------------
// Processes

const now = () => Number(process.hrtime.bigint()) / 1e6; // the monotonic clock, as the simulator's
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const living = new Set(); // every process started, until it is gone

function track(proc, group = false) {
  const entry = { proc, group };
  living.add(entry);
  proc.on('exit', () => {
    // Whatever the program left in its group (its web engine's processes) goes with it.
    if (group) try { process.kill(-proc.pid, 'SIGKILL'); } catch {}
    living.delete(entry);
  });
  return proc;
}

function killEverything() {
  for (const { proc, group } of living) {
    try { process.kill(group ? -proc.pid : proc.pid, 'SIGKILL'); } catch {}
  }
}
process.on('exit', killEverything);
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(sig, () => process.exit(130));

// A helper of the tests' build (see the harness), stopped with the soak whatever ends it.
async function startTracked(file, args, onLine = () => {}) {
  const helper = await startHelper(file, args, { onLine });
  track(helper.proc);
  return helper;
}

// ---------------------------------------------------------------------------------------------
// One protocol

async function soak(protocol, seed, opts) {
  const ch = chooser(seed, protocol, 1);
  const p = PRINTERS[protocol];
  const out = join(opts.out, protocol);
  mkdirSync(out, { recursive: true });
  const began = Date.now();
  const log = (line) => appendFileSync(join(out, 'soak.log'), `${((Date.now() - began) / 1000).toFixed(1)} ${line}\n`);
  console.log(`soak ${protocol}: seed ${seed}, ${opts.jobs} jobs; records in ${out}`);

  // The printer: every request it handled and every receipt it printed, with their times.
  const requests = [];
  const receipts = [];
  const watchers = new Set();
  let cleared = 0;
  const printerLog = join(out, 'printer.log');
  const printer = await startTracked('printer_sim_server', ['--protocol', protocol, '--link', join(out, 'printer'), '--log'], (line) => {
    appendFileSync(printerLog, line + '\n');
    const w = line.split(' ');
    if (w[0] === 'request') {
      const r = { t: Number(w[1]), command: w[2], how: w[3], total: w[4] === '-' ? null : Number(w[4]) };
      requests.push(r);
      for (const watch of [...watchers]) if (watch(r)) watchers.delete(watch);
    } else if (w[0] === 'receipt') {
      receipts.push({ t: Number(w[1]), number: w[2] === '-' ? null : w[2], total: Number(w[3]) });
    } else if (line === 'cleared') {
      cleared++;
    }
  });

  // The service, with this device paired.
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const pub = publicKey.export({ format: 'jwk' }).x;
  const service = await startTracked('fake_cloud_server', ['c-soak', pub]);
  const url = `http://127.0.0.1:${/^port (\d+)$/.exec(service.first.trim())[1]}`;
  const post = async (path, body) => {
    const r = await fetch(url + path, { method: 'POST', body: body === undefined ? undefined : JSON.stringify(body) });
    return r.status;
  };
  const get = async (path) => (await fetch(url + path)).json();

  const desk = await Desktop.start();
  const config = join(desk.dir, 'config', CONFIG_FOLDER);
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, 'device.key'), privateKey.export({ format: 'jwk' }).d, { mode: 0o600 });
  writeFileSync(join(config, 'connector.json'), JSON.stringify({
    api_url: url, connector_id: 'c-soak', public_key: pub,
    identity: { connectorId: 'c-soak', organizationId: 'o-1', organizationName: 'Lecznica Soak', locationId: null,
      locationName: null, name: 'Recepcja', kind: 'desktop', scopes: ['fiscal'] },
    update_channel: null,
  }, null, 2));
  writeFileSync(join(config, 'fiscal.json'), JSON.stringify({
    model: p.model, connection: 'usb', port: join(out, 'printer'), host: '', tcp_port: 0, baud: 9600,
    cashier: 'Anna', print_buyer: false,
  }, null, 2));

  // The program's runs: when each began and ended (on the simulator's clock) and how.
  const runs = [];
  let program = null;
  const startProgram = () => {
    const proc = track(spawn(opts.program, [], {
      env: { ...desk.env, XDG_CONFIG_HOME: join(desk.dir, 'config'),
        DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(desk.dir, 'no-bus')}` },
      stdio: ['ignore', 'ignore', 'pipe'],
      detached: true,
    }), true);
    const run = { start: now(), end: null, how: null, proc };
    proc.stderr.on('data', (d) => appendFileSync(join(out, 'program.log'), d));
    run.exited = new Promise((res) => proc.on('exit', (code, signal) => {
      if (run.end === null) run.end = now();
      run.code = code;
      run.signal = signal;
      // Neither killed nor told to end: the program ended by itself.
      if (run.how === null) {
        run.how = 'ended';
        figures.endedByItself++;
        if (program === run) program = null;
        log(`the program ended by itself (${code ?? signal})`);
      }
      res();
    }));
    runs.push(run);
    program = run;
    log(`program started (run ${runs.length})`);
  };
  const figures = { kill9: 0, targeted: 0, term: 0, termSlow: 0, endedByItself: 0, printerFaults: {}, serviceFaults: {},
    cancels: 0, reorders: 0 };
  const kill9 = async (why) => {
    const run = program;
    program = null;
    run.how = 'kill';
    run.end = now();
    try { process.kill(run.proc.pid, 'SIGKILL'); } catch {}
    await run.exited;
    figures.kill9++;
    log(`kill -9 ${why}`);
  };
  const term = async () => {
    const run = program;
    program = null;
    run.how = 'term';
    run.proc.kill('SIGTERM');
    // It finishes a receipt being printed first; its own limit for that is 3 minutes.
    const ended = await Promise.race([run.exited.then(() => true), sleep(200000).then(() => false)]);
    if (!ended) {
      figures.termSlow++;
      run.how = 'kill';
      run.end = now();
      try { process.kill(run.proc.pid, 'SIGKILL'); } catch {}
      await run.exited;
      log('SIGTERM did not end the program in 200 s: kill -9');
    }
    figures.term++;
    log(`SIGTERM (exit ${run.code ?? run.signal})`);
  };
  const restart = async () => {
    // A program killed while it held the port exclusively leaves the hold on a pseudo-terminal.
    printer.send('release');
    await sleep(ch.int(200, 3000));
    startProgram();
  };
  const arm = (lines) => {
    for (const l of lines) printer.send(l);
  };

  startProgram();

  // The stream of jobs: each a total of its own (grosze), in one to three lines.
  const jc = chooser(seed, protocol, 0);
  const jobs = [];
  for (let i = 0; i < opts.jobs; i++) {
    const total = 500 + i * 101 + jc.int(0, 100);
    const count = jc.int(1, 3);
    const cuts = [];
    let left = total;
    for (let k = 0; k < count - 1; k++) {
      const part = jc.int(1, Math.max(1, Math.floor(left / 2)));
      cuts.push(part);
      left -= part;
    }
    cuts.push(left);
    const lines = cuts.map((g, k) => ({
      name: ['Szczepienie', 'Badanie', 'Odrobaczanie'][k], quantity: '1', unitGross: g, lineGross: g,
      vatRate: jc.pick(['23', '8']),
    }));
    const id = `soak-${protocol}-${i + 1}`;
    jobs.push({
      id, total,
      job: { id, status: 'pending', attempts: 0, payload: {
        receiptId: `r-${id}`, receiptNumber: `S/${i + 1}/2026`, issueDate: '2026-12-14', currency: 'PLN',
        lines, totalGross: total, paymentMethod: jc.pick(p.payments) } },
      gap: jc.chance(0.25) ? 0 : jc.gap(2200),
    });
  }

  // The staff: now and then they order again a receipt that failed plainly (it did not print), and
  // at an ELZAB printer that has a receipt left open (it has no command to cancel one) they
  // cancel it there, a few seconds after a report says so.
  const sc = chooser(seed, protocol, 2);
  let clearing = false;
  const reorders = new Map();
  const pending = new Set();
  const staff = (async () => {
    let seen = 0;
    while (!clearing) {
      await sleep(2000);
      const results = await get('/test/fiscal/results');
      let open = false;
      for (; seen < results.length; seen++) {
        const { job_id: id, body } = results[seen];
        const b = JSON.parse(body);
        if (b.outcome !== 'failed' || CHECK_TEXTS.some((t) => b.error.includes(t))) continue;
        if (b.error.includes('niedokonczony dokument')) open = true;
        if ((reorders.get(id) ?? 0) >= 2 || !sc.chance(0.5)) continue;
        reorders.set(id, (reorders.get(id) ?? 0) + 1);
        const timer = setTimeout(async () => {
          pending.delete(timer);
          if (clearing) return;
          await post('/test/fiscal/relist', { id });
          figures.reorders++;
          log(`staff: ${id} ordered again`);
        }, sc.int(2000, 15000));
        pending.add(timer);
      }
      if (open && !clearing) {
        await sleep(sc.int(1000, 5000));
        printer.send('cancel');
        figures.cancels++;
        log('staff: the receipt left open cancelled at the printer');
      }
    }
  })();

  let streaming = true;
  const stream = (async () => {
    for (const j of jobs) {
      await sleep(j.gap);
      await post('/test/fiscal/jobs', j.job);
      log(`job ${j.id} ordered (total ${j.total})`);
    }
    streaming = false;
  })();

  // Faults and kills until the stream has ended and a little after.
  let tail = null;
  for (;;) {
    await sleep(ch.gap(2500));
    if (!streaming) {
      tail ??= Date.now() + 10000;
      if (Date.now() > tail) break;
    }
    if (!program) {
      await restart();
      continue;
    }
    const action = ch.weighted([[6, 'printer'], [3, 'service'], [1.2, 'kill'], [1.2, 'targeted'], [0.8, 'term']]);
    if (action === 'printer') {
      const f = printerFault(protocol, ch);
      figures.printerFaults[f.kind] = (figures.printerFaults[f.kind] ?? 0) + 1;
      arm(f.arm);
      if (f.on) {
        watchers.add((r) => {
          if (r.command !== f.on) return false;
          arm(f.then);
          return true;
        });
      }
      log(`printer: ${f.kind}: ${f.arm.join('; ')}${f.on ? ` then at ${f.on}: ${f.then.join('; ')}` : ''}`);
    } else if (action === 'service') {
      const kind = ch.weighted([[2, 'relist'], [1, 'push'], [2, 'results']]);
      if (kind === 'relist') {
        // Mostly one that failed plainly, as the staff order a receipt again that did not print.
        const listed = new Set(await get('/test/fiscal/listed'));
        const last = new Map((await get('/test/fiscal/results')).map((r) => [r.job_id, JSON.parse(r.body)]));
        const settled = [...last.keys()].filter((id) => !listed.has(id)).sort();
        const failed = settled.filter((id) => last.get(id).outcome === 'failed');
        if (settled.length === 0) continue;
        const id = ch.pick(failed.length > 0 && ch.chance(0.6) ? failed : settled);
        await post('/test/fiscal/relist', { id });
        figures.serviceFaults['a settled job listed again'] = (figures.serviceFaults['a settled job listed again'] ?? 0) + 1;
        log(`service: ${id} listed again`);
      } else if (kind === 'push') {
        await post('/test/push/drop');
        figures.serviceFaults['the push connection dropped'] = (figures.serviceFaults['the push connection dropped'] ?? 0) + 1;
        log('service: push connection dropped');
      } else {
        const mode = ch.pick(['503', 'cut', 'lost']);
        const count = ch.int(1, 3);
        await post('/test/fiscal/results/fail', { mode, count });
        const name = { 503: 'results refused with 503', cut: 'results cut off', lost: 'results taken, answer cut off' }[mode];
        figures.serviceFaults[name] = (figures.serviceFaults[name] ?? 0) + count;
        log(`service: next ${count} results: ${mode}`);
      }
    } else if (action === 'kill') {
      await kill9('at a random moment');
      await restart();
    } else if (action === 'targeted') {
      // Right after the printer took a command, now and then while it holds back its answer.
      const command = ch.pick(p.commands);
      const hold = ch.chance(0.5) ? ch.int(1000, 6000) : 0;
      // The answer held is that of the command's next request, so the kill lands on that one.
      const skip = hold ? 0 : ch.int(0, 2);
      if (hold) arm(lateAnswer(p, command, hold));
      let seen = 0;
      let watch;
      const hit = new Promise((res) => {
        watch = (r) => {
          if (r.command !== command || seen++ < skip) return false;
          if (program) {
            program.how = 'kill';
            program.end = now();
            try { process.kill(program.proc.pid, 'SIGKILL'); } catch {}
          }
          res(true);
          return true;
        };
        watchers.add(watch);
      });
      const fired = await Promise.race([hit, sleep(20000).then(() => false)]);
      if (!fired) {
        watchers.delete(watch);
        log(`kill -9 at ${command} (#${skip + 1}): the printer did not take it in 20 s`);
        continue;
      }
      const run = program;
      program = null;
      await run.exited;
      figures.kill9++;
      figures.targeted++;
      log(`kill -9 right after the printer took ${command} (#${skip + 1})${hold ? `, its answer held ${hold} ms` : ''}`);
      await restart();
    } else {
      await term();
      await restart();
    }
  }
  await stream;

  // Every fault cleared; the program runs and settles what is left.
  clearing = true;
  for (const t of pending) clearTimeout(t);
  await staff;
  const clearedBefore = cleared;
  printer.send('clear');
  await post('/test/fiscal/results/fail', { mode: '503', count: 0 });
  if (protocol === 'elzab') printer.send('cancel');
  for (let i = 0; cleared === clearedBefore; i++) {
    if (i > 200) throw new Error('the printer simulator does not answer');
    await sleep(50);
  }
  if (!program) startProgram();
  log('faults cleared');
  const settleFrom = Date.now();
  let lastProgress = Date.now();
  let resultsSeen = 0;
  for (;;) {
    await sleep(3000);
    await post('/test/push');
    const results = await get('/test/fiscal/results');
    const listed = await get('/test/fiscal/listed');
    if (!program) startProgram();
    if (results.length !== resultsSeen) {
      resultsSeen = results.length;
      lastProgress = Date.now();
    }
    if (listed.length === 0) break;
    if (Date.now() - lastProgress > 150000) {
      log(`still listed after 150 s without a new result: ${listed.join(' ')}`);
      break;
    }
  }
  // A few seconds more: an outcome that was taken while its answer was cut off is sent again.
  await sleep(5000);
  const settleSeconds = (Date.now() - settleFrom) / 1000;
  await term();

  // What each side says.
  const results = await get('/test/fiscal/results');
  const listed = new Set(await get('/test/fiscal/listed'));
  const read = (name) => (existsSync(join(config, name)) ? readFileSync(join(config, name), 'utf8') : '');
  const warningsText = read('fiscal_warnings.json');
  const warnings = warningsText ? JSON.parse(warningsText).warnings : [];
  writeFileSync(join(out, 'fiscal_warnings.json'), warningsText);
  const journalText = read('fiscal_journal.ndjson');
  writeFileSync(join(out, 'fiscal_journal.ndjson'), journalText);
  const journal = journalText.split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));
  writeFileSync(join(out, 'results.json'), JSON.stringify(results, null, 1));
  await service.stop();
  await printer.stop();
  writeFileSync(join(out, 'printer.errors'), printer.log);
  await desk.stop();

  const report = judge({ protocol, p, jobs, results, listed, warnings, receipts, requests, runs, journal });
  report.seed = seed;
  report.seconds = (Date.now() - began) / 1000;
  report.settleSeconds = settleSeconds;
  report.figures = figures;
  report.faultsApplied = requests.filter((r) => r.how !== 'ok').length;
  report.runs = runs.map(({ start, end, how, code, signal }) => ({ start, end, how, code, signal }));
  // A program that ends by itself has crashed: no receipt may hang on that.
  report.goalsMet &&= figures.endedByItself === 0;
  writeFileSync(join(out, 'report.json'), JSON.stringify(report, null, 1));
  show(report);
  return report;
}

// ---------------------------------------------------------------------------------------------
// The comparison

// What a failure report asks of the staff: these texts say to look at the printer.
const CHECK_TEXTS = ['Paragon mogl sie wydrukowac', 'Sprawdz na drukarce, czy paragon sie wydrukowal',
  'sprawdz drukarke i zlec go ponownie'];

// An answer the program got in time counts as answered: its read waits 8 s.
const answered = (r) => r.how === 'ok' || (r.how.startsWith('late:') && Number(r.how.slice(5)) < 7000);

// A request that the program wrote just before it was killed reaches the printer a moment later.
const LAST_WORDS = 50;
const during = (run, t) => run.start <= t && (run.end === null || t < run.end + LAST_WORDS);

function judge({ protocol, p, jobs, results, listed, warnings, receipts, requests, runs, journal }) {
  const runAt = (t) => runs.find((r) => during(r, t));
  const perJob = [];
  const totals = new Set(jobs.map((j) => j.total));
  for (const j of jobs) {
    const printed = receipts.filter((r) => r.total === j.total);
    const mine = results.filter((r) => r.job_id === j.id).map((r) => JSON.parse(r.body));
    const last = mine.at(-1) ?? null;
    const warned = warnings.filter((w) => w.id.endsWith(':' + j.id)).map((w) => w.id.split(':')[0]);
    const check = last?.outcome === 'failed' && CHECK_TEXTS.some((t) => last.error.includes(t));
    const job = {
      id: j.id, total: j.total, receipts: printed.map((r) => r.number), reports: mine.length,
      last: last === null ? 'none' : last.outcome === 'printed' ? 'printed' : check ? 'check' : 'failed',
      number: last?.fiscalNumber ?? null, error: last?.error, warnings: warned, listed: listed.has(j.id),
    };
    job.person = warned.length > 0 || check;
    if (job.person && p.counter) Object.assign(job, excuse(j, warned, p, requests, runs, runAt, journal));
    perJob.push(job);
  }
  const count = (f) => perJob.filter(f).length;
  const report = {
    protocol,
    jobs: jobs.length,
    kills: runs.filter((r) => r.how === 'kill').length,
    receipts: receipts.length,
    strayReceipts: receipts.filter((r) => !totals.has(r.total)).length,
    duplicates: count((j) => j.receipts.length > 1),
    reportedPrintedNotPrinted: count((j) => j.last === 'printed' && j.receipts.length === 0),
    printedReportedPlain: count((j) => j.last === 'failed' && j.receipts.length > 0),
    lost: count((j) => j.receipts.length === 0 && j.last === 'none' && !j.listed),
    unsettled: count((j) => j.listed),
    wrongNumber: count((j) => j.last === 'printed' && j.receipts.length === 1 && j.number !== null && j.number !== j.receipts[0]),
    noNumber: count((j) => j.last === 'printed' && j.receipts.length === 1 && j.number === null && j.receipts[0] !== null),
    printedOnce: count((j) => j.receipts.length === 1),
    plainFailures: count((j) => j.last === 'failed' && j.receipts.length === 0),
    person: count((j) => j.person),
    reasons: {},
    notExcused: [],
    perJob,
  };
  for (const j of perJob.filter((j) => j.person && p.counter)) {
    if (j.excused) report.reasons[j.excused] = (report.reasons[j.excused] ?? 0) + 1;
    else report.notExcused.push({ ...j, why: diagnose(j, journal, p, requests, runs) });
  }
  report.share = report.person / report.jobs;
  report.goalsMet = report.duplicates === 0 && report.reportedPrintedNotPrinted === 0 && report.printedReportedPlain === 0 &&
    report.lost === 0 && report.unsettled === 0 && report.wrongNumber === 0 && report.strayReceipts === 0 &&
    report.notExcused.length === 0;
  return report;
}

// Why a receipt on a printer that keeps a receipt counter may be left for a person: its end went
// to the printer, and the counter could not be read before the receipt, or after its end in the
// same run of the program (the link closed, the reading was refused or lost), or the program was
// killed after the end before it had the outcome on record (a print cut off: the next start finds
// the counter moved and cannot tell by whom), or killed during a receipt whose counter could not be
// read before it (nothing on record to compare the next start's reading with), or killed during a
// receipt when the next start's reading of the counter went unanswered, or was crossed by the late
// answer the printer still owed the run that was killed (a reply to another command).
function excuse(j, warned, p, requests, runs, runAt, journal) {
  const ends = requests.filter((r) => p.ends.includes(r.command) && r.total === j.total);
  const tried = [];
  for (const e of ends) {
    const run = runAt(e.t);
    if (!run) continue;
    const inRun = requests.filter((r) => during(run, r.t));
    const before = inRun.filter((r) => r.command === p.counter && r.t < e.t).at(-1);
    const later = inRun.filter((r) => r.t > e.t);
    const next = later.findIndex((r) => r.command === p.begin);
    const window = [e, ...(next < 0 ? later : later.slice(0, next))];
    const afterAt = window.findIndex((r) => r.command === p.counter);
    const after = afterAt < 0 ? undefined : window[afterAt];
    const closedAt = window.findIndex((r) => r.how === 'close');
    const story = { end: e.how, before: before?.how ?? 'none', after: after?.how ?? 'none', run: run.how ?? 'running',
      lastInRun: later.length === 0 || (after !== undefined && later.at(-1) === after) };
    tried.push(story);
    if (!before || !answered(before)) return { excused: 'no counter reading before the receipt', attempts: tried };
    if (closedAt >= 0 && (afterAt < 0 || closedAt < afterAt)) return { excused: 'the link closed after the end', attempts: tried };
    if (after && !answered(after)) return { excused: 'the counter reading after the end refused or lost', attempts: tried };
    if (warned.includes('cut-off') && run.how === 'kill' && (!after || later.at(-1) === after))
      return { excused: 'the program killed after the end, before the outcome was on record', attempts: tried };
  }
  const begun = journal.filter((l) => l.job_id === j.id && l.step === 'begun').at(-1);
  if (ends.length === 0 && warned.includes('cut-off') && begun) {
    if (begun.counter_before === undefined) {
      if (requests.some((r) => r.command === p.counter && !answered(r)))
        return { excused: 'the program killed during the receipt, no counter reading before it', attempts: tried };
    } else {
      const { run, next, first } = nextStartReading(begun, runs, requests, p);
      // Lands while the next run waits for its reading (8 s at most).
      const lands = (r) => r.t + Number(r.how.slice(5));
      const crossed = first && requests.some((r) => during(run, r.t) && r.how.startsWith('late:') &&
        lands(r) >= next.start && lands(r) <= first.t + 8000);
      if (first && (!answered(first) || crossed))
        return { excused: 'the program killed during the receipt, the counter reading at the next start lost', attempts: tried };
    }
  }
  return { excused: null, attempts: tried };
}

// The run of the program that wrote a job's `begun` line (its time is wall-clock seconds), the run
// after it, and that run's first reading of the counter.
function nextStartReading(begun, runs, requests, p) {
  const wallOf = (mono) => (Date.now() - (now() - mono)) / 1000;
  const run = runs.filter((r) => wallOf(r.start) <= begun.at + 1 && (r.end === null || wallOf(r.end) >= begun.at)).at(-1);
  const next = run && runs[runs.indexOf(run) + 1];
  const first = next && requests.find((r) => during(next, r.t) && r.command === p.counter);
  return { run, next, first };
}

// What the program's record and the printer say of a job left for a person without an excuse: for
// the one reading this, not for the judgement.
function diagnose(j, journal, p, requests, runs) {
  const begun = journal.filter((l) => l.job_id === j.id && l.step === 'begun').at(-1);
  if (!begun) return 'never begun on record';
  if (j.attempts.length > 0) return 'its end went to the printer, and the counter was read before it and after it';
  if (begun.counter_before === undefined) return 'cut off before its end, with no counter reading before it on record';
  const { first } = nextStartReading(begun, runs, requests, p);
  if (!first) return `cut off before its end (counter ${begun.counter_before} on record), no counter reading at the next start`;
  if (!answered(first)) return `cut off before its end (counter ${begun.counter_before} on record); at the next start the counter reading was ${first.how}`;
  return `cut off before its end (counter ${begun.counter_before} on record); at the next start the counter was read`;
}

function show(r) {
  const f = r.figures;
  const pct = (x) => `${(100 * x).toFixed(1)} %`;
  const list = (o) => Object.entries(o).map(([k, v]) => `${k} ${v}`).join(', ') || 'none';
  const serviceFaults = Object.values(f.serviceFaults).reduce((a, b) => a + b, 0);
  const printerFaults = Object.values(f.printerFaults).reduce((a, b) => a + b, 0);
  console.log(`  seed ${r.seed}, ${(r.seconds / 60).toFixed(1)} min (settling at the end ${r.settleSeconds.toFixed(0)} s)`);
  console.log(`  jobs: ${r.jobs}`);
  console.log(`  kills: ${f.kill9 + f.term} (kill -9 ${f.kill9}, of them ${f.targeted} right after a printer command; SIGTERM ${f.term}${f.termSlow ? `, ${f.termSlow} of them not ended in 200 s` : ''})${f.endedByItself ? `; the program ended by itself ${f.endedByItself} times` : ''}`);
  console.log(`  faults: ${printerFaults + serviceFaults} (printer ${printerFaults}, requests they took ${r.faultsApplied}: ${list(f.printerFaults)}; service ${serviceFaults}: ${list(f.serviceFaults)})`);
  console.log(`  staff: failed receipts ordered again ${f.reorders}${f.cancels ? `, receipts left open cancelled at the printer ${f.cancels}` : ''}`);
  console.log(`  receipts: ${r.receipts} (jobs printed once ${r.printedOnce}, plain failures not printed ${r.plainFailures}, receipts of no job ${r.strayReceipts})`);
  console.log(`  duplicates: ${r.duplicates}`);
  console.log(`  reported printed but not printed: ${r.reportedPrintedNotPrinted}`);
  console.log(`  printed but reported as a plain failure: ${r.printedReportedPlain}`);
  console.log(`  lost: ${r.lost}; still listed at the end: ${r.unsettled}`);
  console.log(`  reported with another receipt number: ${r.wrongNumber} (printed, reported without its number: ${r.noNumber})`);
  console.log(`  left for a person: ${r.person} (${pct(r.share)})${r.perJob.some((j) => 'excused' in j) ? `: ${list(r.reasons)}; not excused ${r.notExcused.length}` : ''}`);
  for (const j of r.notExcused) console.log(`    not excused: ${j.id} (receipts ${j.receipts.length}): ${j.why}`);
  for (const j of r.perJob.filter((j) => j.receipts.length > 1 || (j.last === 'printed' && j.receipts.length === 0) ||
    (j.last === 'failed' && j.receipts.length > 0) || j.listed || (j.receipts.length === 0 && j.last === 'none')))
    console.log(`    job: ${JSON.stringify(j)}`);
  console.log(`  goals: ${r.goalsMet ? 'met' : 'MISSED'}`);
}

// ---------------------------------------------------------------------------------------------

function options(argv) {
  const o = { protocols: [], jobs: 60, seed: null, program: join(ROOT, 'build-soak', 'orlenta-integrator'), out: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i], v = argv[i + 1];
    if (a === '--protocol' && PROTOCOLS.includes(v)) o.protocols.push(v), i++;
    else if (a === '--jobs' && Number(v) > 0) o.jobs = Number(v), i++;
    else if (a === '--seed' && /^\d+$/.test(v)) o.seed = Number(v) >>> 0, i++;
    else if (a === '--program' && v) o.program = resolve(v), i++;
    else if (a === '--out' && v) o.out = resolve(v), i++;
    else {
      console.error('usage: soak.mjs [--protocol posnet|elzab|thermal]... [--jobs N] [--seed S] [--program PATH] [--out DIR]');
      process.exit(2);
    }
  }
  if (o.protocols.length === 0) o.protocols = PROTOCOLS;
  o.seed ??= Math.floor(Math.random() * 4294967296) >>> 0;
  o.out ??= `/tmp/orlenta-soak-${o.seed}`;
  return o;
}

const opts = options(process.argv.slice(2));
if (!existsSync(opts.program)) {
  console.error(`no program at ${opts.program}: bench/soak.sh builds it`);
  process.exit(2);
}
console.log(`seed ${opts.seed}`);
const reports = [];
for (const protocol of opts.protocols) reports.push(await soak(protocol, opts.seed, opts));
console.log(`\nseed ${opts.seed}`);
console.log('| protocol | jobs | kills | faults | receipts | duplicates | printed, not printed | printed, plain failure | lost | left for a person | min |');
for (const r of reports) {
  const f = r.figures;
  const faults = Object.values(f.printerFaults).reduce((a, b) => a + b, 0) + Object.values(f.serviceFaults).reduce((a, b) => a + b, 0);
  console.log(`| ${r.protocol} | ${r.jobs} | ${f.kill9 + f.term} | ${faults} | ${r.receipts} | ${r.duplicates} | ${r.reportedPrintedNotPrinted} | ${r.printedReportedPlain} | ${r.lost} | ${(100 * r.share).toFixed(1)} %${r.notExcused.length ? ` (${r.notExcused.length} not excused)` : ''} | ${(r.seconds / 60).toFixed(1)} |`);
}
process.exit(reports.every((r) => r.goalsMet) ? 0 : 1);
