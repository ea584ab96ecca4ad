// The shell's page bridge (window.__QUILLAN__) as a test double, placed in the page before its
// own scripts as the shell places the real one. The test configures it before the page loads
// (window.__FAKE_CONFIG__ = {replies, localStorage, unknown, holdListen}) and drives it from
// node through window.__fake: the calls the page made, the events it listens to, events
// delivered to it, and answers and subscriptions held back until the test lets them go.
//
// A reply is {value}, {error} (the rejection value, as the shell rejects with the back end's
// sentence), {hang: true} (answered only by __fake.settle), {delayMs, value | error}, or
// {sequence: [reply, ...]} (one per call, the last one repeated). A command without a reply
// rejects as the shell does for a command the back end does not have, unless `unknown` says
// otherwise.
(() => {
  'use strict';
  const config = window.__FAKE_CONFIG__ || {};
  const replies = new Map(Object.entries(config.replies || {}));
  const sequenceAt = new Map();
  const calls = [];
  const listenLog = [];
  const emitted = [];
  const held = [];
  const listeners = new Map();
  let nextId = 1;
  // One counter for calls and subscriptions, so that a test can tell their order.
  let seq = 0;

  try {
    for (const [key, value] of Object.entries(config.localStorage || {})) {
      window.localStorage.setItem(key, value);
    }
  } catch {
    // A page without storage runs its storage-less path.
  }

  function replyFor(cmd) {
    let reply = replies.get(cmd);
    if (reply && Array.isArray(reply.sequence)) {
      const index = sequenceAt.get(cmd) ?? 0;
      sequenceAt.set(cmd, index + 1);
      reply = reply.sequence[Math.min(index, reply.sequence.length - 1)];
    }
    if (reply === undefined) {
      if (config.unknown === 'null') return { value: null };
      return { error: `Command ${cmd} not found` };
    }
    return reply;
  }

  function answer(reply) {
    if ('error' in reply) return Promise.reject(reply.error);
    return Promise.resolve(structuredClone(reply.value ?? null));
  }

  function invoke(cmd, args = {}) {
    calls.push({ cmd, args: structuredClone(args ?? {}), at: performance.now(), seq: ++seq });
    const reply = replyFor(cmd);
    if (reply.hang) {
      return new Promise((resolve, reject) => held.push({ cmd, resolve, reject }));
    }
    if (reply.delayMs) {
      return new Promise((resolve) => setTimeout(resolve, reply.delayMs)).then(() => answer(reply));
    }
    return answer(reply);
  }

  // The first subscriptions to `config.holdListen.event` wait for __fake.releaseListens(), as a
  // slow bridge would make them.
  const heldListens = [];
  let listensToHold = config.holdListen ? (config.holdListen.count ?? 1) : 0;

  async function listen(event, handler) {
    if (listensToHold > 0 && event === config.holdListen.event) {
      listensToHold -= 1;
      await new Promise((resolve) => heldListens.push(resolve));
    }
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    listenLog.push({ op: 'listen', event, id, seq: ++seq });
    let done = false;
    return () => {
      if (done) return Promise.resolve();
      done = true;
      listeners.get(event)?.delete(id);
      listenLog.push({ op: 'unlisten', event, id, seq: ++seq });
      return Promise.resolve();
    };
  }

  function deliver(event, payload) {
    const registered = listeners.get(event);
    if (!registered) return 0;
    let count = 0;
    for (const [id, handler] of [...registered]) {
      count += 1;
      try {
        handler({ event, id, payload });
      } catch (error) {
        console.error(error);
      }
    }
    return count;
  }

  async function emit(event, payload = null) {
    emitted.push({ event, payload: structuredClone(payload) });
  }

  function currentWindow() {
    const step = (name) => () => invoke(`window:${name}`);
    return Object.freeze({
      label: 'main',
      show: step('show'),
      unminimize: step('unminimize'),
      setFocus: step('setFocus'),
    });
  }

  Object.defineProperty(window, '__QUILLAN__', {
    value: {
      core: Object.freeze({ invoke }),
      event: Object.freeze({
        listen,
        emit,
        emitTo: (target, event, payload) => emit(event, payload),
      }),
      window: Object.freeze({ getCurrentWindow: currentWindow }),
    },
    enumerable: true,
  });

  window.__fake = {
    calls,
    listenLog,
    emitted,
    deliver,
    setReply(cmd, reply) {
      replies.set(cmd, reply);
      sequenceAt.delete(cmd);
    },
    // Answers the oldest held call of `cmd`; false when none is held.
    settle(cmd, reply) {
      const index = held.findIndex((entry) => entry.cmd === cmd);
      if (index < 0) return false;
      const [entry] = held.splice(index, 1);
      answer(reply).then(entry.resolve, entry.reject);
      return true;
    },
    heldCount: (cmd) => held.filter((entry) => entry.cmd === cmd).length,
    heldListenCount: () => heldListens.length,
    releaseListens() {
      for (const resolve of heldListens.splice(0)) resolve();
    },
    listenerCount: (event) => (listeners.get(event) ? listeners.get(event).size : 0),
    commands: () => calls.map((call) => call.cmd),
  };
})();
