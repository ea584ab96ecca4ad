// The script API of every page, injected before the page's own scripts: window.__QUILLAN__ with
// the namespaces core (command calls), event (listen, emit) and window (the page's own window).
// The shell replaces the label token below with this window's label.
(() => {
  'use strict';
  if (window.__QUILLAN__) return;

  const label = __QUILLAN_WINDOW_LABEL__;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers ? handlers.quillan : undefined;
  // Kept here, so that a page replacing postMessage later cannot change where calls go.
  const post = channel ? channel.postMessage.bind(channel) : undefined;

  // The native side answers every call with an envelope; a failed call rejects with the
  // command's error value itself (the sentence a user may see), not an Error object.
  function invoke(cmd, args = {}) {
    if (!post) return Promise.reject('the command channel is not available');
    let sent;
    try {
      // The arguments go as plain JSON data: WebKit's message channel never answers a message
      // that holds a proxy (what a reactive store hands out), so the call would stay pending.
      sent = post({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
    } catch (error) {
      return Promise.reject(String(error && error.message ? error.message : error));
    }
    return sent.then(
      (reply) => {
        if (reply && reply.ok === true) return reply.value;
        if (reply && 'error' in reply) throw reply.error;
        throw `malformed reply to ${cmd}`;
      },
      (error) => {
        throw String(error && error.message ? error.message : error);
      },
    );
  }

  // The web process extension's file handover, where the shell loads it: kept here and taken off
  // the window, like postMessage above.
  const pageFiles = window.__QUILLAN_PAGE_FILES__;
  if (pageFiles) delete window.__QUILLAN_PAGE_FILES__;

  // The page stream `name`, when it is a file of JSON the back end offered to this page: its
  // value, parsed beside the page (no fetch). Rejects with the reason when there is no such file
  // (a stream that is no file is left to fetch) or when it is not JSON (then it is gone).
  function takePageFile(name) {
    if (!pageFiles) return Promise.reject('files are not handed over here');
    return new Promise((resolve, reject) => pageFiles.take(String(name), resolve, reject));
  }

  // Event name -> (handler id -> handler). The shell knows the ids, the page keeps the functions.
  const listeners = new Map();
  let nextHandlerId = 1;

  function deliver(event, payload) {
    const registered = listeners.get(event);
    if (!registered) return;
    for (const [id, handler] of [...registered]) {
      try {
        handler({ event, id, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  function forget(event, id) {
    const registered = listeners.get(event);
    if (!registered) return;
    registered.delete(id);
    if (registered.size === 0) listeners.delete(event);
  }

  async function listen(event, handler) {
    if (typeof handler !== 'function') throw 'listen needs a handler function';
    const id = nextHandlerId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    try {
      await invoke('plugin:event|listen', { event, handler: id });
    } catch (error) {
      forget(event, id);
      throw error;
    }
    return () => {
      forget(event, id);
      return invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
    };
  }

  function emit(event, payload = null) {
    return invoke('plugin:event|emit', { event, payload });
  }

  function emitTo(target, event, payload = null) {
    return invoke('plugin:event|emit_to', { target, event, payload });
  }

  function getCurrentWindow() {
    return Object.freeze({
      label,
      show: () => invoke('plugin:window|show', { label }),
      unminimize: () => invoke('plugin:window|unminimize', { label }),
      setFocus: () => invoke('plugin:window|set_focus', { label }),
    });
  }

  // The shell calls this to hand an event over; a page cannot replace it.
  Object.defineProperty(window, '__QUILLAN_DELIVER__', { value: deliver });
  Object.defineProperty(window, '__QUILLAN__', {
    value: {
      core: Object.freeze({ invoke, takePageFile }),
      event: Object.freeze({ listen, emit, emitTo }),
      window: Object.freeze({ getCurrentWindow }),
    },
    enumerable: true,
  });
})();
