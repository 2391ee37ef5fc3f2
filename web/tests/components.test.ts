// The shared components' keyboard behaviour and states, on the components fixture page.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { TestApp, type AppPage } from './support/app';

let app: TestApp;
let a: AppPage;
beforeAll(async () => {
  app = await TestApp.start();
});
afterAll(async () => {
  await app?.close();
});

async function openFixture(): Promise<AppPage> {
  const page = await app.open({ path: '/__fixtures/components' });
  await page.page.getByRole('button', { name: 'Open dialog' }).waitFor();
  return page;
}

const output = (p: AppPage, name: string) => p.page.getByRole('status', { name }).or(p.page.locator(`output[aria-label="${name}"]`));

describe('modal dialog', () => {
  test('focus moves in and wraps with Tab; Escape closes and reports the change', async () => {
    a = await openFixture();
    try {
      await a.page.getByRole('button', { name: 'Open dialog' }).click();
      const dialog = a.page.getByRole('dialog', { name: 'Rename host' });
      await dialog.waitFor();
      await dialog.getByText('Choose a new name.').waitFor();
      const focusedInside = () => a.page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]'));
      expect(await focusedInside()).toBe(true);
      // Input, Cancel, OK, Close: Tab never leaves the panel, in either direction.
      for (let i = 0; i < 6; i++) {
        await a.page.keyboard.press('Tab');
        expect(await focusedInside()).toBe(true);
      }
      for (let i = 0; i < 6; i++) {
        await a.page.keyboard.press('Shift+Tab');
        expect(await focusedInside()).toBe(true);
      }
      await a.page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      await expect.poll(() => output(a, 'log').first().innerText()).toBe('dialog:false');
    } finally {
      await a.close();
    }
  });

  test('the close button and a press outside the panel close it', async () => {
    a = await openFixture();
    try {
      const dialog = a.page.getByRole('dialog', { name: 'Rename host' });
      await a.page.getByRole('button', { name: 'Open dialog' }).click();
      await dialog.getByRole('button', { name: 'Close' }).click();
      await dialog.waitFor({ state: 'detached' });

      await a.page.getByRole('button', { name: 'Open dialog' }).click();
      await dialog.waitFor();
      await a.page.mouse.click(5, 5);
      await dialog.waitFor({ state: 'detached' });
      await expect.poll(() => output(a, 'log').first().innerText()).toBe('dialog:false dialog:false');
      // The page behind could not scroll while it was open, and can again. The lock is released a
      // moment after the panel goes, so a busy machine may need a few frames.
      await expect.poll(() => a.page.evaluate(() => getComputedStyle(document.body).overflow)).not.toBe('hidden');
    } finally {
      await a.close();
    }
  });
});

describe('menu', () => {
  test('arrow keys move through the entries and wrap at both ends; Enter selects', async () => {
    a = await openFixture();
    try {
      const trigger = a.page.getByRole('button', { name: 'Actions' });
      await trigger.focus();
      await a.page.keyboard.press('Enter');
      const menu = a.page.getByRole('menu');
      await menu.waitFor();
      const focused = () => a.page.evaluate(() => document.activeElement?.textContent?.trim());
      await expect.poll(focused).toBe('First');
      await a.page.keyboard.press('ArrowDown');
      expect(await focused()).toBe('Second');
      await a.page.keyboard.press('ArrowDown');
      expect(await focused()).toBe('Third');
      await a.page.keyboard.press('ArrowDown');
      expect(await focused()).toBe('First');
      await a.page.keyboard.press('ArrowUp');
      expect(await focused()).toBe('Third');
      await a.page.keyboard.press('Enter');
      await menu.waitFor({ state: 'detached' });
      expect(await output(a, 'picked').first().innerText()).toBe('Third');
    } finally {
      await a.close();
    }
  });

  test('Escape closes the menu without choosing', async () => {
    a = await openFixture();
    try {
      await a.page.getByRole('button', { name: 'Actions' }).click();
      await a.page.getByRole('menu').waitFor();
      await a.page.keyboard.press('Escape');
      await a.page.getByRole('menu').waitFor({ state: 'detached' });
      expect(await output(a, 'picked').first().innerText()).toBe('');
    } finally {
      await a.close();
    }
  });
});

describe('tab strip, checkbox, number input and looks', () => {
  test('tabs: selection by click and arrows; a value matching no tab selects none', async () => {
    a = await openFixture();
    try {
      const strip = a.page.getByRole('tablist').first();
      expect(await strip.getByRole('tab', { selected: true }).innerText()).toBe('One');
      await strip.getByRole('tab', { name: 'Three' }).click();
      expect(await output(a, 'selected tab').first().innerText()).toBe('three');
      await a.page.keyboard.press('ArrowRight');
      await a.page.keyboard.press('Enter');
      await expect.poll(() => output(a, 'selected tab').first().innerText()).toBe('one');

      const stray = a.page.getByRole('group', { name: 'stray tabs' }).getByRole('tab');
      expect(await stray.count()).toBe(3);
      for (let i = 0; i < 3; i++) expect(await stray.nth(i).getAttribute('aria-selected')).toBe('false');
    } finally {
      await a.close();
    }
  });

  test('checkbox: Space toggles, reporting true then false', async () => {
    a = await openFixture();
    try {
      const box = a.page.getByRole('checkbox', { name: 'Agree' });
      await box.focus();
      await a.page.keyboard.press('Space');
      await expect.poll(() => output(a, 'checked').first().innerText()).toBe('true');
      await a.page.keyboard.press('Space');
      await expect.poll(() => output(a, 'checked').first().innerText()).toBe('false');
      expect(await output(a, 'log').first().innerText()).toBe('checked:true checked:false');
    } finally {
      await a.close();
    }
  });

  test('a number input cleared by the user binds null', async () => {
    a = await openFixture();
    try {
      const input = a.page.getByRole('spinbutton', { name: 'Amount' });
      await input.fill('42');
      await expect.poll(() => output(a, 'amount').first().innerText()).toBe('42');
      await input.fill('');
      await expect.poll(() => output(a, 'amount').first().innerText()).toBe('null');
    } finally {
      await a.close();
    }
  });

  test('status dot precedence, avatar initials and caller classes winning', async () => {
    a = await openFixture();
    try {
      const tones = await a.page.locator('[data-tone]').evaluateAll((els) => els.map((e) => e.getAttribute('data-tone')));
      expect(tones).toEqual(['error', 'busy', 'online', 'none']);
      await a.page.getByText('AS', { exact: true }).waitFor();
      const tall = await a.page.getByRole('button', { name: 'Tall' }).evaluate((b) => getComputedStyle(b).height);
      expect(tall).toBe('48px');
    } finally {
      await a.close();
    }
  });
});

describe('no HTML from data', () => {
  test('a connection error holding markup is shown as text', async () => {
    const p = await app.open({ path: '/app/auth' });
    try {
      await p.page.getByRole('heading', { name: 'Pellwick' }).waitFor();
      await p.store('sessionStore', 'reportConnectError', '<b>x</b>', '<img src=x onerror="window.__pwned=1">boom');
      await p.page.getByText('<img src=x onerror="window.__pwned=1">boom').waitFor();
      expect(await p.page.evaluate(() => (window as never as { __pwned?: number }).__pwned)).toBeUndefined();
      expect(await p.page.locator('[role="dialog"] img, [role="dialog"] b').count()).toBe(0);
    } finally {
      await p.close();
    }
  });
});
