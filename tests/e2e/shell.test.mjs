// The real program under Xvfb with a tray host, driven from outside: through the DevTools
// protocol for its pages and through X for its windows and tray icon.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { BUILD, Desktop } from './harness.mjs';
import { Page, pageTarget, targets, waitFor } from './cdp.mjs';

const MAIN = 'Integrator Orlenta';
const SETTINGS = 'Ustawienia: Integrator Orlenta';

test('the shell: bridge, windows, tray and quitting', { timeout: 180000 }, async (t) => {
  const desk = await Desktop.start();
  after(() => desk.stop());
  const app = await desk.startApp();
  const main = await (await Page.connect(await pageTarget(app.port, 'app://localhost/index.html'))).ready();

  await t.test('an unpaired computer shows its main window at start', async () => {
    await waitFor(async () => desk.probe('state', MAIN) === 'viewable', { what: 'the main window' });
  });

  await t.test("the main window's X11 class is the one the menu entry names", async () => {
    const entry = readFileSync(join(BUILD, 'installer/orlenta-integrator.desktop'), 'utf8');
    const named = /^StartupWMClass=(.*)$/m.exec(entry)?.[1];
    assert.equal(named, 'Integrator Orlenta');
    assert.equal(desk.probe('class', MAIN).split('\n')[1], named);
  });

  await t.test('synchronous commands answer through the real bridge', async () => {
    // No printer and no pairing here: the status starts off, and the job loop's first pass
    // finds the computer unpaired.
    const status = await main.call('fiscal_status');
    assert.equal(status.ok, true);
    assert.deepEqual(Object.keys(status.value).sort(),
      ['failed_total', 'last_error', 'last_number', 'last_trace', 'message', 'printed_total', 'socket', 'state']);
    assert.ok(['off', 'unpaired'].includes(status.value.state), status.value.state);
    assert.deepEqual(await main.call('test_connection', {}), {
      ok: false,
      value: 'invalid args `conn` for command `test_connection`: command test_connection missing required key conn',
    });
    assert.deepEqual(await main.call('Fiscal_status'), { ok: false, value: 'Command Fiscal_status not found' });
  });

  await t.test('pages cannot leave the program origin or open windows', async () => {
    await main.eval("window.open('app://localhost/settings.html'); true");
    await main.eval("location.href = 'http://127.0.0.1:9/'; true");
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await main.eval('location.href'), 'app://localhost/index.html');
    assert.equal((await targets(app.port)).filter((x) => x.type === 'page').length, 1);
  });

  await t.test('a task command opens the settings window once', async () => {
    assert.deepEqual(await main.call('open_settings'), { ok: true, value: null });
    await pageTarget(app.port, 'app://localhost/settings.html');
    await waitFor(async () => desk.probe('state', SETTINGS) === 'viewable', { what: 'the settings window' });
    assert.deepEqual(await main.call('open_settings'), { ok: true, value: null });
    const pages = (await targets(app.port)).filter((x) => x.url.includes('settings.html'));
    assert.equal(pages.length, 1);
  });

  await t.test('closing the main window hides it and keeps its page', async () => {
    const before = (await targets(app.port)).find((x) => x.url.includes('index.html')).id;
    await main.eval('window.__marker = 42');
    await desk.closeWindow(MAIN, async () => desk.probe('state', MAIN) === 'hidden');
    assert.equal(app.proc.exitCode, null);
    const after = (await targets(app.port)).find((x) => x.url.includes('index.html')).id;
    assert.equal(after, before);
    assert.equal(await main.eval('window.__marker'), 42);
  });

  await t.test('a left click on the tray icon shows it again, a second hides it', async () => {
    const [x, y] = desk.probe('tray', MAIN).split(' ');
    desk.xdotool('mousemove', x, y, 'click', '1');
    await waitFor(async () => desk.probe('state', MAIN) === 'viewable', { what: 'the main window to show' });
    // Past the double-click interval, so that the second click is a click of its own.
    await new Promise((r) => setTimeout(r, 800));
    desk.xdotool('mousemove', x, y, 'click', '1');
    await waitFor(async () => desk.probe('state', MAIN) === 'hidden', { what: 'the main window to hide' });
  });

  await t.test('the settings window really closes', async () => {
    await desk.closeWindow(SETTINGS, async () => desk.probe('state', SETTINGS) === 'none');
    await waitFor(async () => !(await targets(app.port)).some((x) => x.url.includes('settings.html')), {
      what: 'the settings page to go',
    });
  });

  await t.test('a call with a wrong invoke key gets no answer and reaches no command', async () => {
    // A second channel on the page's transport, speaking to the bridge without the key.
    const answered = await main.eval(`new Promise((resolve) => {
      new QWebChannel(qt.webChannelTransport, (ch) => {
        let got = false;
        ch.objects.bridge.replied.connect(() => { got = true; });
        ch.objects.bridge.invoke('0000000000000000000a', 9001, 'open_settings', '{}');
        setTimeout(() => resolve(got), 1500);
      });
    })`);
    assert.equal(answered, false);
    assert.ok(!(await targets(app.port)).some((x) => x.url.includes('settings.html')), 'no settings window');
    assert.match(app.stderr, /invoke key mismatch: the call of `open_settings` was dropped/);
  });

  await t.test('"Zakończ" in the tray menu ends the program with 0', async () => {
    main.close();
    const [x, y] = desk.probe('tray', MAIN).split(' ');
    // The menu opens on a right click; its last item is chosen from the keyboard. A busy machine
    // may open the menu late, so a person would try again.
    let exit;
    for (let attempt = 0; attempt < 4 && !exit; attempt++) {
      desk.xdotool('mousemove', x, y, 'click', '3');
      await new Promise((r) => setTimeout(r, 700));
      desk.xdotool('key', 'Up', 'Return');
      exit = await Promise.race([app.exited, new Promise((r) => setTimeout(() => r(null), 4000))]);
      if (!exit) desk.xdotool('key', 'Escape');
    }
    assert.ok(exit, 'the program did not end');
    assert.equal(exit.code, 0);
  });
});
