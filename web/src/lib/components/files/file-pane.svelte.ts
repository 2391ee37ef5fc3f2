// A file pane's cursor, selection anchor and keyboard: which row the keys act on, the range a
// Shift-click or Shift-arrow selects, the type-ahead search, and what each key does. The pane
// gives its rows and selection and carries out what opens, loads or asks (one object per pane).

import type { DirEntry } from '$lib/native/records';
import type { ClipboardMode } from './FilePane.svelte';
import { isActionable, moveCursor, rangeNames, toggled, typeAhead, type TypeAhead } from './pane-rules';

/** Keys typed into a text field are the field's. */
export function isTextTarget(target: EventTarget | null): boolean {
  return (
    typeof HTMLElement !== 'undefined' &&
    target instanceof HTMLElement &&
    (target.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(target.tagName))
  );
}

/** What the keys read of a keyboard event. */
export type KeyLike = Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey' | 'target' | 'preventDefault'>;

/** What the cursor and the keys read of the pane, and what they ask it to do. */
export interface PaneKeyHost {
  /** The rows as shown, sorted. */
  rows(): readonly DirEntry[];
  /** -1 when the pane shows the ".." row of a parent folder, else 0. */
  firstRow(): number;
  selected(): ReadonlySet<string>;
  /** The selected entries an action may take. */
  actionable(): DirEntry[];
  canPaste(): boolean;
  select(names: Iterable<string>): void;
  scrollToRow(i: number): void;
  /** Tab: the other pane takes the keys. */
  switchPane(): void;
  /** Escape: closes the open menu, rename or new folder bar; false when none was open. */
  dismiss(): boolean;
  goUp(): void;
  goHistory(step: -1 | 1): void;
  refresh(): void;
  openNewDir(): void;
  openEntry(entry: DirEntry): void;
  startRename(entry: DirEntry | null): void;
  action(entries: DirEntry[]): void;
  askDelete(entries: DirEntry[]): void;
  clipboard?: (entries: DirEntry[], mode: ClipboardMode) => void;
  paste?: () => void;
  now?: () => number;
}

export class PaneCursor {
  /** The row the keys act on; -1 is the ".." row. */
  cursor = $state(0);
  /** Where a range selection starts. */
  anchor = $state(0);
  #search: TypeAhead | null = null;
  readonly #host: PaneKeyHost;

  constructor(host: PaneKeyHost) {
    this.#host = host;
  }

  /** Another folder shows: back to its first row. */
  reset(): void {
    this.cursor = this.anchor = 0;
  }

  #rowAt(i: number): DirEntry | null {
    return this.#host.rows()[i] ?? null;
  }

  /** A click on row `i`: Shift selects the range from the anchor, Ctrl toggles the row. */
  click(i: number, e: Pick<MouseEvent, 'shiftKey' | 'ctrlKey' | 'metaKey'>): void {
    const host = this.#host;
    const entry = this.#rowAt(i);
    if (e.shiftKey) {
      this.cursor = i;
      host.select(rangeNames(host.rows(), this.anchor, i));
    } else if (e.ctrlKey || e.metaKey) {
      this.cursor = this.anchor = i;
      if (entry) host.select(toggled(host.selected(), entry.name));
    } else {
      this.cursor = this.anchor = i;
      host.select(entry ? [entry.name] : []);
    }
  }

  /** The context menu opened on row `i`: an unselected row becomes the selection. */
  pointAt(i: number): DirEntry | null {
    const entry = this.#rowAt(i);
    if (entry && !this.#host.selected().has(entry.name)) {
      this.cursor = this.anchor = i;
      this.#host.select([entry.name]);
    }
    return entry;
  }

  onKey(e: KeyLike): void {
    if (isTextTarget(e.target)) return;
    const host = this.#host;
    const mod = e.ctrlKey || e.metaKey;
    const key = e.key;
    const handled = (): void => e.preventDefault();

    if (key === 'Tab') {
      handled();
      host.switchPane();
      return;
    }
    if ((key === 'ArrowUp' && e.altKey) || key === 'Backspace') return (handled(), host.goUp());
    if (e.altKey && key === 'ArrowLeft') return (handled(), host.goHistory(-1));
    if (e.altKey && key === 'ArrowRight') return (handled(), host.goHistory(1));
    if (mod && !e.shiftKey && key.toLowerCase() === 'a') {
      handled();
      const rows = host.rows();
      this.anchor = 0;
      this.cursor = rows.length - 1;
      host.select(rows.map((r) => r.name));
      return;
    }
    const letter = key.toLowerCase();
    if (mod && !e.shiftKey && (letter === 'c' || letter === 'x')) {
      handled();
      const actionable = host.actionable();
      if (host.clipboard && actionable.length > 0) host.clipboard(actionable, letter === 'c' ? 'copy' : 'cut');
      return;
    }
    if (mod && !e.shiftKey && letter === 'v') {
      handled();
      if (host.canPaste()) host.paste?.();
      return;
    }
    if (mod && !e.shiftKey && letter === 'r') return (handled(), host.refresh());
    if (mod && e.shiftKey && letter === 'n') return (handled(), host.openNewDir());

    const moved = moveCursor(key, this.cursor, host.firstRow(), host.rows().length - 1);
    if (moved !== null) {
      handled();
      this.cursor = moved;
      if (e.shiftKey) host.select(rangeNames(host.rows(), this.anchor, moved));
      else if (!mod) {
        this.anchor = moved;
        const entry = this.#rowAt(moved);
        host.select(entry ? [entry.name] : []);
      }
      host.scrollToRow(moved);
      return;
    }
    if (this.#onCommandKey(key, handled)) return;
    if (key.length === 1 && !e.altKey && !mod) {
      handled();
      const found = typeAhead(this.#search, key, (host.now ?? Date.now)(), host.rows(), this.cursor);
      this.#search = found.search;
      const hit = found.row === null ? null : this.#rowAt(found.row);
      if (found.row !== null && hit) {
        this.cursor = this.anchor = found.row;
        host.select([hit.name]);
        host.scrollToRow(found.row);
      }
    }
  }

  /** Enter, Space, Escape, F2, F5 and Delete; false for any other key. */
  #onCommandKey(key: string, handled: () => void): boolean {
    const host = this.#host;
    switch (key) {
      case 'Enter': {
        handled();
        const entry = this.#rowAt(this.cursor);
        if (this.cursor === -1) host.goUp();
        else if (entry) host.openEntry(entry);
        return true;
      }
      case ' ': {
        handled();
        const entry = this.#rowAt(this.cursor);
        if (entry) host.select(toggled(host.selected(), entry.name));
        return true;
      }
      case 'Escape':
        if (!host.dismiss()) host.select([]);
        handled();
        return true;
      case 'F2':
        handled();
        host.startRename(this.#rowAt(this.cursor));
        return true;
      case 'F5': {
        handled();
        const actionable = host.actionable();
        if (actionable.length > 0) host.action(actionable);
        else {
          const entry = this.#rowAt(this.cursor);
          if (entry && isActionable(entry)) host.action([entry]);
        }
        return true;
      }
      case 'Delete':
        handled();
        host.askDelete(host.actionable());
        return true;
    }
    return false;
  }
}
