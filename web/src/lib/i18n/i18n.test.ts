import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, test, vi } from 'vitest';
import cs from './dictionaries/cs';
import en from './dictionaries/en';
import { ENGLISH_ONLY_KEYS } from './dictionary-keys';
import { lookupMessage, messageKeys } from './dictionary';
import { chooseStartLocale, isSupportedLocale } from './locales';
import { Translator } from './translator';

describe('starting locale', () => {
  test.each([
    [null, 'cs-CZ', 'cs'],
    [null, 'en-GB', 'en'],
    ['de', 'de-DE', 'en'],
    ['cs', 'en-US', 'cs'],
    ['en', 'cs-CZ', 'en'],
    ['CS', 'de', 'en'],
    ['cs-CZ', 'en', 'en'],
    ['', 'CS-cz', 'cs'],
    [null, '', 'en'],
    [null, null, 'en'],
    [null, 'c', 'en']
  ])('stored %j, platform %j → %s', (stored, platform, expected) => {
    expect(chooseStartLocale(stored, platform)).toBe(expected);
  });

  test('only the two exact codes are supported', () => {
    expect(['en', 'cs'].every(isSupportedLocale)).toBe(true);
    expect(['EN', 'cs-CZ', 'de', '', null, 1].some(isSupportedLocale)).toBe(false);
  });
});

describe('Translator', () => {
  const make = () => {
    const warn = vi.fn();
    const tr = new Translator(warn);
    tr.addDictionary('en', {
      a: { plain: 'Plain', hello: 'Hello {name}', n: '{count, plural, one {# file} other {# files}}', bad: 'Broken {', tag: '<b>{x}</b>', apos: "{email}'s account" },
      only_en: { k: 'English only' }
    });
    tr.addDictionary('cs', { a: { plain: 'Prostý', n: '{count, plural, one {# soubor} few {# soubory} other {# souborů}}' }, only_en: {} });
    return { tr, warn };
  };

  test('lookup falls back to English, then to the default or the key', () => {
    const { tr } = make();
    expect(tr.translate('cs', 'a.plain')).toBe('Prostý');
    expect(tr.translate('cs', 'only_en.k')).toBe('English only');
    expect(tr.translate('cs', 'no.such')).toBe('no.such');
    expect(tr.translate('en', 'no.such', { default: 'raw_event' })).toBe('raw_event');
    // A namespace is not a message.
    expect(tr.translate('en', 'a')).toBe('a');
  });

  test('formatting happens only with values, in the current locale', () => {
    const { tr } = make();
    expect(tr.translate('en', 'a.hello')).toBe('Hello {name}');
    expect(tr.translate('en', 'a.hello', { values: { name: 'Ann' } })).toBe('Hello Ann');
    expect([1, 2, 5].map((count) => tr.translate('cs', 'a.n', { values: { count } }))).toEqual(['1 soubor', '2 soubory', '5 souborů']);
    expect(tr.translate('en', 'a.n', { values: { count: 1000 } })).toBe('1,000 files');
    expect(tr.translate('en', 'a.tag', { values: { x: 'y' } })).toBe('<b>y</b>');
    expect(tr.translate('en', 'a.apos', { values: { email: 'ann@example.com' } })).toBe("ann@example.com's account");
  });

  test('a message that does not parse is shown unformatted with a warning naming the key', () => {
    const { tr, warn } = make();
    expect(tr.translate('en', 'a.bad', { values: { x: 1 } })).toBe('Broken {');
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn.mock.calls[0]![0]).toContain('a.bad');
    // Cached: the second request does not parse again.
    tr.translate('en', 'a.bad', { values: { x: 1 } });
    expect(warn).toHaveBeenCalledTimes(1);
  });

  test('a dictionary that arrives later fills keys that were missing', () => {
    const tr = new Translator(() => {});
    expect(tr.translate('cs', 'x.y')).toBe('x.y');
    tr.addDictionary('en', { x: { y: 'Why' } });
    expect(tr.translate('cs', 'x.y')).toBe('Why');
  });
});

describe('the dictionaries', () => {
  const enKeys = messageKeys(en);
  const csKeys = messageKeys(cs);

  test('Czech has exactly the English keys, less the English-only ones', () => {
    expect([...ENGLISH_ONLY_KEYS].every((k) => enKeys.includes(k))).toBe(true);
    expect(csKeys.filter((k) => ENGLISH_ONLY_KEYS.has(k))).toEqual([]);
    expect([...csKeys].sort()).toEqual(enKeys.filter((k) => !ENGLISH_ONLY_KEYS.has(k)).sort());
  });

  test('the namespaces are the same, in the same order', () => {
    expect(Object.keys(cs)).toEqual(Object.keys(en));
  });

  test('every message parses and uses the same placeholders in both languages', () => {
    const tr = new Translator((m) => {
      throw new Error(m);
    });
    tr.addDictionary('en', en);
    tr.addDictionary('cs', cs);
    // An argument is `{name}` or `{name, …}`; a plural arm such as `{Attach # role}` is not one.
    const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\s*[,}]/g)].map((m) => m[1]).sort();
    for (const key of csKeys) {
      const enText = lookupMessage(en, key)!;
      const csText = lookupMessage(cs, key)!;
      expect(placeholders(csText), key).toEqual(placeholders(enText));
      const values = Object.fromEntries(placeholders(enText).map((p) => [p!, p === 'count' ? 2 : 'x']));
      tr.translate('en', key, { values });
      tr.translate('cs', key, { values });
    }
  });

  test('plurals follow each language\'s rules', () => {
    const tr = new Translator();
    tr.addDictionary('en', en);
    tr.addDictionary('cs', cs);
    const n = (locale: 'en' | 'cs', count: number) => tr.translate(locale, 'transfers.n_transfers', { values: { count } });
    expect([n('en', 1), n('en', 5), n('en', 0)]).toEqual(['1 transfer', '5 transfers', '0 transfers']);
    expect([n('cs', 0), n('cs', 1), n('cs', 3), n('cs', 5)]).toEqual(['0 přenosů', '1 přenos', '3 přenosy', '5 přenosů']);
    expect(tr.translate('cs', 'devices.badge_updater_stopped')).toBe('Updater stopped');
  });

  test('every key the code asks for exists', () => {
    const root = resolve(__dirname, '../..');
    const files: string[] = [];
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const full = join(dir, name);
        if (statSync(full).isDirectory()) walk(full);
        else if (/\.(svelte|ts)$/.test(name) && !/\.test\.ts$/.test(name)) files.push(full);
      }
    };
    walk(root);
    const used = new Set<string>();
    for (const file of files) {
      const text = readFileSync(file, 'utf8');
      for (const m of text.matchAll(/\bt\(\s*['"]([a-z_]+(?:\.[a-z0-9_]+)+)['"]/g)) used.add(m[1]!);
      for (const m of text.matchAll(/labelKey:\s*['"]([a-z_]+\.[a-z0-9_.]+)['"]/g)) used.add(m[1]!);
    }
    expect(used.size).toBeGreaterThan(5);
    const missing = [...used].filter((k) => lookupMessage(en, k) === undefined);
    expect(missing).toEqual([]);
  });
});
