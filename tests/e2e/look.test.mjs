// Both windows as the program's own web view draws them, in both colour schemes and at the
// settings window's default and smallest size. Its engine is older than the browser of the page
// tests, so what the eye would see is checked here, on the real program, and the pictures are
// kept beside the page tests' ones.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { BUILD, Desktop, eventually, scaled } from './harness.mjs';
import { Page, pageTarget } from './cdp.mjs';

const SHOTS = join(BUILD, 'screenshots');
const SETTINGS = 'Ustawienia: Integrator Orlenta';
const SCHEMES = ['light', 'dark'];

async function keep(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  writeFileSync(join(SHOTS, `${name}.png`), await page.screenshot());
}

const viewport = (page) => page.eval('[innerWidth, innerHeight]');

// Both backgrounds a chip could be painted with, its label's and its face's, and the colour
// drawn in the chip's right end, clear of its box and its text.
async function chip(page, id) {
  const look = await page.eval(`(() => {
    const box = document.getElementById(${JSON.stringify(id)});
    const label = box.closest('label');
    label.scrollIntoView({ block: 'nearest' });
    const r = label.getBoundingClientRect();
    const face = label.querySelector('span');
    return { backgrounds: [getComputedStyle(label).backgroundColor, getComputedStyle(face).backgroundColor],
      x: r.right - 5, y: r.top + r.height / 2, checked: box.checked };
  })()`);
  return { ...look, pixel: await page.pixel(look.x, look.y) };
}

// The migration bar as the user sees it: the folder field's width and whether the message
// line shows its whole text inside the window.
const migrationBar = (page) => page.eval(`(() => {
  const outdir = document.getElementById('outdir').getBoundingClientRect();
  const msg = document.getElementById('runMsg');
  const m = msg.getBoundingClientRect();
  return {
    outdir: outdir.width,
    msg: msg.textContent,
    msgWhole: msg.scrollWidth <= msg.clientWidth + 1 && msg.scrollHeight <= msg.clientHeight + 1,
    msgInside: m.left >= 0 && m.top >= 0 && m.right <= innerWidth && m.bottom <= innerHeight,
    scrolls: document.scrollingElement.scrollHeight > innerHeight + 1 || document.scrollingElement.scrollWidth > innerWidth + 1,
  };
})()`);

test('the windows as the program draws them', { timeout: scaled(240000) }, async (t) => {
  const desk = await Desktop.start();
  t.after(() => desk.stop());
  // A clinic installation whose database file exists but has no server behind it: the settings
  // window opens on its migration tab, and an export fails with the client's long message.
  const local = join(desk.dir, 'local');
  mkdirSync(join(local, 'Zandor/Quorvel/Std'), { recursive: true });
  const db = join(desk.dir, 'Data.gdb');
  writeFileSync(db, '');
  writeFileSync(join(local, 'Zandor/Quorvel/Std/sanvira.ini'), `[Main]\r\nLastDataFile=${db}\r\n`);
  const app = await desk.startApp({ LOCALAPPDATA: local, USERPROFILE: join(desk.dir, 'profile') });

  const main = await (await Page.connect(await pageTarget(app.port, 'index.html'))).ready();
  t.after(() => main.close());
  // The first cloud status drawn, or its failure shown.
  await eventually(() => main.eval("document.getElementById('hubPill').textContent !== 'Sprawdzam…' || document.getElementById('hubMsg').textContent !== ''"),
    { what: 'the first cloud status' });
  assert.deepEqual(await viewport(main), [420, 380]);
  for (const scheme of SCHEMES) {
    await main.scheme(scheme);
    const logo = await main.eval("[...document.querySelectorAll('.logo')].filter((i) => getComputedStyle(i).display !== 'none').map((i) => i.getAttribute('src'))");
    assert.deepEqual(logo, [scheme === 'dark' ? 'logo-dark.svg' : 'logo.svg']);
    await keep(main, `program-main-${scheme}`);
  }

  await main.eval("document.getElementById('btnSettings').click(); true");
  const settings = await (await Page.connect(await pageTarget(app.port, 'settings.html'))).ready();
  t.after(() => settings.close());
  await eventually(() => settings.eval("!document.getElementById('migrationBar').hidden && document.getElementById('status').textContent !== 'Wykrywam…'"),
    { what: 'the detection', limit: 30000 });
  await settings.eval("document.getElementById('btnRun').click(); true");
  await eventually(() => settings.eval("document.getElementById('progressLabel').textContent === 'Przerwane'"),
    { what: 'the export to fail', limit: 30000 });
  const [win] = (await eventually(async () => {
    try {
      return desk.xdotool('search', '--onlyvisible', '--name', `^${SETTINGS}$`).split('\n').filter(Boolean);
    } catch {
      return undefined;
    }
  }, { what: 'the settings window' }));

  for (const [width, height] of [[760, 560], [640, 460]]) {
    desk.xdotool('windowsize', win, String(width), String(height));
    await eventually(async () => String(await viewport(settings)) === `${width},${height}`, { what: `the window at ${width} × ${height}` });
    for (const scheme of SCHEMES) {
      await t.test(`${width} × ${height}, ${scheme}`, async () => {
        await settings.scheme(scheme);
        await settings.eval("document.getElementById('tab-migration').click(); true");

        const bar = await migrationBar(settings);
        assert.ok(bar.outdir >= 200, `the folder field is ${bar.outdir} px wide`);
        assert.match(bar.msg, /\S/, 'the failed export left its message');
        assert.equal(bar.msgWhole, true, 'the message shows whole');
        assert.equal(bar.msgInside, true, 'the message lies inside the window');
        assert.equal(bar.scrolls, false, 'the window does not scroll as a whole');

        const ticked = await chip(settings, 'e_lookups');
        const unticked = await chip(settings, 'photos');
        assert.deepEqual([ticked.checked, unticked.checked], [true, false]);
        assert.notDeepEqual(ticked.backgrounds, unticked.backgrounds, 'a ticked chip is tinted');
        assert.notDeepEqual(ticked.pixel, unticked.pixel, 'a ticked chip is drawn tinted');
        await keep(settings, `program-settings-migration-${width}x${height}-${scheme}`);

        await settings.eval("document.getElementById('tab-fiscal').click(); true");
        await keep(settings, `program-settings-fiscal-${width}x${height}-${scheme}`);
      });
    }
  }
});
