// The program's page interface: `invoke` (call a program command) and `listen` (receive the
// program's events), carried over the shell's web channel. Calls made before the channel is
// up wait in a queue. Every call carries this process's invoke key.
(function () {
  'use strict';
  if (window.__ORLENTA__) return;
  var KEY = '@INVOKE_KEY@';
  var nextId = 1;
  var pending = new Map();
  var handlers = new Map();
  var bridge = null;
  var queue = [];

  function send(call) {
    bridge.invoke(KEY, call.id, call.cmd, call.args);
  }

  function onReply(id, ok, text) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    var value;
    try { value = JSON.parse(text); } catch (e) { value = text; }
    (ok ? p.resolve : p.reject)(value);
  }

  function onEvent(name, text) {
    var set = handlers.get(name);
    if (!set) return;
    var payload;
    try { payload = JSON.parse(text); } catch (e) { payload = text; }
    Array.from(set.values()).forEach(function (h) {
      try { h({ event: name, payload: payload }); } catch (e) { console.error(e); }
    });
  }

  function connect() {
    if (typeof qt === 'undefined' || !qt.webChannelTransport || typeof QWebChannel === 'undefined') {
      setTimeout(connect, 5);
      return;
    }
    new QWebChannel(qt.webChannelTransport, function (channel) {
      bridge = channel.objects.bridge;
      bridge.replied.connect(onReply);
      bridge.emitted.connect(onEvent);
      queue.splice(0).forEach(send);
    });
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      var call = { id: id, cmd: String(cmd), args: JSON.stringify(args === undefined || args === null ? {} : args) };
      if (bridge) send(call); else queue.push(call);
    });
  }

  function listen(name, handler) {
    var id = nextId++;
    if (!handlers.has(name)) handlers.set(name, new Map());
    handlers.get(name).set(id, handler);
    return Promise.resolve(function unlisten() {
      var set = handlers.get(name);
      if (set) set.delete(id);
    });
  }

  Object.defineProperty(window, '__ORLENTA__', {
    value: { core: Object.freeze({ invoke: invoke }), event: Object.freeze({ listen: listen }) },
    writable: false,
    configurable: false,
    enumerable: false
  });
  connect();
})();
