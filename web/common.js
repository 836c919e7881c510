// Shared by both pages: the program's command call and events, element lookup, the message
// line, dialogs, Polish number formatting and the names of the export entities.
'use strict';

const invoke = (cmd, args) => window.__ORLENTA__.core.invoke(cmd, args);
const listen = (event, handler) => window.__ORLENTA__.event.listen(event, handler);

const $ = (id) => document.getElementById(id);

function setMsg(el, text, kind) {
  if (!el) return;
  el.textContent = text == null ? '' : String(text);
  el.className = kind ? 'msg ' + kind : 'msg';
}

function openDialog(id) {
  const d = $(id);
  if (!d) return;
  if (typeof d.showModal === 'function') d.showModal(); else d.setAttribute('open', '');
}

function closeDialog(id) {
  const d = $(id);
  if (!d) return;
  if (typeof d.close === 'function') d.close(); else d.removeAttribute('open');
}

const NUMBER_FORMAT = new Intl.NumberFormat('pl-PL');
const number = (n) => NUMBER_FORMAT.format(n);

const LABELS = {
  lookups: 'słowniki', customers: 'właściciele', animals: 'pacjenci', visits: 'wizyty',
  price_items: 'cennik', treatments: 'leczenie', prescriptions: 'recepty', exams: 'badania',
  lab_results: 'laboratorium', treatment_cards: 'karty leczenia', vaccinations: 'szczepienia',
  hospitalizations: 'hospitalizacja', observations: 'obserwacje', epicrises: 'epikryzy',
  invoices: 'faktury i paragony', payments: 'płatności', attachments: 'załączniki',
  price_tiers: 'ceny wielopoziomowe', stock: 'stany magazynowe', item_medical: 'dane lekowe',
  customer_prices: 'ceny klientów', item_dosing: 'dawkowanie', lookup: 'słowniki',
  customer: 'właściciele', animal: 'pacjenci', visit: 'wizyty', price_item: 'cennik',
  manifest: 'manifest paczki'
};

const label = (key) => (Object.prototype.hasOwnProperty.call(LABELS, key) ? LABELS[key] : key);
