// The root layout's connect-error dialog and the signed-in layout's connecting overlay and
// session listeners.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { TestApp } from './support/app';

let app: TestApp;
beforeAll(async () => {
  app = await TestApp.start();
});
afterAll(async () => {
  await app?.close();
});

describe('connect-error dialog', () => {
  test('shows the label and only the text after the status line and the relay prefix', async () => {
    const a = await app.open({ path: '/app/devices', signedIn: true });
    try {
      await a.page.getByRole('heading', { name: 'Devices' }).waitFor();
      await a.store('sessionStore', 'reportConnectError', 'Office PC', '502 Bad Gateway: Relay Error: host is offline');
      const dialog = a.page.getByRole('dialog', { name: "Couldn't connect" });
      await dialog.waitFor();
      await dialog.getByText('We couldn’t connect to “Office PC”.').waitFor();
      await dialog.getByText('host is offline', { exact: true }).waitFor();
      await dialog.getByRole('button', { name: 'OK' }).click();
      await dialog.waitFor({ state: 'detached' });
      expect(await a.page.evaluate(() => (window as never as { __PV_TEST_HOOKS__: { sessionStore: { connectError: unknown } } }).__PV_TEST_HOOKS__.sessionStore.connectError)).toBeNull();
    } finally {
      await a.close();
    }
  });

  test('without a label it shows the generic text, also over the sign-in page, and Escape dismisses it', async () => {
    const a = await app.open({ path: '/app/auth' });
    try {
      await a.page.getByRole('heading', { name: 'Pellwick' }).waitFor();
      await a.store('sessionStore', 'reportConnectError', null, 'invalid session code');
      const dialog = a.page.getByRole('dialog', { name: "Couldn't connect" });
      await dialog.getByText('We couldn’t establish the connection.').waitFor();
      await dialog.getByText('invalid session code').waitFor();
      await a.page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      // A new error opens it again: the dialog follows the store.
      await a.store('sessionStore', 'reportConnectError', '', 'again');
      await dialog.getByText('We couldn’t establish the connection.').waitFor();
    } finally {
      await a.close();
    }
  });
});

describe('connecting overlay', () => {
  test('shows the label, and Cancel closes that session and hides the overlay', async () => {
    const a = await app.open({ path: '/app/devices', signedIn: true });
    try {
      await a.page.getByRole('heading', { name: 'Devices' }).waitFor();
      await a.store('sessionStore', 'markConnecting', 'sess-1', 'Office PC');
      const overlay = a.page.getByRole('status').filter({ hasText: 'Connecting to Office PC…' });
      await overlay.waitFor();
      await overlay.getByRole('button', { name: 'Cancel' }).click();
      await overlay.waitFor({ state: 'detached' });
      const close = await a.bridge.waitForCall('multi_close');
      expect(close.args).toEqual({ sessionId: 'sess-1' });
      expect(a.bridge.callsOf('multi_close')).toHaveLength(1);
    } finally {
      await a.close();
    }
  });

  test('a failing multi_close still hides the overlay and is logged', async () => {
    const a = await app.open({
      path: '/app/devices',
      signedIn: true,
      answers: { multi_close: { reject: 'session not running' } }
    });
    try {
      await a.page.getByRole('heading', { name: 'Devices' }).waitFor();
      await a.store('sessionStore', 'markConnecting', 'sess-2', 'Lab');
      await a.page.getByRole('button', { name: 'Cancel' }).click();
      await a.page.getByRole('status').filter({ hasText: 'Connecting to' }).waitFor({ state: 'detached' });
      await expect.poll(() => a.console.some((l) => l.includes('multi_close failed'))).toBe(true);
    } finally {
      await a.close();
    }
  });

  test('is not shown outside the signed-in pages', async () => {
    const a = await app.open({ path: '/app/auth' });
    try {
      await a.page.getByRole('heading', { name: 'Pellwick' }).waitFor();
      await a.store('sessionStore', 'markConnecting', 'sess-3', 'Lab');
      await a.page.waitForTimeout(100);
      expect(await a.page.getByText('Connecting to Lab…').count()).toBe(0);
    } finally {
      await a.close();
    }
  });
});

describe('session listeners', () => {
  test('leaving the group while the attachment is still running detaches once it completes', async () => {
    const a = await app.open({
      path: '/app/devices',
      signedIn: true,
      answers: { 'plugin:event|listen': { hold: true } }
    });
    try {
      await a.page.getByRole('heading', { name: 'Devices' }).waitFor();
      await a.bridge.waitForCall('plugin:event|listen');
      await a.store('router', 'goto', '/app/auth');
      await a.page.getByRole('heading', { name: 'Pellwick' }).waitFor();
      expect(a.bridge.callsOf('plugin:event|unlisten')).toHaveLength(0);
      // The rest of the set subscribes at once, then the whole set goes.
      a.bridge.answer('plugin:event|listen', { result: null });
      a.bridge.release('plugin:event|listen', { result: null });
      await a.bridge.waitForCall('plugin:event|unlisten', (args) => args.event === 'multi-session-lifecycle');
      // The set's unlistens go out together, without waiting for each other.
      await expect.poll(() => a.bridge.listenedEvents()).toEqual([]);
    } finally {
      await a.close();
    }
  });

  test('signing out while on a gated page removes its content at once', async () => {
    const a = await app.open({ path: '/app/transfers', signedIn: true });
    try {
      await a.page.getByRole('heading', { name: 'File transfers', exact: true }).waitFor();
      await a.store('authStore', 'invalidate');
      await a.page.getByRole('heading', { name: 'File transfers', exact: true }).waitFor({ state: 'detached' });
      const sync = await a.bridge.waitForCall('sync_auth_token');
      expect(sync.args).toEqual({ token: null, email: null });
    } finally {
      await a.close();
    }
  });
});
