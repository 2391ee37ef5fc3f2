// Folder transfers against a scripted host and the in-memory disk, in Node.

import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { pattern } from '../../../tests/support/fake-host-files';
import { makeRig, type Rig } from '../../../tests/support/transfer-rig.svelte';
import { TRUNCATED_MESSAGE, walkLocal, type FolderTransferRecord } from './folder-transfer.svelte';

const WAIT = { timeout: 8000, interval: 10 };
vi.setConfig({ testTimeout: 30_000 });

let rig: Rig;

beforeEach(() => {
  rig = makeRig();
  rig.sessions.add('s1', 'connected', 'dev-1');
  for (const method of ['log', 'info', 'debug', 'warn', 'error'] as const) vi.spyOn(console, method).mockImplementation(() => {});
});

afterEach(() => {
  rig.dispose();
  vi.restoreAllMocks();
});

function folder(id: number): FolderTransferRecord {
  const f = rig.folders.get(id);
  if (!f) throw new Error(`no folder ${id}`);
  return f;
}

async function until(id: number, state: FolderTransferRecord['state']): Promise<FolderTransferRecord> {
  await vi.waitFor(() => expect(folder(id).state).toBe(state), WAIT);
  return folder(id);
}

describe('the local walk', () => {
  test('depth first, a folder before its contents, names in order, links listed but not followed', async () => {
    const disk = rig.files.local;
    disk.writeFile('/w/data/b.txt', 'bb');
    disk.writeFile('/w/data/a/deep/x.bin', pattern(5));
    disk.writeFile('/w/data/.hidden', 'h');
    disk.mkdirp('/w/data/empty');
    disk.symlink('/w/data/link', '/etc');
    const reports: number[] = [];
    const entries = await walkLocal(rig.bridge.localFiles(), '/w/data', (n) => reports.push(n));
    expect(entries.map((e) => [e.rel_path, e.kind, e.size, e.is_hidden])).toEqual([
      ['', 'Directory', 0, false],
      ['.hidden', 'File', 1, true],
      ['a', 'Directory', 0, false],
      ['b.txt', 'File', 2, false],
      ['empty', 'Directory', 0, false],
      ['link', 'Symlink', 0, false],
      ['a/deep', 'Directory', 0, false],
      ['a/deep/x.bin', 'File', 5, false]
    ]);
    expect(reports.at(-1)).toBe(entries.length);
  });
});

describe('uploading a folder', () => {
  test('the folders are made first, then each file goes to its place; links are not sent', async () => {
    const host = rig.files.host('s1');
    const disk = rig.files.local;
    disk.writeFile('/w/data/top.txt', 'top');
    disk.writeFile('/w/data/sub/a.txt', pattern(3000, 1));
    disk.writeFile('/w/data/sub/inner/b.bin', pattern(70_000, 2));
    disk.symlink('/w/data/sub/link', '/etc/passwd');
    host.fs.mkdirp('/home/host/in');

    const id = await rig.folders.startFolderUpload('s1', '/w/data', '/home/host/in');
    const done = await until(id, 'completed');
    expect(done).toMatchObject({
      rootName: 'data',
      rootDest: '/home/host/in/data',
      totalFiles: 3,
      completedFiles: 3,
      failedFiles: 0,
      totalBytes: 3 + 3000 + 70_000,
      transferredBytes: 3 + 3000 + 70_000,
      currentFileName: ''
    });
    const kinds = host.ops.map((o) => o.kind);
    expect(kinds.indexOf('StartUpload')).toBeGreaterThan(kinds.lastIndexOf('MakeDir'));
    expect(host.ops.filter((o) => o.kind === 'MakeDir').map((o) => o.path)).toEqual([
      '/home/host/in/data',
      '/home/host/in/data/sub',
      '/home/host/in/data/sub/inner'
    ]);
    expect(host.fs.readText('/home/host/in/data/top.txt')).toBe('top');
    expect(host.fs.readFile('/home/host/in/data/sub/inner/b.bin')).toEqual(pattern(70_000, 2));
    expect(host.fs.exists('/home/host/in/data/sub/link')).toBe(false);
    // The folders made, then the files sent whole; the link is in neither.
    expect(done.completedSources).toEqual([
      '/w/data',
      '/w/data/sub',
      '/w/data/sub/inner',
      '/w/data/top.txt',
      '/w/data/sub/a.txt',
      '/w/data/sub/inner/b.bin'
    ]);
  });

  test('an empty folder makes its root on the host and completes with no files; an existing folder is fine', async () => {
    const host = rig.files.host('s1');
    rig.files.local.mkdirp('/w/empty');
    host.fs.mkdirp('/home/host/in/empty');
    const id = await rig.folders.startFolderUpload('s1', '/w/empty', '/home/host/in');
    expect(await until(id, 'completed')).toMatchObject({ totalFiles: 0, completedFiles: 0 });
    expect(host.ops.map((o) => o.kind)).toEqual(['MakeDir']);
  });

  test('a folder the host refuses to make fails the whole transfer before any file', async () => {
    const host = rig.files.host('s1');
    host.override('MakeDir', () => ({ kind: 'Error', code: 'PermissionDenied', message: 'no write access' }));
    rig.files.local.writeFile('/w/data/a', 'a');
    await expect(rig.folders.startFolderUpload('s1', '/w/data', '/ro')).rejects.toThrow('no write access');
    expect(rig.folders.list[0]).toMatchObject({ state: 'failed', error: 'no write access' });
    expect(host.ops.some((o) => o.kind === 'StartUpload')).toBe(false);
  });

  test('cancelling while a file is sent cancels that file and stops the folder', async () => {
    const host = rig.files.host('s1');
    host.autoAck = false;
    rig.files.local.writeFile('/w/data/a', pattern(1000));
    rig.files.local.writeFile('/w/data/b', pattern(1000));
    const id = await rig.folders.startFolderUpload('s1', '/w/data', '/home/host');
    await vi.waitFor(() => expect(host.chunks).toHaveLength(1), WAIT);
    const sub = folder(id).currentSubTransferId!;
    await rig.folders.cancel(id);
    expect(folder(id)).toMatchObject({ state: 'cancelled', pendingFiles: [] });
    expect(rig.engine.get(sub)?.state).toBe('cancelled');
    expect(host.ops.filter((o) => o.kind === 'StartUpload')).toHaveLength(1);
  });

  test('a failed file fails the folder with its error and drops the rest; completed files stay listed for a cut', async () => {
    const host = rig.files.host('s1');
    rig.files.local.writeFile('/w/data/a', 'aa');
    rig.files.local.writeFile('/w/data/b', 'bb');
    rig.files.local.writeFile('/w/data/c', 'cc');
    let starts = 0;
    host.override('StartUpload', () => (++starts === 2 ? { kind: 'Error', code: 'Other', message: 'disk full' } : undefined));
    const id = await rig.folders.startFolderUpload('s1', '/w/data', '/home/host');
    const failed = await until(id, 'failed');
    expect(failed).toMatchObject({ error: 'disk full', completedFiles: 1, failedFiles: 1, pendingFiles: [] });
    expect(failed.completedSources).toEqual(['/w/data', '/w/data/a']);
  });
});

describe('downloading a folder', () => {
  test('the host tree is recreated locally, the root included, and every file lands inside it', async () => {
    const host = rig.files.host('s1');
    host.fs.writeFile('/home/host/proj/readme.md', 'hello');
    host.fs.writeFile('/home/host/proj/src/main.c', pattern(5000, 3));
    host.fs.mkdirp('/home/host/proj/src/empty');
    rig.files.local.mkdirp('/dl');
    const id = await rig.folders.startFolderDownload('s1', '/home/host/proj', '/dl');
    const done = await until(id, 'completed');
    expect(done).toMatchObject({ rootDest: '/dl/proj', totalFiles: 2, completedFiles: 2 });
    expect(rig.files.local.readText('/dl/proj/readme.md')).toBe('hello');
    expect(rig.files.local.readFile('/dl/proj/src/main.c')).toEqual(pattern(5000, 3));
    expect(rig.files.local.exists('/dl/proj/src/empty')).toBe(true);
  });

  test.each([
    ['a name that climbs out', '../escape.txt'],
    ['an absolute path', '/etc/cron.d/job'],
    ['a path through ".."', 'sub/../../escape.txt'],
    ['a NUL', 'a\0b'],
    ['an empty part', 'sub//x']
  ])('a listing with %s is refused before anything is made', async (_n, badPath) => {
    const host = rig.files.host('s1');
    host.fs.writeFile('/home/host/proj/ok.txt', 'ok');
    host.override('ListDirRecursive', () => ({
      kind: 'ListDirRecursive',
      path: '/home/host/proj',
      truncated: false,
      entries: [
        { rel_path: 'ok.txt', kind: 'File', size: 2, modified_unix_seconds: 0, is_hidden: false, is_readonly: false },
        { rel_path: badPath, kind: 'File', size: 2, modified_unix_seconds: 0, is_hidden: false, is_readonly: false }
      ]
    }));
    rig.files.local.mkdirp('/dl');
    await expect(rig.folders.startFolderDownload('s1', '/home/host/proj', '/dl')).rejects.toThrow('refused a path from the host');
    expect(rig.folders.list[0]?.state).toBe('failed');
    expect(rig.files.local.below('/dl')).toEqual([]);
    expect(rig.files.local.below('/').filter((p) => p.includes('escape') || p.includes('cron'))).toEqual([]);
    expect(host.ops.some((o) => o.kind === 'StartDownload')).toBe(false);
  });

  test('a truncated listing fails at once with its advice', async () => {
    const host = rig.files.host('s1');
    host.override('ListDirRecursive', () => ({ kind: 'ListDirRecursive', path: '/x', entries: [], truncated: true }));
    await expect(rig.folders.startFolderDownload('s1', '/home/host/huge', '/dl')).rejects.toThrow(TRUNCATED_MESSAGE);
    expect(rig.folders.list[0]).toMatchObject({ state: 'failed', error: TRUNCATED_MESSAGE });
    expect(rig.files.local.exists('/dl/huge')).toBe(false);
  });
});
