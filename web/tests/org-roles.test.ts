// The roles page: the permission catalogue grouped by category with the dictionary's texts and the
// conductor's as fallback, the edit set and its save, deletion and revocation behind a confirmation,
// the create and assign dialogs with the requests they send, and every control gated by roles.manage.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { TestApp, type AppPage } from './support/app';
import { APP_LOAD_WAIT } from './support/sessions';

let app: TestApp;
beforeAll(async () => {
  app = await TestApp.start();
});
afterAll(async () => {
  await app?.close();
});

const ORG = 'org-1';
const BASE = `/api/v1/orgs/${ORG}`;

const ROLES = [
  { id: 'r-admin', name: 'Owner', description: 'Everything', is_system: true },
  { id: 'r-help', name: 'Helpdesk', description: null, is_system: false }
];
const CATALOGUE = [
  { id: 'p-conn', name: 'sessions.connect', category: 'session', description: 'server: connect' },
  { id: 'p-users', name: 'users.manage', category: 'admin', description: 'server: users' },
  { id: 'p-odd', name: 'custom.flag', category: 'beta', description: 'A custom flag from the conductor' },
  { id: 'p-roles', name: 'roles.manage', category: 'admin', description: 'server: roles' }
];
const MEMBERS = [
  { user_id: 'u1', email: 'ann@acme.io', display_name: 'Ann Lee', avatar_url: null },
  { user_id: 'u2', email: 'bob@acme.io', display_name: null, avatar_url: null }
];
const GROUPS = [{ id: 'g1', name: 'Ops' }];

async function openRoles(perms: string[], roles: unknown[] = ROLES): Promise<AppPage> {
  const a = await app.open({ path: null, signedIn: true, storage: { 'pv-admin-active-org': ORG } });
  const c = a.conductor;
  c.on('GET', '/api/v1/orgs', { body: [{ id: ORG, name: 'Acme' }] });
  c.on('GET', `${BASE}/me/permissions`, { body: { permissions: perms } });
  c.on('GET', `${BASE}/roles`, { body: roles });
  c.on('GET', `${BASE}/permissions`, { body: CATALOGUE });
  c.on('GET', `${BASE}/members`, { body: MEMBERS });
  c.on('GET', `${BASE}/user-groups`, { body: GROUPS });
  c.on('GET', `${BASE}/roles/r-admin/permissions`, { body: ['p-users', 'p-roles'] });
  c.on('GET', `${BASE}/roles/r-help/permissions`, { body: [] });
  c.on('GET', `${BASE}/roles/r-admin/assignments`, { body: [] });
  c.on('GET', `${BASE}/roles/r-help/assignments`, {
    body: [
      { id: 'as1', subject_type: 'user', subject_id: 'u1' },
      { id: 'as2', subject_type: 'user_group', subject_id: 'g-gone' }
    ]
  });
  await a.page.goto(`${app.origin}/app/admin/roles`);
  // The application's cold load is what a busy machine slows: the page is up once it asks for the
  // user's permissions, and the checks that follow wait only for the page's own work.
  await c.waitForRequest('GET', `${BASE}/me/permissions`, APP_LOAD_WAIT.timeout);
  return a;
}

const box = (a: AppPage, name: string) => a.page.getByRole('checkbox', { name, exact: true });
const button = (a: AppPage, name: string) => a.page.getByRole('button', { name, exact: true });
const dialog = (a: AppPage) => a.page.getByRole('dialog');

describe('roles page', () => {
  test('the catalogue: blocks by category, dictionary texts with the conductor as fallback; read-only without roles.manage', async () => {
    const a = await openRoles([]);
    try {
      await a.page.getByRole('heading', { name: 'Owner' }).waitFor();
      await expect.poll(() => box(a, 'users.manage').getAttribute('aria-checked'), { timeout: 10_000 }).toBe('true');
      // Headings in category order (admin, beta, session); an unknown category reads raw.
      const headings = await a.page.locator('section h3').allTextContents();
      expect(headings.map((h) => h.trim())).toEqual(['Administration', 'beta', 'Sessions']);
      await a.page.getByText('Invite, suspend, and remove users').waitFor();
      await a.page.getByText('A custom flag from the conductor').waitFor();
      expect(await a.page.getByText('server: users').count()).toBe(0);
      // System roles are marked in the list and the header, and have no Delete.
      expect(await a.page.getByText('System', { exact: true }).count()).toBe(2);

      for (const name of ['New role', 'Delete', 'Save', 'Assign']) expect(await button(a, name).count(), name).toBe(0);
      expect(await box(a, 'sessions.connect').isDisabled()).toBe(true);
      await a.page.getByRole('button', { name: 'Helpdesk' }).click();
      await a.page.getByRole('tab', { name: 'Assignments' }).click();
      await a.page.getByText('Ann Lee').waitFor();
      expect(await button(a, 'Revoke this assignment?').count()).toBe(0);
    } finally {
      await a.close();
    }
  });

  test('ticking enables Save, unticking the same returns to clean; Save sends the set in ticking order', async () => {
    const a = await openRoles(['roles.manage']);
    try {
      await a.page.getByRole('button', { name: 'Helpdesk' }).click();
      await a.page.getByRole('heading', { name: 'Helpdesk' }).waitFor();
      const save = button(a, 'Save');
      await save.waitFor();
      expect(await save.isDisabled()).toBe(true);
      await box(a, 'sessions.connect').click();
      await expect.poll(() => save.isDisabled()).toBe(false);
      await box(a, 'sessions.connect').click();
      await expect.poll(() => save.isDisabled()).toBe(true);

      // The whole row toggles: a click on the description ticks too.
      await a.page.getByText('A custom flag from the conductor').click();
      await box(a, 'users.manage').click();
      a.conductor.on('POST', `${BASE}/roles/r-help/permissions`, { status: 500, body: { error: 'database busy' } });
      await save.click();
      await a.page.getByRole('alert').filter({ hasText: 'database busy' }).waitFor();
      expect(await save.isDisabled()).toBe(false);

      a.conductor.on('POST', `${BASE}/roles/r-help/permissions`, { status: 204 });
      const before = a.conductor.requestsTo('GET', `${BASE}/roles/r-help/permissions`).length;
      await save.click();
      await expect.poll(() => a.conductor.requestsTo('POST', `${BASE}/roles/r-help/permissions`).length).toBe(2);
      const sent = a.conductor.requestsTo('POST', `${BASE}/roles/r-help/permissions`)[1]!;
      expect(sent.body).toEqual({ permission_ids: ['p-odd', 'p-users'] });
      // The cached list becomes what was sent: clean again without asking the conductor.
      await expect.poll(() => save.isDisabled()).toBe(true);
      expect(a.conductor.requestsTo('GET', `${BASE}/roles/r-help/permissions`)).toHaveLength(before);
    } finally {
      await a.close();
    }
  });

  test("until the newly selected role's own list arrives, nothing is ticked and nothing can be saved", async () => {
    const a = await openRoles(['roles.manage']);
    try {
      await expect.poll(() => box(a, 'users.manage').getAttribute('aria-checked')).toBe('true');
      await box(a, 'sessions.connect').click();
      await expect.poll(() => button(a, 'Save').isDisabled()).toBe(false);
      a.conductor.on('GET', `${BASE}/roles/r-help/permissions`, { body: ['p-conn'], delayMs: 3000 });
      await a.page.getByRole('button', { name: 'Helpdesk' }).click();
      await a.page.getByRole('heading', { name: 'Helpdesk' }).waitFor();
      expect(await button(a, 'Save').isDisabled()).toBe(true);
      expect(await box(a, 'users.manage').getAttribute('aria-checked')).toBe('false');
      expect(await box(a, 'users.manage').isDisabled()).toBe(true);
      // Then the set is the new role's own.
      await expect.poll(() => box(a, 'sessions.connect').getAttribute('aria-checked')).toBe('true');
      expect(await box(a, 'users.manage').getAttribute('aria-checked')).toBe('false');
      expect(await button(a, 'Save').isDisabled()).toBe(true);
    } finally {
      await a.close();
    }
  });

  test('a built-in role can be edited and saved but not deleted; deleting another asks first', async () => {
    const a = await openRoles(['roles.manage']);
    try {
      await a.page.getByRole('heading', { name: 'Owner' }).waitFor();
      await expect.poll(() => box(a, 'users.manage').getAttribute('aria-checked'), { timeout: 10_000 }).toBe('true');
      expect(await button(a, 'Delete').count()).toBe(0);
      await box(a, 'users.manage').click();
      a.conductor.on('POST', `${BASE}/roles/r-admin/permissions`, { status: 204 });
      await button(a, 'Save').click();
      expect((await a.conductor.waitForRequest('POST', `${BASE}/roles/r-admin/permissions`)).body).toEqual({
        permission_ids: ['p-roles']
      });

      await a.page.getByRole('button', { name: 'Helpdesk' }).click();
      await button(a, 'Delete').click();
      const ask = a.page.getByRole('alertdialog').or(dialog(a));
      await ask.getByText('Delete role "Helpdesk"?').waitFor();
      await ask.getByRole('button', { name: 'Cancel' }).click();
      expect(a.conductor.requestsTo('DELETE', `${BASE}/roles/r-help`)).toHaveLength(0);

      a.conductor.on('DELETE', `${BASE}/roles/r-help`, { status: 204 });
      const lists = a.conductor.requestsTo('GET', `${BASE}/roles`).length;
      await button(a, 'Delete').click();
      await ask.getByRole('button', { name: 'Confirm' }).click();
      await a.conductor.waitForRequest('DELETE', `${BASE}/roles/r-help`);
      a.conductor.on('GET', `${BASE}/roles`, { body: [ROLES[0]] });
      await expect.poll(() => a.conductor.requestsTo('GET', `${BASE}/roles`).length).toBeGreaterThan(lists);
      // The selection falls back to the first role.
      await a.page.getByRole('heading', { name: 'Owner' }).waitFor();
    } finally {
      await a.close();
    }
  });

  test('creating a role sends trimmed texts (an empty description as null) and selects it; a refusal stays in the dialog', async () => {
    const a = await openRoles(['roles.manage']);
    try {
      await button(a, 'New role').click();
      const create = dialog(a).getByRole('button', { name: 'Create' });
      await dialog(a).getByPlaceholder('Tier-1 Support').fill('   ');
      expect(await create.isDisabled()).toBe(true);
      await dialog(a).getByPlaceholder('Tier-1 Support').fill('  Auditors ');
      await dialog(a).getByPlaceholder('Optional').fill('   ');
      a.conductor.on('POST', `${BASE}/roles`, { status: 409, body: { error: 'role name taken' } });
      await create.click();
      await dialog(a).getByText('role name taken').waitFor();
      expect(await dialog(a).getByPlaceholder('Tier-1 Support').inputValue()).toBe('  Auditors ');

      a.conductor.on('POST', `${BASE}/roles`, { body: { id: 'r-new', name: 'Auditors' } });
      a.conductor.on('GET', `${BASE}/roles`, { body: [...ROLES, { id: 'r-new', name: 'Auditors', is_system: false }] });
      a.conductor.on('GET', `${BASE}/roles/r-new/permissions`, { body: [] });
      a.conductor.on('GET', `${BASE}/roles/r-new/assignments`, { body: [] });
      await create.click();
      await a.page.getByRole('heading', { name: 'Auditors' }).waitFor();
      const posts = a.conductor.requestsTo('POST', `${BASE}/roles`);
      expect(posts.map((r) => r.body)).toEqual([
        { name: 'Auditors', description: null },
        { name: 'Auditors', description: null }
      ]);
      await expect.poll(() => dialog(a).count()).toBe(0);
    } finally {
      await a.close();
    }
  });

  test('assignments: labels, assigning a user or a group, and revoking behind a confirmation', async () => {
    const a = await openRoles(['roles.manage']);
    try {
      await a.page.getByRole('button', { name: 'Helpdesk' }).click();
      await a.page.getByRole('tab', { name: 'Assignments' }).click();
      const list = a.page.getByRole('list', { name: 'Assignments' });
      await list.getByText('Ann Lee').waitFor();
      await list.getByText('ann@acme.io').waitFor();
      // A group missing from the group list reads as its id.
      await list.getByText('g-gone').waitFor();

      await button(a, 'Assign').click();
      const submit = dialog(a).getByRole('button', { name: 'Assign' });
      expect(await submit.isDisabled()).toBe(true);
      await dialog(a).getByLabel('Subject type').selectOption('user_group');
      await dialog(a).getByLabel('Subject', { exact: true }).selectOption({ label: 'Ops' });
      a.conductor.on('POST', `${BASE}/roles/r-help/assignments`, { body: { id: 'as3' } });
      const fetches = a.conductor.requestsTo('GET', `${BASE}/roles/r-help/assignments`).length;
      await submit.click();
      expect((await a.conductor.waitForRequest('POST', `${BASE}/roles/r-help/assignments`)).body).toEqual({
        subject_type: 'user_group',
        subject_id: 'g1'
      });
      await expect.poll(() => dialog(a).count()).toBe(0);
      await expect
        .poll(() => a.conductor.requestsTo('GET', `${BASE}/roles/r-help/assignments`).length)
        .toBeGreaterThan(fetches);
      // The subject type stays as chosen for the next opening, the subject does not.
      await button(a, 'Assign').click();
      expect(await dialog(a).getByLabel('Subject type').inputValue()).toBe('user_group');
      expect(await dialog(a).getByLabel('Subject', { exact: true }).inputValue()).toBe('');
      await dialog(a).getByRole('button', { name: 'Cancel' }).click();

      const revoke = list.getByRole('button', { name: 'Revoke this assignment?' }).first();
      await revoke.click();
      const ask = a.page.getByRole('alertdialog').or(dialog(a));
      await ask.getByRole('button', { name: 'Cancel' }).click();
      expect(a.conductor.requestsTo('DELETE', `${BASE}/roles/r-help/assignments/as1`)).toHaveLength(0);
      a.conductor.on('DELETE', `${BASE}/roles/r-help/assignments/as1`, { status: 204 });
      await revoke.click();
      await ask.getByRole('button', { name: 'Confirm' }).click();
      await a.conductor.waitForRequest('DELETE', `${BASE}/roles/r-help/assignments/as1`);
    } finally {
      await a.close();
    }
  });

  test('an organisation without roles shows the select prompt in the list and the pane', async () => {
    const a = await openRoles(['roles.manage'], []);
    try {
      await expect
        .poll(() => a.page.getByText('Select a role to edit its permissions and assignments.').count(), { timeout: 10_000 })
        .toBe(2);
    } finally {
      await a.close();
    }
  });
});
