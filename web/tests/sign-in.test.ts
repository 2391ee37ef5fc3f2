// The sign-in page and the sign-in state: password sign-in with and without the second factor,
// wrong password and code, sign-up, the banners of a forced sign-out, the restore at start, the
// forced sign-out on a 401 and the sign-out from the frame.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { TEST_CONDUCTOR_ORIGIN, TEST_TOKEN, TEST_USER, TestApp, type AppPage } from './support/app';
import type { Answer } from './support/fake-bridge';

let app: TestApp;
beforeAll(async () => {
  app = await TestApp.start();
});
afterAll(async () => {
  await app?.close();
});

const FUTURE = () => new Date(Date.now() + 24 * 3600 * 1000).toISOString();
const PAST = '2020-01-01T00:00:00Z';

const storageOf = (a: AppPage, key: string) => a.page.evaluate((k) => localStorage.getItem(k), key);

async function fillCredentials(a: AppPage, email: string, password: string) {
  await a.page.getByLabel('Email').fill(email);
  await a.page.getByLabel('Password').fill(password);
}

/** The conductor's answers a signed-in frame asks for. */
function scriptFrame(a: AppPage) {
  a.conductor.on('GET', '/api/v1/orgs', { body: [{ id: 'o1', name: 'Acme Support' }] });
  a.conductor.on('GET', '/api/v1/orgs/o1/me/permissions', { body: { permissions: [] } });
}

describe('signing in', () => {
  test('e-mail and password sign in, hand the token to the native side and open the devices', async () => {
    const a = await app.open({ path: '/app/auth' });
    try {
      scriptFrame(a);
      a.conductor.on('POST', '/auth/login', { body: { token: 'tok-1', user: TEST_USER, expires_at: FUTURE() } });
      await fillCredentials(a, TEST_USER.email, 'correct horse');
      await a.page.getByLabel('Password').press('Enter');
      await a.waitForPath('/app/devices');
      await a.page.getByRole('heading', { name: 'Devices' }).waitFor();

      const login = a.conductor.requestsTo('POST', '/auth/login');
      expect(login).toHaveLength(1);
      expect(login[0]).toMatchObject({ body: { email: TEST_USER.email, password: 'correct horse' }, authorization: null });
      const sync = await a.bridge.waitForCall('sync_auth_token');
      expect(sync.args).toEqual({ token: 'tok-1', email: TEST_USER.email });
      expect(await storageOf(a, 'pv-admin-last-email')).toBe(TEST_USER.email);
      const meta = JSON.parse((await storageOf(a, 'pv-admin-meta'))!);
      expect(meta.user.email).toBe(TEST_USER.email);
      // The token lives natively and in memory only.
      const everything = await a.page.evaluate(() => JSON.stringify({ ...localStorage }));
      expect(everything).not.toContain('tok-1');
      // The frame's first calls carry it.
      const orgs = await a.conductor.waitForRequest('GET', '/api/v1/orgs');
      expect(orgs.authorization).toBe('Bearer tok-1');
    } finally {
      await a.close();
    }
  });

  test('an account with a second factor: the code step, a wrong code, then the right one', async () => {
    const a = await app.open({ path: '/app/auth' });
    try {
      scriptFrame(a);
      a.conductor.on('POST', '/auth/login', { body: { needs_totp: true, partial_token: 'partial-9', expires_at: FUTURE() } });
      a.conductor.on('POST', '/auth/totp/verify', { status: 401, body: { error: 'invalid code' } });
      await fillCredentials(a, TEST_USER.email, 'pw');
      await a.page.getByLabel('Password').press('Enter');

      await a.page.getByRole('heading', { name: 'Two-factor verification' }).waitFor();
      await a.page.getByText(`Enter the 6-digit code from your authenticator for ${TEST_USER.email}.`).waitFor();
      expect(await a.page.getByRole('button', { name: 'Create account' }).count()).toBe(0);
      expect(await a.page.getByText('By continuing, you agree to our').count()).toBe(0);
      // Nothing is signed in yet.
      expect(a.bridge.callsOf('sync_auth_token')).toHaveLength(0);
      const code = a.page.getByLabel('6-digit code');
      expect(await code.getAttribute('autocomplete')).toBe('one-time-code');
      expect(await code.getAttribute('maxlength')).toBe('6');

      await code.fill('000000');
      await a.page.getByRole('button', { name: 'Verify' }).click();
      await a.page.getByRole('alert').filter({ hasText: 'invalid code' }).waitFor();
      await a.page.getByRole('heading', { name: 'Two-factor verification' }).waitFor();
      // A rejected code carried no token: no forced sign-out.
      expect(a.path()).toBe('/app/auth');

      a.conductor.on('POST', '/auth/totp/verify', { body: { token: 'tok-2', user: TEST_USER, expires_at: FUTURE() } });
      await code.fill('123456');
      await a.page.getByRole('button', { name: 'Verify' }).click();
      await a.waitForPath('/app/devices');
      const verify = a.conductor.requestsTo('POST', '/auth/totp/verify');
      expect(verify.map((r) => r.body)).toEqual([
        { partial_token: 'partial-9', code: '000000' },
        { partial_token: 'partial-9', code: '123456' }
      ]);
      const sync = await a.bridge.waitForCall('sync_auth_token');
      expect(sync.args).toEqual({ token: 'tok-2', email: TEST_USER.email });
    } finally {
      await a.close();
    }
  });

  test('cancelling the code step goes back to the password with the fields emptied', async () => {
    const a = await app.open({ path: '/app/auth' });
    try {
      a.conductor.on('POST', '/auth/login', { body: { needs_totp: true, partial_token: 'p', expires_at: FUTURE() } });
      await fillCredentials(a, TEST_USER.email, 'pw');
      await a.page.getByLabel('Password').press('Enter');
      await a.page.getByLabel('6-digit code').fill('12');
      await a.page.getByRole('button', { name: 'Cancel and sign in as a different user' }).click();
      await a.page.getByLabel('Password').waitFor();
      expect(await a.page.getByLabel('Password').inputValue()).toBe('');
      expect(await a.page.getByLabel('Email').inputValue()).toBe(TEST_USER.email);
    } finally {
      await a.close();
    }
  });

  test('a wrong password shows the conductor message, keeps the fields and signs nobody out', async () => {
    const a = await app.open({ path: '/app/auth' });
    try {
      a.conductor.on('POST', '/auth/login', { status: 401, body: { error: 'invalid email or password', reason: 'x' } });
      await fillCredentials(a, 'ann@example.com', 'wrong');
      await a.page.getByLabel('Password').press('Enter');
      await a.page.getByRole('alert').filter({ hasText: 'invalid email or password' }).waitFor();
      expect(await a.page.getByLabel('Email').inputValue()).toBe('ann@example.com');
      expect(await a.page.getByLabel('Password').inputValue()).toBe('wrong');
      expect(a.path()).toBe('/app/auth');
      expect(new URL(a.page.url()).search).toBe('');
      expect(a.bridge.callsOf('sync_auth_token')).toHaveLength(0);
      expect(await storageOf(a, 'pv-admin-last-email')).toBeNull();
    } finally {
      await a.close();
    }
  });

  test('a conductor that cannot be reached is named, with the platform message', async () => {
    const a = await app.open({ path: '/app/auth' });
    try {
      await a.page.route(`${TEST_CONDUCTOR_ORIGIN}/auth/login`, (route) => route.abort('connectionrefused'));
      await fillCredentials(a, 'ann@example.com', 'pw');
      await a.page.getByLabel('Password').press('Enter');
      await a.page.getByRole('alert').waitFor();
      // The browser's own text for a failed fetch ("Failed to fetch" here, "Load failed" in WebKit).
      const platform = await a.page.evaluate((url) =>
        fetch(url, { method: 'POST' }).then(
          () => '',
          (e: unknown) => (e as Error).message
        ),
        `${TEST_CONDUCTOR_ORIGIN}/auth/login`
      );
      expect(platform).not.toBe('');
      const host = TEST_CONDUCTOR_ORIGIN.replace(/^https?:\/\//, '');
      expect(await a.page.getByRole('alert').innerText()).toBe(`Cannot reach the conductor at ${host}: ${platform}`);
    } finally {
      await a.page.unroute(`${TEST_CONDUCTOR_ORIGIN}/auth/login`);
      await a.close();
    }
  });
});

describe('creating an account', () => {
  test('a short password cannot be sent; an accepted sign-up asks to check the e-mail and returns to sign-in', async () => {
    const a = await app.open({ path: '/app/auth' });
    try {
      a.conductor.on('POST', '/auth/signup', { status: 201, body: { ok: true } });
      await a.page.getByRole('button', { name: 'Create account' }).first().click();
      await fillCredentials(a, 'new@example.com', '123456789');
      expect(await a.page.getByLabel('Password').getAttribute('autocomplete')).toBe('new-password');
      await a.page.getByLabel('Password').press('Enter');
      // The form refuses nine characters before anything is sent.
      expect(await a.page.getByLabel('Password').evaluate((el) => (el as HTMLInputElement).validity.tooShort)).toBe(true);
      expect(a.conductor.requestsTo('POST', '/auth/signup')).toHaveLength(0);

      await a.page.getByLabel('Password').fill('1234567890');
      await a.page.getByLabel('Password').press('Enter');
      await a.page.getByRole('status').filter({ hasText: 'Check your email for a verification link' }).waitFor();
      expect(a.conductor.requestsTo('POST', '/auth/signup')[0]!.body).toEqual({
        email: 'new@example.com',
        password: '1234567890'
      });
      // Back to signing in, e-mail kept, nobody signed in.
      expect(await a.page.getByRole('button', { name: 'Sign in', pressed: true }).count()).toBe(1);
      expect(await a.page.getByLabel('Password').getAttribute('autocomplete')).toBe('current-password');
      expect(await a.page.getByLabel('Email').inputValue()).toBe('new@example.com');
      expect(a.bridge.callsOf('sync_auth_token')).toHaveLength(0);
    } finally {
      await a.close();
    }
  });

  test('a refused sign-up shows the conductor message and stays on the form', async () => {
    const a = await app.open({ path: '/app/auth' });
    try {
      a.conductor.on('POST', '/auth/signup', { status: 409, body: { error: 'email already registered' } });
      await a.page.getByRole('button', { name: 'Create account' }).first().click();
      await fillCredentials(a, 'ann@example.com', '1234567890');
      await a.page.getByLabel('Password').press('Enter');
      await a.page.getByRole('alert').filter({ hasText: 'email already registered' }).waitFor();
      expect(await a.page.getByRole('button', { name: 'Create account', pressed: true }).count()).toBe(1);
    } finally {
      await a.close();
    }
  });
});

describe('the page around the form', () => {
  test.each([
    { query: '?reason=superseded', banner: 'You were signed out because your account was used on another device.' },
    { query: '?reason=expired', banner: 'Your session ended. Please sign in again.' },
    { query: '?reason=', banner: null },
    { query: '', banner: null }
  ])('the banner for "$query"', async ({ query, banner }) => {
    const a = await app.open({ path: `/app/auth${query}` });
    try {
      await a.page.getByRole('heading', { name: 'Pellwick' }).waitFor();
      const alerts = a.page.getByRole('alert');
      if (banner) await alerts.filter({ hasText: banner }).waitFor();
      else expect(await alerts.count()).toBe(0);
    } finally {
      await a.close();
    }
  });

  test('the last e-mail, the conductor and the version are shown; the code link leads to connecting by code', async () => {
    const a = await app.open({ path: '/app/auth', storage: { 'pv-admin-last-email': 'kept@example.com' } });
    try {
      await a.page.getByText('v0.7.1').waitFor();
      expect(await a.page.getByLabel('Email').inputValue()).toBe('kept@example.com');
      await a.page.getByText('127.0.0.1:18091', { exact: true }).waitFor();
      expect(await a.page.getByRole('link', { name: 'Connect anonymously' }).getAttribute('href')).toBe(
        '/app/connect-by-code'
      );
    } finally {
      await a.close();
    }
  });

  test('inside the application the legal links go to the opener; outside, to a new window', async () => {
    const a = await app.open({ path: '/app/auth', answers: { 'plugin:opener|open_url': { result: null } } });
    try {
      await a.page.getByRole('link', { name: 'Terms of Service' }).click();
      const call = await a.bridge.waitForCall('plugin:opener|open_url');
      expect(call.args).toEqual({ url: 'https://pellwick.invalid/legal/terms' });
    } finally {
      await a.close();
    }
    const b = await app.open({ path: '/app/auth', noBridge: true });
    try {
      await b.context.route('https://pellwick.invalid/**', (route) => route.fulfill({ body: 'privacy' }));
      const popup = b.context.waitForEvent('page');
      await b.page.getByRole('link', { name: 'Privacy Policy' }).click();
      const opened = await popup;
      await opened.waitForURL('https://pellwick.invalid/legal/privacy');
      expect(await opened.evaluate(() => window.opener)).toBeNull();
    } finally {
      await b.close();
    }
  });
});

describe('the sign-in at start', () => {
  const meta = (expires: string) => JSON.stringify({ expires_at: expires, user: TEST_USER });
  const nativeToken = { result: { logged_in: true, email: TEST_USER.email, conductor_url: '', token: TEST_TOKEN } };

  test.each<{
    name: string;
    answers: Record<string, Answer>;
    storage: Record<string, string>;
    lands: string;
    sync: unknown[];
    metaKept: boolean;
  }>([
    {
      name: 'a native token with an expired record: the native side forgets it',
      answers: { auth_state: nativeToken },
      storage: { 'pv-admin-meta': meta(PAST) },
      lands: '/app/auth',
      sync: [{ token: null, email: null }],
      metaKept: true
    },
    {
      name: 'a record without a native token: the record goes',
      answers: {},
      storage: { 'pv-admin-meta': meta('2999-01-01T00:00:00Z') },
      lands: '/app/auth',
      sync: [],
      metaKept: false
    },
    {
      name: 'a hand-off record signs in and is removed',
      answers: {},
      storage: { 'pv-admin-auth': JSON.stringify({ token: 'handed', expires_at: FUTURE(), user: TEST_USER }) },
      lands: '/app/devices',
      sync: [{ token: 'handed', email: TEST_USER.email }],
      metaKept: true
    },
    {
      name: 'an expired hand-off record is removed and ignored',
      answers: {},
      storage: { 'pv-admin-auth': JSON.stringify({ token: 'old', expires_at: PAST, user: TEST_USER }) },
      lands: '/app/auth',
      sync: [],
      metaKept: false
    }
  ])('$name', async ({ answers, storage, lands, sync, metaKept }) => {
    const a = await app.open({ path: '/', answers, storage });
    try {
      scriptFrame(a);
      await a.waitForPath(lands);
      await expect.poll(() => a.bridge.callsOf('sync_auth_token').map((c) => c.args)).toEqual(sync);
      expect(await storageOf(a, 'pv-admin-auth')).toBeNull();
      expect((await storageOf(a, 'pv-admin-meta')) !== null).toBe(metaKept);
    } finally {
      await a.close();
    }
  });
});

describe('signing out', () => {
  test('a 401 on a call that carried the token signs out at once and explains why', async () => {
    const a = await app.open({ path: '/app/devices', signedIn: true });
    try {
      a.conductor.on('GET', '/api/v1/orgs', { status: 401, body: { error: 'token superseded', reason: 'superseded' } });
      await a.waitForPath('/app/auth');
      expect(new URL(a.page.url()).searchParams.get('reason')).toBe('superseded');
      await a.page
        .getByRole('alert')
        .filter({ hasText: 'You were signed out because your account was used on another device.' })
        .waitFor();
      const sync = await a.bridge.waitForCall('sync_auth_token');
      expect(sync.args).toEqual({ token: null, email: null });
      expect(await storageOf(a, 'pv-admin-meta')).toBeNull();
      // The token was not told to the conductor as a sign-out: it is already rejected.
      expect(a.conductor.requestsTo('POST', '/auth/logout')).toHaveLength(0);
    } finally {
      await a.close();
    }
  });

  test('a 401 without a reason opens the sign-in page without a query', async () => {
    const a = await app.open({ path: '/app/devices', signedIn: true });
    try {
      a.conductor.on('GET', '/api/v1/orgs', { status: 401, body: 'unauthorized' });
      await a.waitForPath('/app/auth');
      expect(new URL(a.page.url()).search).toBe('');
      await a.page.getByRole('heading', { name: 'Pellwick' }).waitFor();
      expect(await a.page.getByRole('alert').count()).toBe(0);
    } finally {
      await a.close();
    }
  });

  test('the sign-out button tells the conductor and the native side, empties the permissions and opens sign-in', async () => {
    const a = await app.open({ path: '/app/devices', signedIn: true });
    try {
      a.conductor.on('GET', '/api/v1/orgs', { body: [{ id: 'o1', name: 'Acme Support' }] });
      a.conductor.on('GET', '/api/v1/orgs/o1/me/permissions', { body: { permissions: ['users.manage'] } });
      a.conductor.on('POST', '/auth/logout', { status: 204 });
      await a.page.getByRole('link', { name: 'Users' }).waitFor();
      await a.page.getByRole('button', { name: 'Sign out' }).click();
      await a.waitForPath('/app/auth');
      const logout = await a.conductor.waitForRequest('POST', '/auth/logout');
      expect(logout.authorization).toBe(`Bearer ${TEST_TOKEN}`);
      const sync = await a.bridge.waitForCall('sync_auth_token');
      expect(sync.args).toEqual({ token: null, email: null });
      expect(await storageOf(a, 'pv-admin-meta')).toBeNull();
      expect(await a.store('permissionStore', 'names')).toEqual([]);
      // The active organisation stays stored for the next sign-in.
      expect(await storageOf(a, 'pv-admin-active-org')).toBe('o1');
    } finally {
      await a.close();
    }
  });

  test('a sign-out whose conductor call fails still signs out', async () => {
    const a = await app.open({ path: '/app/devices', signedIn: true });
    try {
      scriptFrame(a);
      a.conductor.on('POST', '/auth/logout', { status: 401, body: { error: 'expired' } });
      await a.page.getByRole('button', { name: 'Sign out' }).click();
      await a.waitForPath('/app/auth');
      expect(new URL(a.page.url()).search).toBe('');
      expect(await storageOf(a, 'pv-admin-meta')).toBeNull();
    } finally {
      await a.close();
    }
  });
});
