// The analyser behind a take's level bars, in both windows: over the back end's microphone feed
// it reads the take's PCM (pcmAnalyser.js) and builds no audio graph; over a stream of the web
// view's own capture (hosts without the feed) it is an AnalyserNode on an audio context of its
// own. Either way the bars read `analyser` and `sampleRate`; `lend()` gives the recording watch
// the web view's graph to measure on (none over the feed, where the watch reads the PCM itself);
// `close()` takes it all down.

import { ANALYSER_FFT_SIZE, ANALYSER_SMOOTHING } from './meter.js';
import { PcmAnalyser } from './pcmAnalyser.js';
import { isFeedStream } from './feedStream.js';

function quietly(step) {
  try {
    Promise.resolve(step()).catch(() => {});
  } catch {
    // already gone
  }
}

function feedLevels(stream) {
  const analyser = new PcmAnalyser({
    sampleRate: stream.rate,
    fftSize: ANALYSER_FFT_SIZE,
    smoothingTimeConstant: ANALYSER_SMOOTHING,
  });
  const unsubscribe = stream.subscribe((samples) => analyser.push(samples));
  return {
    analyser,
    sampleRate: stream.rate,
    lend: () => null,
    close: unsubscribe,
  };
}

function webViewLevels(stream, createAudioContext) {
  const context = createAudioContext();
  try {
    const source = context.createMediaStreamSource(stream);
    const analyser = context.createAnalyser();
    analyser.fftSize = ANALYSER_FFT_SIZE;
    analyser.smoothingTimeConstant = ANALYSER_SMOOTHING;
    source.connect(analyser);
    // A context made outside a user gesture may start suspended; the recording watch reads this
    // graph too, and a suspended one would read as silence.
    if (context.state === 'suspended' && typeof context.resume === 'function') {
      quietly(() => context.resume());
    }
    return {
      analyser,
      get sampleRate() {
        return context.sampleRate;
      },
      lend: () => ({ context, source }),
      close() {
        quietly(() => source.disconnect());
        quietly(() => context.close());
      },
    };
  } catch (error) {
    quietly(() => context.close());
    throw error;
  }
}

// The level analyser of `stream`; throws when none can be built (the bars then keep their idle
// motion). `createAudioContext` makes the web view's audio context (only for its own streams).
export function attachLevelAnalyser(stream, { createAudioContext }) {
  return isFeedStream(stream) ? feedLevels(stream) : webViewLevels(stream, createAudioContext);
}
