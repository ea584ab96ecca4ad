// A small WebM writer for one Opus audio track, made for live recording: the header goes out
// with the first audio, the segment's size stays unknown (the take's length is not known while
// it is written), and every piece handed out ends on a whole cluster, so the pieces of a take,
// concatenated, are one playable file. Pure: no browser globals.

export const WEBM_OPUS_TYPE = 'audio/webm;codecs=opus';

// Opus always decodes at 48 kHz, whatever rate it was fed.
export const OPUS_OUTPUT_RATE = 48000;
// libopus's look-ahead at 48 kHz: what a decoder drops from the start when the encoder names none.
export const DEFAULT_PRE_SKIP = 312;
// Seeking into Opus needs 80 ms of decoding before the target to converge.
const SEEK_PRE_ROLL_NS = 80_000_000;
// A block's time is a signed 16-bit offset from its cluster's, in milliseconds; clusters stay
// far below that.
const MAX_CLUSTER_MS = 5000;

export const ID = Object.freeze({
  EBML: 0x1a45dfa3,
  EBMLVersion: 0x4286,
  EBMLReadVersion: 0x42f7,
  EBMLMaxIDLength: 0x42f2,
  EBMLMaxSizeLength: 0x42f3,
  DocType: 0x4282,
  DocTypeVersion: 0x4287,
  DocTypeReadVersion: 0x4285,
  Segment: 0x18538067,
  Info: 0x1549a966,
  TimecodeScale: 0x2ad7b1,
  MuxingApp: 0x4d80,
  WritingApp: 0x5741,
  Tracks: 0x1654ae6b,
  TrackEntry: 0xae,
  TrackNumber: 0xd7,
  TrackUID: 0x73c5,
  TrackType: 0x83,
  FlagLacing: 0x9c,
  CodecID: 0x86,
  CodecPrivate: 0x63a2,
  CodecDelay: 0x56aa,
  SeekPreRoll: 0x56bb,
  Audio: 0xe1,
  SamplingFrequency: 0xb5,
  Channels: 0x9f,
  Cluster: 0x1f43b675,
  Timecode: 0xe7,
  SimpleBlock: 0xa3,
});

// The size field that means "unknown": eight bytes, every value bit set.
export const UNKNOWN_SIZE = Uint8Array.of(0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff);

const TRACK_NUMBER = 1;
const TRACK_TYPE_AUDIO = 2;
const KEYFRAME_FLAG = 0x80;

// An element size as an EBML variable-length integer: the shortest form, where a length of n
// bytes holds values up to 2^(7n) - 2 (all ones is reserved for "unknown").
export function encodeSize(value) {
  if (!Number.isSafeInteger(value) || value < 0) throw new RangeError(`bad EBML size ${value}`);
  let length = 1;
  while (length < 8 && value > 2 ** (7 * length) - 2) length += 1;
  if (value > 2 ** 56 - 2) throw new RangeError(`EBML size ${value} is too large`);
  const bytes = new Uint8Array(length);
  let rest = value;
  for (let i = length - 1; i >= 0; i -= 1) {
    bytes[i] = rest % 256;
    rest = Math.floor(rest / 256);
  }
  bytes[0] |= 0x80 >> (length - 1);
  return bytes;
}

// An element id is written as it is numbered: its leading bits already carry its length.
export function encodeId(id) {
  const bytes = [];
  for (let rest = id; rest > 0; rest = Math.floor(rest / 256)) bytes.unshift(rest % 256);
  return Uint8Array.from(bytes);
}

// An unsigned integer in the fewest big-endian bytes (at least one).
export function encodeUint(value) {
  if (!Number.isSafeInteger(value) || value < 0) throw new RangeError(`bad EBML uint ${value}`);
  const bytes = [];
  let rest = value;
  do {
    bytes.unshift(rest % 256);
    rest = Math.floor(rest / 256);
  } while (rest > 0);
  return Uint8Array.from(bytes);
}

function encodeFloat(value) {
  const bytes = new Uint8Array(8);
  new DataView(bytes.buffer).setFloat64(0, value);
  return bytes;
}

const textEncoder = new TextEncoder();

export function concatBytes(parts) {
  const total = parts.reduce((sum, part) => sum + part.length, 0);
  const out = new Uint8Array(total);
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

// One element: id, size, payload. A payload may be bytes or a list of child elements' bytes.
export function element(id, payload) {
  const body = Array.isArray(payload) ? concatBytes(payload) : payload;
  return concatBytes([encodeId(id), encodeSize(body.length), body]);
}

const uintElement = (id, value) => element(id, encodeUint(value));
const textElement = (id, text) => element(id, textEncoder.encode(text));

// The header of a SimpleBlock for track 1: the track number, the time offset from the cluster
// (signed 16-bit, big-endian) and the flags (every Opus frame is a key frame).
export function simpleBlockHeader(relativeMs) {
  if (!Number.isInteger(relativeMs) || relativeMs < -32768 || relativeMs > 32767) {
    throw new RangeError(`block offset ${relativeMs} ms does not fit a cluster`);
  }
  const header = new Uint8Array(4);
  header[0] = 0x80 | TRACK_NUMBER;
  new DataView(header.buffer).setInt16(1, relativeMs);
  header[3] = KEYFRAME_FLAG;
  return header;
}

// The Opus identification header that Matroska carries as the track's codec data.
export function opusHead({ channels, preSkip = DEFAULT_PRE_SKIP, inputSampleRate }) {
  const head = new Uint8Array(19);
  head.set(textEncoder.encode('OpusHead'), 0);
  const view = new DataView(head.buffer);
  view.setUint8(8, 1);
  view.setUint8(9, channels);
  view.setUint16(10, preSkip, true);
  view.setUint32(12, inputSampleRate, true);
  view.setInt16(16, 0, true);
  view.setUint8(18, 0);
  return head;
}

// The pre-skip an OpusHead names, or none when the bytes are no OpusHead.
export function opusHeadPreSkip(bytes) {
  if (!bytes || bytes.length < 19) return null;
  const magic = new TextDecoder().decode(bytes.subarray(0, 8));
  if (magic !== 'OpusHead') return null;
  return new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).getUint16(10, true);
}

export function webmHeader({ channels, codecPrivate, writingApp = 'Quillan-Deruz' }) {
  const preSkip = opusHeadPreSkip(codecPrivate) ?? DEFAULT_PRE_SKIP;
  const ebml = element(ID.EBML, [
    uintElement(ID.EBMLVersion, 1),
    uintElement(ID.EBMLReadVersion, 1),
    uintElement(ID.EBMLMaxIDLength, 4),
    uintElement(ID.EBMLMaxSizeLength, 8),
    textElement(ID.DocType, 'webm'),
    uintElement(ID.DocTypeVersion, 4),
    uintElement(ID.DocTypeReadVersion, 2),
  ]);
  const info = element(ID.Info, [
    uintElement(ID.TimecodeScale, 1_000_000),
    textElement(ID.MuxingApp, writingApp),
    textElement(ID.WritingApp, writingApp),
  ]);
  const tracks = element(ID.Tracks, [
    element(ID.TrackEntry, [
      uintElement(ID.TrackNumber, TRACK_NUMBER),
      uintElement(ID.TrackUID, TRACK_NUMBER),
      uintElement(ID.TrackType, TRACK_TYPE_AUDIO),
      uintElement(ID.FlagLacing, 0),
      textElement(ID.CodecID, 'A_OPUS'),
      element(ID.CodecPrivate, codecPrivate),
      uintElement(ID.CodecDelay, Math.round((preSkip * 1e9) / OPUS_OUTPUT_RATE)),
      uintElement(ID.SeekPreRoll, SEEK_PRE_ROLL_NS),
      element(ID.Audio, [
        element(ID.SamplingFrequency, encodeFloat(OPUS_OUTPUT_RATE)),
        uintElement(ID.Channels, channels),
      ]),
    ]),
  ]);
  const segmentStart = concatBytes([encodeId(ID.Segment), UNKNOWN_SIZE]);
  return concatBytes([ebml, segmentStart, info, tracks]);
}

// Collects encoded Opus frames and hands them out as WebM bytes. The first bytes taken carry
// the header, so they exist only once the codec data is known (with the first frame).
export class WebmMuxer {
  #channels;
  #codecPrivate = null;
  #headerWritten = false;
  #cluster = null; // { startMs, blocks: Uint8Array[] }
  #closed = []; // finished clusters not taken yet

  constructor({ channels = 1 } = {}) {
    this.#channels = channels;
  }

  get hasCodecData() {
    return this.#codecPrivate !== null;
  }

  // The track's codec data (an OpusHead). Later calls are ignored: the header is written once.
  setCodecPrivate(bytes) {
    if (this.#codecPrivate === null) this.#codecPrivate = Uint8Array.from(bytes);
  }

  // One encoded frame at `timestampUs` microseconds from the start of the take.
  addFrame(bytes, timestampUs) {
    const ms = Math.max(0, Math.round(timestampUs / 1000));
    if (this.#cluster && ms - this.#cluster.startMs > MAX_CLUSTER_MS) this.#closeCluster();
    if (!this.#cluster) this.#cluster = { startMs: ms, blocks: [] };
    const block = concatBytes([simpleBlockHeader(ms - this.#cluster.startMs), bytes]);
    this.#cluster.blocks.push(element(ID.SimpleBlock, block));
  }

  // Every frame added so far as WebM bytes (the header first, the first time), ending on a
  // whole cluster; empty while there is no frame to give.
  takeBytes() {
    this.#closeCluster();
    if (this.#closed.length === 0) return new Uint8Array(0);
    const parts = [];
    if (!this.#headerWritten) {
      const codecPrivate =
        this.#codecPrivate ??
        opusHead({ channels: this.#channels, inputSampleRate: OPUS_OUTPUT_RATE });
      parts.push(webmHeader({ channels: this.#channels, codecPrivate }));
      this.#headerWritten = true;
    }
    parts.push(...this.#closed);
    this.#closed = [];
    return concatBytes(parts);
  }

  #closeCluster() {
    if (!this.#cluster) return;
    const { startMs, blocks } = this.#cluster;
    this.#closed.push(element(ID.Cluster, [uintElement(ID.Timecode, startMs), ...blocks]));
    this.#cluster = null;
  }
}
