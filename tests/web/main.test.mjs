// The main window's page: the drawn cloud status, pairing by a typed code and by a shown code
// with its poll, unpairing, revocation, the settings button, and the look at the window size.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serveWeb, launch, openPage, screenshot, scrollsAsAWhole, readStatic, expectedStatic } from './harness.mjs';

const UNPAIRED = { paired: false, online: false, identity: null };
const CLINIC = { organizationName: 'Przychodnia Pod Lipami', locationName: 'Gabinet przy Długiej' };
const PAIRED = { paired: true, online: true, identity: CLINIC };
const EXPIRES = '2030-01-02T10:15:00Z';
const CODE = { code: 'ORL-4K7RM-92XQD', expiresAt: EXPIRES };
const MARKUP = '<img src=x id=injected onerror="window.__hit=1"><b>Blad</b>';

let web, browser;
before(async () => {
  web = await serveWeb();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await web?.close();
});

// Opens the main page and waits for its first cloud status to be asked and answered.
async function open(answers, options = {}) {
  const page = await openPage(browser, web.url, 'index.html', { answers, ...options });
  await page.waitForFunction(() => window.__mock.calls.some((c) => c.cmd === 'cloud_status'));
  await flush(page);
  return page;
}

// Command answers of the mock settle in microtasks; one more round trip lets them all run.
const flush = (page) => page.evaluate(() => Promise.resolve());

function view(page) {
  return page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    return {
      unpaired: !el('paneUnpaired').hidden,
      paired: !el('panePaired').hidden,
      pill: el('hubPill').textContent,
      pillClass: el('hubPill').className,
      org: el('pairedOrg').textContent,
      loc: el('pairedLoc').textContent,
      msg: el('hubMsg').textContent,
      msgClass: el('hubMsg').className,
      code: el('pairCode').value,
      shown: el('pairShowCode').textContent,
      codePane: !el('pairPaneCode').hidden,
      showPane: !el('pairPaneShow').hidden,
      tabs: [el('pairTabCode').getAttribute('aria-selected'), el('pairTabShow').getAttribute('aria-selected')],
    };
  });
}

const calls = async (page, cmd) => (await page.mockCalls()).filter((c) => c.cmd === cmd);
const focus = (page) => page.evaluate(() => window.dispatchEvent(new Event('focus')));
// The time of day the clinic reads, in the computer's time zone.
const localTime = (page, iso) => page.evaluate((t) => new Date(t).toLocaleTimeString('pl-PL'), iso);

async function typeCode(page, text) {
  await page.fill('#pairCode', text);
  await page.click('#btnPairSubmit');
  await flush(page);
}

// The page as it stands before its first status arrives: texts, attributes and states.
const STATIC = [
  ['html', 'lang', 'pl'],
  ['title', 'text', 'Integrator Orlenta'],
  ['link[rel="icon"]', 'href', 'fav.svg'],
  ['body', 'class', 'hub'],
  ['#hubPill', 'text', 'Sprawdzam…'],
  ['#hubPill', 'class', 'pill'],
  ['#btnSettings', 'class', 'icon-btn'],
  ['#btnSettings', 'title', 'Ustawienia'],
  ['#btnSettings', 'aria-label', 'Ustawienia'],
  ['#btnSettings svg', 'viewBox', '0 0 24 24'],
  ['#btnSettings svg', 'fill', 'none'],
  ['#btnSettings svg', 'stroke', 'currentColor'],
  ['#btnSettings svg', 'stroke-width', '1.8'],
  ['img.logo.only-light', 'src', 'logo.svg'],
  ['img.logo.only-light', 'alt', 'Orlenta'],
  ['img.logo.only-dark', 'src', 'logo-dark.svg'],
  ['img.logo.only-dark', 'alt', 'Orlenta'],
  ['.hub-main > .app', 'text', 'Integrator'],
  ['#paneUnpaired', 'hidden', true],
  ['#paneUnpaired', 'class', 'card'],
  ['#paneUnpaired .seg', 'class', 'seg inline-seg'],
  ['#paneUnpaired .seg', 'role', 'tablist'],
  ['#pairTabCode', 'text', 'Mam kod'],
  ['#pairTabCode', 'role', 'tab'],
  ['#pairTabCode', 'aria-selected', 'true'],
  ['#pairTabShow', 'text', 'Pokaż kod'],
  ['#pairTabShow', 'aria-selected', 'false'],
  ['#pairPaneCode', 'hidden', false],
  ['#pairCode', 'value', ''],
  ['#pairCode', 'placeholder', 'ORL-4K7RM-92XQD'],
  ['#pairCode', 'autocomplete', 'off'],
  ['#pairCode', 'spellcheck', 'false'],
  ['#btnPairSubmit', 'text', 'Połącz z lecznicą'],
  ['#btnPairSubmit', 'class', 'primary wide'],
  ['#pairPaneShow', 'hidden', true],
  ['#pairShowCode', 'text', '…'],
  ['#pairShowCode', 'class', 'bigcode'],
  ['#btnPairNew', 'text', 'Wygeneruj kod'],
  ['#btnPairNew', 'class', 'wide'],
  ['#panePaired', 'hidden', true],
  ['#panePaired', 'class', 'card paired'],
  ['#panePaired .lead', 'text', 'Ten komputer należy do lecznicy'],
  ['#pairedOrg', 'text', '…'],
  ['#pairedLoc', 'text', '…'],
  ['#btnUnpair', 'text', 'Odłącz od lecznicy'],
  ['#btnUnpair', 'class', 'ghost small'],
  ['#hubMsg', 'text', ''],
  ['#hubMsg', 'class', 'msg'],
];

test('the fixed texts, attributes and first states of the page', async () => {
  const page = await openPage(browser, web.url, 'index.html', { answers: { cloud_status: { hold: true } } });
  assert.deepEqual(await readStatic(page, STATIC), expectedStatic(STATIC));
  await page.context().close();
});

test('each cloud status draws one card and the pill', async () => {
  const cases = [
    { name: 'paired and online', status: PAIRED,
      want: { unpaired: false, paired: true, pill: 'Połączono', pillClass: 'pill ok', org: CLINIC.organizationName, loc: CLINIC.locationName } },
    { name: 'paired without connection', status: { ...PAIRED, online: false },
      want: { unpaired: false, paired: true, pill: 'Bez łączności', pillClass: 'pill err', org: CLINIC.organizationName, loc: CLINIC.locationName } },
    { name: 'paired without an identity', status: { paired: true, online: true, identity: null },
      want: { unpaired: false, paired: true, pill: 'Połączono', pillClass: 'pill ok', org: '…', loc: '' } },
    { name: 'paired without a location', status: { paired: true, online: true, identity: { organizationName: 'Vet' } },
      want: { unpaired: false, paired: true, pill: 'Połączono', pillClass: 'pill ok', org: 'Vet', loc: '' } },
    { name: 'unpaired', status: UNPAIRED,
      want: { unpaired: true, paired: false, pill: 'Niepołączony', pillClass: 'pill' } },
  ];
  for (const c of cases) {
    const page = await open({ cloud_status: { ok: c.status } });
    const v = await view(page);
    for (const [k, want] of Object.entries(c.want)) assert.equal(v[k], want, `${c.name}: ${k}`);
    assert.deepEqual(page.pageErrors, [], c.name);
    await page.context().close();
  }
});

test('a failed first status leaves both cards hidden and shows the error; focus tries again', async () => {
  const page = await open({ cloud_status: [{ err: 'Blad watku: x' }, { ok: UNPAIRED }] });
  let v = await view(page);
  assert.deepEqual([v.unpaired, v.paired, v.pill, v.msg, v.msgClass], [false, false, 'Sprawdzam…', 'Blad watku: x', 'msg err']);
  await focus(page);
  await flush(page);
  v = await view(page);
  assert.deepEqual([v.unpaired, v.pill, v.msg, v.msgClass], [true, 'Niepołączony', '', 'msg']);
  await page.context().close();
});

test('a typed code must have 8 characters after trimming and is sent trimmed', async () => {
  const cases = [
    { typed: 'ORL-4K7', sent: null },
    { typed: '        ', sent: null },
    { typed: '   ORL-4K7R  ', sent: 'ORL-4K7R' },
  ];
  for (const c of cases) {
    const page = await open({ cloud_status: { ok: UNPAIRED }, cloud_pair_with_code: { hold: true } });
    await typeCode(page, c.typed);
    const sent = (await calls(page, 'cloud_pair_with_code')).map((x) => x.args);
    const v = await view(page);
    if (c.sent === null) {
      assert.deepEqual(sent, [], JSON.stringify(c.typed));
      assert.deepEqual([v.msg, v.msgClass], ['Wpisz kod z panelu.', 'msg err']);
    } else {
      assert.deepEqual(sent, [{ code: c.sent }]);
      assert.deepEqual([v.msg, v.msgClass], ['Łączę…', 'msg']);
    }
    await page.context().close();
  }
});

test('pairing by code: success shows the clinic and keeps the message; failure keeps the code', async () => {
  const page = await open({
    cloud_status: [{ ok: UNPAIRED }, { ok: PAIRED }],
    cloud_pair_with_code: [{ err: 'Kod nieprawidlowy' }, { ok: CLINIC }],
  });
  await typeCode(page, 'ORL-4K7RM-92XQD');
  let v = await view(page);
  assert.deepEqual([v.msg, v.msgClass, v.code, v.unpaired], ['Kod nieprawidlowy', 'msg err', 'ORL-4K7RM-92XQD', true]);

  await page.click('#btnPairSubmit');
  await flush(page);
  v = await view(page);
  assert.deepEqual([v.msg, v.msgClass, v.code], ['Połączono z lecznicą Przychodnia Pod Lipami.', 'msg ok', '']);
  assert.deepEqual([v.unpaired, v.paired, v.pill], [false, true, 'Połączono']);
  assert.equal((await calls(page, 'cloud_status')).length, 2);
  await page.context().close();
});

test('a shown code is polled every 2 s until the panel confirms it', async () => {
  const page = await open({
    cloud_status: [{ ok: UNPAIRED }, { ok: PAIRED }],
    cloud_request_pairing: { ok: CODE },
    cloud_poll_pairing: [{ ok: { status: 'pending', identity: null } }, { ok: { status: 'paired', identity: CLINIC } }],
  }, { clock: true });
  await page.click('#pairTabShow');
  let v = await view(page);
  assert.deepEqual([v.codePane, v.showPane, v.tabs, v.shown], [false, true, ['false', 'true'], '…']);
  assert.equal((await calls(page, 'cloud_request_pairing')).length, 0, 'switching the tab starts nothing');

  await page.click('#btnPairNew');
  await flush(page);
  const expiry = `Zatwierdź w panelu. Kod ważny do ${await localTime(page, EXPIRES)}.`;
  v = await view(page);
  assert.deepEqual([v.shown, v.msg, v.msgClass], ['ORL-4K7RM-92XQD', expiry, 'msg']);
  assert.equal((await calls(page, 'cloud_poll_pairing')).length, 0);

  await page.clock.runFor(2000);
  await flush(page);
  assert.equal((await calls(page, 'cloud_poll_pairing')).length, 1);
  assert.equal((await view(page)).msg, expiry, 'pending changes nothing');

  await page.clock.runFor(2000);
  await flush(page);
  v = await view(page);
  assert.deepEqual([v.msg, v.msgClass, v.paired, v.pill], ['Połączono z lecznicą Przychodnia Pod Lipami.', 'msg ok', true, 'Połączono']);

  await page.clock.runFor(10000);
  await flush(page);
  assert.equal((await calls(page, 'cloud_poll_pairing')).length, 2, 'no poll after pairing');
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test('the code\'s expiry is a Polish time of day whatever the computer\'s locale', async () => {
  const cases = [
    ['2030-01-02T09:22:42Z', '09:22:42'],
    ['2030-01-02T21:05:07Z', '21:05:07'],
    ['2030-01-02T00:00:05+01:00', '23:00:05'],
    ['2030-01-02T00:00:00Z', '00:00:00'],
    ['not a date', '…'],
  ];
  for (const [expiresAt, until] of cases) {
    const page = await open({
      cloud_status: { ok: UNPAIRED },
      cloud_request_pairing: { ok: { code: 'ORL-4K7RM-92XQD', expiresAt } },
      cloud_poll_pairing: { ok: { status: 'pending', identity: null } },
    }, { locale: 'en-US', timezoneId: 'UTC', clock: true });
    // The browser's own form here is the 12-hour clock.
    assert.equal(await page.evaluate(() => new Date('2030-01-02T21:05:07Z').toLocaleTimeString()), '9:05:07 PM');
    await page.click('#pairTabShow');
    await page.click('#btnPairNew');
    await flush(page);
    assert.equal((await view(page)).msg, `Zatwierdź w panelu. Kod ważny do ${until}.`, expiresAt);
    assert.deepEqual(page.pageErrors, []);
    await page.context().close();
  }
});

test('the poll ends on expired, rejected and failure, each with its message', async () => {
  const cases = [
    { answer: { ok: { status: 'expired', identity: null } }, msg: 'Kod wygasł. Wygeneruj nowy.' },
    { answer: { ok: { status: 'rejected', identity: null } }, msg: 'Kod wygasł. Wygeneruj nowy.' },
    { answer: { err: 'Blad watku: <b>x</b>' }, msg: 'Blad watku: <b>x</b>' },
  ];
  for (const c of cases) {
    const page = await open({
      cloud_status: { ok: UNPAIRED }, cloud_request_pairing: { ok: CODE }, cloud_poll_pairing: c.answer,
    }, { clock: true });
    await page.click('#pairTabShow');
    await page.click('#btnPairNew');
    await flush(page);
    await page.clock.runFor(2000);
    await flush(page);
    let v = await view(page);
    assert.deepEqual([v.msg, v.msgClass], [c.msg, 'msg err']);
    await page.clock.runFor(10000);
    await flush(page);
    assert.equal((await calls(page, 'cloud_poll_pairing')).length, 1, c.msg);

    // A new code starts a new poll.
    await page.click('#btnPairNew');
    await flush(page);
    await page.clock.runFor(2000);
    await flush(page);
    assert.equal((await calls(page, 'cloud_poll_pairing')).length, 2);
    await page.context().close();
  }
});

test('a failed code request shows its error and starts no poll', async () => {
  const page = await open({ cloud_status: { ok: UNPAIRED }, cloud_request_pairing: { err: 'Brak polaczenia z serwerem' } }, { clock: true });
  await page.click('#pairTabShow');
  await page.click('#btnPairNew');
  await flush(page);
  const v = await view(page);
  assert.deepEqual([v.msg, v.msgClass, v.shown], ['Brak polaczenia z serwerem', 'msg err', '…']);
  await page.clock.runFor(6000);
  assert.equal((await calls(page, 'cloud_poll_pairing')).length, 0);
  await page.context().close();
});

test('"Mam kod" stops the poll; "Pokaż kod" again shows the old code without polling', async () => {
  const page = await open({
    cloud_status: { ok: UNPAIRED }, cloud_request_pairing: { ok: CODE },
    cloud_poll_pairing: { ok: { status: 'pending', identity: null } },
  }, { clock: true });
  await page.click('#pairTabShow');
  await page.click('#btnPairNew');
  await flush(page);
  await page.clock.runFor(4000);
  await flush(page);
  assert.equal((await calls(page, 'cloud_poll_pairing')).length, 2);

  await page.click('#pairTabCode');
  let v = await view(page);
  assert.deepEqual([v.codePane, v.showPane, v.tabs], [true, false, ['true', 'false']]);
  await page.clock.runFor(10000);
  await page.click('#pairTabShow');
  await page.clock.runFor(10000);
  await flush(page);
  v = await view(page);
  assert.equal(v.shown, 'ORL-4K7RM-92XQD');
  assert.equal((await calls(page, 'cloud_poll_pairing')).length, 2);
  await page.context().close();
});

test('a new code replaces the poll, and a late answer of the old poll does not end the new one', async () => {
  const page = await open({
    cloud_status: { ok: UNPAIRED },
    cloud_request_pairing: [{ ok: CODE }, { ok: { code: 'ORL-NEW00-00000', expiresAt: EXPIRES } }],
    cloud_poll_pairing: [{ hold: true }, { ok: { status: 'pending', identity: null } }],
  }, { clock: true });
  await page.click('#pairTabShow');
  await page.click('#btnPairNew');
  await flush(page);
  await page.clock.runFor(2000);
  await page.click('#btnPairNew');
  await flush(page);
  assert.equal((await view(page)).shown, 'ORL-NEW00-00000');

  await page.release('cloud_poll_pairing', { ok: { status: 'expired', identity: null } });
  await flush(page);
  assert.notEqual((await view(page)).msg, 'Kod wygasł. Wygeneruj nowy.');

  await page.clock.runFor(4000);
  await flush(page);
  assert.equal((await calls(page, 'cloud_poll_pairing')).length, 3, 'one poll per tick, still running');
  await page.context().close();
});

test('a paired status drawn during the poll ends it', async () => {
  const page = await open({
    cloud_status: [{ ok: UNPAIRED }, { ok: PAIRED }], cloud_request_pairing: { ok: CODE },
    cloud_poll_pairing: { ok: { status: 'pending', identity: null } },
  }, { clock: true });
  await page.click('#pairTabShow');
  await page.click('#btnPairNew');
  await flush(page);
  await page.clock.runFor(2000);
  await focus(page);
  await flush(page);
  assert.equal((await view(page)).paired, true);
  await page.clock.runFor(10000);
  assert.equal((await calls(page, 'cloud_poll_pairing')).length, 1);
  await page.context().close();
});

test('two presses of "Wygeneruj kod" answered later still leave one poll', async () => {
  const page = await open({
    cloud_status: { ok: UNPAIRED }, cloud_request_pairing: { hold: true },
    cloud_poll_pairing: { ok: { status: 'pending', identity: null } },
  }, { clock: true });
  await page.click('#pairTabShow');
  await page.click('#btnPairNew');
  await page.click('#btnPairNew');
  await page.release('cloud_request_pairing', { ok: CODE });
  await page.release('cloud_request_pairing', { ok: CODE });
  await flush(page);
  await page.clock.runFor(6000);
  await flush(page);
  assert.equal((await calls(page, 'cloud_poll_pairing')).length, 3);
  await page.context().close();
});

test('focus redraws the status: unpaired empties the message, paired keeps it', async () => {
  const page = await open({
    cloud_status: { ok: UNPAIRED }, cloud_request_pairing: { ok: CODE }, cloud_poll_pairing: { hold: true },
  }, { clock: true });
  await page.click('#pairTabShow');
  await page.click('#btnPairNew');
  await flush(page);
  assert.match((await view(page)).msg, /^Zatwierdź w panelu/);
  await focus(page);
  await flush(page);
  let v = await view(page);
  assert.deepEqual([v.msg, v.msgClass, v.showPane, v.shown], ['', 'msg', true, 'ORL-4K7RM-92XQD']);

  await page.setAnswer('cloud_status', { ok: PAIRED });
  await page.evaluate(() => setMsg($('hubMsg'), 'zostaje', 'ok'));
  await focus(page);
  await flush(page);
  v = await view(page);
  assert.deepEqual([v.paired, v.msg, v.msgClass], [true, 'zostaje', 'msg ok']);
  await page.context().close();
});

test('"cloud:changed" redraws the status and shows a text payload; other payloads are harmless', async () => {
  const revoked = 'Urzadzenie zostalo wyrejestrowane w panelu.';
  const payloads = [revoked, MARKUP, null, undefined, 42, { text: revoked }, ['x'], true];
  for (const payload of payloads) {
    const page = await open({ cloud_status: [{ ok: PAIRED }, { ok: UNPAIRED }] });
    await page.evaluate(() => setMsg($('hubMsg'), 'stare', 'ok'));
    await page.fire('cloud:changed', payload);
    await flush(page);
    const v = await view(page);
    const name = JSON.stringify(payload) ?? 'undefined';
    assert.deepEqual([v.unpaired, v.paired, v.pill], [true, false, 'Niepołączony'], name);
    if (typeof payload === 'string') assert.deepEqual([v.msg, v.msgClass], [payload, 'msg err'], name);
    else assert.deepEqual([v.msg, v.msgClass], ['', 'msg'], name);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#injected, #hubMsg *').length), 0, name);
    assert.deepEqual(page.pageErrors, [], name);
    await page.context().close();
  }
});

test('the revocation text stays until the next unpaired status is drawn', async () => {
  const page = await open({ cloud_status: [{ ok: PAIRED }, { ok: UNPAIRED }] });
  await page.fire('cloud:changed', 'Urzadzenie zostalo wyrejestrowane w panelu.');
  await flush(page);
  assert.equal((await view(page)).msg, 'Urzadzenie zostalo wyrejestrowane w panelu.');
  await focus(page);
  await flush(page);
  assert.equal((await view(page)).msg, '');
  await page.context().close();
});

test('command errors are shown unchanged as text, never as markup', async () => {
  const page = await open({
    cloud_status: { ok: UNPAIRED }, cloud_pair_with_code: { err: MARKUP }, open_settings: { err: MARKUP },
  });
  for (const act of [() => typeCode(page, 'ORL-4K7RM-92XQD'), () => page.click('#btnSettings')]) {
    await page.evaluate(() => setMsg($('hubMsg'), '', ''));
    await act();
    await flush(page);
    const v = await view(page);
    assert.deepEqual([v.msg, v.msgClass], [MARKUP, 'msg err']);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#injected, #hubMsg *').length + (window.__hit || 0)), 0);
  }
  await page.context().close();
});

test('unpairing asks first; cancel does nothing, OK unpairs and says so', async () => {
  const page = await open({
    cloud_status: { ok: PAIRED },
    cloud_unpair: [{ err: 'Blad watku: siec' }, { ok: UNPAIRED }],
  });
  const questions = [];
  const answerWith = (accept) => page.once('dialog', (d) => {
    questions.push([d.type(), d.message()]);
    accept ? d.accept() : d.dismiss();
  });

  answerWith(false);
  await page.click('#btnUnpair');
  await flush(page);
  assert.deepEqual(await calls(page, 'cloud_unpair'), []);
  let v = await view(page);
  assert.deepEqual([v.paired, v.msg], [true, '']);

  answerWith(true);
  await page.click('#btnUnpair');
  await flush(page);
  v = await view(page);
  assert.deepEqual([v.paired, v.pill, v.msg, v.msgClass], [true, 'Połączono', 'Blad watku: siec', 'msg err']);

  answerWith(true);
  await page.click('#btnUnpair');
  await flush(page);
  v = await view(page);
  assert.deepEqual([v.unpaired, v.paired, v.pill, v.msg, v.msgClass], [true, false, 'Niepołączony', 'Odłączono.', 'msg']);
  assert.deepEqual(questions, Array(3).fill(['confirm', 'Odłączyć ten komputer od lecznicy? Klucz urządzenia zostanie skasowany.']));
  await page.context().close();
});

test('unpairing shows "Odłączam…" while the command runs', async () => {
  const page = await open({ cloud_status: { ok: PAIRED }, cloud_unpair: { hold: true } });
  page.once('dialog', (d) => d.accept());
  await page.click('#btnUnpair');
  await flush(page);
  assert.deepEqual([(await view(page)).msg, (await view(page)).msgClass], ['Odłączam…', 'msg']);
  await page.release('cloud_unpair', { ok: UNPAIRED });
  await flush(page);
  assert.equal((await view(page)).msg, 'Odłączono.');
  await page.context().close();
});

test('the gear button opens the settings window; its failure is shown', async () => {
  const page = await open({
    cloud_status: { ok: PAIRED },
    open_settings: [{ ok: null }, { err: 'Nie moge otworzyc ustawien: brak' }],
  });
  assert.deepEqual(await page.evaluate(() => {
    const b = document.getElementById('btnSettings');
    return [b.title, b.getAttribute('aria-label')];
  }), ['Ustawienia', 'Ustawienia']);
  await page.click('#btnSettings');
  await flush(page);
  assert.deepEqual((await calls(page, 'open_settings')).map((c) => c.args), [null]);
  assert.equal((await view(page)).msg, '');
  await page.click('#btnSettings');
  await flush(page);
  const v = await view(page);
  assert.deepEqual([v.msg, v.msgClass], ['Nie moge otworzyc ustawien: brak', 'msg err']);
  await page.context().close();
});

test('the page fits 420 × 380 in both schemes without scrolling', async () => {
  const paired = { paired: true, online: true,
    identity: { organizationName: 'Przychodnia Weterynaryjna „Pod Lipami” Sp. z o.o.', locationName: 'Gabinet przy ul. Długiej 12' } };
  for (const scheme of ['light', 'dark']) {
    for (const [name, status] of [['unpaired', UNPAIRED], ['paired', paired]]) {
      const page = await open({ cloud_status: { ok: status } }, { colorScheme: scheme });
      await page.waitForFunction(() => [...document.images].every((i) => i.complete && i.naturalWidth > 0));
      const logos = await page.evaluate(() => [...document.querySelectorAll('.logo')]
        .filter((i) => getComputedStyle(i).display !== 'none').map((i) => i.getAttribute('src')));
      assert.deepEqual(logos, [scheme === 'dark' ? 'logo-dark.svg' : 'logo.svg']);
      assert.equal(await scrollsAsAWhole(page), false, `${name} ${scheme}`);
      await screenshot(page, `main-${name}-${scheme}`);
      await page.context().close();
    }
  }
});

test('the tallest unpaired state still fits: a shown code and a two-line error', async () => {
  const long = 'Blad watku: nie udalo sie polaczyc z serwerem uslugi, sprawdz polaczenie z internetem i sprobuj ponownie';
  const page = await open({ cloud_status: { ok: UNPAIRED }, cloud_request_pairing: { ok: CODE }, cloud_poll_pairing: { err: long } },
    { clock: true });
  await page.click('#pairTabShow');
  await page.click('#btnPairNew');
  await flush(page);
  await page.clock.runFor(2000);
  await flush(page);
  assert.equal((await view(page)).msg, long);
  assert.equal(await scrollsAsAWhole(page), false);
  const inside = await page.evaluate(() => {
    const r = document.getElementById('hubMsg').getBoundingClientRect();
    return r.bottom <= window.innerHeight && r.top >= 0;
  });
  assert.equal(inside, true);
  await page.context().close();
});
