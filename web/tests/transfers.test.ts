// The transfer engine in the page: the fake bridge plays the hosts of open sessions and this
// computer's disk, and every byte crosses the bridge as it does in the application.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { TestApp, type AppPage } from './support/app';
import type { FileOp } from '$lib/native/records';
import { FakeHostFiles, HOST_HOME, LOCAL_FOLDERS, LOCAL_HOME, pattern, type ScriptedHost } from './support/fake-host-files';
import { openConnected, SESSION_EVENTS } from './support/sessions';
import { WORK_TEST, WORK_WAIT } from './support/waits';

let app: TestApp;
beforeAll(async () => {
  app = await TestApp.start();
});
afterAll(async () => {
  await app?.close();
});

const MiB = 1_048_576;
const POLL = { timeout: 15_000 };
// Megabytes cross the fake bridge as JSON arrays of numbers, as in the application; a busy machine
// needs minutes for a few of them.
const DATA_POLL = { timeout: 120_000, interval: 250 };
const DATA_TEST = { timeout: 300_000 };
const MANIFEST = `${LOCAL_FOLDERS[14]}/transfers.json`;

interface TransferView {
  id: number;
  sessionId: string;
  state: string;
  error?: string;
  transferredBytes: number;
  totalBytes: number;
}

interface FolderView {
  id: number;
  state: string;
  error?: string;
  completedFiles: number;
}

type Hooks = {
  __PV_TEST_HOOKS__: {
    transferStore: { list: TransferView[] };
    folderTransfer: { list: FolderView[] };
  };
};

/** A signed-in page with the disk and hosts installed before its first script runs. */
async function openPage(): Promise<{ a: AppPage; files: FakeHostFiles }> {
  const a = await app.open({ path: null, signedIn: true });
  a.conductor.on('GET', '/api/v1/orgs', { body: [{ id: 'o1', name: 'Acme Support' }] });
  a.conductor.on('GET', '/api/v1/orgs/o1/me/permissions', { body: { permissions: [] } });
  const files = FakeHostFiles.install(a.bridge);
  await a.page.goto(`${app.origin}/app/devices`);
  await pageReady(a);
  return { a, files };
}

/** The stores are there and the session events are listened to (sessions can be scripted). */
async function pageReady(a: AppPage): Promise<void> {
  await a.page.waitForFunction(() => (window as unknown as Partial<Hooks>).__PV_TEST_HOOKS__?.transferStore !== undefined);
  await expect.poll(() => SESSION_EVENTS.every((e) => a.bridge.listenedEvents().includes(e)), POLL).toBe(true);
}

function transfers(a: AppPage): Promise<TransferView[]> {
  return a.page.evaluate(() => (window as unknown as Hooks).__PV_TEST_HOOKS__.transferStore.list);
}

async function transfer(a: AppPage, id: number): Promise<TransferView | undefined> {
  return (await transfers(a)).find((t) => t.id === id);
}

function opsOf<K extends FileOp['kind']>(host: ScriptedHost, kind: K): Extract<FileOp, { kind: K }>[] {
  return host.ops.filter((o): o is Extract<FileOp, { kind: K }> => o.kind === kind);
}

function same(a: Uint8Array | null, b: Uint8Array): boolean {
  return a !== null && a.length === b.length && a.every((v, i) => v === b[i]);
}

describe('single files', () => {
  test('an upload and a download of a few MiB, with acknowledgements and credit', DATA_TEST, async () => {
    const { a, files } = await openPage();
    try {
      const sid = await openConnected(a, 'dev-1', 'Front desk');
      const host = files.host(sid);
      const up = pattern(2 * MiB + 11, 1);
      files.local.writeFile(`${LOCAL_HOME}/up.bin`, up);
      const upId = await a.store<number>('transferStore', 'startUpload', sid, `${LOCAL_HOME}/up.bin`, `${HOST_HOME}/up.bin`, 'up.bin', up.length, 1_700_000_000);
      await expect.poll(async () => (await transfer(a, upId))?.state, DATA_POLL).toBe('completed');
      expect(host.chunks.map((c) => [c.offset, c.length])).toEqual([
        [0, MiB],
        [MiB, MiB],
        [2 * MiB, 11]
      ]);
      expect(same(host.fs.readFile(`${HOST_HOME}/up.bin`), up)).toBe(true);

      const down = pattern(2 * MiB + 5, 2);
      host.fs.writeFile(`${HOST_HOME}/down.bin`, down);
      files.local.writeFile(`${LOCAL_HOME}/Downloads/down.bin`, 'older copy');
      const downId = await a.store<number>('transferStore', 'startDownload', sid, `${HOST_HOME}/down.bin`, `${LOCAL_HOME}/Downloads/down.bin`);
      await expect.poll(async () => (await transfer(a, downId))?.state, DATA_POLL).toBe('completed');
      expect(same(files.local.readFile(`${LOCAL_HOME}/Downloads/down.bin`), down)).toBe(true);
      expect(files.local.exists(`${LOCAL_HOME}/Downloads/down.bin.partial`)).toBe(false);
      expect(host.credits.filter((c) => c.transferId === downId).map((c) => c.bytes)).toEqual([MiB, MiB, 5]);
      expect(await transfer(a, downId)).toMatchObject({ totalBytes: down.length, transferredBytes: down.length });
    } finally {
      files.stop();
      await a.close();
    }
  });

  test('pause and resume, then cancel, of a download', async () => {
    const { a, files } = await openPage();
    try {
      const sid = await openConnected(a, 'dev-1', 'Front desk');
      const host = files.host(sid);
      host.sending = false;
      host.fs.writeFile(`${HOST_HOME}/f`, pattern(4000));
      const id = await a.store<number>('transferStore', 'startDownload', sid, `${HOST_HOME}/f`, `${LOCAL_HOME}/f`);
      await host.chunk(id, 0, pattern(4000).subarray(0, 1000), false);
      await expect.poll(() => host.credits.length, POLL).toBe(1);
      await a.store('transferStore', 'pause', id);
      await host.chunk(id, 1000, pattern(4000).subarray(1000, 2000), false);
      await expect.poll(async () => (await transfer(a, id))?.transferredBytes, POLL).toBe(2000);
      expect(host.credits).toHaveLength(1);
      await a.store('transferStore', 'resume', id);
      expect(host.credits.at(-1)).toEqual({ transferId: id, bytes: 8 * MiB });
      expect((await transfer(a, id))?.state).toBe('running');

      await a.store('transferStore', 'cancel', id);
      expect((await transfer(a, id))?.state).toBe('cancelled');
      expect(files.local.exists(`${LOCAL_HOME}/f.partial`)).toBe(false);
      expect(host.ops.at(-1)).toEqual({ kind: 'CancelTransfer', transfer_id: id });
    } finally {
      files.stop();
      await a.close();
    }
  });

  test('from one host to another', DATA_TEST, async () => {
    const { a, files } = await openPage();
    try {
      const src = await openConnected(a, 'dev-1', 'Front desk');
      const dest = await openConnected(a, 'dev-2', 'Back office');
      const content = pattern(MiB + 77, 4);
      files.host(src).fs.writeFile(`${HOST_HOME}/a.iso`, content);
      const destHost = files.host(dest);
      const id = await a.store<number>('transferStore', 'startCrossHost', src, `${HOST_HOME}/a.iso`, dest, `${HOST_HOME}/in/a.iso`);
      await expect.poll(async () => (await transfer(a, id))?.state, DATA_POLL).toBe('completed');
      expect(same(destHost.fs.readFile(`${HOST_HOME}/in/a.iso`), content)).toBe(true);
      expect(destHost.ops.find((o) => o.kind === 'StartUpload')).toMatchObject({ transfer_id: id + 1, total_size: content.length });
    } finally {
      files.stop();
      await a.close();
    }
  });
});

describe('folders', () => {
  test('a folder with nested entries goes up and comes back down', WORK_TEST, async () => {
    const { a, files } = await openPage();
    try {
      const sid = await openConnected(a, 'dev-1', 'Front desk');
      const host = files.host(sid);
      files.local.writeFile(`${LOCAL_HOME}/proj/readme.md`, 'hello');
      files.local.writeFile(`${LOCAL_HOME}/proj/src/lib/util.c`, pattern(9000, 3));
      files.local.mkdirp(`${LOCAL_HOME}/proj/empty`);
      const up = await a.store<number>('folderTransfer', 'startFolderUpload', sid, `${LOCAL_HOME}/proj`, HOST_HOME);
      await expect
        .poll(() => a.page.evaluate((id) => (window as unknown as Hooks).__PV_TEST_HOOKS__.folderTransfer.list.find((f) => f.id === id)?.state, up), WORK_WAIT)
        .toBe('completed');
      expect(host.fs.readText(`${HOST_HOME}/proj/readme.md`)).toBe('hello');
      expect(same(host.fs.readFile(`${HOST_HOME}/proj/src/lib/util.c`), pattern(9000, 3))).toBe(true);
      expect(host.fs.exists(`${HOST_HOME}/proj/empty`)).toBe(true);

      files.local.mkdirp(`${LOCAL_HOME}/back`);
      const down = await a.store<number>('folderTransfer', 'startFolderDownload', sid, `${HOST_HOME}/proj`, `${LOCAL_HOME}/back`);
      await expect
        .poll(() => a.page.evaluate((id) => (window as unknown as Hooks).__PV_TEST_HOOKS__.folderTransfer.list.find((f) => f.id === id)?.state, down), WORK_WAIT)
        .toBe('completed');
      expect(files.local.below(`${LOCAL_HOME}/back`)).toEqual([
        `${LOCAL_HOME}/back/proj`,
        `${LOCAL_HOME}/back/proj/empty`,
        `${LOCAL_HOME}/back/proj/readme.md`,
        `${LOCAL_HOME}/back/proj/src`,
        `${LOCAL_HOME}/back/proj/src/lib`,
        `${LOCAL_HOME}/back/proj/src/lib/util.c`
      ]);
    } finally {
      files.stop();
      await a.close();
    }
  });
});

describe('what a host sends is checked', () => {
  test('a name that climbs out, a chunk of another session, a wrong offset and a short finish', async () => {
    const { a, files } = await openPage();
    try {
      const sid = await openConnected(a, 'dev-1', 'Front desk');
      const other = await openConnected(a, 'dev-2', 'Back office');
      const host = files.host(sid);
      const stranger = files.host(other);

      host.override('ListDirRecursive', () => ({
        kind: 'ListDirRecursive',
        path: `${HOST_HOME}/proj`,
        truncated: false,
        entries: [{ rel_path: '../x', kind: 'File', size: 1, modified_unix_seconds: 0, is_hidden: false, is_readonly: false }]
      }));
      files.local.mkdirp(`${LOCAL_HOME}/dl`);
      const refused = await a.page.evaluate(
        async ([s, h, l]) =>
          (window as unknown as { __PV_TEST_HOOKS__: { folderTransfer: { startFolderDownload(...x: string[]): Promise<number> } } }).__PV_TEST_HOOKS__.folderTransfer
            .startFolderDownload(s!, h!, l!)
            .then(() => 'started', (e: Error) => e.message),
        [sid, `${HOST_HOME}/proj`, `${LOCAL_HOME}/dl`]
      );
      expect(refused).toBe('refused a path from the host: path leaves its folder: "../x"');
      expect(files.local.below(`${LOCAL_HOME}/dl`)).toEqual([]);
      expect(files.local.exists(`${LOCAL_HOME}/x`)).toBe(false);

      host.sending = false;
      host.fs.writeFile(`${HOST_HOME}/f`, pattern(1000));
      host.fs.writeFile(`${HOST_HOME}/g`, pattern(1000));
      const f = await a.store<number>('transferStore', 'startDownload', sid, `${HOST_HOME}/f`, `${LOCAL_HOME}/f`);
      const g = await a.store<number>('transferStore', 'startDownload', sid, `${HOST_HOME}/g`, `${LOCAL_HOME}/g`);

      await stranger.chunk(f, 0, pattern(1000, 66), true);
      await host.chunk(f, 0, pattern(1000).subarray(0, 100), false);
      await host.chunk(f, 300, pattern(1000).subarray(300, 400), false);
      await expect.poll(async () => (await transfer(a, f))?.error, POLL).toBe('chunk at offset 300 does not follow the 100 bytes written');
      expect((await transfer(a, f))?.state).toBe('failed');
      expect(files.local.readFile(`${LOCAL_HOME}/f.partial`)?.length).toBe(100);

      await host.chunk(g, 0, pattern(1000).subarray(0, 600), true);
      await expect.poll(async () => (await transfer(a, g))?.error, POLL).toBe('download ended at 600 of 1000 bytes');
      expect(files.local.exists(`${LOCAL_HOME}/g`)).toBe(false);
    } finally {
      files.stop();
      await a.close();
    }
  });
});

describe('resumption', () => {
  test('a reconnection pauses a download and resumes it from the partial file', async () => {
    const { a, files } = await openPage();
    try {
      const sid = await openConnected(a, 'dev-1', 'Front desk');
      const host = files.host(sid);
      host.sending = false;
      const content = pattern(5000, 9);
      host.fs.writeFile(`${HOST_HOME}/f`, content);
      const id = await a.store<number>('transferStore', 'startDownload', sid, `${HOST_HOME}/f`, `${LOCAL_HOME}/f`);
      await host.chunk(id, 0, content.subarray(0, 1200), false);
      await expect.poll(async () => (await transfer(a, id))?.transferredBytes, POLL).toBe(1200);

      await a.bridge.session(sid).reconnecting(60);
      host.dropTransfers();
      await expect
        .poll(async () => (await transfer(a, id))?.error, POLL)
        .toBe('Session disconnected — click Resume to retry');
      expect((await transfer(a, id))?.state).toBe('paused');

      host.sending = true;
      await a.bridge.session(sid).connect();
      await expect.poll(async () => (await transfer(a, id))?.state, WORK_WAIT).toBe('completed');
      expect(opsOf(host, 'StartDownload').map((o) => o.resume_from_offset)).toEqual([null, 1200]);
      expect(same(files.local.readFile(`${LOCAL_HOME}/f`), content)).toBe(true);
    } finally {
      files.stop();
      await a.close();
    }
  });

  test('after a restart the manifest brings an upload back; a session to its device resumes it; the manifest is never half-written', DATA_TEST, async () => {
    const { a, files } = await openPage();
    try {
      const sid = await openConnected(a, 'dev-1', 'Front desk');
      const host = files.host(sid);
      host.autoAck = false;
      const content = pattern(2 * MiB + 100, 5);
      files.local.writeFile(`${LOCAL_HOME}/big.bin`, content);
      const id = await a.store<number>('transferStore', 'startUpload', sid, `${LOCAL_HOME}/big.bin`, `${HOST_HOME}/big.bin`, 'big.bin', content.length, 1_650_000_000);
      await expect.poll(() => host.chunks.length, DATA_POLL).toBe(3);
      await host.ack(id, MiB);
      await expect.poll(() => files.local.readText(MANIFEST) ?? '', POLL).toContain(`"transferredBytes":${MiB}`);
      // Every manifest write went to a temporary file renamed over the manifest.
      const writes = files.local.log.filter((l) => l.cmd === 'write_text_file').map((l) => l.path);
      expect(new Set(writes)).toEqual(new Set([`${MANIFEST}.tmp`]));

      // A write that dies half-way leaves the manifest as it was.
      const before = files.local.readText(MANIFEST);
      files.local.tearNextTextWrite('transfers.json.tmp');
      await a.store('transferStore', 'flushManifest');
      expect(files.local.readText(MANIFEST)).toBe(before);

      const kept = host.uploads.get(id)!;
      host.dropTransfers();
      host.partials.set(`${HOST_HOME}/big.bin`, kept.data.slice(0, MiB));
      await a.page.reload();
      await pageReady(a);
      await expect
        .poll(async () => (await transfers(a)).map((t) => [t.id, t.state, t.error, t.transferredBytes]), POLL)
        .toEqual([[id, 'paused', 'Restored from previous session — click Resume', MiB]]);

      const again = await openConnected(a, 'dev-1', 'Front desk');
      const back = files.host(again);
      back.partials.set(`${HOST_HOME}/big.bin`, kept.data.slice(0, MiB));
      await expect.poll(async () => (await transfer(a, id))?.state, DATA_POLL).toBe('completed');
      expect((await transfer(a, id))?.sessionId).toBe(again);
      expect(back.ops.find((o) => o.kind === 'StartUpload')).toMatchObject({ resume_from_offset: MiB, mtime_unix_seconds: 1_650_000_000 });
      expect(back.chunks.map((c) => c.offset)).toEqual([MiB, 2 * MiB]);
      expect(same(back.fs.readFile(`${HOST_HOME}/big.bin`), content)).toBe(true);
      await expect.poll(() => JSON.parse(files.local.readText(MANIFEST) ?? '{}').entries, POLL).toEqual([]);
    } finally {
      files.stop();
      await a.close();
    }
  });
});
