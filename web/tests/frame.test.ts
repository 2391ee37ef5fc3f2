// The application frame: organisations and their switcher, permissions deciding the sections,
// navigation, the collapsed sidebar, creating an organisation, and the confirmation dialog.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { TEST_USER, TestApp, type AppPage } from './support/app';
import { openConnected, openTicket, waitForSessionListeners } from './support/sessions';

let app: TestApp;
beforeAll(async () => {
  app = await TestApp.start();
});
afterAll(async () => {
  await app?.close();
});

const ORGS = [
  { id: 'o1', name: 'Acme Support' },
  { id: 'o2', name: 'Beta Labs' }
];

function script(a: AppPage, perms: Record<string, string[] | { status: number }>, orgs = ORGS) {
  a.conductor.on('GET', '/api/v1/orgs', { body: orgs });
  for (const [org, answer] of Object.entries(perms)) {
    a.conductor.on(
      'GET',
      `/api/v1/orgs/${org}/me/permissions`,
      Array.isArray(answer) ? { body: { permissions: answer } } : { status: answer.status, body: { error: 'forbidden' } }
    );
  }
}

const sidebar = (a: AppPage) => a.page.getByRole('complementary', { name: 'Sidebar' });
const storageOf = (a: AppPage, key: string) => a.page.evaluate((k) => localStorage.getItem(k), key);
const headings = (a: AppPage) => sidebar(a).getByRole('heading').allInnerTexts();

describe('organisations and permissions', () => {
  test('switching organisation stores the choice and loads its permissions; the sections follow', async () => {
    const a = await app.open({ path: null, signedIn: true });
    try {
      script(a, { o1: ['users.manage'], o2: ['org.manage', 'audit.view'] });
      await a.page.goto(`${app.origin}/app/devices`);
      await sidebar(a).getByRole('link', { name: 'Users' }).waitFor();
      expect(await headings(a)).toEqual(['Home', 'Users']);
      expect(await storageOf(a, 'pv-admin-active-org')).toBe('o1');
      await sidebar(a).getByText(TEST_USER.email).waitFor();

      await sidebar(a).getByRole('button', { name: /Acme Support/ }).click();
      const menu = a.page.getByRole('menu');
      await menu.getByText('Organizations').waitFor();
      expect(await menu.getByRole('menuitem').allInnerTexts()).toEqual(['Acme Support', 'Beta Labs', 'Create organization']);
      await menu.getByRole('menuitem', { name: 'Beta Labs' }).click();

      await sidebar(a).getByRole('link', { name: 'Audit log' }).waitFor();
      await sidebar(a).getByRole('link', { name: 'Users' }).waitFor({ state: 'detached' });
      expect(await headings(a)).toEqual(['Home', 'Organization', 'Admin']);
      expect(await storageOf(a, 'pv-admin-active-org')).toBe('o2');
      const o2 = a.conductor.requestsTo('GET', '/api/v1/orgs/o2/me/permissions');
      expect(o2.map((r) => r.authorization)).toEqual(['Bearer test-token-0123456789']);
      await sidebar(a).getByRole('button', { name: /Beta Labs/ }).waitFor();

      // Another page shows its own frame: the organisations again, the permissions not.
      const orgRequests = a.conductor.requestsTo('GET', '/api/v1/orgs').length;
      await sidebar(a).getByRole('link', { name: 'File transfers' }).click();
      await a.page.getByRole('heading', { name: 'File transfers', exact: true }).waitFor();
      await expect.poll(() => a.conductor.requestsTo('GET', '/api/v1/orgs').length).toBe(orgRequests + 1);
      expect(a.conductor.requestsTo('GET', '/api/v1/orgs/o2/me/permissions')).toHaveLength(1);
      expect(await headings(a)).toEqual(['Home', 'Organization', 'Admin']);
    } finally {
      await a.close();
    }
  });

  test('a stored organisation the user left gives way to the first; a refused permission load shows Home only', async () => {
    const a = await app.open({ path: '/app/devices', signedIn: true, storage: { 'pv-admin-active-org': 'gone' } });
    try {
      script(a, { o1: { status: 403 } });
      await a.conductor.waitForRequest('GET', '/api/v1/orgs/o1/me/permissions');
      await expect.poll(() => storageOf(a, 'pv-admin-active-org')).toBe('o1');
      await sidebar(a).getByRole('button', { name: /Acme Support/ }).waitFor();
      await expect.poll(() => a.store('permissionStore', 'names')).toEqual([]);
      expect(await headings(a)).toEqual(['Home']);
      // The refusal is not shown anywhere.
      expect(await a.page.getByText('forbidden').count()).toBe(0);
    } finally {
      await a.close();
    }
  });

  test('without organisations the switcher reads Pellwick and the menu says so', async () => {
    const meta = JSON.stringify({
      expires_at: '2999-01-01T00:00:00Z',
      user: { ...TEST_USER, display_name: null, can_create_org: false }
    });
    const a = await app.open({ path: '/app/devices', signedIn: true, storage: { 'pv-admin-meta': meta } });
    try {
      script(a, {}, []);
      await a.conductor.waitForRequest('GET', '/api/v1/orgs');
      await sidebar(a).getByRole('button', { name: /Pellwick/ }).click();
      await a.page.getByRole('menu').getByText('No organizations yet.').waitFor();
      expect(await a.page.getByRole('menuitem').count()).toBe(0);
      await a.page.keyboard.press('Escape');
      // Without a display name the profile link is the e-mail's name part.
      await sidebar(a).getByRole('link', { name: 'ann.smith' }).waitFor();
      expect(a.conductor.requestsTo('GET', /\/me\/permissions$/)).toHaveLength(0);
    } finally {
      await a.close();
    }
  });
});

describe('creating an organisation', () => {
  test('a refusal stays in the dialog; a success makes the new organisation active', async () => {
    const a = await app.open({ path: '/app/devices', signedIn: true });
    try {
      script(a, { o1: [], o3: ['org.manage'] });
      a.conductor.on('POST', '/api/v1/orgs', { status: 409, body: { error: 'name taken' } });
      await sidebar(a).getByRole('button', { name: /Acme Support/ }).click();
      await a.page.getByRole('menuitem', { name: 'Create organization' }).click();
      const dialog = a.page.getByRole('dialog', { name: 'Create organization' });
      await dialog.getByText('Each organization owns its own users, devices, roles, and policies.').waitFor();
      const create = dialog.getByRole('button', { name: 'Create', exact: true });
      expect(await create.isDisabled()).toBe(true);
      await dialog.getByLabel('Name').fill('   ');
      expect(await create.isDisabled()).toBe(true);

      await dialog.getByLabel('Name').fill('  New Org ');
      await create.click();
      await dialog.getByRole('alert').filter({ hasText: 'name taken' }).waitFor();
      expect(await dialog.getByLabel('Name').inputValue()).toBe('  New Org ');

      a.conductor.on('POST', '/api/v1/orgs', { status: 201, body: { id: 'o3', name: 'New Org' } });
      script(a, { o3: ['org.manage'] }, [...ORGS, { id: 'o3', name: 'New Org' }]);
      await create.click();
      await dialog.waitFor({ state: 'detached' });
      expect(a.conductor.requestsTo('POST', '/api/v1/orgs').map((r) => r.body)).toEqual([
        { name: 'New Org' },
        { name: 'New Org' }
      ]);
      await sidebar(a).getByRole('button', { name: /New Org/ }).waitFor();
      expect(await storageOf(a, 'pv-admin-active-org')).toBe('o3');
      await sidebar(a).getByRole('link', { name: 'General' }).waitFor();
    } finally {
      await a.close();
    }
  });
});

describe('navigation', () => {
  test('entries lead to their pages and only the exact path is highlighted', async () => {
    const a = await app.open({ path: '/app/devices', signedIn: true });
    try {
      script(a, { o1: [] });
      const devices = sidebar(a).getByRole('link', { name: 'My devices' });
      await devices.waitFor();
      expect(await devices.getAttribute('aria-current')).toBe('page');
      expect(
        await sidebar(a)
          .getByRole('link')
          .evaluateAll((links) => links.filter((l) => l.getAttribute('aria-current') === 'page').length)
      ).toBe(1);
      expect(await sidebar(a).getByRole('link', { name: 'Sessions' }).getAttribute('href')).toBe('/app/sessions');
      expect(await sidebar(a).getByRole('link', { name: 'Support requests' }).getAttribute('href')).toBe('/app/support');

      await sidebar(a).getByRole('link', { name: 'File transfers' }).click();
      await a.waitForPath('/app/transfers');
      expect(await sidebar(a).getByRole('link', { name: 'File transfers' }).getAttribute('aria-current')).toBe('page');
      expect(await sidebar(a).getByRole('link', { name: 'My devices' }).getAttribute('aria-current')).toBeNull();
    } finally {
      await a.close();
    }
  });

  test('the collapsed sidebar keeps its choice across pages; only exactly "true" collapses', async () => {
    const a = await app.open({ path: '/app/devices', signedIn: true, storage: { 'pellwick.sidebar.collapsed': 'TRUE' } });
    try {
      script(a, { o1: [] });
      await sidebar(a).getByRole('heading', { name: 'Home' }).waitFor();
      await sidebar(a).getByRole('button', { name: 'Collapse sidebar' }).click();
      await sidebar(a).getByRole('heading', { name: 'Home' }).waitFor({ state: 'detached' });
      expect(await storageOf(a, 'pellwick.sidebar.collapsed')).toBe('true');
      // Collapsed, an entry is its icon with the label as tooltip.
      const transfers = sidebar(a).getByRole('link', { name: 'File transfers' });
      expect(await transfers.getAttribute('title')).toBe('File transfers');
      expect((await transfers.innerText()).trim()).toBe('');

      await transfers.click();
      await a.waitForPath('/app/transfers');
      await sidebar(a).getByRole('button', { name: 'Expand sidebar' }).click();
      await sidebar(a).getByRole('heading', { name: 'Home' }).waitFor();
      expect(await storageOf(a, 'pellwick.sidebar.collapsed')).toBe('false');
    } finally {
      await a.close();
    }
  });

  test('the theme and language menus change the appearance and the texts', async () => {
    const a = await app.open({ path: '/app/devices', signedIn: true });
    try {
      script(a, { o1: [] });
      await sidebar(a).getByRole('button', { name: 'Theme' }).click();
      await a.page.getByRole('menuitemcheckbox', { name: 'Light' }).click();
      await expect.poll(() => a.page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(false);
      await sidebar(a).getByRole('button', { name: 'Language' }).click();
      await a.page.getByRole('menuitemcheckbox', { name: 'Czech (Čeština)' }).click();
      await sidebar(a).getByRole('link', { name: 'Moje zařízení' }).waitFor();
      await sidebar(a).getByRole('button', { name: 'Odhlásit se' }).waitFor();
    } finally {
      await a.close();
    }
  });
});

describe('badges', () => {
  test('Sessions counts the sessions that have connected; nothing shows at zero; collapsed it is a labelled dot', async () => {
    const a = await app.open({ path: '/app/devices', signedIn: true });
    try {
      script(a, { o1: [] });
      await waitForSessionListeners(a);
      const sessions = sidebar(a).getByRole('link', { name: /^Sessions/ });
      expect((await sessions.innerText()).trim()).toBe('Sessions');

      await openTicket(a, 'dev-waiting', 'Waiting PC', { track: false });
      await openConnected(a, 'dev-1', 'Office PC');
      await openConnected(a, 'dev-2', 'Lab PC');
      await expect.poll(async () => (await sessions.innerText()).replace(/\s+/g, ' ').trim()).toBe('Sessions 2');
      expect(await sidebar(a).getByRole('link', { name: /^File transfers/ }).innerText()).toBe('File transfers');

      await sidebar(a).getByRole('button', { name: 'Collapse sidebar' }).click();
      await sidebar(a).getByRole('img', { name: '2 Sessions' }).waitFor();
    } finally {
      await a.close();
    }
  });
});

describe('confirmation dialog', () => {
  test('confirm answers true, cancel and Escape false, and a second request answers the first with false', async () => {
    const a = await app.open({ path: '/app/devices', signedIn: true });
    try {
      script(a, { o1: [] });
      await sidebar(a).getByRole('link', { name: 'My devices' }).waitFor();
      const ask = (options: Record<string, unknown>, slot: string) =>
        a.page.evaluate(
          ([o, s]) => {
            const w = window as unknown as Record<string, unknown> & {
              __PV_TEST_HOOKS__: { confirmDialog: { request(o: unknown): Promise<boolean> } };
            };
            void w.__PV_TEST_HOOKS__.confirmDialog.request(o).then((answer) => (w[s as string] = answer));
          },
          [options, slot] as const
        );
      const answer = (slot: string) => a.page.evaluate((s) => (window as unknown as Record<string, unknown>)[s], slot);

      await ask({ message: 'Remove the device?' }, 'first');
      const dialog = a.page.getByRole('dialog', { name: 'Are you sure?' });
      await dialog.getByText('Remove the device?').waitFor();
      await ask({ message: 'Revoke the role?', title: 'Revoke', confirmLabel: 'Revoke it', destructive: false }, 'second');
      await expect.poll(() => answer('first')).toBe(false);
      const revoke = a.page.getByRole('dialog', { name: 'Revoke' });
      await revoke.getByText('Revoke the role?').waitFor();
      await revoke.getByRole('button', { name: 'Revoke it' }).click();
      await expect.poll(() => answer('second')).toBe(true);
      await revoke.waitFor({ state: 'detached' });

      await ask({ message: 'Delete everything?' }, 'third');
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await expect.poll(() => answer('third')).toBe(false);

      await ask({ message: 'Once more?' }, 'fourth');
      await dialog.getByText('Once more?').waitFor();
      await a.page.keyboard.press('Escape');
      await expect.poll(() => answer('fourth')).toBe(false);
    } finally {
      await a.close();
    }
  });
});
