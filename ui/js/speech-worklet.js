// The dictation's audio processor: copies the first channel of each input block into batches of
// 2048 frames and posts every full batch (its buffer transferred) with its RMS. The last,
// incomplete batch of a capture is not delivered. It produces no output: the graph it sits in
// never reaches the speakers.
const BATCH = 2048;

class PcmCapture extends AudioWorkletProcessor {
  constructor() {
    super();
    this.batch = new Float32Array(BATCH);
    this.filled = 0;
  }

  process(inputs) {
    const channel = inputs[0]?.[0];
    if (!channel) return true;
    let read = 0;
    while (read < channel.length) {
      const n = Math.min(BATCH - this.filled, channel.length - read);
      this.batch.set(channel.subarray(read, read + n), this.filled);
      this.filled += n;
      read += n;
      if (this.filled === BATCH) {
        let sum = 0;
        for (let i = 0; i < BATCH; i += 1) sum += this.batch[i] * this.batch[i];
        const full = this.batch;
        this.port.postMessage({ samples: full, rms: Math.sqrt(sum / BATCH) }, [full.buffer]);
        this.batch = new Float32Array(BATCH);
        this.filled = 0;
      }
    }
    return true;
  }
}

registerProcessor('lorvex-pcm-capture', PcmCapture);
