// What the engine's modules share: the engine's dependencies, the list operations of its core, and
// the one piece of state every direction reads and writes (whether the host still holds a transfer).
// The core makes one context and hands it to each module; a module keeps only its own state besides.

import type { AppBridge } from '$lib/native/bridge';
import { multiFileDownloadCredit } from '$lib/native/file-commands';
import type { SessionEventPayloads } from '$lib/native/events';
import type { OpenOptions, SeekMode } from '$lib/shell/fs';
import type { FileOpClient } from '../file-op-client';
import type { TransferRecord } from '../types';

export type AckEvent = SessionEventPayloads['multi-file-transfer-ack-event'];
export type ChunkEvent = SessionEventPayloads['multi-file-transfer-chunk-event'];
export type PressureEvent = SessionEventPayloads['multi-file-transfer-pressure-event'];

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

export type Patch = { -readonly [K in keyof TransferRecord]?: TransferRecord[K] | undefined };

export function applyPatch(record: TransferRecord, patch: Patch): TransferRecord {
  const next = { ...record, ...patch } as Record<string, unknown>;
  // A field set to undefined is gone: the manifest and the views see it as absent.
  for (const key of Object.keys(patch)) if (next[key] === undefined) delete next[key];
  // A pause reason belongs to the pause: any other state ends it.
  if (patch.state !== undefined && patch.state !== 'paused') delete next.pausedBy;
  return next as unknown as TransferRecord;
}

/** The core's side of the engine, as its modules use it. */
export interface EngineContext {
  readonly deps: TransferEngineDeps;
  readonly now: () => number;
  readonly chunkBytes: number;
  /**
   * Per transfer: true while the host still holds it (a resume may simply go on), false once its
   * session was lost (a resume must start it on the host again).
   */
  readonly hostRegistered: Map<number, boolean>;
  list(): readonly TransferRecord[];
  get(id: number): TransferRecord | null;
  /** Replaces the list; the manifest write is scheduled and the observers are told. */
  setList(next: readonly TransferRecord[]): void;
  append(record: TransferRecord): void;
  update(id: number, patch: Patch | ((r: TransferRecord) => Patch | null)): TransferRecord | null;
  /** Marks the transfer failed with `error` unless it has ended already. */
  fail(id: number, error: string): void;
  session(id: string): SessionView | null;
  takeId(): number;
  pressureOf(sessionId: string): number;
  attachListeners(): Promise<void>;
}

/** A module of the engine: it reaches the list and the host through the core's context. */
export abstract class EngineModule {
  protected readonly ctx: EngineContext;

  constructor(ctx: EngineContext) {
    this.ctx = ctx;
  }

  /**
   * Whether a first start the host refused or never answered was overtaken meanwhile: the
   * transfer was paused (its resumption asks the host again, so it must stay paused, not fail) or
   * already runs on a renewed start that the stale failure must not end.
   */
  protected startOvertaken(id: number): boolean {
    const now = this.ctx.get(id);
    if (now?.state === 'paused') {
      this.ctx.hostRegistered.set(id, false);
      return true;
    }
    return now?.state === 'running';
  }
}

/** Grants the host `bytes` more of a download's window; a refusal is only logged. */
export async function grantCredit(
  ctx: EngineContext,
  sessionId: string,
  transferId: number,
  bytes: number,
  what: string
): Promise<void> {
  const bridge = await ctx.deps.getBridge();
  if (!bridge) return;
  try {
    await multiFileDownloadCredit(sessionId, transferId, bytes, bridge);
  } catch (err) {
    console.warn(what, err);
  }
}
