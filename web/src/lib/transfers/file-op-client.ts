// Request and answer calls over the one-way `multi_file_op` command and the `multi-file-op-event`
// answers: each call sends one operation to the host of one session and waits for the answer that
// carries its request number, or for its time-out. Transfer data (chunks, acknowledgements,
// credits) does not pass here; the transfer engine handles it.
//
// Runs on the page's one event loop: the pending table and the counter need no locking. Request
// numbers are shared by all sessions, so "<session id>:<number>" is unique among pending calls.

import { errorText, getAppBridge, type AppBridge } from '$lib/native/bridge';
import { multiFileOp } from '$lib/native/file-commands';
import type { SessionEventPayloads } from '$lib/native/events';
import type {
  DirEntry,
  FileOp,
  FileOpErrorCode,
  FileOpResult,
  RecursiveDirEntry
} from '$lib/native/records';

export const FILE_OP_EVENT = 'multi-file-op-event';

/** Time-outs in milliseconds. */
export const DEFAULT_TIMEOUT_MS = 15_000;
export const DELETE_TIMEOUT_MS = 60_000;
export const COPY_TIMEOUT_MS = 120_000;
export const RECURSIVE_LIST_TIMEOUT_MS = 60_000;
export const TRANSFER_OP_TIMEOUT_MS = 60_000;

export const NO_BRIDGE_MESSAGE = "the window shell's bridge is not available (not running inside the application)";

/** Every failure of a file operation: the host's error code and message, or `Other` for ours. */
export class FileOpError extends Error {
  readonly code: FileOpErrorCode;

  constructor(code: FileOpErrorCode, message: string) {
    super(message);
    this.name = 'FileOpError';
    this.code = code;
  }
}

export type FileOpAnswer = SessionEventPayloads['multi-file-op-event'];
type FileOpResponse = FileOpAnswer['resp'];
type ResultOf<K extends FileOpResult['kind']> = Extract<FileOpResult, { kind: K }>;

export interface ListDirRecursiveOptions {
  showHidden?: boolean;
  maxEntries?: number | null;
  maxDepth?: number | null;
}

export interface RecursiveListing {
  entries: RecursiveDirEntry[];
  truncated: boolean;
}

export interface DownloadStart {
  total_size: number;
  mtime_unix_seconds: number;
}

interface Pending {
  resolve: (resp: FileOpResponse) => void;
  reject: (err: FileOpError) => void;
  timer: ReturnType<typeof setTimeout>;
}

export class FileOpClient {
  readonly #getBridge: () => Promise<AppBridge | null>;
  #nextRequestId = 1;
  readonly #pending = new Map<string, Pending>();
  // The attachment under way or done; cleared when it failed, so the next request tries again.
  #attaching: Promise<void> | null = null;
  // Kept for the life of the page; the listener is never detached.
  #unlisten: (() => void) | null = null;

  constructor(getBridge: () => Promise<AppBridge | null> = getAppBridge) {
    this.#getBridge = getBridge;
  }

  /** How many calls are waiting for an answer (for tests and diagnostics). */
  get pendingCount(): number {
    return this.#pending.size;
  }

  get listenerAttached(): boolean {
    return this.#unlisten !== null;
  }

  listDir(sessionId: string, path: string, showHidden = false): Promise<DirEntry[]> {
    return this.#call(sessionId, { kind: 'ListDir', path, show_hidden: showHidden }, 'ListDir', 'ListDir', DEFAULT_TIMEOUT_MS).then(
      (r) => r.entries
    );
  }

  getHomeDir(sessionId: string): Promise<string> {
    return this.#call(sessionId, { kind: 'GetHomeDir' }, 'GetHomeDir', 'GetHomeDir', DEFAULT_TIMEOUT_MS).then((r) => r.path);
  }

  async makeDir(sessionId: string, path: string): Promise<void> {
    await this.#call(sessionId, { kind: 'MakeDir', path }, 'MakeDir', 'MakeDir', DEFAULT_TIMEOUT_MS);
  }

  deletePaths(sessionId: string, paths: string[]): Promise<number> {
    return this.#call(sessionId, { kind: 'Delete', paths }, 'Deleted', 'Delete', DELETE_TIMEOUT_MS).then((r) => r.count);
  }

  copyPaths(sessionId: string, srcPaths: string[], destDir: string): Promise<number> {
    return this.#call(
      sessionId,
      { kind: 'Copy', src_paths: srcPaths, dest_dir: destDir },
      'Copied',
      'Copy',
      COPY_TIMEOUT_MS
    ).then((r) => r.count);
  }

  renamePath(sessionId: string, fromPath: string, toPath: string): Promise<string> {
    return this.#call(
      sessionId,
      { kind: 'Rename', from_path: fromPath, to_path: toPath },
      'Renamed',
      'Rename',
      DEFAULT_TIMEOUT_MS
    ).then((r) => r.path);
  }

  listDirRecursive(sessionId: string, path: string, options: ListDirRecursiveOptions = {}): Promise<RecursiveListing> {
    return this.#call(
      sessionId,
      {
        kind: 'ListDirRecursive',
        path,
        show_hidden: options.showHidden ?? false,
        max_entries: options.maxEntries ?? null,
        max_depth: options.maxDepth ?? null
      },
      'ListDirRecursive',
      'ListDirRecursive',
      RECURSIVE_LIST_TIMEOUT_MS
    ).then((r) => ({ entries: r.entries, truncated: r.truncated }));
  }

  /** Resolves with the offset the host will accept the next chunk at. */
  startUpload(
    sessionId: string,
    transferId: number,
    destPath: string,
    totalSize: number,
    mtimeUnixSeconds: number,
    resumeFromOffset: number | null = null
  ): Promise<number> {
    return this.#call(
      sessionId,
      {
        kind: 'StartUpload',
        transfer_id: transferId,
        dest_path: destPath,
        total_size: totalSize,
        mtime_unix_seconds: mtimeUnixSeconds,
        resume_from_offset: resumeFromOffset
      },
      'UploadStarted',
      'StartUpload',
      TRANSFER_OP_TIMEOUT_MS
    ).then((r) => r.resume_offset);
  }

  async finalizeUpload(sessionId: string, transferId: number): Promise<void> {
    await this.#call(
      sessionId,
      { kind: 'FinalizeUpload', transfer_id: transferId },
      'UploadFinalized',
      'FinalizeUpload',
      TRANSFER_OP_TIMEOUT_MS
    );
  }

  startDownload(
    sessionId: string,
    transferId: number,
    srcPath: string,
    resumeFromOffset: number | null = null
  ): Promise<DownloadStart> {
    return this.#call(
      sessionId,
      { kind: 'StartDownload', transfer_id: transferId, src_path: srcPath, resume_from_offset: resumeFromOffset },
      'DownloadStarted',
      'StartDownload',
      TRANSFER_OP_TIMEOUT_MS
    ).then((r) => ({ total_size: r.total_size, mtime_unix_seconds: r.mtime_unix_seconds }));
  }

  async cancelTransfer(sessionId: string, transferId: number): Promise<void> {
    await this.#call(
      sessionId,
      { kind: 'CancelTransfer', transfer_id: transferId },
      'Cancelled',
      'CancelTransfer',
      DEFAULT_TIMEOUT_MS
    );
  }

  createClipboardPasteDir(sessionId: string): Promise<string> {
    return this.#call(
      sessionId,
      { kind: 'CreateClipboardPasteDir' },
      'ClipboardPasteDir',
      'CreateClipboardPasteDir',
      DEFAULT_TIMEOUT_MS
    ).then((r) => r.dir);
  }

  /** Hands one answer to the call waiting for it (the event listener calls this). */
  route(payload: FileOpAnswer): void {
    const key = `${payload?.session_id}:${payload?.resp?.request_id}`;
    const entry = this.#pending.get(key);
    if (!entry) {
      console.debug('file-op: dropping stale response', payload);
      return;
    }
    this.#pending.delete(key);
    clearTimeout(entry.timer);
    entry.resolve(payload.resp);
  }

  async #call<K extends FileOpResult['kind']>(
    sessionId: string,
    op: FileOp,
    expected: K,
    name: string,
    timeoutMs: number
  ): Promise<ResultOf<K>> {
    const resp = await this.#send(sessionId, op, timeoutMs);
    const result = resp.result;
    if (!result || result.kind !== expected) {
      throw new FileOpError('Other', `unexpected result kind ${result?.kind} for ${name}`);
    }
    return result as ResultOf<K>;
  }

  async #send(sessionId: string, op: FileOp, timeoutMs: number): Promise<FileOpResponse> {
    await this.#attachListener();
    const bridge = await this.#getBridge();
    if (!bridge) throw new FileOpError('Other', NO_BRIDGE_MESSAGE);

    const requestId = this.#nextRequestId++;
    const key = `${sessionId}:${requestId}`;
    const answer = new Promise<FileOpResponse>((resolve, reject) => {
      const timer = setTimeout(() => {
        this.#pending.delete(key);
        reject(
          new FileOpError(
            'Other',
            `file-op timed out after ${Math.round(timeoutMs)}ms (host may not support file ops, or is paused)`
          )
        );
      }, timeoutMs);
      this.#pending.set(key, { resolve, reject, timer });
    });

    try {
      await multiFileOp(sessionId, { request_id: requestId, op }, bridge);
    } catch (err) {
      const entry = this.#pending.get(key);
      if (entry) {
        clearTimeout(entry.timer);
        this.#pending.delete(key);
      }
      // The pending promise is abandoned; keep it from reporting an unhandled rejection.
      answer.catch(() => {});
      throw new FileOpError('Other', errorText(err));
    }

    const resp = await answer;
    if (resp.result?.kind === 'Error') {
      throw new FileOpError(resp.result.code, resp.result.message);
    }
    return resp;
  }

  // Requests made while the listener is being attached wait for it, so an early answer is not lost.
  #attachListener(): Promise<void> {
    this.#attaching ??= this.#doAttach();
    return this.#attaching;
  }

  async #doAttach(): Promise<void> {
    const bridge = await this.#getBridge();
    if (!bridge) {
      this.#attaching = null;
      return;
    }
    try {
      this.#unlisten = await bridge.listen(FILE_OP_EVENT, (payload) => this.route(payload));
    } catch (err) {
      console.error('file-op event listener failed to attach', err);
      this.#attaching = null;
    }
  }
}

/** The page's one client. */
export const fileOpClient = new FileOpClient();
