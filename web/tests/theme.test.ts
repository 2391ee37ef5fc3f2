// The mode preference: its start from web storage, the system preference and switching.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { TestApp, type AppPage } from './support/app';

let app: TestApp;
beforeAll(async () => {
  app = await TestApp.start();
});
afterAll(async () => {
  await app?.close();
});

const KEY = 'pv-theme-mode';
const rootState = (a: AppPage) =>
  a.page.evaluate(() => ({
    dark: document.documentElement.classList.contains('dark'),
    scheme: document.documentElement.style.colorScheme
  }));
const stored = (a: AppPage) => a.page.evaluate((k) => localStorage.getItem(k), KEY);

describe('start', () => {
  test.each([
    { name: 'nothing stored', value: undefined, system: 'light' as const, dark: true, after: 'dark' },
    { name: 'stored "blue"', value: 'blue', system: 'light' as const, dark: true, after: 'dark' },
    { name: 'stored "light"', value: 'light', system: 'dark' as const, dark: false, after: 'light' },
    { name: '"system" with a light system', value: 'system', system: 'light' as const, dark: false, after: 'system' },
    { name: '"system" with a dark system', value: 'system', system: 'dark' as const, dark: true, after: 'system' }
  ])('$name', async ({ value, system, dark, after }) => {
    const a = await app.open({
      path: '/app/auth',
      colorScheme: system,
      storage: value === undefined ? {} : { [KEY]: value }
    });
    try {
      await a.page.getByRole('heading', { name: 'Pellwick' }).waitFor();
      expect(await rootState(a)).toEqual({ dark, scheme: dark ? 'dark' : 'light' });
      expect(await stored(a)).toBe(after);
    } finally {
      await a.close();
    }
  });
});

describe('following the system', () => {
  test('"system" follows a change of the system preference at once; "light" ignores it', async () => {
    const a = await app.open({ path: '/app/auth', colorScheme: 'light', storage: { [KEY]: 'system' } });
    try {
      await a.page.getByRole('heading', { name: 'Pellwick' }).waitFor();
      expect((await rootState(a)).dark).toBe(false);
      await a.page.emulateMedia({ colorScheme: 'dark' });
      await expect.poll(async () => (await rootState(a)).dark).toBe(true);

      await a.store('theme', 'setThemeMode', 'light');
      await expect.poll(async () => (await rootState(a)).dark).toBe(false);
      expect(await stored(a)).toBe('light');
      await a.page.emulateMedia({ colorScheme: 'light' });
      await a.page.emulateMedia({ colorScheme: 'dark' });
      await a.page.waitForTimeout(100);
      expect((await rootState(a)).dark).toBe(false);
    } finally {
      await a.close();
    }
  });

  test('switching suppresses colour transitions until the change has been drawn', async () => {
    const a = await app.open({ path: '/app/auth', storage: { [KEY]: 'dark' } });
    try {
      await a.page.getByRole('heading', { name: 'Pellwick' }).waitFor();
      const duringSwitch = await a.page.evaluate(async () => {
        const hooks = (window as never as { __PV_TEST_HOOKS__: { theme: { setThemeMode(m: string): void } } })
          .__PV_TEST_HOOKS__;
        const probe = document.createElement('div');
        probe.style.transition = 'background-color 1s';
        document.body.appendChild(probe);
        hooks.theme.setThemeMode('light');
        const suppressed = getComputedStyle(probe).transitionProperty;
        const stillDark = document.documentElement.classList.contains('dark');
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0))));
        return { suppressed, stillDark, after: getComputedStyle(probe).transitionProperty };
      });
      // "none" while the classes change (they change on the next frame), restored afterwards.
      expect(duringSwitch).toEqual({ suppressed: 'none', stillDark: true, after: 'background-color' });
      expect((await rootState(a)).dark).toBe(false);
    } finally {
      await a.close();
    }
  });
});
