// The page bridge as the command client sees it, for tests: records every invoke and listen;
// `reply(cmd, args)` answers, and a reply that throws becomes the rejection value, as the shell
// rejects with the back end's sentence.
export function fakeBridge(reply = () => null) {
  const calls = [];
  const listens = [];
  const bridge = {
    core: {
      invoke(...params) {
        calls.push(params);
        try {
          return Promise.resolve(reply(...params));
        } catch (error) {
          return Promise.reject(error);
        }
      },
    },
    event: {
      async listen(event, handler) {
        listens.push({ event, handler });
        return () => {};
      },
    },
  };
  return { bridge, calls, listens };
}
