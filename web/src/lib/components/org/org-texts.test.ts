// The administration texts that take a count, in both languages: Czech needs its three forms.

import { describe, expect, test } from 'vitest';
import cs from '$lib/i18n/dictionaries/cs';
import en from '$lib/i18n/dictionaries/en';
import { Translator } from '$lib/i18n/translator';

const tr = new Translator((m) => {
  throw new Error(m);
});
tr.addDictionary('en', en);
tr.addDictionary('cs', cs);

describe('counted administration texts', () => {
  test.each([
    ['en', 1, 'Attach 1 role', '1 member'],
    ['en', 2, 'Attach 2 roles', '2 members'],
    ['en', 0, 'Attach 0 roles', '0 members'],
    ['cs', 1, 'Připojit 1 roli', '1 člen'],
    ['cs', 3, 'Připojit 3 role', '3 členové'],
    ['cs', 5, 'Připojit 5 rolí', '5 členů']
  ] as const)('%s, %i', (locale, count, attach, members) => {
    expect(tr.translate(locale, 'groups.attach_roles_action', { values: { count } })).toBe(attach);
    expect(tr.translate(locale, 'groups.member_count', { values: { count } })).toBe(members);
  });
});
