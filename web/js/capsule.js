// The overlay's capsule: the small pill that shows the app-wide recording state while the user
// dictates into another application, with voice-reactive bars, an outcome flash and the call
// offer. It follows the back end's state events, never starts or stops anything itself, and is
// hidden while the main window has focus.

import { attachLevelAnalyser } from './levelGraph.js';
import { BAR_COUNT, bandBarOrder, bandLevels, clampLevel } from './meter.js';

export const FLASH_MS = 1600;
export const CALL_OFFER_MS = 60000;
export const CALL_TOAST_MS = 8000;
export const FLASH_CLASSES = ['flash-ok', 'flash-saved', 'flash-err', 'flash-info'];
export const LEVEL_PROPERTY = '--level';

const LABELS = {
  recording: 'Quillan is recording',
  processing: 'Quillan is transcribing',
  idle: 'Quillan is ready',
};
const FLASH_BY_KIND = { inserted: 'flash-ok', saved: 'flash-saved', info: 'flash-info' };

// The first frame has no predecessor; a long pause (a hidden page) must not drop the bars at once.
const FIRST_FRAME_MS = 16.7;
const MAX_FRAME_MS = 100;
const DECAY_PER_FRAME = 0.82;
// The bars are drawn at most this often. The decay follows the time between frames, so they rise
// and fall as they would at the display's own rate; each frame costs the web view a style pass
// and a composite (in software on a machine without a GPU), which at 60 a second made the bars
// the costliest part of a take.
export const BAR_FRAME_MS = 50;

export function labelFor(state) {
  return LABELS[state] || LABELS.idle;
}

// Any kind but the three named ones is an error.
export function flashClassFor(kind) {
  return FLASH_BY_KIND[kind] || 'flash-err';
}

export function callOfferMessage(appName) {
  const name = typeof appName === 'string' && appName !== '' ? appName : 'A call';
  return `${name} is running — press the record hotkey to capture it.`;
}

// The fall per frame at frame length `dt` ms, the same at any display refresh rate.
export function frameDecay(dt) {
  return DECAY_PER_FRAME ** (dt / FIRST_FRAME_MS);
}

// Instant attack, smooth decay: moves `shown` towards `target` in place.
export function stepLevels(target, shown, decay) {
  for (let k = 0; k < shown.length; k++) {
    shown[k] = target[k] >= shown[k] ? target[k] : Math.max(target[k], shown[k] * decay);
  }
  return shown;
}

// The idle motion under a level: bars never stand still while recording, even in silence.
export function wobble(t, position) {
  return 0.1 + 0.05 * Math.sin(t / 240 + position * 1.7);
}

// One bar element per position, the capsule's bars container filled once.
export function buildBars(doc, container, count = BAR_COUNT) {
  const bars = [];
  for (let p = 0; p < count; p++) {
    const bar = doc.createElement('span');
    bar.className = 'bar';
    container.appendChild(bar);
    bars.push(bar);
  }
  return bars;
}

function defaultAudioContext() {
  const Type = globalThis.AudioContext || globalThis.webkitAudioContext;
  return new Type();
}

// `capsule` and `body` are elements, `bars` the bar elements by position. The other options are
// the page's timers and animation frames, its audio context factory, the overlay's toast,
// whether this window itself captures now, and the least time between two drawn frames.
export function createCapsule({
  capsule,
  body,
  bars,
  toast = () => {},
  isCapturing = () => false,
  createAudioContext = defaultAudioContext,
  requestFrame = (cb) => globalThis.requestAnimationFrame(cb),
  cancelFrame = (handle) => globalThis.cancelAnimationFrame(handle),
  setTimeout: setTimer = globalThis.setTimeout.bind(globalThis),
  clearTimeout: clearTimer = globalThis.clearTimeout.bind(globalThis),
  frameIntervalMs = BAR_FRAME_MS,
}) {
  const order = bandBarOrder(BAR_COUNT);
  const target = new Array(BAR_COUNT).fill(0);
  const shown = new Array(BAR_COUNT).fill(0);
  let lastFrame = null;
  let frame = null;
  let frameTimer = null; // the wait before the next frame is asked for
  let flashTimer = null;
  let callTimer = null;
  let meter = null; // { levels (levelGraph.js), buffer }

  function clearCallOffer() {
    if (callTimer !== null) clearTimer(callTimer);
    callTimer = null;
    capsule.classList.remove('call-offer');
  }

  function clearFlash() {
    if (flashTimer !== null) clearTimer(flashTimer);
    flashTimer = null;
    for (const name of FLASH_CLASSES) capsule.classList.remove(name);
  }

  function render(t) {
    if (meter) {
      meter.levels.analyser.getByteFrequencyData(meter.buffer);
      bandLevels(
        meter.buffer,
        meter.levels.sampleRate,
        meter.levels.analyser.fftSize,
        BAR_COUNT,
        target,
      );
    }
    const dt =
      lastFrame === null ? FIRST_FRAME_MS : Math.min(MAX_FRAME_MS, Math.max(0, t - lastFrame));
    lastFrame = t;
    stepLevels(target, shown, frameDecay(dt));
    for (let k = 0; k < BAR_COUNT; k++) {
      const position = order[k];
      const level = Math.max(wobble(t, position), shown[k]);
      const bar = bars[position];
      if (bar) bar.style.setProperty(LEVEL_PROPERTY, level.toFixed(3));
    }
    frame = null;
    if (frameIntervalMs <= 0) {
      frame = requestFrame(render);
      return;
    }
    frameTimer = setTimer(() => {
      frameTimer = null;
      frame = requestFrame(render);
    }, frameIntervalMs);
  }

  function startBars() {
    if (frame !== null || frameTimer !== null) return;
    frame = requestFrame(render);
  }

  function stopBars() {
    if (frame !== null) cancelFrame(frame);
    frame = null;
    if (frameTimer !== null) clearTimer(frameTimer);
    frameTimer = null;
    lastFrame = null;
    target.fill(0);
    shown.fill(0);
    // Without a level of their own the bars fall back to the style sheet's default.
    for (const bar of bars) bar.style.removeProperty(LEVEL_PROPERTY);
  }

  function setVisual(state) {
    capsule.setAttribute('aria-label', labelFor(state));
    capsule.classList.toggle('processing', state === 'processing');
    if (state === 'recording') {
      clearCallOffer();
      clearFlash();
      capsule.classList.add('recording');
      startBars();
    } else {
      capsule.classList.remove('recording');
      stopBars();
    }
  }

  function flashCapsule(kind) {
    const name = flashClassFor(kind);
    for (const flash of FLASH_CLASSES) capsule.classList.remove(flash);
    // Reading the layout forces a style recalculation, so the same class restarts its transition.
    void capsule.offsetWidth;
    capsule.classList.add(name);
    if (flashTimer !== null) clearTimer(flashTimer);
    flashTimer = setTimer(() => {
      flashTimer = null;
      capsule.classList.remove(name);
    }, FLASH_MS);
  }

  function detachVolumeMeter() {
    if (!meter) return;
    const { levels } = meter;
    meter = null;
    target.fill(0);
    try {
      levels.close();
    } catch {}
  }

  // A meter that cannot be built is no failure: the bars keep their idle wobble.
  function attachVolumeMeter(stream) {
    detachVolumeMeter();
    try {
      const levels = attachLevelAnalyser(stream, { createAudioContext });
      meter = { levels, buffer: new Uint8Array(levels.analyser.frequencyBinCount) };
    } catch {
      meter = null;
    }
  }

  // The recording watch borrows this audio graph instead of building its own (none over the
  // back end's microphone feed: the watch reads its PCM).
  function meterAudio() {
    return meter ? meter.levels.lend() : null;
  }

  // Levels sent by the main window during its own take; this window's analyser, when it has one,
  // is the better source.
  function applyVolume(levels) {
    if (meter || !Array.isArray(levels)) return;
    for (let k = 0; k < BAR_COUNT; k++) target[k] = clampLevel(levels[k]);
  }

  function setMainFocused(focused) {
    body.classList.toggle('main-focused', focused === true);
  }

  function offerCall(appName) {
    if (isCapturing()) return;
    capsule.classList.add('call-offer');
    toast(callOfferMessage(appName), 'info', CALL_TOAST_MS);
    if (callTimer !== null) clearTimer(callTimer);
    callTimer = setTimer(() => {
      callTimer = null;
      capsule.classList.remove('call-offer');
    }, CALL_OFFER_MS);
  }

  return {
    setVisual,
    flashCapsule,
    attachVolumeMeter,
    detachVolumeMeter,
    meterAudio,
    applyVolume,
    setMainFocused,
    offerCall,
    clearCallOffer,
  };
}

// The events the capsule follows, wired to `listen(name, handler)` (the page bridge's shape:
// the handler gets { payload }). Resolves to the unlisten functions of those that registered.
export function bindCapsuleEvents(view, listen) {
  const payloadOf = (event) => (event && event.payload) || {};
  const handlers = {
    'recording-state': (event) => view.setVisual(payloadOf(event).state),
    'overlay-state': (event) => view.setVisual(payloadOf(event).state),
    'main-focus': (event) => view.setMainFocused(payloadOf(event).focused),
    'overlay-volume': (event) => view.applyVolume(payloadOf(event).levels),
    'call-detected': (event) => view.offerCall(payloadOf(event).appName),
    'call-ended': () => view.clearCallOffer(),
  };
  const registrations = Object.entries(handlers).map(async ([name, handler]) =>
    listen(name, handler),
  );
  return Promise.allSettled(registrations).then((results) =>
    results.filter((r) => r.status === 'fulfilled').map((r) => r.value),
  );
}

// At page start the capsule asks whether the main window has focus; a failed call leaves it
// hidden.
export async function applyInitialFocus(view, invoke) {
  try {
    view.setMainFocused((await invoke('is_main_focused')) === true);
  } catch {}
}
