// The transfer dialog's pure rules: which side a transfer reads from and writes to, the names in a
// pane's folder that running transfers use, the order of the transfers list and the cut marks.

import { baseName, parentPath } from '$lib/transfers/paths';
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

export function cutKey(target: SideTarget, path: string): string {
  return `${targetKey(target)}|${path}`;
}

/** "Send 3 selected items to the other pane" / "Send the selected item to the other pane". */
export function sendTitleKey(count: number): { key: string; values?: { count: number } } {
  return count > 1 ? { key: 'file_pane.send_many_title', values: { count } } : { key: 'file_pane.send_one_title' };
}
