// Global shortcuts: the page side of the add-on.
(() => {
  'use strict';
  const api = window.__QUILLAN__;
  if (!api) return;
  const invoke = api.core.invoke;
  const list = (shortcuts) => (Array.isArray(shortcuts) ? shortcuts : [shortcuts]);
  api.globalShortcut = Object.freeze({
    register: (shortcuts) => invoke('plugin:global-shortcut|register', { shortcuts: list(shortcuts) }),
    unregister: (shortcuts) =>
      invoke('plugin:global-shortcut|unregister', { shortcuts: list(shortcuts) }),
    unregisterAll: () => invoke('plugin:global-shortcut|unregister_all'),
    isRegistered: (shortcut) => invoke('plugin:global-shortcut|is_registered', { shortcut }),
  });
})();
