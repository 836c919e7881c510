// The real program under Xvfb with a tray host, driven from outside: through the DevTools
// protocol for its pages and through X for its windows and tray icon.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { BUILD, Desktop, eventually, scaled } from './harness.mjs';
import { Page, pageTarget, targets } from './cdp.mjs';

const MAIN = 'Integrator Orlenta';
const SETTINGS = 'Ustawienia: Integrator Orlenta';

test('the shell: bridge, windows, tray and quitting', { timeout: scaled(180000) }, async (t) => {
  const desk = await Desktop.start();
  after(() => desk.stop());
  const app = await desk.startApp();
  const main = await (await Page.connect(await pageTarget(app.port, 'app://localhost/index.html'))).ready();

  await t.test('an unpaired computer shows its main window at start', async () => {
    await eventually(async () => desk.probe('state', MAIN) === 'viewable', { what: 'the main window' });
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
      ['failed_total', 'last_error', 'last_number', 'last_trace', 'message', 'printed_total', 'socket', 'state',
        'warnings']);
    assert.ok(['off', 'unpaired'].includes(status.value.state), status.value.state);
    assert.deepEqual(await main.call('test_connection', {}), {
      ok: false,
      value: 'invalid args `conn` for command `test_connection`: command test_connection missing required key conn',
    });
    assert.deepEqual(await main.call('Fiscal_status'), { ok: false, value: 'Command Fiscal_status not found' });
  });

  await t.test('pages cannot leave the program origin or open windows', async () => {
    // A window the program refuses is closed again at once; one it took would stay open.
    await main.eval("window.__opened = window.open('app://localhost/settings.html'); true");
    await eventually(() => main.eval('window.__opened.closed'), { what: 'the refused window to close' });
    // A refused navigation stops loading without the page ever being replaced.
    await main.send('Page.enable');
    await main.eval("location.href = 'http://127.0.0.1:9/'; true");
    await eventually(async () => main.events.some((e) => e.method === 'Page.frameStoppedLoading'), {
      what: 'the navigation to end',
    });
    await main.send('Page.disable');
    assert.deepEqual(main.events.filter((e) => e.method === 'Page.frameNavigated'), []);
    assert.equal(await main.eval('location.href'), 'app://localhost/index.html');
    assert.equal((await targets(app.port)).filter((x) => x.type === 'page').length, 1);
  });

  await t.test('a task command opens the settings window once', async () => {
    assert.deepEqual(await main.call('open_settings'), { ok: true, value: null });
    await pageTarget(app.port, 'app://localhost/settings.html');
    await eventually(async () => desk.probe('state', SETTINGS) === 'viewable', { what: 'the settings window' });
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
    await eventually(async () => desk.probe('state', MAIN) === 'viewable', { what: 'the main window to show' });
    // Past the double-click interval, so that the second click is a click of its own.
    await new Promise((r) => setTimeout(r, 800));
    desk.xdotool('mousemove', x, y, 'click', '1');
    await eventually(async () => desk.probe('state', MAIN) === 'hidden', { what: 'the main window to hide' });
  });

  await t.test('the settings window really closes', async () => {
    await desk.closeWindow(SETTINGS, async () => desk.probe('state', SETTINGS) === 'none');
    await eventually(async () => !(await targets(app.port)).some((x) => x.url.includes('settings.html')), {
      what: 'the settings page to go',
    });
  });

  await t.test('a call with a wrong invoke key gets no answer and reaches no command', async () => {
    // A second channel on the page's transport, speaking to the bridge without the key; it keeps
    // the numbers of the answers it hears. (It takes the transport over: the page's own channel
    // hears nothing from here on.)
    await main.eval(`new Promise((resolve) => {
      new QWebChannel(qt.webChannelTransport, (ch) => {
        window.__keyless = ch.objects.bridge;
        window.__heard = [];
        ch.objects.bridge.replied.connect((id) => window.__heard.push(id));
        ch.objects.bridge.invoke('0000000000000000000a', 9001, 'open_settings', '{}');
        resolve(true);
      });
    })`);
    await eventually(async () => /invoke key mismatch: the call of `open_settings` was dropped/.test(app.stderr), {
      what: 'the dropped call in the log',
    });
    // The channel answers a method call once the bridge has dealt with it: the answer to a later
    // call comes after any answer to the first.
    const heard = await main.eval(`new Promise((resolve) =>
      window.__keyless.invoke('0000000000000000000a', 9002, 'fiscal_status', '{}', () => resolve(window.__heard)))`);
    assert.deepEqual(heard, []);
    assert.ok(!(await targets(app.port)).some((x) => x.url.includes('settings.html')), 'no settings window');
    // The channel does hear answers: the one to a call the page makes with its key.
    await main.eval("invoke('fiscal_status'); true");
    await eventually(() => main.eval('window.__heard.length === 1'), { what: 'the answer to a call with the key' });
  });

  await t.test('"Zakończ" in the tray menu ends the program with 0', async () => {
    main.close();
    const [x, y] = desk.probe('tray', MAIN).split(' ');
    // The menu opens on a right click; its last item is chosen from the keyboard once it shows.
    // A click or a key may still be lost on its way, so a person would try again.
    let exit;
    for (let attempt = 0; attempt < 4 && !exit; attempt++) {
      desk.xdotool('mousemove', x, y, 'click', '3');
      const shown = await eventually(async () => desk.probe('menu', MAIN) === 'viewable', { limit: 15000, what: 'the tray menu' })
        .catch(() => false);
      if (!shown) continue;
      desk.xdotool('key', 'Up', 'Return');
      exit = await eventually(app.exited, { limit: 20000, what: 'the program to end' }).catch(() => null);
      if (!exit) desk.xdotool('key', 'Escape');
    }
    assert.ok(exit, 'the program did not end');
    assert.equal(exit.code, 0);
  });
});
