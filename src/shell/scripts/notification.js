// Notifications: the page side of the add-on. Its commands are not granted to any page; the
// pages notify through the program's own commands.
(() => {
  'use strict';
  const api = window.__QUILLAN__;
  if (!api) return;
  const invoke = api.core.invoke;
  api.notification = Object.freeze({
    isPermissionGranted: () => invoke('plugin:notification|is_permission_granted'),
    requestPermission: () => invoke('plugin:notification|request_permission'),
    sendNotification: (options) =>
      invoke('plugin:notification|notify', {
        options: typeof options === 'string' ? { title: options } : options,
      }),
  });
})();
