// A minimal DevTools protocol client for driving the real program's pages.
import { inflateSync } from 'node:zlib';
import { eventually } from './harness.mjs';

export async function targets(port) {
  const res = await fetch(`http://127.0.0.1:${port}/json/list`);
  return res.json();
}

export async function pageTarget(port, urlPart) {
  return eventually(async () => (await targets(port)).find((t) => t.type === 'page' && t.url.includes(urlPart)), {
    what: `a page ${urlPart}`,
  });
}

export class Page {
  static async connect(target) {
    const p = new Page();
    p.ws = new WebSocket(target.webSocketDebuggerUrl);
    p.nextId = 1;
    p.pending = new Map();
    // The events of the domains a test enabled, in order: { method, params }.
    p.events = [];
    p.ws.onmessage = (m) => {
      const msg = JSON.parse(m.data);
      const cb = msg.id && p.pending.get(msg.id);
      if (cb) {
        p.pending.delete(msg.id);
        msg.error ? cb.reject(new Error(msg.error.message)) : cb.resolve(msg.result);
      } else if (msg.method) {
        p.events.push({ method: msg.method, params: msg.params });
      }
    };
    await new Promise((resolve, reject) => {
      p.ws.onopen = resolve;
      p.ws.onerror = reject;
    });
    return p;
  }

  // Waits until the page and its scripts are loaded.
  async ready() {
    await eventually(() => this.eval("document.readyState === 'complete' && typeof invoke === 'function'"), {
      what: 'the page to load',
    });
    return this;
  }

  send(method, params = {}) {
    const id = this.nextId++;
    this.ws.send(JSON.stringify({ id, method, params }));
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
  }

  // Evaluates an expression in the page (awaiting a promise) and gives its JSON value.
  async eval(expression) {
    const r = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description || r.exceptionDetails.text);
    return r.result.value;
  }

  // Calls a program command from the page; gives {ok, value}.
  call(cmd, args) {
    return this.eval(
      `invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args ?? {})}).then(v => ({ok: true, value: v}), e => ({ok: false, value: e}))`,
    );
  }

  // The page's colour scheme as the system would ask for it; reduced motion keeps pictures still.
  scheme(colorScheme) {
    return this.send('Emulation.setEmulatedMedia', {
      features: [{ name: 'prefers-color-scheme', value: colorScheme }, { name: 'prefers-reduced-motion', value: 'reduce' }],
    });
  }

  // What the program draws, as PNG bytes.
  async screenshot() {
    return Buffer.from((await this.send('Page.captureScreenshot', { format: 'png' })).data, 'base64');
  }

  // The colour the program draws at one CSS pixel of the page, as [r, g, b].
  async pixel(x, y) {
    const clip = { x: Math.round(x), y: Math.round(y), width: 1, height: 1, scale: 1 };
    return pngPixel(Buffer.from((await this.send('Page.captureScreenshot', { format: 'png', clip })).data, 'base64'));
  }

  close() {
    this.ws.close();
  }
}

// The first pixel of an 8-bit RGB or RGBA PNG. Every PNG row filter predicts from the pixel to
// the left and the row above, which the first pixel lacks, so its bytes are stored as they are.
export function pngPixel(png) {
  const idat = [];
  let colorType;
  for (let at = 8; at < png.length;) {
    const len = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    const data = png.subarray(at + 8, at + 8 + len);
    if (type === 'IHDR') {
      if (data[8] !== 8) throw new Error(`PNG bit depth ${data[8]}`);
      colorType = data[9];
    } else if (type === 'IDAT') {
      idat.push(data);
    }
    at += 12 + len;
  }
  if (colorType !== 2 && colorType !== 6) throw new Error(`PNG colour type ${colorType}`);
  const raw = inflateSync(Buffer.concat(idat));
  return [raw[1], raw[2], raw[3]];
}
