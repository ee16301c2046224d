(() => {
  const notice = __NOTICE_JSON__;
  const receiver = window.__tessaranDesktopNotifications;
  if (receiver && typeof receiver.deliver === 'function') {
    receiver.deliver(notice);
    return;
  }
  if (!notice || typeof notice.id !== 'number') return;
  window.dispatchEvent(
    new CustomEvent('tessaran-desktop-event', {
      detail: { name: 'notification-declined', payload: { id: notice.id } },
    }),
  );
})();
