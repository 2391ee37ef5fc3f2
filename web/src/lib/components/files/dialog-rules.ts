// The transfer dialog's pure rules: which side a transfer reads from and writes to, the names in a
// pane's folder that running transfers use, the order of the transfers list and the cut marks.

import type { DirEntryKind } from '$lib/native/records';
import { baseName, hostNameProblem, joinRelPath, parentPath } from '$lib/transfers/paths';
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

/** An entry of one folder's own listing (a host's plain listing, or this computer's folder read). */
export interface PlainEntry {
  readonly name: string;
  readonly kind: DirEntryKind;
  readonly is_hidden?: boolean;
}

/** Why a folder's listing is missing. */
export interface ListingFailure {
  readonly error: string;
}

/**
 * The cut folder as it is now, one listing per folder (hidden entries included), keyed by the
 * folder's path below the cut folder ("" for the cut folder itself).
 */
export type PlainListings = ReadonlyMap<string, readonly PlainEntry[] | ListingFailure>;

export interface FolderCutPlan {
  /** Every entry in the folder was copied completely: the whole folder may go. */
  removeFolder: boolean;
  /** Otherwise the files that were copied completely, to delete one by one. */
  remove: string[];
  /** What stays and why, by path; nothing inside a kept folder is listed. */
  kept: KeptEntry[];
}

const childRel = (rel: string, name: string) => (rel === '' ? name : `${rel}/${name}`);

/** A name that could name anything but an entry of its own folder is never taken for a copied one. */
const plainName = (name: string) => hostNameProblem(name) === null;

/**
 * The folders below `rel` to read next: only the copied ones. A folder that was not copied stays
 * whole, so what it holds needs no look.
 */
function copiedFolders(rootSrc: string, rel: string, entries: readonly PlainEntry[], copied: ReadonlySet<string>): string[] {
  return entries
    .filter((e) => e.kind === 'Directory' && plainName(e.name) && copied.has(joinRelPath(rootSrc, childRel(rel, e.name))))
    .map((e) => childRel(rel, e.name));
}

/**
 * Reads the cut folder `rootSrc` folder by folder with `list` (one folder each, never a recursive
 * listing: a host may cut that short at its own depth without saying so), down every folder that
 * was copied. A folder that cannot be read is recorded as a failure; at most `atOnce` reads are
 * under way at a time.
 */
export async function readCutSource(
  rootSrc: string,
  copied: readonly string[],
  list: (path: string) => Promise<readonly PlainEntry[]>,
  atOnce = 8
): Promise<PlainListings> {
  const done = new Set(copied);
  const listings = new Map<string, readonly PlainEntry[] | ListingFailure>();
  const waiting = [''];
  const reading = new Set<Promise<void>>();
  const read = async (rel: string) => {
    try {
      const entries = await list(joinRelPath(rootSrc, rel));
      listings.set(rel, entries);
      waiting.push(...copiedFolders(rootSrc, rel, entries, done));
    } catch (err) {
      listings.set(rel, { error: err instanceof Error ? err.message : String(err) });
    }
  };
  while (waiting.length > 0 || reading.size > 0) {
    while (waiting.length > 0 && reading.size < atOnce) {
      const p: Promise<void> = read(waiting.shift()!).finally(() => reading.delete(p));
      reading.add(p);
    }
    if (reading.size > 0) await Promise.race(reading);
  }
  return listings;
}

function reasonFor(e: PlainEntry): KeptReason {
  if (e.kind === 'Symlink') return 'link';
  if (e.kind === 'Other') return 'special';
  return e.is_hidden || e.name.startsWith('.') ? 'hidden' : 'not_copied';
}

/**
 * What a cut of a folder may delete at its source once its transfer ended. `copied` holds the
 * source paths copied completely (the folders made on the other side and the files sent whole);
 * `listings` is the source as it is now, folder by folder. The folder goes whole only when every
 * entry of every folder in it is one of those; otherwise only the copied files go, and the folder
 * with everything else stays. A copied folder missing from the listings counts as unreadable, so
 * nothing is ever taken for copied without a look.
 */
export function planFolderCut(rootSrc: string, copied: readonly string[], listings: PlainListings): FolderCutPlan {
  const done = new Set(copied);
  const kept: KeptEntry[] = [];
  const remove: string[] = [];
  const visit = (rel: string) => {
    const entries = listings.get(rel);
    if (!Array.isArray(entries)) {
      kept.push({ relPath: rel, reason: 'unreadable' });
      return;
    }
    const folders = new Set(copiedFolders(rootSrc, rel, entries, done));
    for (const e of entries as readonly PlainEntry[]) {
      const entryRel = childRel(rel, e.name);
      if (folders.has(entryRel)) visit(entryRel);
      else if (e.kind === 'File' && plainName(e.name) && done.has(joinRelPath(rootSrc, entryRel))) {
        remove.push(joinRelPath(rootSrc, entryRel));
      } else kept.push({ relPath: entryRel, reason: reasonFor(e) });
    }
  };
  visit('');
  // A folder that was never made on the other side stays, even when it is empty.
  if (kept.length === 0 && !done.has(rootSrc)) kept.push({ relPath: '', reason: 'not_copied' });
  kept.sort((a, b) => (a.relPath < b.relPath ? -1 : a.relPath > b.relPath ? 1 : 0));
  remove.sort();
  const removeFolder = kept.length === 0;
  return { removeFolder, remove: removeFolder ? [] : remove, kept };
}
