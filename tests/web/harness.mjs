// The pages in headless Chromium, with the program replaced by a mock of `invoke` and `listen`
// that records calls and plays back answers and events.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { mkdirSync } from 'node:fs';
import { join, resolve, extname } from 'node:path';
import { chromium } from 'playwright-core';

export const WEB = resolve(import.meta.dirname, '../../web');
// What the build fills in for the settings page's built-in server address.
export const BUILT_IN_API_URL = 'https://api.wbudowany.example';
export const SHOTS = resolve(process.env.ORLENTA_BUILD_DIR || resolve(import.meta.dirname, '../../build'), 'screenshots');

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

// Serves web/ on a loopback port, as the program serves its embedded pages, with what the build
// fills in.
export async function serveWeb() {
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
    try {
      let body = await readFile(join(WEB, path));
      if (path === 'settings.html') body = body.toString('utf8').replaceAll('@ORLENTA_API_BASE_URL@', BUILT_IN_API_URL);
      res.writeHead(200, { 'content-type': TYPES[extname(path)] || 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

export async function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-quic'],
  });
}

// Runs in the page before its scripts: the program's page interface, played by the test.
// answers: { command: response | [response, ...] }, a response being {ok: value}, {err: text},
// {hold: true} (answered later with mock.release), and an optional {delay: ms}. A list is used
// in order and its last response repeats. A page opened with a `program` asks that instead.
function installMock(answers) {
  const calls = [];
  const handlers = new Map();
  const held = [];
  const queues = new Map(Object.entries(answers || {}).map(([k, v]) => [k, Array.isArray(v) ? [...v] : [v]]));
  const next = (cmd) => {
    const q = queues.get(cmd);
    if (!q || q.length === 0) return { err: `no answer for ${cmd}` };
    return q.length > 1 ? q.shift() : q[0];
  };
  const mock = {
    calls,
    answer(cmd, response) { queues.set(cmd, Array.isArray(response) ? [...response] : [response]); },
    emit(event, payload) { for (const h of handlers.get(event) || []) h({ event, payload }); },
    // Answers the oldest held call of a command.
    release(cmd, response) {
      const i = held.findIndex((h) => h.cmd === cmd);
      if (i < 0) return false;
      const [h] = held.splice(i, 1);
      'err' in response ? h.reject(response.err) : h.resolve(response.ok);
      return true;
    },
    held: () => held.map((h) => h.cmd),
  };
  window.__mock = mock;
  window.__ORLENTA__ = {
    core: {
      invoke(cmd, args) {
        calls.push({ cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
        if (typeof window.__program === 'function') {
          return window.__program(cmd, args === undefined ? null : args).then((r) => ('err' in r ? Promise.reject(r.err) : r.ok));
        }
        const r = next(cmd);
        return new Promise((resolve, reject) => {
          if (r.hold) return held.push({ cmd, resolve, reject });
          const settle = () => ('err' in r ? reject(r.err) : resolve(r.ok));
          r.delay ? setTimeout(settle, r.delay) : settle();
        });
      },
    },
    event: {
      listen(event, handler) {
        if (!handlers.has(event)) handlers.set(event, new Set());
        handlers.get(event).add(handler);
        return Promise.resolve(() => handlers.get(event).delete(handler));
      },
    },
  };
}

// Opens a page of web/ with the mock installed; `locale` and `timezoneId` stand for the
// computer's own (the browser's by default). `program(cmd, args)`, a function of the test, answers
// every command in place of `answers` with a response {ok} or {err}, so that pages in several
// windows can be answered by one program.
export async function openPage(browser, base, file, { answers = {}, viewport = { width: 420, height: 380 },
  colorScheme = 'light', clock = false, locale, timezoneId, program } = {}) {
  const context = await browser.newContext({ viewport, colorScheme, locale, timezoneId });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (clock) await page.clock.install();
  if (program) await page.exposeFunction('__program', program);
  await page.addInitScript(installMock, answers);
  await page.goto(`${base}/${file}`);
  // Helpers under names of their own: Page is an event emitter whose own members must stay.
  page.pageErrors = errors;
  page.mockCalls = () => page.evaluate(() => window.__mock.calls);
  page.fire = (event, payload) => page.evaluate(([e, p]) => window.__mock.emit(e, p), [event, payload]);
  page.setAnswer = (cmd, response) => page.evaluate(([c, r]) => window.__mock.answer(c, r), [cmd, response]);
  page.release = (cmd, response) => page.evaluate(([c, r]) => window.__mock.release(c, r), [cmd, response]);
  return page;
}

export async function screenshot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, `${name}.png`) });
}

// True when the document scrolls as a whole, horizontally or vertically.
export function scrollsAsAWhole(page) {
  return page.evaluate(() => {
    const e = document.scrollingElement;
    return e.scrollHeight > e.clientHeight + 1 || e.scrollWidth > e.clientWidth + 1;
  });
}

// What a table of [selector, property] pairs reads on the page, keyed "selector property".
// `text` is the element's text without the markup's surrounding white space; `ownText` the same
// of its own text nodes alone (a label around its control); `options` the [value, text] pairs of
// a select; `hidden`, `checked`, `disabled` and `value` the element's own state; anything else
// an attribute. A property starting with "*" is read from every match, in document order. A
// missing element reads as null.
export function readStatic(page, rows) {
  return page.evaluate((pairs) => {
    const read = (e, prop) => {
      if (prop === 'text') return e.textContent.trim();
      if (prop === 'ownText') return [...e.childNodes].filter((n) => n.nodeType === 3).map((n) => n.data).join('').trim();
      if (prop === 'options') return [...e.options].map((o) => [o.value, o.textContent]);
      if (['hidden', 'checked', 'disabled', 'value'].includes(prop)) return e[prop];
      return e.getAttribute(prop);
    };
    return Object.fromEntries(pairs.map(([sel, prop]) => {
      let v;
      if (prop.startsWith('*')) v = [...document.querySelectorAll(sel)].map((e) => read(e, prop.slice(1)));
      else v = document.querySelector(sel) ? read(document.querySelector(sel), prop) : null;
      return [`${sel} ${prop}`, v];
    }));
  }, rows.map(([sel, prop]) => [sel, prop]));
}

// The same table as readStatic gives it, from [selector, property, expected] rows.
export const expectedStatic = (rows) => Object.fromEntries(rows.map(([sel, prop, v]) => [`${sel} ${prop}`, v]));
