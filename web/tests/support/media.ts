// What the session canvas tests need of media: stand-ins for WebCodecs and Web Audio that record
// what the page asks of them, real H.264 and JPEG made on the spot with Debian's ffmpeg, and a
// loopback frame server speaking the native side's picture messages.

import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { AddressInfo } from 'node:net';
import { WebSocketServer, type WebSocket } from 'ws';

export interface MediaStubOptions {
  /**
   * "stub": a recording decoder that outputs only when the test says; "none": no VideoDecoder at
   * all; "software": the browser's own decoder, asked for software decoding (headless chromium
   * has no hardware path and refuses "prefer-hardware"), recording what the page asked.
   */
  video: 'stub' | 'none' | 'software';
  /** Codecs the stub reports as supported. */
  videoSupported?: string[];
  /** The stub's first support answer waits for `window.__videoReleaseConfig()`. */
  videoConfigHeld?: boolean;
  /** "none": no AudioDecoder; "unsupported": one that supports nothing; "keep": the browser's. */
  audioDecoder?: 'none' | 'unsupported' | 'keep';
  /** Replace AudioContext by a recording one whose clock the test sets. */
  audioContext?: boolean;
  /** navigator.platform says Mac. */
  mac?: boolean;
}

/** The page's record of media calls, as `window.__media`. */
export interface MediaRecord {
  video: {
    asked: string[];
    configs: Record<string, unknown>[];
    chunks: { type: string; timestamp: number; decoder: number }[];
    decoders: number;
    outputs: number;
    /** Calls of the stand-in's `reset`. */
    resets: number;
  };
  audio: {
    contexts: number;
    closed: number;
    starts: { t: number; frames: number; channels: number; rate: number; first: number[] }[];
    gains: [number, number][];
    initialGain: number | null;
  };
}

// Runs in the page before its own scripts; no closures over test-side values.
export function installMediaStubs(o: MediaStubOptions): void {
  type Rec = MediaRecord & {
    video: MediaRecord['video'] & { current: unknown; list: unknown[] };
    audio: MediaRecord['audio'] & { now: number };
  };
  const rec: Rec = {
    video: { asked: [], configs: [], chunks: [], decoders: 0, outputs: 0, resets: 0, current: null, list: [] },
    audio: { contexts: 0, closed: 0, starts: [], gains: [], initialGain: null, now: 0 }
  };
  const w = window as unknown as Record<string, unknown>;
  w.__media = rec;

  if (o.mac) Object.defineProperty(Navigator.prototype, 'platform', { get: () => 'MacIntel' });

  if (o.video === 'none') {
    delete w.VideoDecoder;
  } else if (o.video === 'stub') {
    const supported = o.videoSupported ?? ['avc1.42E01E'];
    let hold = o.videoConfigHeld === true;
    let release: (() => void) | null = null;
    w.__videoReleaseConfig = () => release?.();
    w.__videoHoldConfig = () => {
      hold = true;
    };
    // The page's clock, stopped and moved on by the test, so a decoder falls behind by exactly
    // as much as the test says, however busy the machine.
    const realNow = performance.now.bind(performance);
    let stoppedAt: number | null = null;
    performance.now = () => stoppedAt ?? realNow();
    w.__stopClock = () => {
      stoppedAt = realNow();
    };
    w.__advanceClock = (ms: number) => {
      stoppedAt = (stoppedAt ?? realNow()) + ms;
    };
    class StubVideoDecoder {
      state = 'unconfigured';
      init: VideoDecoderInit;
      constructor(init: VideoDecoderInit) {
        this.init = init;
        rec.video.decoders += 1;
        rec.video.list.push(this);
        rec.video.current = this;
      }
      static isConfigSupported(config: VideoDecoderConfig): Promise<VideoDecoderSupport> {
        rec.video.asked.push(config.codec);
        const answer = { supported: supported.includes(config.codec), config };
        if (!hold) return Promise.resolve(answer);
        hold = false;
        return new Promise((resolve) => (release = () => resolve(answer)));
      }
      configure(config: VideoDecoderConfig): void {
        rec.video.configs.push({ ...config });
        this.state = 'configured';
      }
      decode(chunk: EncodedVideoChunk): void {
        if (this.state !== 'configured') throw new DOMException('decoder is closed', 'InvalidStateError');
        rec.video.chunks.push({ type: chunk.type, timestamp: chunk.timestamp, decoder: rec.video.list.indexOf(this) });
      }
      reset(): void {
        if (this.state === 'closed') throw new DOMException('decoder is closed', 'InvalidStateError');
        rec.video.resets += 1;
        this.state = 'unconfigured';
      }
      close(): void {
        this.state = 'closed';
      }
    }
    w.VideoDecoder = StubVideoDecoder;
    w.__videoOutput = (width: number, height: number, color: string, timestamp = 0) => {
      const d = rec.video.current as StubVideoDecoder;
      const canvas = new OffscreenCanvas(width, height);
      const g = canvas.getContext('2d')!;
      g.fillStyle = color;
      g.fillRect(0, 0, width, height);
      rec.video.outputs += 1;
      d.init.output(new VideoFrame(canvas, { timestamp }));
    };
    w.__videoFail = (message: string) => {
      const d = rec.video.current as StubVideoDecoder;
      d.state = 'closed';
      d.init.error(new DOMException(message, 'EncodingError'));
    };
  } else {
    const Real = window.VideoDecoder;
    const soft = (c: VideoDecoderConfig): VideoDecoderConfig => ({ ...c, hardwareAcceleration: 'no-preference' });
    class SoftwareVideoDecoder extends Real {
      constructor(init: VideoDecoderInit) {
        super({
          output: (f) => {
            rec.video.outputs += 1;
            init.output(f);
          },
          error: init.error
        });
        rec.video.decoders += 1;
      }
      static override isConfigSupported(c: VideoDecoderConfig): Promise<VideoDecoderSupport> {
        rec.video.asked.push(c.codec);
        return Real.isConfigSupported(soft(c));
      }
      override configure(c: VideoDecoderConfig): void {
        rec.video.configs.push({ ...c });
        super.configure(soft(c));
      }
      override decode(chunk: EncodedVideoChunk): void {
        rec.video.chunks.push({ type: chunk.type, timestamp: chunk.timestamp, decoder: 0 });
        super.decode(chunk);
      }
    }
    w.VideoDecoder = SoftwareVideoDecoder;
  }

  if (o.audioDecoder === 'none') delete w.AudioDecoder;
  else if (o.audioDecoder === 'unsupported') {
    w.AudioDecoder = class {
      static isConfigSupported(config: AudioDecoderConfig) {
        return Promise.resolve({ supported: false, config });
      }
    };
  }

  if (o.audioContext) {
    const a = rec.audio;
    class StubAudioContext {
      state = 'running';
      destination = {};
      sampleRate: number;
      constructor(options?: AudioContextOptions) {
        this.sampleRate = options?.sampleRate ?? 44100;
        a.contexts += 1;
      }
      get currentTime() {
        return a.now;
      }
      resume() {
        return Promise.resolve();
      }
      close() {
        this.state = 'closed';
        a.closed += 1;
        return Promise.resolve();
      }
      createGain() {
        const gain = {
          value: 1,
          setValueAtTime(v: number, t: number) {
            gain.value = v;
            a.gains.push([v, t]);
          }
        };
        const node = { gain, connect() {} };
        queueMicrotask(() => (a.initialGain = gain.value));
        return node;
      }
      createBuffer(channels: number, frames: number, rate: number) {
        const data = Array.from({ length: channels }, () => new Float32Array(frames));
        return {
          numberOfChannels: channels,
          length: frames,
          sampleRate: rate,
          data,
          copyToChannel(src: Float32Array, c: number) {
            data[c]!.set(src);
          }
        };
      }
      createBufferSource() {
        const source = {
          buffer: null as null | { numberOfChannels: number; length: number; sampleRate: number; data: Float32Array[] },
          connect() {},
          start(t: number) {
            const b = source.buffer!;
            a.starts.push({ t, frames: b.length, channels: b.numberOfChannels, rate: b.sampleRate, first: b.data.map((c) => c[0]!) });
          }
        };
        return source;
      }
    }
    w.AudioContext = StubAudioContext;
  }
}

// ---- Media made on the spot ----

export interface H264Frame {
  data_b64: string;
  keyframe: boolean;
  pts_us: number;
}

/** Splits an Annex B stream made with access-unit delimiters into access units. */
function accessUnits(stream: Buffer): Buffer[] {
  const starts: number[] = [];
  for (let i = 0; i + 4 < stream.length; i++) {
    if (stream[i] === 0 && stream[i + 1] === 0 && stream[i + 2] === 1 && (stream[i + 3]! & 0x1f) === 9) {
      starts.push(i > 0 && stream[i - 1] === 0 ? i - 1 : i);
    }
  }
  return starts.map((s, k) => stream.subarray(s, starts[k + 1] ?? stream.length));
}

function hasIdr(unit: Buffer): boolean {
  for (let i = 0; i + 3 < unit.length; i++) {
    if (unit[i] === 0 && unit[i + 1] === 0 && unit[i + 2] === 1 && (unit[i + 3]! & 0x1f) === 5) return true;
  }
  return false;
}

/** A few constrained-baseline frames (320x240, the first an IDR) as the host's video messages. */
export function makeH264(frames = 6): H264Frame[] {
  const dir = mkdtempSync(join(tmpdir(), 'pv-h264-'));
  try {
    const out = join(dir, 'clip.h264');
    execFileSync('ffmpeg', [
      '-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=10',
      '-frames:v', String(frames), '-c:v', 'libx264', '-profile:v', 'baseline', '-pix_fmt', 'yuv420p',
      '-x264-params', 'aud=1:keyint=60:bframes=0', '-f', 'h264', out
    ]);
    return accessUnits(readFileSync(out)).map((unit, i) => ({
      data_b64: unit.toString('base64'),
      keyframe: hasIdr(unit),
      pts_us: i * 100_000
    }));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/** One JPEG picture of a single colour. */
export function makeJpeg(width: number, height: number, color: string): Buffer {
  return execFileSync('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', `color=c=${color}:s=${width}x${height}`,
    '-frames:v', '1', '-c:v', 'mjpeg', '-f', 'image2pipe', '-'
  ]);
}

/** A frame-server message: the frames count, little-endian, then the picture. */
export function frameMessage(count: number, jpeg: Buffer): Buffer {
  const head = Buffer.alloc(4);
  head.writeUInt32LE(count, 0);
  return Buffer.concat([head, jpeg]);
}

/** A loopback frame server: records each connection's request path and lets the test send. */
export class FrameServer {
  readonly paths: string[] = [];
  readonly sockets: WebSocket[] = [];
  private constructor(private readonly wss: WebSocketServer) {
    wss.on('connection', (socket, request) => {
      this.paths.push(request.url ?? '');
      this.sockets.push(socket);
    });
  }

  static start(): Promise<FrameServer> {
    return new Promise((resolve, reject) => {
      const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
      wss.once('listening', () => resolve(new FrameServer(wss)));
      wss.once('error', reject);
    });
  }

  get port(): number {
    return (this.wss.address() as AddressInfo).port;
  }

  close(): Promise<void> {
    for (const s of this.sockets) s.terminate();
    return new Promise((resolve) => this.wss.close(() => resolve()));
  }
}
