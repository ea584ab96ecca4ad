// A page in a window labelled neither "main" nor "overlay": every call it makes is refused,
// so it reports on the console (the harness sends the console to standard output).
const api = window.__QUILLAN__;

const attempts = [
  ['echo', { text: 'x' }],
  ['report', { name: 'other-ran', ok: true, detail: '' }],
  ['plugin:event|listen', { event: 'x', handler: 1 }],
  ['plugin:event|emit', { event: 'x', payload: null }],
  ['plugin:window|show', { label: 'other' }],
];
const wrong = [];
for (const [command, args] of attempts) {
  try {
    await api.core.invoke(command, args);
    wrong.push(`${command} ran`);
  } catch (error) {
    if (error !== `${command} is not allowed from this page`) wrong.push(`${command}: ${error}`);
  }
}
console.log(`REPORT other all-calls-refused ${wrong.length === 0 ? 'PASS' : 'FAIL'} ${wrong.join('; ')}`);
