// The print soak, run by hand (bench/soak.sh builds what it needs and starts it):
//
//   node --experimental-websocket --no-warnings bench/soak.mjs [--protocol posnet|elzab|thermal]...
//        [--jobs N] [--seed S] [--program PATH] [--out DIR]
//
// For each protocol (default all three) it starts the fake cloud service, a printer simulator of
// that protocol on a pseudo-terminal (answering in order, as on one line) and the program (a release
// build) on a virtual display, paired and set up to print there, and orders a stream of N jobs
// (default 60), each with a total of its own, by which its receipts are found on the printer.
// Meanwhile it kills the program at random moments (kill -9, also right after the printer took a
// chosen command, while the printer holds an answer that then reaches the next start, and SIGTERM)
// and starts it again on the same settings, makes the printer answer late, lose answers (the
// command carried out or not), refuse commands and hang up, answer a counter reading a receipt
// ahead, put another command's answer in front of the counter's reply, leave a cancel not carried
// out, refuse the buyer's NIP (POSNET, whose jobs carry one now and then), prints receipts by hand at
// the printer, swaps the printer for another while the program is down (now and then right after a
// receipt began or ended), gives some printers a counter field that does not move or that counts
// cancelled receipts, and makes the service list settled jobs again,
// drop the push connection and fail result reports. Then it clears every fault, lets the program
// settle what is left, and compares per job the receipts printed, the results the service took and
// the warnings the program keeps. Every choice comes from one seed, which it prints; --seed replays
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
// a command themselves; a THERMAL printer answers the status query that follows it, which tells
// the code of the last command it took.
const PRINTERS = {
  posnet: {
    model: 'posnet',
    commands: ['scnt', 'prncancel', 'ftrcfg', 'trinit', 'trline', 'trnipset', 'trpayment', 'trend'],
    ends: ['trend'],
    counter: 'scnt',
    begin: 'trinit',
    status: null,
    answer: (c) => [c, '-'],
    // A cancel refused for the state of the transaction (2005) says there is nothing to cancel: a
    // printer holding a receipt open refuses it for another reason.
    refuse: (c, ch) => [`fault ${c} - refuse ${ch.pick(c === 'prncancel' ? ['50', '2052'] : ['50', '2005', '2052'])}`],
    // The command not carried out and not answered.
    dropped: (c) => [`fault ${c} - silent`],
    counterRefused: () => ['fault scnt - refuse 50'],
    // A cancel the printer takes and does not carry out or answer.
    cancelNotCarriedOut: () => ['fault prncancel - silent'],
    // Another command's answer, as a run killed meanwhile leaves it on the line: "trend" taken.
    stale: '027472656e6409233239303203',
    payments: ['cash', 'card'],
    // The field that names the last receipt: "bt" (with "hn" beside it), or "pc" alone.
    fields: [[3, 'bt'], [1, 'pc']],
    // The names a printer in its place may give itself: the same model, or another.
    names: ['POSNET-Thermal-HD', 'POSNET-Ergo', 'POSNET-Temo'],
    // Receipts with the buyer's NIP, which the printer may refuse in its field.
    nip: true,
    // The command that sets the receipt footer, where a refused NIP goes.
    footer: 'ftrcfg',
  },
  thermal: {
    model: 'elzab',
    commands: ['23#s', '0$e', '1#e', '0$h', 'line', 'cash', 'card'],
    ends: ['cash', 'card'],
    counter: '23#s',
    begin: '0$h',
    status: '#n',
    answer: (c) => (c === '23#s' ? [c, '-'] : ['#n', c]),
    // The printer keeps the refusal's code for the status query.
    refuse: (c, ch) =>
      c === '23#s' ? ['fault 23#s - raw 1b502345351b5c'] : [`fault ${c} - refuse ${ch.pick(['3', '5', '18'])}`],
    dropped: (c) => (c === '23#s' ? ['fault 23#s - silent'] : [`fault ${c} - silent`, `fault #n ${c} silent`]),
    // An error code where the last receipt's data belongs.
    counterRefused: () => ['fault 23#s - raw 1b502345351b5c'],
    // The cancel refused: the printer keeps the refusal's code for the status query.
    cancelNotCarriedOut: () => ['fault 0$e - refuse 3'],
    // A status reply "#E0" that a run killed meanwhile left on the line.
    stale: '1b502345301b5c',
    payments: ['cash', 'card'],
    // The ninth field of the "23#s" reply.
    fields: [[1, '9']],
  },
  elzab: {
    model: 'elzab',
    commands: ['T', 'U', 'D1', '!', 'line', 'total', '$'],
    ends: ['$'],
    counter: null,
    begin: '!',
    status: null,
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

// The command carried out, its answer lost on the line.
function lostAnswer(p, command) {
  const [c, after] = p.answer(command);
  return [`fault ${c} ${after} lost`];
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
    [p.status ? 1.5 : 0, 'end lost on the line, the status query confirms'],
    [1, 'end refused'],
    [1, 'end carried out, then the link closed'],
    [3, 'a command refused'],
    [2, 'a command not answered'],
    [1, 'a command answered late'],
    [2, 'the link closed at a command'],
    [p.counter ? 2 : 0, 'the counter read refused'],
    [p.counter ? 0 : 1, 'the status query refused'],
    [p.counter ? 1 : 0, 'the counter read not answered'],
    [p.counter ? 1 : 0, 'a counter reply one receipt ahead'],
    [p.counter ? 1 : 0, 'another answer in front of the counter reply'],
    [p.counter ? 1 : 0, 'a cancel not carried out'],
    [p.nip ? 1.5 : 0, 'the buyer NIP refused'],
  ]);
  switch (kind) {
    case 'end answered late': return { kind, arm: lateAnswer(p, end, ch.int(300, 5000)) };
    case 'end answered very late': return { kind, arm: lateAnswer(p, end, ch.int(8500, 14000)) };
    case 'end carried out, answer lost': return { kind, arm: lostAnswer(p, end) };
    case 'end not carried out, no answer': return { kind, arm: p.dropped(end) };
    // The status query that follows tells the code of the last command the printer took.
    case 'end lost on the line, the status query confirms': return { kind, arm: [`fault ${end} - silent`] };
    case 'end refused': return { kind, arm: p.refuse(end, ch) };
    case 'end carried out, then the link closed':
      return { kind, arm: lostAnswer(p, end), on: end, then: ['fault * - close'] };
    case 'a command refused': return { kind, arm: p.refuse(any, ch) };
    case 'a command not answered':
      return { kind, arm: ch.chance(0.5) ? p.dropped(any) : lostAnswer(p, any) };
    case 'a command answered late': return { kind, arm: lateAnswer(p, any, ch.int(500, 4000)) };
    case 'the link closed at a command': return { kind, arm: [`fault ${ch.pick(p.commands)} - close`] };
    case 'the counter read refused': return { kind, arm: p.counterRefused() };
    case 'the status query refused': return { kind, arm: p.counterRefused() };
    case 'the counter read not answered': return { kind, arm: [`fault ${p.counter} - silent`] };
    case 'a counter reply one receipt ahead': return { kind, arm: [`fault ${p.counter} - ahead`] };
    case 'another answer in front of the counter reply':
      return { kind, arm: Array(ch.int(1, 2)).fill(`fault ${p.counter} - stale ${p.stale}`) };
    case 'a cancel not carried out': return { kind, arm: p.cancelNotCarriedOut() };
    case 'the buyer NIP refused': return { kind, arm: ['fault trnipset - refuse 2031'] };
  }
  throw new Error(kind);
}

// The receipt counter of a printer, chosen at the start of a run and at every swap: the field
// that names its last receipt, its last receipt, whether that field does not move (it counts
// something else; `odd` is the chance), whether a receipt cancelled while open counts, and on POSNET
// the name it gives itself. Never changed under a running receipt: only while the program is down
// or before it first starts.
function counterKind(p, ch, odd) {
  return {
    field: ch.weighted(p.fields),
    last: ch.int(1000, 90000),
    fixed: ch.chance(odd) ? String(ch.int(1, 999)) : null,
    countsCancelled: ch.chance(0.5),
    name: p.names ? ch.pick(p.names) : null,
  };
}

// The simulator's lines that put a printer of that counter in place.
function counterLines(kind) {
  return [
    `swap ${kind.last}${kind.field === '9' ? '' : ` ${kind.field}`}${kind.name ? ` ${kind.name}` : ''}`,
    ...(kind.fixed ? [`counter fixed ${kind.fixed}`] : []),
    ...(kind.countsCancelled ? ['counts-cancelled on'] : []),
  ];
}

const describeKind = (k) =>
  `${k.name ? `${k.name}, ` : ''}counter in ${k.field === '9' ? 'the ninth field' : `"${k.field}"`} from ${k.last}` +
  `${k.fixed ? `, fixed at ${k.fixed}` : ''}${k.countsCancelled ? ', counts cancelled receipts' : ''}`;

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

  // The printer, answering in order as on one line: every request it handled (with how long its
  // answer took, and what a counter reading answered), every receipt it printed and every one
  // printed by hand, with their times.
  const requests = [];
  const receipts = [];
  const hands = [];
  const watchers = new Set();
  let cleared = 0;
  const printerLog = join(out, 'printer.log');
  const printerArgs = ['--protocol', protocol, '--link', join(out, 'printer'), '--log', '--in-order'];
  const printer = await startTracked('printer_sim_server', printerArgs, (line) => {
    appendFileSync(printerLog, line + '\n');
    const w = line.split(' ');
    if (w[0] === 'request') {
      const [field, value] = w[6] === '-' ? [] : w[6].split(':');
      const r = { t: Number(w[1]), command: w[2], how: w[3], total: w[4] === '-' ? null : Number(w[4]),
        wait: w[5] === '-' ? null : Number(w[5]), counter: field === undefined ? null : { field, value } };
      requests.push(r);
      for (const watch of [...watchers]) if (watch(r)) watchers.delete(watch);
    } else if (w[0] === 'receipt') {
      receipts.push({ t: Number(w[1]), number: w[2] === '-' ? null : w[2], total: Number(w[3]) });
    } else if (w[0] === 'hand') {
      hands.push({ t: Number(w[1]), number: w[2] });
    } else if (line === 'cleared') {
      cleared++;
    }
  });
  // The printer's receipt counter, as it stands from each time on.
  const kinds = [];
  const setCounter = (kind) => {
    for (const l of counterLines(kind)) printer.send(l);
    kinds.push({ t: now(), ...kind });
    log(`printer: ${describeKind(kind)}`);
  };
  if (p.counter) setCounter(counterKind(p, ch, 0.15));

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

  // The program's runs: when each began and ended (on the simulator's clock), how, and its process
  // (which the journal names on a print's `begun` line).
  const runs = [];
  let program = null;
  const startProgram = () => {
    const proc = track(spawn(opts.program, [], {
      env: { ...desk.env, XDG_CONFIG_HOME: join(desk.dir, 'config'),
        DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(desk.dir, 'no-bus')}` },
      stdio: ['ignore', 'ignore', 'pipe'],
      detached: true,
    }), true);
    const run = { start: now(), end: null, how: null, proc, pid: proc.pid };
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
  const figures = { kill9: 0, targeted: 0, held: 0, term: 0, termSlow: 0, endedByItself: 0, printerFaults: {},
    serviceFaults: {}, cancels: 0, reorders: 0 };
  const counted = (group, name) => (group[name] = (group[name] ?? 0) + 1);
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
  // kill -9 right after the printer took the `skip`+1st next request of `command`, holding its
  // answer `hold` ms; false when it did not take one in 20 s (the program runs on).
  const killAt = async (command, skip, hold) => {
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
      return false;
    }
    const run = program;
    program = null;
    if (run) await run.exited;
    figures.kill9++;
    log(`kill -9 right after the printer took ${command} (#${skip + 1})${hold ? `, its answer held ${hold} ms` : ''}`);
    return true;
  };

  startProgram();

  // The stream of jobs: each a total of its own (grosze), in one to three lines; on POSNET some
  // with the buyer's NIP (their own stream of choices).
  const jc = chooser(seed, protocol, 0);
  const nc = chooser(seed, protocol, 3);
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
    if (p.nip && nc.chance(0.3)) Object.assign(jobs.at(-1).job.payload, { buyerTaxId: '1234567890', buyerTaxIdRequired: true });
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
      const results = await get('/test/fiscal/timed-results');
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
    const action = ch.weighted([[6, 'printer'], [3, 'service'], [1.2, 'kill'], [1.2, 'targeted'], [0.6, 'held'],
      [0.8, 'term'], [p.counter ? 0.6 : 0, 'hand'], [p.counter ? 0.4 : 0, 'swap']]);
    if (action === 'printer') {
      const f = printerFault(protocol, ch);
      counted(figures.printerFaults, f.kind);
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
        const last = new Map((await get('/test/fiscal/timed-results')).map((r) => [r.job_id, JSON.parse(r.body)]));
        const settled = [...last.keys()].filter((id) => !listed.has(id)).sort();
        const failed = settled.filter((id) => last.get(id).outcome === 'failed');
        if (settled.length === 0) continue;
        const id = ch.pick(failed.length > 0 && ch.chance(0.6) ? failed : settled);
        await post('/test/fiscal/relist', { id });
        counted(figures.serviceFaults, 'a settled job listed again');
        log(`service: ${id} listed again`);
      } else if (kind === 'push') {
        await post('/test/push/drop');
        counted(figures.serviceFaults, 'the push connection dropped');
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
    } else if (action === 'targeted' || action === 'held') {
      // Right after the printer took a command, now and then while it holds back its answer; held
      // long, the answer meant for the run killed reaches the next start, ahead of every answer
      // to it.
      const command = ch.pick(p.commands);
      const hold = action === 'held' ? ch.int(5000, 20000) : ch.chance(0.5) ? ch.int(1000, 6000) : 0;
      // The answer held is that of the command's next request, so the kill lands on that one.
      const skip = hold ? 0 : ch.int(0, 2);
      if (!(await killAt(command, skip, hold))) continue;
      figures[action]++;
      await restart();
    } else if (action === 'hand') {
      // Between receipts, as the staff would: once the printer has been idle for a second.
      for (let i = 0; i < 100 && now() - (requests.at(-1)?.t ?? 0) < 1000; i++) await sleep(100);
      printer.send('hand');
      counted(figures.printerFaults, 'a receipt printed by hand');
      log('printer: a receipt printed by hand');
    } else if (action === 'swap') {
      // Half of the time right after a receipt began or ended: a print cut off, settled at the
      // next start by another printer's counter.
      const at = ch.chance(0.5) ? ch.pick([p.begin, ...p.ends]) : null;
      if (!at || !(await killAt(at, 0, 0))) await kill9('to swap the printer');
      setCounter(counterKind(p, ch, 0.25));
      counted(figures.printerFaults, 'the printer swapped while the program was down');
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
    const results = await get('/test/fiscal/timed-results');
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
  const results = await get('/test/fiscal/timed-results');
  const reports = (await get('/test/fiscal/reports')).map(({ job, at }) => ({ job_id: decodeURIComponent(job), at }))
    .sort((a, b) => a.at - b.at);
  const listed = new Set(await get('/test/fiscal/listed'));
  const read = (name) => (existsSync(join(config, name)) ? readFileSync(join(config, name), 'utf8') : '');
  const warningsText = read('fiscal_warnings.json');
  writeFileSync(join(out, 'fiscal_warnings.json'), warningsText);
  const journalText = read('fiscal_journal.ndjson');
  writeFileSync(join(out, 'fiscal_journal.ndjson'), journalText);
  const journal = journalText.split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));
  // A job's warning is part of its fate in the journal; the warnings file keeps only the files' own.
  const warnings = journalWarnings(journal);
  writeFileSync(join(out, 'results.json'), JSON.stringify(results, null, 1));
  await service.stop();
  await printer.stop();
  writeFileSync(join(out, 'printer.errors'), printer.log);
  await desk.stop();

  writeFileSync(join(out, 'requests.json'), JSON.stringify({ requests, hands, kinds, reports }, null, 1));
  const report = judge({ protocol, p, jobs, results, reports, listed, warnings, receipts, requests, hands, kinds, runs, journal });
  report.seed = seed;
  report.seconds = (Date.now() - began) / 1000;
  report.settleSeconds = settleSeconds;
  report.figures = figures;
  report.faultsApplied = requests.filter((r) => r.how !== 'ok').length;
  report.runs = runs.map(({ start, end, how, code, signal, pid }) => ({ start, end, how, code, signal, pid }));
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
const asksToCheck = (error) => CHECK_TEXTS.some((t) => error.includes(t));

// An ELZAB ESC printer holding a receipt left open refuses every receipt until someone at the
// printer ends it (the protocol has no command to cancel one): a failure that says so is the
// printer's state, not the program's doing.
const OPEN_DOCUMENT_TEXT = 'niedokonczony dokument';

// The program waits 8 s for an answer; one that left within 7 s reached it on a busy machine too.
const ANSWER_WAIT = 7000;

// Every opening of an Elzab printer begins with the ESC protocol's status query "T" as the probe of
// its protocol, and the program waits 1.5 s for its acknowledgement (one that left within 1 s
// reached it); the same query as a status query is followed by "U" and waited for as any other.
const PROBE_WAIT = 1000;

// A request that the program wrote just before it was killed reaches the printer a moment later.
const LAST_WORDS = 50;
const during = (run, t) => run.start <= t && (run.end === null || t < run.end + LAST_WORDS);

// What the printer's log tells of each request from the program's side: the run of the program
// that sent it, whether its answer reached that run in time, and what a counter reading told it.
// The reports the service got (taken or not) mark where one receipt's work ends and the next's
// begins, since the program reports each receipt before it begins the next.
function printerSide({ p, requests, runs, reports }) {
  const runAt = (t) => runs.find((r) => during(r, t));
  for (const r of requests) r.run = runAt(r.t);
  const hangUps = requests.filter((r) => r.how === 'close').map((r) => r.t);
  const posts = reports.map((x) => x.at).sort((a, b) => a - b);
  // Its answer left within the wait, before the printer hung up (which drops the answers it still
  // owes) and before the program that asked had gone.
  const probes = new Set(requests.filter((r, i) => r.command === 'T' &&
    requests.slice(i + 1).find((n) => n.run === r.run)?.command !== 'U'));
  const delivered = (r) => {
    if (r.wait === null || r.wait >= (probes.has(r) ? PROBE_WAIT : ANSWER_WAIT) || !r.run) return false;
    const at = r.t + r.wait;
    return (r.run.end === null || at < r.run.end) && !hangUps.some((h) => h > r.t && h < at);
  };
  // A stale answer in front of a counter reply is passed over; one reply ahead is no reading.
  const plain = (r) => r.how === 'ok' || r.how === 'stale' || r.how.startsWith('late:');
  const side = {
    runAt,
    // A fault took it, or its answer was held past the program's wait.
    faulted: (r) => r.how !== 'ok' || (r.wait !== null && !delivered(r)),
    // The field and value a counter reading told the program; none when it failed (refused,
    // garbled, unanswered, or no plain decimal).
    reading: (r) => (r.command === p.counter && plain(r) && delivered(r) && r.counter && /^\d+$/.test(r.counter.value)
      ? { field: r.counter.field, value: Number(r.counter.value) } : null),
    // Whether the program had the printer's word that an end was carried out: its own answer, or
    // on THERMAL the status query right after it, which tells the code of the last command the
    // printer took, and so confirms an end lost on the line too. Taken in the printer's order: the
    // program sends the query right behind the end, and the printer may read both at one moment.
    confirmed: (e) => {
      if (!p.status) return plain(e) && delivered(e);
      const next = requests.slice(requests.indexOf(e) + 1).find((r) => r.run === e.run);
      return e.how !== 'refuse' && next?.command === p.status && plain(next) && delivered(next);
    },
    // The counter readings and hang-ups of a run between two moments.
    readings: (run, from, to) =>
      requests.filter((r) => r.run === run && r.t > from && r.t < to && (r.command === p.counter || r.how === 'close')),
    requests: (run, from, to) => requests.filter((r) => r.run === run && r.t > from && r.t < to),
    postBefore: (run, t) => Math.max(run.start, ...posts.filter((x) => x < t)),
    postAfter: (run, t) => Math.min(run.end === null ? Infinity : run.end + LAST_WORDS, ...posts.filter((x) => x > t)),
  };
  // A reading that failed, or the link dropped (the program reopens it and reads again).
  side.failed = (r) => r.how === 'close' || !side.reading(r);
  return side;
}

// Whether the program could know, from what it read, that the counter counts receipts on this
// printer: known once its field was seen to move by exactly one over a receipt whose end the
// printer confirmed (kept on record across restarts); not known while a field was seen not to
// move over one; unknown again after a reading that does not go on from the last one (a receipt
// printed by hand, the printer swapped, a receipt printed while the program was killed, a
// cancelled receipt counted). Gives whether it was known at a moment.
// How long after a reading's answer a run must have lived to have put it on record.
const KEEP_MARGIN = 1000;

function counterKnowledge(p, requests, side) {
  const changes = [{ t: -Infinity, known: false }];
  let last = null;
  let ends = [];
  // The program keeps what a reading showed only when it lived on after the answer came: a run
  // killed right after the reading never put it on record, and the next start goes on from the
  // reading before it. It puts the reading on record before it sends anything else, so a run that
  // went on to another command had kept it.
  const sentAfter = new Set();
  const later = new Set();
  for (let i = requests.length - 1; i >= 0; i--) {
    const r = requests[i];
    if (later.has(r.run)) sentAfter.add(r);
    if (r.command !== p.counter && r.command !== 'sdev') later.add(r.run);
  }
  const kept = (r) => r.run && (r.run.end === null || r.run.end > r.t + (r.wait ?? 0) + KEEP_MARGIN || sentAfter.has(r));
  for (const r of requests) {
    if (p.ends.includes(r.command) && r.total !== null && r.run) ends.push(r);
    const read = side.reading(r);
    if (!read || !kept(r)) continue;
    let known = changes.at(-1).known;
    if (last) {
      const step = read.value - last.value;
      // Ends of the run that reads now: one it printed moves the counter by one; one of a run
      // killed since is a print cut off, which no reading of its own followed. An end the printer
      // refused is followed by no reading either (the receipt is cancelled and failed), so a
      // printer that counts the cancel moves the counter behind the program's back.
      const own = ends.filter((e) => e.run === r.run);
      const explained = step === 0 ||
        (step === 1 && own.length > 0 && own.length === ends.length && own.every((e) => e.how !== 'refuse'));
      if (read.field !== last.field || !explained) known = false;
      else if (step === 1 && own.length === 1 && side.confirmed(own[0])) known = true;
      // An end the printer confirmed that the counter does not show: neither is believed, and the
      // field is not known to count until a receipt shows it again.
      else if (step === 0 && own.length === 1 && side.confirmed(own[0])) known = false;
    }
    if (known !== changes.at(-1).known) changes.push({ t: r.t, known });
    last = read;
    ends = [];
  }
  return (t) => changes.findLast((c) => c.t < t).known;
}

// The kinds of a job's warning the judge knows what to make of.
const WARNING_KINDS = ['cut-off', 'uncertain', 'footer'];

// The job warnings that stand in the journal, as the program lists them: the warning the last line
// that raised one carried, until a "checked" line of that job; in the order they were raised.
function journalWarnings(journal) {
  const standing = new Map();
  for (const l of journal) {
    if (l.compacted) continue;
    if (l.warning && typeof l.warning === 'object') {
      standing.delete(l.job_id);
      standing.set(l.job_id, { id: `${l.warning.kind}:${l.job_id}`, job: l.job_id, kind: l.warning.kind, text: l.warning.text });
    } else if (l.step === 'checked') {
      standing.delete(l.job_id);
    }
  }
  return [...standing.values()];
}

function judge({ protocol, p, jobs, results, reports, listed, warnings, receipts, requests, hands, kinds, runs, journal }) {
  const side = printerSide({ p, requests, runs, reports });
  const knownAt = p.counter ? counterKnowledge(p, requests, side) : () => false;
  const kindAt = (t) => kinds.findLast((k) => k.t < t);
  // Whether the printer was swapped between two moments.
  const kindsBetween = (from, to) => kinds.some((k) => k.t > from && k.t < to);
  const perJob = [];
  const totals = new Set(jobs.map((j) => j.total));
  for (const j of jobs) {
    const printed = receipts.filter((r) => r.total === j.total);
    const mine = results.filter((r) => r.job_id === j.id).map((r) => JSON.parse(r.body));
    const last = mine.at(-1) ?? null;
    const warned = warnings.filter((w) => w.job === j.id).map((w) => w.kind);
    const check = last?.outcome === 'failed' && asksToCheck(last.error);
    const job = {
      id: j.id, total: j.total, receipts: printed.map((r) => r.number), reports: mine.length,
      last: last === null ? 'none' : last.outcome === 'printed' ? 'printed' : check ? 'check' : 'failed',
      number: last?.fiscalNumber ?? null, error: last?.error, warnings: warned, listed: listed.has(j.id),
    };
    job.person = warned.length > 0 || check;
    if (job.person && p.counter)
      Object.assign(job, excuse(j, warned, { p, side, knownAt, kindAt, kindsBetween, requests, runs, journal, reports }));
    perJob.push(job);
  }
  const count = (f) => perJob.filter(f).length;
  const reachable = reachableFailures(results, side, p, jobs, requests);
  const report = {
    protocol,
    jobs: jobs.length,
    kills: runs.filter((r) => r.how === 'kill').length,
    receipts: receipts.length,
    byHand: hands.length,
    counters: kinds.map(describeKind),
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
    reachableFailures: reachable.length,
    reachable,
    person: count((j) => j.person),
    // A job warning on record that the judge cannot lay on one of its jobs or does not know, or a
    // print it cannot lay on exactly one run: the judge is out of step with the program, and no
    // figure of the run is fair.
    outOfStep: [
      ...warnings.filter((w) => !WARNING_KINDS.includes(w.kind) || !jobs.some((j) => j.id === w.job)).map((w) =>
        `the journal holds the warning ${w.id} ("${w.text}"), which the judge cannot lay on a job of its own`),
      ...perJob.filter((j) => j.outOfStep).map((j) => j.outOfStep),
    ],
    reasons: {},
    notExcused: [],
    perJob,
  };
  for (const j of perJob.filter((j) => j.person && p.counter)) {
    if (j.excused) report.reasons[j.excused] = (report.reasons[j.excused] ?? 0) + 1;
    else if (!j.outOfStep) report.notExcused.push(j);
  }
  report.share = report.person / report.jobs;
  report.goalsMet = report.duplicates === 0 && report.reportedPrintedNotPrinted === 0 && report.printedReportedPlain === 0 &&
    report.lost === 0 && report.unsettled === 0 && report.wrongNumber === 0 && report.strayReceipts === 0 &&
    report.reachableFailures === 0 && report.notExcused.length === 0 && report.outOfStep.length === 0;
  return report;
}

// Every plain failure the service took (each report, even of a job printed later on a re-order)
// of a job whose printer could be reached: no fault took a request of that job's print, no answer
// to one was held past the program's wait, and the printer did not hang up under it. A link that
// dropped under an earlier receipt does not excuse it: the printer came back at once, and the
// program reopens the link before the next job. A report sent again right after the service took
// it (its answer cut off) is the same failure, not another.
function reachableFailures(results, side, p, jobs, requests) {
  const out = [];
  const totalOf = new Map(jobs.map((j) => [j.id, j.total]));
  for (const res of results) {
    const b = JSON.parse(res.body);
    if (b.outcome !== 'failed' || asksToCheck(b.error) || b.error.includes(OPEN_DOCUMENT_TEXT)) continue;
    const run = side.runAt(res.at);
    if (!run) continue;
    let from = side.postBefore(run, res.at);
    let own = side.requests(run, from, res.at);
    if (own.length === 0 && results.some((o) => o.at === from && o.job_id === res.job_id && o.body === res.body)) continue;
    // Taken at a later try in the same run (the try before refused or cut off, the program sending
    // again before it prints on): its print came before that try.
    for (let back = 0; own.length === 0 && back < 5 && from > run.start; back++) {
      from = side.postBefore(run, from);
      own = side.requests(run, from, res.at);
    }
    if (own.length === 0) {
      // Taken after the pass that printed it (its first report refused or cut off, sent again at a
      // later pass): its own print is the one around its end, found by its total.
      const end = requests.filter((r) => p.ends.includes(r.command) && r.total === totalOf.get(res.job_id) && r.run &&
        r.t < res.at).at(-1);
      if (end) own = side.requests(end.run, side.postBefore(end.run, end.t), side.postAfter(end.run, end.t));
    }
    if (own.some(side.faulted)) continue;
    // An ELZAB printer that refuses the status query the program opens it with, or answers it
    // late, is taken for one speaking THERMAL (that is how the protocol is told) until a receipt
    // gets nothing back and the printer is opened again: that failure is the probe's.
    const probe = side.requests(run, -Infinity, res.at).filter((r) => r.command === 'T').at(-1);
    if (own.length === 0 && probe && side.faulted(probe)) continue;
    out.push({ id: res.job_id, error: b.error, requests: own.map((r) => r.command).join(' ') || 'none' });
  }
  return out;
}

// Why a job left for a person was one the printer could not settle; null where one more reading
// could have told. The excuses, in the order tried:
// - a THERMAL printer whose ninth field does not move: its end is confirmed only by the status
//   query, and such a receipt is reported printed only with a counter one higher;
// - its counter not yet known to count on this printer (its first receipts, or after a receipt
//   printed by hand, a swap, a kill after a receipt printed, a field seen not to move) and its end
//   unconfirmed: unchanged or one higher, such a field tells nothing. On THERMAL an end counts as
//   unconfirmed here, since its status query confirms whatever command the printer took last;
// - the readings kept failing: two or more readings refused, garbled or unanswered, or the link
//   dropped (once, as the program reopens it and reads again), and none answered after them,
//   before the receipt, after its end, or at the start that settled a print cut off;
// - a print cut off with no reading on record (its reading made void by a cancel after it, and
//   the run killed before it read again), or settled by a start after the printer was swapped;
// - the counter moved by other than 0 or 1 over the receipt: something else counted meanwhile;
// - a print cut off whose counter moved by the next start: it printed, or another receipt
//   counted meanwhile, and nothing tells which;
// - an end the printer confirmed (on THERMAL its status query) that the counter does not show;
// - a footer that may still name another buyer, which the printer did not take the command to
//   replace (a fault took it): the receipt was not printed, and a person looks at the printer.
function excuse(j, warned, { p, side, knownAt, kindAt, kindsBetween, requests, runs, journal, reports }) {
  const end = requests.filter((r) => p.ends.includes(r.command) && r.total === j.total && r.run).at(-1);
  const lines = journal.filter((l) => l.job_id === j.id);
  const begunAt = lines.findLastIndex((l) => l.step === 'begun');
  const begun = begunAt < 0 ? undefined : lines[begunAt];
  const cutOff = warned.includes('cut-off');
  // Where the judge cannot lay the print on exactly one run, no verdict of it is fair.
  const outOfStep = (why) => ({ excused: null, why, outOfStep: `${j.id}: ${why}` });
  const footerLeft = warned.includes('footer');
  if (footerLeft && !(p.footer && begun)) return outOfStep('a footer warning, with no footer command or no begun line');
  const begunBy = begun && (cutOff || footerLeft) ? runOfBegun(begun, runs) : null;
  if (begunBy?.fault) return outOfStep(begunBy.fault);
  if (footerLeft) {
    // The program reports the failure as soon as it is on record, in the run that began the job;
    // the footer command is the last of that job's requests before the report.
    const run = begunBy.run;
    const report = reports.filter((x) => x.job_id === j.id && during(run, x.at)).at(-1);
    const own = report ? side.requests(run, side.postBefore(run, report.at), report.at) : [];
    const footer = own.filter((r) => r.command === p.footer).at(-1);
    if (!footer) return outOfStep('a footer warning, and no footer command of its run before its report');
    const why = `footer not replaced: ${footer.how}${footer.wait === null ? '' : `, ${footer.wait} ms`}`;
    return { excused: side.faulted(footer) ? 'a footer that may name another buyer, not replaced at a printer fault' : null, why };
  }
  const run = begunBy?.run ?? end?.run;
  if (!run) return { excused: null, why: begun ? 'no run of the program printed it' : 'never begun on record' };
  const ended = end?.run === run ? end : null;
  // When its end went out, or the program was killed before it.
  const t = ended ? ended.t : (run.end ?? Infinity);
  const before = side.readings(run, side.postBefore(run, t), t);
  const recorded = begun?.counter_before !== undefined && /^\d+$/.test(begun.counter_before);
  let after = [];
  let swapped = false;
  if (cutOff && recorded) {
    // The start that settled it (the starts before it may have been killed before their readings
    // settled it); its readings up to its first receipt. A print cut off with no reading on record
    // is settled without the printer, and nothing here depends on which start did it.
    const outcome = lines.slice(begunAt + 1).find((l) => l.step !== 'begun');
    if (!outcome) return outOfStep('cut off, and no outcome on record after its begun line');
    const settled = runOfOutcome(j, outcome, run, { runs, requests, reports });
    if (settled.fault) return outOfStep(settled.fault);
    const next = settled.run;
    const begin = requests.find((q) => q.run === next && q.command === p.begin);
    after = side.readings(next, -Infinity, begin?.t ?? Infinity);
    swapped = kindsBetween(run.end ?? Infinity, next.start);
  } else if (!cutOff) {
    after = side.readings(run, t, side.postAfter(run, t));
  }
  const keptFailing = (list) => {
    const failures = list.filter(side.failed);
    return failures.length >= 2 && !list.slice(list.lastIndexOf(failures.at(-1)) + 1).some(side.reading);
  };
  const from = before.map(side.reading).filter(Boolean).at(-1)?.value ?? (recorded ? Number(begun.counter_before) : null);
  const to = after.map(side.reading).find(Boolean)?.value ?? null;
  const known = knownAt(t);
  const confirmed = ended !== null && !cutOff && !p.status && side.confirmed(ended);
  const said = (r) => (r.how === 'close' ? 'link dropped' : side.reading(r)?.value ?? `failed (${r.how}${r.wait === null ? '' : `, ${r.wait} ms`})`);
  const why = `${cutOff ? 'cut off, ' : ''}end ${ended ? `${ended.how}${side.confirmed(ended) ? ', confirmed' : ''}` : 'not sent'}; ` +
    `counter ${known ? 'known' : 'not known'}; readings before: ${before.map(said).join(', ') || 'none'}; ` +
    `${cutOff ? 'at the next start' : 'after'}: ${after.map(said).join(', ') || 'none'}`;
  const found = (excused) => ({ excused, why });
  if (p.status && kindAt(t)?.fixed) return found('the ninth field does not move');
  if (cutOff && !recorded) return found('a print cut off with no reading on record');
  if (cutOff && swapped) return found('a print cut off, the printer swapped before the next start');
  if (!known && !confirmed) return found('the counter not yet known to count, the end unconfirmed');
  if (keptFailing(before) || keptFailing(after)) return found('the readings kept failing');
  if (from !== null && to !== null && cutOff && to !== from) return found('a print cut off, the counter moved by the next start');
  if (from !== null && to !== null && to - from !== 0 && to - from !== 1) return found('the counter moved by other than 0 or 1');
  if (from !== null && to === from && ended && !cutOff && side.confirmed(ended))
    return found('the printer confirmed an end its counter does not show');
  return found(null);
}

// The run of the program that wrote a `begun` line: the process the line names. The line's time is
// a whole wall-clock second, in which a run killed and the next start may both have lived.
function runOfBegun(begun, runs) {
  const pid = begun.by?.pid;
  const named = runs.filter((r) => pid !== undefined && r.pid === pid);
  if (named.length === 1) return { run: named[0] };
  return { fault: `its begun line names process ${pid ?? '(none)'}, which is ${named.length ? 'more than one' : 'no'} run of the soak` };
}

// The start that put on record the outcome of a print cut off with a reading on record: the run that
// sent the service the job's first report after the run that began it ended, by the moment the
// service got it (a report refused or cut off too: the run had the outcome on record). The program
// records the outcome once it has opened the printer and read the counter, and reports it in the
// same pass; the outcome line's time, a whole wall-clock second, cannot tell a run killed from the
// next start within it. Where the report cannot be the recording run's (a run killed after it
// recorded the outcome and before it reported it), the judge says so instead of guessing.
function runOfOutcome(j, outcome, cut, { runs, requests, reports }) {
  if (cut.end === null) return { fault: 'cut off, but the run that began it never ended' };
  const first = reports.find((x) => x.job_id === j.id && x.at > cut.end);
  if (!first) return { fault: 'cut off, and no report of it reached the service after the run that began it ended' };
  const alive = runs.filter((r) => during(r, first.at));
  if (alive.length !== 1) return { fault: `its first report after the cut came while ${alive.length} runs lived` };
  const run = alive[0];
  // Wall-clock seconds of the run's life, as the journal's times are kept.
  const wallOf = (mono) => (Date.now() - (now() - mono)) / 1000;
  const slack = LAST_WORDS / 1000;
  const from = wallOf(run.start) - slack;
  const to = run.end === null ? Infinity : wallOf(run.end) + slack;
  if (outcome.at + 1 <= from || outcome.at > to)
    return { fault: `its outcome is on record at ${outcome.at} s, when the run that reported it first (${from.toFixed(3)} ` +
      `to ${to.toFixed(3)} s) did not live` };
  if (!requests.some((q) => q.run === run && q.t < first.at))
    return { fault: 'the run that reported it first had not opened the printer before: a run before it recorded the outcome' };
  return { run };
}

function show(r) {
  const f = r.figures;
  const pct = (x) => `${(100 * x).toFixed(1)} %`;
  const list = (o) => Object.entries(o).map(([k, v]) => `${k} ${v}`).join(', ') || 'none';
  const serviceFaults = Object.values(f.serviceFaults).reduce((a, b) => a + b, 0);
  const printerFaults = Object.values(f.printerFaults).reduce((a, b) => a + b, 0);
  console.log(`  seed ${r.seed}, ${(r.seconds / 60).toFixed(1)} min (settling at the end ${r.settleSeconds.toFixed(0)} s)`);
  console.log(`  jobs: ${r.jobs}`);
  console.log(`  kills: ${f.kill9 + f.term} (kill -9 ${f.kill9}, of them ${f.targeted} right after a printer command and ${f.held} while the printer held its answer for the next start; SIGTERM ${f.term}${f.termSlow ? `, ${f.termSlow} of them not ended in 200 s` : ''})${f.endedByItself ? `; the program ended by itself ${f.endedByItself} times` : ''}`);
  if (r.counters.length) console.log(`  printers: ${r.counters.join('; then ')}`);
  console.log(`  faults: ${printerFaults + serviceFaults} (printer ${printerFaults}, requests they took ${r.faultsApplied}: ${list(f.printerFaults)}; service ${serviceFaults}: ${list(f.serviceFaults)})`);
  console.log(`  staff: failed receipts ordered again ${f.reorders}${f.cancels ? `, receipts left open cancelled at the printer ${f.cancels}` : ''}`);
  console.log(`  receipts: ${r.receipts} (jobs printed once ${r.printedOnce}, plain failures not printed ${r.plainFailures}, receipts of no job ${r.strayReceipts}${r.byHand ? `; printed by hand besides ${r.byHand}` : ''})`);
  console.log(`  duplicates: ${r.duplicates}`);
  console.log(`  reported printed but not printed: ${r.reportedPrintedNotPrinted}`);
  console.log(`  printed but reported as a plain failure: ${r.printedReportedPlain}`);
  console.log(`  lost: ${r.lost}; still listed at the end: ${r.unsettled}`);
  console.log(`  plain failures at a printer that could be reached: ${r.reachableFailures}`);
  for (const x of r.reachable) console.log(`    ${x.id}: ${x.error} (its requests: ${x.requests})`);
  console.log(`  reported with another receipt number: ${r.wrongNumber} (printed, reported without its number: ${r.noNumber})`);
  console.log(`  left for a person: ${r.person} (${pct(r.share)})${r.perJob.some((j) => 'excused' in j) ? `: ${list(r.reasons)}; not excused ${r.notExcused.length}` : ''}`);
  for (const j of r.notExcused) console.log(`    not excused: ${j.id} (receipts ${j.receipts.length}, ${j.last}): ${j.why}`);
  for (const w of r.outOfStep) console.log(`  JUDGE OUT OF STEP: ${w}`);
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
console.log('| protocol | jobs | kills | faults | receipts | duplicates | printed, not printed | printed, plain failure | lost | plain failures, printer reachable | left for a person | not excused | min |');
for (const r of reports) {
  const f = r.figures;
  const faults = Object.values(f.printerFaults).reduce((a, b) => a + b, 0) + Object.values(f.serviceFaults).reduce((a, b) => a + b, 0);
  console.log(`| ${r.protocol} | ${r.jobs} | ${f.kill9 + f.term} | ${faults} | ${r.receipts} | ${r.duplicates} | ${r.reportedPrintedNotPrinted} | ${r.printedReportedPlain} | ${r.lost} | ${r.reachableFailures} | ${(100 * r.share).toFixed(1)} % | ${PRINTERS[r.protocol].counter ? r.notExcused.length : '–'} | ${(r.seconds / 60).toFixed(1)} |`);
}
process.exit(reports.every((r) => r.goalsMet) ? 0 : 1);
