// The transfer engine: single files between this computer and the host of an open session (both
// ways), between the hosts of two sessions, and within one host. The core owns the list, its
// observers and the host's event listeners, and gives out the public methods; each kind of
// transfer is a module beside it with the state only it needs (uploads, downloads, cross-host
// relays, copies on a host), as are the manifest and the session watch.
//
// Everything runs on the page's one event loop; asynchronous steps interleave. Records and the
// list are replaced, never changed in place. An operation that awaits looks its record up again
// afterwards.
//
// Data from a host is matched by session id and transfer id together: a chunk or acknowledgement
// from another session than the transfer's is ignored.

import { errorText } from '$lib/native/bridge';
import { isActive, isTerminal, type CopyItem, type TransferRecord } from '../types';
import {
  applyPatch,
  type AckEvent,
  type ChunkEvent,
  type EngineContext,
  type Patch,
  type PressureEvent,
  type SessionView,
  type TransferEngineDeps
} from './context';
import { copyOnHost } from './copy-on-host';
import { CrossHostRelays } from './cross-host';
import { Downloads } from './download';
import { Manifest } from './manifest';
import {
  CHUNK_BYTES,
  HINT_NO_SESSION,
  HINT_OPEN_SESSION,
  HINT_RECONNECTING,
  RECONNECT_POLL_MS,
  RECONNECT_WAIT_MS,
  RESTORED_HINT
} from './rules';
import { SessionWatch } from './session-watch.svelte';
import { Uploads } from './upload';

export class TransferEngine {
  /** Oldest first; restored records come before those of this run. */
  list = $state.raw<readonly TransferRecord[]>([]);

  readonly #deps: TransferEngineDeps;
  readonly #now: () => number;
  #nextId = 1;
  // Bookkeeping of the engine, never read by a view: plain maps, not reactive ones.
  /* eslint-disable svelte/prefer-svelte-reactivity */
  readonly #pressure = new Map<string, number>();
  readonly #hostRegistered = new Map<number, boolean>();
  readonly #observers = new Set<(list: readonly TransferRecord[]) => void>();
  /* eslint-enable svelte/prefer-svelte-reactivity */
  #listeners: 'none' | 'attaching' = 'none';

  readonly #ctx: EngineContext;
  readonly #uploads: Uploads;
  readonly #downloads: Downloads;
  readonly #relays: CrossHostRelays;
  readonly #manifest: Manifest;
  readonly #watch: SessionWatch;
  #restoreDone: Promise<void> = Promise.resolve();
  #stopWatch: (() => void) | null = null;

  constructor(deps: TransferEngineDeps) {
    this.#deps = deps;
    this.#now = deps.now ?? (() => Date.now());
    this.#ctx = {
      deps,
      now: this.#now,
      chunkBytes: deps.chunkBytes ?? CHUNK_BYTES,
      hostRegistered: this.#hostRegistered,
      list: () => this.list,
      get: (id) => this.get(id),
      setList: (next) => this.#setList(next),
      append: (record) => this.#setList([...this.list, record]),
      update: (id, patch) => this.#update(id, patch),
      fail: (id, error) => this.#fail(id, error),
      session: (id) => this.#session(id),
      takeId: () => this.#nextId++,
      pressureOf: (sessionId) => this.pressureOf(sessionId),
      attachListeners: () => this.#attachListeners()
    };
    this.#uploads = new Uploads(this.#ctx);
    this.#downloads = new Downloads(this.#ctx);
    this.#relays = new CrossHostRelays(this.#ctx);
    this.#manifest = new Manifest({ files: deps.files, appDataDir: deps.appDataDir, list: () => this.list });
    this.#watch = new SessionWatch(this.#ctx, {
      resume: (id) => this.resume(id),
      hasActive: (sessionId) => this.hasActive(sessionId),
      flushManifest: () => this.flushManifest()
    });
    if (deps.autoStart !== false) this.start();
  }

  /** Restores the manifest and starts the session watch; once. */
  start(): Promise<void> {
    if (this.#stopWatch) return this.#restoreDone;
    this.#restoreDone = this.#manifest.restore((entries) => this.#adoptRestored(entries));
    this.#stopWatch = this.#watch.start();
    return this.#restoreDone;
  }

  /** Resolves when the manifest restore at start has ended. */
  get restored(): Promise<void> {
    return this.#restoreDone;
  }

  /** Stops the session watch and the manifest timer (tests). */
  dispose(): void {
    this.#stopWatch?.();
    this.#manifest.dispose();
  }

  /** Calls `fn` with the list after each change; returns the unsubscribe function. */
  subscribe(fn: (list: readonly TransferRecord[]) => void): () => void {
    this.#observers.add(fn);
    return () => this.#observers.delete(fn);
  }

  get(id: number): TransferRecord | null {
    return this.list.find((r) => r.id === id) ?? null;
  }

  activeFor(sessionId: string): TransferRecord[] {
    return this.list.filter((r) => r.sessionId === sessionId && isActive(r.state));
  }

  hasActive(sessionId: string): boolean {
    return this.list.some((r) => r.sessionId === sessionId && isActive(r.state));
  }

  clearCompleted(sessionId?: string): void {
    const next = this.list.filter((r) => !(isTerminal(r.state) && (sessionId === undefined || r.sessionId === sessionId)));
    if (next.length !== this.list.length) this.#setList(next);
  }

  /** The session's last pressure level, 0 when none is known. */
  pressureOf(sessionId: string): number {
    return this.#pressure.get(sessionId) ?? 0;
  }

  // ---- Starting transfers ----

  startUpload(...upload: Parameters<Uploads['start']>): Promise<number> {
    return this.#uploads.start(...upload);
  }

  startDownload(sessionId: string, srcPath: string, destPath: string): Promise<number> {
    return this.#downloads.start(sessionId, srcPath, destPath);
  }

  startCrossHost(srcSessionId: string, srcPath: string, destSessionId: string, destPath: string): Promise<number> {
    return this.#relays.start(srcSessionId, srcPath, destSessionId, destPath);
  }

  serverCopy(sessionId: string, destDir: string, items: readonly CopyItem[]): Promise<void> {
    return copyOnHost(this.#ctx, sessionId, destDir, items);
  }

  // ---- The host's events ----

  onAck(event: AckEvent): void {
    const id = event?.transfer_id;
    const through = event?.written_through;
    if (typeof id !== 'number' || typeof through !== 'number') return;
    if (this.#relays.onAck(id, event, through)) return;
    this.#uploads.onAck(id, event, through);
  }

  onChunk(event: ChunkEvent): void {
    const id = event?.transfer_id;
    if (typeof id !== 'number' || typeof event.bytes_b64 !== 'string' || typeof event.offset !== 'number') return;
    if (this.#relays.onChunk(id, event)) return;
    this.#downloads.onChunk(id, event);
  }

  onPressure(event: PressureEvent): void {
    if (typeof event?.session_id !== 'string' || typeof event.level !== 'number') return;
    const level = Math.min(255, Math.max(0, event.level));
    this.#pressure.set(event.session_id, level);
    if (this.list.some((r) => r.sessionId === event.session_id && r.pressureLevel !== level)) {
      this.#setList(this.list.map((r) => (r.sessionId === event.session_id ? { ...r, pressureLevel: level } : r)));
    }
  }

  // ---- Pause, resume, cancel ----

  /**
   * The user's pause: it holds until the user resumes, whatever the session does meanwhile. A
   * transfer already paused by the loss of its session becomes the user's too, and so does one
   * still starting (its start, answered or not, leaves it paused; the resumption asks again).
   */
  pause(id: number): void {
    this.#update(id, (r) =>
      r.state === 'running' || r.state === 'starting' || (r.state === 'paused' && r.pausedBy !== 'user')
        ? { state: 'paused', pausedBy: 'user' }
        : null
    );
  }

  async cancel(id: number): Promise<void> {
    const record = this.get(id);
    if (!record || record.state === 'completed' || record.state === 'failed' || record.state === 'cancelled') return;
    this.#update(id, { state: 'cancelled' });
    this.#hostRegistered.delete(id);
    if (record.direction === 'crossHost') {
      await this.#relays.cancel(record);
      return;
    }
    try {
      await this.#deps.fileOps.cancelTransfer(record.sessionId, id);
    } catch (err) {
      console.warn('cancelTransfer host call failed', err);
    }
    if (record.direction === 'upload') await this.#uploads.drop(id);
    else if (record.direction === 'download') await this.#downloads.cancel(record);
  }

  async resume(id: number): Promise<void> {
    let record = this.get(id);
    if (!record || record.state !== 'paused') return;
    // Asked to go on: should this attempt stop short, the session's return may finish the job.
    if (record.pausedBy === 'user') record = this.#update(id, { pausedBy: 'session' }) ?? record;
    if (
      (record.direction === 'upload' && !this.#uploads.has(id)) ||
      (record.direction === 'download' && !this.#downloads.has(id))
    ) {
      if (!(await this.#reopenLocalFile(id))) return;
      record = this.get(id);
      if (!record || record.state !== 'paused') return;
    }

    let session = this.#session(record.sessionId);
    if (!session && record.targetDeviceId) {
      session = this.#deps.sessions.list.find((s) => s.targetDeviceId === record!.targetDeviceId) ?? null;
      if (session) record = this.#update(id, { sessionId: session.id }) ?? record;
    }
    if (!session) {
      this.#update(id, { error: record.targetDeviceId ? HINT_OPEN_SESSION : HINT_NO_SESSION });
      return;
    }
    const sessionId = session.id;

    if (session.status === 'connected' && this.#hostRegistered.get(id) === true) {
      console.info(`[transferStore] resume ${id}: Branch A (in-process; host still has transfer)`);
      this.#update(id, { state: 'running', error: undefined });
      if (record.direction === 'upload') void this.#uploads.pump(id);
      else await this.#downloads.continue(id, sessionId);
      return;
    }

    if (session.status !== 'connected') {
      console.info(`[transferStore] resume ${id}: Branch B, reconnecting first (status=${session.status})`);
      this.#update(id, { error: HINT_RECONNECTING });
      try {
        await this.#deps.sessions.reconnect(sessionId);
      } catch (err) {
        this.#update(id, { error: `Reconnect failed: ${errorText(err)}` });
        return;
      }
      if (!(await this.#waitConnected(sessionId))) {
        this.#update(id, (r) => (r.state === 'paused' ? { error: 'Reconnect timed out' } : null));
        return;
      }
    } else {
      console.info(`[transferStore] resume ${id}: Branch B, re-establishing transfer on already-connected session`);
    }
    const now = this.get(id);
    if (!now || now.state !== 'paused') return;
    if (now.direction === 'upload') await this.#uploads.resume(id);
    else await this.#downloads.resume(id);
  }

  async #waitConnected(sessionId: string): Promise<boolean> {
    const deadline = this.#now() + RECONNECT_WAIT_MS;
    for (;;) {
      if (this.#session(sessionId)?.status === 'connected') return true;
      if (this.#now() > deadline) return false;
      await new Promise((r) => setTimeout(r, RECONNECT_POLL_MS));
    }
  }

  /** Re-opens a restored transfer's local file; false (and the record failed) when it cannot. */
  async #reopenLocalFile(id: number): Promise<boolean> {
    const record = this.get(id);
    if (!record) return false;
    try {
      if (record.direction === 'upload') await this.#uploads.reopen(record);
      else if (record.direction === 'download') await this.#downloads.reopen(record);
      await this.#attachListeners();
      return true;
    } catch (err) {
      this.#fail(id, `Could not re-open local file: ${errorText(err)}`);
      return false;
    }
  }

  // ---- The session watch and the manifest ----

  /** Pauses, re-links, resumes and closes as the sessions change; runs after every list change. */
  watchSessions(): void {
    this.#watch.run();
  }

  /** Writes the manifest now (once the restore has ended). */
  flushManifest(): Promise<void> {
    return this.#manifest.flush();
  }

  /** The restored entries go first, paused, each with its hint; ids of this run follow theirs. */
  #adoptRestored(entries: TransferRecord[]): void {
    const highest = entries.reduce((m, e) => Math.max(m, e.id), 0);
    this.#nextId = Math.max(this.#nextId, highest + 1);
    const restored = entries.map((e) => applyPatch(e, { pressureLevel: 0, state: 'paused', error: e.error ?? RESTORED_HINT }));
    // Not through #setList: what was just read needs no write.
    if (restored.length > 0) this.list = [...restored, ...this.list];
  }

  // ---- The list ----

  #setList(next: readonly TransferRecord[]): void {
    this.list = next;
    this.#manifest.schedule();
    for (const fn of this.#observers) {
      try {
        fn(next);
      } catch (err) {
        console.error('[transferStore] list observer failed', err);
      }
    }
  }

  #update(id: number, patch: Patch | ((r: TransferRecord) => Patch | null)): TransferRecord | null {
    const current = this.get(id);
    if (!current) return null;
    const p = typeof patch === 'function' ? patch(current) : patch;
    if (!p) return current;
    const record = applyPatch(current, p);
    this.#setList(this.list.map((r) => (r === current ? record : r)));
    return record;
  }

  #fail(id: number, error: string): void {
    this.#update(id, (r) => (isTerminal(r.state) ? null : { state: 'failed', error }));
  }

  #session(id: string): SessionView | null {
    return this.#deps.sessions.list.find((s) => s.id === id) ?? null;
  }

  async #attachListeners(): Promise<void> {
    if (this.#listeners !== 'none') return;
    this.#listeners = 'attaching';
    const bridge = await this.#deps.getBridge();
    if (!bridge) {
      this.#listeners = 'none';
      return;
    }
    try {
      await bridge.listen('multi-file-transfer-ack-event', (p) => this.onAck(p));
      await bridge.listen('multi-file-transfer-chunk-event', (p) => this.onChunk(p));
      await bridge.listen('multi-file-transfer-pressure-event', (p) => this.onPressure(p));
    } catch (err) {
      // The mark stays: no second attempt.
      console.error('transferStore listener attach failed', err);
    }
  }
}
