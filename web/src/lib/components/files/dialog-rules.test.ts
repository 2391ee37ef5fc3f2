import { describe, expect, test } from 'vitest';
import type { DirEntryKind } from '$lib/native/records';
import {
  planFolderCut,
  readCutSource,
  type KeptEntry,
  type ListingFailure,
  type PlainEntry,
  type PlainListings
} from './dialog-rules';

const e = (name: string, kind: DirEntryKind = 'File', is_hidden = name.startsWith('.')): PlainEntry => ({ name, kind, is_hidden });
const dir = (name: string) => e(name, 'Directory');

/** Listings by folder, "" for the cut folder itself; a text stands for a folder that could not be read. */
function listings(folders: Record<string, PlainEntry[] | string>): PlainListings {
  return new Map(
    Object.entries(folders).map(([rel, v]): [string, readonly PlainEntry[] | ListingFailure] => [
      rel,
      typeof v === 'string' ? { error: v } : v
    ])
  );
}

describe('what a folder cut may delete at its source', () => {
  const ROOT = '/home/u/proj';
  const tree = { '': [e('a.txt'), dir('sub')], sub: [e('b.txt')] };
  const allCopied = [ROOT, `${ROOT}/sub`, `${ROOT}/a.txt`, `${ROOT}/sub/b.txt`];

  test('everything copied: the whole folder goes', () => {
    expect(planFolderCut(ROOT, allCopied, listings(tree))).toEqual({ removeFolder: true, remove: [], kept: [] });
  });

  const A = `${ROOT}/a.txt`;
  const B = `${ROOT}/sub/b.txt`;
  test.each<[string, Record<string, PlainEntry[] | string>, readonly string[], KeptEntry[], string[]]>([
    ['a hidden file the download left out', { '': [...tree[''], e('.secret')] }, allCopied, [{ relPath: '.secret', reason: 'hidden' }], [A, B]],
    ['a file the host marks hidden', { sub: [e('b.txt'), e('Thumbs.db', 'File', true)] }, allCopied, [{ relPath: 'sub/Thumbs.db', reason: 'hidden' }], [A, B]],
    // Never copied, so never read: what it holds stays with it.
    ['a hidden folder stands for everything in it', { '': [...tree[''], dir('.git')], '.git': [e('HEAD')] }, allCopied, [{ relPath: '.git', reason: 'hidden' }], [A, B]],
    ['a link', { sub: [e('b.txt'), e('link', 'Symlink')] }, allCopied, [{ relPath: 'sub/link', reason: 'link' }], [A, B]],
    ['a special file', { '': [...tree[''], e('fifo', 'Other')] }, allCopied, [{ relPath: 'fifo', reason: 'special' }], [A, B]],
    ['a copied folder that could not be read', { sub: 'PermissionDenied: no' }, allCopied, [{ relPath: 'sub', reason: 'unreadable' }], [A]],
    ['a copied folder never read', { sub: undefined as unknown as string }, allCopied, [{ relPath: 'sub', reason: 'unreadable' }], [A]],
    ['a file added after the copy', { sub: [e('b.txt'), e('new.txt')] }, allCopied, [{ relPath: 'sub/new.txt', reason: 'not_copied' }], [A, B]],
    ['a file whose copy failed', {}, [ROOT, `${ROOT}/sub`, A], [{ relPath: 'sub/b.txt', reason: 'not_copied' }], [A]],
    [
      // The host's recursive listing stopped at its depth: the deepest folder and file were never listed.
      'a folder below the depth the copy was listed to',
      { sub: [e('b.txt'), dir('deep')], 'sub/deep': [e('x.txt')] },
      allCopied,
      [{ relPath: 'sub/deep', reason: 'not_copied' }],
      [A, B]
    ],
    [
      'a file below that depth in a copied folder',
      { sub: [e('b.txt'), dir('deep')], 'sub/deep': [e('x.txt'), e('y.txt')] },
      [...allCopied, `${ROOT}/sub/deep`, `${ROOT}/sub/deep/y.txt`],
      [{ relPath: 'sub/deep/x.txt', reason: 'not_copied' }],
      [A, B, `${ROOT}/sub/deep/y.txt`]
    ],
    ['a name that is no name of its folder', { sub: [e('b.txt'), dir('deep/x')] }, [...allCopied, `${ROOT}/sub/deep/x`], [{ relPath: 'sub/deep/x', reason: 'not_copied' }], [A, B]]
  ])('%s: the folder stays, the copied files go, the rest stays', (_n, changes, copied, kept, remove) => {
    expect(planFolderCut(ROOT, copied, listings({ ...tree, ...changes }))).toEqual({ removeFolder: false, remove, kept });
  });

  test('nothing uncopied is deleted however deep the tree: a chain below the listing depth keeps its file', () => {
    const depth = 70;
    const folders: Record<string, PlainEntry[]> = {};
    const copied = [ROOT];
    let rel = '';
    for (let i = 1; i <= depth; i++) {
      folders[rel] = [dir(`d${i}`)];
      rel = rel === '' ? `d${i}` : `${rel}/d${i}`;
      if (i <= 64) copied.push(`${ROOT}/${rel}`);
    }
    folders[rel] = [e('bottom.txt')];
    const plan = planFolderCut(ROOT, copied, listings(folders));
    const d65 = Array.from({ length: 65 }, (_, i) => `d${i + 1}`).join('/');
    expect(plan).toEqual({ removeFolder: false, remove: [], kept: [{ relPath: d65, reason: 'not_copied' }] });
  });

  test('a root never made on the other side stays, empty or not', () => {
    expect(planFolderCut(ROOT, [], listings({ '': [] }))).toEqual({
      removeFolder: false,
      remove: [],
      kept: [{ relPath: '', reason: 'not_copied' }]
    });
    expect(planFolderCut(ROOT, allCopied.slice(1), listings(tree)).removeFolder).toBe(false);
  });

  test('an unreadable root keeps everything and lists only itself', () => {
    expect(planFolderCut(ROOT, allCopied, listings({ '': 'NotFound: gone' }))).toEqual({
      removeFolder: false,
      remove: [],
      kept: [{ relPath: '', reason: 'unreadable' }]
    });
  });

  test('host paths with "\\" are matched with the separator the transfer used', () => {
    const root = 'C:\\Users\\u\\proj';
    const copied = [root, `${root}\\sub`, `${root}\\a.txt`, `${root}\\sub\\b.txt`];
    expect(planFolderCut(root, copied, listings(tree)).removeFolder).toBe(true);
    expect(planFolderCut(root, copied, listings({ ...tree, sub: [e('b.txt'), e('.env')] }))).toEqual({
      removeFolder: false,
      remove: [`${root}\\a.txt`, `${root}\\sub\\b.txt`],
      kept: [{ relPath: 'sub/.env', reason: 'hidden' }]
    });
  });
});

describe('reading a cut folder folder by folder', () => {
  const ROOT = '/r';
  const disk: Record<string, PlainEntry[]> = {
    '/r': [dir('a'), dir('never'), e('f')],
    '/r/a': [dir('b')],
    '/r/a/b': [e('g')],
    '/r/never': [e('h')]
  };

  test('only the copied folders are read, each once, however deep', async () => {
    const asked: string[] = [];
    const got = await readCutSource(ROOT, [ROOT, '/r/a', '/r/a/b', '/r/f'], async (path) => {
      asked.push(path);
      const found = disk[path];
      if (!found) throw new Error(`NotFound: ${path}`);
      return found;
    });
    expect(asked.sort()).toEqual(['/r', '/r/a', '/r/a/b']);
    expect([...got.keys()].sort()).toEqual(['', 'a', 'a/b']);
    expect(got.get('a/b')).toEqual([e('g')]);
  });

  test('a folder that cannot be read is recorded with its error, and the reading goes on', async () => {
    const got = await readCutSource(ROOT, [ROOT, '/r/a', '/r/never'], async (path) => {
      if (path === '/r/a') throw new Error('PermissionDenied: locked');
      return disk[path] ?? [];
    });
    expect(got.get('a')).toEqual({ error: 'PermissionDenied: locked' });
    expect(got.get('never')).toEqual([e('h')]);
  });

  test('no more reads at once than allowed, and all of a wide tree read', async () => {
    const wide = Array.from({ length: 30 }, (_, i) => `/w/d${i}`);
    let now = 0;
    let most = 0;
    const got = await readCutSource('/w', ['/w', ...wide], async (path) => {
      now++;
      most = Math.max(most, now);
      await new Promise((r) => setTimeout(r, 1));
      now--;
      return path === '/w' ? wide.map((p) => dir(p.slice(3))) : [];
    }, 4);
    expect(got.size).toBe(31);
    expect(most).toBe(4);
  });
});
