import { describe, expect, test } from 'vitest';
import type { DirEntryKind, RecursiveDirEntry } from '$lib/native/records';
import { planFolderCut, type KeptEntry, type SourceListing } from './dialog-rules';

const entry = (rel_path: string, kind: DirEntryKind = 'File'): RecursiveDirEntry => ({
  rel_path,
  kind,
  size: kind === 'File' ? 1 : 0,
  modified_unix_seconds: 1,
  is_hidden: (rel_path.split('/').pop() ?? '').startsWith('.'),
  is_readonly: false
});

const listing = (entries: RecursiveDirEntry[], extra: Partial<SourceListing> = {}): SourceListing => ({
  entries,
  unreadable: [],
  truncated: false,
  ...extra
});

describe('what a folder cut may delete at its source', () => {
  const ROOT = '/home/u/proj';
  const tree = [entry('', 'Directory'), entry('a.txt'), entry('sub', 'Directory'), entry('sub/b.txt')];
  const allCopied = [ROOT, `${ROOT}/sub`, `${ROOT}/a.txt`, `${ROOT}/sub/b.txt`];

  test('everything copied: the whole folder goes', () => {
    expect(planFolderCut(ROOT, allCopied, listing(tree))).toEqual({ removeFolder: true, remove: [], kept: [] });
  });

  test.each<[string, RecursiveDirEntry[], Partial<SourceListing>, readonly string[], KeptEntry[]]>([
    ['a hidden file the download left out', [entry('.secret')], {}, allCopied, [{ relPath: '.secret', reason: 'hidden' }]],
    [
      'a hidden folder stands for everything in it',
      [entry('.git', 'Directory'), entry('.git/HEAD'), entry('.git/objects', 'Directory'), entry('.git/objects/x')],
      {},
      allCopied,
      [{ relPath: '.git', reason: 'hidden' }]
    ],
    ['a link', [entry('sub/link', 'Symlink')], {}, allCopied, [{ relPath: 'sub/link', reason: 'link' }]],
    ['a special file', [entry('fifo', 'Other')], {}, allCopied, [{ relPath: 'fifo', reason: 'special' }]],
    ['a folder that could not be read', [], { unreadable: ['locked'] }, allCopied, [{ relPath: 'locked', reason: 'unreadable' }]],
    ['a file added after the copy', [entry('sub/new.txt')], {}, allCopied, [{ relPath: 'sub/new.txt', reason: 'not_copied' }]],
    [
      'a file whose copy failed',
      [],
      {},
      allCopied.filter((p) => !p.endsWith('b.txt')),
      [{ relPath: 'sub/b.txt', reason: 'not_copied' }]
    ]
  ])('%s: the folder stays, the copied files go, the rest stays', (_n, more, extra, copied, kept) => {
    const plan = planFolderCut(ROOT, copied, listing([...tree, ...more], extra));
    expect(plan.removeFolder).toBe(false);
    expect(plan.kept).toEqual(kept);
    expect(plan.remove).toEqual([`${ROOT}/a.txt`, `${ROOT}/sub/b.txt`].filter((p) => copied.includes(p)));
  });

  test('a listing cut short or a root never made keeps the folder whole', () => {
    expect(planFolderCut(ROOT, allCopied, listing(tree, { truncated: true }))).toMatchObject({ removeFolder: false, kept: [] });
    expect(planFolderCut(ROOT, allCopied.slice(1), listing(tree)).removeFolder).toBe(false);
  });

  test('an unreadable root keeps everything and lists only itself', () => {
    const plan = planFolderCut(ROOT, allCopied, listing([entry('', 'Directory')], { unreadable: [''] }));
    expect(plan).toEqual({ removeFolder: false, remove: [], kept: [{ relPath: '', reason: 'unreadable' }] });
  });

  test('host paths with "\\" are matched with the separator the transfer used', () => {
    const root = 'C:\\Users\\u\\proj';
    const copied = [root, `${root}\\sub`, `${root}\\a.txt`, `${root}\\sub\\b.txt`];
    expect(planFolderCut(root, copied, listing(tree)).removeFolder).toBe(true);
    const plan = planFolderCut(root, copied, listing([...tree, entry('sub/.env')]));
    expect(plan).toEqual({
      removeFolder: false,
      remove: [`${root}\\a.txt`, `${root}\\sub\\b.txt`],
      kept: [{ relPath: 'sub/.env', reason: 'hidden' }]
    });
  });
});
