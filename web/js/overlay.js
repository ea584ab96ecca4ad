// The overlay window's script: drives the capsule from the app-wide recording events.

import { applyInitialFocus, bindCapsuleEvents, buildBars, createCapsule } from './capsule.js';

const bridge = window.__QUILLAN__;

// Every toast of this page is shown by the main window; a lost toast is no failure.
function toast(message, type = 'info', duration = 3500) {
  bridge.event.emit('overlay-toast', { message, type, duration }).catch(() => {});
}

// True while this window's own recorder captures; the take flow keeps it current.
let capturing = false;

const capsule = createCapsule({
  capsule: document.getElementById('capsule'),
  body: document.body,
  bars: buildBars(document, document.getElementById('bars')),
  toast,
  isCapturing: () => capturing,
});
bindCapsuleEvents(capsule, bridge.event.listen);
applyInitialFocus(capsule, bridge.core.invoke);

// The shortcut events reach this page; the recorder that acts on them comes with the take flow.
// Until then each one is written to the console, where the end-to-end tests read it.
const shortcutEvents = ['hotkey-recording-toggle', 'hotkey-ptt-start', 'hotkey-ptt-stop'];
Promise.all(
  shortcutEvents.map((name) =>
    bridge.event.listen(name, () => console.info(`[quillan] overlay received ${name}`)),
  ),
).then(() => console.info('[quillan] overlay is listening for the shortcuts'));
