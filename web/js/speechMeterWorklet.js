// The speech meter's audio-thread half: files every 20 ms frame of the take into 1 dB level bins.
// A worklet module cannot share code with the page, so it imports nothing and repeats the frame
// and bin arithmetic of speechMeter.js line for line.

const SPEECH_FRAME_MS = 20;
const LEVEL_BINS = 140;
const CHANNEL_LIMIT = 32;

function levelBin(meanSq) {
  if (!(meanSq > 0)) return -1;
  const bin = Math.floor(-10 * Math.log10(meanSq));
  return Math.min(LEVEL_BINS - 1, Math.max(0, bin));
}

function newTally() {
  return { hist: new Uint32Array(LEVEL_BINS), zero: 0, peak: 0 };
}

class QuillanSpeechMeter extends AudioWorkletProcessor {
  constructor() {
    super();
    this.frameLen = Math.max(1, Math.round((sampleRate * SPEECH_FRAME_MS) / 1000));
    this.sums = new Float64Array(CHANNEL_LIMIT);
    this.count = 0;
    this.segment = newTally();
    this.take = newTally();
    this.port.onmessage = (event) => this.answer(event.data);
  }

  answer(request) {
    if (!request) return;
    const tally = request.kind === 'take' ? this.take : this.segment;
    this.port.postMessage({
      id: request.id,
      hist: tally.hist.slice(),
      zero: tally.zero,
      peak: tally.peak,
    });
    // The frame in progress carries on into the new tally.
    if (request.kind === 'segment') this.segment = newTally();
  }

  file(bin) {
    if (bin < 0) {
      this.segment.zero++;
      this.take.zero++;
    } else {
      this.segment.hist[bin]++;
      this.take.hist[bin]++;
    }
  }

  process(inputs) {
    const input = inputs[0];
    // A quantum without an input channel counts nothing: that time stays unheard.
    if (!input || input.length === 0) return true;
    const used = Math.min(CHANNEL_LIMIT, input.length);
    const length = input[0].length;
    const sums = this.sums;
    let peak = 0;
    for (let s = 0; s < length; s++) {
      for (let c = 0; c < used; c++) {
        const v = input[c][s];
        sums[c] += v * v;
        const a = Math.abs(v);
        if (a > peak) peak = a;
      }
      if (++this.count >= this.frameLen) {
        // The loudest channel decides; there is no down-mix.
        let loudest = 0;
        for (let c = 0; c < CHANNEL_LIMIT; c++) {
          if (sums[c] > loudest) loudest = sums[c];
          sums[c] = 0;
        }
        this.count = 0;
        this.file(levelBin(loudest / this.frameLen));
      }
    }
    // Requests are answered between quanta, so raising both peaks once per quantum is the same
    // as raising them sample by sample.
    if (peak > this.segment.peak) this.segment.peak = peak;
    if (peak > this.take.peak) this.take.peak = peak;
    // Nothing is written to the output; returning true keeps the engine running this processor.
    return true;
  }
}

registerProcessor('quillan-speech-meter', QuillanSpeechMeter);
