import { afterEach, describe, expect, test, vi } from 'vitest';
import contract from '../../src/lib/native/contract.json';
import { assertSentByCore, payloadKeysOutsideContract } from './contract';
import { pageSide } from './fake-bridge';
import { bytesOf } from './fake-host-files';
import { NodeBridge } from './node-bridge';

describe('what the doubles may send', () => {
  test('a payload is checked key by key, nested policy included', () => {
    expect(payloadKeysOutsideContract('multi-cursor-event', { session_id: 's', cursor: 'text' })).toEqual([]);
    expect(payloadKeysOutsideContract('multi-cursor-event', { session_id: 's', cursor_kind: 'text' })).toEqual([
      'cursor_kind'
    ]);
    expect(
      payloadKeysOutsideContract('multi-session-lifecycle', {
        session_id: 's',
        status: 'connected',
        effective_policy: { allow_clipboard: false, allow_files: true }
      })
    ).toEqual(['effective_policy.allow_files']);
    expect(payloadKeysOutsideContract('keyboard-capture-changed', true)).toEqual([]);
    expect(payloadKeysOutsideContract('multi-made-up-event', {})).toEqual(['multi-made-up-event']);
  });

  test('a double that sends a key the core never writes fails loudly', () => {
    expect(() => assertSentByCore('multi-host-locked-event', { session_id: 's', locked: true })).not.toThrow();
    expect(() => assertSentByCore('multi-host-locked-event', { session_id: 's', is_locked: true })).toThrow(
      /the core never sends is_locked in multi-host-locked-event/
    );
  });
});

describe('bytes the doubles carry as the shell does', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  test('the core reads bytes beside the JSON for exactly the arguments named `bytes`, as the doubles assume', () => {
    const beside = Object.entries(contract.commands as Record<string, Record<string, string>>).flatMap(([cmd, keys]) =>
      Object.entries(keys)
        .filter(([, type]) => type.split('|').includes('bytes'))
        .map(([key]) => `${cmd}.${key}`)
    );
    expect(beside).toEqual(['multi_file_upload_chunk.bytes']);
  });

  // What a handler of each double gets for a chunk sent as a typed array, a view into a larger
  // buffer, and as the JSON array other callers send: the same bytes, the other keys as JSON.
  const sends = [
    { sessionId: 's', transferId: 2, offset: 5, bytes: new Uint8Array([9, 1, 2, 255, 9]).subarray(1, 4) },
    { sessionId: 's', transferId: 2, offset: 8, bytes: [1, 2, 255] }
  ];

  test('the node bridge', async () => {
    const bridge = new NodeBridge();
    const got: unknown[] = [];
    bridge.use((cmd, args) => {
      got.push(args);
      return { result: null };
    });
    for (const args of sends) await bridge.app.invoke('multi_file_upload_chunk', args);
    expect(got.map((a) => ({ ...(a as object), bytes: [...bytesOf((a as { bytes: unknown }).bytes)] }))).toEqual([
      { sessionId: 's', transferId: 2, offset: 5, bytes: [1, 2, 255] },
      { sessionId: 's', transferId: 2, offset: 8, bytes: [1, 2, 255] }
    ]);
  });

  test("the browser tests' page side", async () => {
    const got: unknown[] = [];
    const w: Record<string, unknown> = {
      __pvFakeInvoke: (_doc: string, _cmd: string, argsJson: string) => {
        got.push(JSON.parse(argsJson));
        return Promise.resolve('{"ok":null}');
      }
    };
    vi.stubGlobal('window', w);
    pageSide();
    const internals = w.__PV_INTERNALS__ as { invoke: (cmd: string, args: unknown) => Promise<unknown> };
    for (const args of sends) await internals.invoke('multi_file_upload_chunk', args);
    expect(got.map((a) => ({ ...(a as object), bytes: [...bytesOf((a as { bytes: unknown }).bytes)] }))).toEqual([
      { sessionId: 's', transferId: 2, offset: 5, bytes: [1, 2, 255] },
      { sessionId: 's', transferId: 2, offset: 8, bytes: [1, 2, 255] }
    ]);
  });
});
