import { describe, expect, test } from 'vitest';
import { assertSentByCore, payloadKeysOutsideContract } from './contract';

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
