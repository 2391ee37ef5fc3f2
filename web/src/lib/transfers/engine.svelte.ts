// The transfer engine: single files between this computer and the host of an open session (both
// ways), between the hosts of two sessions, and within one host. Uploads go in 1 MiB chunks with at
// most 8 MiB ahead of the host's acknowledgement, paced by the host's pressure level; downloads are
// written to "<dest>.partial" as chunks arrive, each answered with a credit scaled by the pressure,
// and renamed over the destination at the end. Unfinished transfers are kept in the manifest and
// resumed from the byte the host confirmed (or the partial file's length on disk).
//
// Everything runs on the page's one event loop; asynchronous steps interleave. Chunk events of one
// download (and of one cross-host relay) are handled strictly one after another through a queue, so
// each is checked against the partial file's length as it then is. Records and the list are
// replaced, never changed in place. An operation that awaits looks its record up again afterwards.
//
// Data from a host is matched by session id and transfer id together: a chunk or acknowledgement
// from another session than the transfer's is ignored.

import { untrack } from 'svelte';
import { errorText, type AppBridge } from '$lib/native/bridge';
import type { SessionEventPayloads } from '$lib/native/events';
import { SeekMode, type OpenOptions } from '$lib/shell/fs';
import type { FileOpClient } from './file-op-client';
import { isActive, isTerminal, type CopyItem, type TransferDirection, type TransferRecord } from './types';

export const CHUNK_BYTES = 1_048_576;
export const WINDOW_CHUNKS = 8;
export const MIN_RATE_FACTOR = 0.1;
export const RESUME_CREDIT_BYTES = WINDOW_CHUNKS * CHUNK_BYTES;
export const MANIFEST_DELAY_MS = 150;
export const MANIFEST_FILE = 'transfers.json';
export const RECONNECT_POLL_MS = 250;
export const RECONNECT_WAIT_MS = 30_000;
export const RESTORED_HINT = 'Restored from previous session — click Resume';

export const HINT_DISCONNECTED = 'Session disconnected — click Resume to retry';
export const HINT_CLOSED = 'Session closed — click Resume to retry';
export const HINT_OPEN_SESSION = 'Open a session to this device first, then click Resume';
export const HINT_NO_SESSION = 'Session no longer exists';
export const HINT_RECONNECTING = 'Reconnecting…';

type AckEvent = SessionEventPayloads['multi-file-transfer-ack-event'];
type ChunkEvent = SessionEventPayloads['multi-file-transfer-chunk-event'];
type PressureEvent = SessionEventPayloads['multi-file-transfer-pressure-event'];

/** An open local file, as the shell's file-system module gives it. */
export interface LocalFile {
  read(len: number): Promise<Uint8Array>;
  write(data: Uint8Array): Promise<number>;
  seek(offset: number, whence: SeekMode): Promise<number>;
  close(): Promise<void>;
}

/** The local file operations the engine uses (the shell's fs module, or an in-memory one in tests). */
export interface LocalFiles {
  open(path: string, options: OpenOptions): Promise<LocalFile>;
  rename(oldPath: string, newPath: string): Promise<unknown>;
  remove(path: string): Promise<unknown>;
  exists(path: string): Promise<boolean>;
  mkdir(path: string, options: { recursive?: boolean }): Promise<unknown>;
  readTextFile(path: string): Promise<string>;
  writeTextFile(path: string, data: string): Promise<unknown>;
}

/** What the engine reads of an open session. */
export interface SessionView {
  readonly id: string;
  readonly status: string;
  readonly targetDeviceId: string | null;
  readonly runningInBackground?: boolean;
}

export interface SessionSource {
  readonly list: readonly SessionView[];
  close(id: string): Promise<void>;
  reconnect(id: string): Promise<void>;
}

export interface TransferEngineDeps {
  getBridge: () => Promise<AppBridge | null>;
  fileOps: FileOpClient;
  files: LocalFiles;
  sessions: SessionSource;
  /** The application data folder (the manifest lives there). */
  appDataDir: () => Promise<string>;
  now?: () => number;
  /** Upload chunk size and unit of the window and resume credit; CHUNK_BYTES unless a test says less. */
  chunkBytes?: number;
  /** Restore the manifest and start the session watch at once (the page's store does). */
  autoStart?: boolean;
}

/** k = max(0.1, 1 - level / 255). */
export function rateFactor(level: number): number {
  return Math.max(MIN_RATE_FACTOR, 1 - level / 255);
}

/** The pause after each upload chunk at `level`, in milliseconds. */
export function pacingDelayMs(level: number): number {
  if (level <= 0) return 0;
  const wait = Math.floor((1 / rateFactor(level) - 1) * 5);
  return wait > 0 ? wait : 0;
}

/** The credit returned for a received chunk of `length` bytes at `level`. */
export function creditFor(length: number, level: number): number {
  return Math.floor(length * rateFactor(level));
}

export function decodeBase64(text: string): Uint8Array {
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

function byteArray(bytes: Uint8Array): number[] {
  const out = new Array<number>(bytes.length);
  for (let i = 0; i < bytes.length; i++) out[i] = bytes[i]!;
  return out;
}

/** The file name shown for a host path: its last part after "/" or "\", else the whole path. */
export function lastPart(path: string): string {
  const part = path.split(/[/\\]/).at(-1) ?? '';
  return part === '' ? path : part;
}

/** The manifest path: the folder, then "transfers.json", with one separator between. */
export function manifestPathIn(folder: string): string {
  return folder.endsWith('/') || folder.endsWith('\\') ? folder + MANIFEST_FILE : `${folder}/${MANIFEST_FILE}`;
}

/** The manifest's text for `list`: the active records, each as paused with no pressure. */
export function manifestText(list: readonly TransferRecord[]): string {
  const entries = list
    .filter((r) => isActive(r.state))
    .map((r) => ({ ...r, state: 'paused' as const, pressureLevel: 0 }));
  return JSON.stringify({ version: 1, entries });
}

const DIRECTIONS: readonly TransferDirection[] = ['upload', 'download', 'crossHost', 'copy'];

/** Reads the manifest's entries; throws on anything that is not a list of transfer records. */
export function parseManifest(text: string): TransferRecord[] {
  const doc = JSON.parse(text) as unknown;
  if (!doc || typeof doc !== 'object' || Array.isArray(doc)) throw new Error('manifest is not an object');
  const entries = (doc as { entries?: unknown }).entries;
  if (entries === undefined) return [];
  if (!Array.isArray(entries)) throw new Error('manifest entries is not a list');
  return entries.map((e, i) => {
    const r = e as Partial<TransferRecord> | null;
    const ok =
      r &&
      typeof r === 'object' &&
      Number.isSafeInteger(r.id) &&
      typeof r.sessionId === 'string' &&
      DIRECTIONS.includes(r.direction as TransferDirection) &&
      typeof r.srcPath === 'string' &&
      typeof r.destPath === 'string' &&
      typeof r.name === 'string' &&
      Number.isSafeInteger(r.totalBytes) &&
      Number.isSafeInteger(r.transferredBytes) &&
      (r.totalBytes as number) >= 0 &&
      (r.transferredBytes as number) >= 0;
    if (!ok) throw new Error(`manifest entry ${i} is malformed`);
    // An unknown pause reason is read as none: the transfer then resumes with its session.
    if (r.pausedBy !== undefined && r.pausedBy !== 'user' && r.pausedBy !== 'session') {
      const { pausedBy: _unknown, ...rest } = r as TransferRecord;
      return rest;
    }
    return r as TransferRecord;
  });
}

interface UploadPump {
  srcPath: string;
  totalSize: number;
  fileHandle: LocalFile | null;
  cursor: number;
  acked: number;
  pumping: boolean;
  finalizing: boolean;
}

interface DownloadSink {
  partialPath: string;
  destPath: string;
  fileHandle: LocalFile | null;
  bytesWritten: number;
  /** The host has said the total (its `DownloadStarted` answer). */
  started: boolean;
  /** The end mark arrived but was not acted upon yet (before the start answer, or while paused). */
  eofPending: boolean;
  /** Chunk events are handled one after another. */
  queue: Promise<void>;
}

interface PendingChunk {
  offset: number;
  bytes: Uint8Array;
  eof: boolean;
}

interface CrossHostRelay {
  srcTransferId: number;
  destTransferId: number;
  srcSessionId: string;
  srcPath: string;
  destSessionId: string;
  destPath: string;
  totalSize: number;
  destAcked: number;
  srcReceived: number;
  destReady: boolean;
  pendingChunks: PendingChunk[];
  eofSeen: boolean;
  finalized: boolean;
  queue: Promise<void>;
}

type Patch = { -readonly [K in keyof TransferRecord]?: TransferRecord[K] | undefined };

function applyPatch(record: TransferRecord, patch: Patch): TransferRecord {
  const next = { ...record, ...patch } as Record<string, unknown>;
  // A field set to undefined is gone: the manifest and the views see it as absent.
  for (const key of Object.keys(patch)) if (next[key] === undefined) delete next[key];
  // A pause reason belongs to the pause: any other state ends it.
  if (patch.state !== undefined && patch.state !== 'paused') delete next.pausedBy;
  return next as unknown as TransferRecord;
}

export class TransferEngine {
  /** Oldest first; restored records come before those of this run. */
  list = $state.raw<readonly TransferRecord[]>([]);

  readonly #deps: TransferEngineDeps;
  readonly #now: () => number;
  readonly #chunkBytes: number;
  #nextId = 1;
  // Bookkeeping of the engine, never read by a view: plain maps, not reactive ones.
  /* eslint-disable svelte/prefer-svelte-reactivity */
  readonly #pumps = new Map<number, UploadPump>();
  readonly #sinks = new Map<number, DownloadSink>();
  readonly #relays = new Map<number, CrossHostRelay>();
  readonly #pressure = new Map<string, number>();
  readonly #hostRegistered = new Map<number, boolean>();
  readonly #seenForPause = new Map<string, string>();
  readonly #seenForResume = new Map<string, string>();
  #listeners: 'none' | 'attaching' = 'none';
  readonly #observers = new Set<(list: readonly TransferRecord[]) => void>();
  /* eslint-enable svelte/prefer-svelte-reactivity */

  // Manifest state.
  #manifestPath: string | null = null;
  #manifestTimer: ReturnType<typeof setTimeout> | null = null;
  /** The write under way and the writes after it, while any runs. */
  #manifestWrite: Promise<void> | null = null;
  /** The list changed since the running write took its copy: one more write is due. */
  #manifestDirty = false;
  #restored = false;
  #restoreDone: Promise<void> = Promise.resolve();
  #stopWatch: (() => void) | null = null;

  constructor(deps: TransferEngineDeps) {
    this.#deps = deps;
    this.#now = deps.now ?? (() => Date.now());
    this.#chunkBytes = deps.chunkBytes ?? CHUNK_BYTES;
    if (deps.autoStart !== false) this.start();
  }

  /** Restores the manifest and starts the session watch; once. */
  start(): Promise<void> {
    if (this.#stopWatch) return this.#restoreDone;
    this.#restoreDone = this.#restoreManifest();
    this.#stopWatch = $effect.root(() => {
      $effect(() => {
        // Runs again whenever the session list or the transfer list changes.
        void this.#deps.sessions.list;
        void this.list;
        untrack(() => this.watchSessions());
      });
    });
    return this.#restoreDone;
  }

  /** Resolves when the manifest restore at start has ended. */
  get restored(): Promise<void> {
    return this.#restoreDone;
  }

  /** Stops the session watch and the manifest timer (tests). */
  dispose(): void {
    this.#stopWatch?.();
    if (this.#manifestTimer) clearTimeout(this.#manifestTimer);
    this.#manifestTimer = null;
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

  // ---- The list ----

  #setList(next: readonly TransferRecord[]): void {
    this.list = next;
    this.#scheduleManifest();
    for (const fn of this.#observers) {
      try {
        fn(next);
      } catch (err) {
        console.error('[transferStore] list observer failed', err);
      }
    }
  }

  #append(record: TransferRecord): void {
    this.#setList([...this.list, record]);
  }

  #update(id: number, patch: Patch | ((r: TransferRecord) => Patch | null)): TransferRecord | null {
    const index = this.list.findIndex((r) => r.id === id);
    if (index < 0) return null;
    const current = this.list[index]!;
    const p = typeof patch === 'function' ? patch(current) : patch;
    if (!p) return current;
    const next = this.list.slice();
    const record = applyPatch(current, p);
    next[index] = record;
    this.#setList(next);
    return record;
  }

  #fail(id: number, error: string): void {
    this.#update(id, (r) => (isTerminal(r.state) ? null : { state: 'failed', error }));
  }

  #session(id: string): SessionView | null {
    return this.#deps.sessions.list.find((s) => s.id === id) ?? null;
  }

  #takeId(): number {
    return this.#nextId++;
  }

  // ---- Listeners ----

  async #attachListeners(): Promise<void> {
    if (this.#listeners !== 'none') return;
    this.#listeners = 'attaching';
    const bridge = await this.#deps.getBridge();
    if (!bridge) {
      this.#listeners = 'none';
      return;
    }
    try {
      await bridge.listen<AckEvent>('multi-file-transfer-ack-event', (p) => this.onAck(p));
      await bridge.listen<ChunkEvent>('multi-file-transfer-chunk-event', (p) => this.onChunk(p));
      await bridge.listen<PressureEvent>('multi-file-transfer-pressure-event', (p) => this.onPressure(p));
    } catch (err) {
      // The mark stays: no second attempt.
      console.error('transferStore listener attach failed', err);
    }
  }

  // ---- Uploads ----

  async startUpload(
    sessionId: string,
    srcPath: string,
    destPath: string,
    name: string,
    totalSize: number,
    mtimeUnixSeconds: number
  ): Promise<number> {
    await this.#attachListeners();
    const id = this.#takeId();
    const deviceId = this.#session(sessionId)?.targetDeviceId;
    this.#append({
      id,
      sessionId,
      ...(deviceId ? { targetDeviceId: deviceId } : {}),
      direction: 'upload',
      srcPath,
      destPath,
      name,
      totalBytes: totalSize,
      transferredBytes: 0,
      state: 'starting',
      startedAt: this.#now(),
      ackedOffset: 0,
      pressureLevel: this.pressureOf(sessionId),
      mtimeUnixSeconds
    });
    let file: LocalFile | null = null;
    try {
      file = await this.#deps.files.open(srcPath, { read: true });
      this.#pumps.set(id, {
        srcPath,
        totalSize,
        fileHandle: file,
        cursor: 0,
        acked: 0,
        pumping: false,
        finalizing: false
      });
      // A fresh start sends from 0 whatever offset the host answers.
      await this.#deps.fileOps.startUpload(sessionId, id, destPath, totalSize, mtimeUnixSeconds, null);
      const current = this.get(id);
      if (!current || current.state !== 'starting') {
        // Cancelled (or paused by the session watch) while the host was being asked.
        if (current?.state === 'paused') this.#hostRegistered.set(id, false);
        return id;
      }
      this.#hostRegistered.set(id, true);
      this.#update(id, { state: 'running' });
      void this.#pump(id);
      return id;
    } catch (err) {
      const text = errorText(err);
      this.#fail(id, text);
      if (this.#pumps.has(id)) await this.#dropPump(id);
      else await file?.close().catch(() => {});
      throw err;
    }
  }

  async #dropPump(id: number): Promise<void> {
    const pump = this.#pumps.get(id);
    if (!pump) return;
    this.#pumps.delete(id);
    const file = pump.fileHandle;
    pump.fileHandle = null;
    if (file) await file.close().catch(() => {});
  }

  async #pump(id: number): Promise<void> {
    const pump = this.#pumps.get(id);
    if (!pump || !pump.fileHandle || pump.pumping) return;
    pump.pumping = true;
    try {
      const bridge = await this.#deps.getBridge();
      if (!bridge) return;
      let record = this.get(id);
      if (!record || record.state !== 'running') return;
      while (pump.cursor < pump.totalSize && pump.cursor - pump.acked < WINDOW_CHUNKS * this.#chunkBytes) {
        record = this.get(id);
        if (!record || record.state !== 'running' || this.#pumps.get(id) !== pump || !pump.fileHandle) return;
        const bytes = await pump.fileHandle.read(Math.min(this.#chunkBytes, pump.totalSize - pump.cursor));
        if (bytes.length === 0) {
          console.warn(`upload ${id}: EOF at ${pump.cursor} < ${pump.totalSize}`);
          // The host would wait for bytes that never come: end the transfer instead.
          this.#fail(id, `local file ended at ${pump.cursor} of ${pump.totalSize} bytes`);
          await this.#dropPump(id);
          return;
        }
        const session = this.get(id)?.sessionId ?? record.sessionId;
        try {
          await bridge.invoke('multi_file_upload_chunk', {
            sessionId: session,
            transferId: id,
            offset: pump.cursor,
            bytes: byteArray(bytes)
          });
        } catch (err) {
          this.#fail(id, errorText(err));
          await this.#dropPump(id);
          return;
        }
        pump.cursor += bytes.length;
        const wait = pacingDelayMs(this.pressureOf(session));
        if (wait > 0) await new Promise((r) => setTimeout(r, wait));
      }
      if (pump.cursor >= pump.totalSize && pump.acked >= pump.totalSize && !pump.finalizing) {
        record = this.get(id);
        if (!record || record.state !== 'running') return;
        pump.finalizing = true;
        try {
          await this.#deps.fileOps.finalizeUpload(record.sessionId, id);
          this.#update(id, (r) =>
            r.state === 'cancelled' ? null : { state: 'completed', transferredBytes: pump.totalSize, error: undefined }
          );
        } catch (err) {
          this.#fail(id, errorText(err));
        }
        await this.#dropPump(id);
      }
    } finally {
      if (this.#pumps.get(id) === pump) pump.pumping = false;
    }
  }

  onAck(event: AckEvent): void {
    const id = event?.transfer_id;
    const through = event?.written_through;
    if (typeof id !== 'number' || typeof through !== 'number') return;
    const relay = this.#relays.get(id);
    if (relay && relay.destTransferId === id) {
      if (event.session_id !== relay.destSessionId) return;
      relay.destAcked = Math.max(relay.destAcked, through);
      void this.#tryFinishCrossHost(relay);
      return;
    }
    const pump = this.#pumps.get(id);
    const record = this.get(id);
    if (!pump || !record || record.sessionId !== event.session_id) return;
    pump.acked = Math.max(pump.acked, Math.min(through, pump.totalSize));
    if (record.ackedOffset !== pump.acked || record.transferredBytes !== pump.acked) {
      this.#update(id, { ackedOffset: pump.acked, transferredBytes: pump.acked });
    }
    void this.#pump(id);
  }

  // ---- Downloads ----

  async startDownload(sessionId: string, srcPath: string, destPath: string): Promise<number> {
    await this.#attachListeners();
    const id = this.#takeId();
    const name = lastPart(srcPath);
    const deviceId = this.#session(sessionId)?.targetDeviceId;
    this.#append({
      id,
      sessionId,
      ...(deviceId ? { targetDeviceId: deviceId } : {}),
      direction: 'download',
      srcPath,
      destPath,
      name,
      totalBytes: 0,
      transferredBytes: 0,
      state: 'starting',
      startedAt: this.#now(),
      ackedOffset: 0,
      pressureLevel: this.pressureOf(sessionId)
    });
    const partialPath = `${destPath}.partial`;
    try {
      const file = await this.#deps.files.open(partialPath, { write: true, create: true, truncate: true });
      // The sink exists before the host is asked: chunks may come before its answer.
      const sink: DownloadSink = {
        partialPath,
        destPath,
        fileHandle: file,
        bytesWritten: 0,
        started: false,
        eofPending: false,
        queue: Promise.resolve()
      };
      this.#sinks.set(id, sink);
      const answer = await this.#deps.fileOps.startDownload(sessionId, id, srcPath, null);
      const current = this.get(id);
      if (!current || isTerminal(current.state)) return id;
      this.#hostRegistered.set(id, current.state !== 'paused');
      sink.started = true;
      this.#update(id, (r) => ({ state: r.state === 'paused' ? 'paused' : 'running', totalBytes: answer.total_size }));
      await this.#afterStartAnswer(id, sink);
      return id;
    } catch (err) {
      this.#fail(id, errorText(err));
      await this.#finishDownload(id, false);
      throw err;
    }
  }

  /** An end mark that came before the host's start answer is acted upon now. */
  async #afterStartAnswer(id: number, sink: DownloadSink): Promise<void> {
    if (!sink.eofPending) return;
    sink.queue = sink.queue.then(() => this.#completeDownload(id, sink));
    await sink.queue;
  }

  onChunk(event: ChunkEvent): void {
    const id = event?.transfer_id;
    if (typeof id !== 'number' || typeof event.bytes_b64 !== 'string' || typeof event.offset !== 'number') return;
    const relay = this.#relays.get(id);
    if (relay && relay.srcTransferId === id) {
      if (event.session_id !== relay.srcSessionId) return;
      relay.queue = relay.queue.then(() => this.#relayChunk(relay, event)).catch((err) => {
        console.error('[transferStore] cross-host chunk failed', err);
      });
      return;
    }
    const sink = this.#sinks.get(id);
    const record = this.get(id);
    if (!sink || !sink.fileHandle || !record || record.sessionId !== event.session_id) return;
    sink.queue = sink.queue.then(() => this.#writeChunk(id, sink, event)).catch((err) => {
      console.error('[transferStore] download chunk failed', err);
    });
  }

  async #writeChunk(id: number, sink: DownloadSink, event: ChunkEvent): Promise<void> {
    if (this.#sinks.get(id) !== sink || !sink.fileHandle) return;
    const record = this.get(id);
    if (!record || isTerminal(record.state)) return;
    if (event.offset !== sink.bytesWritten) {
      this.#fail(id, `chunk at offset ${event.offset} does not follow the ${sink.bytesWritten} bytes written`);
      await this.#finishDownload(id, false);
      return;
    }
    let bytes: Uint8Array;
    try {
      bytes = decodeBase64(event.bytes_b64);
    } catch {
      this.#fail(id, `chunk at offset ${event.offset} is not valid Base64`);
      await this.#finishDownload(id, false);
      return;
    }
    if (bytes.length > 0) {
      try {
        await sink.fileHandle.write(bytes);
      } catch (err) {
        this.#fail(id, `local write failed: ${errorText(err)}`);
        await this.#finishDownload(id, false);
        return;
      }
      sink.bytesWritten += bytes.length;
      this.#update(id, { transferredBytes: sink.bytesWritten });
      const total = this.get(id)?.totalBytes ?? 0;
      if (sink.started && sink.bytesWritten > total) {
        // More than the host announced: stop before the disk fills with what nobody asked for.
        this.#fail(id, `the host sent ${sink.bytesWritten} bytes of a ${total}-byte file`);
        await this.#finishDownload(id, false);
        return;
      }
    }
    const now = this.get(id);
    if (!now) return;
    if (now.state === 'paused') {
      // No credit while paused; an end mark waits for the resumption.
      if (event.eof) sink.eofPending = true;
      return;
    }
    const credit = creditFor(bytes.length, this.pressureOf(now.sessionId));
    if (credit > 0) {
      const bridge = await this.#deps.getBridge();
      try {
        await bridge?.invoke('multi_file_download_credit', { sessionId: now.sessionId, transferId: id, bytes: credit });
      } catch (err) {
        console.warn('download credit grant failed', err);
      }
    }
    if (event.eof) {
      if (!sink.started) {
        sink.eofPending = true;
        return;
      }
      await this.#completeDownload(id, sink);
    }
  }

  async #completeDownload(id: number, sink: DownloadSink): Promise<void> {
    if (this.#sinks.get(id) !== sink) return;
    sink.eofPending = false;
    const record = this.get(id);
    if (!record || isTerminal(record.state)) return;
    if (sink.bytesWritten !== record.totalBytes) {
      this.#fail(id, `download ended at ${sink.bytesWritten} of ${record.totalBytes} bytes`);
      await this.#finishDownload(id, false);
      return;
    }
    const ok = await this.#finishDownload(id, true);
    if (ok) this.#update(id, { state: 'completed', error: undefined });
    else this.#update(id, (r) => (isTerminal(r.state) ? null : { state: 'failed', error: r.error ?? 'finalize failed' }));
  }

  /** Closes the sink's file and, when successful, renames the partial file over the destination. */
  async #finishDownload(id: number, successful: boolean): Promise<boolean> {
    const sink = this.#sinks.get(id);
    if (!sink) return false;
    this.#sinks.delete(id);
    let ok = successful;
    const file = sink.fileHandle;
    sink.fileHandle = null;
    if (file) {
      try {
        await file.close();
      } catch (err) {
        console.warn(`download ${id}: close failed`, err);
        ok = false;
      }
    }
    if (ok) {
      // One rename over the destination: the old file stays whole until the new one replaces it.
      try {
        await this.#deps.files.rename(sink.partialPath, sink.destPath);
      } catch (err) {
        const text = errorText(err);
        console.warn(`download ${id}: rename failed: ${text}`);
        this.#update(id, { error: `rename failed: ${text}` });
        ok = false;
      }
    }
    return ok;
  }

  onPressure(event: PressureEvent): void {
    if (typeof event?.session_id !== 'string' || typeof event.level !== 'number') return;
    const level = Math.min(255, Math.max(0, event.level));
    this.#pressure.set(event.session_id, level);
    if (this.list.some((r) => r.sessionId === event.session_id && r.pressureLevel !== level)) {
      this.#setList(this.list.map((r) => (r.sessionId === event.session_id ? { ...r, pressureLevel: level } : r)));
    }
  }

  // ---- Between two hosts ----

  async startCrossHost(srcSessionId: string, srcPath: string, destSessionId: string, destPath: string): Promise<number> {
    await this.#attachListeners();
    const a = this.#takeId();
    const b = this.#takeId();
    const srcDevice = this.#session(srcSessionId)?.targetDeviceId;
    const destDevice = this.#session(destSessionId)?.targetDeviceId;
    this.#append({
      id: a,
      sessionId: srcSessionId,
      ...(srcDevice ? { targetDeviceId: srcDevice } : {}),
      destSessionId,
      ...(destDevice ? { destDeviceId: destDevice } : {}),
      direction: 'crossHost',
      srcPath,
      destPath,
      name: lastPart(srcPath),
      totalBytes: 0,
      transferredBytes: 0,
      state: 'starting',
      startedAt: this.#now(),
      ackedOffset: 0,
      pressureLevel: 0
    });
    const relay: CrossHostRelay = {
      srcTransferId: a,
      destTransferId: b,
      srcSessionId,
      srcPath,
      destSessionId,
      destPath,
      totalSize: 0,
      destAcked: 0,
      srcReceived: 0,
      destReady: false,
      pendingChunks: [],
      eofSeen: false,
      finalized: false,
      queue: Promise.resolve()
    };
    this.#relays.set(a, relay);
    this.#relays.set(b, relay);
    try {
      const started = await this.#deps.fileOps.startDownload(srcSessionId, a, srcPath, null);
      relay.totalSize = started.total_size;
      this.#update(a, { totalBytes: started.total_size });
      this.#hostRegistered.set(a, true);
      await this.#deps.fileOps.startUpload(
        destSessionId,
        b,
        destPath,
        started.total_size,
        started.mtime_unix_seconds,
        null
      );
      if (this.#relays.get(a) !== relay) return a;
      relay.destReady = true;
      this.#update(a, (r) => (r.state === 'starting' ? { state: 'running' } : null));
      // Chunks that came before the destination accepted go first, in order, behind the queue.
      relay.queue = relay.queue.then(async () => {
        const pending = relay.pendingChunks.splice(0);
        for (const chunk of pending) {
          if (this.#relays.get(a) !== relay) return;
          await this.#forward(relay, chunk);
        }
      });
      await relay.queue;
      return a;
    } catch (err) {
      const text = errorText(err);
      this.#fail(a, text);
      await this.#deps.fileOps.cancelTransfer(srcSessionId, a).catch(() => {});
      await this.#deps.fileOps.cancelTransfer(destSessionId, b).catch(() => {});
      this.#dropRelay(relay);
      throw err;
    }
  }

  #dropRelay(relay: CrossHostRelay): void {
    if (this.#relays.get(relay.srcTransferId) === relay) this.#relays.delete(relay.srcTransferId);
    if (this.#relays.get(relay.destTransferId) === relay) this.#relays.delete(relay.destTransferId);
  }

  async #relayChunk(relay: CrossHostRelay, event: ChunkEvent): Promise<void> {
    if (this.#relays.get(relay.srcTransferId) !== relay) return;
    let bytes: Uint8Array;
    try {
      bytes = decodeBase64(event.bytes_b64);
    } catch {
      this.#fail(relay.srcTransferId, `chunk at offset ${event.offset} is not valid Base64`);
      this.#dropRelay(relay);
      return;
    }
    if (event.offset !== relay.srcReceived) {
      this.#fail(relay.srcTransferId, `chunk at offset ${event.offset} does not follow the ${relay.srcReceived} bytes received`);
      await this.#deps.fileOps.cancelTransfer(relay.srcSessionId, relay.srcTransferId).catch(() => {});
      await this.#deps.fileOps.cancelTransfer(relay.destSessionId, relay.destTransferId).catch(() => {});
      this.#dropRelay(relay);
      return;
    }
    relay.srcReceived += bytes.length;
    this.#update(relay.srcTransferId, { transferredBytes: relay.srcReceived });
    const chunk = { offset: event.offset, bytes, eof: event.eof === true };
    if (!relay.destReady) {
      relay.pendingChunks.push(chunk);
      return;
    }
    await this.#forward(relay, chunk);
  }

  async #forward(relay: CrossHostRelay, chunk: PendingChunk): Promise<void> {
    const bridge = await this.#deps.getBridge();
    try {
      if (!bridge) throw new Error('the window shell is not available');
      await bridge.invoke('multi_file_upload_chunk', {
        sessionId: relay.destSessionId,
        transferId: relay.destTransferId,
        offset: chunk.offset,
        bytes: byteArray(chunk.bytes)
      });
    } catch (err) {
      this.#fail(relay.srcTransferId, `cross-host forward failed: ${errorText(err)}`);
      this.#dropRelay(relay);
      return;
    }
    if (chunk.bytes.length > 0) {
      try {
        await bridge.invoke('multi_file_download_credit', {
          sessionId: relay.srcSessionId,
          transferId: relay.srcTransferId,
          bytes: chunk.bytes.length
        });
      } catch (err) {
        console.warn('cross-host: src credit grant failed', err);
      }
    }
    if (chunk.eof) {
      relay.eofSeen = true;
      await this.#tryFinishCrossHost(relay);
    }
  }

  async #tryFinishCrossHost(relay: CrossHostRelay): Promise<void> {
    if (relay.finalized || !relay.eofSeen || relay.destAcked < relay.totalSize) return;
    if (this.#relays.get(relay.srcTransferId) !== relay) return;
    relay.finalized = true;
    const a = relay.srcTransferId;
    if (relay.srcReceived !== relay.totalSize) {
      this.#fail(a, `source ended at ${relay.srcReceived} of ${relay.totalSize} bytes`);
      await this.#deps.fileOps.cancelTransfer(relay.destSessionId, relay.destTransferId).catch(() => {});
      this.#dropRelay(relay);
      return;
    }
    try {
      await this.#deps.fileOps.finalizeUpload(relay.destSessionId, relay.destTransferId);
      this.#update(a, (r) =>
        r.state === 'cancelled' ? null : { state: 'completed', transferredBytes: relay.totalSize, error: undefined }
      );
    } catch (err) {
      this.#fail(a, `finalize failed: ${errorText(err)}`);
    }
    this.#dropRelay(relay);
  }

  // ---- Within one host ----

  async serverCopy(sessionId: string, destDir: string, items: readonly CopyItem[]): Promise<void> {
    if (items.length === 0) return;
    const deviceId = this.#session(sessionId)?.targetDeviceId;
    const ids: number[] = [];
    const made: TransferRecord[] = items.map((item) => {
      const id = this.#takeId();
      ids.push(id);
      return {
        id,
        sessionId,
        ...(deviceId ? { targetDeviceId: deviceId } : {}),
        direction: 'copy',
        srcPath: item.srcPath,
        destPath: item.destPath,
        name: item.name,
        totalBytes: item.size,
        transferredBytes: 0,
        state: 'running',
        startedAt: this.#now(),
        ackedOffset: 0,
        pressureLevel: 0
      };
    });
    this.#setList([...this.list, ...made]);
    const mark = (patch: (r: TransferRecord) => Patch) =>
      this.#setList(this.list.map((r) => (ids.includes(r.id) && !isTerminal(r.state) ? applyPatch(r, patch(r)) : r)));
    try {
      await this.#deps.fileOps.copyPaths(
        sessionId,
        items.map((i) => i.srcPath),
        destDir
      );
      mark((r) => ({ state: 'completed', transferredBytes: r.totalBytes, error: undefined }));
    } catch (err) {
      const text = errorText(err);
      mark(() => ({ state: 'failed', error: text }));
      throw err;
    }
  }

  // ---- Pause, resume, cancel ----

  /**
   * The user's pause: it holds until the user resumes, whatever the session does meanwhile. A
   * transfer already paused by the loss of its session becomes the user's too.
   */
  pause(id: number): void {
    this.#update(id, (r) =>
      r.state === 'running' || (r.state === 'paused' && r.pausedBy !== 'user') ? { state: 'paused', pausedBy: 'user' } : null
    );
  }

  async cancel(id: number): Promise<void> {
    const record = this.get(id);
    if (!record || record.state === 'completed' || record.state === 'failed' || record.state === 'cancelled') return;
    this.#update(id, { state: 'cancelled' });
    this.#hostRegistered.delete(id);
    if (record.direction === 'crossHost') {
      const relay = this.#relays.get(id);
      await this.#deps.fileOps.cancelTransfer(record.sessionId, id).catch(() => {});
      if (record.destSessionId) {
        await this.#deps.fileOps.cancelTransfer(record.destSessionId, relay?.destTransferId ?? id).catch(() => {});
      }
      if (relay) this.#dropRelay(relay);
      return;
    }
    try {
      await this.#deps.fileOps.cancelTransfer(record.sessionId, id);
    } catch (err) {
      console.warn('cancelTransfer host call failed', err);
    }
    if (record.direction === 'upload') {
      await this.#dropPump(id);
    } else if (record.direction === 'download') {
      const sink = this.#sinks.get(id);
      // Chunks already queued find the sink gone and are dropped.
      await this.#finishDownload(id, false);
      await this.#deps.files.remove(sink?.partialPath ?? `${record.destPath}.partial`).catch(() => {});
    }
  }

  async resume(id: number): Promise<void> {
    let record = this.get(id);
    if (!record || record.state !== 'paused') return;
    // Asked to go on: should this attempt stop short, the session's return may finish the job.
    if (record.pausedBy === 'user') record = this.#update(id, { pausedBy: 'session' }) ?? record;
    if ((record.direction === 'upload' && !this.#pumps.has(id)) || (record.direction === 'download' && !this.#sinks.has(id))) {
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
      if (record.direction === 'upload') {
        void this.#pump(id);
        return;
      }
      const sink = this.#sinks.get(id);
      if (sink?.eofPending && sink.started) {
        // The host already sent everything while the transfer was paused.
        sink.queue = sink.queue.then(() => this.#completeDownload(id, sink));
        await sink.queue;
        return;
      }
      const bridge = await this.#deps.getBridge();
      try {
        await bridge?.invoke('multi_file_download_credit', {
          sessionId,
          transferId: id,
          bytes: WINDOW_CHUNKS * this.#chunkBytes
        });
      } catch (err) {
        console.warn('resume credit grant failed', err);
      }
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
    if (now.direction === 'upload') await this.#resumeUpload(id);
    else await this.#resumeDownload(id);
  }

  async #waitConnected(sessionId: string): Promise<boolean> {
    const deadline = this.#now() + RECONNECT_WAIT_MS;
    for (;;) {
      if (this.#session(sessionId)?.status === 'connected') return true;
      if (this.#now() > deadline) return false;
      await new Promise((r) => setTimeout(r, RECONNECT_POLL_MS));
    }
  }

  async #resumeUpload(id: number): Promise<void> {
    const record = this.get(id);
    const pump = this.#pumps.get(id);
    if (!record || !pump || !pump.fileHandle) {
      this.#fail(id, 'Upload state lost — restart the transfer');
      return;
    }
    try {
      const offset = await this.#deps.fileOps.startUpload(
        record.sessionId,
        id,
        record.destPath,
        record.totalBytes,
        record.mtimeUnixSeconds ?? 0,
        pump.acked
      );
      if (!Number.isSafeInteger(offset) || offset < 0 || offset > pump.totalSize) {
        throw new Error(`the host answered resume offset ${offset} for a file of ${pump.totalSize} bytes`);
      }
      if (this.#pumps.get(id) !== pump || this.get(id)?.state !== 'paused') return;
      pump.cursor = offset;
      pump.acked = offset;
      pump.finalizing = false;
      this.#hostRegistered.set(id, true);
      try {
        await pump.fileHandle!.seek(offset, SeekMode.Start);
      } catch (err) {
        console.warn('resume upload: seek failed', err);
      }
      this.#update(id, { state: 'running', error: undefined, ackedOffset: offset, transferredBytes: offset });
      void this.#pump(id);
    } catch (err) {
      this.#fail(id, `Resume failed: ${errorText(err)}`);
      await this.#dropPump(id);
    }
  }

  async #resumeDownload(id: number): Promise<void> {
    const record = this.get(id);
    const sink = this.#sinks.get(id);
    if (!record || !sink || !sink.fileHandle) {
      this.#fail(id, 'Download state lost — restart the transfer');
      return;
    }
    try {
      // What is on disk is what counts: the partial file's length, not a remembered count.
      const onDisk = await sink.fileHandle.seek(0, SeekMode.End);
      sink.bytesWritten = onDisk;
      sink.eofPending = false;
      sink.started = false;
      this.#update(id, { transferredBytes: onDisk });
      const answer = await this.#deps.fileOps.startDownload(record.sessionId, id, record.srcPath, onDisk);
      if (this.#sinks.get(id) !== sink || this.get(id)?.state !== 'paused') return;
      if (answer.total_size < sink.bytesWritten) {
        throw new Error(`the host's file has ${answer.total_size} bytes, fewer than the ${sink.bytesWritten} already received`);
      }
      sink.started = true;
      this.#hostRegistered.set(id, true);
      this.#update(id, { state: 'running', error: undefined, totalBytes: answer.total_size });
      const bridge = await this.#deps.getBridge();
      try {
        await bridge?.invoke('multi_file_download_credit', {
          sessionId: record.sessionId,
          transferId: id,
          bytes: WINDOW_CHUNKS * this.#chunkBytes
        });
      } catch (err) {
        console.warn('resume download credit grant failed', err);
      }
      await this.#afterStartAnswer(id, sink);
    } catch (err) {
      this.#fail(id, `Resume failed: ${errorText(err)}`);
      await this.#finishDownload(id, false);
    }
  }

  /** Re-opens a restored transfer's local file; false (and the record failed) when it cannot. */
  async #reopenLocalFile(id: number): Promise<boolean> {
    const record = this.get(id);
    if (!record) return false;
    try {
      if (record.direction === 'upload') {
        const file = await this.#deps.files.open(record.srcPath, { read: true });
        let at = record.transferredBytes;
        try {
          await file.seek(at, SeekMode.Start);
        } catch (err) {
          console.warn(`hydrate upload ${id}: seek failed`, err);
          at = 0;
        }
        this.#pumps.set(id, {
          srcPath: record.srcPath,
          totalSize: record.totalBytes,
          fileHandle: file,
          cursor: at,
          acked: at,
          pumping: false,
          finalizing: false
        });
      } else if (record.direction === 'download') {
        const partialPath = `${record.destPath}.partial`;
        const file = await this.#deps.files.open(partialPath, { write: true, append: true, create: true });
        // Resume from what is on disk: the manifest may lag behind the last writes.
        const onDisk = await file.seek(0, SeekMode.End);
        this.#sinks.set(id, {
          partialPath,
          destPath: record.destPath,
          fileHandle: file,
          bytesWritten: onDisk,
          started: false,
          eofPending: false,
          queue: Promise.resolve()
        });
        if (onDisk !== record.transferredBytes) this.#update(id, { transferredBytes: onDisk });
      }
      await this.#attachListeners();
      return true;
    } catch (err) {
      this.#fail(id, `Could not re-open local file: ${errorText(err)}`);
      return false;
    }
  }

  // ---- The session watch ----

  /** Pauses, re-links, resumes and closes as the sessions change; runs after every list change. */
  watchSessions(): void {
    const sessions = this.#deps.sessions.list;
    // eslint-disable-next-line svelte/prefer-svelte-reactivity -- a lookup table for this run only
    const byId = new Map(sessions.map((s) => [s.id, s]));
    let pausedAny = false;

    const pauseSession = (sessionId: string, hint: string) => {
      let changed = false;
      const next = this.list.map((r) => {
        if (r.sessionId !== sessionId || !isActive(r.state)) return r;
        this.#hostRegistered.set(r.id, false);
        if (r.state !== 'running' && r.state !== 'starting') return r;
        changed = true;
        return applyPatch(r, { state: 'paused', pausedBy: 'session', error: hint });
      });
      if (changed) {
        pausedAny = true;
        this.#setList(next);
      }
    };

    for (const s of sessions) {
      const last = this.#seenForPause.get(s.id);
      if (last === 'connected' && (s.status === 'disconnected' || s.status === 'error' || s.status === 'reconnecting')) {
        console.info(`[transferStore] session ${s.id} ${s.status}; pausing transfers + invalidating host registration`);
        pauseSession(s.id, HINT_DISCONNECTED);
      }
      this.#seenForPause.set(s.id, s.status);
    }
    for (const id of [...this.#seenForPause.keys()]) {
      if (byId.has(id)) continue;
      console.info(`[transferStore] session ${id} removed from list; pausing transfers + invalidating host registration`);
      pauseSession(id, HINT_CLOSED);
      this.#seenForPause.delete(id);
      this.#seenForResume.delete(id);
    }
    if (pausedAny) {
      console.info('[transferStore] pause-state changed; flushing manifest now');
      void this.flushManifest();
    }

    for (const s of sessions) {
      if (!s.targetDeviceId) continue;
      const stale = this.list.filter(
        (r) => r.state === 'paused' && r.targetDeviceId === s.targetDeviceId && !byId.has(r.sessionId)
      );
      for (const r of stale) {
        console.info(
          `[transferStore] re-linking transfer ${r.id} from stale session ${r.sessionId} to live session ${s.id} (targetDeviceId=${s.targetDeviceId})`
        );
        this.#update(r.id, { sessionId: s.id });
      }
    }

    for (const s of sessions) {
      if (s.runningInBackground && !this.hasActive(s.id)) {
        console.info(`[transferStore] background session ${s.id} has no more active transfers; closing`);
        void this.#deps.sessions.close(s.id);
      }
    }

    for (const s of sessions) {
      const last = this.#seenForResume.get(s.id);
      if (s.status === 'connected' && last !== 'connected') {
        for (const r of this.list) {
          // The user's pause holds: only the user's Resume ends it.
          if (r.sessionId !== s.id || r.state !== 'paused' || r.pausedBy === 'user') continue;
          console.info(`[transferStore] session ${s.id} reconnected; auto-resuming transfer ${r.id}`);
          void this.resume(r.id);
        }
      }
      this.#seenForResume.set(s.id, s.status);
    }
  }

  // ---- The manifest ----

  async #resolveManifestPath(): Promise<string | null> {
    if (this.#manifestPath) return this.#manifestPath;
    try {
      const folder = await this.#deps.appDataDir();
      await this.#deps.files.mkdir(folder, { recursive: true }).catch(() => {});
      this.#manifestPath = manifestPathIn(folder);
      return this.#manifestPath;
    } catch (err) {
      console.warn('transferStore: resolve manifest path failed', err);
      return null;
    }
  }

  #scheduleManifest(): void {
    if (!this.#restored) return;
    if (this.#manifestTimer) clearTimeout(this.#manifestTimer);
    this.#manifestTimer = setTimeout(() => {
      this.#manifestTimer = null;
      void this.#writeManifest();
    }, MANIFEST_DELAY_MS);
  }

  /** Writes the manifest now (once the restore has ended). */
  async flushManifest(): Promise<void> {
    if (!this.#restored) return;
    if (this.#manifestTimer) clearTimeout(this.#manifestTimer);
    this.#manifestTimer = null;
    await this.#writeManifest();
  }

  /**
   * Writes the manifest; resolves once the file holds the list as it is now. A request while a
   * write runs is never dropped: one more write follows it with the newest list (at most one
   * waits, however many requests came meanwhile).
   */
  #writeManifest(): Promise<void> {
    this.#manifestDirty = true;
    this.#manifestWrite ??= (async () => {
      try {
        while (this.#manifestDirty) {
          this.#manifestDirty = false;
          await this.#writeManifestOnce();
        }
      } finally {
        this.#manifestWrite = null;
      }
    })();
    return this.#manifestWrite;
  }

  async #writeManifestOnce(): Promise<void> {
    try {
      const path = await this.#resolveManifestPath();
      if (!path) return;
      // Written beside it, then renamed over it: a reader never sees half a manifest.
      const temp = `${path}.tmp`;
      await this.#deps.files.writeTextFile(temp, manifestText(this.list));
      await this.#deps.files.rename(temp, path);
    } catch (err) {
      console.warn('transferStore: manifest write failed', err);
    }
  }

  async #restoreManifest(): Promise<void> {
    try {
      const path = await this.#resolveManifestPath();
      if (!path) return;
      if (!(await this.#deps.files.exists(path))) return;
      try {
        const entries = parseManifest(await this.#deps.files.readTextFile(path));
        const highest = entries.reduce((m, e) => Math.max(m, e.id), 0);
        this.#nextId = Math.max(this.#nextId, highest + 1);
        const restored = entries.map((e) =>
          applyPatch(e, { pressureLevel: 0, state: 'paused', error: e.error ?? RESTORED_HINT })
        );
        if (restored.length > 0) this.list = [...restored, ...this.list];
      } catch (err) {
        console.warn('transferStore: manifest restore failed', err);
      }
    } catch (err) {
      console.warn('transferStore: manifest restore failed', err);
    } finally {
      this.#restored = true;
    }
  }
}
