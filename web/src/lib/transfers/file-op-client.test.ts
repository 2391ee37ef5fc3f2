import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { AppBridge } from '$lib/native/bridge';
import type { FileOpRequest, FileOpResult } from '$lib/native/records';
import { FileOpClient, FileOpError, NO_BRIDGE_MESSAGE, type FileOpAnswer } from './file-op-client';

/** A bridge that records `multi_file_op` calls and lets the test answer them as the host. */
class HostStub {
  readonly sent: { sessionId: string; req: FileOpRequest }[] = [];
  listener: ((p: FileOpAnswer) => void) | null = null;
  listenError: Error | null = null;
  invokeError: string | null = null;

  readonly bridge: AppBridge = {
    invoke: async <T>(cmd: string, args?: Record<string, unknown>) => {
      expect(cmd).toBe('multi_file_op');
      if (this.invokeError) throw this.invokeError;
      this.sent.push(args as unknown as { sessionId: string; req: FileOpRequest });
      return null as T;
    },
    Channel: class {} as unknown as AppBridge['Channel'],
    listen: async <T>(event: string, handler: (p: T) => void) => {
      expect(event).toBe('multi-file-op-event');
      if (this.listenError) throw this.listenError;
      this.listener = handler as unknown as (p: FileOpAnswer) => void;
      return async () => {};
    }
  };

  answer(sessionId: string, requestId: number, result: FileOpResult): void {
    this.listener?.({ session_id: sessionId, resp: { request_id: requestId, result } });
  }

  /** Waits until `n` requests have been sent. */
  async sentCount(n: number): Promise<void> {
    await vi.waitFor(() => expect(this.sent.length).toBeGreaterThanOrEqual(n), { timeout: 2000 });
  }
}

let host: HostStub;
let client: FileOpClient;

beforeEach(() => {
  host = new HostStub();
  client = new FileOpClient(async () => host.bridge);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

/** Runs pending promise work without moving the fake clock (vi.waitFor would move it). */
async function flushWithFakeTimers(): Promise<void> {
  for (let i = 0; i < 10; i++) await vi.advanceTimersByTimeAsync(0);
}

async function failure(p: Promise<unknown>): Promise<FileOpError> {
  const err = await p.then(
    () => null,
    (e: unknown) => e
  );
  expect(err).toBeInstanceOf(FileOpError);
  return err as FileOpError;
}

describe('requests and answers', () => {
  test('request numbers start at 1 and are shared by all sessions; answers complete their own call in any order', async () => {
    const a = client.getHomeDir('s-a');
    await host.sentCount(1);
    const b = client.listDir('s-b', '/data', true);
    await host.sentCount(2);
    expect(host.sent.map((s) => [s.sessionId, s.req.request_id])).toEqual([
      ['s-a', 1],
      ['s-b', 2]
    ]);
    expect(host.sent[1]!.req.op).toEqual({ kind: 'ListDir', path: '/data', show_hidden: true });

    // An answer carrying the right number for the wrong session completes nothing.
    host.answer('s-b', 1, { kind: 'GetHomeDir', path: '/wrong' });
    host.answer('s-b', 2, { kind: 'ListDir', path: '/data', entries: [] });
    host.answer('s-a', 1, { kind: 'GetHomeDir', path: '/home/ann' });
    await expect(b).resolves.toEqual([]);
    await expect(a).resolves.toBe('/home/ann');
    expect(client.pendingCount).toBe(0);
  });

  test.each<[string, () => Promise<unknown>, unknown, FileOpResult, unknown]>([
    [
      'listDirRecursive with no options',
      () => client.listDirRecursive('s', '/d'),
      { kind: 'ListDirRecursive', path: '/d', show_hidden: false, max_entries: null, max_depth: null },
      { kind: 'ListDirRecursive', path: '/d', entries: [], truncated: true },
      { entries: [], truncated: true }
    ],
    [
      'startUpload without a resume offset',
      () => client.startUpload('s', 7, '/d/f', 10, 1700000000),
      { kind: 'StartUpload', transfer_id: 7, dest_path: '/d/f', total_size: 10, mtime_unix_seconds: 1700000000, resume_from_offset: null },
      { kind: 'UploadStarted', transfer_id: 7, resume_offset: 0 },
      0
    ],
    [
      'startUpload with a resume offset',
      () => client.startUpload('s', 7, '/d/f', 10, 5, 4),
      { kind: 'StartUpload', transfer_id: 7, dest_path: '/d/f', total_size: 10, mtime_unix_seconds: 5, resume_from_offset: 4 },
      { kind: 'UploadStarted', transfer_id: 7, resume_offset: 3 },
      3
    ],
    [
      'startDownload',
      () => client.startDownload('s', 8, '/h/f', 1024),
      { kind: 'StartDownload', transfer_id: 8, src_path: '/h/f', resume_from_offset: 1024 },
      { kind: 'DownloadStarted', transfer_id: 8, total_size: 4096, mtime_unix_seconds: 9 },
      { total_size: 4096, mtime_unix_seconds: 9 }
    ],
    [
      'copyPaths',
      () => client.copyPaths('s', ['/a', '/b'], '/d'),
      { kind: 'Copy', src_paths: ['/a', '/b'], dest_dir: '/d' },
      { kind: 'Copied', count: 2 },
      2
    ],
    [
      'renamePath',
      () => client.renamePath('s', '/a', '/b'),
      { kind: 'Rename', from_path: '/a', to_path: '/b' },
      { kind: 'Renamed', path: '/b' },
      '/b'
    ],
    [
      'createClipboardPasteDir',
      () => client.createClipboardPasteDir('s'),
      { kind: 'CreateClipboardPasteDir' },
      { kind: 'ClipboardPasteDir', dir: '/tmp/p' },
      '/tmp/p'
    ]
  ])('%s sends its operation and returns the answer', async (_name, call, op, result, value) => {
    const p = call();
    await host.sentCount(1);
    expect(host.sent[0]!.req.op).toEqual(op);
    host.answer('s', host.sent[0]!.req.request_id, result);
    await expect(p).resolves.toEqual(value);
  });

  test('a host error keeps its code and message; another kind names what came and what was asked', async () => {
    const list = client.listDir('s', '/gone');
    await host.sentCount(1);
    host.answer('s', 1, { kind: 'Error', code: 'NotFound', message: '/gone: no such folder' });
    const e1 = await failure(list);
    expect([e1.name, e1.code, e1.message]).toEqual(['FileOpError', 'NotFound', '/gone: no such folder']);

    const del = client.deletePaths('s', ['/x']);
    await host.sentCount(2);
    host.answer('s', 2, { kind: 'Copied', count: 1 });
    const e2 = await failure(del);
    expect([e2.code, e2.message]).toEqual(['Other', 'unexpected result kind Copied for Delete']);

    const home = client.getHomeDir('s');
    await host.sentCount(3);
    host.answer('s', 3, { kind: 'Unknown' });
    expect((await failure(home)).message).toBe('unexpected result kind Unknown for GetHomeDir');
  });
});

describe('failures on this side', () => {
  test.each<[string, () => Promise<unknown>, number]>([
    ['getHomeDir', () => client.getHomeDir('s'), 15_000],
    ['deletePaths', () => client.deletePaths('s', ['/a']), 60_000],
    ['copyPaths', () => client.copyPaths('s', ['/a'], '/d'), 120_000],
    ['startDownload', () => client.startDownload('s', 1, '/a'), 60_000]
  ])('%s times out at its own time, and a late answer is dropped', async (_name, call, ms) => {
    vi.useFakeTimers();
    const debug = vi.spyOn(console, 'debug').mockImplementation(() => {});
    const p = call();
    const settled = vi.fn();
    p.catch(settled);
    await flushWithFakeTimers();
    expect(host.sent).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(ms - 1);
    expect(settled).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    const err = await failure(p);
    expect(err.code).toBe('Other');
    expect(err.message).toBe(`file-op timed out after ${ms}ms (host may not support file ops, or is paused)`);
    host.answer('s', 1, { kind: 'Deleted', count: 1 });
    expect(debug).toHaveBeenCalledWith('file-op: dropping stale response', expect.anything());
    expect(client.pendingCount).toBe(0);
  });

  test('outside the application every operation fails at once', async () => {
    const outside = new FileOpClient(async () => null);
    const err = await failure(outside.makeDir('s', '/x'));
    expect([err.code, err.message]).toEqual(['Other', NO_BRIDGE_MESSAGE]);
  });

  test('a refused command fails with its text and leaves nothing pending', async () => {
    host.invokeError = 'session not running';
    const err = await failure(client.cancelTransfer('s', 3));
    expect([err.code, err.message]).toEqual(['Other', 'session not running']);
    expect(client.pendingCount).toBe(0);
  });

  test('a listener that cannot attach is reported; the request still goes out and times out', async () => {
    vi.useFakeTimers();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    host.listenError = new Error('denied');
    const p = client.makeDir('s', '/x');
    p.catch(() => {});
    await flushWithFakeTimers();
    expect(host.sent).toHaveLength(1);
    expect(error).toHaveBeenCalledWith('file-op event listener failed to attach', host.listenError);
    await vi.advanceTimersByTimeAsync(15_000);
    expect((await failure(p)).message).toContain('timed out after 15000ms');
    // The next request tries to attach again.
    host.listenError = null;
    const q = client.getHomeDir('s');
    await flushWithFakeTimers();
    expect(host.sent).toHaveLength(2);
    host.answer('s', 2, { kind: 'GetHomeDir', path: '/h' });
    await expect(q).resolves.toBe('/h');
  });
});
