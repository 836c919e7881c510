// Adds the self-update member to the program's global page object when that object exists.
(function () {
  'use strict';
  var g = window.__ORLENTA__;
  if (g && !g.updater) g.updater = Object.freeze({});
})();
