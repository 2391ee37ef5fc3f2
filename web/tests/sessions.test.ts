// The session store and its event intake in the page: the listener set and its owners, opening,
// the status road to "Connected", connect errors, reconnection, video buffering, host control and
// the host notices; tab policy, automatic quality and the idle close on the page's clock.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { TestApp, type AppPage, type OpenOptions } from './support/app';
import { FakeHostFiles, LOCAL_HOME } from './support/fake-host-files';
import {
  SESSION_EVENTS,
  TICKET,
  openConnected,
  openTicket,
  sessionList,
  sessionRecord,
  storeField,
  waitForSessionListeners,
  type RecordView
} from './support/sessions';

let app: TestApp;
beforeAll(async () => {
  app = await TestApp.start();
});
afterAll(async () => {
  await app?.close();
});

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

async function signedIn(options: Pick<OpenOptions, 'clock' | 'answers'> = {}) {
  const a = await app.open({ path: '/app/devices', signedIn: true, ...options });
  await waitForSessionListeners(a);
  return a;
}

/** The host-control commands sent for `id` (or every session), as "kind" or "kind:value". */
function hostControls(a: AppPage, id?: string): string[] {
  return a.bridge
    .callsOf('multi_host_control')
    .filter((c) => id === undefined || (c.args as { sessionId: string }).sessionId === id)
    .map((c) => {
      const cmd = (c.args as { cmd: Record<string, unknown> }).cmd;
      const value = cmd.quality ?? cmd.paused;
      return value === undefined ? String(cmd.kind) : `${String(cmd.kind)}:${String(value)}`;
    });
}

async function field(a: AppPage, id: string, name: string): Promise<unknown> {
  return (await sessionRecord(a, id))?.[name];
}

describe('session listeners', () => {
  test('are attached in table order at sign-in and all removed, in order, when the signed-in pages go', async () => {
    const a = await signedIn();
    try {
      expect(a.bridge.listenedEvents()).toEqual(SESSION_EVENTS);
      const listens = a.bridge
        .callsOf('plugin:event|listen')
        .map((c) => (c.args as { event: string; target: unknown }))
        .filter((l) => SESSION_EVENTS.includes(l.event));
      expect(listens.map((l) => l.event)).toEqual(SESSION_EVENTS);
      expect(listens.every((l) => JSON.stringify(l.target) === '{"kind":"Any"}')).toBe(true);

      await a.store('authStore', 'invalidate');
      await a.store('router', 'goto', '/app/auth');
      await expect.poll(() => a.bridge.listenedEvents()).toEqual([]);
      const unlistens = a.bridge.callsOf('plugin:event|unlisten').map((c) => (c.args as { event: string }).event);
      expect(unlistens).toEqual(SESSION_EVENTS);
      // Nothing of the set fires any more.
      expect(await a.bridge.emit('multi-session-lifecycle', { session_id: 'x', status: 'connected' })).toBe(0);
    } finally {
      await a.close();
    }
  });
});

describe('opening', () => {
  test('a ticket connect sends multi_open with a fresh id and a video channel and shows the overlay; the same device again sends nothing', async () => {
    const a = await signedIn();
    try {
      const id = await openTicket(a, 'dev-1', 'Office PC');
      expect(id).toMatch(UUID);
      const opens = a.bridge.callsOf('multi_open');
      expect(opens).toHaveLength(1);
      expect(opens[0]!.args).toEqual({
        sessionId: id,
        targetDeviceId: 'dev-1',
        targetLabel: 'Office PC',
        args: TICKET,
        onVideo: expect.stringMatching(/^__CHANNEL__:\d+$/)
      });
      const overlay = a.page.getByRole('status').filter({ hasText: 'Connecting to Office PC…' });
      await overlay.waitFor();
      expect(await sessionRecord(a, id)).toMatchObject({ status: 'connecting', quality: 'auto', autoTier: 'high', publicId: 'pub-dev-1' });

      const before = a.bridge.calls.length;
      const again = await openTicket(a, 'dev-1', 'Office PC');
      expect(again).toBe(id);
      expect(a.bridge.calls.slice(before).filter((c) => c.cmd.startsWith('multi_'))).toEqual([]);
      expect(await sessionList(a)).toHaveLength(1);
      expect(await storeField(a, 'activeId')).toBe(id);
    } finally {
      await a.close();
    }
  });

  test('lifecycle and session events take the record to "Connected" on the relay path and end the overlay on the sessions page', async () => {
    const a = await signedIn();
    try {
      const id = await openTicket(a, 'dev-2', 'Lab PC');
      const s = a.bridge.session(id);
      const statuses: string[] = [];
      const step = async (emit: Promise<unknown>) => {
        await emit;
        statuses.push((await sessionRecord(a, id))!.status);
      };
      await step(s.lifecycle('disconnected'));
      await step(
        s.lifecycle('connected', {
          effective_policy: { show_remote_cursor: false, remove_remote_wallpaper: true, allow_audio: false }
        })
      );
      await step(s.event('connecting', { message: 'connecting' }));
      expect(await storeField(a, 'connecting')).toEqual({ id, label: 'Lab PC' });
      await step(s.event('paired', { path: 'relay', message: 'paired', relay: { display_name: 'Prague 1', region: 'eu' } }));
      expect(statuses).toEqual(['disconnected', 'connected', 'connecting', 'connected']);

      const r = (await sessionRecord(a, id))!;
      expect(r).toMatchObject({
        everConnected: true,
        path: 'relay',
        relay: { display_name: 'Prague 1', region: 'eu' },
        showHostCursor: false,
        wallpaperRemoved: true,
        allowAudio: false
      });
      expect(typeof r.connectedAt).toBe('number');
      expect('allowClipboard' in r).toBe(false);

      await a.waitForPath('/app/sessions');
      await a.page.getByRole('status').filter({ hasText: 'Connecting to' }).waitFor({ state: 'detached' });
      expect(await storeField(a, 'connecting')).toBeNull();
      await a.page.getByTestId('toolbar-label').filter({ hasText: 'Lab PC' }).waitFor();
      await a.page.getByText('Connected', { exact: true }).waitFor();

      // A later path change keeps the first pairing's time.
      await s.pathChange('direct');
      expect(await sessionRecord(a, id)).toMatchObject({ path: 'direct', connectedAt: r.connectedAt, status: 'connected' });
    } finally {
      await a.close();
    }
  });

  test('the sessions page loads its code while the session connects: after pairing the move to it fetches none', async () => {
    // A context of its own: nothing of the sessions page in the browser's caches before the test.
    const a = await app.open({ path: '/app/devices', signedIn: true, fresh: true });
    try {
      await waitForSessionListeners(a);
      const started: string[] = [];
      let finished = 0;
      a.page.on('request', (r) => {
        if (new URL(r.url()).pathname.startsWith('/_app/')) started.push(new URL(r.url()).pathname);
      });
      const done = () => (finished += 1);
      a.page.on('requestfinished', (r) => new URL(r.url()).pathname.startsWith('/_app/') && done());
      a.page.on('requestfailed', (r) => new URL(r.url()).pathname.startsWith('/_app/') && done());

      const id = await openTicket(a, 'dev-6', 'Lab PC');
      const s = a.bridge.session(id);
      await s.lifecycle('disconnected');
      await s.lifecycle('connected');
      await s.event('connecting', { message: 'connecting' });
      // Still connecting: the page's code is asked for, and every request of it has ended.
      await expect.poll(() => started.some((p) => p.startsWith('/_app/immutable/nodes/')) && finished === started.length).toBe(true);
      expect(await storeField(a, 'connecting')).toEqual({ id, label: 'Lab PC' });
      const before = started.length;

      await s.event('paired', { path: 'relay', message: 'paired', relay: { display_name: 'Prague 1', region: 'eu' } });
      await a.waitForPath('/app/sessions');
      await a.page.locator(`[data-session-id="${id}"] canvas`).waitFor();
      expect(started.slice(before)).toEqual([]);
    } finally {
      await a.close();
    }
  });

  test('an error before the first pairing opens "Couldn\'t connect" with the cleaned text and closes the session', async () => {
    const a = await signedIn();
    try {
      const id = await openTicket(a, 'dev-3', 'Office PC');
      const s = a.bridge.session(id);
      await s.lifecycle('disconnected');
      await s.lifecycle('connecting');
      // The native side reports the failure twice (lifecycle, then session event, as `fail` sends
      // them) and the second may come while the close is still under way: one notice, one close.
      a.bridge.answer('multi_close', { hold: true });
      const failure = '502 Bad Gateway: Relay error: host is offline';
      await s.lifecycle('error', { error: failure });
      const dialog = a.page.getByRole('dialog', { name: "Couldn't connect" });
      await dialog.getByText('We couldn’t connect to “Office PC”.').waitFor();
      await dialog.getByText('host is offline', { exact: true }).waitFor();
      await a.bridge.waitForCall('multi_close', (args) => args.sessionId === id);
      await a.store('sessionStore', 'dismissConnectError');
      await s.event('error', { message: failure });
      a.bridge.release('multi_close', { result: null });
      a.bridge.answer('multi_close', { result: null });
      await expect.poll(() => sessionList(a)).toEqual([]);
      expect(a.bridge.callsOf('multi_close').filter((c) => (c.args as { sessionId?: string }).sessionId === id)).toHaveLength(1);
      expect(await storeField(a, 'connectError')).toBeNull();
      expect(await storeField(a, 'connecting')).toBeNull();
      expect(await storeField(a, 'activeId')).toBeNull();
    } finally {
      await a.close();
    }
  });

  test('a rejected multi_open is a connect error; an error after pairing keeps the tab in "error"', async () => {
    const a = await signedIn({ answers: { multi_open: { reject: 'session_id is empty' } } });
    try {
      await openTicket(a, 'dev-4', 'Kiosk');
      const dialog = a.page.getByRole('dialog', { name: "Couldn't connect" });
      await dialog.getByText('session_id is empty').waitFor();
      await expect.poll(() => sessionList(a)).toEqual([]);
      await a.store('sessionStore', 'dismissConnectError');

      a.bridge.answer('multi_open', { result: null });
      const id = await openConnected(a, 'dev-5', 'Kiosk 2');
      await a.bridge.session(id).lifecycle('error', { error: 'Lost connection to host (tried reconnecting for 90s): timed out' });
      expect(await sessionRecord(a, id)).toMatchObject({
        status: 'error',
        error: 'Lost connection to host (tried reconnecting for 90s): timed out'
      });
      expect(await storeField(a, 'connectError')).toBeNull();
    } finally {
      await a.close();
    }
  });
});

describe('reconnection', () => {
  test('reconnecting shows the countdown, keeps it through "connecting" and "awaiting", and clears it when paired again', async () => {
    const a = await signedIn();
    try {
      const id = await openConnected(a, 'dev-6', 'Lab');
      const s = a.bridge.session(id);
      const view = async () => {
        const r = (await sessionRecord(a, id))!;
        return [r.status, r.reconnectRemainingSecs ?? null];
      };
      await s.reconnecting(88);
      expect(await view()).toEqual(['reconnecting', 88]);
      await s.event('connecting', { message: 'connecting' });
      expect(await view()).toEqual(['reconnecting', 88]);
      await s.event('awaiting', { message: 'awaiting host' });
      expect(await view()).toEqual(['reconnecting', 88]);
      await s.reconnecting(86);
      expect(await view()).toEqual(['reconnecting', 86]);
      await s.pathChange('relay');
      expect(await view()).toEqual(['connected', null]);
      // The relay seen at the first pairing stays when an event names none.
      expect(await field(a, id, 'relay')).toEqual({ display_name: 'Prague 1', region: 'eu-central' });
    } finally {
      await a.close();
    }
  });

  test('reconnect closes and reopens under the same id, and the attached canvas gets the new channel only', async () => {
    const a = await signedIn();
    try {
      const id = await openConnected(a, 'dev-7', 'Lab');
      await a.bridge.session(id).lifecycle('error', { error: 'Lost connection to host (tried reconnecting for 90s): x' });
      await a.store('sessionStore', 'sendHostControl', id, { kind: 'set_blackout', enabled: true });
      await a.page.evaluate((sid) => {
        const w = window as unknown as { __got: number[]; __PV_TEST_HOOKS__: { sessionStore: { attachVideoSink(i: string, f: (m: { pts_us: number }) => void): void } } };
        w.__got = [];
        w.__PV_TEST_HOOKS__.sessionStore.attachVideoSink(sid, (m) => w.__got.push(m.pts_us));
      }, id);
      const firstOpen = a.bridge.callsOf('multi_open')[0]!;
      const before = a.bridge.calls.length;

      await a.store('sessionStore', 'reconnect', id);
      const after = a.bridge.calls.slice(before).filter((c) => c.cmd === 'multi_close' || c.cmd === 'multi_open');
      expect(after.map((c) => c.cmd)).toEqual(['multi_close', 'multi_open']);
      expect(after[0]!.args).toEqual({ sessionId: id });
      const reopen = after[1]!;
      expect(reopen.args).toMatchObject({ sessionId: id, targetDeviceId: 'dev-7', targetLabel: 'Lab', args: { ...TICKET, device_id: 'dev-7' } });
      expect(a.bridge.channelOf(reopen, 'onVideo')).not.toBe(a.bridge.channelOf(firstOpen, 'onVideo'));
      const r = (await sessionRecord(a, id))!;
      expect(r.status).toBe('connecting');
      expect('error' in r).toBe(false);
      expect(r.blackoutEnabled).toBe(true);

      await a.bridge.pushChannel(a.bridge.channelOf(firstOpen, 'onVideo'), { data_b64: '', keyframe: false, pts_us: 1 });
      await a.bridge.pushChannel(a.bridge.channelOf(reopen, 'onVideo'), { data_b64: '', keyframe: true, pts_us: 2 });
      expect(await a.page.evaluate(() => (window as unknown as { __got: number[] }).__got)).toEqual([2]);
    } finally {
      await a.close();
    }
  });
});

describe('video and host notices', () => {
  test('without a canvas the newest 120 video messages are held and handed over in order on attach', async () => {
    const a = await signedIn();
    try {
      const id = await openConnected(a, 'dev-8', 'Lab');
      const s = a.bridge.session(id);
      for (let i = 0; i <= 120; i++) await s.video({ data_b64: 'AAAA', keyframe: i === 0, pts_us: i });
      const got = await a.page.evaluate((sid) => {
        const w = window as unknown as { __got: number[]; __PV_TEST_HOOKS__: { sessionStore: { attachVideoSink(i: string, f: (m: { pts_us: number }) => void): () => void } } };
        w.__got = [];
        w.__PV_TEST_HOOKS__.sessionStore.attachVideoSink(sid, (m) => w.__got.push(m.pts_us));
        return w.__got.slice();
      }, id);
      expect(got).toEqual(Array.from({ length: 120 }, (_, i) => i + 1));
      await s.video({ data_b64: 'AAAA', keyframe: false, pts_us: 121 });
      expect(await a.page.evaluate(() => (window as unknown as { __got: number[] }).__got.at(-1))).toBe(121);
    } finally {
      await a.close();
    }
  });

  test('each event changes its session as the table says, and payloads that fail their check change nothing', async () => {
    const a = await signedIn();
    try {
      const id = await openConnected(a, 'dev-9', 'Lab');
      const other = await openConnected(a, 'dev-10', 'Other');
      const emit = (event: string, payload: Record<string, unknown> | unknown) =>
        a.bridge.emit(event, payload && typeof payload === 'object' ? { session_id: id, ...payload } : payload);
      const rec = async () => (await sessionRecord(a, id))!;

      const monitors = [{ id: 'm1', name: 'Main', width: 1920, height: 1080, is_primary: true }];
      await emit('multi-monitors-event', { list: { monitors } });
      await emit('multi-monitors-event', { list: {} });
      await emit('multi-monitors-event', { session_id: '', list: { monitors: [] } });
      expect((await rec()).monitors).toEqual(monitors);

      await emit('multi-host-control-event', { cmd: 'set_blackout', error: 'blackout not supported' });
      expect((await rec()).hostControlError).toBe('blackout not supported');
      await emit('multi-host-control-event', { cmd: 'set_blackout', error: null });
      expect('hostControlError' in (await rec())).toBe(false);

      await emit('multi-control-state-event', { has_control: 'no', multi_viewer: true });
      expect('controlStatus' in (await rec())).toBe(false);
      await emit('multi-control-state-event', { has_control: false, controller_name: 'Bob' });
      expect(await rec()).toMatchObject({ controlStatus: 'viewing', controllerName: 'Bob' });

      await emit('multi-control-request-event', { requester_id: 7, requester_name: 'Eve' });
      expect((await rec()).pendingControlRequest).toEqual({ id: 7, name: 'Eve' });
      await a.store('sessionStore', 'sendHostControl', id, { kind: 'request_control' });
      expect((await rec()).controlStatus).toBe('requesting');
      // No requester: the host refused this viewer's request; not a request with an empty requester.
      await emit('multi-control-request-event', {});
      const denied = await rec();
      expect(denied.controlStatus).toBe('viewing');
      expect('pendingControlRequest' in denied).toBe(false);

      await emit('multi-join-state-event', { kind: 'requested', requester_id: 5, requester_name: 'Zed' });
      await emit('multi-join-state-event', { kind: 'requested', requester_id: 5, requester_name: 'Zed' });
      await emit('multi-join-state-event', { kind: 'requested', requester_id: 6 });
      expect((await rec()).pendingJoinRequests).toEqual([
        { id: 5, name: 'Zed' },
        { id: 6, name: null }
      ]);
      await emit('multi-join-state-event', { kind: 'withdrawn', requester_id: 5 });
      await emit('multi-join-state-event', { kind: '', requester_id: 6 });
      expect((await rec()).pendingJoinRequests).toEqual([{ id: 6, name: null }]);
      // A denial while not pending changes nothing.
      await emit('multi-join-state-event', { kind: 'denied' });
      expect('joinStatus' in (await rec())).toBe(false);

      await emit('multi-cursor-image-event', { png: [137, 80, 78, 71], hotspot_x: 3, hotspot_y: 4 });
      expect((await rec()).cursorImage).toEqual({ url: 'data:image/png;base64,iVBORw==', hx: 3, hy: 4 });
      await emit('multi-cursor-image-event', { png: 'iVBORw==', hotspot_x: 3, hotspot_y: 4 });
      await emit('multi-cursor-event', { cursor: 'text' });
      expect(await rec()).toMatchObject({ cursorCss: 'text', cursorImage: null });
      await emit('multi-cursor-event', { cursor: 2 });
      await emit('multi-cursor-position-event', { x: 0.25, y: 0.75 });
      await emit('multi-cursor-position-event', { x: '1', y: 0 });
      expect(await rec()).toMatchObject({ cursorCss: 'text', cursorX: 0.25, cursorY: 0.75 });

      await emit('multi-encoder-event', { backend: 'h264_videotoolbox', hardware: true });
      await emit('multi-encoder-event', { backend: 'x264', hardware: 'yes' });
      await emit('multi-host-info-event', { os: 'Windows' });
      await emit('multi-host-locked-event', { locked: true });
      await emit('multi-host-locked-event', { locked: 'false' });
      await emit('multi-netstats-event', { rtt_ms: 31, loss_pct: 0.2 });
      await emit('multi-netstats-event', { rtt_ms: 31 });
      expect(await rec()).toMatchObject({
        encoderBackend: 'h264_videotoolbox',
        encoderHardware: true,
        hostOs: 'Windows',
        hostVersion: '',
        hostEdition: '',
        hostBuild: 0,
        hostHasWifi: true,
        hostLocked: true,
        rttMs: 31,
        lossPct: 0.2
      });

      await emit('keyboard-capture-changed', true);
      expect(await storeField(a, 'keyboardCapture')).toBe(true);
      await emit('keyboard-capture-changed', 'true');
      expect(await storeField(a, 'keyboardCapture')).toBe(false);

      // Audio is not held: a packet before the canvas's sink is gone.
      await emit('multi-audio-event', { data_b64: 'AQID', pts_us: 1 });
      await a.page.evaluate((sid) => {
        const w = window as unknown as { __audio: unknown[]; __PV_TEST_HOOKS__: { sessionStore: { attachAudioSink(i: string, f: (p: unknown) => void): void } } };
        w.__audio = [];
        w.__PV_TEST_HOOKS__.sessionStore.attachAudioSink(sid, (p) => w.__audio.push(p));
      }, id);
      await emit('multi-audio-event', { data_b64: 'BAUG', pts_us: 2, pcm: true, rate: 48000, channels: 2 });
      await emit('multi-audio-event', { data_b64: 'BwgJ' });
      expect(await a.page.evaluate(() => (window as unknown as { __audio: unknown[] }).__audio)).toEqual([
        { data_b64: 'BAUG', pts_us: 2, pcm: true, rate: 48000, channels: 2 }
      ]);

      // The other session saw none of it.
      const o = (await sessionRecord(a, other))!;
      for (const k of ['monitors', 'controlStatus', 'cursorCss', 'hostOs', 'rttMs']) expect(k in o).toBe(false);
    } finally {
      await a.close();
    }
  });

  test('host control shows its state at once and keeps it when the command fails; input is held back while viewing', async () => {
    const a = await signedIn({ answers: { multi_host_control: { reject: 'session input not ready' } } });
    try {
      const id = await openConnected(a, 'dev-11', 'Lab');
      await a.store('sessionStore', 'sendHostControl', id, { kind: 'set_blackout', enabled: true });
      await a.store('sessionStore', 'sendHostControl', id, { kind: 'set_display_resolution', width: 1280, height: 720 });
      expect(await sessionRecord(a, id)).toMatchObject({
        blackoutEnabled: true,
        displayResolution: { width: 1280, height: 720 },
        hostControlError: 'session input not ready'
      });
      expect(hostControls(a, id)).toEqual(['set_blackout', 'set_display_resolution']);

      const key = { kind: 'MouseMove', x: 0.5, y: 0.5 };
      await a.bridge.emit('multi-control-state-event', { session_id: id, has_control: false, multi_viewer: true });
      await a.store('sessionStore', 'sendInput', id, key);
      await a.store('sessionStore', 'sendHostControl', id, { kind: 'request_control' });
      await a.store('sessionStore', 'sendInput', id, key);
      expect(a.bridge.callsOf('multi_send_input')).toHaveLength(0);
      await a.bridge.emit('multi-control-state-event', { session_id: id, has_control: true, multi_viewer: true });
      await a.store('sessionStore', 'sendInput', id, key);
      expect(a.bridge.callsOf('multi_send_input').map((c) => c.args)).toEqual([{ sessionId: id, event: key }]);
    } finally {
      await a.close();
    }
  });

  test('the frame-server address comes from native_ws_info, and none when it reports port 0', async () => {
    const a = await signedIn();
    try {
      const id = await openConnected(a, 'dev-12', 'Lab');
      expect(await a.store('sessionStore', 'getNativeWsUrl', id)).toBeNull();
      a.bridge.answer('native_ws_info', { result: { port: 40123, token: 'a b&c' } });
      expect(await a.store('sessionStore', 'getNativeWsUrl', id)).toBe(`ws://127.0.0.1:40123/?session=${id}&token=a%20b%26c`);
    } finally {
      await a.close();
    }
  });
});

describe('keyboard capture', () => {
  test('enters fullscreen to capture keys, leaves it on release, and follows a fullscreen left by other means', async () => {
    const a = await signedIn();
    try {
      const id = await openConnected(a, 'dev-14', 'Lab');
      const step = (action: 'on' | 'off' | 'exit' | 'sync') =>
        a.page.evaluate(
          async ([sid, act]) => {
            const store = (window as unknown as {
              __PV_TEST_HOOKS__: {
                sessionStore: {
                  setKeyboardCapture(i: string, on: boolean): Promise<void>;
                  syncKeyboardCaptureToFullscreen(): void;
                  keyboardCapture: boolean;
                };
              };
            }).__PV_TEST_HOOKS__.sessionStore;
            if (act === 'on') await store.setKeyboardCapture(sid!, true);
            if (act === 'off') await store.setKeyboardCapture(sid!, false);
            if (act === 'exit') await document.exitFullscreen();
            if (act === 'sync') store.syncKeyboardCaptureToFullscreen();
            return [store.keyboardCapture, document.fullscreenElement !== null];
          },
          [id, action] as const
        );
      expect(await step('on')).toEqual([true, true]);
      expect(await step('off')).toEqual([false, false]);
      expect(await step('on')).toEqual([true, true]);
      expect(await step('exit')).toEqual([true, false]);
      expect(await step('sync')).toEqual([false, false]);
      // The web view has fullscreen, so the native command (macOS-only) is never asked.
      expect(a.bridge.callsOf('set_keyboard_capture')).toHaveLength(0);
    } finally {
      await a.close();
    }
  });
});

describe('automatic quality', () => {
  test('two bad seconds step down and eight good ones step back up; a manual tier only moves the baseline', async () => {
    const a = await signedIn();
    try {
      const id = await openConnected(a, 'dev-13', 'Lab');
      const sample = (rtt: number, loss = 0) =>
        a.bridge.emit('multi-netstats-event', { session_id: id, rtt_ms: rtt, loss_pct: loss });
      for (const rtt of [20, 20, 20, 100]) await sample(rtt);
      expect(hostControls(a, id)).toEqual([]);
      await sample(100);
      await expect.poll(() => hostControls(a, id)).toEqual(['set_quality:medium']);
      expect(await sessionRecord(a, id)).toMatchObject({ quality: 'auto', autoTier: 'medium' });
      for (let i = 0; i < 7; i++) await sample(20);
      expect(hostControls(a, id)).toEqual(['set_quality:medium']);
      await sample(20);
      await expect.poll(() => hostControls(a, id)).toEqual(['set_quality:medium', 'set_quality:high']);

      await a.store('sessionStore', 'sendHostControl', id, { kind: 'set_quality', quality: 'low' });
      for (let i = 0; i < 3; i++) await sample(400, 10);
      expect(await sessionRecord(a, id)).toMatchObject({ quality: 'low', autoTier: 'high' });
      await a.store('sessionStore', 'setQualityAuto', id);
      expect(hostControls(a, id)).toEqual(['set_quality:medium', 'set_quality:high', 'set_quality:low', 'set_quality:low']);
      expect(await sessionRecord(a, id)).toMatchObject({ quality: 'auto', autoTier: 'low' });
    } finally {
      await a.close();
    }
  });
});

describe('on the page clock', () => {
  test('with three sessions a manual "high" leaving the front drops to "low" and returns to "high" with a keyframe', async () => {
    const a = await signedIn({ clock: true });
    try {
      const [s1, s2, s3] = [
        await openConnected(a, 'd1', 'One'),
        await openConnected(a, 'd2', 'Two'),
        await openConnected(a, 'd3', 'Three')
      ];
      await a.store('sessionStore', 'sendHostControl', s3, { kind: 'set_quality', quality: 'high' });
      await a.store('sessionStore', 'sendHostControl', s2, { kind: 'set_quality', quality: 'medium' });
      a.bridge.calls.length = 0;

      await a.store('sessionStore', 'setActive', s1);
      await expect.poll(() => hostControls(a).length).toBe(2);
      expect(hostControls(a, s3)).toEqual(['set_quality:low']);
      expect(hostControls(a, s1)).toEqual(['force_keyframe']); // "auto" is left alone
      await a.store('sessionStore', 'setActive', s2);
      await a.store('sessionStore', 'setActive', s3);
      await expect.poll(() => hostControls(a).length).toBe(7);
      // Raised to "high" in front, "Two" is a manual "high" that drops again when it leaves.
      expect(hostControls(a, s2)).toEqual(['set_quality:high', 'force_keyframe', 'set_quality:low']);
      expect(hostControls(a, s3)).toEqual(['set_quality:low', 'set_quality:high', 'force_keyframe']);
      expect(await field(a, s3, 'quality')).toBe('high');
    } finally {
      await a.close();
    }
  });

  test('with six sessions a background session is paused after 120 s, unless the count fell under six', async () => {
    const a = await signedIn({ clock: true });
    try {
      const ids: string[] = [];
      for (let i = 1; i <= 6; i++) ids.push(await openConnected(a, `p${i}`, `Host ${i}`));
      const [first, second, , , , last] = ids as [string, string, string, string, string, string];
      await a.store('sessionStore', 'setActive', first);
      await expect.poll(() => hostControls(a, first)).toEqual(['force_keyframe']);
      a.bridge.calls.length = 0;

      await a.page.clock.runFor(115_000);
      expect(hostControls(a, last)).toEqual([]);
      await a.page.clock.runFor(10_000);
      await expect.poll(() => hostControls(a, last)).toEqual(['set_paused:true']);
      expect(await field(a, last, 'pausedByBackground')).toBe(true);

      // Back to the front: resumed, and no keyframe is asked of a stream that restarts anyway.
      await a.store('sessionStore', 'setActive', last);
      await expect.poll(() => hostControls(a, last)).toEqual(['set_paused:true', 'set_paused:false']);
      // "first" left the front with six open: its pause is armed, but a closed tab leaves five.
      await a.store('sessionStore', 'close', second);
      await a.page.clock.runFor(130_000);
      await a.store('sessionStore', 'has', first);
      expect(hostControls(a, first)).toEqual([]);
      expect(hostControls(a, last)).toEqual(['set_paused:true', 'set_paused:false']);
    } finally {
      await a.close();
    }
  });

  test('the idle watch warns in the last minute and closes after ten; activity and running in the background spare a session', async () => {
    const a = await signedIn({ clock: true });
    try {
      const kept = await openConnected(a, 'i1', 'Background');
      const idle = await openConnected(a, 'i2', 'Idle');
      // A session runs in the background only while it has a transfer: give it one that stays open.
      const files = FakeHostFiles.install(a.bridge);
      files.host(kept).autoAck = false;
      files.local.writeFile(`${LOCAL_HOME}/keep.bin`, 'keep');
      await a.store('transferStore', 'startUpload', kept, `${LOCAL_HOME}/keep.bin`, '/home/host/keep.bin', 'keep.bin', 4, 0);
      await a.store('sessionStore', 'runInBackground', kept);
      expect(await storeField(a, 'activeId')).toBe(idle);
      await expect.poll(() => hostControls(a, kept)).toEqual(['set_paused:true']);
      await a.store('sessionStore', 'startIdleWatch');

      await a.page.clock.runFor(530_000);
      expect('idleWarningSeconds' in (await sessionRecord(a, idle))!).toBe(false);
      await a.page.clock.runFor(15_000);
      const warned = (await field(a, idle, 'idleWarningSeconds')) as number;
      expect(warned).toBeGreaterThan(0);
      expect(warned).toBeLessThanOrEqual(60);
      await a.store('sessionStore', 'noteActivity');
      expect('idleWarningSeconds' in (await sessionRecord(a, idle))!).toBe(false);

      await a.page.clock.runFor(590_000);
      expect(await sessionRecord(a, idle)).not.toBeNull();
      await a.page.clock.runFor(15_000);
      await a.bridge.waitForCall('multi_close', (args) => args.sessionId === idle);
      await expect.poll(async () => (await sessionList(a)).map((r: RecordView) => r.id)).toEqual([kept]);
      expect('idleWarningSeconds' in (await sessionRecord(a, kept))!).toBe(false);
      await a.store('sessionStore', 'stopIdleWatch');
    } finally {
      await a.close();
    }
  });

  test('a join refusal while pending marks the session "denied" and closes it 2.5 s later', async () => {
    const a = await signedIn({ clock: true });
    try {
      const id = await openConnected(a, 'j1', 'Shared host');
      const join = (kind: string) => a.bridge.emit('multi-join-state-event', { session_id: id, kind });
      await join('pending');
      await join('denied');
      expect(await field(a, id, 'joinStatus')).toBe('denied');
      await a.page.clock.runFor(2000);
      expect(await sessionRecord(a, id)).not.toBeNull();
      await a.page.clock.runFor(1000);
      await a.bridge.waitForCall('multi_close', (args) => args.sessionId === id);
      await expect.poll(() => sessionList(a)).toEqual([]);
    } finally {
      await a.close();
    }
  });
});
