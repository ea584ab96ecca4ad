// Converts a recording to 16-bit PCM mono WAV for a transcription model that needs it. No model
// needs it today; the conversion stays wired so that one that does only has to answer true.

const HEADER_BYTES = 44;

// Whether the model `modelId` needs WAV input rather than the recorded container.
export function modelNeedsWav(_modelId) {
  return false;
}

// The channels (Float32Arrays of one length) added sample by sample, divided by their count.
export function mixToMono(channels) {
  if (channels.length === 1) return Float32Array.from(channels[0]);
  const length = channels[0]?.length ?? 0;
  const mono = new Float32Array(length);
  for (const channel of channels) {
    for (let i = 0; i < length; i += 1) mono[i] += channel[i];
  }
  if (channels.length > 1) {
    for (let i = 0; i < length; i += 1) mono[i] /= channels.length;
  }
  return mono;
}

// One sample as a signed 16-bit value: clamped to -1…1, scaled asymmetrically so that both
// ends reach the integer range's ends, the fraction dropped toward zero.
export function toInt16(sample) {
  const clamped = Math.max(-1, Math.min(1, sample));
  return Math.trunc(clamped < 0 ? clamped * 32768 : clamped * 32767) | 0;
}

// The bytes of a WAV file: the RIFF header, then `samples` as 16-bit little-endian PCM, mono.
export function encodeWav(samples, sampleRate) {
  const dataBytes = samples.length * 2;
  const buffer = new ArrayBuffer(HEADER_BYTES + dataBytes);
  const view = new DataView(buffer);
  const ascii = (offset, text) => {
    for (let i = 0; i < text.length; i += 1) view.setUint8(offset + i, text.charCodeAt(i));
  };
  ascii(0, 'RIFF');
  view.setUint32(4, 36 + dataBytes, true);
  ascii(8, 'WAVE');
  ascii(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  ascii(36, 'data');
  view.setUint32(40, dataBytes, true);
  for (let i = 0; i < samples.length; i += 1) {
    view.setInt16(HEADER_BYTES + i * 2, toInt16(samples[i]), true);
  }
  return buffer;
}

function defaultContext() {
  const Context = globalThis.AudioContext ?? globalThis.webkitAudioContext;
  return new Context();
}

// A new "audio/wav" blob holding `blob`'s recording (any format the web view decodes) as 16-bit
// PCM mono. Rejects when it does not decode. `createContext` makes the decoding audio context.
export async function toWavBlob(blob, { createContext = defaultContext } = {}) {
  const bytes = await blob.arrayBuffer();
  const context = createContext();
  try {
    const audio = await context.decodeAudioData(bytes);
    const channels = [];
    for (let c = 0; c < audio.numberOfChannels; c += 1) channels.push(audio.getChannelData(c));
    const mono = mixToMono(channels);
    return new Blob([encodeWav(mono, audio.sampleRate)], { type: 'audio/wav' });
  } finally {
    // Closing may take a while and cannot change the result.
    Promise.resolve()
      .then(() => context.close())
      .catch(() => {});
  }
}
