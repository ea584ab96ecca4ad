// The program's capsule with its outcome flashes on call: the event "test-flash" {kind} flashes
// it. The flash's own 1.6 s timer never runs here, so each flash holds until the next one and a
// picture of it can be taken at leisure; the looks themselves are the program's.
import { bindCapsuleEvents, buildBars, createCapsule } from './capsule.js';

const bridge = window.__QUILLAN__;
const capsule = createCapsule({
  capsule: document.getElementById('capsule'),
  body: document.body,
  bars: buildBars(document, document.getElementById('bars')),
  setTimeout: () => 0,
  clearTimeout: () => {},
});
bindCapsuleEvents(capsule, bridge.event.listen);
bridge.event
  .listen('test-flash', (event) => capsule.flashCapsule((event && event.payload || {}).kind))
  .then(() => console.info('[quillan] the flash page is listening'));
