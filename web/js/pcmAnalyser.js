// An analyser over PCM that arrives in pieces (the back end's microphone feed), with the part of
// a Web Audio AnalyserNode's interface the level bars read: `fftSize`, `frequencyBinCount`,
// `smoothingTimeConstant`, `getByteFrequencyData` and `getByteTimeDomainData`, computed as the
// Web Audio specification computes them (Blackman window, magnitude over N, time smoothing,
// decibels mapped onto bytes between `minDecibels` and `maxDecibels`). No audio graph runs: a
// piece is read when asked, on the page's own thread, at the rate the bars are drawn.
//
// A piece covers a tenth of a second and comes all at once; the window the analyser reads moves
// through the latest piece as its time passes, so that the bars follow the speech instead of
// jumping once a piece.

export const DEFAULT_FFT_SIZE = 2048;
export const DEFAULT_SMOOTHING = 0.8;
export const DEFAULT_MIN_DECIBELS = -100;
export const DEFAULT_MAX_DECIBELS = -30;

function defaultNow() {
  const perf = globalThis.performance;
  return perf && typeof perf.now === 'function' ? perf.now() : Date.now();
}

// The twiddle factors of a transform of `n` points: cos and sin of -2πk/n, k < n/2.
function twiddles(n) {
  const cos = new Float64Array(n / 2);
  const sin = new Float64Array(n / 2);
  for (let k = 0; k < n / 2; k += 1) {
    cos[k] = Math.cos((-2 * Math.PI * k) / n);
    sin[k] = Math.sin((-2 * Math.PI * k) / n);
  }
  return { cos, sin };
}

// An in-place radix-2 FFT of `re`/`im` (length a power of two) with the twiddles of its size.
function fft(re, im, { cos: cosTable, sin: sinTable }) {
  const n = re.length;
  for (let i = 1, j = 0; i < n; i += 1) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      [re[i], re[j]] = [re[j], re[i]];
      [im[i], im[j]] = [im[j], im[i]];
    }
  }
  for (let size = 2; size <= n; size <<= 1) {
    const half = size >> 1;
    const stride = n / size;
    for (let start = 0; start < n; start += size) {
      for (let k = 0; k < half; k += 1) {
        const cos = cosTable[k * stride];
        const sin = sinTable[k * stride];
        const a = start + k;
        const b = a + half;
        const tre = re[b] * cos - im[b] * sin;
        const tim = re[b] * sin + im[b] * cos;
        re[b] = re[a] - tre;
        im[b] = im[a] - tim;
        re[a] += tre;
        im[a] += tim;
      }
    }
  }
}

export class PcmAnalyser {
  fftSize;
  smoothingTimeConstant;
  minDecibels = DEFAULT_MIN_DECIBELS;
  maxDecibels = DEFAULT_MAX_DECIBELS;
  sampleRate;

  #now;
  #history; // the latest samples, oldest first, at most twice the window
  #filled = 0;
  #pieceLength = 0; // samples of the latest piece, which plays out over its own duration
  #pieceAt = 0;
  #smoothed;
  #window;
  #re;
  #im;
  #twiddles;

  constructor({
    sampleRate,
    fftSize = DEFAULT_FFT_SIZE,
    smoothingTimeConstant = DEFAULT_SMOOTHING,
    now = defaultNow,
  }) {
    if (!(fftSize >= 32) || (fftSize & (fftSize - 1)) !== 0) {
      throw new RangeError('fftSize must be a power of two of at least 32');
    }
    this.sampleRate = sampleRate;
    this.fftSize = fftSize;
    this.smoothingTimeConstant = smoothingTimeConstant;
    this.#now = now;
    this.#smoothed = new Float64Array(fftSize / 2);
    this.#re = new Float64Array(fftSize);
    this.#im = new Float64Array(fftSize);
    this.#twiddles = twiddles(fftSize);
    this.#window = new Float64Array(fftSize);
    for (let n = 0; n < fftSize; n += 1) {
      const phase = (2 * Math.PI * n) / fftSize;
      this.#window[n] = 0.42 - 0.5 * Math.cos(phase) + 0.08 * Math.cos(2 * phase);
    }
    this.#history = new Float32Array(0);
  }

  get frequencyBinCount() {
    return this.fftSize / 2;
  }

  // One piece of audio, as it arrived.
  push(samples) {
    const keep = Math.max(this.fftSize + samples.length, 2 * this.fftSize);
    const joined = new Float32Array(Math.min(keep, this.#filled + samples.length));
    const fromOld = joined.length - samples.length;
    if (fromOld > 0) joined.set(this.#history.subarray(this.#filled - fromOld, this.#filled), 0);
    joined.set(samples, fromOld);
    this.#history = joined;
    this.#filled = joined.length;
    this.#pieceLength = Math.min(samples.length, joined.length);
    this.#pieceAt = this.#now();
  }

  // The end of the window read now: as far into the latest piece as its time has run.
  #windowEnd() {
    const played = ((this.#now() - this.#pieceAt) * this.sampleRate) / 1000;
    const unplayed = Math.max(0, this.#pieceLength - Math.max(0, Math.floor(played)));
    return this.#filled - unplayed;
  }

  // The window's samples into `out` (zeros where none came yet).
  #read(out) {
    const end = this.#windowEnd();
    const start = end - out.length;
    for (let i = 0; i < out.length; i += 1) {
      const at = start + i;
      out[i] = at >= 0 && at < this.#filled ? this.#history[at] : 0;
    }
  }

  getByteTimeDomainData(array) {
    const samples = new Float32Array(Math.min(array.length, this.fftSize));
    this.#read(samples);
    for (let i = 0; i < samples.length; i += 1) {
      const value = Math.floor(128 * (1 + samples[i]));
      array[i] = Math.min(255, Math.max(0, value));
    }
  }

  getByteFrequencyData(array) {
    const n = this.fftSize;
    const re = this.#re;
    const im = this.#im;
    const samples = new Float32Array(n);
    this.#read(samples);
    for (let i = 0; i < n; i += 1) {
      re[i] = samples[i] * this.#window[i];
      im[i] = 0;
    }
    fft(re, im, this.#twiddles);
    const tau = this.smoothingTimeConstant;
    const range = this.maxDecibels - this.minDecibels;
    const count = Math.min(array.length, this.frequencyBinCount);
    for (let k = 0; k < this.frequencyBinCount; k += 1) {
      const magnitude = Math.hypot(re[k], im[k]) / n;
      const smoothed = tau * this.#smoothed[k] + (1 - tau) * magnitude;
      this.#smoothed[k] = Number.isFinite(smoothed) ? smoothed : 0;
      if (k >= count) continue;
      const db = 20 * Math.log10(this.#smoothed[k]);
      const value = Math.floor((255 / range) * (db - this.minDecibels));
      array[k] = Number.isFinite(value) ? Math.min(255, Math.max(0, value)) : 0;
    }
  }
}
