// A file pane's cursor and keys without a page: what each key and click selects, where the cursor
// goes, and what the pane is asked to do.

import { beforeEach, describe, expect, test, vi } from 'vitest';
import type { DirEntry } from '$lib/native/records';
import { PaneCursor, type KeyLike, type PaneKeyHost } from './file-pane.svelte';

function entry(name: string, kind: DirEntry['kind'] = 'File'): DirEntry {
  return { name, kind, size: 0, modified_unix_seconds: 0, is_hidden: false, is_readonly: false };
}

// As the pane shows them: folders first.
const ROWS = [entry('docs', 'Directory'), entry('link', 'Symlink'), entry('alpha.txt'), entry('beta.txt'), entry('bravo.txt')];

let selected: Set<string>;
let calls: string[];
let now: number;
let open: boolean;
let pasteable: boolean;
let parentRow: boolean;
let keys: PaneCursor;

beforeEach(() => {
  selected = new Set();
  calls = [];
  now = 1000;
  open = false;
  pasteable = false;
  parentRow = true;
  const ask =
    (name: string) =>
    (...args: unknown[]) =>
      void calls.push(args.length ? `${name} ${JSON.stringify(args)}` : name);
  const names = (entries: DirEntry[]) => entries.map((e) => e.name);
  const host: PaneKeyHost = {
    rows: () => ROWS,
    firstRow: () => (parentRow ? -1 : 0),
    selected: () => selected,
    actionable: () => ROWS.filter((r) => selected.has(r.name) && r.kind !== 'Symlink'),
    canPaste: () => pasteable,
    select: (picked) => void (selected = new Set(picked)),
    scrollToRow: () => {},
    switchPane: ask('switchPane'),
    dismiss: () => {
      calls.push('dismiss');
      return open;
    },
    goUp: ask('goUp'),
    goHistory: ask('goHistory'),
    refresh: ask('refresh'),
    openNewDir: ask('openNewDir'),
    openEntry: (e) => ask('openEntry')(e.name),
    startRename: (e) => ask('startRename')(e?.name ?? null),
    action: (entries) => ask('action')(names(entries)),
    askDelete: (entries) => ask('askDelete')(names(entries)),
    clipboard: (entries, mode) => ask('clipboard')(names(entries), mode),
    paste: ask('paste'),
    now: () => now
  };
  keys = new PaneCursor(host);
});

function press(key: string, mods: Partial<Pick<KeyLike, 'ctrlKey' | 'shiftKey' | 'altKey' | 'metaKey'>> = {}) {
  const preventDefault = vi.fn();
  keys.onKey({ key, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, target: null, preventDefault, ...mods });
  return preventDefault;
}

const sel = () => [...selected];

describe('keys that ask the pane', () => {
  test.each([
    ['Tab', {}, ['switchPane']],
    ['Backspace', {}, ['goUp']],
    ['ArrowUp', { altKey: true }, ['goUp']],
    ['ArrowLeft', { altKey: true }, ['goHistory [-1]']],
    ['ArrowRight', { altKey: true }, ['goHistory [1]']],
    ['r', { ctrlKey: true }, ['refresh']],
    ['N', { ctrlKey: true, shiftKey: true }, ['openNewDir']],
    ['Delete', {}, ['askDelete [["alpha.txt"]]']],
    ['F2', {}, ['startRename ["docs"]']],
    ['c', { ctrlKey: true }, ['clipboard [["alpha.txt"],"copy"]']],
    ['x', { metaKey: true }, ['clipboard [["alpha.txt"],"cut"]']],
    ['v', { ctrlKey: true }, []]
  ])('%s %j', (key, mods, asked) => {
    selected = new Set(['alpha.txt']);
    keys.click(0, { shiftKey: false, ctrlKey: false, metaKey: false });
    selected = new Set(['alpha.txt']);
    expect(press(key, mods)).toHaveBeenCalled();
    expect(calls).toEqual(asked);
  });

  test('paste is asked for only when the pane can paste', () => {
    pasteable = true;
    press('v', { ctrlKey: true });
    expect(calls).toEqual(['paste']);
  });

  test('F5 sends the selection, or else the row under the cursor when it can be sent', () => {
    keys.click(2, { shiftKey: false, ctrlKey: false, metaKey: false });
    keys.click(3, { shiftKey: true, ctrlKey: false, metaKey: false });
    press('F5');
    selected = new Set();
    press('F5');
    keys.click(1, { shiftKey: false, ctrlKey: false, metaKey: false });
    selected = new Set();
    press('F5');
    expect(calls).toEqual(['action [["alpha.txt","beta.txt"]]', 'action [["beta.txt"]]']);
  });

  test('Enter opens the row under the cursor, or goes up from the ".." row', () => {
    press('Enter');
    expect(calls).toEqual(['openEntry ["docs"]']);
    press('ArrowUp');
    expect(keys.cursor).toBe(-1);
    press('Enter');
    expect(calls).toEqual(['openEntry ["docs"]', 'goUp']);
  });

  test('Escape closes what is open first; with nothing open it clears the selection', () => {
    selected = new Set(['docs']);
    open = true;
    press('Escape');
    expect(sel()).toEqual(['docs']);
    open = false;
    press('Escape');
    expect(sel()).toEqual([]);
  });
});

describe('cursor and selection', () => {
  test('arrows move and select; Shift extends from the anchor; Ctrl moves alone', () => {
    press('ArrowDown');
    press('ArrowDown');
    expect([keys.cursor, sel()]).toEqual([2, ['alpha.txt']]);
    press('ArrowDown', { shiftKey: true });
    press('ArrowDown', { shiftKey: true });
    expect([keys.cursor, sel()]).toEqual([4, ['alpha.txt', 'beta.txt', 'bravo.txt']]);
    press('ArrowUp', { ctrlKey: true });
    expect([keys.cursor, sel()]).toEqual([3, ['alpha.txt', 'beta.txt', 'bravo.txt']]);
    press('End');
    press('ArrowDown');
    expect([keys.cursor, sel()]).toEqual([4, ['bravo.txt']]);
  });

  test('without a parent folder the cursor stops at the first row', () => {
    parentRow = false;
    press('Home');
    press('ArrowUp');
    expect([keys.cursor, sel()]).toEqual([0, ['docs']]);
  });

  test('Ctrl+A selects every row; Space toggles the row under the cursor', () => {
    press('a', { ctrlKey: true });
    expect([keys.cursor, keys.anchor, selected.size]).toEqual([4, 0, 5]);
    press(' ');
    expect(sel()).toEqual(['docs', 'link', 'alpha.txt', 'beta.txt']);
  });

  test('clicks: a plain one selects the row, Ctrl toggles it, Shift selects the range from the anchor', () => {
    keys.click(1, { shiftKey: false, ctrlKey: false, metaKey: false });
    keys.click(3, { shiftKey: false, ctrlKey: true, metaKey: false });
    expect(sel()).toEqual(['link', 'beta.txt']);
    keys.click(4, { shiftKey: true, ctrlKey: false, metaKey: false });
    expect([keys.cursor, keys.anchor, sel()]).toEqual([4, 3, ['beta.txt', 'bravo.txt']]);
    keys.click(3, { shiftKey: false, ctrlKey: false, metaKey: true });
    expect(sel()).toEqual(['bravo.txt']);
  });

  test('the context menu on an unselected row selects it; on a selected one it keeps the selection', () => {
    keys.click(2, { shiftKey: false, ctrlKey: false, metaKey: false });
    keys.click(3, { shiftKey: true, ctrlKey: false, metaKey: false });
    expect(keys.pointAt(2)?.name).toBe('alpha.txt');
    expect(sel()).toEqual(['alpha.txt', 'beta.txt']);
    expect(keys.pointAt(0)?.name).toBe('docs');
    expect([keys.cursor, sel()]).toEqual([0, ['docs']]);
  });

  test('typing finds rows by name: quickly typed letters make one search, a pause starts anew', () => {
    press('b');
    expect([keys.cursor, sel()]).toEqual([3, ['beta.txt']]);
    now += 100;
    press('r');
    expect([keys.cursor, sel()]).toEqual([4, ['bravo.txt']]);
    now += 1000;
    press('a');
    expect([keys.cursor, sel()]).toEqual([2, ['alpha.txt']]);
  });

  test('reset puts the cursor and the anchor back on the first row', () => {
    press('End');
    keys.reset();
    expect([keys.cursor, keys.anchor]).toEqual([0, 0]);
  });
});
