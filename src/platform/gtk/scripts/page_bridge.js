// The page's side of the bridge: calls, replies and events as window.__TESSARAN_BRIDGE__.
(() => {
  if (window.__TESSARAN_BRIDGE__) return;
  let nextId = 1;
  const pending = new Map();
  const listeners = new Set();
  const callbacks = new Map();  // event name -> Map(listener id -> callback)
  // Until the bridge's own world listens (it may run after this script), what the page
  // sends waits here in order; an event nobody listens for would be lost.
  let connected = false;
  const unsent = [];
  const send = (type, detail) => {
    if (!connected) return void unsent.push([type, detail]);
    window.dispatchEvent(new CustomEvent(type, {detail}));
  };
  window.addEventListener('tessaran-bridge-ready', () => {
    if (connected) return;
    connected = true;
    for (const [type, detail] of unsent.splice(0)) window.dispatchEvent(new CustomEvent(type, {detail}));
  });
  window.addEventListener('tessaran-bridge-reply', (event) => {
    if (typeof event.detail !== 'string') return;
    let reply;
    try { reply = JSON.parse(event.detail); } catch (e) { return; }
    const waiter = pending.get(reply.id);
    if (!waiter) return;
    pending.delete(reply.id);
    if (reply.ok) waiter.resolve(reply.value); else waiter.reject(reply.value);
  });
  // Raw bodies (ArrayBuffer or a typed array) travel as base64 and arrive as bytes.
  const base64 = (view) => {
    const bytes = new Uint8Array(view.buffer || view, view.byteOffset || 0, view.byteLength);
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  };
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, {resolve, reject});
    const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    // The payload travels as its JSON text, which the native side reads as it was written.
    const call = raw ? {id, cmd, bytes: base64(args)}
                     : {id, cmd, payload: JSON.stringify(args === undefined ? {} : args)};
    send('tessaran-bridge-call', JSON.stringify(call));
  });
  // The host may send an event it registered a listener for before the page has the
  // listener's id (the reply and the event travel apart): such events are held for the
  // listen in flight and handed to its callback once it is registered.
  const held = new Map();  // event name -> Set of arrays, one per listen in flight
  const listen = (event, callback) => {
    const early = [];
    if (!held.has(event)) held.set(event, new Set());
    held.get(event).add(early);
    const done = () => {
      const waiting = held.get(event);
      waiting.delete(early);
      if (waiting.size === 0) held.delete(event);
    };
    return invoke('plugin:event|listen', {event}).then((id) => {
      done();
      if (!callbacks.has(event)) callbacks.set(event, new Map());
      callbacks.get(event).set(id, callback);
      for (const message of early) { try { callback(message); } catch (e) { console.error(e); } }
      return id;
    }, (error) => { done(); throw error; });
  };
  const unlisten = (event, eventId) => {
    const named = callbacks.get(event);
    if (named) named.delete(eventId);
    return invoke('plugin:event|unlisten', {event, eventId});
  };
  const emit = (event, payload) => invoke('plugin:event|emit', {event, payload});
  const emitTo = (target, event, payload) => invoke('plugin:event|emit_to', {target, event, payload});
  const addMessageListener = (fn) => { listeners.add(fn); return () => listeners.delete(fn); };
  const receive = (text) => {
    let message;
    try { message = JSON.parse(text); } catch (e) { return; }
    const named = message && typeof message.event === 'string' ? callbacks.get(message.event) : undefined;
    const waiting = message && typeof message.event === 'string' ? held.get(message.event) : undefined;
    for (const early of waiting ? waiting : []) early.push(message);
    for (const fn of named ? [...named.values()] : []) { try { fn(message); } catch (e) { console.error(e); } }
    for (const fn of listeners) { try { fn(message); } catch (e) { console.error(e); } }
  };
  const shellMessage = (url) => {
    send('tessaran-shell-message', String(url));
  };
  Object.defineProperty(window, '__TESSARAN_BRIDGE__', {
    value: Object.freeze({invoke, listen, unlisten, emit, emitTo, receive, addMessageListener, shellMessage}),
    writable: false, configurable: false, enumerable: false,
  });
})();
