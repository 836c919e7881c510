// The shared page script and style sheet: the program's interface, the message line, dialogs,
// numbers, the entity names, the colour schemes and the rules every page relies on.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { serveWeb, launch, openPage, WEB } from './harness.mjs';

const CSP = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
  + "base-uri 'none'; form-action 'none'; object-src 'none'";

let web, browser;
before(async () => {
  web = await serveWeb();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await web?.close();
});

const open = (options) => openPage(browser, web.url, 'index.html', { answers: { cloud_status: { hold: true } }, ...options });

test('common.js reaches the program only through invoke and listen', async () => {
  const page = await openPage(browser, web.url, 'index.html', { answers: { open_settings: { ok: null } } });
  const r = await page.evaluate(async () => {
    const answer = await invoke('open_settings');
    setMsg($('hubMsg'), 'x', 'err');
    return { answer, cls: $('hubMsg').className };
  });
  assert.deepEqual(r, { answer: null, cls: 'msg err' });
  assert.deepEqual(await page.evaluate(() => [label('lookups'), label('lookup'), label('notSupported')]),
    ['słowniki', 'słowniki', 'notSupported']);
  assert.deepEqual(page.pageErrors, []);
});

test('setMsg, number and the dialogs', async () => {
  const page = await open();
  const r = await page.evaluate(() => {
    const el = $('hubMsg');
    const seen = [];
    for (const [text, kind] of [['a', 'ok'], ['', ''], [null, undefined], ['b', 'err'], ['c']]) {
      setMsg(el, text, kind);
      seen.push([el.textContent, el.className]);
    }
    const d = document.createElement('dialog');
    d.id = 'dlgProbe';
    document.body.append(d);
    openDialog('dlgProbe');
    const opened = [d.open, d.matches(':modal')];
    closeDialog('dlgProbe');
    openDialog('missing');
    closeDialog('missing');
    return { seen, opened, closed: d.open, numbers: [number(1234567), number(0), number(2.5)], labels: Object.keys(LABELS).length };
  });
  assert.deepEqual(r.seen, [['a', 'msg ok'], ['', 'msg'], ['', 'msg'], ['b', 'msg err'], ['c', 'msg']]);
  assert.deepEqual([r.opened, r.closed], [[true, true], false]);
  assert.match(r.numbers[0], /^1[\u00a0\u202f ]234[\u00a0\u202f ]567$/);
  assert.deepEqual(r.numbers.slice(1), ['0', '2,5']);
  assert.equal(r.labels, 28);
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test('the dark scheme follows the system while the page is open', async () => {
  const page = await open();
  const look = () => page.evaluate(() => {
    const root = getComputedStyle(document.documentElement);
    return {
      scheme: root.colorScheme,
      fg: root.getPropertyValue('--foreground').trim(),
      card: root.getPropertyValue('--card').trim(),
      logos: [...document.querySelectorAll('.logo')].filter((i) => getComputedStyle(i).display !== 'none').map((i) => i.getAttribute('src')),
    };
  });
  assert.deepEqual(await look(), { scheme: 'light', fg: '#172933', card: '#ffffff', logos: ['logo.svg'] });
  await page.emulateMedia({ colorScheme: 'dark' });
  assert.deepEqual(await look(), { scheme: 'dark', fg: '#edf3f3', card: '#17272e', logos: ['logo-dark.svg'] });
  await page.emulateMedia({ colorScheme: 'light' });
  assert.deepEqual((await look()).logos, ['logo.svg']);
  await page.context().close();
});

test('every token the style sheet uses is defined in both schemes', async () => {
  const css = await readFile(join(WEB, 'styles.css'), 'utf8');
  const used = [...new Set([...css.matchAll(/var\((--[\w-]+)/g)].map((m) => m[1]))];
  for (const colorScheme of ['light', 'dark']) {
    const page = await open({ colorScheme });
    const missing = await page.evaluate((names) => names.filter((n) =>
      getComputedStyle(document.documentElement).getPropertyValue(n).trim() === ''), used);
    assert.deepEqual(missing, [], colorScheme);
    await page.context().close();
  }
});

test('the style sheet keeps to what the web view of the program can draw', async () => {
  // The program's engine is Chromium 102: it drops a whole rule that uses any of these, while the
  // newer browser of these tests draws it, so only the sheet itself can tell.
  const NEWER = [[/:has\(/, ':has()'], [/color-mix\(/, 'color-mix()'], [/[{;]\s*&/, 'nesting'],
    [/@container\b/, 'container queries'], [/\d(dvh|svh|lvh|dvw|svw|lvw)\b/, 'dynamic viewport units'],
    [/\btext-wrap\s*:/, 'text-wrap']];
  const sheet = (await readFile(join(WEB, 'styles.css'), 'utf8')).replace(/\/\*[\s\S]*?\*\//g, '');
  assert.deepEqual(NEWER.filter(([re]) => re.test(sheet)).map(([, name]) => name), []);
});

test('hidden wins over any class, and a disabled button is dimmed', async () => {
  const page = await open();
  const r = await page.evaluate(() => {
    const shown = (el) => getComputedStyle(el).display !== 'none';
    const pane = document.getElementById('pairPaneShow');
    const card = document.getElementById('panePaired');
    const b = document.getElementById('btnPairSubmit');
    b.disabled = true;
    return { hidden: [shown(pane), shown(card)], opacity: getComputedStyle(b).opacity, cursor: getComputedStyle(b).cursor };
  });
  assert.deepEqual(r, { hidden: [false, false], opacity: '0.45', cursor: 'default' });
  await page.context().close();
});

test('the main page carries the content policy and nothing inline', async () => {
  const page = await open();
  const r = await page.evaluate(() => ({
    csp: document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content,
    inline: document.querySelectorAll('[style], style, script:not([src])').length,
    handlers: [...document.querySelectorAll('*')].flatMap((e) => [...e.attributes].map((a) => a.name))
      .filter((n) => n.startsWith('on')),
  }));
  assert.deepEqual(r, { csp: CSP, inline: 0, handlers: [] });
  await page.context().close();
});
