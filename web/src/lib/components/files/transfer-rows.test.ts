import { describe, expect, test } from 'vitest';
import cs from '$lib/i18n/dictionaries/cs';
import en from '$lib/i18n/dictionaries/en';
import { Translator } from '$lib/i18n/translator';
import type { TransferRecord } from '$lib/transfers/types';
import { sessionLabel, splitTransfers, type LabelSession } from './transfer-rows';

function rec(id: number, state: TransferRecord['state'], startedAt: number): TransferRecord {
  return {
    id,
    sessionId: 's',
    direction: 'upload',
    srcPath: '/a',
    destPath: 'C:\\a',
    name: 'a',
    totalBytes: 1,
    transferredBytes: 0,
    state,
    startedAt,
    ackedOffset: 0,
    pressureLevel: 0
  };
}

describe('sections', () => {
  test('active and recent, each newest first with the higher id winning a tie', () => {
    const { active, recent } = splitTransfers([
      rec(1, 'running', 100),
      rec(2, 'completed', 300),
      rec(3, 'paused', 200),
      rec(4, 'starting', 200),
      rec(5, 'failed', 50),
      rec(6, 'cancelled', 300)
    ]);
    expect(active.map((r) => r.id)).toEqual([4, 3, 1]);
    expect(recent.map((r) => r.id)).toEqual([6, 2, 5]);
  });
});

describe('session label', () => {
  const sessions: LabelSession[] = [
    { id: 'live', targetLabel: 'Reception PC', targetDeviceId: 'dev-reception' },
    { id: 'bg', targetLabel: 'Server', targetDeviceId: 'dev-server', runningInBackground: true },
    { id: 'nolabel', targetLabel: '', targetDeviceId: 'dev-nolabel' }
  ];
  test.each([
    ['its own session', { sessionId: 'live', targetDeviceId: 'dev-reception' }, { kind: 'session', label: 'Reception PC', background: false }],
    ['a background session', { sessionId: 'bg' }, { kind: 'session', label: 'Server', background: true }],
    ['a new session of the same device', { sessionId: 'gone', targetDeviceId: 'dev-server' }, { kind: 'session', label: 'Server', background: true }],
    ['a closed session', { sessionId: 'gone', targetDeviceId: '0123456789abcdef' }, { kind: 'closed', device: '01234567' }],
    ['an own session without a label and no other', { sessionId: 'nolabel', targetDeviceId: 'dev-nolabel' }, { kind: 'closed', device: 'dev-nola' }],
    ['no session and no device', { sessionId: 'gone' }, { kind: 'unknown' }]
  ])('%s', (_name, transfer, label) => {
    expect(sessionLabel(transfer, sessions)).toEqual(label);
  });
});

test.each([
  ['en', 1, '1 transfer'],
  ['en', 3, '3 transfers'],
  ['cs', 1, '1 přenos'],
  ['cs', 3, '3 přenosy'],
  ['cs', 5, '5 přenosů']
] as const)('the active count in %s for %d reads %s', (locale, count, text) => {
  const tr = new Translator();
  tr.addDictionary('en', en);
  tr.addDictionary('cs', cs);
  expect(tr.translate(locale, 'transfers.n_transfers', { values: { count } })).toBe(text);
});
