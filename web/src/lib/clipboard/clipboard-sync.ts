// Keeps file lists on the two clipboards in step. Clipboards only hold paths, so a copied list is
// carried as files: local to host, the files are uploaded into a folder the host makes for the
// purpose and the host is told to put them on its clipboard; host to local, they are downloaded
// into a fresh local temporary folder and the copies go on the local clipboard. Both ways run
// through the transfer engine, so they show as ordinary transfers.
//
// Everything here runs on the page's event loop. Every step is logged twice: to the console and,
// through `log_diagnostic`, to the application's log file, where support reads it.

import type { ClipboardFileEntry, InputEvent } from '$lib/native/records';
import { joinPath } from '$lib/transfers/paths';

export const POLL_MS = 750;
export const BATCH_CAP_BYTES = 536_870_912;
export const WAIT_LIMIT_MS = 120_000;
export const WAIT_CHECK_MS = 250;
export const STALE_DIR_MS = 3_600_000;
export const TEMP_FOLDER = 'remote-clipboard';

export interface SyncSession {
  id: string;
  status: string;
  allowClipboard?: boolean;
  allowFileTransfer?: boolean;
}

export interface LocalStat {
  isFile: boolean;
  size: number;
  /** Milliseconds since 1970, or null. */
  mtime: number | null;
}

/** What the sync needs of the rest of the application; the page wires the real ones. */
export interface ClipboardSyncDeps {
  hasBridge(): Promise<boolean>;
  readLocalClipboardFiles(): Promise<unknown>;
  setClipboardFiles(paths: string[]): Promise<unknown>;
  sendInput(sessionId: string, event: InputEvent): Promise<unknown>;
  logDiagnostic(msg: string): Promise<unknown>;
  tempDir(): Promise<string>;
  join(...parts: string[]): Promise<string>;
  exists(path: string): Promise<boolean>;
  readDir(path: string): Promise<{ name: string }[]>;
  stat(path: string): Promise<LocalStat>;
  mkdirAll(path: string): Promise<unknown>;
  removeAll(path: string): Promise<unknown>;
  createClipboardPasteDir(sessionId: string): Promise<string>;
  startUpload(sessionId: string, src: string, dest: string, name: string, size: number, mtime: number): Promise<number>;
  startDownload(sessionId: string, src: string, dest: string): Promise<number>;
  transferStates(): readonly { id: number; state: string }[];
  sessions(): readonly SyncSession[];
  activeId(): string | null;
  /** Refuses a host-supplied file name that could leave the folder it is written into. */
  unsafeHostName(name: string): string | null;
  now(): number;
}

function id8(id: string): string {
  return id.slice(0, 8);
}

function text(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (err && typeof err === 'object' && typeof (err as { message?: unknown }).message === 'string') {
    return (err as { message: string }).message;
  }
  return String(err);
}

function sameList(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((p, i) => p === b[i]);
}

function asPaths(value: unknown): string[] | null {
  return Array.isArray(value) ? value.filter((p): p is string => typeof p === 'string') : null;
}

/** The last part of a local path, split at either separator. */
function lastPart(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1] ?? path;
}

export class ClipboardFileSync {
  #deps: ClipboardSyncDeps;
  // Paths this module last put on the local clipboard: seeing them again is our own echo.
  #echo: string[] = [];
  #lastSeen: string[] = [];
  #hostBatch = false;
  #pushing = false;
  #ticking = false;
  #timer: ReturnType<typeof setInterval> | null = null;

  constructor(deps: ClipboardSyncDeps) {
    this.#deps = deps;
  }

  get echo(): readonly string[] {
    return this.#echo;
  }

  get running(): boolean {
    return this.#timer !== null;
  }

  async #log(line: string): Promise<void> {
    const msg = `[clipboardFiles] ${line}`;
    console.info(msg);
    try {
      if (await this.#deps.hasBridge()) await this.#deps.logDiagnostic(msg);
    } catch {
      // the log file is a convenience; the console line stands
    }
  }

  start(): void {
    if (this.#timer !== null) return;
    this.#timer = setInterval(() => void this.tick(), POLL_MS);
    void this.#log('initLocalClipboardMonitor: starting poll loop');
    void this.#seed();
    void this.#reapStale();
  }

  async #seed(): Promise<void> {
    try {
      this.#lastSeen = asPaths(await this.#deps.readLocalClipboardFiles()) ?? [];
    } catch {
      console.warn('[clipboardFiles] seed read_local_clipboard_files failed');
    }
  }

  async #reapStale(): Promise<void> {
    try {
      const root = await this.#deps.join(await this.#deps.tempDir(), TEMP_FOLDER);
      if (!(await this.#deps.exists(root))) return;
      let removed = 0;
      for (const entry of await this.#deps.readDir(root)) {
        try {
          const full = await this.#deps.join(root, entry.name);
          const { mtime } = await this.#deps.stat(full);
          if (mtime !== null && this.#deps.now() - mtime <= STALE_DIR_MS) continue;
          await this.#deps.removeAll(full);
          removed++;
        } catch {
          // one entry that cannot be read or removed does not stop the others
        }
      }
      if (removed > 0) console.info(`[clipboardFiles] reaped ${removed} stale download temp dir(s)`);
    } catch {
      console.info('[clipboardFiles] temp cleanup failed');
    }
  }

  /** One look at the local clipboard. */
  async tick(): Promise<void> {
    // The poll does not wait for a tick: one that outlasts the interval (a slow bridge on a busy
    // machine) would otherwise meet the next before either has marked the list as seen, and both
    // would push it.
    if (this.#ticking || this.#pushing || this.#hostBatch) return;
    this.#ticking = true;
    try {
      await this.#look();
    } finally {
      this.#ticking = false;
    }
  }

  async #look(): Promise<void> {
    let raw: unknown;
    try {
      raw = await this.#deps.readLocalClipboardFiles();
    } catch {
      console.warn('[clipboardFiles] read_local_clipboard_files failed');
      return;
    }
    const paths = asPaths(raw);
    if (!paths || paths.length === 0) {
      this.#lastSeen = [];
      return;
    }
    if (sameList(paths, this.#lastSeen)) return;
    await this.#log(`tick: change detected, ${paths.length} path(s)`);
    this.#lastSeen = paths;
    if (sameList(paths, this.#echo)) {
      await this.#log('tick: echo-guard match, skip');
      return;
    }
    const sessions = this.#deps.sessions();
    const activeId = this.#deps.activeId();
    const connected = sessions.filter((s) => s.status === 'connected');
    const target =
      sessions.find((s) => s.id === activeId && s.status === 'connected') ??
      (connected.length === 1 ? connected[0] : null);
    if (!target) {
      const list = sessions.map((s) => `${id8(s.id)}:${s.status}`).join(',');
      await this.#log(`tick: no connected session (activeId=${activeId ?? 'null'}, sessions=${list}); not pushing paste`);
      return;
    }
    if (target.allowClipboard === false || target.allowFileTransfer === false) {
      await this.#log(`tick: session ${id8(target.id)} policy forbids clipboard files; not pushing paste`);
      return;
    }
    await this.#log(`tick: target session=${id8(target.id)} status=${target.status}; starting paste`);
    this.#pushing = true;
    try {
      await this.#push(target.id, paths);
    } finally {
      this.#pushing = false;
    }
  }

  async #push(sessionId: string, paths: string[]): Promise<void> {
    const files: { src: string; name: string; size: number; mtime: number }[] = [];
    for (const path of paths) {
      let info: LocalStat;
      try {
        info = await this.#deps.stat(path);
      } catch {
        console.warn(`[clipboardFiles] stat failed for ${path}`);
        continue;
      }
      if (!info.isFile) continue;
      const mtime = info.mtime !== null ? Math.floor(info.mtime / 1000) : Math.floor(this.#deps.now() / 1000);
      files.push({ src: path, name: lastPart(path), size: info.size, mtime });
    }
    if (files.length === 0) {
      await this.#log('push: 0 regular files after stat (dirs/missing skipped); abort');
      return;
    }
    const total = files.reduce((n, f) => n + f.size, 0);
    await this.#log(`push: ${files.length} regular file(s), total ${total} bytes`);
    if (total > BATCH_CAP_BYTES) {
      await this.#log(`push: batch ${total} > cap ${BATCH_CAP_BYTES}; skipping eager paste`);
      return;
    }
    await this.#log(`push: calling createClipboardPasteDir on session ${id8(sessionId)}`);
    let dir: string;
    try {
      dir = await this.#deps.createClipboardPasteDir(sessionId);
    } catch (err) {
      await this.#log(`push: createClipboardPasteDir FAILED: ${text(err)}`);
      return;
    }
    await this.#log(`push: host paste dir = ${dir}`);
    const ids: number[] = [];
    const hostPaths: string[] = [];
    for (const f of files) {
      // In the folder's own style: a host that is not Windows names its folders with "/".
      const hostPath = joinPath(dir, f.name);
      await this.#log(`push: startUpload ${f.name} -> ${hostPath} (${f.size} bytes)`);
      try {
        const id = await this.#deps.startUpload(sessionId, f.src, hostPath, f.name, f.size, f.mtime);
        await this.#log(`push: startUpload OK, transfer_id=${id}`);
        ids.push(id);
        hostPaths.push(hostPath);
      } catch (err) {
        await this.#log(`push: startUpload FAILED for ${f.name}: ${text(err)}`);
      }
    }
    if (ids.length === 0) {
      await this.#log('push: no uploads started; abort');
      return;
    }
    await this.#log(`push: waiting for ${ids.length} upload(s) to complete (120s timeout)`);
    if (!(await this.waitForTransfers(ids))) {
      await this.#log('push: waitForTransfers returned false (timeout/fail); abort');
      return;
    }
    await this.#log('push: all uploads complete; dispatching SetClipboardFiles');
    try {
      await this.#deps.sendInput(sessionId, { kind: 'SetClipboardFiles', paths: hostPaths });
      await this.#log(`push: multi_send_input(SetClipboardFiles n=${hostPaths.length}) sent`);
    } catch (err) {
      await this.#log(`push: multi_send_input FAILED: ${text(err)}`);
    }
  }

  /** One file list the host put on its clipboard. */
  async handleHostFiles(sessionId: string, files: readonly ClipboardFileEntry[]): Promise<void> {
    await this.#log(`handleHostClipboardFiles: ${files.length} file(s) from session ${id8(sessionId)}`);
    if (files.length === 0) return;
    if (this.#hostBatch) {
      await this.#log('handleHostClipboardFiles: busy with prior batch; ignoring');
      return;
    }
    if (!(await this.#deps.hasBridge())) return;
    const session = this.#deps.sessions().find((s) => s.id === sessionId);
    if (session && (session.allowClipboard === false || session.allowFileTransfer === false)) {
      await this.#log(`handleHostClipboardFiles: session ${id8(sessionId)} policy forbids clipboard files; ignoring`);
      return;
    }
    const total = files.reduce((n, f) => n + (typeof f.size === 'number' ? f.size : 0), 0);
    if (total > BATCH_CAP_BYTES) {
      await this.#log(`handleHostClipboardFiles: batch ${total} > cap ${BATCH_CAP_BYTES}; skipping`);
      return;
    }
    this.#hostBatch = true;
    try {
      await this.#hostBatchRun(sessionId, files);
    } finally {
      this.#hostBatch = false;
    }
  }

  async #hostBatchRun(sessionId: string, files: readonly ClipboardFileEntry[]): Promise<void> {
    let dir: string | null = null;
    try {
      dir = await this.#deps.join(await this.#deps.tempDir(), TEMP_FOLDER, String(this.#deps.now()));
      await this.#deps.mkdirAll(dir);
    } catch {
      console.warn('[clipboardFiles] temp dir create failed');
      dir = null;
    }
    if (dir === null) {
      await this.#log('handleHostClipboardFiles: makeBatchTempDir returned null; abort');
      return;
    }
    await this.#log(`handleHostClipboardFiles: local temp dir = ${dir}`);
    const ids: number[] = [];
    const localPaths: string[] = [];
    for (const f of files) {
      // The name comes from the host: one that could climb out of the batch folder is refused.
      const refusal = this.#deps.unsafeHostName(f.name);
      if (refusal !== null) {
        await this.#log(`handleHostClipboardFiles: refused host file name ${JSON.stringify(f.name)}: ${refusal}`);
        continue;
      }
      let local: string;
      try {
        local = await this.#deps.join(dir, f.name);
      } catch (err) {
        await this.#log(`handleHostClipboardFiles: path.join failed for ${f.name}: ${text(err)}`);
        continue;
      }
      await this.#log(`handleHostClipboardFiles: startDownload ${f.path} -> ${local}`);
      try {
        const id = await this.#deps.startDownload(sessionId, f.path, local);
        await this.#log(`handleHostClipboardFiles: startDownload OK, transfer_id=${id}`);
        ids.push(id);
        localPaths.push(local);
      } catch (err) {
        await this.#log(`handleHostClipboardFiles: startDownload FAILED for ${f.name}: ${text(err)}`);
      }
    }
    if (ids.length === 0) {
      await this.#log('handleHostClipboardFiles: no downloads started; abort');
      return;
    }
    await this.#log(`handleHostClipboardFiles: waiting for ${ids.length} download(s) to complete`);
    if (!(await this.waitForTransfers(ids))) {
      await this.#log('handleHostClipboardFiles: waitForTransfers returned false; abort');
      return;
    }
    await this.#log('handleHostClipboardFiles: all downloads complete; invoking set_clipboard_files');
    // Set before the clipboard changes, so the next tick knows these files as our own.
    this.#echo = localPaths;
    try {
      await this.#deps.setClipboardFiles(localPaths);
      await this.#log(`handleHostClipboardFiles: set_clipboard_files OK (n=${localPaths.length})`);
    } catch (err) {
      await this.#log(`handleHostClipboardFiles: set_clipboard_files FAILED: ${text(err)}`);
    }
  }

  /** True once every transfer completed; false on a failure, a cancel or after two minutes. */
  waitForTransfers(ids: readonly number[]): Promise<boolean> {
    const began = this.#deps.now();
    return new Promise((resolve) => {
      const check = (): boolean => {
        const states = new Map(this.#deps.transferStates().map((t) => [t.id, t.state]));
        const mine = ids.map((id) => states.get(id));
        if (mine.some((s) => s === 'failed' || s === 'cancelled')) return finish(false);
        if (mine.every((s) => s === 'completed')) return finish(true);
        if (this.#deps.now() - began > WAIT_LIMIT_MS) return finish(false);
        return false;
      };
      let timer: ReturnType<typeof setInterval> | null = null;
      const finish = (ok: boolean): true => {
        if (timer !== null) clearInterval(timer);
        resolve(ok);
        return true;
      };
      if (!check()) timer = setInterval(check, WAIT_CHECK_MS);
    });
  }
}
