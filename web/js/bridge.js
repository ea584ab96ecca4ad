// The page bridge as the recording modules use it: command calls, event subscriptions and event
// emission through the object the shell injects into every page (window.__QUILLAN__). The
// overlay page does not load the main window's command client (api.js), so the modules both
// pages share (the session client, the notification calls, the take flows) reach the back end
// through this one module. Every function answers with a promise, also when the bridge is
// missing or throws while posting.

export const MISSING_BRIDGE = 'the command channel is not available';

function bridgeOf(win) {
  try {
    return win && win.__QUILLAN__ ? win.__QUILLAN__ : null;
  } catch {
    return null;
  }
}

// {invoke, listen, emit} over one bridge ({core: {invoke}, event: {listen, emit}}). The
// functions are taken once, so that a page replacing the bridge later cannot redirect the calls.
export function bridgeFunctions(bridge) {
  const core = bridge && bridge.core;
  const events = bridge && bridge.event;
  const invokeFn = core && typeof core.invoke === 'function' ? core.invoke.bind(core) : null;
  const listenFn =
    events && typeof events.listen === 'function' ? events.listen.bind(events) : null;
  const emitFn = events && typeof events.emit === 'function' ? events.emit.bind(events) : null;

  async function invoke(cmd, args) {
    if (!invokeFn) throw MISSING_BRIDGE;
    return args === undefined ? invokeFn(cmd) : invokeFn(cmd, args);
  }

  async function listen(event, handler) {
    if (!listenFn) throw MISSING_BRIDGE;
    return listenFn(event, handler);
  }

  async function emit(event, payload = null) {
    if (!emitFn) throw MISSING_BRIDGE;
    return emitFn(event, payload);
  }

  return { invoke, listen, emit };
}

const PAGE = bridgeFunctions(bridgeOf(globalThis.window));

export const { invoke, listen, emit } = PAGE;

// A call whose answer nobody needs: fired, never awaited, its failure ignored.
export function fire(invokeFn, cmd, args) {
  try {
    Promise.resolve(invokeFn(cmd, args)).catch(() => {});
  } catch {
    // A bridge that throws at once is ignored the same way.
  }
}

// The shell's answer for a command the back end does not have (yet): "Command {name} not found".
export function isMissingCommand(error, cmd = null) {
  if (typeof error !== 'string') return false;
  if (cmd !== null) return error === `Command ${cmd} not found`;
  return /^Command \S+ not found$/.test(error);
}

// The text of a rejection value: the back end rejects with its sentence, the page with Errors.
export function errorText(error) {
  if (typeof error === 'string') return error;
  try {
    if (error && typeof error.message === 'string' && error.message !== '') return error.message;
    return String(error);
  } catch {
    return '';
  }
}

// A take's end-to-end id: a random UUID, or null where the web view cannot make one, so that a
// take without an id still records.
export function newRecordingId(randomUUID = () => globalThis.crypto.randomUUID()) {
  try {
    const id = randomUUID();
    return typeof id === 'string' && id !== '' ? id : null;
  } catch {
    return null;
  }
}
