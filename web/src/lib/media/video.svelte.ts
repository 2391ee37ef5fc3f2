// The picture of one session canvas: H.264 decoded in the web view with WebCodecs and drawn on
// the canvas as each frame comes out, or, where the web view has no H.264 decoder, JPEG pictures
// of the native decoder read from the local frame server. Also the per-session snapshot that a
// canvas made again for the same session shows at once, and the frame statistics of the session.
//
// Everything runs on the page's event loop. The decoder set-up, the decoder's callbacks, the
// frame server's messages and the bitmap decodes finish asynchronously; a generation number that
// a reset or the destroy step advances keeps late completions of an older life from acting.

import type { HostControlCmd, VideoMessage } from '$lib/native/records';
import { decoderConfig, H264_CANDIDATES } from './h264';

export const FRAME_SERVER_MISSING = 'Software decode unavailable (frame server not running).';

/** Statistics go to the store at most every this many frames... */
const REPORT_FRAMES = 30;
/** ...or this often (milliseconds). */
const REPORT_INTERVAL_MS = 1000;
/** As many as the session store keeps for a canvas that is not there yet. */
const MAX_HELD_MESSAGES = 120;
const SNAPSHOT_INTERVAL_MS = 1000;
/**
 * A decoder this far behind the wire (a picture drawn this long after its chunk came)...
 */
const BEHIND_LIMIT_MS = 1000;
/** ...with at least this many chunks still waiting in it, is skipped ahead to a fresh keyframe. */
const BEHIND_LIMIT_CHUNKS = 30;
/** How many chunk arrival times are kept at most (a decoder that never outputs would keep them all). */
const MAX_ARRIVALS = 600;
/** Frame-server pictures being decoded at once; of those that come meanwhile only the newest waits. */
const MAX_BITMAPS_IN_FLIGHT = 2;

/** What the presenter needs of the session store. */
export interface VideoStore {
  applyViewerDecoder(id: string, name: string | null | undefined, hardware?: boolean): void;
  applyFrameCount(id: string, frames: number, bytes?: number): void;
  getNativeWsUrl(id: string): Promise<string | null>;
  setNativeDecode(id: string, enabled: boolean): Promise<void>;
  sendHostControl(id: string, cmd: HostControlCmd): Promise<void>;
}

/** The last picture of each session; outlives every canvas (one map for the page). */
// Nothing renders from this map, so it needs no reactivity.
// eslint-disable-next-line svelte/prefer-svelte-reactivity
const snapshots = new Map<string, HTMLCanvasElement>();

function base64Bytes(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export class VideoPresenter {
  // ---- Read by the canvas component ----
  decodeError = $state<string | null>(null);
  pictureWidth = $state(0);
  pictureHeight = $state(0);
  aspectRatio = $state('16 / 9');

  readonly #id: string;
  readonly #store: VideoStore;
  #canvas: HTMLCanvasElement | null = null;
  #ctx: CanvasRenderingContext2D | null = null;

  #decoder: VideoDecoder | null = null;
  #config: VideoDecoderConfig | null = null;
  /**
   * Arrival time of each chunk not yet out of the decoder, by time stamp, oldest first. Pictures
   * come out in the order their chunks went in, so a picture also accounts for any chunk before it
   * that gave none (a dropped frame, parameter sets alone): what is left is what waits.
   */
  // Bookkeeping only, nothing renders from it.
  // eslint-disable-next-line svelte/prefer-svelte-reactivity
  #arrivals = new Map<number, number>();
  #ready = false;
  #settingUp = false;
  /**
   * Messages that arrive while the decoder is being set up. Deltas after the first keyframe refer
   * to the pictures before them: dropping them would corrupt every picture up to the next keyframe.
   */
  #held: VideoMessage[] = [];
  /** Deltas were lost (too many held): skip them until a keyframe starts a clean picture again. */
  #awaitKey = false;
  /** Set by a decoder error: the error shows until a rebuilt decoder draws again. */
  #recovering = false;
  #nativeActive = false;
  #socket: WebSocket | null = null;
  #generation = 0;

  #frames = 0;
  #reportedFrames = 0;
  // "Never": the page clock starts at load, so 0 would hide a first frame in its first second.
  #reportedAt = -Infinity;
  /** Payload bytes seen by this canvas: H.264 handed to the decoder, or frame-server messages. */
  #bytes = 0;
  #jpegs = 0;
  #bitmapsInFlight = 0;
  #waitingJpeg: { jpeg: Uint8Array<ArrayBuffer>; first: boolean; count: number } | null = null;
  #snapshotAt = -Infinity;

  constructor(sessionId: string, store: VideoStore) {
    this.#id = sessionId;
    this.#store = store;
  }

  get nativeActive(): boolean {
    return this.#nativeActive;
  }

  /** Takes the canvas and shows the session's last picture, if the page kept one. */
  mount(canvas: HTMLCanvasElement): void {
    this.#canvas = canvas;
    this.#ctx = canvas.getContext('2d');
    const snap = snapshots.get(this.#id);
    if (!snap || snap.width === 0 || snap.height === 0) return;
    canvas.width = snap.width;
    canvas.height = snap.height;
    this.#setPictureSize(snap.width, snap.height);
    try {
      this.#ctx?.drawImage(snap, 0, 0);
    } catch {
      // A blank canvas until the next frame is fine.
    }
  }

  #setPictureSize(width: number, height: number): void {
    this.pictureWidth = width;
    this.pictureHeight = height;
    this.aspectRatio = `${width} / ${height}`;
  }

  /** One video message of the session, in arrival order. */
  handle = (message: VideoMessage): void => {
    if (this.#nativeActive) return;
    if (!this.#ready) {
      if (this.#settingUp) {
        this.#hold(message);
        return;
      }
      if (!message.keyframe) return;
      this.#startSetUp(message);
      return;
    }
    const decoder = this.#decoder;
    if (!decoder) return;
    if (this.#awaitKey) {
      if (!message.keyframe) return;
      this.#awaitKey = false;
    }
    const data = base64Bytes(message.data_b64);
    this.#bytes += data.byteLength;
    try {
      decoder.decode(new EncodedVideoChunk({ type: message.keyframe ? 'key' : 'delta', timestamp: message.pts_us, data }));
      if (this.#arrivals.size >= MAX_ARRIVALS) this.#arrivals.delete(this.#arrivals.keys().next().value!);
      this.#arrivals.set(message.pts_us, performance.now());
    } catch (err) {
      console.warn('decode throw', err);
    }
  };

  /**
   * A machine that cannot decode as fast as the host sends would otherwise show the picture ever
   * later. Past the limit the decoder drops what waits in it, the deltas up to the next keyframe
   * are skipped, and the host is asked for that keyframe now: the picture jumps back to the
   * present instead of trailing it, as the native decoder does when it falls behind the wire.
   */
  #checkBehind(timestamp: number, decoder: VideoDecoder): void {
    const arrived = this.#arrivals.get(timestamp);
    // Unknown: a picture of a decoder life before the last reset, or one already accounted for.
    if (arrived === undefined) return;
    for (const key of this.#arrivals.keys()) {
      this.#arrivals.delete(key);
      if (key === timestamp) break;
    }
    const waiting = this.#arrivals.size;
    if (waiting < BEHIND_LIMIT_CHUNKS) return;
    const behind = performance.now() - arrived;
    if (behind < BEHIND_LIMIT_MS || !this.#config || typeof decoder.reset !== 'function') return;
    try {
      decoder.reset();
      decoder.configure(this.#config);
    } catch (err) {
      console.warn('video: decoder reset failed', err);
      return;
    }
    console.info(`video: ${Math.round(behind)} ms behind with ${waiting} frames waiting; skipping to a keyframe`);
    this.#arrivals.clear();
    this.#awaitKey = true;
    void this.#store.sendHostControl(this.#id, { kind: 'force_keyframe' });
  }

  #hold(message: VideoMessage): void {
    if (message.keyframe) {
      // A keyframe needs nothing before it: what was held up to here can go.
      this.#held = [message];
      this.#awaitKey = false;
    } else if (this.#awaitKey || this.#held.length >= MAX_HELD_MESSAGES) {
      this.#awaitKey = true;
    } else {
      this.#held.push(message);
    }
  }

  #startSetUp(keyframe: VideoMessage): void {
    this.#settingUp = true;
    this.#held = [];
    this.#awaitKey = false;
    const generation = this.#generation;
    void this.#setUp(generation).then((decoder) => {
      if (generation !== this.#generation) {
        decoder?.close();
        return;
      }
      this.#settingUp = false;
      const held = this.#held;
      const lost = this.#awaitKey;
      this.#held = [];
      this.#awaitKey = false;
      if (!decoder) {
        void this.engageNative();
        return;
      }
      this.#decoder = decoder;
      this.#ready = true;
      this.#store.applyViewerDecoder(this.#id, 'WebCodecs', true);
      this.handle(keyframe);
      for (const message of held) this.handle(message);
      // Deltas dropped after the last held message: the next picture to decode is a keyframe.
      if (lost) this.#awaitKey = true;
    });
  }

  async #setUp(generation: number): Promise<VideoDecoder | null> {
    if (typeof VideoDecoder === 'undefined') return null;
    for (const codec of H264_CANDIDATES) {
      const config = decoderConfig(codec);
      try {
        const support = await VideoDecoder.isConfigSupported(config);
        if (!support.supported) continue;
        if (generation !== this.#generation) return null;
        const decoder: VideoDecoder = new VideoDecoder({
          output: (frame) => this.#drawFrame(frame, decoder),
          error: (err) => this.#decoderFailed(err, decoder)
        });
        decoder.configure(config);
        this.#config = config;
        return decoder;
      } catch (err) {
        console.warn('codec', codec, 'failed', err);
      }
    }
    return null;
  }

  /**
   * A decoder that reported an error is closed for good; it is put aside so that the next
   * keyframe builds a new one instead of every later frame failing for the canvas's life.
   */
  #decoderFailed(err: DOMException, decoder: VideoDecoder): void {
    if (decoder !== this.#decoder) return;
    console.error('decode error', err);
    this.decodeError = `Video decode error: ${err.message}`;
    this.#recovering = true;
    this.#closeDecoder();
  }

  #countFrame(): void {
    this.#frames += 1;
    const now = performance.now();
    if (this.#frames - this.#reportedFrames >= REPORT_FRAMES || now - this.#reportedAt >= REPORT_INTERVAL_MS) {
      this.#store.applyFrameCount(this.#id, this.#frames, this.#bytes);
      this.#reportedFrames = this.#frames;
      this.#reportedAt = now;
    }
  }

  #fitCanvas(width: number, height: number): void {
    const canvas = this.#canvas!;
    if (canvas.width === width && canvas.height === height) return;
    canvas.width = width;
    canvas.height = height;
    this.#setPictureSize(width, height);
  }

  #drawFrame(frame: VideoFrame, decoder: VideoDecoder): void {
    if (decoder !== this.#decoder) {
      frame.close();
      return;
    }
    const timestamp = frame.timestamp;
    this.#countFrame();
    if (!this.#canvas || !this.#ctx) {
      frame.close();
      this.#checkBehind(timestamp, decoder);
      return;
    }
    const width = frame.displayWidth;
    const height = frame.displayHeight;
    this.#fitCanvas(width, height);
    this.#ctx.drawImage(frame, 0, 0, width, height);
    frame.close();
    if (this.#recovering) {
      this.#recovering = false;
      this.decodeError = null;
    }
    this.#maybeSnapshot();
    this.#checkBehind(timestamp, decoder);
  }

  // ---- Native fallback ----

  /** Switches the session to the native decoder and the frame server (once until a reset). */
  async engageNative(): Promise<void> {
    if (this.#nativeActive) return;
    this.#nativeActive = true;
    this.decodeError = null;
    this.#recovering = false;
    this.#store.applyViewerDecoder(this.#id, 'MJPEG', false);
    console.info('WebCodecs has no H.264 decoder; engaging native software decode');
    const generation = this.#generation;
    const url = await this.#store.getNativeWsUrl(this.#id);
    if (generation !== this.#generation) return;
    if (!url) {
      this.decodeError = FRAME_SERVER_MISSING;
      return;
    }
    const socket = new WebSocket(url);
    socket.binaryType = 'arraybuffer';
    socket.onmessage = (e: MessageEvent) => {
      if (e.data instanceof ArrayBuffer) this.#nativeMessage(e.data);
    };
    socket.onerror = () => console.warn('native decode: frame WebSocket error');
    this.#socket = socket;
    await this.#store.setNativeDecode(this.#id, true);
    if (generation !== this.#generation) return;
    await this.#store.sendHostControl(this.#id, { kind: 'force_keyframe' });
  }

  #nativeMessage(data: ArrayBuffer): void {
    if (data.byteLength <= 4) return;
    const jpeg = new Uint8Array(data, 4);
    this.#jpegs += 1;
    const first = this.#jpegs === 1;
    if (first) console.info(`native decode: first JPEG received, ${data.byteLength} bytes`);
    this.#bytes += data.byteLength;
    this.#countFrame();
    const waiting = { jpeg, first, count: this.#jpegs };
    // The server sends as fast as the socket takes pictures, and a busy page decodes them slower
    // than that: started one by one they would queue without end and the picture would trail the
    // host by seconds. Only the newest of those that arrive while two decode is kept.
    if (this.#bitmapsInFlight >= MAX_BITMAPS_IN_FLIGHT) {
      this.#waitingJpeg = waiting;
      return;
    }
    this.#drawJpeg(waiting);
  }

  #drawJpeg({ jpeg, first, count }: { jpeg: Uint8Array<ArrayBuffer>; first: boolean; count: number }): void {
    const generation = this.#generation;
    this.#bitmapsInFlight += 1;
    void createImageBitmap(new Blob([jpeg], { type: 'image/jpeg' }))
      .then((bitmap) => {
        try {
          if (generation !== this.#generation || !this.#canvas || !this.#ctx) return;
          this.#fitCanvas(bitmap.width, bitmap.height);
          this.#ctx.drawImage(bitmap, 0, 0);
          this.#maybeSnapshot();
          if (first) console.info(`native decode: first frame painted OK ${bitmap.width}x${bitmap.height}`);
        } finally {
          bitmap.close();
        }
      })
      .catch((err: unknown) => {
        if (count <= 1) console.warn('native decode: jpeg render failed', err);
      })
      .finally(() => {
        if (generation !== this.#generation) return;
        this.#bitmapsInFlight -= 1;
        const next = this.#waitingJpeg;
        this.#waitingJpeg = null;
        if (next) this.#drawJpeg(next);
      });
  }

  closeSocket(): void {
    const socket = this.#socket;
    this.#socket = null;
    if (!socket) return;
    socket.onmessage = null;
    socket.onerror = null;
    try {
      socket.close();
    } catch {
      // Already closed.
    }
  }

  #closeDecoder(): void {
    const decoder = this.#decoder;
    this.#decoder = null;
    this.#ready = false;
    this.#config = null;
    this.#arrivals.clear();
    if (!decoder) return;
    try {
      decoder.close();
    } catch {
      // Closed by its own error already.
    }
  }

  // ---- Snapshots ----

  #maybeSnapshot(): void {
    const now = performance.now();
    if (now - this.#snapshotAt < SNAPSHOT_INTERVAL_MS) return;
    this.#snapshotAt = now;
    this.takeSnapshot();
  }

  takeSnapshot(): void {
    const canvas = this.#canvas;
    if (!canvas || canvas.width === 0 || canvas.height === 0) return;
    let snap = snapshots.get(this.#id);
    if (!snap) snapshots.set(this.#id, (snap = document.createElement('canvas')));
    if (snap.width !== canvas.width || snap.height !== canvas.height) {
      snap.width = canvas.width;
      snap.height = canvas.height;
    }
    try {
      snap.getContext('2d')?.drawImage(canvas, 0, 0);
    } catch {
      // The next snapshot tries again.
    }
  }

  dropSnapshot(): void {
    snapshots.delete(this.#id);
  }

  // ---- Life ----

  /** The session starts connecting again: back to waiting for a keyframe. The error stays. */
  reset(): void {
    this.#generation += 1;
    this.#closeDecoder();
    this.#settingUp = false;
    this.#held = [];
    this.#awaitKey = false;
    this.#recovering = false;
    this.closeSocket();
    this.#nativeActive = false;
    this.#jpegs = 0;
    this.#bitmapsInFlight = 0;
    this.#waitingJpeg = null;
    this.dropSnapshot();
    this.#store.applyViewerDecoder(this.#id, null);
    this.#frames = 0;
    this.#reportedFrames = 0;
  }

  /** The last steps of the canvas: after it, late completions do nothing. */
  closeDecoder(): void {
    this.#generation += 1;
    this.#closeDecoder();
    this.#canvas = null;
    this.#ctx = null;
  }
}
