'use strict';
const runMsg = $('runMsg');
listen('cloud:changed', () => {});
