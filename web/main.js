'use strict';
const hubMsg = $('hubMsg');
$('btnSettings').addEventListener('click', () => {
  invoke('open_settings').catch((e) => setMsg(hubMsg, e, 'err'));
});
listen('cloud:changed', (ev) => {
  if (typeof ev.payload === 'string') setMsg(hubMsg, ev.payload, 'err');
});
