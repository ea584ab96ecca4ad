// The audio-thread half of the WebM recorder: mixes the microphone to mono and posts it to the
// page in blocks, so that the page's encoder sees every sample from the first render quantum
// on. "flush" posts the part-filled block at once and answers "flushed" with the same id, so
// that a recorder stopping at a segment boundary gets every sample up to that point and the
// next one every sample after it; "close" ends the processor.

const BLOCK_FRAMES = 2048;

class PcmCaptureProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.block = new Float32Array(BLOCK_FRAMES);
    this.filled = 0;
    this.closed = false;
    this.port.onmessage = (event) => {
      const message = event.data ?? {};
      if (message.type === 'flush') {
        this.post();
        this.port.postMessage({ type: 'flushed', id: message.id });
      } else if (message.type === 'close') {
        this.closed = true;
      }
    };
  }

  post() {
    if (this.filled === 0) return;
    const samples = this.block.slice(0, this.filled);
    this.port.postMessage({ type: 'pcm', samples }, [samples.buffer]);
    this.filled = 0;
  }

  process(inputs) {
    if (this.closed) return false;
    const channels = inputs[0];
    if (!channels || channels.length === 0) return true;
    const frames = channels[0].length;
    for (let i = 0; i < frames; i += 1) {
      let sum = 0;
      for (const channel of channels) sum += channel[i];
      this.block[this.filled] = sum / channels.length;
      this.filled += 1;
      if (this.filled === BLOCK_FRAMES) this.post();
    }
    return true;
  }
}

registerProcessor('quillan-pcm-capture', PcmCaptureProcessor);
