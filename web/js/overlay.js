// The overlay window's script: the capsule follows the app-wide recording events, and the take
// flow records every shortcut take and the call offer's take. The page registers its listeners,
// reads the selected model, asks whether the main window has focus and warms the microphone, so
// that the first shortcut press records at once.

import { emit, invoke, listen } from './bridge.js';
import { applyInitialFocus, bindCapsuleEvents, buildBars, createCapsule } from './capsule.js';
import { pageMicFeeds } from './micFeed.js';
import { createOverlayTakes } from './overlayTakes.js';

// Every toast of this page is shown by the main window; a lost toast is no failure.
function toast(message, type = 'info', duration = 3500) {
  emit('overlay-toast', { message, type, duration }).catch(() => {});
}

let takes = null;

const capsule = createCapsule({
  capsule: document.getElementById('capsule'),
  body: document.body,
  bars: buildBars(document, document.getElementById('bars')),
  toast,
  isCapturing: () => takes !== null && takes.isCapturing,
});
takes = createOverlayTakes({ invoke, emit, capsule });

bindCapsuleEvents(capsule, listen);
applyInitialFocus(capsule, invoke);

// Each shortcut event is also written to the console, where the end-to-end tests read it; the
// wall-clock time is what the dictation benchmark counts from.
const takeEvents = Object.entries(takes.handlers).map(([name, handler]) =>
  listen(name, () => {
    if (name.startsWith('hotkey-')) {
      console.info(`[quillan] overlay received ${name} at ${Date.now()}`);
    }
    Promise.resolve()
      .then(handler)
      .catch((error) => console.error(`[quillan] ${name} failed:`, error));
  }),
);
Promise.all(takeEvents).then(
  () => console.info('[quillan] overlay is listening for the shortcuts'),
  (error) => console.error('[quillan] overlay could not listen for the shortcuts:', error),
);

takes.refreshModel();
// Over the back end's feed the microphone opens at once, beside the listeners: the open runs in
// the back end, and a press right after start-up finds the feed open or opening (a take started
// before it is open waits for it). The web view's own capture holds the page's thread for a few
// hundred milliseconds while it opens, so there it waits until the listeners are in.
pageMicFeeds()
  .supported()
  .then((feed) => (feed ? undefined : Promise.all(takeEvents).catch(() => {})))
  .then(() => takes.warmUp());
