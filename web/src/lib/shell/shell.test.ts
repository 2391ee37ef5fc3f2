import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { Channel, invoke, NO_SHELL_ERROR, toBytes, type ShellInternals } from './core';
import { listen } from './event';
import { writeFile, open, SeekMode } from './fs';
import { getCurrentWindow } from './window';
import { resolveDirectory, BaseDirectory } from './path';
import { downloadAndInstall } from './updater';

// A minimal stand-in for the shell's globals: records invokes and runs callbacks.
function fakeInternals(answer: (cmd: string, args: unknown) => unknown = () => null) {
  const callbacks = new Map<number, (d: unknown) => void>();
  let next = 1;
  const calls: { cmd: string; args: unknown; options?: unknown }[] = [];
  const internals: ShellInternals = {
    metadata: { currentWindow: { label: 'main' }, currentWebview: { windowLabel: 'main', label: 'main' } },
    transformCallback: (fn) => {
      callbacks.set(next, fn);
      return next++;
    },
    unregisterCallback: (id) => void callbacks.delete(id),
    runCallback: (id, data) => callbacks.get(id)?.(data),
    invoke: async (cmd, args, options) => {
      // The shell sees the serialised arguments.
      const seen = args instanceof Uint8Array ? args : JSON.parse(JSON.stringify(args ?? {}));
      calls.push(options ? { cmd, args: seen, options } : { cmd, args: seen });
      return answer(cmd, seen);
    }
  };
  return { internals, calls, callbacks };
}

let fake: ReturnType<typeof fakeInternals>;
beforeEach(() => {
  fake = fakeInternals((cmd) => (cmd === 'plugin:event|listen' ? 41 : cmd === 'plugin:fs|open' ? 7 : null));
  vi.stubGlobal('window', { __PV_INTERNALS__: fake.internals });
});
afterEach(() => vi.unstubAllGlobals());

describe('invoke', () => {
  test('outside the application every call rejects with a plain text', async () => {
    vi.stubGlobal('window', {});
    await expect(invoke('auth_state')).rejects.toBe(NO_SHELL_ERROR);
  });
});

describe('Channel', () => {
  test('serialises as its callback id and delivers in index order, holding early messages', () => {
    const got: unknown[] = [];
    const ch = new Channel<string>((m) => got.push(m));
    expect(JSON.stringify({ onVideo: ch })).toBe(`{"onVideo":"__CHANNEL__:${ch.id}"}`);
    const run = (d: unknown) => fake.internals.runCallback(ch.id, d);
    run({ index: 2, message: 'c' });
    run({ index: 0, message: 'a' });
    expect(got).toEqual(['a']);
    run({ index: 1, message: 'b' });
    expect(got).toEqual(['a', 'b', 'c']);
    run({ index: 1, message: 'b again' });
    expect(got).toEqual(['a', 'b', 'c']);
  });

  test('the end marker waits for the messages before it, then unregisters the channel', () => {
    const got: unknown[] = [];
    const ch = new Channel<number>();
    ch.onmessage = (m) => got.push(m);
    fake.internals.runCallback(ch.id, { index: 1, end: true });
    expect(ch.ended).toBe(false);
    fake.internals.runCallback(ch.id, { index: 0, message: 10 });
    expect(got).toEqual([10]);
    expect(ch.ended).toBe(true);
    expect(fake.callbacks.has(ch.id)).toBe(false);
  });
});

describe('events', () => {
  test('listen subscribes for any target, hands the payload alone, and unlisten removes it', async () => {
    const payloads: unknown[] = [];
    const unlisten = await listen('multi-cursor-event', (p) => payloads.push(p));
    const call = fake.calls[0]!;
    expect(call.cmd).toBe('plugin:event|listen');
    const args = call.args as { event: string; target: unknown; handler: number };
    expect(args.event).toBe('multi-cursor-event');
    expect(args.target).toEqual({ kind: 'Any' });
    fake.internals.runCallback(args.handler, { event: 'multi-cursor-event', id: 41, payload: { cursor: 'text' } });
    expect(payloads).toEqual([{ cursor: 'text' }]);

    await unlisten();
    await unlisten();
    expect(fake.calls.filter((c) => c.cmd === 'plugin:event|unlisten')).toEqual([
      { cmd: 'plugin:event|unlisten', args: { event: 'multi-cursor-event', eventId: 41 } }
    ]);
    expect(fake.callbacks.has(args.handler)).toBe(false);
  });

  test('a refused subscription leaves no callback behind', async () => {
    fake = fakeInternals((cmd) => {
      if (cmd === 'plugin:event|listen') throw 'Command plugin:event|listen not allowed by ACL';
      return null;
    });
    vi.stubGlobal('window', { __PV_INTERNALS__: fake.internals });
    await expect(listen('x', () => {})).rejects.toBe('Command plugin:event|listen not allowed by ACL');
    expect(fake.callbacks.size).toBe(0);
  });
});

describe('module argument forms', () => {
  test('binary writes pass the bytes with the other values in headers', async () => {
    await writeFile('/tmp/a.bin', Uint8Array.of(1, 2, 3), { append: true });
    expect(fake.calls[0]).toEqual({
      cmd: 'plugin:fs|write_file',
      args: Uint8Array.of(1, 2, 3),
      options: { headers: { path: '/tmp/a.bin', options: { append: true } } }
    });
    const file = await open('/tmp/a.bin', { read: true, write: true });
    await file.seek(4, SeekMode.End);
    await file.write(Uint8Array.of(9));
    await file.close();
    await file.close();
    expect(fake.calls.slice(1).map((c) => [c.cmd, c.args, c.options])).toEqual([
      ['plugin:fs|open', { path: '/tmp/a.bin', options: { read: true, write: true } }, undefined],
      ['plugin:fs|seek', { rid: 7, offset: 4, whence: 2 }, undefined],
      ['plugin:fs|write', Uint8Array.of(9), { headers: { rid: 7 } }],
      ['plugin:resources|close', { rid: 7 }, undefined]
    ]);
  });

  test('window calls name the window; folders are named by number', async () => {
    await getCurrentWindow().setFullscreen(true);
    await resolveDirectory(BaseDirectory.AppData);
    expect(fake.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['plugin:window|set_fullscreen', { label: 'main', value: true }],
      ['plugin:path|resolve_directory', { directory: 14, path: null }]
    ]);
  });

  test('the updater passes its progress channel with the offer\'s rid', async () => {
    const events: unknown[] = [];
    await downloadAndInstall(3, (e) => events.push(e));
    const args = fake.calls[0]!.args as { rid: number; onEvent: string };
    expect(args.rid).toBe(3);
    const id = Number(/^__CHANNEL__:(\d+)$/.exec(args.onEvent)![1]);
    fake.internals.runCallback(id, { index: 0, message: { event: 'Started', data: { contentLength: 10 } } });
    expect(events).toEqual([{ event: 'Started', data: { contentLength: 10 } }]);
  });

  test('binary answers come back as bytes', () => {
    expect(toBytes(Uint8Array.of(1).buffer)).toEqual(Uint8Array.of(1));
    expect(toBytes([4, 5])).toEqual(Uint8Array.of(4, 5));
    expect(() => toBytes('nope')).toThrow();
  });
});
