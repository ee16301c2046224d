(() => {
  const bridge = window.__TESSARAN_BRIDGE__;
  if (!bridge || typeof bridge.invoke !== 'function') return;
  const engineAlert = typeof window.alert === 'function' ? window.alert.bind(window) : null;
  const engineConfirm = typeof window.confirm === 'function' ? window.confirm.bind(window) : null;
  const text = (args) => (args.length === 0 || args[0] === undefined ? '' : String(args[0]));
  window.alert = function alert() {
    const message = text(arguments);
    bridge.invoke('plugin:dialog|message', {message}).then(() => {}, () => {
      if (engineAlert) engineAlert(message);
    });
  };
  window.confirm = function confirm() {
    const message = text(arguments);
    return bridge.invoke('plugin:dialog|confirm', {message}).then(
      (answer) => answer === true,
      () => (engineConfirm ? engineConfirm(message) === true : false));
  };
})();
