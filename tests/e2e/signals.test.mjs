// The real program against what the desktop and a sick database server do to it: the signals of a
// logout or Ctrl+C, and a server that takes the connection and never answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { createConnection, createServer } from 'node:net';
import { join } from 'node:path';
import { Desktop, eventually, scaled } from './harness.mjs';
import { Page, pageTarget } from './cdp.mjs';

const FB_PORT = Number(process.env.ORLENTA_TEST_FB_PORT || 0);
const FB_PASS = process.env.ORLENTA_TEST_FB_PASSWORD || 'x';
const DB = process.env.ORLENTA_TEST_FB_DATA && join(process.env.ORLENTA_TEST_FB_DATA, 'fixture.fdb');

function conn(port, db, pass = 'x') {
  return ['libfbclient.so.2', '127.0.0.1', port, db, 'SYSDBA', pass];
}

// Resolves with the process's end; fails when it has not ended in time.
function ended(app) {
  return eventually(app.exited, { limit: 60000, what: 'the program to end' });
}

// A loopback listener that takes every connection and never says a word.
async function silentServer() {
  const held = new Set();
  const server = createServer((s) => {
    held.add(s);
    s.on('error', () => {});
    s.on('close', () => held.delete(s));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  let stopped = null;
  return {
    port: server.address().port,
    stop: () =>
      (stopped ??= new Promise((r) => {
        for (const s of held) s.destroy();
        server.close(r);
      })),
  };
}

// A loopback relay to the database server that can be told to hold what the server sends, so
// that an export stops in the middle of its run.
async function holdingRelay(targetPort) {
  let holding = false;
  let stopped = null;
  const held = [];
  const sockets = new Set();
  const server = createServer((client) => {
    const upstream = createConnection(targetPort, '127.0.0.1');
    for (const s of [client, upstream]) {
      sockets.add(s);
      s.on('error', () => {});
      s.on('close', () => sockets.delete(s));
    }
    client.on('data', (d) => upstream.write(d));
    // Each answer a little late, so that the run takes long enough to be caught in the middle.
    upstream.on('data', (d) => {
      upstream.pause();
      setTimeout(() => {
        if (holding) held.push(() => client.write(d));
        else client.write(d);
        upstream.resume();
      }, 30);
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    hold: () => (holding = true),
    stop: () =>
      (stopped ??= new Promise((r) => {
        held.length = 0;
        for (const s of sockets) s.destroy();
        server.close(r);
      })),
  };
}

async function mainPage(app) {
  return (await Page.connect(await pageTarget(app.port, 'index.html'))).ready();
}

test('SIGTERM, SIGINT and SIGHUP end the program with 0 once the client library is loaded', { timeout: scaled(240000) }, async (t) => {
  const desk = await Desktop.start({ tray: false });
  t.after(() => desk.stop());
  for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    await t.test(sig, async () => {
      const app = await desk.startApp();
      const main = await mainPage(app);
      // A database that does not exist: the client library loads, starts its threads and puts
      // its own signal handlers in place.
      const r = await main.call('test_connection', { conn: conn(FB_PORT || 1, '/no/such/clinic.fdb', FB_PASS) });
      assert.equal(r.ok, false);
      assert.match(r.value, /^Polaczenie nieudane: sql error -902: /);
      main.close();
      app.proc.kill(sig);
      assert.deepEqual(await ended(app), { code: 0, signal: null }, app.stderr);
    });
  }
});

test('a signal during an export ends the program with 0 and leaves whole lines', { skip: !DB && 'no test database server', timeout: scaled(180000) }, async (t) => {
  const desk = await Desktop.start({ tray: false });
  t.after(() => desk.stop());
  const relay = await holdingRelay(FB_PORT);
  t.after(() => relay.stop());
  const app = await desk.startApp();
  const main = await mainPage(app);
  const pkg = mkdtempSync(join(desk.dir, 'paczka-'));
  const cfg = {
    conn: conn(relay.port, DB, FB_PASS),
    output_dir: pkg,
    mode: 'full',
    entities: [true, true, true, true, true],
    include_photos: false,
  };
  await main.eval(`invoke('run_extraction', ${JSON.stringify({ cfg })}); true`);
  // The first entity is written; the server's next answers are held, so the run is in the middle.
  const files = () => readdirSync(pkg).filter((f) => f.endsWith('.ndjson'));
  await eventually(async () => files().some((f) => statSync(join(pkg, f)).size > 0), { what: 'the first entity file', limit: 60000 });
  relay.hold();
  main.close();
  app.proc.kill('SIGTERM');
  assert.deepEqual(await ended(app), { code: 0, signal: null }, app.stderr);
  assert.ok(!existsSync(join(pkg, 'manifest.json')), 'the run was not interrupted');
  for (const f of files()) {
    const text = readFileSync(join(pkg, f), 'utf8');
    assert.ok(text === '' || text.endsWith('\n'), `${f} ends in the middle of a line`);
    for (const line of text.split('\n').filter((l) => l !== '')) JSON.parse(line);
  }
});

test('a database server that never answers holds no window', { timeout: scaled(180000) }, async (t) => {
  const desk = await Desktop.start({ tray: false });
  t.after(() => desk.stop());
  const app = await desk.startApp();
  const main = await mainPage(app);
  t.after(() => main.close());

  for (const command of ['test_connection', 'count_entities']) {
    await t.test(command, async (st) => {
      const silent = await silentServer();
      st.after(() => silent.stop());
      let settled = false;
      const pending = main.call(command, { conn: conn(silent.port, '/x.fdb') }).finally(() => (settled = true));
      // The window thread answers other calls while the attempt waits for the server.
      for (let i = 0; i < 3; i++) {
        const detected = await main.call('tessavo_detected');
        assert.equal(detected.ok, true);
        assert.equal(settled, false, `${command} answered before the server was stopped`);
      }
      await silent.stop();
      const r = await pending;
      assert.equal(r.ok, false);
      assert.match(r.value, /^Polaczenie nieudane: sql error /);
    });
  }

  await t.test('a FIFO named as the client library is refused, not read', async () => {
    const fifo = join(mkdtempSync(join(desk.dir, 'fifo-')), 'libfbclient.so.2');
    execFileSync('mkfifo', [fifo]);
    const r = await eventually(main.call('test_connection', { conn: [fifo, '127.0.0.1', 1, '/x.fdb', 'SYSDBA', 'x'] }), {
      limit: 30000,
      what: 'an answer (does the program read the FIFO?)',
    });
    assert.deepEqual(r, { ok: false, value: `Polaczenie nieudane: error: cannot load the library: ${fifo}: not a regular file` });
    assert.equal((await main.call('tessavo_detected')).ok, true);
  });
});
