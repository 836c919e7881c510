// Shared by both pages: the program's command call and events, element lookup, the message
// line, dialogs, Polish number and time formatting and the names of the export entities.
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

// A time of day as the clinic reads it, whatever locale the computer runs in (a machine without
// one would otherwise show "9:22:42 AM"): the 24-hour clock with two digits each, "09:22" or,
// with seconds, "09:22:42".
function timeOfDay(date, withSeconds) {
  const two = (n) => String(n).padStart(2, '0');
  const time = two(date.getHours()) + ':' + two(date.getMinutes());
  return withSeconds ? time + ':' + two(date.getSeconds()) : time;
}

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
