import { describe, expect, test } from 'vitest';
import {
  deletionConfirmed,
  generalChanged,
  generalFormOf,
  oversizedAvatarKb,
  passwordFormValid,
  soleOwnerOrgs
} from './profile-rules';
import { ageText, splitRequests, statusBadge } from './support-rules';

describe('profile', () => {
  test.each([
    [262_144, null],
    [262_145, 256],
    [1_048_576, 1024],
    [0, null]
  ])('a picture of %i bytes: %j', (size, kb) => {
    expect(oversizedAvatarKb(size)).toBe(kb);
  });

  test('the general form counts as changed on trimmed texts and on the picture', () => {
    const user = { email: 'a@b.c', display_name: 'Ann', phone: null, avatar_url: null };
    const kept = generalFormOf(user);
    expect(kept).toEqual({ name: 'Ann', phone: '', avatar: null });
    expect(generalChanged({ ...kept, name: ' Ann ', phone: '  ' }, user)).toBe(false);
    expect(generalChanged({ ...kept, name: '' }, user)).toBe(true);
    expect(generalChanged({ ...kept, phone: '+1 555' }, user)).toBe(true);
    expect(generalChanged({ ...kept, avatar: 'data:image/png;base64,AA==' }, user)).toBe(true);
    expect(generalChanged(generalFormOf(null), null)).toBe(false);
  });

  test.each([
    ['old', '0123456789', '0123456789', true],
    ['old', '012345678', '012345678', false],
    ['', '0123456789', '0123456789', false],
    ['old', '0123456789', '0123456780', false]
  ])('password form current=%j new=%j confirm=%j valid=%j', (current, next, confirmation, valid) => {
    expect(passwordFormValid(current, next, confirmation)).toBe(valid);
  });

  test.each([
    ['pw', '  Ann.Smith@Example.COM ', true],
    ['pw', 'ann.smith@example.co', false],
    ['', 'ann.smith@example.com', false]
  ])('deletion with password %j and typed %j confirmed=%j', (password, typed, ok) => {
    expect(deletionConfirmed({ email: 'ann.smith@example.com' }, password, typed)).toBe(ok);
  });

  test.each([
    ['SOLE_OWNER:{"sole_owner_of":["Acme","Beta Ltd"]}', ['Acme', 'Beta Ltd']],
    ['SOLE_OWNER:{"other":1}', []],
    ['SOLE_OWNER:Acme, Beta', []],
    ['SOLE_OWNER:', []],
    ['wrong password', null],
    ['sole_owner:{"sole_owner_of":["x"]}', null]
  ])('refusal %j reads as %j', (message, orgs) => {
    expect(soleOwnerOrgs(message)).toEqual(orgs);
  });
});

describe('support requests', () => {
  const now = Date.parse('2026-03-10T12:00:00Z');
  const ago = (ms: number) => new Date(now - ms).toISOString();

  test.each([
    [59_000, 'support.time_just_now', undefined],
    [60_000, 'support.time_min_ago', 1],
    [3_599_000, 'support.time_min_ago', 59],
    [3_600_000, 'support.time_hour_ago', 1],
    [25 * 3_600_000, 'support.time_day_ago', 1],
    [-5_000, 'support.time_just_now', undefined]
  ])('%i ms ago shows %s with n=%j', (ms, key, n) => {
    expect(ageText(now, ago(ms))).toEqual(n === undefined ? { key } : { key, n });
  });

  test('pending first in the order received; of the others only the first 50', () => {
    const handled = Array.from({ length: 51 }, (_, i) => ({ id: `h${i}`, status: i % 2 ? 'resolved' : 'acknowledged' }));
    const list = [{ id: 'p1', status: 'pending' }, ...handled.slice(0, 10), { id: 'p2', status: 'pending' }, ...handled.slice(10)];
    const { pending, recent } = splitRequests(list);
    expect(pending.map((r) => r.id)).toEqual(['p1', 'p2']);
    expect(recent.map((r) => r.id)).toEqual(handled.slice(0, 50).map((r) => r.id));
  });

  test.each([
    ['pending', 'support.status_pending', 'warning'],
    ['acknowledged', 'support.status_acknowledged', 'primary'],
    ['resolved', 'support.status_resolved', 'success'],
    ['cancelled', 'support.status_cancelled', 'default'],
    ['escalated', null, 'default']
  ])('status %s shows %s in %s', (status, key, variant) => {
    expect(statusBadge(status)).toEqual({ key, variant });
  });
});
