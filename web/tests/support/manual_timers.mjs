// Timers that fire only when the test says so, in place of setTimeout/clearTimeout: `pending`
// maps each armed id to its callback and delay, `fire(id)` runs one of them, `fireAll()` runs
// every one armed at the call and `armed()` counts those still waiting.
export function manualTimers() {
  const pending = new Map();
  let next = 1;
  return {
    pending,
    setTimeout(fn, ms) {
      const id = next++;
      pending.set(id, { fn, ms });
      return id;
    },
    clearTimeout(id) {
      pending.delete(id);
    },
    fire(id) {
      const timer = pending.get(id);
      pending.delete(id);
      timer.fn();
    },
    fireAll() {
      for (const [id, { fn }] of [...pending]) {
        pending.delete(id);
        fn();
      }
    },
    armed: () => pending.size,
  };
}
