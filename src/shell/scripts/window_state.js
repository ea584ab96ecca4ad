// Window state: the page side of the add-on.
(() => {
  'use strict';
  const api = window.__QUILLAN__;
  if (!api) return;
  const invoke = api.core.invoke;
  api.windowState = Object.freeze({
    saveWindowState: (flags) => invoke('plugin:window-state|save_window_state', { flags }),
    restoreStateCurrent: (flags) =>
      invoke('plugin:window-state|restore_state', {
        label: api.window.getCurrentWindow().label,
        flags,
      }),
    filename: () => invoke('plugin:window-state|filename'),
  });
})();
