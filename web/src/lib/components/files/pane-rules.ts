// The file pane's pure rules: ordering, size and time cells, cursor moves, range selection,
// type-ahead and the checks on names typed by the user. The pane component holds the state; these
// functions only compute from it, so they are tested without a page.

import type { DirEntry } from '$lib/native/records';

export type SortColumn = 'name' | 'size' | 'modified';
export type SortDirection = 'asc' | 'desc';

/** One side's view state; it belongs to the dialog and outlives the pane that shows it. */
export interface PaneState {
  path: string;
  entries: DirEntry[];
  loading: boolean;
  error: string | null;
  selected: Set<string>;
  history: string[];
  historyIndex: number;
  showHidden: boolean;
  initialised: boolean;
  sortColumn: SortColumn;
  sortDirection: SortDirection;
}

export function newPaneState(): PaneState {
  return {
    path: '',
    entries: [],
    loading: false,
    error: null,
    selected: new Set(),
    history: [],
    historyIndex: -1,
    showHidden: false,
    initialised: false,
    sortColumn: 'name',
    sortDirection: 'asc'
  };
}

const collator = new Intl.Collator(undefined, { sensitivity: 'base' });

function isFolder(e: DirEntry): boolean {
  return e.kind === 'Directory';
}

/**
 * Folders first and, for the time column, entries of unknown time last: neither rule turns round
 * with the direction, only the comparison of the column itself does.
 */
export function sortEntries(entries: readonly DirEntry[], column: SortColumn, direction: SortDirection): DirEntry[] {
  const sign = direction === 'asc' ? 1 : -1;
  const byName = (a: DirEntry, b: DirEntry) => collator.compare(a.name, b.name);
  return [...entries].sort((a, b) => {
    if (isFolder(a) !== isFolder(b)) return isFolder(a) ? -1 : 1;
    if (column === 'name') return sign * byName(a, b);
    if (column === 'size') return sign * ((a.size ?? 0) - (b.size ?? 0) || byName(a, b));
    const ua = a.modified_unix_seconds < 0;
    const ub = b.modified_unix_seconds < 0;
    if (ua !== ub) return ua ? 1 : -1;
    return sign * (a.modified_unix_seconds - b.modified_unix_seconds || byName(a, b));
  });
}

/** A heading click: another column sorts ascending, the same column turns round. */
export function nextSort(
  current: { column: SortColumn; direction: SortDirection },
  clicked: SortColumn
): { column: SortColumn; direction: SortDirection } {
  if (current.column !== clicked) return { column: clicked, direction: 'asc' };
  return { column: clicked, direction: current.direction === 'asc' ? 'desc' : 'asc' };
}

/** The size column: bytes, then kilobytes and megabytes with one decimal, gigabytes with two. */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(2)} GB`;
}

/** Transfer amounts: as the size column, but whole kilobytes. */
export function formatAmount(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 ** 2) return `${Math.floor(bytes / 1024)} KB`;
  return formatSize(bytes);
}

export function percentOf(transferred: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.min(100, Math.round((transferred / total) * 100));
}

/** The time column: "--" when unknown; month, day and time within the current year; else the date. */
export function formatModified(seconds: number, now: Date, locale?: string): string {
  if (seconds < 0) return '--';
  const d = new Date(seconds * 1000);
  if (d.getFullYear() === now.getFullYear()) {
    return d.toLocaleString(locale, { month: 'short', day: '2-digit', hour: '2-digit', minute: '2-digit' });
  }
  return d.toLocaleDateString(locale, { year: 'numeric', month: 'short', day: '2-digit' });
}

/** A name typed for a new folder or a rename: null when acceptable, else the dictionary key of the refusal. */
export function checkNewName(name: string): 'file_dialog.new_folder_required' | 'file_dialog.new_folder_no_slash' | null {
  const trimmed = name.trim();
  if (!trimmed) return 'file_dialog.new_folder_required';
  if (/[/\\]/.test(trimmed)) return 'file_dialog.new_folder_no_slash';
  return null;
}

/** What the rename field preselects: the part before the extension, unless the name starts with its only dot. */
export function renameSelection(name: string): [number, number] {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? [0, dot] : [0, name.length];
}

export function isActionable(e: DirEntry): boolean {
  return e.kind === 'File' || e.kind === 'Directory';
}

export const PAGE_ROWS = 12;

/**
 * Where a navigation key puts the cursor. Rows run from `first` (-1 when the ".." row exists,
 * else 0) to `last`; null for keys that do not move it.
 */
export function moveCursor(key: string, cursor: number, first: number, last: number): number | null {
  const clamp = (n: number) => Math.max(first, Math.min(last, n));
  switch (key) {
    case 'ArrowDown':
      return clamp(cursor + 1);
    case 'ArrowUp':
      return clamp(cursor - 1);
    case 'PageDown':
      return clamp(cursor + PAGE_ROWS);
    case 'PageUp':
      return clamp(cursor - PAGE_ROWS);
    case 'Home':
      return first;
    case 'End':
      return last;
    default:
      return null;
  }
}

/** The names of rows `a` to `b` (either order); the ".." row (-1) has no name. */
export function rangeNames(rows: readonly DirEntry[], a: number, b: number): Set<string> {
  const lo = Math.max(0, Math.min(a, b));
  const hi = Math.min(rows.length - 1, Math.max(a, b));
  const out = new Set<string>();
  for (const row of rows.slice(lo, hi + 1)) out.add(row.name);
  return out;
}

/** The selection with `name` added, or taken out when it was in. */
export function toggled(selected: ReadonlySet<string>, name: string): Set<string> {
  const next = new Set(selected);
  if (!next.delete(name)) next.add(name);
  return next;
}

export const TYPE_AHEAD_MS = 700;

export interface TypeAhead {
  text: string;
  at: number;
}

/**
 * One typed character: the search text grows when typed within 700 ms of the last, else starts
 * anew. A one-character search begins after the cursor (so repeating a letter walks the matches),
 * a longer one at the cursor; both wrap round. Gives the new search and the matching row or null.
 */
export function typeAhead(
  prev: TypeAhead | null,
  char: string,
  now: number,
  rows: readonly DirEntry[],
  cursor: number
): { search: TypeAhead; row: number | null } {
  const text = prev && now - prev.at <= TYPE_AHEAD_MS ? prev.text + char : char;
  const search = { text, at: now };
  if (rows.length === 0) return { search, row: null };
  const needle = text.toLocaleLowerCase();
  const start = text.length === 1 ? cursor + 1 : Math.max(cursor, 0);
  for (let k = 0; k < rows.length; k++) {
    const i = (((start + k) % rows.length) + rows.length) % rows.length;
    if (rows[i]?.name.toLocaleLowerCase().startsWith(needle)) return { search, row: i };
  }
  return { search, row: null };
}
