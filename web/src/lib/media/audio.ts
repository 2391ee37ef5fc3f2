// The sound of one session canvas: Opus packets decoded in the web view with WebCodecs, or 16-bit
// PCM from the native decoder where the web view has no Opus decoder, played through Web Audio
// on the jitter schedule. The session's mute switch sets the output gain.
//
// Everything runs on the page's event loop. Only one set-up runs at a time; packets that arrive
// meanwhile are dropped (a few milliseconds of sound at the start). A generation number advanced
// by the teardown keeps a set-up that finishes afterwards from installing anything.

import type { AudioPacket } from '$lib/stores/session.svelte';
import { JitterSchedule } from './jitter';

export const OPUS_CONFIG: AudioDecoderConfig = { codec: 'opus', sampleRate: 48000, numberOfChannels: 2 };

const NATIVE_RATE = 48000;
const NATIVE_CHANNELS = 2;

export interface AudioEnv {
  isMuted(): boolean;
  /** Switches the whole process to native Opus decoding (PCM from then on). */
  setNativeAudio(enabled: boolean): Promise<void>;
}

function base64Bytes(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

type Fill = (channel: number, out: Float32Array) => void;

export class AudioPlayer {
  readonly #env: AudioEnv;
  #ready = false;
  #settingUp = false;
  /** Set once native decoding was chosen; kept for the canvas's life. */
  #native = false;
  #ctx: AudioContext | null = null;
  #gain: GainNode | null = null;
  #decoder: AudioDecoder | null = null;
  readonly #schedule = new JitterSchedule();
  #generation = 0;

  constructor(env: AudioEnv) {
    this.#env = env;
  }

  handle = (packet: AudioPacket): void => {
    if (this.#ready) {
      this.#play(packet);
      return;
    }
    if (this.#settingUp) return;
    this.#settingUp = true;
    const generation = this.#generation;
    void this.#setUp(generation).then((ok) => {
      if (generation !== this.#generation) return;
      this.#settingUp = false;
      if (!ok) return;
      this.#ready = true;
      this.#play(packet);
    });
  };

  async #setUp(generation: number): Promise<boolean> {
    let ctx: AudioContext | null = null;
    try {
      if (typeof AudioDecoder === 'undefined') {
        if (!this.#native) console.warn('AudioDecoder API missing — engaging native Opus decode');
        this.#native = true;
      } else if (!this.#native) {
        const support = await AudioDecoder.isConfigSupported(OPUS_CONFIG);
        if (!support.supported) {
          console.warn('Opus AudioDecoder unsupported — engaging native Opus decode');
          this.#native = true;
        }
      }
      if (this.#native) await this.#env.setNativeAudio(true);
      if (generation !== this.#generation) return false;
      try {
        ctx = new AudioContext({ sampleRate: NATIVE_RATE });
      } catch {
        ctx = new AudioContext();
      }
      ctx.resume().catch(() => {});
      const gain = ctx.createGain();
      gain.gain.value = this.#env.isMuted() ? 0 : 1;
      gain.connect(ctx.destination);
      let decoder: AudioDecoder | null = null;
      if (!this.#native) {
        decoder = new AudioDecoder({
          output: (data) => this.#decoded(data, decoder!),
          error: (err) => console.error('audio decode error', err)
        });
        decoder.configure(OPUS_CONFIG);
      }
      this.#ctx = ctx;
      this.#gain = gain;
      this.#decoder = decoder;
      this.#schedule.reset();
      return true;
    } catch (err) {
      console.error('audio setup failed', err);
      ctx?.close().catch(() => {});
      return false;
    }
  }

  #play(packet: AudioPacket): void {
    if (packet.pcm === true) {
      this.#playPcm(packet);
      return;
    }
    const decoder = this.#decoder;
    if (!decoder) return;
    try {
      decoder.decode(new EncodedAudioChunk({ type: 'key', timestamp: packet.pts_us, data: base64Bytes(packet.data_b64) }));
    } catch (err) {
      console.warn('audio decode throw', err);
    }
  }

  #playPcm(packet: AudioPacket): void {
    const bytes = base64Bytes(packet.data_b64);
    const samples = new Int16Array(bytes.buffer, 0, bytes.byteLength >> 1);
    const channels = packet.channels || NATIVE_CHANNELS;
    const frames = Math.floor(samples.length / channels);
    if (frames === 0) return;
    const rate = packet.rate || NATIVE_RATE;
    this.#scheduleBlock(frames, channels, rate, (c, out) => {
      for (let f = 0; f < frames; f++) out[f] = samples[f * channels + c]! / 32768;
    });
  }

  #decoded(data: AudioData, decoder: AudioDecoder): void {
    try {
      if (decoder !== this.#decoder) return;
      this.#scheduleBlock(data.numberOfFrames, data.numberOfChannels, data.sampleRate, (c, out) =>
        data.copyTo(out, { planeIndex: c, format: 'f32-planar' })
      );
    } finally {
      data.close();
    }
  }

  #scheduleBlock(frames: number, channels: number, rate: number, fill: Fill): void {
    const ctx = this.#ctx;
    const gain = this.#gain;
    if (!ctx || !gain) return;
    if (ctx.state === 'suspended') ctx.resume().catch(() => {});
    const start = this.#schedule.place(ctx.currentTime, frames / rate);
    if (start === null) return;
    const buffer = ctx.createBuffer(channels, frames, rate);
    const scratch = new Float32Array(frames);
    for (let c = 0; c < channels; c++) {
      fill(c, scratch);
      buffer.copyToChannel(scratch, c);
    }
    const source = ctx.createBufferSource();
    source.buffer = buffer;
    source.connect(gain);
    source.start(start);
  }

  setMuted(muted: boolean): void {
    const ctx = this.#ctx;
    const gain = this.#gain;
    if (!ctx || !gain) return;
    gain.gain.setValueAtTime(muted ? 0 : 1, ctx.currentTime);
  }

  /** Back to "not set up"; the native choice stays, so a new set-up skips the Opus test. */
  teardown(): void {
    this.#generation += 1;
    this.#settingUp = false;
    this.#ready = false;
    const decoder = this.#decoder;
    this.#decoder = null;
    try {
      decoder?.close();
    } catch {
      // Already closed.
    }
    const ctx = this.#ctx;
    this.#ctx = null;
    this.#gain = null;
    ctx?.close().catch(() => {});
    this.#schedule.reset();
  }
}
