import { describe, expect, test } from 'vitest';
import {
  bodyOf,
  codeModeHelpKey,
  filterPolicies,
  formOf,
  invalidNumbers,
  numberOfInput,
  policySignature
} from './policy-form';

const full = {
  id: 'p1',
  updated_at: '2026-03-01T00:00:00Z',
  name: 'Strict',
  description: 'Locked down',
  password_min_length: 12,
  password_require_complexity: true,
  ad_hoc_password_rotation_seconds: 3600,
  remove_remote_wallpaper: true,
  show_remote_cursor: false,
  idle_disconnect_seconds: 900,
  allow_clipboard: false,
  allow_file_transfer: false,
  restrict_file_transfer_to_home: false,
  allow_input_blocking: false,
  allow_audio: false,
  allow_blackout: false,
  code_mode_access: 'member_required',
  rotate_code_on_disconnect: true,
  rotate_password_on_disconnect: true,
  lock_host_on_disconnect: true,
  blackout_window_classes: 'A\nB',
  blackout_title_patterns: 'vault',
  is_default: true,
  org_id: 'o1'
};

describe('the form', () => {
  test('a save sends the 21 fields in order and nothing else, each as loaded', () => {
    const body = bodyOf(formOf(full));
    const { id: _id, updated_at: _u, org_id: _o, ...fields } = full;
    expect(Object.keys(body)).toEqual(Object.keys(fields));
    expect(body).toEqual(fields);
  });

  test('missing fields stay missing (null) until edited', () => {
    const body = bodyOf(formOf({ id: 'p2', name: 'Bare' }));
    expect(Object.keys(body)).toHaveLength(21);
    expect(body.name).toBe('Bare');
    expect(Object.entries(body).filter(([k]) => k !== 'name').every(([, v]) => v === null)).toBe(true);
  });

  test('the signature changes with the update time, name or default flag, not with other fields', () => {
    const base = policySignature(full);
    expect(policySignature({ ...full, allow_audio: true, description: 'x' })).toBe(base);
    for (const change of [{ updated_at: '2026-03-02T00:00:00Z' }, { name: 'Lax' }, { is_default: false }, { id: 'p9' }]) {
      expect(policySignature({ ...full, ...change })).not.toBe(base);
    }
    expect(policySignature({ id: 'p1', updated_at: null, name: 'n', is_default: false })).toBe('p1||n|false');
  });

  test('search matches names case-blind with the text trimmed; an empty search keeps all', () => {
    const list = [{ name: 'Strict' }, { name: 'Lax' }, { name: 'Kiosk STRICT' }];
    expect(filterPolicies(list, '  strict ').map((p) => p.name)).toEqual(['Strict', 'Kiosk STRICT']);
    expect(filterPolicies(list, '')).toHaveLength(3);
    expect(filterPolicies(list, 'none')).toEqual([]);
  });
});

describe('numbers', () => {
  test.each([
    ['', 0],
    ['12', 12],
    [' 7 ', 7]
  ])('input %j stores %j', (text, n) => {
    expect(numberOfInput(text)).toBe(n);
  });

  test.each([
    [{ password_min_length: 0 }, ['password_min_length']],
    [{ password_min_length: 3 }, ['password_min_length']],
    [{ password_min_length: 4 }, []],
    [{ password_min_length: 32 }, []],
    [{ password_min_length: 33 }, ['password_min_length']],
    [{ password_min_length: 8.5 }, ['password_min_length']],
    [{ password_min_length: null }, []],
    [{ ad_hoc_password_rotation_seconds: -1, idle_disconnect_seconds: 0 }, ['ad_hoc_password_rotation_seconds']],
    [{ idle_disconnect_seconds: Number.NaN }, ['idle_disconnect_seconds']]
  ])('%j is refused for %j', (change, refused) => {
    expect(invalidNumbers({ ...formOf(full), ...change })).toEqual(refused);
  });
});

test.each([
  ['disabled', 'policies.code_mode_disabled_help'],
  ['member_required', 'policies.code_mode_member_required_help'],
  ['anonymous', 'policies.code_mode_anonymous_help'],
  ['legacy', 'policies.code_mode_anonymous_help'],
  [null, 'policies.code_mode_anonymous_help']
])('code mode %j explains itself with %s', (value, key) => {
  expect(codeModeHelpKey(value)).toBe(key);
});
