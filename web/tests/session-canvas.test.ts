// The session canvas in the page: video decoded with WebCodecs (stand-in and real), the native
// fallback over a loopback frame server, decode errors and their recovery, audio on the jitter
// schedule with mute, input with the key table and the control rule, and the overlays.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { TestApp, type AppPage } from './support/app';
import {
  FrameServer,
  frameMessage,
  installMediaStubs,
  makeH264,
  makeJpeg,
  type MediaRecord,
  type MediaStubOptions
} from './support/media';
import { openConnected, sessionRecord, waitForSessionListeners } from './support/sessions';

let app: TestApp;
beforeAll(async () => {
  app = await TestApp.start();
});
afterAll(async () => {
  await app?.close();
});

const FS_TOKEN = '5b7e0c4e-1111-4222-8333-444455556666';

/** A signed-in page without a canvas of its own (the devices page), with media stand-ins installed when asked. */
async function page(stubs?: MediaStubOptions): Promise<AppPage> {
  const a = await app.open({ path: null, signedIn: true, fresh: stubs !== undefined });
  if (stubs) await a.page.addInitScript(installMediaStubs, stubs);
  await a.page.goto(app.origin + '/app/devices');
  await waitForSessionListeners(a);
  return a;
}

/** Goes to the session's own page the way a link does, without reloading the page's stores. */
async function showCanvas(a: AppPage, id: string): Promise<void> {
  await a.page.evaluate((href) => {
    const link = document.createElement('a');
    link.href = href;
    document.body.appendChild(link);
    link.click();
    link.remove();
  }, `/app/sessions/${id}`);
  await a.waitForPath(`/app/sessions/${id}`);
  await a.page.locator(`[data-session-id="${id}"] canvas`).waitFor();
}

async function leaveCanvas(a: AppPage): Promise<void> {
  await a.page.evaluate(() => {
    const link = document.createElement('a');
    link.href = '/app/devices';
    document.body.appendChild(link);
    link.click();
    link.remove();
  });
  await a.waitForPath('/app/devices');
  await a.page.locator('canvas').waitFor({ state: 'detached' });
}

function media(a: AppPage): Promise<MediaRecord> {
  return a.page.evaluate(() => (window as unknown as { __media: MediaRecord }).__media);
}

function canvasSize(a: AppPage): Promise<[number, number]> {
  return a.page.locator('canvas').evaluate((c: HTMLCanvasElement) => [c.width, c.height] as [number, number]);
}

function centrePixel(a: AppPage): Promise<number[]> {
  return a.page.locator('canvas').evaluate((c: HTMLCanvasElement) =>
    Array.from(c.getContext('2d')!.getImageData(c.width >> 1, c.height >> 1, 1, 1).data)
  );
}

const frame = (pts: number, keyframe: boolean) => ({ data_b64: btoa(`f${pts}`), keyframe, pts_us: pts });

function hostControls(a: AppPage, id: string): string[] {
  return a.bridge
    .callsOf('multi_host_control')
    .filter((c) => (c.args as { sessionId: string }).sessionId === id)
    .map((c) => String((c.args as { cmd: { kind: string } }).cmd.kind));
}

function sentInput(a: AppPage): Record<string, unknown>[] {
  return a.bridge.callsOf('multi_send_input').map((c) => (c.args as { event: Record<string, unknown> }).event);
}

describe('video', () => {
  test('held messages: the newest 120 reach the canvas, deltas before a keyframe are never decoded', async () => {
    const a = await page({ video: 'stub' });
    try {
      const id = await openConnected(a, 'dev-1', 'Office PC');
      const s = a.bridge.session(id);
      // 125 messages before any canvas: the keyframe at 0 and the first deltas fall out of the hold.
      await s.video(frame(0, true));
      for (let pts = 1; pts < 125; pts++) await s.video(frame(pts, false));
      await showCanvas(a, id);
      await s.video(frame(125, false));
      expect((await media(a)).video.asked).toEqual([]);

      await s.video(frame(200, true));
      await expect.poll(async () => (await sessionRecord(a, id))?.decoderName).toBe('WebCodecs');
      expect((await sessionRecord(a, id))?.decoderHardware).toBe(true);
      await s.video(frame(201, false));
      await expect.poll(async () => (await media(a)).video.chunks).toEqual([
        { type: 'key', timestamp: 200, decoder: 0 },
        { type: 'delta', timestamp: 201, decoder: 0 }
      ]);
      expect((await media(a)).video.decoders).toBe(1);
    } finally {
      await a.close();
    }
  });

  test('a held keyframe sets the decoder up when the canvas attaches and is its first chunk', async () => {
    const a = await page({ video: 'stub' });
    try {
      const id = await openConnected(a, 'dev-1', 'Office PC');
      const s = a.bridge.session(id);
      await s.video(frame(1, false));
      await s.video(frame(2, true));
      await showCanvas(a, id);
      await expect.poll(async () => (await media(a)).video.chunks).toEqual([{ type: 'key', timestamp: 2, decoder: 0 }]);
    } finally {
      await a.close();
    }
  });

  test('pictures that arrive while the decoder is being set up are decoded after the keyframe, in order', async () => {
    const a = await page({ video: 'stub', videoConfigHeld: true });
    try {
      const id = await openConnected(a, 'dev-1', 'Office PC');
      await showCanvas(a, id);
      const s = a.bridge.session(id);
      await s.video(frame(10, true));
      await expect.poll(async () => (await media(a)).video.asked).toEqual(['avc1.42E01E']);
      await s.video(frame(11, false));
      await s.video(frame(12, false));
      await a.page.evaluate(() => (window as unknown as { __videoReleaseConfig(): void }).__videoReleaseConfig());
      await expect.poll(async () => (await media(a)).video.chunks.map((c) => `${c.type}${c.timestamp}`)).toEqual([
        'key10',
        'delta11',
        'delta12'
      ]);

      // More than the presenter holds during a set-up: the lost deltas are skipped until a keyframe.
      type Hooks = { __videoFail(m: string): void; __videoHoldConfig(): void; __videoReleaseConfig(): void };
      await a.page.evaluate(() => {
        const w = window as unknown as Hooks & { __media: { video: { chunks: unknown[] } } };
        w.__videoFail('Decode error');
        w.__media.video.chunks.length = 0;
        w.__videoHoldConfig();
      });
      await s.video(frame(20, true));
      for (let pts = 21; pts <= 142; pts += 1) await s.video(frame(pts, false));
      await a.page.evaluate(() => (window as unknown as Hooks).__videoReleaseConfig());
      await expect.poll(async () => (await media(a)).video.chunks.length).toBe(121);
      await s.video(frame(143, false));
      await s.video(frame(144, true));
      await s.video(frame(145, false));
      await expect.poll(async () => (await media(a)).video.chunks.length).toBe(123);
      const got = (await media(a)).video.chunks.map((c) => `${c.type}${c.timestamp}`);
      expect(got.slice(0, 2)).toEqual(['key20', 'delta21']);
      expect(got.slice(119)).toEqual(['delta139', 'delta140', 'key144', 'delta145']);
    } finally {
      await a.close();
    }
  });

  test('takes the first supported candidate with the latency configuration, draws frames at their size and reports statistics', async () => {
    const a = await page({ video: 'stub', videoSupported: ['avc1.64001F', 'avc1.640028'] });
    try {
      const id = await openConnected(a, 'dev-1', 'Office PC');
      await showCanvas(a, id);
      await a.bridge.session(id).video(frame(0, true));
      await expect.poll(async () => (await media(a)).video.configs).toEqual([
        { codec: 'avc1.64001F', hardwareAcceleration: 'prefer-hardware', optimizeForLatency: true }
      ]);
      expect((await media(a)).video.asked).toEqual(['avc1.42E01E', 'avc1.42E028', 'avc1.64001F']);

      await a.page.evaluate(() => (window as unknown as { __videoOutput(w: number, h: number, c: string): void }).__videoOutput(1280, 720, '#00ff00'));
      await expect.poll(() => canvasSize(a)).toEqual([1280, 720]);
      expect(await centrePixel(a)).toEqual([0, 255, 0, 255]);
      // The picture area keeps the picture's shape inside the window's 16-pixel padding.
      const box = await a.page.locator('canvas').boundingBox();
      expect(box!.width).toBeCloseTo(1248, 0);
      expect(box!.height).toBeCloseTo(702, 0);
      await expect.poll(async () => (await sessionRecord(a, id))?.frameCount).toBe(1);
      expect((await sessionRecord(a, id))?.bytesReceived).toBe(2); // "f0" decoded from base64
    } finally {
      await a.close();
    }
  });

  test('a decode error shows over every status until a rebuilt decoder draws again at the next keyframe', async () => {
    const a = await page({ video: 'stub' });
    try {
      const id = await openConnected(a, 'dev-1', 'Office PC');
      const s = a.bridge.session(id);
      await showCanvas(a, id);
      await s.video(frame(0, true));
      await expect.poll(async () => (await media(a)).video.chunks.length).toBe(1);
      await a.page.evaluate(() => (window as unknown as { __videoFail(m: string): void }).__videoFail('bad slice'));

      const alert = a.page.getByRole('alert');
      await expect.poll(() => alert.textContent()).toContain('Decode error');
      expect(await alert.textContent()).toContain('Video decode error: bad slice');
      await s.reconnecting(30);
      expect(await a.page.getByText('Reconnecting…').count()).toBe(0);
      await s.event('paired', { path: 'relay', message: 'paired' });

      // Deltas go nowhere until a keyframe; the keyframe builds a second decoder.
      await s.video(frame(1, false));
      await s.video(frame(2, true));
      await expect.poll(async () => (await media(a)).video.decoders).toBe(2);
      await expect.poll(async () => (await media(a)).video.chunks.at(-1)).toEqual({ type: 'key', timestamp: 2, decoder: 1 });
      expect((await media(a)).video.chunks.some((c) => c.timestamp === 1)).toBe(false);
      expect(await a.page.getByRole('alert').count()).toBe(1);

      await a.page.evaluate(() => (window as unknown as { __videoOutput(w: number, h: number, c: string): void }).__videoOutput(640, 360, '#0000ff'));
      await expect.poll(() => a.page.getByRole('alert').count()).toBe(0);
      expect(await canvasSize(a)).toEqual([640, 360]);
    } finally {
      await a.close();
    }
  });

  test('a decoder that falls a second behind with a backlog drops it, skips deltas and asks for a keyframe', async () => {
    type Page = {
      __videoOutput(w: number, h: number, c: string, t: number): void;
      __stopClock(): void;
      __advanceClock(ms: number): void;
    };
    const a = await page({ video: 'stub' });
    const out = (pts: number) => a.page.evaluate((t) => (window as unknown as Page).__videoOutput(64, 36, '#00ff00', t), pts);
    const advance = (ms: number) => a.page.evaluate((m) => (window as unknown as Page).__advanceClock(m), ms);
    try {
      const id = await openConnected(a, 'dev-1', 'Office PC');
      const s = a.bridge.session(id);
      await showCanvas(a, id);
      await a.page.evaluate(() => (window as unknown as Page).__stopClock());
      await s.video(frame(0, true));
      for (let pts = 1; pts < 40; pts++) await s.video(frame(pts, false));
      await expect.poll(async () => (await media(a)).video.chunks.length).toBe(40);
      const keyframeRequests = () => hostControls(a, id).filter((k) => k === 'force_keyframe').length;
      await expect.poll(keyframeRequests).toBeGreaterThan(0); // the canvas's own, at mount
      const asked = keyframeRequests();

      // A long queue drawn in time, then a late picture with little waiting behind it: both kept.
      // Chunks 1-3 and 5-9 give no picture of their own (a decoder may drop some): the picture of a
      // later chunk accounts for them, so they do not count as waiting.
      for (const pts of [0, 4, 10]) await out(pts);
      await advance(1500);
      await out(11); // 28 still wait
      await expect.poll(async () => (await sessionRecord(a, id))?.frameCount).toBe(4);
      expect((await media(a)).video.resets).toBe(0);
      expect(keyframeRequests()).toBe(asked);

      // Late with 30 waiting: the backlog goes, the decoder is set up again, a keyframe is asked for.
      for (let pts = 40; pts < 43; pts++) await s.video(frame(pts, false));
      await advance(1500);
      await out(12);
      await expect.poll(async () => (await media(a)).video.resets).toBe(1);
      expect((await media(a)).video.configs).toHaveLength(2);
      await expect.poll(keyframeRequests).toBe(asked + 1);

      // Deltas wait for the keyframe; decoding goes on from it.
      await s.video(frame(43, false));
      await s.video(frame(44, true));
      await s.video(frame(45, false));
      await expect.poll(async () => (await media(a)).video.chunks.length).toBe(45);
      expect((await media(a)).video.chunks.slice(43).map((c) => `${c.type}${c.timestamp}`)).toEqual(['key44', 'delta45']);
      expect((await media(a)).video.decoders).toBe(1);
      expect(await a.page.getByRole('alert').count()).toBe(0);
    } finally {
      await a.close();
    }
  });

  test('a real H.264 clip is decoded and drawn by the browser', async () => {
    const clip = makeH264(6);
    expect(clip[0]!.keyframe).toBe(true);
    expect(clip.slice(1).every((f) => !f.keyframe)).toBe(true);
    const a = await page({ video: 'software' });
    try {
      const id = await openConnected(a, 'dev-1', 'Office PC');
      await showCanvas(a, id);
      const s = a.bridge.session(id);
      await s.video({ ...clip[1]!, pts_us: 0 }); // a delta before the keyframe: dropped
      await s.video(clip[0]!);
      await expect.poll(async () => (await sessionRecord(a, id))?.decoderName).toBe('WebCodecs');
      for (const f of clip.slice(1)) await s.video(f);
      await expect.poll(async () => (await media(a)).video.outputs, { timeout: 10_000 }).toBe(clip.length);
      expect(await canvasSize(a)).toEqual([320, 240]);
      const m = await media(a);
      expect(m.video.asked[0]).toBe('avc1.42E01E');
      expect(m.video.chunks.map((c) => c.type)).toEqual(['key', 'delta', 'delta', 'delta', 'delta', 'delta']);
      expect(a.console.filter((l) => l.includes('decode error'))).toEqual([]);
    } finally {
      await a.close();
    }
  });
});

describe('canvas life', () => {
  test('a session that connects again loses its decoder and snapshot; the next keyframe builds a new decoder', async () => {
    const a = await page({ video: 'stub' });
    try {
      const id = await openConnected(a, 'dev-1', 'Office PC');
      const s = a.bridge.session(id);
      await showCanvas(a, id);
      await s.video(frame(0, true));
      await expect.poll(async () => (await media(a)).video.chunks.length).toBe(1);
      await a.page.evaluate(() => (window as unknown as { __videoOutput(w: number, h: number, c: string): void }).__videoOutput(320, 200, '#ff0000'));
      await expect.poll(() => canvasSize(a)).toEqual([320, 200]);

      await s.lifecycle('connecting');
      await expect.poll(async () => (await sessionRecord(a, id))?.decoderName).toBeUndefined();
      await s.video(frame(1, false));
      await s.video(frame(2, true));
      await expect.poll(async () => (await media(a)).video.decoders).toBe(2);
      await expect.poll(async () => (await media(a)).video.chunks.at(-1)).toEqual({ type: 'key', timestamp: 2, decoder: 1 });

      // Not connected when the canvas goes: no snapshot for the next one.
      await leaveCanvas(a);
      await showCanvas(a, id);
      expect(await canvasSize(a)).toEqual([300, 150]);
    } finally {
      await a.close();
    }
  });

  test('a connected session leaves a snapshot for its next canvas, which asks for a keyframe', async () => {
    const a = await page({ video: 'stub' });
    try {
      const id = await openConnected(a, 'dev-1', 'Office PC');
      await showCanvas(a, id);
      await a.bridge.session(id).video(frame(0, true));
      await expect.poll(async () => (await media(a)).video.chunks.length).toBe(1);
      await a.page.evaluate(() => (window as unknown as { __videoOutput(w: number, h: number, c: string): void }).__videoOutput(200, 100, '#00ff00'));
      await expect.poll(() => canvasSize(a)).toEqual([200, 100]);
      await leaveCanvas(a);
      a.bridge.calls.length = 0;
      await showCanvas(a, id);
      expect(await canvasSize(a)).toEqual([200, 100]);
      expect(await centrePixel(a)).toEqual([0, 255, 0, 255]);
      await expect.poll(() => hostControls(a, id)).toContain('force_keyframe');
      // The picture copy is also what the screenshot button gets, as PNG.
      const shot = await a.page.evaluate(async (sid) => {
        const store = (window as unknown as { __PV_TEST_HOOKS__: { sessionStore: { captureScreenshot(id: string): Promise<Blob | null> } } })
          .__PV_TEST_HOOKS__.sessionStore;
        const blob = await store.captureScreenshot(sid);
        if (!blob) return null;
        const bitmap = await createImageBitmap(blob);
        return [blob.type, bitmap.width, bitmap.height];
      }, id);
      expect(shot).toEqual(['image/png', 200, 100]);
    } finally {
      await a.close();
    }
  });

  test('becoming active asks for a keyframe; ceasing to be active lets go of held keys', async () => {
    const a = await page();
    try {
      const first = await openConnected(a, 'dev-1', 'Office PC');
      const second = await openConnected(a, 'dev-2', 'Lab PC');
      await showCanvas(a, first);
      await a.page.locator('canvas').hover();
      await a.store('sessionStore', 'setActive', first);
      await expect.poll(() => hostControls(a, first).filter((k) => k === 'force_keyframe').length).toBeGreaterThanOrEqual(2);
      a.bridge.calls.length = 0;

      await a.page.keyboard.down('Control');
      await expect.poll(() => sentInput(a).length).toBe(1);
      await a.store('sessionStore', 'setActive', second);
      await expect.poll(() => sentInput(a).at(-1)).toEqual({
        kind: 'Key',
        key: 'ControlLeft',
        pressed: false,
        mods: { shift: false, ctrl: false, alt: false, meta: false },
        repeat: false
      });
      await a.page.keyboard.press('KeyQ'); // another session's keys now
      await a.page.keyboard.up('Control');
      expect(sentInput(a).length).toBe(2);

      a.bridge.calls.length = 0;
      await a.store('sessionStore', 'setActive', first);
      await expect.poll(() => hostControls(a, first)).toContain('force_keyframe');
    } finally {
      await a.close();
    }
  });
});

describe('native fallback', () => {
  let server: FrameServer;
  beforeAll(async () => {
    server = await FrameServer.start();
  });
  afterAll(async () => server?.close());

  test('without VideoDecoder: MJPEG, the frame server with session and token, native decode on, then a keyframe; pictures drawn', async () => {
    const a = await page({ video: 'none' });
    a.bridge.answer('native_ws_info', { result: { port: server.port, token: FS_TOKEN } });
    try {
      const id = await openConnected(a, 'dev-1', 'Office PC');
      await showCanvas(a, id);
      const before = server.paths.length;
      await a.bridge.session(id).video(frame(0, true));
      await expect.poll(async () => (await sessionRecord(a, id))?.decoderName).toBe('MJPEG');
      expect((await sessionRecord(a, id))?.decoderHardware).toBe(false);
      await expect.poll(() => server.paths.length).toBe(before + 1);
      expect(server.paths.at(-1)).toBe(`/?session=${id}&token=${FS_TOKEN}`);

      const decode = await a.bridge.waitForCall('set_native_decode');
      expect(decode.args).toEqual({ sessionId: id, enabled: true });
      const order = a.bridge.calls.map((c) => c.cmd);
      const wsInfoAt = order.indexOf('native_ws_info');
      const decodeAt = order.indexOf('set_native_decode');
      expect(wsInfoAt).toBeGreaterThan(-1);
      expect(wsInfoAt).toBeLessThan(decodeAt);
      await expect
        .poll(() => a.bridge.calls.slice(decodeAt + 1).some((c) => c.cmd === 'multi_host_control'))
        .toBe(true);
      expect(hostControls(a, id).at(-1)).toBe('force_keyframe');

      const socket = server.sockets.at(-1)!;
      socket.send(Buffer.from([1, 0, 0, 0])); // no picture: ignored
      socket.send(frameMessage(3, makeJpeg(64, 48, 'red')));
      await expect.poll(() => canvasSize(a)).toEqual([64, 48]);
      const [r, g, b] = await centrePixel(a);
      expect(r).toBeGreaterThan(200);
      expect(g! + b!).toBeLessThan(80);
      await expect.poll(() => a.console.some((l) => l.includes('native decode: first frame painted OK 64x48'))).toBe(true);
      expect(a.console.filter((l) => l.includes('first JPEG received')).length).toBe(1);
      await expect.poll(async () => (await sessionRecord(a, id))?.frameCount).toBe(1);

      // A canvas made again for this session shows the snapshot at once and goes straight to the server.
      await leaveCanvas(a);
      await showCanvas(a, id);
      expect(await canvasSize(a)).toEqual([64, 48]);
      await expect.poll(() => server.paths.length).toBe(before + 2);
      // The page's console reaches the test on another channel than the socket's connection.
      await expect.poll(() => a.console.filter((l) => l.includes('engaging native software decode')).length).toBe(2);
    } finally {
      await a.close();
    }
  });

  test('pictures that come while two are being decoded: only the newest waits, the rest are never decoded', async () => {
    type Gate = { calls: number; messages: number; release(): void };
    const a = await page({ video: 'none' });
    a.bridge.answer('native_ws_info', { result: { port: server.port, token: FS_TOKEN } });
    try {
      const id = await openConnected(a, 'dev-1', 'Office PC');
      await showCanvas(a, id);
      // Bitmap decodes finish when the test says; the page's socket counts what it receives.
      await a.page.evaluate(() => {
        const w = window as unknown as { __gate: Gate; WebSocket: typeof WebSocket };
        const held: (() => void)[] = [];
        const gate: Gate = { calls: 0, messages: 0, release: () => held.splice(0).forEach((go) => go()) };
        w.__gate = gate;
        const decode = window.createImageBitmap.bind(window) as (b: Blob) => Promise<ImageBitmap>;
        window.createImageBitmap = ((b: Blob) => {
          gate.calls += 1;
          return new Promise<void>((go) => held.push(go)).then(() => decode(b));
        }) as typeof createImageBitmap;
        const Real = w.WebSocket;
        w.WebSocket = class extends Real {
          constructor(url: string | URL) {
            super(url);
            this.addEventListener('message', () => (gate.messages += 1));
          }
        };
      });
      const gate = () => a.page.evaluate(() => (window as unknown as { __gate: Gate }).__gate);
      const release = () => a.page.evaluate(() => (window as unknown as { __gate: Gate }).__gate.release());
      const before = server.sockets.length;
      await a.bridge.session(id).video(frame(0, true));
      await expect.poll(() => server.sockets.length).toBe(before + 1);
      const socket = server.sockets.at(-1)!;

      const [red, green, blue] = [makeJpeg(64, 48, 'red'), makeJpeg(64, 48, 'lime'), makeJpeg(64, 48, 'blue')];
      for (const jpeg of [red, green, green, green, blue]) socket.send(frameMessage(1, jpeg));
      await expect.poll(async () => (await gate()).messages).toBe(5);
      expect((await gate()).calls).toBe(2);

      await release();
      await expect.poll(async () => (await gate()).calls).toBe(3);
      await release();
      await expect.poll(async () => (await centrePixel(a))[2]).toBeGreaterThan(200);
      const [r, g] = await centrePixel(a);
      expect(r! + g!).toBeLessThan(80);
      expect((await gate()).calls).toBe(3);
    } finally {
      await a.close();
    }
  });

  test('a frame server on port 0: "Software decode unavailable (frame server not running)." and no socket', async () => {
    const a = await page({ video: 'none' });
    try {
      const id = await openConnected(a, 'dev-1', 'Office PC');
      await showCanvas(a, id);
      const before = server.paths.length;
      await a.bridge.session(id).video(frame(0, true));
      const alert = a.page.getByRole('alert');
      await expect.poll(() => alert.textContent().catch(() => '')).toContain('Software decode unavailable (frame server not running).');
      expect(a.bridge.callsOf('set_native_decode')).toEqual([]);
      expect(server.paths.length).toBe(before);
    } finally {
      await a.close();
    }
  });
});

describe('audio', () => {
  const pcm = (samples: number[]) => {
    const bytes = new Uint8Array(new Int16Array(samples).buffer);
    return btoa(String.fromCharCode(...bytes));
  };

  test('without an Opus decoder: native audio on, PCM played with the 0.26 s start lead, mute and unmute, torn down on reconnect', async () => {
    const a = await page({ video: 'stub', audioDecoder: 'unsupported', audioContext: true });
    try {
      const id = await openConnected(a, 'dev-1', 'Office PC');
      await showCanvas(a, id);
      const emit = (data_b64: string, extra: Record<string, unknown> = {}) =>
        a.bridge.emit('multi-audio-event', { session_id: id, data_b64, pts_us: 0, ...extra });
      await a.page.evaluate(() => ((window as unknown as { __media: { audio: { now: number } } }).__media.audio.now = 10));

      await emit(pcm([16384, -16384, 0, 0]), { pcm: true });
      await expect.poll(async () => (await media(a)).audio.starts.length).toBe(1);
      expect(a.bridge.callsOf('multi_set_native_audio').map((c) => c.args)).toEqual([{ enabled: true }]);
      let m = await media(a);
      expect(m.audio.starts[0]!.t).toBeCloseTo(10.26, 9);
      expect(m.audio.starts[0]).toMatchObject({ frames: 2, channels: 2, rate: 48000, first: [0.5, -0.5] });
      expect(m.audio.initialGain).toBe(1);

      await emit(btoa('abc'), { pcm: true }); // one sample for two channels: nothing to play
      await emit(pcm([0, 0, 0]), { pcm: true, rate: 16000, channels: 1 });
      await expect.poll(async () => (await media(a)).audio.starts.length).toBe(2);
      m = await media(a);
      expect(m.audio.starts[1]).toMatchObject({ frames: 3, channels: 1, rate: 16000 });
      expect(m.audio.starts[1]!.t).toBeCloseTo(10.26 + 2 / 48000, 9);

      await a.store('sessionStore', 'setAudioMuted', id, true);
      await a.store('sessionStore', 'setAudioMuted', id, false);
      await expect.poll(async () => (await media(a)).audio.gains).toEqual([
        [0, 10],
        [1, 10]
      ]);

      // Connecting again closes the context; the next packet starts a fresh one, still on PCM.
      await a.bridge.session(id).lifecycle('connecting');
      await expect.poll(async () => (await media(a)).audio.closed).toBe(1);
      await emit(pcm([0, 0]), { pcm: true });
      await expect.poll(async () => (await media(a)).audio.contexts).toBe(2);
      await expect.poll(async () => (await media(a)).audio.starts.at(-1)?.t).toBeCloseTo(10.26, 9);
      expect(a.bridge.callsOf('multi_set_native_audio').length).toBe(2);
    } finally {
      await a.close();
    }
  });

  test('a muted session starts its audio at gain 0', async () => {
    const a = await page({ video: 'stub', audioDecoder: 'none', audioContext: true });
    try {
      const id = await openConnected(a, 'dev-1', 'Office PC');
      await a.store('sessionStore', 'setAudioMuted', id, true);
      await showCanvas(a, id);
      await a.bridge.emit('multi-audio-event', { session_id: id, data_b64: pcm([1, 1]), pts_us: 0, pcm: true });
      await expect.poll(async () => (await media(a)).audio.starts.length).toBe(1);
      expect((await media(a)).audio.initialGain).toBe(0);
      expect(a.console.some((l) => l.includes('AudioDecoder API missing — engaging native Opus decode'))).toBe(true);
    } finally {
      await a.close();
    }
  });
});

describe('input', () => {
  async function connectedCanvas(a: AppPage): Promise<string> {
    const id = await openConnected(a, 'dev-1', 'Office PC');
    await showCanvas(a, id);
    await a.page.locator('canvas').hover();
    a.bridge.calls.length = 0;
    return id;
  }

  const keyEvents = (a: AppPage) =>
    sentInput(a)
      .filter((e) => e.kind === 'Key' || e.kind === 'TypeChar')
      .map((e) =>
        e.kind === 'TypeChar'
          ? `type ${String(e.text)}`
          : `${String(e.key)} ${e.pressed ? 'down' : 'up'} ${Object.entries(e.mods as Record<string, boolean>)
              .filter(([, v]) => v)
              .map(([k]) => k)
              .join('+')}`.trim()
      );

  test('Shift+A, Ctrl+C, a keypad digit and keypad Enter from the real keyboard', async () => {
    const a = await page();
    try {
      await connectedCanvas(a);
      const kb = a.page.keyboard;
      await kb.down('Shift');
      await kb.press('KeyA');
      await kb.up('Shift');
      await kb.down('Control');
      await kb.press('KeyC');
      await kb.up('Control');
      // Without Num Lock the browser reports keypad 7 as Home; a digit is what Num Lock gives.
      await a.page.evaluate(() => {
        for (const type of ['keydown', 'keyup']) window.dispatchEvent(new KeyboardEvent(type, { code: 'Numpad7', key: '7' }));
      });
      await kb.press('NumpadEnter');
      await expect.poll(() => keyEvents(a)).toEqual([
        'ShiftLeft down shift',
        'type A',
        'KeyA up shift',
        'ShiftLeft up',
        'ShiftLeft up',
        'ControlLeft down ctrl',
        'KeyC down ctrl',
        'KeyC up ctrl',
        'ControlLeft up',
        'type 7'
      ]);
    } finally {
      await a.close();
    }
  });

  test('on a Mac, Command+C is Control+C, Command alone a Meta tap, Command+Shift+4 stays local', async () => {
    const a = await page({ video: 'stub', mac: true });
    try {
      await connectedCanvas(a);
      const kb = a.page.keyboard;
      await kb.down('Meta');
      await kb.press('KeyC');
      await kb.up('Meta');
      await kb.press('Meta');
      await kb.down('Meta');
      await kb.down('Shift');
      await kb.press('Digit4');
      await kb.up('Shift');
      await kb.up('Meta');
      await expect.poll(() => keyEvents(a)).toEqual([
        'ControlLeft down ctrl',
        'KeyC down ctrl',
        'KeyC up ctrl',
        'ControlLeft up',
        'MetaLeft down',
        'MetaLeft up',
        'ControlLeft down ctrl',
        'ShiftLeft down shift+ctrl',
        'ControlLeft up',
        'ShiftLeft up',
        // Key-ups are sent as they come; with Command still down they carry Control.
        'Digit4 up shift+ctrl',
        'ShiftLeft up ctrl'
      ]);
    } finally {
      await a.close();
    }
  });

  test('pointer at the corners, the wheel, and a button let go outside the picture', async () => {
    const a = await page();
    try {
      await connectedCanvas(a);
      const box = (await a.page.locator('canvas').boundingBox())!;
      const m = a.page.mouse;
      await m.move(box.x, box.y);
      await m.down();
      await m.up();
      await m.move(box.x + box.width / 2, box.y + box.height / 2);
      await m.wheel(0, 120);
      await m.down({ button: 'middle' });
      await m.move(box.x + box.width + 5, 2); // outside the picture, above it
      await m.up({ button: 'middle' });
      await expect.poll(() => sentInput(a).filter((e) => e.kind !== 'MouseMove')).toEqual([
        { kind: 'MouseButton', button: 'left', pressed: true, x: 0, y: 0 },
        { kind: 'MouseButton', button: 'left', pressed: false, x: 0, y: 0 },
        { kind: 'MouseScroll', dx: 0, dy: 120, x: 0.5, y: 0.5 },
        { kind: 'MouseButton', button: 'middle', pressed: true, x: 0.5, y: 0.5 },
        { kind: 'MouseButton', button: 'middle', pressed: false, x: 1, y: 0 }
      ]);
      // The right button: the context menu (shown at the press on Linux) lets go of it.
      await m.move(box.x + box.width / 4, box.y + box.height / 2);
      a.bridge.calls.length = 0;
      await m.down({ button: 'right' });
      await m.up({ button: 'right' });
      // The move before may reach the bridge after the calls were cleared: only the buttons count.
      await expect.poll(() => sentInput(a).filter((e) => e.kind !== 'MouseMove')).toEqual([
        { kind: 'MouseButton', button: 'right', pressed: true, x: 0.25, y: 0.5 },
        { kind: 'MouseButton', button: 'right', pressed: false, x: 0.25, y: 0.5 }
      ]);
    } finally {
      await a.close();
    }
  });

  test('nothing reaches the host while another viewer has control or the canvas input is blocked', async () => {
    const a = await page();
    try {
      const id = await connectedCanvas(a);
      await a.bridge.emit('multi-control-state-event', {
        session_id: id,
        has_control: false,
        controller_name: 'Eva',
        multi_viewer: true
      });
      await expect.poll(async () => (await sessionRecord(a, id))?.controlStatus).toBe('viewing');
      await a.page.mouse.click(700, 400);
      await a.page.keyboard.press('KeyQ');
      await a.page.keyboard.press('Enter');

      await a.bridge.emit('multi-control-state-event', { session_id: id, has_control: true, controller_name: null, multi_viewer: true });
      await expect.poll(async () => (await sessionRecord(a, id))?.controlStatus).toBe('controlling');
      await a.page.evaluate(() => {
        (window as unknown as { __PV_TEST_HOOKS__: { sessionStore: { canvasInputBlocked: boolean } } }).__PV_TEST_HOOKS__.sessionStore.canvasInputBlocked = true;
      });
      await a.page.keyboard.press('KeyW');
      await a.page.mouse.click(700, 400);
      expect(sentInput(a)).toEqual([]);

      await a.page.evaluate(() => {
        (window as unknown as { __PV_TEST_HOOKS__: { sessionStore: { canvasInputBlocked: boolean } } }).__PV_TEST_HOOKS__.sessionStore.canvasInputBlocked = false;
      });
      await a.page.keyboard.press('KeyE');
      await expect.poll(() => sentInput(a)).toEqual([
        { kind: 'TypeChar', text: 'e' },
        { kind: 'Key', key: 'KeyE', pressed: false, mods: { shift: false, ctrl: false, alt: false, meta: false }, repeat: false }
      ]);
    } finally {
      await a.close();
    }
  });

  test('held keys are let go when the window loses focus', async () => {
    const a = await page();
    try {
      await connectedCanvas(a);
      await a.page.keyboard.down('Control');
      await a.page.keyboard.down('KeyZ');
      await a.page.evaluate(() => window.dispatchEvent(new Event('blur')));
      await expect.poll(() => keyEvents(a)).toEqual(['ControlLeft down ctrl', 'KeyZ down ctrl', 'ControlLeft up', 'KeyZ up']);
      await a.page.keyboard.up('KeyZ');
      await a.page.keyboard.up('Control');
    } finally {
      await a.close();
    }
  });
});

describe('overlays', () => {
  test('statuses, their texts and buttons', async () => {
    const a = await page();
    try {
      const id = await openConnected(a, 'dev-1', 'Office PC');
      await showCanvas(a, id);
      const s = a.bridge.session(id);
      const text = (t: string) => a.page.getByText(t, { exact: true });

      await s.reconnecting(42);
      await text("Giving up in 42s if the host doesn't come back").waitFor();
      await text('Reconnecting…').waitFor();
      expect(await a.page.getByRole('button', { name: 'Close tab' }).count()).toBe(1);

      await s.event('paired', { path: 'relay', message: 'paired' });
      await text('Reconnecting…').waitFor({ state: 'detached' });

      await a.bridge.emit('multi-host-locked-event', { session_id: id, locked: true });
      await text('Host is locked').waitFor();
      await a.bridge.emit('multi-host-locked-event', { session_id: id, locked: false });
      await text('Host is locked').waitFor({ state: 'detached' });

      await s.lifecycle('error', { error: 'relay went away' });
      await text('Connection lost').waitFor();
      await text('relay went away').waitFor();

      await s.lifecycle('disconnected');
      await text('Session ended').waitFor();
      await text('The host disconnected.').waitFor();
      expect(await a.page.getByRole('button', { name: 'Reconnect' }).isEnabled()).toBe(true);

      await a.page.getByRole('button', { name: 'Reconnect' }).click();
      await a.bridge.waitForCall('multi_open', (args) => args.sessionId === id && a.bridge.callsOf('multi_open').length > 1);
      await text('Connecting to Office PC…').waitFor();

      await a.page.evaluate((sid) => {
        const store = (window as unknown as { __PV_TEST_HOOKS__: { sessionStore: { close(id: string): Promise<void> } } }).__PV_TEST_HOOKS__.sessionStore;
        return store.close(sid);
      }, id);
      await text('No active sessions.').waitFor();
    } finally {
      await a.close();
    }
  });

  test('an error without a text, and the host cursor marker and local cursor', async () => {
    const a = await page();
    try {
      const id = await openConnected(a, 'dev-1', 'Office PC');
      await showCanvas(a, id);
      await a.store('sessionStore', 'sendHostControl', id, { kind: 'set_show_host_cursor', shown: true });
      await a.bridge.emit('multi-cursor-event', { session_id: id, cursor: 'text' });
      await a.bridge.emit('multi-cursor-position-event', { session_id: id, x: 0.5, y: 0.5 });
      const marker = a.page.getByTestId('host-cursor');
      await expect.poll(() => marker.getAttribute('data-cursor')).toBe('text');
      const area = (await a.page.locator('canvas').boundingBox())!;
      const m = (await marker.boundingBox())!;
      expect(m.x).toBeCloseTo(area.x + area.width / 2, 0);
      expect(m.y).toBeCloseTo(area.y + area.height / 2, 0);
      const cursor = () => a.page.locator('canvas').evaluate((c) => getComputedStyle(c).cursor);
      expect(await cursor()).toBe('text');

      await a.bridge.emit('multi-cursor-image-event', { session_id: id, png: [137, 80, 78, 71], hotspot_x: 3, hotspot_y: 4 });
      await expect.poll(cursor).toMatch(/^url\("data:image\/png;base64,iVBORw=="\) 3 4, auto$/);
      await a.bridge.emit('multi-cursor-event', { session_id: id, cursor: 'none' });
      await expect.poll(() => marker.count()).toBe(0);
      expect(await cursor()).toBe('default');

      await a.bridge.session(id).lifecycle('error', { error: null });
      await a.page.getByText('The session ended unexpectedly.', { exact: true }).waitFor();
    } finally {
      await a.close();
    }
  });

  test('a canvas for an unknown session says there is none', async () => {
    const a = await page();
    try {
      await showCanvas(a, 'not-a-session');
      await a.page.getByText('No active sessions.', { exact: true }).waitFor();
    } finally {
      await a.close();
    }
  });
});
