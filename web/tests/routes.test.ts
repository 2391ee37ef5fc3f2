// The route tree, the start and signed-in redirects, the gated layout and the error page.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { RESET_PATH, TestApp } from './support/app';

let app: TestApp;
beforeAll(async () => {
  app = await TestApp.start();
});
afterAll(async () => {
  await app?.close();
});

describe('start redirect', () => {
  test.each([
    { signedIn: true, lands: '/app/devices', heading: 'Devices' },
    { signedIn: false, lands: '/app/auth', heading: 'Pellwick' }
  ])('signed in: $signedIn lands on $lands, replacing "/" in the history', async ({ signedIn, lands, heading }) => {
    const a = await app.open({ path: null, signedIn });
    try {
      await a.page.goto(`${app.origin}${RESET_PATH}`);
      await a.page.goto(`${app.origin}/`);
      await a.waitForPath(lands);
      await a.page.getByRole('heading', { name: heading }).waitFor();
      // "/" was replaced: one step back leaves the application's start entirely.
      await a.page.goBack();
      await a.waitForPath(RESET_PATH);
    } finally {
      await a.close();
    }
  });

  test('the page waits for the sign-in state before deciding', async () => {
    const a = await app.open({ path: null, signedIn: true, answers: { auth_state: { hold: true } } });
    try {
      await a.page.goto(`${app.origin}/`);
      await a.bridge.waitForCall('auth_state');
      // Nothing is shown and nothing is decided while the native side has not answered.
      expect(await a.page.locator('body').innerText()).not.toContain('Sign in');
      expect(a.path()).toBe('/');
      a.bridge.release('auth_state', {
        result: { logged_in: true, email: 'ann.smith@example.com', conductor_url: '', token: 'tok' }
      });
      await a.waitForPath('/app/devices');
    } finally {
      await a.close();
    }
  });
});

describe('signed-in redirect "/app"', () => {
  test.each([
    { signedIn: true, lands: '/app/devices' },
    { signedIn: false, lands: '/app/auth' }
  ])('signed in: $signedIn goes to $lands, adding a history entry', async ({ signedIn, lands }) => {
    const a = await app.open({ path: '/app', signedIn });
    try {
      await a.waitForPath(lands);
      await a.page.goBack();
      await a.waitForPath('/app');
    } finally {
      await a.close();
    }
  });
});

describe('gated pages', () => {
  test('a signed-out user opening /app/transfers is sent to /app/auth and never sees the page', async () => {
    const a = await app.open({ path: null, fresh: true });
    try {
      let sawTransfers = false;
      await a.page.exposeFunction('__sawTransfers', () => (sawTransfers = true));
      await a.page.addInitScript(() => {
        new MutationObserver(() => {
          if (document.body?.innerText.includes('Transfers')) (window as unknown as { __sawTransfers(): void }).__sawTransfers();
        }).observe(document, { subtree: true, childList: true, characterData: true });
      });
      await a.page.goto(`${app.origin}/app/transfers`);
      await a.waitForPath('/app/auth');
      await a.page.getByRole('heading', { name: 'Pellwick' }).waitFor();
      expect(sawTransfers).toBe(false);
    } finally {
      await a.close();
    }
  });

  test('a signed-in user sees the page, with the session listeners attached while in the group', async () => {
    const a = await app.open({ path: '/app/transfers', signedIn: true });
    try {
      await a.page.getByRole('heading', { name: 'File transfers', exact: true }).waitFor();
      await a.bridge.waitForCall('plugin:event|listen', (args) => args.event === 'multi-session-lifecycle');
      expect(a.bridge.listenedEvents()).toContain('multi-session-lifecycle');

      // Moving inside the group keeps the layout and its listeners.
      await a.store('router', 'goto', '/app/devices');
      await a.page.getByRole('heading', { name: 'Devices' }).waitFor();
      const sessionListens = () =>
        a.bridge.callsOf('plugin:event|listen').filter((c) => (c.args as { event: string }).event.startsWith('multi-session'));
      expect(sessionListens()).toHaveLength(2);
      expect(a.bridge.callsOf('plugin:event|unlisten')).toHaveLength(0);

      // Leaving the group detaches them.
      await a.store('router', 'goto', '/app/auth');
      await a.page.getByRole('heading', { name: 'Pellwick' }).waitFor();
      await a.bridge.waitForCall('plugin:event|unlisten', (args) => args.event === 'multi-session-lifecycle');
      await expect.poll(() => a.bridge.listenedEvents()).toEqual([]);
    } finally {
      await a.close();
    }
  });
});

describe('unknown paths', () => {
  test.each(['/no/such/page', '/app/nothing-here'])('%s shows the 404 page and logs the routing error', async (path) => {
    const a = await app.open({ path });
    try {
      await a.page.getByRole('heading', { level: 1, name: '404' }).waitFor();
      await expect.poll(() => a.page.getByText('Not Found').count()).toBe(1);
      expect(a.console.some((l) => l.startsWith('error:') && l.includes(`Not found: ${path}`))).toBe(true);
    } finally {
      await a.close();
    }
  });
});

describe('router announcement', () => {
  test('after a navigation the new title is announced in a live region', async () => {
    const a = await app.open({ path: '/', signedIn: true });
    try {
      await a.waitForPath('/app/devices');
      await expect
        .poll(() => a.page.locator('[aria-live]').filter({ hasText: 'Devices' }).count(), { timeout: 5000 })
        .toBeGreaterThan(0);
    } finally {
      await a.close();
    }
  });
});
