import { describe, expect, test } from 'vitest';
import {
  IDLE_CLOSE_MS,
  autoQualitySample,
  classifySample,
  foregroundCommands,
  idleStep,
  lowersOnLeave,
  pausesInBackground,
  type AutoQualityState
} from './policy';
import { isValidSessionCode, isValidSessionPassword, normalizeSessionCode } from './session-code';
import { mapSessionStatus, optimisticChange, policyChange, withChange, type SessionRecord } from './session-record';

/** Feeds samples in order; returns the tier after each and the final state. */
function run(samples: [number, number][], tier = 'high', state?: AutoQualityState) {
  const tiers: string[] = [];
  for (const [rtt, loss] of samples) {
    const out = autoQualitySample(state, tier, rtt, loss);
    state = out.state;
    tier = out.tier;
    tiers.push(tier);
  }
  return { tiers, state: state!, tier };
}

describe('automatic quality', () => {
  test('a steady good link keeps its baseline; one bad sample is forgiven by a neutral one', () => {
    const steady = run([
      [20, 0],
      [20, 0],
      [20, 0]
    ]);
    expect(steady.state).toEqual({ baseline: 20, good: 3, bad: 0 });
    // 72 raises the baseline to 21 and is bad (72 > 21 * 1.5 + 40 = 71.5) ...
    const once = run([[72, 0]], 'high', steady.state);
    expect(once.state).toEqual({ baseline: 21, good: 0, bad: 1 });
    // ... a second 72 raises it to 22 and is neutral (72 < 73): the bad count goes back to 0.
    const twice = run([[72, 0]], 'high', once.state);
    expect(twice.state).toEqual({ baseline: 22, good: 0, bad: 0 });
    expect(twice.tier).toBe('high');
  });

  test('two bad samples step down one tier; eight good ones step back up', () => {
    const base = run([
      [20, 0],
      [20, 0],
      [20, 0]
    ]).state;
    const down = run(
      [
        [100, 0],
        [100, 0]
      ],
      'high',
      base
    );
    expect(down.tiers).toEqual(['high', 'medium']);
    expect(down.state.bad).toBe(0);
    const up = run(Array.from({ length: 8 }, () => [20, 0] as [number, number]), 'medium', down.state);
    expect(up.tiers).toEqual([...Array(7).fill('medium'), 'high']);
    expect(up.state.good).toBe(0);
  });

  test('at the bottom and the top the counts keep growing without a step', () => {
    const bottom = run(
      [
        [500, 10],
        [500, 10],
        [500, 10]
      ],
      'low',
      { baseline: 20, good: 0, bad: 0 }
    );
    expect(bottom.tier).toBe('low');
    expect(bottom.state.bad).toBe(3);
    const top = run(Array.from({ length: 9 }, () => [20, 0] as [number, number]), 'high');
    expect(top.tier).toBe('high');
    expect(top.state.good).toBe(9);
  });

  test.each([
    // baseline, rtt, loss, kind
    [20, 20, 2, 'neutral'], // exactly 2 % is not bad
    [20, 20, 2.01, 'bad'],
    [20, 20, 0.5, 'neutral'], // exactly 0.5 % is not good
    [20, 20, 0.49, 'good'],
    [20, 70, 0, 'neutral'], // 70 = 20 * 1.5 + 40: not above
    [20, 70.1, 0, 'bad'],
    [20, 50, 0, 'neutral'], // 50 = 20 * 1.25 + 25: not below
    [20, 49.9, 0, 'good']
  ] as const)('baseline %d, rtt %d, loss %d: %s', (baseline, rtt, loss, kind) => {
    expect(classifySample(baseline, rtt, loss)).toBe(kind);
  });

  test('an unknown or missing tier counts as the top', () => {
    expect(autoQualitySample(undefined, 'ultra', 20, 0).tier).toBe('high');
    expect(autoQualitySample(undefined, undefined, 20, 0).tier).toBe('high');
  });
});

describe('tab policy', () => {
  test.each([
    [2, 'high', false],
    [3, 'high', true],
    [3, undefined, true], // no quality set yet counts as manual high
    [3, 'auto', false],
    [3, 'medium', false],
    [8, 'low', false]
  ] as const)('%d sessions, quality %s: lowered on leaving = %s', (count, quality, lowered) => {
    expect(lowersOnLeave(count, quality)).toBe(lowered);
  });

  test('the background pause arms from six sessions', () => {
    expect([5, 6, 7].map(pausesInBackground)).toEqual([false, true, true]);
  });

  test.each([
    [false, 'low', ['set_quality', 'force_keyframe']],
    [false, 'medium', ['set_quality', 'force_keyframe']],
    [false, 'high', ['force_keyframe']],
    [false, 'auto', ['force_keyframe']],
    [true, 'low', ['set_paused', 'set_quality']],
    [true, 'auto', ['set_paused']]
  ] as const)('returning paused=%s at %s sends %j', (paused, quality, kinds) => {
    expect(foregroundCommands(paused, quality).map((c) => c.kind)).toEqual(kinds);
  });
});

describe('idle close', () => {
  const t0 = 1_700_000_000_000;
  test.each([
    // elapsed since the last activity, warning seconds expected, closed
    [0, undefined, false],
    [539_999, undefined, false],
    [540_000, 60, false],
    [540_001, 60, false],
    [599_001, 1, false],
    [599_999, 1, false],
    [600_000, undefined, true]
  ] as const)('%d ms idle: warning %s, closed %s', (elapsed, warning, closed) => {
    const out = idleStep({ watched: true, lastActivity: t0, warningSeconds: undefined }, t0 + elapsed);
    expect(out.close).toBe(closed);
    if (!closed) expect(out.warningSeconds).toBe(warning);
    expect(out.lastActivity).toBe(closed ? undefined : t0);
  });

  test('a session seen for the first time starts its clock now; one not watched loses its warning', () => {
    expect(idleStep({ watched: true, lastActivity: undefined, warningSeconds: undefined }, t0)).toEqual({
      lastActivity: t0,
      warningSeconds: undefined,
      close: false
    });
    // Not connected or running without a tab: never warned, never closed, its time is kept.
    expect(idleStep({ watched: false, lastActivity: t0, warningSeconds: 12 }, t0 + IDLE_CLOSE_MS * 2)).toEqual({
      lastActivity: t0,
      warningSeconds: undefined,
      close: false
    });
  });
});

describe('session code', () => {
  test.each([
    ['123456789', true, '123456789'],
    ['123 456 789', true, '123456789'],
    ['  123456789 ', true, '123456789'],
    ['123\t456\t789', true, '123456789'],
    ['12345678', false, '12345678'],
    ['1234567890', false, '1234567890'],
    ['123-456-789', false, '123-456-789'],
    ['12345678a', false, '12345678a'],
    ['١٢٣٤٥٦٧٨٩', false, '١٢٣٤٥٦٧٨٩'],
    ['', false, '']
  ])('%j valid=%s, sent as %j', (text, valid, normalized) => {
    expect(isValidSessionCode(text)).toBe(valid);
    expect(normalizeSessionCode(text)).toBe(normalized);
  });

  test('a password of spaces only does not count', () => {
    expect(isValidSessionPassword('   ')).toBe(false);
    expect(isValidSessionPassword(' pw ')).toBe(true);
  });
});

describe('session records', () => {
  test.each([
    ['idle', 'connected', 'disconnected'],
    ['awaiting', 'connecting', 'connecting'],
    ['connecting', 'disconnected', 'connecting'],
    ['connecting', 'reconnecting', 'reconnecting'],
    ['awaiting', 'reconnecting', 'reconnecting'],
    ['reconnecting', 'connected', 'reconnecting'],
    ['paired', 'reconnecting', 'connected'],
    ['error', 'connected', 'error'],
    ['something-new', 'connected', 'idle']
  ] as const)('native %s on a %s record gives %s', (native, current, expected) => {
    expect(mapSessionStatus(native, current)).toBe(expected);
  });

  test('only boolean policy flags are copied, under the record names', () => {
    expect(
      policyChange({
        show_remote_cursor: false,
        remove_remote_wallpaper: true,
        allow_audio: false,
        allow_clipboard: 'no' as never,
        allow_file_transfer: null as never
      })
    ).toEqual({ showHostCursor: false, wallpaperRemoved: true, allowAudio: false });
  });

  test('host-control commands show their target state; the rest change nothing', () => {
    expect(optimisticChange({ kind: 'set_quality', quality: 'medium' })).toEqual({ quality: 'medium' });
    expect(optimisticChange({ kind: 'set_paused', paused: true })).toEqual({ pausedByBackground: true });
    expect(optimisticChange({ kind: 'set_display_resolution', width: 0, height: 0 })).toEqual({ displayResolution: null });
    expect(optimisticChange({ kind: 'set_capture_scale', width: 1280, height: 720 })).toEqual({
      captureScale: { width: 1280, height: 720 }
    });
    expect(optimisticChange({ kind: 'request_control' })).toEqual({ controlStatus: 'requesting' });
    expect(optimisticChange({ kind: 'reboot' })).toBeNull();
  });

  test('a change makes a new record and removes the fields set to undefined', () => {
    const r = { id: 'a', targetDeviceId: null, targetLabel: 'L', publicId: null, status: 'error', error: 'x', quality: 'auto', autoTier: 'high' } as SessionRecord;
    const next = withChange(r, { status: 'connecting', error: undefined });
    expect(next).not.toBe(r);
    expect('error' in next).toBe(false);
    expect(r.error).toBe('x');
  });
});
