// What the settings page tests share: the program's answers at start-up and a few page probes.
import { openPage } from './harness.mjs';

export const DB_PATH = 'C:\\Zandor\\Tessavo\\Data\\Data.gdb';

export const FISCAL_DEFAULTS = {
  model: 'none', connection: 'usb', port: '', host: '', tcp_port: 0, baud: 9600, cashier: '',
  print_buyer: false,
};

export const FISCAL_STATUS = {
  state: 'off', message: 'Drukarka nie jest skonfigurowana.', printed_total: 0, failed_total: 0,
  last_number: null, last_error: null, socket: false, last_trace: '', warnings: [],
};

export const UPDATE_STATUS = {
  current: '0.3.0', channel: 'stable', state: 'idle', available: null, progress: null,
  checked_at_ms: null, message: 'Jeszcze nie sprawdzano.',
};

export const CLOUD_UNPAIRED = {
  api_url: 'https://api.orlenta.pl', paired: false, identity: null, key_storage: 'system',
  online: false, message: 'Urzadzenie nie jest sparowane z zadna lecznica.',
};

export const CLOUD_PAIRED = {
  ...CLOUD_UNPAIRED, paired: true, online: true, message: 'Polaczono z lecznica Przychodnia Pod Lipą.',
  identity: {
    connectorId: 'c-1', organizationId: 'o-1', organizationName: 'Przychodnia Pod Lipą',
    locationId: null, locationName: null, name: 'RECEPCJA', kind: 'integrator', scopes: [],
  },
};

export const AUTODETECT_OK = {
  fbclient: 'C:\\Program Files\\Orlenta\\fbclient\\fbclient.dll', db_path: DB_PATH,
  output_dir: 'C:\\Users\\recepcja\\Desktop\\migracja-tessavo', connected: true, charset: 'WIN1250',
  message: 'Połączono automatycznie. Baza: ' + DB_PATH + '. Zestaw znaków: WIN1250.', tried: [],
};

// A text that would run script if a page put it in as markup.
export const HOSTILE = '<img src="x" onerror="window.__injected = 1"><b>Błąd</b> & "cudzysłów"';

export function baseAnswers({ present = false, paired = false } = {}) {
  return {
    tessavo_detected: { ok: { present, db_path: present ? DB_PATH : null, from_config: present, supported: true } },
    autodetect: { ok: AUTODETECT_OK },
    cloud_status: { ok: paired ? CLOUD_PAIRED : CLOUD_UNPAIRED },
    fiscal_config_get: { ok: FISCAL_DEFAULTS },
    fiscal_ports: { ok: [] },
    fiscal_detect: { ok: [] },
    fiscal_status: { ok: FISCAL_STATUS },
    update_status: { ok: UPDATE_STATUS },
  };
}

// Opens settings.html and waits until the start-up calls have been answered.
export async function openSettings(browser, base, { answers = {}, present, paired, ...opts } = {}) {
  const page = await openPage(browser, base, 'settings.html', {
    viewport: { width: 760, height: 560 }, ...opts,
    answers: { ...baseAnswers({ present, paired }), ...answers },
  });
  open.add(page);
  await settle(page);
  return page;
}

// Lets answered calls and their follow-ups run to the end (the mock answers in microtasks).
export async function settle(page) {
  for (let i = 0; i < 3; i++) await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
}

export const calls = async (page, cmd) => (await page.mockCalls()).filter((c) => c.cmd === cmd);

export const text = (page, sel) => page.locator(sel).textContent();

// Text and class of a message line or badge.
export const look = (page, sel) => page.locator(sel).evaluate((e) => ({ text: e.textContent, cls: e.className }));

export const isHidden = (page, sel) => page.locator(sel).evaluate((e) => e.hidden || e.closest('[hidden]') !== null);

// The markup a hostile text could have produced, and whether its handler ran.
export const injected = (page) => page.evaluate(() => ({
  ran: window.__injected === 1, images: document.querySelectorAll('img').length,
}));

// Each page lives in a browser context of its own; a test's pages are closed after it.
const open = new Set();
export const done = async (page) => {
  open.delete(page);
  await page.context().close();
};
export async function closeAll() {
  await Promise.all([...open].map(done));
}

export const SIZES = [[760, 560], [640, 460]];
export const SCHEMES = ['light', 'dark'];
