// Both windows open over one program: the settings window follows every change of the pairing
// made in the main window, told by the program's event, while the main window goes on as alone.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { serveWeb, launch, openPage } from './harness.mjs';
import { openSettings, baseAnswers, settle, calls, closeAll, CLOUD_PAIRED, CLOUD_UNPAIRED } from './settings_support.mjs';

let web, browser;
before(async () => {
  web = await serveWeb();
  browser = await launch();
});
afterEach(closeAll);
after(async () => {
  await browser?.close();
  await web?.close();
});

const CLINIC = CLOUD_PAIRED.identity;
const NOT_PAIRED_TIP = 'Najpierw połącz integrator z lecznicą w oknie głównym.';

// The program as far as the pairing goes: one state for both windows, a code the panel confirms,
// and, as the program does, the pairing's event to every open window before the command answers.
// Whatever else the pages ask is answered as at any start.
function pairingProgram() {
  const windows = [];
  const state = { paired: false, confirmed: false };
  const tell = () => Promise.all(windows.map((w) => w.fire('cloud:pairing', null)));
  const status = () => (state.paired ? CLOUD_PAIRED : CLOUD_UNPAIRED);
  const commands = {
    cloud_status: () => status(),
    cloud_request_pairing: () => ({ code: 'ORL-4K7RM-92XQD', expiresAt: '2030-01-02T10:15:00Z' }),
    cloud_poll_pairing: async () => {
      if (!state.confirmed) return { status: 'pending', identity: null };
      state.paired = true;
      await tell();
      return { status: 'paired', identity: CLINIC };
    },
    cloud_pair_with_code: async () => {
      state.paired = true;
      await tell();
      return CLINIC;
    },
    cloud_unpair: async () => {
      state.paired = false;
      await tell();
      return status();
    },
  };
  const startup = baseAnswers({ present: true });
  const answer = async (cmd) => (cmd in commands ? { ok: await commands[cmd]() } : startup[cmd] || { err: `no answer for ${cmd}` });
  return { windows, state, answer };
}

// What the settings window shows of the pairing, as `refreshCloud` draws it.
const sendButton = (page) => page.locator('#btnSend').evaluate((b) => ({ disabled: b.disabled, title: b.title }));
const pairedSend = { disabled: false, title: 'Wyślij do lecznicy ' + CLINIC.organizationName };
const unpairedSend = { disabled: true, title: NOT_PAIRED_TIP };

// Waits until the settings window shows `want`, with nothing done in that window.
async function follows(settings, want) {
  await settings.waitForFunction(([d, t]) => {
    const b = document.getElementById('btnSend');
    return b.disabled === d && b.title === t;
  }, [want.disabled, want.title]);
  assert.deepEqual(await sendButton(settings), want);
}

const mainMsg = (page) => page.locator('#hubMsg').textContent();

test('the open settings window follows a pairing and an unpairing made in the main window', async () => {
  const program = pairingProgram();
  const main = await openPage(browser, web.url, 'index.html', { program: program.answer, clock: true });
  const settings = await openSettings(browser, web.url, { program: program.answer });
  program.windows.push(main, settings);
  await main.waitForFunction(() => document.getElementById('hubPill').textContent === 'Niepołączony');
  await follows(settings, unpairedSend);
  assert.equal(await settings.locator('#btnSend').isVisible(), true);

  // A code shown in the main window and confirmed in the panel: the main window's poll saves it.
  await main.click('#pairTabShow');
  await main.click('#btnPairNew');
  await main.waitForFunction(() => document.getElementById('pairShowCode').textContent === 'ORL-4K7RM-92XQD');
  program.state.confirmed = true;
  await main.clock.runFor(2000);
  await follows(settings, pairedSend);
  assert.equal(await settings.locator('#apiShown').textContent(), 'api.orlenta.pl');
  await main.waitForFunction(() => document.getElementById('hubPill').textContent === 'Połączono');
  assert.equal(await mainMsg(main), 'Połączono z lecznicą Przychodnia Pod Lipą.');

  // Unpaired in the main window; its own message stays, as the event is not the main page's.
  main.once('dialog', (d) => d.accept());
  const mainStatuses = (await calls(main, 'cloud_status')).length;
  await main.click('#btnUnpair');
  await follows(settings, unpairedSend);
  await main.waitForFunction(() => document.getElementById('hubMsg').textContent === 'Odłączono.');
  await settle(main);
  assert.equal(await mainMsg(main), 'Odłączono.');
  assert.equal((await calls(main, 'cloud_status')).length, mainStatuses);

  // Paired again with a code typed in the main window.
  await main.click('#pairTabCode');
  await main.fill('#pairCode', 'ORL-4K7RM-92XQD');
  await main.click('#btnPairSubmit');
  await follows(settings, pairedSend);

  // The settings window asked for nothing but the status, once per change and once at its start.
  const asked = (await settings.mockCalls()).map((c) => c.cmd).filter((c) => c.startsWith('cloud_'));
  assert.deepEqual(asked, ['cloud_status', 'cloud_status', 'cloud_status', 'cloud_status']);
  assert.deepEqual([main.pageErrors, settings.pageErrors], [[], []]);
  await main.context().close();
});
