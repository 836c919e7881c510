// The shared page script: the program's interface, the message line and the entity names.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serveWeb, launch, openPage } from './harness.mjs';

let web, browser;
before(async () => {
  web = await serveWeb();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await web?.close();
});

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
