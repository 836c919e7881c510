// What the end-to-end tests of printing share: a program paired with a fake cloud service and set
// up to print on a Posnet simulator, the jobs the service orders, the settings window and the
// print journal's steps on record.
import { generateKeyPairSync } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Desktop, startHelper } from './harness.mjs';
import { Page, pageTarget } from './cdp.mjs';

const CONFIG_FOLDER = 'com.orlenta.tessavo-extractor';
// The title of the main window and of the program's message boxes.
export const PROGRAM = 'Integrator Orlenta';

// A desktop of its own with the settings of a program paired with a fake cloud service that
// knows this device and set up to print on the Posnet printer at `port`; gives the service's
// address, the desktop and the settings folder.
export async function pairedSettings(t, port) {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const pub = publicKey.export({ format: 'jwk' }).x;
  const seed = privateKey.export({ format: 'jwk' }).d;
  const service = await startHelper('fake_cloud_server', ['c-e2e', pub]);
  t.after(() => service.stop());
  const url = `http://127.0.0.1:${/^port (\d+)$/.exec(service.first.trim())[1]}`;

  const desk = await Desktop.start();
  t.after(() => desk.stop());
  const config = join(desk.dir, 'config', CONFIG_FOLDER);
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, 'device.key'), seed, { mode: 0o600 });
  writeFileSync(join(config, 'connector.json'), JSON.stringify({
    api_url: url,
    connector_id: 'c-e2e',
    public_key: pub,
    identity: { connectorId: 'c-e2e', organizationId: 'o-1', organizationName: 'Lecznica Azor', locationId: null,
      locationName: null, name: 'Recepcja', kind: 'desktop', scopes: ['fiscal'] },
    update_channel: null,
  }, null, 2));
  writeFileSync(join(config, 'fiscal.json'), JSON.stringify({
    model: 'posnet', connection: 'usb', port, host: '', tcp_port: 0, baud: 9600, cashier: 'Anna', print_buyer: false,
  }, null, 2));
  return { url, desk, config };
}

// The same with the program started on it; gives the program too.
export async function pairedProgram(t, port) {
  const scene = await pairedSettings(t, port);
  return { ...scene, app: await scene.desk.startApp() };
}

export function receiptJob(id, number) {
  return {
    id, status: 'pending', attempts: 0,
    payload: {
      receiptId: `r-${id}`, receiptNumber: number, issueDate: '2026-12-14', currency: 'PLN',
      lines: [{ name: 'Szczepienie', quantity: '1', unitGross: 4999, lineGross: 4999, vatRate: '8' }],
      totalGross: 4999, paymentMethod: 'card',
    },
  };
}

// The settings window, opened from the main page as a person would.
export async function openSettings(t, app) {
  const main = await (await Page.connect(await pageTarget(app.port, 'index.html'))).ready();
  t.after(() => main.close());
  await main.eval("document.getElementById('btnSettings').click(); true");
  const settings = await (await Page.connect(await pageTarget(app.port, 'settings.html'))).ready();
  t.after(() => settings.close());
  return settings;
}

// The steps on record in the settings folder's print journal.
export function journalSteps(config) {
  return readFileSync(join(config, 'fiscal_journal.ndjson'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
}
