import { describe, expect, test } from 'vitest';
import {
  auditFilterOf,
  clampLimit,
  eventBadge,
  eventTarget,
  formatBytes,
  formatDuration,
  formatWhen,
  initialFilter,
  localMinute,
  localToIso
} from './audit-rules';

describe('the filter', () => {
  test('the default query spans seven days to the opening minute, 100 rows, no other filter', () => {
    const opened = Date.UTC(2026, 2, 8, 14, 37, 42, 123);
    const q = auditFilterOf(initialFilter(opened));
    expect(Object.keys(q).sort()).toEqual(['limit', 'since', 'until']);
    expect(q.limit).toBe(100);
    const minute = opened - (opened % 60_000);
    expect(q.until).toBe(new Date(minute).toISOString());
    expect(Date.parse(q.until!) - Date.parse(q.since!)).toBe(604_800_000);
    expect(q.until).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:00\.000Z$/);
  });

  test.each([
    ['0', 100],
    ['abc', 100],
    ['', 100],
    ['  ', 100],
    ['1000', 500],
    ['500', 500],
    ['-5', 1],
    ['1', 1],
    ['250', 250],
    ['7.9', 7]
  ])('a limit of %j sends %i', (text, sent) => {
    expect(clampLimit(text)).toBe(sent);
  });

  test('kind "all", an empty organisation and a blank user send nothing; the others send their value', () => {
    const base = { from: '', until: '', limit: '10' };
    expect(auditFilterOf({ ...base, kind: 'all', org: '', user: '  ' })).toEqual({ limit: 10 });
    expect(auditFilterOf({ ...base, kind: 'auth', org: 'o-2', user: ' u-1 ' })).toEqual({
      limit: 10,
      kind: 'auth',
      org_id: 'o-2',
      user_id: 'u-1'
    });
  });

  test.each(['', '2026-02-30T10:00', '2026-13-01T10:00', 'yesterday', '2026-03-01'])(
    'a date field of %j sends no bound',
    (text) => {
      expect(localToIso(text)).toBeNull();
      expect(auditFilterOf({ from: text, until: text, kind: 'all', org: '', user: '', limit: '' })).toEqual({ limit: 100 });
    }
  );

  test('a field text read back is the same local minute', () => {
    const at = new Date(2026, 6, 4, 23, 59, 31).getTime();
    expect(localMinute(at)).toBe('2026-07-04T23:59');
    expect(Date.parse(localToIso(localMinute(at))!)).toBe(new Date(2026, 6, 4, 23, 59).getTime());
  });
});

describe('the cells', () => {
  test.each([
    [undefined, '—'],
    [null, '—'],
    [0, '0s'],
    [59_999, '59s'],
    [60_000, '1m 0s'],
    [3_599_999, '59m 59s'],
    [3_725_000, '1h 2m'],
    [90_061_000, '25h 1m']
  ])('a duration of %j ms shows %s', (ms, shown) => {
    expect(formatDuration(ms)).toBe(shown);
  });

  test.each([
    [undefined, '—'],
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1_048_575, '1024.0 KB'],
    [1_572_864, '1.5 MB'],
    [3_221_225_472, '3.00 GB']
  ])('a byte count of %j shows %s', (n, shown) => {
    expect(formatBytes(n)).toBe(shown);
  });

  test.each([
    [{ device_display_name: 'Desk', device_public_id: '123456789', ip_addr: '10.0.0.1' }, 'Desk (123456789)'],
    [{ device_public_id: '123456789', ip_addr: '10.0.0.1' }, '123456789'],
    [{ device_display_name: 'Desk' }, 'Desk'],
    [{ device_display_name: '', ip_addr: '10.0.0.1' }, '10.0.0.1'],
    [{}, '—']
  ])('target of %j is %s', (event, shown) => {
    expect(eventTarget(event)).toBe(shown);
  });

  test.each([
    [{ kind: 'session_started' }, 'audit.kind_session_started', 'success'],
    [{ kind: 'session_ended', auth_event: 'logout' }, 'audit.kind_session_ended', 'default'],
    [{ kind: 'auth', auth_event: 'login_fail', ok: false }, 'audit.auth_event_login_fail', 'destructive'],
    [{ kind: 'auth', auth_event: 'login_ok', ok: true }, 'audit.auth_event_login_ok', 'outline'],
    [{ kind: 'auth', auth_event: 'sso_bridge' }, 'audit.auth_event_sso_bridge', 'outline'],
    [{ kind: 'relay_gc', ok: false }, null, 'outline']
  ])('event %j: label %s, style %s', (event, key, variant) => {
    expect(eventBadge(event)).toMatchObject({ key, variant });
  });

  test('an event without a label key falls back to its raw name', () => {
    expect(eventBadge({ kind: 'auth', auth_event: 'sso_bridge' }).raw).toBe('sso_bridge');
    expect(eventBadge({ kind: 'relay_gc' }).raw).toBe('relay_gc');
  });

  test('a recorded time that is not a date shows as received; none shows a dash', () => {
    expect(formatWhen('not a time')).toBe('not a time');
    expect(formatWhen(null)).toBe('—');
  });
});
