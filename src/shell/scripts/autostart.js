// Launch at login: the page side of the add-on. Its commands are not granted to any page.
(() => {
  'use strict';
  const api = window.__QUILLAN__;
  if (!api) return;
  const invoke = api.core.invoke;
  api.autostart = Object.freeze({
    enable: () => invoke('plugin:autostart|enable'),
    disable: () => invoke('plugin:autostart|disable'),
    isEnabled: () => invoke('plugin:autostart|is_enabled'),
  });
})();
