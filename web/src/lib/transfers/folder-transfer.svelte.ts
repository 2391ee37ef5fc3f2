// Whole folders between this computer and a host: list the tree (a local walk, or the host's
// recursive listing), make the folders on the other side, then send the files one after another as
// ordinary transfers of the transfer store, keeping one progress record for the folder.
//
// A host's listing is data the host controls: every relative path in it is checked before it is
// joined to the local destination, and nothing is made or written outside the folder the user
// chose. Runs on the page's one event loop; records are replaced, never changed in place.

import { errorText } from '$lib/native/bridge';
import type { DirEntryKind, RecursiveDirEntry } from '$lib/native/records';
import type { DirEntry as LocalDirEntry, FileInfo } from '$lib/shell/fs';
import type { TransferEngine } from './engine';
import type { FileOpClient } from './file-op-client';
import { baseName, checkHostName, joinPath, joinRelPath, localDestination } from './paths';
import type { TransferRecord } from './types';

export const TRUNCATED_MESSAGE =
  'Remote folder is too large for a single transfer (manifest truncated at host cap). Copy subfolders individually.';

export type FolderState = 'starting' | 'running' | 'completed' | 'failed' | 'cancelled';

export interface PendingFile {
  srcAbs: string;
  destAbs: string;
  size: number;
  mtimeUnixSeconds: number;
  name: string;
}

export interface FolderTransferRecord {
  readonly id: number;
  readonly sessionId: string;
  readonly direction: 'upload' | 'download';
  readonly rootName: string;
  readonly rootSrc: string;
  readonly rootDest: string;
  readonly state: FolderState;
  readonly totalFiles: number;
  readonly completedFiles: number;
  readonly failedFiles: number;
  readonly totalBytes: number;
  readonly transferredBytes: number;
  readonly currentFileName: string;
  readonly startedAt: number;
  readonly pendingFiles: readonly PendingFile[];
  readonly currentSubTransferId?: number;
  readonly completedBytesAccum: number;
  /**
   * Source paths of the entries copied completely: the folders made on the other side and the
   * files sent whole. A cut deletes only these.
   */
  readonly completedSources: readonly string[];
  readonly error?: string;
}

/** A tree entry: the host's recursive listing entry and the local walk's output alike. */
export type TreeEntry = RecursiveDirEntry;

/** The local file operations of a folder transfer (the shell's fs module, or a stand-in in tests). */
export interface FolderFiles {
  stat(path: string): Promise<FileInfo>;
  readDir(path: string): Promise<LocalDirEntry[]>;
  mkdir(path: string, options: { recursive?: boolean }): Promise<unknown>;
}

/** What a folder transfer uses of the transfer store. */
export type FolderTransferHost = Pick<TransferEngine, 'list' | 'startUpload' | 'startDownload' | 'cancel' | 'subscribe'>;

export interface FolderTransferDeps {
  transfers: FolderTransferHost;
  fileOps: FileOpClient;
  files: FolderFiles;
  now?: () => number;
}

const LOG = '[folderTransfer]';
const REPORT_EVERY = 32;

function alreadyExists(message: string): boolean {
  return /already ?exists/i.test(message);
}

/** What a local folder entry is; a symbolic link is a link, whatever it points at. */
export function localKind(entry: LocalDirEntry): DirEntryKind {
  if (entry.isSymlink) return 'Symlink';
  if (entry.isDirectory) return 'Directory';
  if (entry.isFile) return 'File';
  return 'Other';
}

function seconds(mtimeMs: number | null | undefined): number {
  return typeof mtimeMs === 'number' && Number.isFinite(mtimeMs) ? Math.floor(mtimeMs / 1000) : -1;
}

/**
 * Walks a local folder depth first, a folder's entry before the entries inside it; symbolic links
 * are listed, never followed. Folders that cannot be read and entries whose stat fails are left out.
 */
export async function walkLocal(
  files: FolderFiles,
  root: string,
  report: (count: number) => void = () => {}
): Promise<TreeEntry[]> {
  let rootTime = -1;
  try {
    rootTime = seconds((await files.stat(root)).mtime);
  } catch {
    // The time stays unknown.
  }
  const out: TreeEntry[] = [
    { rel_path: '', kind: 'Directory', size: 0, modified_unix_seconds: rootTime, is_hidden: false, is_readonly: false }
  ];
  const stack: { path: string; rel: string }[] = [{ path: root, rel: '' }];
  const collator = new Intl.Collator();
  while (stack.length > 0) {
    const folder = stack.pop()!;
    let entries: LocalDirEntry[];
    try {
      entries = await files.readDir(folder.path);
    } catch {
      continue;
    }
    entries.sort((a, b) => collator.compare(a.name, b.name));
    for (const entry of entries) {
      const path = joinPath(folder.path, entry.name);
      const rel = folder.rel === '' ? entry.name : `${folder.rel}/${entry.name}`;
      let info: FileInfo;
      try {
        info = await files.stat(path);
      } catch {
        continue;
      }
      const kind = localKind(entry);
      out.push({
        rel_path: rel,
        kind,
        size: kind === 'File' ? info.size : 0,
        modified_unix_seconds: seconds(info.mtime),
        is_hidden: entry.name.startsWith('.'),
        is_readonly: false
      });
      if ((out.length - 1) % REPORT_EVERY === 0) report(out.length);
      if (kind === 'Directory') stack.push({ path, rel });
    }
  }
  report(out.length);
  return out;
}

type Patch = { -readonly [K in keyof FolderTransferRecord]?: FolderTransferRecord[K] | undefined };

export class FolderTransferEngine {
  list = $state.raw<readonly FolderTransferRecord[]>([]);

  readonly #deps: FolderTransferDeps;
  readonly #now: () => number;
  #nextId = 1;

  constructor(deps: FolderTransferDeps) {
    this.#deps = deps;
    this.#now = deps.now ?? (() => Date.now());
    deps.transfers.subscribe((list) => this.#watch(list));
  }

  get(id: number): FolderTransferRecord | null {
    return this.list.find((r) => r.id === id) ?? null;
  }

  #update(id: number, patch: Patch | ((r: FolderTransferRecord) => Patch | null)): FolderTransferRecord | null {
    const index = this.list.findIndex((r) => r.id === id);
    if (index < 0) return null;
    const current = this.list[index]!;
    const p = typeof patch === 'function' ? patch(current) : patch;
    if (!p) return current;
    const merged = { ...current, ...p } as Record<string, unknown>;
    for (const key of Object.keys(p)) if (merged[key] === undefined) delete merged[key];
    const next = this.list.slice();
    next[index] = merged as unknown as FolderTransferRecord;
    this.list = next;
    return next[index]!;
  }

  #newRecord(sessionId: string, direction: 'upload' | 'download', rootSrc: string, rootDest: string, rootName: string) {
    const id = this.#nextId++;
    const record: FolderTransferRecord = {
      id,
      sessionId,
      direction,
      rootName,
      rootSrc,
      rootDest,
      state: 'starting',
      totalFiles: 0,
      completedFiles: 0,
      failedFiles: 0,
      totalBytes: 0,
      transferredBytes: 0,
      currentFileName: '(scanning…)',
      startedAt: this.#now(),
      pendingFiles: [],
      completedBytesAccum: 0,
      completedSources: []
    };
    this.list = [...this.list, record];
    return id;
  }

  async startFolderUpload(sessionId: string, localFolder: string, hostFolder: string): Promise<number> {
    const rootName = baseName(localFolder);
    const rootDest = joinPath(hostFolder, rootName);
    const id = this.#newRecord(sessionId, 'upload', localFolder, rootDest, rootName);
    console.log(`${LOG} startFolderUpload`, { id, localSrcRoot: localFolder, remoteDestRoot: rootDest });
    try {
      const entries = await walkLocal(this.#deps.files, localFolder, (n) =>
        this.#update(id, (r) => (r.state === 'starting' ? { currentFileName: `(scanning… ${n} items)` } : null))
      );
      console.log(`${LOG} walk done`, { id, count: entries.length });
      const dirs = entries.filter((e) => e.kind === 'Directory');
      for (const [i, dir] of dirs.entries()) {
        if (this.#stoppedWhileStarting(id)) return id;
        this.#update(id, { currentFileName: `(creating remote folders ${i + 1}/${dirs.length})` });
        const dest = joinRelPath(rootDest, dir.rel_path);
        try {
          await this.#deps.fileOps.makeDir(sessionId, dest);
        } catch (err) {
          const msg = errorText(err);
          if (!alreadyExists(msg)) {
            console.error(`${LOG} makeDir failed`, { dest, msg });
            throw err;
          }
        }
      }
      console.log(`${LOG} mkdir done`, { id, dirs: dirs.length });
      this.#update(id, { completedSources: dirs.map((d) => joinRelPath(localFolder, d.rel_path)) });
      // The local side is this computer's: its own separator style, kept as it is.
      const queue = entries
        .filter((e) => e.kind === 'File')
        .map((e) => ({
          srcAbs: joinRelPath(localFolder, e.rel_path),
          destAbs: joinRelPath(rootDest, e.rel_path),
          size: e.size,
          mtimeUnixSeconds: e.modified_unix_seconds,
          name: baseName(e.rel_path)
        }));
      return this.#begin(id, queue);
    } catch (err) {
      const msg = errorText(err);
      console.error(`${LOG} startFolderUpload failed`, { id, msg });
      this.#update(id, (r) => (r.state === 'cancelled' ? null : { state: 'failed', error: msg, currentFileName: '' }));
      throw err;
    }
  }

  async startFolderDownload(sessionId: string, hostFolder: string, localFolder: string): Promise<number> {
    const rootName = baseName(hostFolder);
    const rootDest = joinPath(localFolder, rootName);
    const id = this.#newRecord(sessionId, 'download', hostFolder, rootDest, rootName);
    console.log(`${LOG} startFolderDownload`, { id, remoteSrcRoot: hostFolder, localDestRoot: rootDest });
    try {
      checkHostName(rootName);
      const listing = await this.#deps.fileOps.listDirRecursive(sessionId, hostFolder);
      console.log(`${LOG} remote walk done`, { id, count: listing.entries.length, truncated: listing.truncated });
      if (listing.truncated) throw new Error(TRUNCATED_MESSAGE);
      // Every host path is checked before anything is made: one bad entry refuses the whole folder.
      const entries = listing.entries.filter((e) => e.rel_path !== '');
      const planned = entries.map((e) => ({ entry: e, dest: localDestination(rootDest, e.rel_path) }));
      // The root is made too, so a folder with files but no sub-folders has somewhere to go.
      const dirs = [rootDest, ...planned.filter((p) => p.entry.kind === 'Directory').map((p) => p.dest)];
      for (const [i, dest] of dirs.entries()) {
        if (this.#stoppedWhileStarting(id)) return id;
        this.#update(id, { currentFileName: `(creating local folders ${i + 1}/${dirs.length})` });
        try {
          await this.#deps.files.mkdir(dest, { recursive: true });
        } catch (err) {
          const msg = errorText(err);
          if (!alreadyExists(msg)) {
            console.error(`${LOG} local mkdir failed`, { dest, msg });
            throw err;
          }
        }
      }
      this.#update(id, {
        completedSources: [
          hostFolder,
          ...planned.filter((p) => p.entry.kind === 'Directory').map((p) => joinRelPath(hostFolder, p.entry.rel_path))
        ]
      });
      const queue = planned
        .filter((p) => p.entry.kind === 'File')
        .map((p) => ({
          srcAbs: joinRelPath(hostFolder, p.entry.rel_path),
          destAbs: p.dest,
          size: p.entry.size,
          mtimeUnixSeconds: p.entry.modified_unix_seconds,
          name: baseName(p.entry.rel_path)
        }));
      return this.#begin(id, queue);
    } catch (err) {
      const msg = errorText(err);
      console.error(`${LOG} startFolderDownload failed`, { id, msg });
      this.#update(id, (r) => (r.state === 'cancelled' ? null : { state: 'failed', error: msg, currentFileName: '' }));
      throw err;
    }
  }

  /** A folder cancelled (or removed) while it was listed or its folders made goes no further. */
  #stoppedWhileStarting(id: number): boolean {
    const r = this.get(id);
    return !r || r.state !== 'starting';
  }

  async #begin(id: number, queue: PendingFile[]): Promise<number> {
    const record = this.get(id);
    if (!record) {
      console.warn(`${LOG} folder vanished during walk`, { id });
      return id;
    }
    if (record.state !== 'starting') return id;
    const bytes = queue.reduce((sum, f) => sum + f.size, 0);
    this.#update(id, {
      totalFiles: queue.length,
      totalBytes: bytes,
      pendingFiles: queue,
      state: 'running',
      currentFileName: ''
    });
    console.log(`${LOG} queue built; pumping`, { id, files: queue.length, bytes, state: 'running' });
    await this.#sendNext(id);
    return id;
  }

  async #sendNext(folderId: number): Promise<void> {
    const record = this.get(folderId);
    if (!record) {
      console.warn(`${LOG} pump: folder not found`, { folderId });
      return;
    }
    if (record.state !== 'running') {
      console.warn(`${LOG} pump: not running, skip`, { folderId, state: record.state });
      return;
    }
    const [file, ...rest] = record.pendingFiles;
    if (!file) {
      console.log(`${LOG} pump: queue drained, completed`, { folderId });
      this.#update(folderId, {
        state: 'completed',
        currentFileName: '',
        currentSubTransferId: undefined,
        transferredBytes: record.completedBytesAccum
      });
      return;
    }
    this.#update(folderId, { currentFileName: file.name, pendingFiles: rest });
    console.log(`${LOG} pump: starting sub-transfer`, {
      folderId,
      direction: record.direction,
      name: file.name,
      src: file.srcAbs,
      dest: file.destAbs,
      size: file.size
    });
    try {
      const subId =
        record.direction === 'upload'
          ? await this.#deps.transfers.startUpload(
              record.sessionId,
              file.srcAbs,
              file.destAbs,
              file.name,
              file.size,
              file.mtimeUnixSeconds
            )
          : await this.#deps.transfers.startDownload(record.sessionId, file.srcAbs, file.destAbs);
      const now = this.get(folderId);
      if (!now) return;
      if (now.state === 'cancelled') {
        // Cancelled while the file was starting: that file goes too.
        await this.#deps.transfers.cancel(subId);
        return;
      }
      this.#current.set(folderId, file);
      this.#update(folderId, { currentSubTransferId: subId });
      console.log(`${LOG} pump: sub-transfer registered`, { folderId, subId });
      this.#watch(this.#deps.transfers.list);
    } catch (err) {
      const msg = errorText(err);
      console.error(`${LOG} pump: sub-transfer start failed`, { folderId, msg, file: file.srcAbs });
      this.#update(folderId, (r) =>
        r.state === 'cancelled'
          ? null
          : { state: 'failed', error: msg, failedFiles: r.failedFiles + 1, currentSubTransferId: undefined, pendingFiles: [] }
      );
    }
  }

  // The file being sent per folder (its source path is what a cut may delete).
  // eslint-disable-next-line svelte/prefer-svelte-reactivity -- bookkeeping, never read by a view
  readonly #current = new Map<number, PendingFile>();

  #watch(transfers: readonly TransferRecord[]): void {
    for (const folder of this.list) {
      const subId = folder.currentSubTransferId;
      if (subId === undefined || folder.state !== 'running') continue;
      const sub = transfers.find((t) => t.id === subId);
      if (!sub) {
        this.#endFile(folder.id, null, true);
        continue;
      }
      if (
        folder.transferredBytes !== folder.completedBytesAccum + sub.transferredBytes ||
        folder.currentFileName !== sub.name
      ) {
        this.#update(folder.id, {
          transferredBytes: folder.completedBytesAccum + sub.transferredBytes,
          currentFileName: sub.name
        });
      }
      if (sub.state === 'completed') this.#endFile(folder.id, sub, true);
      else if (sub.state === 'failed' || sub.state === 'cancelled') this.#endFile(folder.id, sub, false, sub.error);
    }
  }

  #endFile(folderId: number, sub: TransferRecord | null, successful: boolean, error?: string): void {
    const folder = this.get(folderId);
    if (!folder) return;
    const file = this.#current.get(folderId);
    this.#current.delete(folderId);
    if (sub && successful) {
      const accum = folder.completedBytesAccum + sub.totalBytes;
      this.#update(folderId, {
        completedBytesAccum: accum,
        completedFiles: folder.completedFiles + 1,
        completedSources: file ? [...folder.completedSources, file.srcAbs] : folder.completedSources,
        currentSubTransferId: undefined,
        transferredBytes: accum
      });
      void this.#sendNext(folderId);
      return;
    }
    // A file whose transfer vanished from the list (cleared) counts as failed; the folder goes on.
    this.#update(folderId, {
      failedFiles: folder.failedFiles + 1,
      currentSubTransferId: undefined,
      transferredBytes: folder.completedBytesAccum
    });
    if (!sub) {
      void this.#sendNext(folderId);
      return;
    }
    this.#update(folderId, { state: 'failed', error: error ?? 'sub-transfer failed', pendingFiles: [] });
  }

  async cancel(folderId: number): Promise<void> {
    const folder = this.get(folderId);
    if (!folder || folder.state === 'completed' || folder.state === 'failed' || folder.state === 'cancelled') return;
    const subId = folder.currentSubTransferId;
    this.#update(folderId, { state: 'cancelled', pendingFiles: [] });
    if (subId !== undefined) await this.#deps.transfers.cancel(subId);
  }

  clearCompleted(sessionId: string): void {
    this.list = this.list.filter(
      (r) => !(r.sessionId === sessionId && (r.state === 'completed' || r.state === 'failed' || r.state === 'cancelled'))
    );
  }
}
