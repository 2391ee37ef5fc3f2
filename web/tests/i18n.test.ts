// The starting language, switching, fallbacks and <html lang> in the page.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { TestApp } from './support/app';

let app: TestApp;
beforeAll(async () => {
  app = await TestApp.start();
});
afterAll(async () => {
  await app?.close();
});

const t = (a: { page: import('playwright-core').Page }, key: string, values?: Record<string, unknown>) =>
  a.page.evaluate(
    ([k, v]) =>
      (
        window as never as { __PV_TEST_HOOKS__: { i18n: { t(k: string, o?: unknown): string } } }
      ).__PV_TEST_HOOKS__.i18n.t(k as string, v ? { values: v } : undefined),
    [key, values] as const
  );

describe('starting language', () => {
  test.each([
    { name: 'Czech system, nothing stored', stored: undefined, system: 'cs-CZ', lang: 'cs' },
    { name: 'German stored value and system', stored: 'de', system: 'de-DE', lang: 'en' },
    { name: 'stored Czech wins over an English system', stored: 'cs', system: 'en-GB', lang: 'cs' },
    { name: 'stored code with a region is not supported', stored: 'cs-CZ', system: 'en-US', lang: 'en' },
    { name: 'empty stored value', stored: '', system: 'cs', lang: 'cs' }
  ])('$name: $lang', async ({ stored, system, lang }) => {
    const a = await app.open({
      path: '/app/auth',
      locale: system,
      storage: stored === undefined ? {} : { 'pellwick.locale': stored }
    });
    try {
      await a.page.getByRole('heading', { name: 'Pellwick' }).waitFor();
      expect(await a.page.evaluate(() => document.documentElement.lang)).toBe(lang);
      expect(await t(a, 'common.cancel')).toBe(lang === 'cs' ? 'Zrušit' : 'Cancel');
      // The starting choice is never written.
      expect(await a.page.evaluate(() => localStorage.getItem('pellwick.locale'))).toBe(stored ?? null);
    } finally {
      await a.close();
    }
  });
});

describe('switching', () => {
  test('setLocale("cs") turns the texts Czech, stores the choice and sets <html lang>', async () => {
    const a = await app.open({ path: '/app/devices', signedIn: true });
    try {
      await a.page.getByRole('heading', { name: 'Devices' }).waitFor();
      await a.store('sessionStore', 'markConnecting', 's', 'Lab');
      await a.page.getByRole('button', { name: 'Cancel' }).waitFor();
      await a.store('i18n', 'setLocale', 'cs');
      await a.page.getByRole('button', { name: 'Zrušit' }).waitFor();
      await a.page.getByText('Připojování k Lab…').waitFor();
      expect(await a.page.evaluate(() => localStorage.getItem('pellwick.locale'))).toBe('cs');
      expect(await a.page.evaluate(() => document.documentElement.lang)).toBe('cs');
      // Remembered across a restart.
      await a.page.reload();
      await a.page.getByRole('heading', { name: 'Zařízení', exact: true }).first().waitFor();
      expect(await a.page.evaluate(() => document.documentElement.lang)).toBe('cs');
    } finally {
      await a.close();
    }
  });

  test('an unsupported code is refused with a warning and changes nothing', async () => {
    const a = await app.open({ path: '/app/auth' });
    try {
      await a.page.getByRole('heading', { name: 'Pellwick' }).waitFor();
      await a.store('i18n', 'setLocale', 'CS');
      expect(a.console).toContain('warning: setLocale: unsupported locale CS; ignoring');
      expect(await a.page.evaluate(() => document.documentElement.lang)).toBe('en');
      expect(await a.page.evaluate(() => localStorage.getItem('pellwick.locale'))).toBeNull();
    } finally {
      await a.close();
    }
  });

  test('the Czech dictionary is fetched only when Czech is needed', async () => {
    const a = await app.open({ path: '/app/auth' });
    try {
      await a.page.getByRole('heading', { name: 'Pellwick' }).waitFor();
      const scripts = () => a.page.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name));
      const before = (await scripts()).length;
      await a.store('i18n', 'setLocale', 'cs');
      const after = await scripts();
      expect(after.length).toBeGreaterThan(before);
    } finally {
      await a.close();
    }
  });
});

describe('messages in the page', () => {
  test('Czech plurals, English-only keys, missing keys and unformatted placeholders', async () => {
    const a = await app.open({ path: '/app/auth', storage: { 'pellwick.locale': 'cs' } });
    try {
      await a.page.getByRole('heading', { name: 'Pellwick' }).waitFor();
      const counts = [];
      for (const count of [0, 1, 3, 5]) counts.push(await t(a, 'transfers.n_transfers', { count }));
      expect(counts).toEqual(['0 přenosů', '1 přenos', '3 přenosy', '5 přenosů']);
      expect(await t(a, 'devices.badge_updater_stopped')).toBe('Updater stopped');
      expect(await t(a, 'nowhere.to_be_found')).toBe('nowhere.to_be_found');
      expect(await t(a, 'sessions.connecting_to')).toBe('Připojování k {label}…');
    } finally {
      await a.close();
    }
  });
});
