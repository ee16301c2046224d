(() => {
  const bridge = window.__TESSARAN_BRIDGE__;
  if (!bridge || typeof bridge.invoke !== 'function') return;
  let permission = 'default';
  function Notification(title, options) {
    if (!(this instanceof Notification)) {
      throw new TypeError("Failed to construct 'Notification': Please use the 'new' operator.");
    }
    if (arguments.length === 0) {
      throw new TypeError("Failed to construct 'Notification': 1 argument required, but only 0 present.");
    }
    const opts = options || {};
    this.title = String(title);
    this.body = opts.body == null ? '' : String(opts.body);
    this.tag = opts.tag == null ? '' : String(opts.tag);
    this.data = opts.data === undefined ? null : opts.data;
    this.onclick = null;
    this.onshow = null;
    this.onerror = null;
    this.onclose = null;
    const self = this;
    bridge.invoke('plugin:notification|notify', {options: {title: self.title, body: self.body}}).then(
      () => { if (typeof self.onshow === 'function') self.onshow({type: 'show', target: self}); },
      () => { if (typeof self.onerror === 'function') self.onerror({type: 'error', target: self}); });
  }
  Notification.prototype.close = function close() {};
  Object.defineProperty(Notification, 'permission', {get: () => permission, enumerable: true});
  Notification.maxActions = 0;
  Notification.requestPermission = function requestPermission(callback) {
    const answer = bridge.invoke('plugin:notification|request_permission', {}).then(
      (state) => { permission = state === 'granted' || state === 'denied' ? state : 'default'; return permission; },
      () => permission);
    if (typeof callback === 'function') answer.then(callback);
    return answer;
  };
  Object.defineProperty(window, 'Notification', {value: Notification, writable: true, configurable: true});
  bridge.invoke('plugin:notification|is_permission_granted', {}).then(
    (granted) => { if (granted === true) permission = 'granted'; },
    () => {});
})();
