// The transfer engine against scripted hosts and an in-memory disk, in Node: every byte goes
// through the same fs commands and file-operation events as in the application.

import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { bytesOf, LOCAL_HOME, pattern } from '../../../tests/support/fake-host-files';
import { makeRig, MANIFEST, RIG_CHUNK, type Rig } from '../../../tests/support/transfer-rig.svelte';
import {
  CHUNK_BYTES,
  creditFor,
  HINT_CLOSED,
  HINT_DISCONNECTED,
  HINT_NO_SESSION,
  HINT_OPEN_SESSION,
  lastPart,
  pacingDelayMs,
  RESTORED_HINT
} from '$lib/transfers/engine';
import type { FileOp } from '$lib/native/records';
import type { TransferRecord } from './types';

const MiB = CHUNK_BYTES;
// The rig's engine sends chunks of K bytes: the same window and credit rules, a thousandth of the bytes.
const K = RIG_CHUNK;
const WAIT = { timeout: 8000, interval: 10 };
// Megabytes cross the fake bridge as arrays of numbers, as in the application: give a busy machine room.
vi.setConfig({ testTimeout: 30_000 });

let rig: Rig;

beforeEach(() => {
  rig = makeRig();
  rig.files.local.mkdirp('/l');
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'debug').mockImplementation(() => {});
});

afterEach(() => {
  rig.dispose();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

function record(id: number, r: Rig = rig): TransferRecord {
  const found = r.engine.get(id);
  if (!found) throw new Error(`no transfer ${id}`);
  return found;
}

async function until(id: number, state: TransferRecord['state'], r: Rig = rig): Promise<TransferRecord> {
  await vi.waitFor(() => expect(record(id, r).state).toBe(state), WAIT);
  return record(id, r);
}

function equalBytes(a: Uint8Array | null, b: Uint8Array): boolean {
  return a !== null && a.length === b.length && a.every((v, i) => v === b[i]);
}

/** A connected session with its scripted host. */
function session(id: string, device: string | null = `dev-${id}`) {
  rig.sessions.add(id, 'connected', device);
  return rig.files.host(id);
}

interface HeldCall {
  /** Called when the held call comes. */
  reached: () => void;
  release: () => void;
  /** Settles once the held call has been answered. */
  done: Promise<void>;
}

/** Holds, for each [command, n], the nth bridge call of that command until its `release()`. */
function holdCalls(...holds: [cmd: string, nth: number][]): HeldCall[] {
  const calls = new Map<string, number>();
  const held = holds.map(() => {
    let release!: () => void;
    let answered!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const done = new Promise<void>((r) => (answered = r));
    return { reached: vi.fn(), release, done, gate, answered };
  });
  const invoke = rig.bridge.invokeRaw.bind(rig.bridge);
  vi.spyOn(rig.bridge, 'invokeRaw').mockImplementation(async (c, args, headers) => {
    const n = (calls.get(c) ?? 0) + 1;
    calls.set(c, n);
    const at = holds.findIndex(([cmd, nth]) => cmd === c && nth === n);
    if (at < 0) return invoke(c, args, headers);
    const h = held[at]!;
    h.reached();
    await h.gate;
    try {
      return await invoke(c, args, headers);
    } finally {
      h.answered();
    }
  });
  return held.map(({ reached, release, done }) => ({ reached, release, done }));
}

function holdCall(cmd: string, nth: number): HeldCall {
  return holdCalls([cmd, nth])[0]!;
}

function opsOf<T extends FileOp['kind']>(hostId: string, kind: T): Extract<FileOp, { kind: T }>[] {
  return rig.files.host(hostId).ops.filter((o): o is Extract<FileOp, { kind: T }> => o.kind === kind);
}

describe('pacing and credit by pressure level', () => {
  test.each([
    [0, 0],
    [51, 1],
    [128, 5],
    [153, 7],
    [192, 15],
    [204, 20],
    [230, 45],
    [255, 45]
  ])('level %i waits %i ms after an upload chunk', (level, ms) => {
    expect(pacingDelayMs(level)).toBe(ms);
  });

  test.each([
    [100, 255, 10],
    [5, 255, 0],
    [MiB, 0, MiB],
    [1000, 128, 498]
  ])('a %i-byte chunk at level %i earns %i bytes of credit', (length, level, credit) => {
    expect(creditFor(length, level)).toBe(credit);
  });
});

test.each([
  ['/home/host/report.pdf', 'report.pdf'],
  ['C:\\Users\\ann\\a.txt', 'a.txt'],
  ['/home/host/dir/', '/home/host/dir/'],
  ['plain', 'plain']
])('the name shown for %j is %j', (path, name) => {
  expect(lastPart(path)).toBe(name);
});

describe('uploads', () => {
  test.each([
    ['a few chunks and a tail', 3 * K + 5, [0, K, 2 * K, 3 * K]],
    ['exactly one chunk', K, [0]],
    ['an empty file', 0, []]
  ])('%s: chunks at their offsets, finalised after the last acknowledgement', async (_n, size, offsets) => {
    const host = session('s1');
    const content = pattern(size, 3);
    rig.files.local.writeFile(`${LOCAL_HOME}/src.bin`, content);
    const id = await rig.engine.startUpload('s1', `${LOCAL_HOME}/src.bin`, '/home/host/in/src.bin', 'src.bin', size, 1_700_000_000);
    const done = await until(id, 'completed');
    expect(host.chunks.map((c) => c.offset)).toEqual(offsets);
    expect(equalBytes(host.fs.readFile('/home/host/in/src.bin'), content)).toBe(true);
    expect(done).toMatchObject({ transferredBytes: size, direction: 'upload', targetDeviceId: 'dev-s1' });
    expect(opsOf('s1', 'FinalizeUpload')).toHaveLength(1);
    expect(rig.files.local.openFiles).toBe(0);
  });

  test('with the real chunk size, exactly 1 MiB goes as one chunk and is finalised after written_through 1048576', async () => {
    rig.dispose();
    rig = makeRig(undefined, CHUNK_BYTES);
    const host = session('s1');
    host.autoAck = false;
    rig.files.local.writeFile('/l/one', pattern(MiB, 2));
    const id = await rig.engine.startUpload('s1', '/l/one', '/home/host/one', 'one', MiB, 0);
    await vi.waitFor(() => expect(host.chunks).toMatchObject([{ transferId: id, offset: 0, length: MiB, ackedBefore: 0 }]), WAIT);
    expect(opsOf('s1', 'FinalizeUpload')).toEqual([]);
    await host.ack(id, MiB);
    await until(id, 'completed');
    expect(opsOf('s1', 'FinalizeUpload')).toHaveLength(1);
  });

  test('at most 8 chunks go ahead of the acknowledgements; a late, lower acknowledgement lowers nothing', async () => {
    const host = session('s1');
    host.autoAck = false;
    rig.files.local.writeFile('/l/big', pattern(10 * K));
    const id = await rig.engine.startUpload('s1', '/l/big', '/home/host/big', 'big', 10 * K, 0);
    await vi.waitFor(() => expect(host.chunks).toHaveLength(8), WAIT);
    await host.ack(id, 2 * K);
    await vi.waitFor(() => expect(host.chunks).toHaveLength(10), WAIT);
    await host.ack(id, K);
    await host.settled();
    expect(record(id)).toMatchObject({ ackedOffset: 2 * K, transferredBytes: 2 * K, state: 'running' });

    await host.ack(id, 10 * K);
    await until(id, 'completed');
    expect(host.chunks.map((c) => c.offset)).toEqual([...Array(10).keys()].map((i) => i * K));
    // No chunk ever went more than 8 chunks past what the host had acknowledged.
    expect(host.chunks.filter((c) => c.offset + c.length - c.ackedBefore > 8 * K)).toEqual([]);
    expect(host.chunks.slice(8).every((c) => c.ackedBefore === 2 * K)).toBe(true);
  });

  test('an acknowledgement from another session for the same transfer id moves nothing', async () => {
    const host = session('s1');
    session('s2');
    host.autoAck = false;
    rig.files.local.writeFile('/l/f', pattern(K));
    const id = await rig.engine.startUpload('s1', '/l/f', '/home/host/f', 'f', K, 0);
    await vi.waitFor(() => expect(host.chunks).toHaveLength(1), WAIT);
    await rig.files.host('s2').ack(id, K);
    // Acknowledgements only ever raise the offset: had the stray one counted, this would not show.
    await host.ack(id, K / 2);
    await vi.waitFor(() => expect(record(id)).toMatchObject({ state: 'running', ackedOffset: K / 2 }), WAIT);
    await host.ack(id, K);
    await until(id, 'completed');
  });

  test('pressure spaces the chunks out; pause stops before the next chunk and resume goes on without asking the host', async () => {
    const host = session('s1');
    // The engine listens from its first transfer on.
    rig.files.local.writeFile('/l/empty', '');
    await until(await rig.engine.startUpload('s1', '/l/empty', '/home/host/empty', 'empty', 0, 0), 'completed');
    host.autoAck = false;
    await host.pressure(255);
    rig.files.local.writeFile('/l/f', pattern(4 * K));
    await vi.waitFor(() => expect(rig.engine.pressureOf('s1')).toBe(255), WAIT);
    const id = await rig.engine.startUpload('s1', '/l/f', '/home/host/f', 'f', 4 * K, 0);
    expect(record(id).pressureLevel).toBe(255);
    await vi.waitFor(() => expect(host.chunks.length).toBeGreaterThanOrEqual(2), WAIT);
    // 45 ms at the most pressure (a millisecond of timer rounding allowed); a busy machine only makes it longer.
    expect(host.chunks[1]!.at - host.chunks[0]!.at).toBeGreaterThanOrEqual(44);

    rig.engine.pause(id);
    const sentAtPause = host.chunks.length;
    // An absence cannot be polled for: wait three chunk pauses. A slow machine can only hide a
    // fault here, never make one up.
    await new Promise((r) => setTimeout(r, 150));
    expect(host.chunks.length).toBeLessThanOrEqual(sentAtPause + 1);
    const held = host.chunks.length;

    await rig.engine.resume(id);
    expect(record(id).state).toBe('running');
    await vi.waitFor(() => expect(host.chunks.length).toBe(4), WAIT);
    expect(host.chunks.map((c) => c.offset)).toEqual([0, K, 2 * K, 3 * K]);
    expect(held).toBeLessThan(4);
    expect(opsOf('s1', 'StartUpload')).toHaveLength(2);
    await host.ack(id, 4 * K);
    await until(id, 'completed');
  });

  test('a resume that comes while the paused loop still puts the file back goes on to the end', async () => {
    const host = session('s1');
    const content = pattern(3 * K, 4);
    rig.files.local.writeFile('/l/f', content);
    // The second read, then the seek that puts the file back after it, wait for the test.
    const [read, seek] = holdCalls(['plugin:fs|read', 2], ['plugin:fs|seek', 1]);
    const id = await rig.engine.startUpload('s1', '/l/f', '/home/host/f', 'f', content.length, 0);
    await vi.waitFor(() => expect(read!.reached).toHaveBeenCalled(), WAIT);
    await vi.waitFor(() => expect(record(id).ackedOffset).toBe(K), WAIT);
    rig.engine.pause(id);
    read!.release();
    await vi.waitFor(() => expect(seek!.reached).toHaveBeenCalled(), WAIT);
    // The host still holds the transfer: the resume goes on in place, while the loop is in the seek.
    await rig.engine.resume(id);
    seek!.release();
    await until(id, 'completed');
    expect(equalBytes(host.fs.readFile('/home/host/f'), content)).toBe(true);
  });

  test.each([
    { name: 'goes on to the end', pause: false },
    { name: 'is put back when the user pauses, and the resumption sends on from the next byte', pause: true }
  ])('the next read, made while a chunk is on its way, $name', async ({ pause }) => {
    const host = session('s1');
    const content = pattern(3 * K + 9, 8);
    rig.files.local.writeFile('/l/f', content);
    const [chunk, read] = holdCalls(['multi_file_upload_chunk', 2], ['plugin:fs|read', 3]);
    const id = await rig.engine.startUpload('s1', '/l/f', '/home/host/f', 'f', content.length, 0);
    // The third read goes out while the second chunk still waits for its answer.
    await vi.waitFor(() => expect(chunk!.reached).toHaveBeenCalled(), WAIT);
    await vi.waitFor(() => expect(read!.reached).toHaveBeenCalled(), WAIT);
    if (pause) rig.engine.pause(id);
    chunk!.release();
    read!.release();
    if (pause) {
      // The loop lets the read finish and puts the file back at the third chunk.
      await vi.waitFor(() => expect(rig.files.local.log.at(-1)?.cmd).toBe('seek'), WAIT);
      expect(host.chunks.map((c) => c.offset)).toEqual([0, K]);
      await rig.engine.resume(id);
    }
    await until(id, 'completed');
    expect(host.chunks.map((c) => c.offset)).toEqual([0, K, 2 * K, 3 * K]);
    expect(equalBytes(host.fs.readFile('/home/host/f'), content)).toBe(true);
    expect(rig.files.local.openFiles).toBe(0);
  });

  test('a source shorter than its recorded size fails the transfer instead of leaving it running', async () => {
    session('s1');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    rig.files.local.writeFile('/l/short', pattern(K + 10));
    const id = await rig.engine.startUpload('s1', '/l/short', '/home/host/short', 'short', 2 * K, 0);
    const failed = await until(id, 'failed');
    expect(failed.error).toBe(`local file ended at ${K + 10} of ${2 * K} bytes`);
    expect(warn).toHaveBeenCalledWith(`upload ${id}: EOF at ${K + 10} < ${2 * K}`);
  });

  test('a refused start fails the record with the host text and closes the file', async () => {
    const host = session('s1');
    host.override('StartUpload', () => ({ kind: 'Error', code: 'PermissionDenied', message: 'read-only folder' }));
    rig.files.local.writeFile('/l/f', pattern(10));
    await expect(rig.engine.startUpload('s1', '/l/f', '/ro/f', 'f', 10, 0)).rejects.toThrow('read-only folder');
    expect(rig.engine.list.at(-1)).toMatchObject({ state: 'failed', error: 'read-only folder' });
    expect(rig.files.local.openFiles).toBe(0);
  });
});

describe('downloads', () => {
  test('a few chunks arrive in order, each answered with credit, and replace the destination by one rename', async () => {
    const host = session('s1');
    host.downloadChunkBytes = K;
    host.initialCredit = 2 * K;
    const content = pattern(5 * K + 7, 9);
    host.fs.writeFile('/home/host/report.bin', content);
    const dest = `${LOCAL_HOME}/Downloads/report.bin`;
    rig.files.local.writeFile(dest, 'the old file');

    const id = await rig.engine.startDownload('s1', '/home/host/report.bin', dest);
    const done = await until(id, 'completed');
    expect(done).toMatchObject({ name: 'report.bin', totalBytes: content.length, transferredBytes: content.length });
    expect(equalBytes(rig.files.local.readFile(dest), content)).toBe(true);
    expect(rig.files.local.exists(`${dest}.partial`)).toBe(false);
    // Credit per chunk at no pressure is the chunk's length; no credit before the first chunk.
    expect(host.credits.map((c) => c.bytes)).toEqual([K, K, K, K, K, 7]);
    // The destination was never removed: the new file went over it in one rename.
    const touching = rig.files.local.log.filter((l) => l.path === dest).map((l) => l.cmd);
    expect(touching).not.toContain('remove');
    expect(rig.files.local.log.some((l) => l.cmd === 'rename' && l.path === '')).toBe(true);
  });

  test('at pressure 255 each credit is a tenth of its chunk', async () => {
    const host = session('s1');
    host.downloadChunkBytes = 1000;
    host.fs.writeFile('/home/host/f', pattern(3000));
    host.sending = false;
    const id = await rig.engine.startDownload('s1', '/home/host/f', '/l/f');
    await host.pressure(255);
    await vi.waitFor(() => expect(record(id).pressureLevel).toBe(255), WAIT);
    host.sending = true;
    await host.pump(id);
    await until(id, 'completed');
    expect(host.credits.map((c) => c.bytes)).toEqual([100, 100, 100]);
  });

  test.each([
    [
      'a chunk at the wrong offset',
      async (id: number) => {
        await rig.files.host('s1').chunk(id, 0, pattern(100), false);
        await rig.files.host('s1').chunk(id, 500, pattern(100), false);
      },
      'chunk at offset 500 does not follow the 100 bytes written'
    ],
    [
      'an end before the announced size',
      async (id: number) => {
        await rig.files.host('s1').chunk(id, 0, pattern(100), false);
        await rig.files.host('s1').chunk(id, 100, pattern(50), true);
      },
      'download ended at 150 of 1000 bytes'
    ],
    [
      'more bytes than announced',
      async (id: number) => {
        await rig.files.host('s1').chunk(id, 0, pattern(1000), false);
        await rig.files.host('s1').chunk(id, 1000, pattern(100), false);
      },
      'the host sent 1100 bytes of a 1000-byte file'
    ]
  ])('%s fails the download clearly and keeps the partial file', async (_n, script, error) => {
    const host = session('s1');
    host.sending = false;
    host.fs.writeFile('/home/host/f', pattern(1000));
    const id = await rig.engine.startDownload('s1', '/home/host/f', '/l/f');
    await script(id);
    const failed = await until(id, 'failed');
    expect(failed.error).toBe(error);
    expect(rig.files.local.exists('/l/f.partial')).toBe(true);
    expect(rig.files.local.exists('/l/f')).toBe(false);
  });

  // Chunks that come while a write is under way go out together in the next write, each still
  // checked in order against the bytes before it and answered with its own credit.
  test.each([
    {
      name: 'in order: the three behind the first go in one write, and the download completes',
      after: [[100, 100, false], [200, 100, false], [300, 100, true]] as const,
      writes: [100, 300],
      credits: [100, 100, 100, 100],
      onDisk: 400,
      error: null
    },
    {
      name: 'a gap: the chunks before it are written and credited, it and the one after it are not',
      after: [[100, 100, false], [200, 100, false], [350, 50, false], [400, 0, false]] as const,
      writes: [100, 200],
      credits: [100, 100, 100],
      onDisk: 300,
      error: 'chunk at offset 350 does not follow the 300 bytes written'
    },
    {
      name: 'a failed write: the chunks that came behind it are never written nor credited',
      failFirstWrite: true,
      after: [[100, 100, false], [200, 100, false]] as const,
      writes: [100],
      credits: [],
      onDisk: 0,
      error: 'local write failed: disk full'
    },
    {
      name: 'past the announced size: the chunk that passes it is the last written, and nothing after it',
      after: [[100, 100, false], [200, 100, false], [300, 150, false], [450, 100, false]] as const,
      writes: [100, 350],
      credits: [100, 100, 100],
      onDisk: 450,
      error: 'the host sent 450 bytes of a 400-byte file'
    }
  ])('chunks behind a write: $name', async ({ after, writes, credits, onDisk, error, failFirstWrite }) => {
    const host = session('s1');
    host.sending = false;
    // The host's file is 400 bytes; what lies past them is what an overrunning host sends.
    const content = pattern(600, 5);
    host.fs.writeFile('/home/host/f', content.subarray(0, 400));
    const sizes: number[] = [];
    rig.files.local.faults.push((cmd, _path, args) => {
      if (cmd !== 'write') return null;
      sizes.push(bytesOf(args).length);
      return failFirstWrite && sizes.length === 1 ? 'disk full' : null;
    });
    const id = await rig.engine.startDownload('s1', '/home/host/f', '/l/f');
    const first = holdCall('plugin:fs|write', 1);
    await host.chunk(id, 0, content.subarray(0, 100), false);
    await vi.waitFor(() => expect(first.reached).toHaveBeenCalled(), WAIT);
    for (const [offset, length, eof] of after) await host.chunk(id, offset, content.subarray(offset, offset + length), eof);
    first.release();
    const ended = await until(id, error === null ? 'completed' : 'failed');
    expect(ended.error).toBe(error ?? undefined);
    expect(sizes).toEqual(writes);
    expect(host.credits.map((c) => c.bytes)).toEqual(credits);
    const written = rig.files.local.readFile(error === null ? '/l/f' : '/l/f.partial');
    expect(equalBytes(written, content.subarray(0, onDisk))).toBe(true);
  });

  test('a credit still unanswered holds back neither the next write, nor the next credit, nor the end', async () => {
    const host = session('s1');
    host.sending = false;
    const content = pattern(300, 6);
    host.fs.writeFile('/home/host/f', content);
    const id = await rig.engine.startDownload('s1', '/home/host/f', '/l/f');
    const credit = holdCall('multi_file_download_credit', 1);
    await host.chunk(id, 0, content.subarray(0, 100), false);
    await vi.waitFor(() => expect(credit.reached).toHaveBeenCalled(), WAIT);
    await host.chunk(id, 100, content.subarray(100, 200), false);
    await vi.waitFor(() => expect(record(id).transferredBytes).toBe(200), WAIT);
    await vi.waitFor(() => expect(host.credits.map((c) => c.bytes)).toEqual([100]), WAIT);
    // Nor the end: finishing the file needs nothing from the host.
    await host.chunk(id, 200, content.subarray(200), true);
    await until(id, 'completed');
    expect(equalBytes(rig.files.local.readFile('/l/f'), content)).toBe(true);
    credit.release();
    await credit.done;
    expect(host.credits.map((c) => c.bytes)).toEqual([100, 100, 100]);
  });

  test("a chunk from another session's transfer of the same id is not written", async () => {
    const host = session('s1');
    session('s2');
    host.sending = false;
    host.fs.writeFile('/home/host/f', pattern(200, 4));
    const id = await rig.engine.startDownload('s1', '/home/host/f', '/l/f');
    await rig.files.host('s2').chunk(id, 0, pattern(200, 99), true);
    // Had the stray chunk been written, the host's own chunk at offset 0 would fail the download.
    host.sending = true;
    await host.pump(id);
    await until(id, 'completed');
    expect(equalBytes(rig.files.local.readFile('/l/f'), pattern(200, 4))).toBe(true);
  });

  test('pause stops the credit after the chunk in hand; resume grants 8 chunks; an end that came while paused completes on resume', async () => {
    const host = session('s1');
    host.sending = false;
    host.fs.writeFile('/home/host/f', pattern(300));
    const id = await rig.engine.startDownload('s1', '/home/host/f', '/l/f');
    await host.chunk(id, 0, pattern(300).subarray(0, 100), false);
    await vi.waitFor(() => expect(host.credits).toHaveLength(1), WAIT);
    rig.engine.pause(id);
    await host.chunk(id, 100, pattern(300).subarray(100, 300), true);
    await vi.waitFor(() => expect(record(id).transferredBytes).toBe(300), WAIT);
    expect(host.credits).toHaveLength(1);
    expect(record(id).state).toBe('paused');

    await rig.engine.resume(id);
    await until(id, 'completed');
    expect(equalBytes(rig.files.local.readFile('/l/f'), pattern(300))).toBe(true);

    // Without an end in hand, a resumed download gets the resume credit.
    host.fs.writeFile('/home/host/g', pattern(10));
    const g = await rig.engine.startDownload('s1', '/home/host/g', '/l/g');
    rig.engine.pause(g);
    await rig.engine.resume(g);
    expect(host.credits.at(-1)).toEqual({ transferId: g, bytes: 8 * K });
  });

  test('cancel removes the partial file and tells the host; a failed download keeps it', async () => {
    const host = session('s1');
    host.sending = false;
    host.fs.writeFile('/home/host/f', pattern(1000));
    const id = await rig.engine.startDownload('s1', '/home/host/f', '/l/f');
    await host.chunk(id, 0, pattern(100), false);
    await vi.waitFor(() => expect(record(id).transferredBytes).toBe(100), WAIT);
    await rig.engine.cancel(id);
    expect(record(id).state).toBe('cancelled');
    expect(rig.files.local.exists('/l/f.partial')).toBe(false);
    expect(opsOf('s1', 'CancelTransfer')).toEqual([{ kind: 'CancelTransfer', transfer_id: id }]);
    // Later chunks find nothing to write into.
    await host.chunk(id, 100, pattern(100), false);
    expect(rig.files.local.exists('/l/f.partial')).toBe(false);
  });
});

describe('between hosts and within one', () => {
  test('a cross-host transfer forwards every chunk to the destination, credits the source in full and takes two ids', async () => {
    const a = session('a');
    const b = session('b');
    a.downloadChunkBytes = K / 4;
    const content = pattern(K + 3, 5);
    a.fs.writeFile('/home/host/x.iso', content);
    a.fs.writeFile('/home/host/tiny', 't');
    const first = await rig.engine.startDownload('a', '/home/host/tiny', '/l/tiny');
    const id = await rig.engine.startCrossHost('a', '/home/host/x.iso', 'b', '/home/host/in/x.iso');
    expect(id).toBe(first + 1);
    const done = await until(id, 'completed');
    expect(done).toMatchObject({ direction: 'crossHost', destSessionId: 'b', destDeviceId: 'dev-b', totalBytes: content.length });
    expect(equalBytes(b.fs.readFile('/home/host/in/x.iso'), content)).toBe(true);
    expect(a.credits.filter((c) => c.transferId === id).reduce((s, c) => s + c.bytes, 0)).toBe(content.length);
    expect(opsOf('b', 'StartUpload')[0]).toMatchObject({ transfer_id: id + 1 });
    const next = await rig.engine.startDownload('a', '/home/host/x.iso', '/l/x');
    expect(next).toBe(id + 2);
  });

  test("a cross-host relay takes chunks only from the source's session and acknowledgements only from the destination's", async () => {
    const a = session('a');
    const b = session('b');
    const stranger = session('c');
    a.sending = false;
    b.autoAck = false;
    const content = pattern(3000, 8);
    a.fs.writeFile('/home/host/x', content);
    const id = await rig.engine.startCrossHost('a', '/home/host/x', 'b', '/home/host/x');
    // A stray chunk under the source id, then a stray acknowledgement under the destination id.
    await stranger.chunk(id, 0, pattern(3000, 1), true);
    await a.ack(id + 1, 3000);
    a.sending = true;
    await a.pump(id);
    await vi.waitFor(() => expect(b.chunks.reduce((n, c) => n + c.length, 0)).toBe(3000), WAIT);
    expect(record(id).state).toBe('running');
    await b.ack(id + 1, 3000);
    await until(id, 'completed');
    expect(equalBytes(b.fs.readFile('/home/host/x'), content)).toBe(true);
  });

  test('a host copy completes every item in one operation, or fails them all', async () => {
    const host = session('s1');
    host.fs.writeFile('/home/host/a', 'aa');
    host.fs.writeFile('/home/host/b', 'bbb');
    const items = [
      { srcPath: '/home/host/a', destPath: '/home/host/d/a', name: 'a', size: 2 },
      { srcPath: '/home/host/b', destPath: '/home/host/d/b', name: 'b', size: 3 }
    ];
    await rig.engine.serverCopy('s1', '/home/host/d', items);
    expect(rig.engine.list.map((r) => [r.direction, r.state, r.transferredBytes])).toEqual([
      ['copy', 'completed', 2],
      ['copy', 'completed', 3]
    ]);
    expect(opsOf('s1', 'Copy')).toHaveLength(1);

    await expect(
      rig.engine.serverCopy('s1', '/home/host/d', [{ srcPath: '/home/host/missing', destPath: '/x', name: 'm', size: 1 }])
    ).rejects.toThrow('not found');
    expect(rig.engine.list.at(-1)).toMatchObject({ state: 'failed', error: '/home/host/missing: not found' });
  });
});

describe('sessions lost, closed and back', () => {
  test('a lost session pauses its transfers; back, an upload resumes from the acknowledged offset the host confirms', async () => {
    const host = session('s1');
    host.autoAck = false;
    const content = pattern(4 * K, 8);
    rig.files.local.writeFile('/l/f', content);
    const id = await rig.engine.startUpload('s1', '/l/f', '/home/host/f', 'f', content.length, 0);
    await vi.waitFor(() => expect(host.chunks).toHaveLength(4), WAIT);
    await host.ack(id, 2 * K);
    await vi.waitFor(() => expect(record(id).ackedOffset).toBe(2 * K), WAIT);

    rig.sessions.set('s1', { status: 'reconnecting' });
    host.dropTransfers();
    await vi.waitFor(() => expect(record(id)).toMatchObject({ state: 'paused', error: HINT_DISCONNECTED }), WAIT);
    // The pause is written to the manifest at once.
    await vi.waitFor(() => expect(rig.files.local.readText(MANIFEST)).toContain('"paused"'), WAIT);

    host.autoAck = true;
    rig.sessions.set('s1', { status: 'connected' });
    await until(id, 'completed');
    expect(opsOf('s1', 'StartUpload').map((o) => o.resume_from_offset)).toEqual([null, 2 * K]);
    expect(equalBytes(host.fs.readFile('/home/host/f'), content)).toBe(true);
  });

  test.each([
    ['a read of the local file', 'plugin:fs|read', 'paused'],
    ['a chunk, refused once the session is gone,', 'multi_file_upload_chunk', 'paused'],
    ['a chunk, reaching the host only after the resumption,', 'multi_file_upload_chunk', 'resumed']
  ] as const)('%s on its way when the session goes leaves the upload paused, and it ends whole', async (_n, cmd, releaseWhen) => {
    const host = session('s1');
    const content = pattern(4 * K, 5);
    rig.files.local.writeFile('/l/f', content);
    // The second such call goes on only when the test lets it go.
    const { reached, release, done } = holdCall(cmd, 2);
    const id = await rig.engine.startUpload('s1', '/l/f', '/home/host/f', 'f', content.length, 0);
    await vi.waitFor(() => expect(reached).toHaveBeenCalled(), WAIT);
    await vi.waitFor(() => expect(record(id).ackedOffset).toBe(K), WAIT);

    rig.sessions.set('s1', { status: 'reconnecting' });
    host.dropTransfers();
    await vi.waitFor(() => expect(record(id).state).toBe('paused'), WAIT);
    if (releaseWhen === 'paused') {
      release();
      await done;
      await new Promise((r) => setTimeout(r, 50));
      expect(record(id)).toMatchObject({ state: 'paused', error: HINT_DISCONNECTED });
      rig.sessions.set('s1', { status: 'connected' });
    } else {
      rig.sessions.set('s1', { status: 'connected' });
      await vi.waitFor(() => expect(opsOf('s1', 'StartUpload')).toHaveLength(2), WAIT);
      await vi.waitFor(() => expect(record(id).state).toBe('running'), WAIT);
      release();
    }
    await until(id, 'completed');
    expect(opsOf('s1', 'StartUpload').map((o) => o.resume_from_offset)).toEqual([null, K]);
    expect(equalBytes(host.fs.readFile('/home/host/f'), content)).toBe(true);
  });

  test('a download chunk still being written when its session comes back counts before the resumption asks the host', async () => {
    const host = session('s1');
    host.downloadChunkBytes = K;
    const content = pattern(4 * K, 7);
    host.fs.writeFile('/home/host/f', content);
    // The second chunk's write to the local file goes on only when the test lets it go.
    const { reached, release } = holdCall('plugin:fs|write', 2);
    const id = await rig.engine.startDownload('s1', '/home/host/f', '/l/f');
    await vi.waitFor(() => expect(reached).toHaveBeenCalled(), WAIT);

    rig.sessions.set('s1', { status: 'reconnecting' });
    host.dropTransfers();
    await vi.waitFor(() => expect(record(id).state).toBe('paused'), WAIT);
    rig.sessions.set('s1', { status: 'connected' });
    // The resumption is under way while the write still waits; a slow machine can only hide a fault.
    await new Promise((r) => setTimeout(r, 100));
    release();
    await until(id, 'completed');
    // The resumption asked from the end of everything written, the held chunk included.
    expect(opsOf('s1', 'StartDownload').at(-1)?.resume_from_offset).toBeGreaterThanOrEqual(2 * K);
    expect(equalBytes(rig.files.local.readFile('/l/f'), content)).toBe(true);
  });

  test('a closed session pauses with its hint; a new session to the device takes the transfers over and resumes them', async () => {
    const host = session('s1', 'dev-7');
    host.sending = false;
    const content = pattern(3000, 2);
    host.fs.writeFile('/home/host/f', content);
    const id = await rig.engine.startDownload('s1', '/home/host/f', '/l/f');
    await host.chunk(id, 0, content.subarray(0, 1000), false);
    await vi.waitFor(() => expect(record(id).transferredBytes).toBe(1000), WAIT);

    rig.sessions.remove('s1');
    await vi.waitFor(() => expect(record(id)).toMatchObject({ state: 'paused', error: HINT_CLOSED }), WAIT);

    const fresh = session('s9', 'dev-7');
    fresh.fs.writeFile('/home/host/f', content);
    await until(id, 'completed');
    expect(record(id).sessionId).toBe('s9');
    expect(fresh.ops.find((o) => o.kind === 'StartDownload')).toMatchObject({ resume_from_offset: 1000 });
    expect(equalBytes(rig.files.local.readFile('/l/f'), content)).toBe(true);
  });

  test.each([
    ['with a device', 'dev-gone', HINT_OPEN_SESSION],
    ['without a device', null, HINT_NO_SESSION]
  ])('resume without a session %s keeps it paused with a hint', async (_n, device, hint) => {
    const host = session('s1', device);
    host.autoAck = false;
    rig.files.local.writeFile('/l/f', pattern(2 * K));
    const id = await rig.engine.startUpload('s1', '/l/f', '/home/host/f', 'f', 2 * K, 0);
    rig.sessions.remove('s1');
    await until(id, 'paused');
    await rig.engine.resume(id);
    expect(record(id)).toMatchObject({ state: 'paused', error: hint });
  });

  test('resuming while the session does not come back ends with "Reconnect timed out"', async () => {
    const host = session('s1');
    host.autoAck = false;
    rig.files.local.writeFile('/l/f', pattern(2 * K));
    const id = await rig.engine.startUpload('s1', '/l/f', '/home/host/f', 'f', 2 * K, 0);
    rig.sessions.set('s1', { status: 'disconnected' });
    await until(id, 'paused');

    vi.useFakeTimers({ toFake: ['setTimeout', 'Date'] });
    const resumed = rig.engine.resume(id);
    await vi.advanceTimersByTimeAsync(0);
    expect(record(id).error).toBe('Reconnecting…');
    expect(rig.sessions.reconnects).toEqual(['s1']);
    await vi.advanceTimersByTimeAsync(29_000);
    expect(record(id).error).toBe('Reconnecting…');
    await vi.advanceTimersByTimeAsync(1_500);
    await resumed;
    expect(record(id)).toMatchObject({ state: 'paused', error: 'Reconnect timed out' });
  });

  test("the user's pause holds when the session comes back and after a restart; a pause by the loss resumes", async () => {
    const host = session('s1', 'dev-1');
    host.autoAck = false;
    rig.files.local.writeFile('/l/mine', pattern(2 * K, 3));
    rig.files.local.writeFile('/l/lost', pattern(2 * K, 4));
    const mine = await rig.engine.startUpload('s1', '/l/mine', '/home/host/mine', 'mine', 2 * K, 0);
    const lost = await rig.engine.startUpload('s1', '/l/lost', '/home/host/lost', 'lost', 2 * K, 0);
    await until(mine, 'running');
    rig.engine.pause(mine);

    rig.sessions.set('s1', { status: 'reconnecting' });
    host.dropTransfers();
    await until(lost, 'paused');
    host.autoAck = true;
    rig.sessions.set('s1', { status: 'connected' });
    await until(lost, 'completed');
    expect(record(mine)).toMatchObject({ state: 'paused', pausedBy: 'user' });
    expect(opsOf('s1', 'StartUpload').filter((o) => o.dest_path === '/home/host/mine')).toHaveLength(1);

    // "Pause and end", then the application starts again and a session to the device connects.
    rig.sessions.remove('s1');
    const written = () => (JSON.parse(rig.files.local.readText(MANIFEST) ?? '{}') as { entries?: TransferRecord[] }).entries;
    await vi.waitFor(() => expect(written()?.map((e) => [e.id, e.pausedBy])).toEqual([[mine, 'user']]), WAIT);
    const after = rig.restart();
    rig = after;
    await after.engine.restored;
    const back = rig.files.host('s2');
    rig.sessions.add('s2', 'connected', 'dev-1');
    await vi.waitFor(() => expect(record(mine, after).sessionId).toBe('s2'), WAIT);
    await new Promise((r) => setTimeout(r, 100));
    expect(record(mine, after)).toMatchObject({ state: 'paused', pausedBy: 'user' });
    expect(back.ops).toEqual([]);

    await after.engine.resume(mine);
    await until(mine, 'completed', after);
    expect(equalBytes(back.fs.readFile('/home/host/mine'), pattern(2 * K, 3))).toBe(true);
  });

  test.each([
    ['upload', 'StartUpload'],
    ['download', 'StartDownload']
  ] as const)(
    "a %s paused by the user while its start is unanswered stays paused; that start's late refusal ends neither the pause nor the resumption",
    async (direction, startOp) => {
      const host = session('s1', 'dev-1');
      host.autoAck = false;
      host.sending = false;
      rig.files.local.writeFile('/l/f', pattern(2 * K));
      host.fs.writeFile('/home/host/f', pattern(2 * K));
      // Every first start is refused; a renewed one (it carries an offset) is taken.
      host.override(startOp, (op) =>
        (op as { resume_from_offset: number | null }).resume_from_offset === null
          ? { kind: 'Error', code: 'Other', message: 'late refusal' }
          : undefined
      );
      const start = () =>
        direction === 'upload'
          ? rig.engine.startUpload('s1', '/l/f', '/home/host/f', 'f', 2 * K, 0)
          : rig.engine.startDownload('s1', '/home/host/f', '/l/g');

      // Paused while the host is being asked: the refusal that comes later keeps it paused.
      const first = holdCall('multi_file_op', 1);
      const paused = start();
      await vi.waitFor(() => expect(first.reached).toHaveBeenCalled(), WAIT);
      const id = rig.engine.list.at(-1)!.id;
      expect(record(id).state).toBe('starting');
      rig.engine.pause(id);
      expect(record(id)).toMatchObject({ state: 'paused', pausedBy: 'user' });
      first.release();
      await expect(paused).resolves.toBe(id);
      expect(record(id)).toMatchObject({ state: 'paused', pausedBy: 'user' });

      // Paused and resumed while the host is being asked: the renewed start runs on, whatever the
      // first one's answer.
      const second = holdCall('multi_file_op', 1);
      const resumed = start();
      await vi.waitFor(() => expect(second.reached).toHaveBeenCalled(), WAIT);
      const other = rig.engine.list.at(-1)!.id;
      rig.engine.pause(other);
      await rig.engine.resume(other);
      await until(other, 'running');
      second.release();
      await expect(resumed).resolves.toBe(other);
      await host.settled();
      expect(record(other).state).toBe('running');
      expect(record(id)).toMatchObject({ state: 'paused', pausedBy: 'user' });
    }
  );

  test('a background session is closed once its last transfer is done', async () => {
    rig.sessions.add('bg', 'connected', 'dev-bg', { runningInBackground: false });
    rig.files.host('bg');
    rig.files.local.writeFile('/l/f', pattern(10));
    const id = await rig.engine.startUpload('bg', '/l/f', '/home/host/f', 'f', 10, 0);
    rig.sessions.set('bg', { runningInBackground: true });
    await until(id, 'completed');
    await vi.waitFor(() => expect(rig.sessions.closed).toEqual(['bg']), WAIT);
  });
});

describe('the manifest', () => {
  function writeManifest(entries: unknown[]): void {
    rig.files.local.writeFile(MANIFEST, JSON.stringify({ version: 1, entries }));
  }

  const entry = (id: number, extra: Record<string, unknown> = {}) => ({
    id,
    sessionId: 'old',
    targetDeviceId: 'dev-1',
    direction: 'download',
    srcPath: `/home/host/f${id}`,
    destPath: `/l/f${id}`,
    name: `f${id}`,
    totalBytes: 100,
    transferredBytes: 0,
    state: 'running',
    startedAt: 1,
    ackedOffset: 0,
    pressureLevel: 200,
    ...extra
  });

  test('restored entries come back paused with the hint (or their own error), and new ids follow the highest', async () => {
    writeManifest([entry(7), entry(12, { error: 'Session closed — click Resume to retry' })]);
    rig.dispose();
    rig = makeRig({ bridge: rig.bridge, files: rig.files, sessions: rig.sessions });
    await rig.engine.restored;
    expect(rig.engine.list.map((r) => [r.id, r.state, r.pressureLevel, r.error])).toEqual([
      [7, 'paused', 0, RESTORED_HINT],
      [12, 'paused', 0, 'Session closed — click Resume to retry']
    ]);
    session('s1');
    rig.files.host('s1').fs.writeFile('/home/host/n', 'n');
    expect(await rig.engine.startDownload('s1', '/home/host/n', '/l/n')).toBe(13);
  });

  test.each([
    ['no entries key', JSON.stringify({ version: 1 }), false],
    ['not JSON', '{"version":1,"entries":[', true],
    ['an entry without an id', JSON.stringify({ version: 1, entries: [{ name: 'x' }] }), true]
  ])('a manifest with %s restores nothing', async (_n, text, warned) => {
    rig.files.local.writeFile(MANIFEST, text);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    rig.dispose();
    rig = makeRig({ bridge: rig.bridge, files: rig.files, sessions: rig.sessions });
    await rig.engine.restored;
    expect(rig.engine.list).toEqual([]);
    expect(warn.mock.calls.some((c) => c[0] === 'transferStore: manifest restore failed')).toBe(warned);
  });

  test('a burst of changes gives one write, 150 ms after the last, of the active transfers only, each paused with no pressure', async () => {
    await rig.engine.restored;
    const host = session('s1');
    host.sending = false;
    host.fs.writeFile('/home/host/f', pattern(1000));
    host.fs.writeFile('/home/host/c', 'c');
    await rig.engine.serverCopy('s1', '/home/host/d', [{ srcPath: '/home/host/c', destPath: '/home/host/d/c', name: 'c', size: 1 }]);
    const id = await rig.engine.startDownload('s1', '/home/host/f', '/l/f');
    await rig.engine.flushManifest();
    const writes = () => rig.files.local.log.filter((l) => l.cmd === 'write_text_file').length;
    const before = writes();

    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    for (let level = 1; level <= 10; level++) {
      rig.engine.onPressure({ session_id: 's1', level: level * 20 });
      await vi.advanceTimersByTimeAsync(10);
    }
    expect(record(id).pressureLevel).toBe(200);
    await vi.advanceTimersByTimeAsync(139);
    expect(writes()).toBe(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(writes()).toBe(before + 1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(writes()).toBe(before + 1);

    const doc = JSON.parse(rig.files.local.readText(MANIFEST)!) as { version: number; entries: TransferRecord[] };
    expect(doc.version).toBe(1);
    expect(doc.entries.map((e) => [e.id, e.direction, e.state, e.pressureLevel])).toEqual([[id, 'download', 'paused', 0]]);
    expect(rig.files.local.readText(MANIFEST)).not.toContain('\n');
  });

  test('changes that end while a write runs are written once it ends: the file holds the last state, also after a restart', async () => {
    await rig.engine.restored;
    const host = session('s1');
    host.autoAck = false;
    rig.files.local.writeFile('/l/a', pattern(2 * K));
    rig.files.local.writeFile('/l/b', pattern(2 * K));
    const a = await rig.engine.startUpload('s1', '/l/a', '/home/host/a', 'a', 2 * K, 0);
    const b = await rig.engine.startUpload('s1', '/l/b', '/home/host/b', 'b', 2 * K, 0);
    await until(b, 'running');
    await rig.engine.flushManifest();
    const writes = () => rig.files.local.log.filter((l) => l.cmd === 'write_text_file').length;
    const before = writes();

    let release!: () => void;
    rig.files.textWritesHeld = new Promise<void>((r) => (release = r));
    const first = rig.engine.flushManifest();
    // The burst: a cancel, a pause, and the timer's write and a flush, all while the first write waits.
    await rig.engine.cancel(a);
    rig.engine.pause(b);
    const flushed = rig.engine.flushManifest();
    await new Promise((r) => setTimeout(r, 400));
    rig.files.textWritesHeld = null;
    release();
    await Promise.all([first, flushed]);

    // The held write, then one more with the newest list; nothing was left behind.
    expect(writes()).toBe(before + 2);
    const doc = JSON.parse(rig.files.local.readText(MANIFEST)!) as { entries: TransferRecord[] };
    expect(doc.entries.map((e) => [e.id, e.state, e.pausedBy])).toEqual([[b, 'paused', 'user']]);
    expect(rig.files.local.exists(`${MANIFEST}.tmp`)).toBe(false);

    rig.sessions.remove('s1');
    const after = rig.restart();
    rig = after;
    await after.engine.restored;
    expect(after.engine.list.map((r) => [r.id, r.state, r.pausedBy])).toEqual([[b, 'paused', 'user']]);
  });

  test('a manifest written before pause reasons were kept still loads, and an unknown reason counts as none', async () => {
    writeManifest([entry(4), entry(5, { pausedBy: 'user' }), entry(6, { pausedBy: 'cosmic rays' })]);
    rig.dispose();
    rig = makeRig({ bridge: rig.bridge, files: rig.files, sessions: rig.sessions });
    await rig.engine.restored;
    expect(rig.engine.list.map((r) => [r.id, r.state, r.pausedBy])).toEqual([
      [4, 'paused', undefined],
      [5, 'paused', 'user'],
      [6, 'paused', undefined]
    ]);
  });

  test('a write cut short leaves the previous manifest whole', async () => {
    await rig.engine.restored;
    const host = session('s1');
    host.autoAck = false;
    rig.files.local.writeFile('/l/f', pattern(K));
    const id = await rig.engine.startUpload('s1', '/l/f', '/home/host/f', 'f', K, 0);
    await rig.engine.flushManifest();
    const before = rig.files.local.readText(MANIFEST)!;
    expect(JSON.parse(before).entries).toHaveLength(1);

    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    rig.files.local.tearNextTextWrite('transfers.json.tmp');
    await rig.engine.cancel(id);
    await rig.engine.flushManifest();
    expect(warn).toHaveBeenCalledWith('transferStore: manifest write failed', expect.anything());
    expect(rig.files.local.readText(MANIFEST)).toBe(before);

    await rig.engine.flushManifest();
    expect(JSON.parse(rig.files.local.readText(MANIFEST)!).entries).toEqual([]);
  });

  test('after a restart a download resumes from the partial file on disk once a session to its device connects', async () => {
    const host = session('s1', 'dev-1');
    host.sending = false;
    const content = pattern(5000, 6);
    host.fs.writeFile('/home/host/f', content);
    const id = await rig.engine.startDownload('s1', '/home/host/f', '/l/f');
    await host.chunk(id, 0, content.subarray(0, 2000), false);
    await vi.waitFor(() => expect(record(id).transferredBytes).toBe(2000), WAIT);
    await rig.engine.flushManifest();
    // More reached the disk than the manifest says (the program ended between the two).
    await host.chunk(id, 2000, content.subarray(2000, 2500), false);
    await vi.waitFor(() => expect(rig.files.local.readFile('/l/f.partial')?.length).toBe(2500), WAIT);

    rig.sessions.remove('s1');
    host.dropTransfers();
    const after = rig.restart();
    rig = after;
    await after.engine.restored;
    expect(after.engine.list).toEqual([expect.objectContaining({ id, state: 'paused', transferredBytes: 2000 })]);

    const back = rig.files.host('s2');
    back.fs.writeFile('/home/host/f', content);
    rig.sessions.add('s2', 'connected', 'dev-1');
    await until(id, 'completed', after);
    expect(back.ops.find((o) => o.kind === 'StartDownload')).toMatchObject({ resume_from_offset: 2500 });
    expect(equalBytes(rig.files.local.readFile('/l/f'), content)).toBe(true);
  });

  test('after a restart an upload resumes at the offset the host confirms', async () => {
    const host = session('s1', 'dev-1');
    host.autoAck = false;
    const content = pattern(3 * K, 1);
    rig.files.local.writeFile('/l/u', content);
    const id = await rig.engine.startUpload('s1', '/l/u', '/home/host/u', 'u', content.length, 1_600_000_000);
    await vi.waitFor(() => expect(host.chunks).toHaveLength(3), WAIT);
    await host.ack(id, K);
    await vi.waitFor(() => expect(record(id).ackedOffset).toBe(K), WAIT);
    await rig.engine.flushManifest();
    rig.sessions.remove('s1');
    host.dropTransfers();

    const after = rig.restart();
    rig = after;
    await after.engine.restored;
    const back = rig.files.host('s3');
    back.partials.set('/home/host/u', content.subarray(0, K));
    rig.sessions.add('s3', 'connected', 'dev-1');
    await until(id, 'completed', after);
    expect(back.ops.find((o) => o.kind === 'StartUpload')).toMatchObject({
      resume_from_offset: K,
      mtime_unix_seconds: 1_600_000_000
    });
    expect(back.chunks.map((c) => c.offset)).toEqual([K, 2 * K]);
    expect(equalBytes(back.fs.readFile('/home/host/u'), content)).toBe(true);
  });

  test('a restored transfer whose local file is gone fails with a clear error', async () => {
    writeManifest([entry(3, { direction: 'upload', srcPath: '/l/vanished', destPath: '/home/host/v' })]);
    rig.dispose();
    rig = makeRig({ bridge: rig.bridge, files: rig.files, sessions: rig.sessions });
    await rig.engine.restored;
    await rig.engine.resume(3);
    expect(record(3)).toMatchObject({ state: 'failed', error: 'Could not re-open local file: No such file or directory (os error 2)' });
  });
});
