// Helpers of the harness pages: each check reports one line through the harness command
// "report"; a check passes when its body returns (the detail) and fails when it throws.
export const api = window.__QUILLAN__;
export const invoke = (command, args) => api.core.invoke(command, args);

export const SENTENCE = 'Your session has expired — please sign in again.';
// Quotes, a line separator, a backslash and a closing script tag: text that would break out of
// a script if the shell pasted it in raw.
export const TRICKY = 'ü "quoted" </script> \u2028 \\ \' ${x}';

function describe(error) {
  if (typeof error === 'string') return error;
  if (error && error.message) return `${error.name}: ${error.message}`;
  return JSON.stringify(error);
}

export function report(name, ok, detail = '') {
  return invoke('report', { name, ok: Boolean(ok), detail: String(detail) });
}

export async function check(name, body) {
  let ok = true;
  let detail;
  try {
    detail = await body();
  } catch (error) {
    ok = false;
    detail = describe(error);
  }
  await report(name, ok, detail ?? '');
}

export function expect(condition, message) {
  if (!condition) throw message;
}

// What a promise settles with, without throwing.
export async function settle(promise) {
  try {
    return { resolved: await promise };
  } catch (error) {
    return { rejected: error };
  }
}

// Bounds a wait that a broken shell would leave hanging for ever.
export function withTimeout(promise, ms, what) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(`${what} timed out after ${ms} ms`), ms);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

// A promise of the next event `name`'s payload, listening before it returns.
export async function nextEvent(name) {
  let resolve;
  const arrived = new Promise((r) => (resolve = r));
  const unlisten = await api.event.listen(name, (event) => resolve(event.payload));
  return arrived.finally(unlisten);
}
