// The bridge's own world: the only script that reaches the message handler.
(() => {
  const handler = window.webkit.messageHandlers.tessaran;
  // Shell-message URLs, posted at once so they keep their order.
  window.addEventListener('tessaran-shell-message', (event) => {
    if (typeof event.detail === 'string') handler.postMessage(JSON.stringify({shell: event.detail}));
  });
  window.addEventListener('tessaran-bridge-call', (event) => {
    if (typeof event.detail !== 'string') return;
    let call;
    try { call = JSON.parse(event.detail); } catch (e) { return; }
    const answer = (ok, value) => window.dispatchEvent(new CustomEvent('tessaran-bridge-reply',
        {detail: JSON.stringify({id: call.id, ok, value})}));
    // A payload's text is passed on untouched: parsing it here would merge a key given twice.
    const payload = typeof call.payload === 'string' ? call.payload
                                                     : JSON.stringify(call.payload === undefined ? {} : call.payload);
    const message = typeof call.bytes === 'string' ? {cmd: String(call.cmd), bytes: call.bytes}
                                                   : {cmd: String(call.cmd), payload};
    handler.postMessage(JSON.stringify(message))
        .then((reply) => answer(!!reply.ok, reply.value),
              (error) => answer(false, String(error && error.message || error)));
  });
  // WebKit runs the two worlds' document-start scripts in no set order, so the page's bridge
  // holds its calls until it hears that this world listens: told from a task of its own, by
  // when both scripts have run and the page's listener exists.
  setTimeout(() => window.dispatchEvent(new CustomEvent('tessaran-bridge-ready')), 0);
})();
