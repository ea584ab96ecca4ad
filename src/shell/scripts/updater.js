// Updates: the page side of the add-on. Its commands are not granted to any page; updates are
// driven by the back end.
(() => {
  'use strict';
  const api = window.__QUILLAN__;
  if (!api) return;
  const invoke = api.core.invoke;
  api.updater = Object.freeze({
    check: (options = {}) => invoke('plugin:updater|check', options),
    downloadAndInstall: (rid) => invoke('plugin:updater|download_and_install', { rid }),
  });
})();
