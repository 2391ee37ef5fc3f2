// The transfer dialog's pure rules: which side a transfer reads from and writes to, the names in a
// pane's folder that running transfers use, the order of the transfers list and the cut marks.

import type { RecursiveDirEntry } from '$lib/native/records';
import { baseName, joinRelPath, parentPath } from '$lib/transfers/paths';
import type { TransferRecord } from '$lib/transfers/types';
import { LOCAL, targetKey, type SideTarget } from './sides';

/** What the dialog reads of a folder transfer. */
export interface FolderView {
  readonly id: number;
  readonly sessionId: string;
  readonly direction: 'upload' | 'download';
  readonly rootName: string;
  readonly rootSrc: string;
  readonly state: string;
  readonly startedAt: number;
  readonly failedFiles?: number;
  readonly currentSubTransferId?: number | null;
}

const session = (sessionId: string): SideTarget => ({ kind: 'session', sessionId });

export function transferSource(t: Pick<TransferRecord, 'direction' | 'sessionId'>): SideTarget {
  return t.direction === 'upload' ? LOCAL : session(t.sessionId);
}

/** Where a transfer writes; host copies write on their own session. */
export function transferDest(t: Pick<TransferRecord, 'direction' | 'sessionId' | 'destSessionId'>): SideTarget {
  if (t.direction === 'download') return LOCAL;
  if (t.direction === 'crossHost') return session(t.destSessionId ?? t.sessionId);
  return session(t.sessionId);
}

export function folderSource(f: Pick<FolderView, 'direction' | 'sessionId'>): SideTarget {
  return f.direction === 'upload' ? LOCAL : session(f.sessionId);
}

export function folderDest(f: Pick<FolderView, 'direction' | 'sessionId'>): SideTarget {
  return f.direction === 'upload' ? session(f.sessionId) : LOCAL;
}

function trimSeparators(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, '');
  return trimmed === '' ? path : trimmed;
}

function sameFolder(a: string, b: string): boolean {
  return trimSeparators(a) === trimSeparators(b);
}

const activeState = (state: string) => state !== 'completed' && state !== 'failed' && state !== 'cancelled';

/** The names in `folder` of `target` that an active transfer reads or writes. */
export function busyNames(
  target: SideTarget,
  folder: string,
  transfers: readonly TransferRecord[],
  folders: readonly FolderView[]
): Set<string> {
  const key = targetKey(target);
  const out = new Set<string>();
  const consider = (side: SideTarget, path: string) => {
    if (targetKey(side) === key && sameFolder(parentPath(path), folder)) out.add(baseName(path));
  };
  for (const t of transfers) {
    if (!activeState(t.state)) continue;
    consider(transferSource(t), t.srcPath);
    consider(transferDest(t), t.destPath);
  }
  for (const f of folders) {
    if (activeState(f.state) && targetKey(folderSource(f)) === key && sameFolder(parentPath(f.rootSrc), folder)) {
      out.add(f.rootName);
    }
  }
  return out;
}

/** Newest first; ties go to the higher id. */
export function newestFirst<T extends { startedAt: number; id: number }>(list: readonly T[]): T[] {
  return [...list].sort((a, b) => b.startedAt - a.startedAt || b.id - a.id);
}

/** The transfers that are not the current file of a folder transfer (the folder row stands for those). */
export function standaloneTransfers(transfers: readonly TransferRecord[], folders: readonly FolderView[]): TransferRecord[] {
  const current = new Set(folders.map((f) => f.currentSubTransferId).filter((id): id is number => typeof id === 'number'));
  return transfers.filter((t) => !current.has(t.id));
}

/** "Send 3 selected items to the other pane" / "Send the selected item to the other pane". */
export function sendTitleKey(count: number): { key: string; values?: { count: number } } {
  return count > 1 ? { key: 'file_pane.send_many_title', values: { count } } : { key: 'file_pane.send_one_title' };
}

/** Why an entry of a cut folder stays where it was. */
export type KeptReason = 'hidden' | 'link' | 'special' | 'unreadable' | 'not_copied';

export interface KeptEntry {
  /** Below the cut folder, "/" between parts; "" for the folder itself. */
  relPath: string;
  reason: KeptReason;
}

/** The source folder as listed again once its transfer ended (hidden entries included). */
export interface SourceListing {
  entries: readonly RecursiveDirEntry[];
  /** Relative paths of the folders and entries the listing could not read. */
  unreadable: readonly string[];
  /** The listing stopped before the end: what it left out cannot be vouched for. */
  truncated: boolean;
}

export interface FolderCutPlan {
  /** Every entry in the folder was copied completely: the whole folder may go. */
  removeFolder: boolean;
  /** Otherwise the files that were copied completely, to delete one by one. */
  remove: string[];
  /** What stays and why, an entry inside a kept folder not repeated. */
  kept: KeptEntry[];
}

const hiddenPart = (rel: string) => rel.split('/').findIndex((part) => part.startsWith('.'));

/**
 * What a cut of a folder may delete at its source once its transfer ended. `copied` holds the
 * source paths copied completely (the folders made on the other side and the files sent whole);
 * `listing` is the source as it is now. The folder goes whole only when every entry it holds now
 * is one of those; otherwise only the copied files go, and the folder with everything else stays.
 */
export function planFolderCut(rootSrc: string, copied: readonly string[], listing: SourceListing): FolderCutPlan {
  const done = new Set(copied);
  const kept: KeptEntry[] = [];
  const remove: string[] = [];
  const keptFolders: string[] = [];
  const insideKept = (rel: string) => keptFolders.some((f) => f === '' || rel === f || rel.startsWith(`${f}/`));
  const keep = (relPath: string, reason: KeptReason, folder: boolean) => {
    if (insideKept(relPath)) return;
    kept.push({ relPath, reason });
    if (folder) keptFolders.push(relPath);
  };

  for (const rel of listing.unreadable) keep(rel, 'unreadable', true);
  for (const e of listing.entries) {
    if (e.rel_path === '') continue;
    const path = joinRelPath(rootSrc, e.rel_path);
    if ((e.kind === 'File' || e.kind === 'Directory') && done.has(path)) {
      if (e.kind === 'File') remove.push(path);
      continue;
    }
    if (e.kind === 'Symlink') keep(e.rel_path, 'link', false);
    else if (e.kind === 'Other') keep(e.rel_path, 'special', false);
    else {
      // An entry left out for being hidden stands for the hidden folder it is in, if any.
      const hidden = hiddenPart(e.rel_path);
      if (hidden >= 0) {
        const top = e.rel_path.split('/').slice(0, hidden + 1).join('/');
        keep(top, 'hidden', top !== e.rel_path || e.kind === 'Directory');
      } else keep(e.rel_path, 'not_copied', e.kind === 'Directory');
    }
  }
  const removeFolder = kept.length === 0 && !listing.truncated && done.has(rootSrc);
  return { removeFolder, remove: removeFolder ? [] : remove, kept };
}
