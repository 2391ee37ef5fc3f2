import { describe, expect, test } from 'vitest';
import type { DirEntry } from '$lib/native/records';
import {
  checkNewName,
  formatAmount,
  formatModified,
  formatSize,
  moveCursor,
  nextSort,
  percentOf,
  rangeNames,
  renameSelection,
  sortEntries,
  typeAhead
} from './pane-rules';

function entry(name: string, kind: DirEntry['kind'] = 'File', size = 0, modified = 0): DirEntry {
  return { name, kind, size, modified_unix_seconds: modified, is_hidden: false, is_readonly: false };
}

const listing = [
  entry('beta.txt', 'File', 300, 2000),
  entry('Alpha.txt', 'File', 100, -1),
  entry('zeta', 'Directory', 0, 500),
  entry('Éclair.md', 'File', 200, 1000),
  entry('apps', 'Directory', 0, -1),
  entry('gamma.bin', 'File', 100, 3000)
];

describe('sorting', () => {
  test.each([
    ['name', 'asc', ['apps', 'zeta', 'Alpha.txt', 'beta.txt', 'Éclair.md', 'gamma.bin']],
    ['name', 'desc', ['zeta', 'apps', 'gamma.bin', 'Éclair.md', 'beta.txt', 'Alpha.txt']],
    // equal sizes fall back to the name, in the column's direction
    ['size', 'asc', ['apps', 'zeta', 'Alpha.txt', 'gamma.bin', 'Éclair.md', 'beta.txt']],
    ['size', 'desc', ['zeta', 'apps', 'beta.txt', 'Éclair.md', 'gamma.bin', 'Alpha.txt']],
    // folders first and unknown times last, whatever the direction
    ['modified', 'asc', ['zeta', 'apps', 'Éclair.md', 'beta.txt', 'gamma.bin', 'Alpha.txt']],
    ['modified', 'desc', ['zeta', 'apps', 'gamma.bin', 'beta.txt', 'Éclair.md', 'Alpha.txt']]
  ] as const)('by %s %s', (column, direction, names) => {
    expect(sortEntries(listing, column, direction).map((e) => e.name)).toEqual(names);
  });

  test('a heading click sorts ascending by a new column and turns the current one round', () => {
    expect(nextSort({ column: 'name', direction: 'asc' }, 'size')).toEqual({ column: 'size', direction: 'asc' });
    expect(nextSort({ column: 'size', direction: 'asc' }, 'size')).toEqual({ column: 'size', direction: 'desc' });
    expect(nextSort({ column: 'size', direction: 'desc' }, 'size')).toEqual({ column: 'size', direction: 'asc' });
  });
});

describe('cells', () => {
  test.each([
    [0, '0 B', '0 B'],
    [1023, '1023 B', '1023 B'],
    [1024, '1.0 KB', '1 KB'],
    [1536, '1.5 KB', '1 KB'],
    [1024 * 1024 - 1, '1024.0 KB', '1023 KB'],
    [5 * 1024 * 1024 + 512 * 1024, '5.5 MB', '5.5 MB'],
    [3 * 1024 ** 3 + 0.25 * 1024 ** 3, '3.25 GB', '3.25 GB']
  ])('%d bytes: size %s, amount %s', (bytes, size, amount) => {
    expect(formatSize(bytes)).toBe(size);
    expect(formatAmount(bytes)).toBe(amount);
  });

  test.each([
    [0, 0, 0],
    [5, 0, 0],
    [1, 3, 33],
    [2, 3, 67],
    [10, 10, 100],
    [12, 10, 100]
  ])('%d of %d is %d%%', (done, total, pct) => {
    expect(percentOf(done, total)).toBe(pct);
  });

  test('the time column: "--" when unknown, no year within the current year, the year otherwise', () => {
    const now = new Date(2026, 5, 15, 12, 0);
    expect(formatModified(-1, now, 'en-GB')).toBe('--');
    const thisYear = formatModified(new Date(2026, 2, 4, 9, 7).getTime() / 1000, now, 'en-GB');
    expect(thisYear).toMatch(/04 Mar,? 09:07/);
    expect(thisYear).not.toContain('2026');
    expect(formatModified(new Date(2024, 10, 30, 9, 7).getTime() / 1000, now, 'en-GB')).toBe('30 Nov 2024');
  });
});

describe('names', () => {
  test.each([
    ['', 'file_dialog.new_folder_required'],
    ['   ', 'file_dialog.new_folder_required'],
    ['a/b', 'file_dialog.new_folder_no_slash'],
    ['a\\b', 'file_dialog.new_folder_no_slash'],
    [' Reports ', null],
    ['.config', null]
  ])('%j → %s', (name, key) => {
    expect(checkNewName(name)).toBe(key);
  });

  test.each([
    ['report.txt', [0, 6]],
    ['archive.tar.gz', [0, 11]],
    ['.profile', [0, 8]],
    ['Makefile', [0, 8]]
  ] as const)('renaming %s preselects %j', (name, range) => {
    expect(renameSelection(name)).toEqual(range);
  });
});

describe('cursor and selection', () => {
  test.each([
    // key, from, first, last → to
    ['ArrowDown', 0, -1, 20, 1],
    ['ArrowDown', 20, -1, 20, 20],
    ['ArrowUp', 0, -1, 20, -1],
    ['ArrowUp', 0, 0, 20, 0],
    ['PageDown', 3, 0, 20, 15],
    ['PageDown', 10, 0, 20, 20],
    ['PageUp', 5, -1, 20, -1],
    ['Home', 7, -1, 20, -1],
    ['Home', 7, 0, 20, 0],
    ['End', 2, -1, 20, 20],
    ['Enter', 2, -1, 20, null]
  ] as const)('%s from %d (rows %d..%d) → %s', (key, from, first, last, to) => {
    expect(moveCursor(key, from, first, last)).toBe(to);
  });

  test('a range covers both ends in either order and never the ".." row', () => {
    const rows = ['a', 'b', 'c', 'd'].map((n) => entry(n));
    expect([...rangeNames(rows, 1, 3)]).toEqual(['b', 'c', 'd']);
    expect([...rangeNames(rows, 2, 0)]).toEqual(['a', 'b', 'c']);
    expect([...rangeNames(rows, -1, 1)]).toEqual(['a', 'b']);
  });
});

describe('type-ahead', () => {
  const rows = ['readme', 'Report.txt', 'Rust', 'archive', 'rebuild.sh'].map((n) => entry(n));

  test('letters typed quickly build one search from the cursor; a pause starts anew', () => {
    let s = typeAhead(null, 'r', 1000, rows, 0);
    expect(s.row).toBe(1); // after the cursor for a single letter
    s = typeAhead(s.search, 'e', 1500, rows, s.row!);
    expect(s.search.text).toBe('re');
    expect(s.row).toBe(1); // at the cursor for a longer text: "Report.txt" still matches
    s = typeAhead(s.search, 'b', 2100, rows, s.row!);
    expect(s.row).toBe(4);
    const fresh = typeAhead(s.search, 'a', 2100 + 701, rows, 4);
    expect(fresh.search.text).toBe('a');
    expect(fresh.row).toBe(3);
  });

  test('the search wraps round and reports no match as null', () => {
    expect(typeAhead(null, 'r', 0, rows, 4).row).toBe(0);
    expect(typeAhead(null, 'q', 0, rows, 0).row).toBeNull();
    expect(typeAhead(null, 'r', 0, [], 0).row).toBeNull();
  });
});
