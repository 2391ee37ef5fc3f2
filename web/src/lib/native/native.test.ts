import { describe, expect, test } from 'vitest';
import { frameServerUrl, parseFrameMessage } from './frames';
import { HOST_CURSORS } from './events';
import { KEY_CODES, SYSTEM_PANELS, toKeyCode } from './records';

describe('records', () => {
  test('the key codes are the 85 the host knows, and anything else is "Unknown"', () => {
    expect(KEY_CODES).toHaveLength(85);
    expect(new Set(KEY_CODES).size).toBe(85);
    expect(toKeyCode('KeyQ')).toBe('KeyQ');
    expect(toKeyCode('F12')).toBe('F12');
    expect(toKeyCode('F13')).toBe('Unknown');
    expect(toKeyCode('NumpadEnter')).toBe('Unknown');
    expect(toKeyCode('keya')).toBe('Unknown');
  });

  test('seventeen system panels and fourteen cursor kinds', () => {
    expect(SYSTEM_PANELS).toHaveLength(17);
    expect(HOST_CURSORS).toHaveLength(14);
    expect(HOST_CURSORS[6]).toBe('not-allowed');
  });
});

describe('frame server', () => {
  test('the address carries the session and token as they are', () => {
    expect(frameServerUrl({ port: 40123, token: 'tok-1' }, '5d1c7e3a-0000-4000-8000-000000000001')).toBe(
      'ws://127.0.0.1:40123/?session=5d1c7e3a-0000-4000-8000-000000000001&token=tok-1'
    );
  });

  test('a message is a little-endian count and the picture', () => {
    const msg = Uint8Array.of(0x02, 0x01, 0x00, 0x00, 0xff, 0xd8, 0xff);
    const parsed = parseFrameMessage(msg.buffer)!;
    expect(parsed.decodedFrames).toBe(258);
    expect(Array.from(parsed.jpeg)).toEqual([0xff, 0xd8, 0xff]);
    expect(parseFrameMessage(Uint8Array.of(0xff, 0xff, 0xff, 0xff))!.decodedFrames).toBe(4294967295);
    expect(parseFrameMessage(Uint8Array.of(1, 2, 3))).toBeNull();
    // A view into a larger buffer reads from its own start.
    const big = Uint8Array.of(9, 9, 5, 0, 0, 0, 1);
    expect(parseFrameMessage(big.subarray(2))).toEqual({ decodedFrames: 5, jpeg: Uint8Array.of(1) });
  });
});
