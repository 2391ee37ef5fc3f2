import { describe, expect, test } from 'vitest';
import {
  METER_START,
  activeTransfersOf,
  codeSessionLabel,
  filesCounts,
  formatBytes,
  formatDuration,
  formatLatency,
  formatRelative,
  meterTick,
  screenshotFileName,
  sessionCodeDigits,
  sessionDisplayLabel,
  statusKey,
  tabSwitchTarget,
  transferPercent
} from './formats';

describe('texts of the recent list and the connection panel', () => {
  test.each([
    [0, '<1s'],
    [999, '<1s'],
    [1000, '1s'],
    [59_999, '59s'],
    [60_000, '1m 0s'],
    [307_000, '5m 7s'],
    [3_599_000, '59m 59s'],
    [3_600_000, '1h 0m'],
    [7_500_000, '2h 5m']
  ])('duration of %i ms reads %s', (ms, text) => expect(formatDuration(ms)).toBe(text));

  test.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 * 1024 - 1, '1024.0 KB'],
    [1024 * 1024, '1.0 MB'],
    [1_073_741_823, '1024.0 MB'],
    [1_073_741_824, '1.00 GB'],
    [5 * 1024 ** 4, '5120.00 GB']
  ])('%i bytes read %s', (bytes, text) => expect(formatBytes(bytes)).toBe(text));

  test('relative time: seconds, minutes, hours, then the local date; an unreadable text as it is', () => {
    const now = Date.parse('2026-03-01T12:00:00Z');
    const local = (d: Date) => `local ${d.toISOString()}`;
    expect(formatRelative('2026-03-01T11:59:01Z', now, local)).toBe('just now');
    expect(formatRelative('2026-03-01T11:59:00Z', now, local)).toBe('1m ago');
    expect(formatRelative('2026-03-01T11:00:01Z', now, local)).toBe('59m ago');
    expect(formatRelative('2026-03-01T11:00:00Z', now, local)).toBe('1h ago');
    expect(formatRelative('2026-02-28T12:00:01Z', now, local)).toBe('23h ago');
    expect(formatRelative('2026-02-28T12:00:00Z', now, local)).toBe('local 2026-02-28T12:00:00.000Z');
    expect(formatRelative('yesterday-ish', now, local)).toBe('yesterday-ish');
  });

  test.each([
    [12.6, 0.05, '13 ms'],
    [12.4, undefined, '12 ms'],
    [40, 0.1, '40 ms · 0.1% loss'],
    [40, 2.345, '40 ms · 2.3% loss']
  ])('latency %f ms with loss %s reads %s', (rtt, loss, text) => expect(formatLatency(rtt, loss)).toBe(text));

  test.each([
    [50, 100, 50],
    [1, 3, 33],
    [10, 0, 0],
    [500, 100, 100]
  ])('%i of %i bytes is %i%%', (done, total, pct) => expect(transferPercent(done, total)).toBe(pct));
});

describe('labels', () => {
  test('display label falls back from label to device to public id to Untitled', () => {
    expect(sessionDisplayLabel({ targetLabel: 'Desk', targetDeviceId: 'd', publicId: 'p' })).toBe('Desk');
    expect(sessionDisplayLabel({ targetLabel: '', targetDeviceId: 'd', publicId: 'p' })).toBe('d');
    expect(sessionDisplayLabel({ targetLabel: '', targetDeviceId: null, publicId: 'p' })).toBe('p');
    expect(sessionDisplayLabel({ targetLabel: '', targetDeviceId: null, publicId: null })).toBe('Untitled');
  });

  test('an unknown or missing status reads as idle', () => {
    expect(statusKey('connected')).toBe('common.connected');
    expect(statusKey('reconnecting')).toBe('common.reconnecting');
    expect(statusKey('paired')).toBe('common.idle');
    expect(statusKey(undefined)).toBe('common.idle');
  });

  test.each([
    ['Code 123 456 789', 'pellwick-Code_123_456_789-2026-03-01T14-05-09.png'],
    ['Účetní', 'pellwick-_etn_-2026-03-01T14-05-09.png'],
    ['ÚČ', 'pellwick-_-2026-03-01T14-05-09.png'],
    ['', 'pellwick-session-2026-03-01T14-05-09.png'],
    ['a.b-c_d', 'pellwick-a.b-c_d-2026-03-01T14-05-09.png'],
    ['x'.repeat(50), `pellwick-${'x'.repeat(40)}-2026-03-01T14-05-09.png`]
  ])('screenshot of %j is named %s', (label, name) => {
    expect(screenshotFileName(label, Date.parse('2026-03-01T14:05:09.123Z'))).toBe(name);
  });

  test.each([
    ['123 456 789', '123456789'],
    ['123-456-789', '123456789'],
    ['123-456-78', null],
    ['1234567890', null],
    ['abc', null]
  ])('session code %j gives %s', (text, digits) => expect(sessionCodeDigits(text)).toBe(digits));

  test('a code session is labelled by its digits in groups of three', () => {
    expect(codeSessionLabel('123456789')).toBe('Code 123 456 789');
  });
});

describe('bandwidth meter', () => {
  const rec = (id: string, bytesReceived: number | undefined, status = 'connected') =>
    ({ id, status, bytesReceived }) as Parameters<typeof meterTick>[1];

  test('counts bits per second between ticks of one session, never below zero', () => {
    let m = meterTick(METER_START, rec('a', 1_000));
    expect(m.mbps).toBe(0);
    m = meterTick(m, rec('a', 10_001_000));
    expect(m.mbps).toBeCloseTo(80);
    m = meterTick(m, rec('a', 5_000));
    expect(m.mbps).toBe(0);
    m = meterTick(m, rec('a', 1_005_000));
    expect(m.mbps).toBeCloseTo(8);
  });

  test('a switch of session, or a session not connected, reads 0 for one tick', () => {
    let m = meterTick(meterTick(METER_START, rec('a', 0)), rec('a', 1_000_000));
    expect(m.mbps).toBeCloseTo(8);
    m = meterTick(m, rec('b', 50_000_000));
    expect(m.mbps).toBe(0);
    m = meterTick(m, rec('b', 51_000_000));
    expect(m.mbps).toBeCloseTo(8);
    m = meterTick(m, rec('b', 90_000_000, 'reconnecting'));
    expect(m).toEqual({ lastBytes: 90_000_000, lastSession: 'b', mbps: 0 });
    expect(meterTick(m, null)).toEqual({ lastBytes: 0, lastSession: null, mbps: 0 });
  });
});

describe('tab switching keys', () => {
  const ids = ['a', 'b', 'c'];
  const key = (k: string, mods: Partial<{ ctrlKey: boolean; metaKey: boolean; shiftKey: boolean }> = {}) => ({
    key: k,
    ctrlKey: false,
    metaKey: false,
    shiftKey: false,
    ...mods
  });

  test.each([
    [key(']', { ctrlKey: true }), 'c', 'a'],
    [key(']', { metaKey: true }), 'a', 'b'],
    [key('Tab', { ctrlKey: true }), 'b', 'c'],
    [key('[', { ctrlKey: true }), 'a', 'c'],
    [key('Tab', { ctrlKey: true, shiftKey: true }), 'a', 'c'],
    [key('[', { metaKey: true }), 'b', 'a']
  ])('%j from %s goes to %s', (e, from, to) => expect(tabSwitchTarget(e, ids, from)).toBe(to));

  test('other keys, no modifier, one session or an unknown active session switch nothing', () => {
    expect(tabSwitchTarget(key(']'), ids, 'a')).toBeNull();
    expect(tabSwitchTarget(key('k', { ctrlKey: true }), ids, 'a')).toBeNull();
    expect(tabSwitchTarget(key(']', { ctrlKey: true }), ['a'], 'a')).toBeNull();
    expect(tabSwitchTarget(key(']', { ctrlKey: true }), ids, 'z')).toBeNull();
    expect(tabSwitchTarget(key(']', { ctrlKey: true }), ids, null)).toBeNull();
  });
});

describe('transfers of a session', () => {
  const list = [
    { id: 1, sessionId: 's1', state: 'running' },
    { id: 2, sessionId: 's1', state: 'starting' },
    { id: 3, sessionId: 's1', state: 'paused' },
    { id: 4, sessionId: 's1', state: 'completed' },
    { id: 5, sessionId: 's1', state: 'failed' },
    { id: 6, sessionId: 's1', state: 'cancelled' },
    { id: 7, sessionId: 's2', state: 'running' },
    { id: 8, sessionId: 'old', targetDeviceId: 'dev-1', state: 'paused' },
    { id: 9, sessionId: 'old', targetDeviceId: 'dev-1', state: 'running' }
  ];

  test('running, starting and paused ones are active; finished ones are not', () => {
    expect(activeTransfersOf(list, 's1').map((x) => x.id)).toEqual([1, 2, 3]);
    expect(activeTransfersOf(list.slice(3, 6), 's1')).toEqual([]);
  });

  test('the Files counts: running on the session, paused on it or on its device', () => {
    expect(filesCounts(list, { id: 's1', targetDeviceId: 'dev-1' })).toEqual({ running: 2, paused: 2 });
    expect(filesCounts(list, { id: 's1', targetDeviceId: null })).toEqual({ running: 2, paused: 1 });
    expect(filesCounts(list, { id: 's3', targetDeviceId: 'dev-2' })).toEqual({ running: 0, paused: 0 });
  });
});
