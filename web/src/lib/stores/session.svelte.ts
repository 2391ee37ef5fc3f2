// The front end's one model of the open remote sessions: a record per session in tab order, the
// active session, the connecting marker behind the connecting overlay and the connect error behind
// the "Couldn't connect" dialog. It opens and closes sessions natively, forwards input and host
// control, routes each session's video messages to the canvas showing it (holding them until one
// attaches) and turns the native session events into record changes. It also runs the tab policy,
// automatic quality and the idle close (rules in $lib/sessions/policy).
//
// Everything here runs on the page's one event loop. Records and the list are replaced, never
// changed in place, so views re-render on exactly what changed. An operation that awaits a native
// command looks its record up again afterwards: the session may have been closed meanwhile.

import { goto, preloadCode } from '$app/navigation';
import { warmVideoDecoder } from '$lib/media/video-warm';
import { errorText, getAppBridge } from '$lib/native/bridge';
import * as native from '$lib/native/commands';
import type { SessionEventPayload, SessionLifecyclePayload } from '$lib/native/events';
import type { Channel } from '$lib/shell/core';
import type {
  ConnectArgs,
  HostControlCmd,
  InputEvent,
  MonitorInfo,
  NativeWsInfo,
  Quality,
  VideoMessage
} from '$lib/native/records';
import {
  BACKGROUND_PAUSE_MS,
  IDLE_TICK_MS,
  PAUSE_TAB_THRESHOLD,
  autoQualitySample,
  foregroundCommands,
  idleStep,
  lowersOnLeave,
  nextBaseline,
  pausesInBackground,
  type AutoQualityState
} from '$lib/sessions/policy';
import {
  mapSessionStatus,
  optimisticChange,
  policyChange,
  withChange,
  type Change,
  type SessionRecord,
  type SessionStatus
} from '$lib/sessions/session-record';
import { exposeForTests } from '$lib/test-hooks';

export type { SessionRecord, SessionStatus };

/** Video messages held per session until its canvas attaches; the oldest go first. */
export const MAX_BUFFERED_CHUNKS = 120;

export const NO_BRIDGE_ERROR = 'Real connections require running inside the host app.';

export interface OpenRequest {
  deviceId?: string | null;
  label: string;
  publicId?: string | null;
  connect: ConnectArgs;
  /** False: no connecting marker and no navigation to the sessions page. */
  track?: boolean;
}

export interface ConnectingMarker {
  id: string;
  label: string;
}

export interface ConnectError {
  label: string | null;
  message: string;
}

export interface HostInfo {
  os: string;
  version: string;
  build: number;
  edition: string;
  hasWifi: boolean;
}

export interface AudioPacket {
  data_b64: string;
  pts_us: number;
  pcm?: boolean;
  rate?: number;
  channels?: number;
}

export type VideoSink = (message: VideoMessage) => void;
export type AudioSink = (packet: AudioPacket) => void;
export type ScreenshotProvider = () => unknown;

/**
 * Starts loading the sessions page's code. A failure is of no consequence: the move to the page
 * after pairing loads what is still missing.
 */
export function preloadSessionsPage(): void {
  const failed = (err: unknown) => console.debug('sessions page preload failed', err);
  try {
    preloadCode('/app/sessions').catch(failed);
  } catch (err) {
    failed(err);
  }
}

function isText(v: unknown): v is string {
  return typeof v === 'string';
}

function bytesToBase64(bytes: readonly number[]): string {
  let binary = '';
  const CHUNK = 0x8000;
  for (let i = 0; i < bytes.length; i += CHUNK) {
    binary += String.fromCharCode(...bytes.slice(i, i + CHUNK).map((b) => b & 0xff));
  }
  return btoa(binary);
}

/** Keyboard Lock, where the web view has it. */
interface KeyboardLock {
  lock(keys?: string[]): Promise<void>;
  unlock(): void;
}

function keyboardLock(): KeyboardLock | null {
  const k = (navigator as unknown as { keyboard?: Partial<KeyboardLock> }).keyboard;
  return k && typeof k.lock === 'function' && typeof k.unlock === 'function' ? (k as KeyboardLock) : null;
}

function hasFullscreen(): boolean {
  return (
    typeof document !== 'undefined' &&
    document.fullscreenEnabled === true &&
    typeof document.documentElement.requestFullscreen === 'function'
  );
}

class SessionStore {
  // ---- Observable state ----
  list = $state.raw<readonly SessionRecord[]>([]);
  activeId = $state<string | null>(null);
  connecting = $state.raw<ConnectingMarker | null>(null);
  connectError = $state.raw<ConnectError | null>(null);
  keyboardCapture = $state(false);
  canvasInputBlocked = $state(false);

  // ---- Per-session tables, keyed by session id; not observable ----
  #videoSinks = new Map<string, VideoSink>();
  #audioSinks = new Map<string, AudioSink>();
  #screenshotters = new Map<string, ScreenshotProvider>();
  /** The channel of the session's current native open; messages of an older one are ignored. */
  #channels = new Map<string, Channel<VideoMessage>>();
  #videoBuffers = new Map<string, VideoMessage[]>();
  #autoQuality = new Map<string, AutoQualityState>();
  #pauseTimers = new Map<string, ReturnType<typeof setTimeout>>();
  #lastActivity = new Map<string, number>();
  #idleTimer: ReturnType<typeof setInterval> | null = null;
  /** Closes under way: a second close of the same session joins the first instead of repeating it. */
  #closing = new Map<string, Promise<void>>();

  get active(): SessionRecord | null {
    return this.get(this.activeId);
  }

  get(id: string | null | undefined): SessionRecord | null {
    if (id == null) return null;
    return this.list.find((r) => r.id === id) ?? null;
  }

  has(id: string): boolean {
    return this.get(id) !== null;
  }

  isActive(id: string): boolean {
    return this.activeId === id;
  }

  /** Replaces one record with `change` applied; false when there is no such record. */
  #update(id: string, change: Change | ((r: SessionRecord) => Change | null)): boolean {
    const index = this.list.findIndex((r) => r.id === id);
    if (index < 0) return false;
    const current = this.list[index]!;
    const c = typeof change === 'function' ? change(current) : change;
    if (!c) return true;
    const next = this.list.slice();
    next[index] = withChange(current, c);
    this.list = next;
    return true;
  }

  // ---- Opening and closing ----

  async open(request: OpenRequest): Promise<SessionRecord> {
    const track = request.track !== false;
    if (request.deviceId) {
      const existing = this.list.find((r) => r.targetDeviceId === request.deviceId);
      if (existing) {
        if (existing.runningInBackground) {
          this.#update(existing.id, { runningInBackground: undefined });
          void this.sendHostControl(existing.id, { kind: 'set_paused', paused: false });
        }
        this.setActive(existing.id);
        if (track) void goto('/app/sessions');
        return this.get(existing.id) ?? existing;
      }
    }
    const record: SessionRecord = {
      id: crypto.randomUUID(),
      targetDeviceId: request.deviceId ?? null,
      targetLabel: request.label,
      publicId: request.publicId ?? null,
      status: 'connecting',
      args: request.connect,
      quality: 'auto',
      autoTier: 'high'
    };
    this.list = [...this.list, record];
    this.setActive(record.id);
    // Pairing and the first keyframe take a while: the decoder's start-up overlaps with them,
    // where no page paid it before.
    warmVideoDecoder();
    if (track) {
      this.connecting = { id: record.id, label: request.label };
      // The sessions page and its canvas load while the session connects, not after it pairs.
      preloadSessionsPage();
    }
    await this.#openNative(record.id, request.connect);
    return this.get(record.id) ?? record;
  }

  async #openNative(id: string, args: ConnectArgs): Promise<void> {
    const bridge = await getAppBridge();
    const record = this.get(id);
    if (!record) return;
    if (!bridge) {
      this.applyLifecycle({
        session_id: id,
        status: 'error',
        target_device_id: record.targetDeviceId,
        target_label: record.targetLabel,
        error: NO_BRIDGE_ERROR
      });
      return;
    }
    const channel = new bridge.Channel<VideoMessage>();
    channel.onmessage = (message) => this.#deliverVideo(id, channel, message);
    this.#channels.set(id, channel);
    try {
      await native.multiOpen({
        sessionId: id,
        targetDeviceId: record.targetDeviceId,
        targetLabel: record.targetLabel,
        args,
        onVideo: channel
      });
    } catch (err) {
      const now = this.get(id);
      if (!now) return;
      this.applyLifecycle({
        session_id: id,
        status: 'error',
        target_device_id: now.targetDeviceId,
        target_label: now.targetLabel,
        error: errorText(err)
      });
    }
  }

  #deliverVideo(id: string, channel: Channel<VideoMessage>, message: VideoMessage): void {
    // A channel the session no longer listens to (closed, or reopened by reconnect) delivers nowhere.
    if (this.#channels.get(id) !== channel) return;
    const sink = this.#videoSinks.get(id);
    if (sink) {
      sink(message);
      return;
    }
    let buffer = this.#videoBuffers.get(id);
    if (!buffer) this.#videoBuffers.set(id, (buffer = []));
    buffer.push(message);
    if (buffer.length > MAX_BUFFERED_CHUNKS) buffer.shift();
  }

  close(id: string): Promise<void> {
    const running = this.#closing.get(id);
    if (running) return running;
    const closing = this.#close(id).finally(() => this.#closing.delete(id));
    this.#closing.set(id, closing);
    return closing;
  }

  async #close(id: string): Promise<void> {
    const bridge = await getAppBridge();
    if (bridge) {
      try {
        await native.multiClose(id);
      } catch (err) {
        console.warn('multi_close failed', err);
      }
    }
    this.#videoSinks.delete(id);
    this.#channels.delete(id);
    this.#videoBuffers.delete(id);
    this.#cancelPauseTimer(id);
    const wasActive = this.activeId === id;
    this.list = this.list.filter((r) => r.id !== id);
    if (wasActive) this.activeId = this.list[0]?.id ?? null;
  }

  async reconnect(id: string): Promise<void> {
    const record = this.get(id);
    if (!record?.args) return;
    const bridge = await getAppBridge();
    if (bridge) {
      try {
        await native.multiClose(id);
      } catch (err) {
        console.debug('multi_close during reconnect failed (likely already closed)', err);
      }
    }
    const now = this.get(id);
    if (!now?.args) return;
    // The canvas stays attached across the reopen; only the old channel's messages are dropped.
    this.#channels.delete(id);
    this.#videoBuffers.delete(id);
    this.#update(id, { status: 'connecting', error: undefined, hostControlError: undefined });
    await this.#openNative(id, now.args);
  }

  async cancelConnecting(): Promise<void> {
    const marker = this.connecting;
    if (!marker) return;
    this.connecting = null;
    await this.close(marker.id);
  }

  /** Marks a session as waiting for its first connection (normally done by `open`). */
  markConnecting(id: string, label: string): void {
    this.connecting = { id, label };
  }

  reportConnectError(label: string | null, message: string): void {
    this.connectError = { label, message };
  }

  dismissConnectError(): void {
    this.connectError = null;
  }

  // ---- Status events ----

  /** An error before the first pairing: the connect-error dialog instead of an error tab. */
  #failIfNeverConnected(id: string, message: string | null | undefined): boolean {
    const record = this.get(id);
    if (!record || record.everConnected) return false;
    // The native side reports one failure twice (lifecycle and session event): the first raised the
    // notice and is closing the session; the second is the same failure.
    if (this.#closing.has(id)) return true;
    this.connectError = {
      label: record.targetLabel || record.publicId || null,
      message: message || 'Connection failed'
    };
    if (this.connecting?.id === id) this.connecting = null;
    void this.close(id);
    return true;
  }

  applyLifecycle(payload: SessionLifecyclePayload): void {
    const id = payload.session_id;
    if (payload.status === 'error' && this.#failIfNeverConnected(id, payload.error)) return;
    this.#update(id, () => {
      const change: Change = {
        status: payload.status,
        error: isText(payload.error) ? payload.error : undefined
      };
      if (isText(payload.target_label)) change.targetLabel = payload.target_label;
      if (payload.status === 'connected' && payload.effective_policy) {
        Object.assign(change, policyChange(payload.effective_policy));
      }
      return change;
    });
  }

  applySessionEvent(payload: SessionEventPayload): void {
    const id = payload.session_id;
    if (!isText(id) || id === '') return;
    if (payload.status === 'error' && this.#failIfNeverConnected(id, payload.message)) return;
    const found = this.#update(id, (r) => {
      const status = mapSessionStatus(payload.status, r.status);
      const change: Change = {
        status,
        error: isText(payload.message) ? payload.message : undefined
      };
      if (status === 'connected') {
        change.everConnected = true;
        if (r.connectedAt === undefined) change.connectedAt = Date.now();
      }
      if (payload.path === 'relay' || payload.path === 'direct') change.path = payload.path;
      if (payload.relay) change.relay = payload.relay;
      const secs = payload.reconnect_remaining_secs;
      if (payload.status === 'reconnecting' && typeof secs === 'number') change.reconnectRemainingSecs = secs;
      else if (status !== 'reconnecting') change.reconnectRemainingSecs = undefined;
      return change;
    });
    if (found && payload.status === 'paired' && this.connecting?.id === id) {
      this.setActive(id);
      void goto('/app/sessions').finally(() => {
        if (this.connecting?.id === id) this.connecting = null;
      });
    }
  }

  // ---- Commands to the host ----

  async sendInput(id: string, event: InputEvent): Promise<void> {
    const control = this.get(id)?.controlStatus;
    if (control !== undefined && control !== 'controlling') return;
    const bridge = await getAppBridge();
    if (!bridge) return;
    try {
      await native.multiSendInput(id, event);
    } catch (err) {
      console.debug('multi_send_input dropped', err);
    }
  }

  /** Shows the command's target state at once (the menus read it), then sends the command. */
  async sendHostControl(id: string, cmd: HostControlCmd): Promise<void> {
    const change = optimisticChange(cmd);
    if (change) this.#update(id, change);
    await this.#invokeHostControl(id, cmd);
  }

  async #invokeHostControl(id: string, cmd: HostControlCmd): Promise<void> {
    const bridge = await getAppBridge();
    if (!bridge) return;
    try {
      await native.multiHostControl(id, cmd);
    } catch (err) {
      this.#update(id, { hostControlError: errorText(err) });
    }
  }

  grantControl(id: string, viewerId: number): Promise<void> {
    this.#update(id, { pendingControlRequest: undefined });
    return this.sendHostControl(id, { kind: 'grant_control', viewer_id: viewerId });
  }

  denyControl(id: string, viewerId: number): Promise<void> {
    this.#update(id, { pendingControlRequest: undefined });
    return this.sendHostControl(id, { kind: 'deny_control', viewer_id: viewerId });
  }

  admitViewer(id: string, viewerId: number, allow: boolean): Promise<void> {
    this.#update(id, (r) => ({ pendingJoinRequests: (r.pendingJoinRequests ?? []).filter((v) => v.id !== viewerId) }));
    return this.sendHostControl(id, { kind: 'admit_viewer', viewer_id: viewerId, allow });
  }

  // ---- Host notices ----

  applyHostControlResult(id: string, error: string | null | undefined): void {
    this.#update(id, { hostControlError: isText(error) ? error : undefined });
  }

  applyControlState(id: string, hasControl: boolean, controllerName: string | null, multiViewer: boolean): void {
    this.#update(id, {
      controlStatus: multiViewer ? (hasControl ? 'controlling' : 'viewing') : undefined,
      controllerName: multiViewer && controllerName !== null ? controllerName : undefined,
      pendingControlRequest: undefined
    });
  }

  applyControlRequest(id: string, requesterId: number | null | undefined, requesterName: string | null | undefined): void {
    this.#update(id, (r) => {
      if (requesterId != null) return { pendingControlRequest: { id: requesterId, name: requesterName ?? null } };
      // No requester: the host refused this viewer's own request.
      return {
        controlStatus: r.controlStatus === 'requesting' ? 'viewing' : r.controlStatus,
        pendingControlRequest: undefined
      };
    });
  }

  applyJoinState(
    id: string,
    kind: string,
    requesterId: number | null | undefined,
    requesterName: string | null | undefined
  ): void {
    let denied = false;
    this.#update(id, (r) => {
      const pending = r.pendingJoinRequests ?? [];
      if (kind === 'requested' && requesterId != null) {
        if (pending.some((v) => v.id === requesterId)) return null;
        return { pendingJoinRequests: [...pending, { id: requesterId, name: requesterName ?? null }] };
      }
      if (kind === 'withdrawn' && requesterId != null) {
        return { pendingJoinRequests: pending.filter((v) => v.id !== requesterId) };
      }
      if (kind === 'pending' || kind === 'admitted') return { joinStatus: kind };
      if (r.joinStatus !== 'pending') return null;
      denied = true;
      return { joinStatus: 'denied' };
    });
    // The tab stays long enough for the refusal to be read.
    if (denied) setTimeout(() => void this.close(id), 2500);
  }

  applyMonitors(id: string, monitors: readonly MonitorInfo[]): void {
    this.#update(id, { monitors });
  }

  applyEncoder(id: string, backend: string, hardware: boolean): void {
    this.#update(id, { encoderBackend: backend, encoderHardware: hardware });
  }

  applyHostInfo(id: string, info: HostInfo): void {
    this.#update(id, {
      hostOs: info.os,
      hostVersion: info.version,
      hostBuild: info.build,
      hostEdition: info.edition,
      hostHasWifi: info.hasWifi
    });
  }

  applyHostLocked(id: string, locked: boolean): void {
    this.#update(id, { hostLocked: locked });
  }

  applyCursor(id: string, cursor: string): void {
    this.#update(id, { cursorCss: cursor, cursorImage: null });
  }

  applyCursorImage(id: string, png: readonly number[], hotspotX: number, hotspotY: number): void {
    this.#update(id, {
      cursorImage: { url: `data:image/png;base64,${bytesToBase64(png)}`, hx: hotspotX, hy: hotspotY }
    });
  }

  applyCursorPos(id: string, x: number, y: number): void {
    this.#update(id, { cursorX: x, cursorY: y });
  }

  // ---- Automatic quality ----

  applyNetStats(id: string, rttMs: number, lossPct: number): void {
    this.#update(id, { rttMs, lossPct });
    const record = this.get(id);
    const state = this.#autoQuality.get(id);
    if (!record || record.quality !== 'auto' || record.status !== 'connected') {
      if (state) this.#autoQuality.set(id, { ...state, baseline: nextBaseline(state.baseline, rttMs) });
      return;
    }
    const sample = autoQualitySample(state, record.autoTier, rttMs, lossPct);
    this.#autoQuality.set(id, sample.state);
    if (sample.tier !== record.autoTier) {
      this.#update(id, { autoTier: sample.tier });
      void this.#invokeHostControl(id, { kind: 'set_quality', quality: sample.tier });
    }
  }

  async setQualityAuto(id: string): Promise<void> {
    const record = this.get(id);
    if (!record) return;
    const tier: Quality = record.quality !== 'auto' ? record.quality : 'high';
    this.#autoQuality.set(id, { baseline: record.rttMs ?? 9999, good: 0, bad: 0 });
    this.#update(id, { quality: 'auto', autoTier: tier });
    await this.#invokeHostControl(id, { kind: 'set_quality', quality: tier });
  }

  // ---- Tab policy ----

  setActive(id: string | null): void {
    const previous = this.activeId;
    this.activeId = id;
    if (previous === id) return;
    if (previous !== null && this.has(previous)) this.#onLeaveForeground(previous);
    if (id !== null && this.has(id)) this.#onEnterForeground(id);
  }

  #onLeaveForeground(id: string): void {
    const record = this.get(id);
    if (record?.status !== 'connected') return;
    const count = this.list.length;
    if (lowersOnLeave(count, record.quality)) void this.sendHostControl(id, { kind: 'set_quality', quality: 'low' });
    this.#cancelPauseTimer(id);
    if (!pausesInBackground(count)) return;
    const timer = setTimeout(() => {
      this.#pauseTimers.delete(id);
      if (this.activeId === id || !this.has(id)) return;
      // Tabs closed meanwhile may have brought the count under the threshold.
      if (this.list.length < PAUSE_TAB_THRESHOLD) return;
      void this.sendHostControl(id, { kind: 'set_paused', paused: true });
    }, BACKGROUND_PAUSE_MS);
    this.#pauseTimers.set(id, timer);
  }

  #onEnterForeground(id: string): void {
    this.#cancelPauseTimer(id);
    const record = this.get(id);
    if (record?.status !== 'connected') return;
    const commands = foregroundCommands(record.pausedByBackground, record.quality);
    void (async () => {
      for (const cmd of commands) await this.sendHostControl(id, cmd);
    })();
  }

  #cancelPauseTimer(id: string): void {
    const timer = this.#pauseTimers.get(id);
    if (timer !== undefined) clearTimeout(timer);
    this.#pauseTimers.delete(id);
  }

  runInBackground(id: string): void {
    if (!this.#update(id, { runningInBackground: true })) return;
    if (this.activeId === id) {
      this.activeId = this.list.find((r) => r.id !== id && !r.runningInBackground)?.id ?? null;
    }
    void this.sendHostControl(id, { kind: 'set_paused', paused: true });
  }

  // ---- Idle close ----

  noteActivity(): void {
    const id = this.activeId;
    if (id === null || !this.has(id)) return;
    this.#lastActivity.set(id, Date.now());
    if (this.get(id)?.idleWarningSeconds !== undefined) this.#update(id, { idleWarningSeconds: undefined });
  }

  startIdleWatch(): void {
    this.#idleTimer ??= setInterval(() => this.idleTick(), IDLE_TICK_MS);
  }

  stopIdleWatch(): void {
    if (this.#idleTimer !== null) clearInterval(this.#idleTimer);
    this.#idleTimer = null;
  }

  /** One tick of the idle watch (normally every second while the sessions page is shown). */
  idleTick(): void {
    const now = Date.now();
    const toClose: string[] = [];
    let changed = false;
    const next = this.list.map((r) => {
      const outcome = idleStep(
        {
          watched: r.status === 'connected' && !r.runningInBackground,
          lastActivity: this.#lastActivity.get(r.id),
          warningSeconds: r.idleWarningSeconds
        },
        now
      );
      if (outcome.lastActivity === undefined) this.#lastActivity.delete(r.id);
      else this.#lastActivity.set(r.id, outcome.lastActivity);
      if (outcome.close) toClose.push(r.id);
      if (outcome.warningSeconds === r.idleWarningSeconds) return r;
      changed = true;
      return withChange(r, { idleWarningSeconds: outcome.warningSeconds });
    });
    if (changed) this.list = next;
    for (const id of toClose) void this.close(id);
  }

  // ---- Media plumbing ----

  attachVideoSink(id: string, sink: VideoSink): () => void {
    this.#videoSinks.set(id, sink);
    const buffered = this.#videoBuffers.get(id);
    this.#videoBuffers.delete(id);
    if (buffered) for (const message of buffered) sink(message);
    return () => {
      if (this.#videoSinks.get(id) === sink) this.#videoSinks.delete(id);
    };
  }

  attachAudioSink(id: string, sink: AudioSink): () => void {
    this.#audioSinks.set(id, sink);
    return () => {
      if (this.#audioSinks.get(id) === sink) this.#audioSinks.delete(id);
    };
  }

  /** Audio is not held for a canvas that has not attached yet: a late packet is useless. */
  applyAudio(id: string, packet: AudioPacket): void {
    this.#audioSinks.get(id)?.(packet);
  }

  registerScreenshotter(id: string, provider: ScreenshotProvider): () => void {
    this.#screenshotters.set(id, provider);
    return () => {
      if (this.#screenshotters.get(id) === provider) this.#screenshotters.delete(id);
    };
  }

  async captureScreenshot(id: string): Promise<unknown> {
    const provider = this.#screenshotters.get(id);
    return provider ? await provider() : null;
  }

  applyFrameCount(id: string, frames: number, bytes?: number): void {
    this.#update(id, bytes === undefined ? { frameCount: frames } : { frameCount: frames, bytesReceived: bytes });
  }

  applyViewerDecoder(id: string, name: string | null | undefined, hardware = false): void {
    this.#update(id, isText(name) ? { decoderName: name, decoderHardware: hardware } : { decoderName: undefined, decoderHardware: undefined });
  }

  setAudioMuted(id: string, muted: boolean): void {
    this.#update(id, { audioMuted: muted });
  }

  async setNativeDecode(id: string, enabled: boolean): Promise<void> {
    const bridge = await getAppBridge();
    if (!bridge) return;
    try {
      await native.setNativeDecode(id, enabled);
    } catch (err) {
      console.warn('set_native_decode failed', err);
    }
  }

  async setNativeAudio(enabled: boolean): Promise<void> {
    const bridge = await getAppBridge();
    if (!bridge) return;
    try {
      await native.multiSetNativeAudio(enabled);
    } catch (err) {
      console.warn('multi_set_native_audio failed', err);
    }
  }

  /** The frame server's address for the session, or null without one (port 0) or without a bridge. */
  async getNativeWsUrl(id: string): Promise<string | null> {
    const bridge = await getAppBridge();
    if (!bridge) return null;
    let info: NativeWsInfo | null;
    try {
      info = await native.nativeWsInfo();
    } catch (err) {
      console.warn('native_ws_info failed', err);
      return null;
    }
    if (!info?.port) return null;
    return `ws://127.0.0.1:${info.port}/?session=${encodeURIComponent(id)}&token=${encodeURIComponent(info.token)}`;
  }

  // ---- Keyboard capture ----

  /** Rejects when fullscreen is refused, or with the native error where there is no fullscreen. */
  async setKeyboardCapture(id: string, enabled: boolean, exitFullscreen = true): Promise<void> {
    if (!hasFullscreen()) {
      const bridge = await getAppBridge();
      if (!bridge) return;
      await native.setKeyboardCapture(id, enabled);
      this.keyboardCapture = enabled;
      return;
    }
    const lock = keyboardLock();
    if (enabled) {
      if (!document.fullscreenElement) {
        try {
          await document.documentElement.requestFullscreen();
        } catch (err) {
          throw new Error(`Couldn't enter fullscreen, which is required to capture keys: ${errorText(err)}`);
        }
      }
      try {
        await lock?.lock();
      } catch (err) {
        console.warn('keyboard.lock failed', err);
      }
      this.keyboardCapture = true;
      return;
    }
    try {
      lock?.unlock();
    } catch (err) {
      console.warn('keyboard.unlock failed', err);
    }
    if (exitFullscreen && document.fullscreenElement) {
      try {
        await document.exitFullscreen();
      } catch (err) {
        console.warn('exitFullscreen failed', err);
      }
    }
    this.keyboardCapture = false;
  }

  syncKeyboardCaptureToFullscreen(): void {
    if (!this.keyboardCapture || document.fullscreenElement) return;
    try {
      keyboardLock()?.unlock();
    } catch {
      // Leaving fullscreen already released the keys.
    }
    this.keyboardCapture = false;
  }
}

export const sessionStore = new SessionStore();
exposeForTests('sessionStore', sessionStore);
