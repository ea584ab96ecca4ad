// The level meter: an analyser's byte spectrum becomes nine band levels that move the capsule's
// equalizer bars. It is for the eye only; whether a take held speech is the speech meter's call.

export const BAR_COUNT = 9;
export const SPEECH_LOW_HZ = 90;
export const SPEECH_HIGH_HZ = 4200;
// Both windows build their analysers with these, so the bars move alike in either window.
export const ANALYSER_FFT_SIZE = 512;
export const ANALYSER_SMOOTHING = 0.55;

// Quiet speech must move the bars and loud speech saturate them, so the average is lifted.
const LEVEL_EXPONENT = 0.7;
const LEVEL_GAIN = 1.6;

// Fills `out` (reused from frame to frame: nothing is allocated per frame) with one level 0..1 per
// band, the bands spaced logarithmically over the speech range, and returns it.
export function bandLevels(
  freqData,
  sampleRate,
  fftSize,
  barCount = BAR_COUNT,
  out = new Array(barCount),
) {
  const bins = freqData.length;
  const width = sampleRate / fftSize;
  const ratio = SPEECH_HIGH_HZ / SPEECH_LOW_HZ;
  for (let i = 0; i < barCount; i++) {
    const f0 = SPEECH_LOW_HZ * ratio ** (i / barCount);
    const f1 = SPEECH_LOW_HZ * ratio ** ((i + 1) / barCount);
    const lo = Math.max(0, Math.floor(f0 / width));
    let hi = Math.min(bins, Math.ceil(f1 / width));
    if (hi <= lo) hi = lo + 1;
    let sum = 0;
    // A band past the end of a short spectrum reads as silence rather than as NaN.
    for (let b = lo; b < hi; b++) sum += freqData[b] || 0;
    const avg = sum / ((hi - lo) * 255);
    out[i] = Math.min(1, avg ** LEVEL_EXPONENT * LEVEL_GAIN);
  }
  return out;
}

// The bar position of each band: centre first, then alternately right and left, so the lowest
// and most energetic band sits in the middle. Band k is drawn at position order[k].
export function bandBarOrder(barCount = BAR_COUNT) {
  const order = [];
  if (barCount <= 0) return order;
  const centre = Math.floor(barCount / 2);
  order.push(centre);
  for (let d = 1; order.length < barCount; d++) {
    if (centre + d < barCount) order.push(centre + d);
    if (centre - d >= 0) order.push(centre - d);
  }
  return order;
}

// A level that arrived from another window: clamped to 0..1, anything but a number is 0.
export function clampLevel(value) {
  if (typeof value !== 'number' || Number.isNaN(value)) return 0;
  return Math.min(1, Math.max(0, value));
}

// The levels as the main window sends them to the overlay: three decimals are all the bars show.
export function roundLevels(levels) {
  return Array.from(levels, (v) => Math.round(v * 1000) / 1000);
}
