// The user groups page: editing a group's name and description, members, attached roles (several
// at once, failures listed per role) and device grants, each removal behind a confirmation, and
// every control gated by groups.manage, roles.manage or devices.manage.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { TestApp, type AppPage } from './support/app';

let app: TestApp;
beforeAll(async () => {
  app = await TestApp.start();
});
afterAll(async () => {
  await app?.close();
});

const ORG = 'org-1';
const BASE = `/api/v1/orgs/${ORG}`;
const G = `${BASE}/user-groups/g1`;

const GROUPS = [
  { id: 'g1', name: 'Ops', description: 'Night shift' },
  { id: 'g2', name: 'Helpdesk', description: null }
];
const MEMBERS = [
  { user_id: 'u1', email: 'ann@acme.io', display_name: 'Ann Lee', avatar_url: null },
  { user_id: 'u2', email: 'bob@acme.io', display_name: null, avatar_url: null }
];
const ROLES = [
  { id: 'r1', name: 'Viewer', description: 'Looks only', is_system: true },
  { id: 'r2', name: 'Operator', description: null, is_system: false },
  { id: 'r3', name: 'Auditor', description: null, is_system: false },
  { id: 'r4', name: 'Billing', description: null, is_system: false }
];

async function openGroups(perms: string[]): Promise<AppPage> {
  const a = await app.open({ path: null, signedIn: true, storage: { 'pv-admin-active-org': ORG } });
  const c = a.conductor;
  c.on('GET', '/api/v1/orgs', { body: [{ id: ORG, name: 'Acme' }] });
  c.on('GET', `${BASE}/me/permissions`, { body: { permissions: perms } });
  c.on('GET', `${BASE}/user-groups`, { body: GROUPS });
  c.on('GET', `${BASE}/members`, { body: MEMBERS });
  c.on('GET', `${BASE}/roles`, { body: ROLES });
  c.on('GET', `${BASE}/devices`, {
    body: [
      { id: 'd1', display_name: 'Reception' },
      { id: 'd2', display_name: 'Lab' }
    ]
  });
  c.on('GET', `${G}/members`, { body: [MEMBERS[0]] });
  c.on('GET', `${G}/role-assignments`, { body: [{ id: 'as-gone', role_id: 'r-deleted' }] });
  c.on('GET', `${G}/devices`, { body: [{ device_id: 'd1', display_name: 'Reception', platform: 'windows', grant_id: 'gr1' }] });
  await a.page.goto(`${app.origin}/app/admin/groups`);
  await a.page.getByRole('heading', { name: 'Ops' }).waitFor({ timeout: 10_000 });
  return a;
}

const button = (a: AppPage, name: string) => a.page.getByRole('button', { name, exact: true });
const dialog = (a: AppPage) => a.page.getByRole('dialog');
const confirmBox = (a: AppPage) => a.page.getByRole('alertdialog').or(dialog(a));

async function confirmWith(a: AppPage, message: string, answer: 'Cancel' | 'Confirm'): Promise<void> {
  await confirmBox(a).getByText(message).waitFor();
  await confirmBox(a).getByRole('button', { name: answer }).click();
}

describe('user groups page', () => {
  test('without any manage permission: fields disabled, no controls, no device queries', async () => {
    const a = await openGroups([]);
    try {
      await a.page.getByText('1 member', { exact: true }).waitFor();
      expect(await a.page.getByLabel('Name', { exact: true }).isDisabled()).toBe(true);
      expect(await a.page.getByLabel('Description', { exact: true }).isDisabled()).toBe(true);
      for (const name of ['New group', 'Save', 'Delete group', 'Add', 'Attach roles']) {
        expect(await button(a, name).count(), name).toBe(0);
      }
      await a.page.getByRole('tab', { name: 'Roles' }).click();
      // A role missing from the role list reads as its id.
      await a.page.getByText('r-deleted').waitFor();
      await a.page.getByRole('tab', { name: 'Devices' }).click();
      await a.page.getByText('Managing device access requires the devices.manage permission.').waitFor();
      expect(a.conductor.requestsTo('GET', `${BASE}/devices`)).toHaveLength(0);
      expect(a.conductor.requestsTo('GET', `${G}/devices`)).toHaveLength(0);
    } finally {
      await a.close();
    }
  });

  test('Save: disabled for added spaces, sends trimmed texts with a cleared description as null; delete asks first', async () => {
    const a = await openGroups(['groups.manage']);
    try {
      const save = button(a, 'Save');
      const name = a.page.getByLabel('Name', { exact: true });
      await name.fill('  Ops  ');
      expect(await save.isDisabled()).toBe(true);
      await a.page.getByLabel('Description', { exact: true }).fill('');
      await expect.poll(() => save.isDisabled()).toBe(false);
      a.conductor.on('PATCH', G, { body: {} });
      await save.click();
      expect((await a.conductor.waitForRequest('PATCH', G)).body).toEqual({ name: 'Ops', description: null });

      await button(a, 'Delete group').click();
      await confirmWith(a, 'Delete group "Ops"? Role assignments to the group will be removed too.', 'Cancel');
      expect(a.conductor.requestsTo('DELETE', G)).toHaveLength(0);
      a.conductor.on('DELETE', G, { status: 204 });
      await button(a, 'Delete group').click();
      a.conductor.on('GET', `${BASE}/user-groups`, { body: [GROUPS[1]] });
      a.conductor.on('GET', `${BASE}/user-groups/g2/members`, { body: [] });
      a.conductor.on('GET', `${BASE}/user-groups/g2/role-assignments`, { body: [] });
      await confirmWith(a, 'Delete group "Ops"? Role assignments to the group will be removed too.', 'Confirm');
      await a.conductor.waitForRequest('DELETE', G);
      // The first remaining group becomes selected.
      await a.page.getByRole('heading', { name: 'Helpdesk' }).waitFor();
      await a.page.getByText('0 members', { exact: true }).waitFor();
    } finally {
      await a.close();
    }
  });

  test('members: the picker offers only non-members, adding and removing send their requests', async () => {
    const a = await openGroups(['groups.manage']);
    try {
      await a.page.getByRole('tab', { name: 'Members' }).click();
      const picker = a.page.getByRole('combobox', { name: 'Choose a member to add…' });
      await expect.poll(() => picker.locator('option').allTextContents()).toEqual(['Choose a member to add…', 'bob@acme.io']);
      a.conductor.on('POST', `${G}/members`, { status: 204 });
      await picker.selectOption('u2');
      await button(a, 'Add').click();
      expect((await a.conductor.waitForRequest('POST', `${G}/members`)).body).toEqual({ id: 'u2' });
      await expect.poll(() => picker.inputValue()).toBe('');

      const remove = a.page.getByRole('button', { name: 'Remove Ann Lee from this group?' });
      await remove.click();
      await confirmWith(a, 'Remove Ann Lee from this group?', 'Cancel');
      expect(a.conductor.requestsTo('DELETE', `${G}/members/u1`)).toHaveLength(0);
      a.conductor.on('DELETE', `${G}/members/u1`, { status: 204 });
      await remove.click();
      await confirmWith(a, 'Remove Ann Lee from this group?', 'Confirm');
      await a.conductor.waitForRequest('DELETE', `${G}/members/u1`);
    } finally {
      await a.close();
    }
  });

  test('attach roles: three ticked, the second refused, the others attached, one line for the failure', async () => {
    const a = await openGroups(['roles.manage']);
    try {
      await a.page.getByRole('tab', { name: 'Roles' }).click();
      await button(a, 'Attach roles').click();
      const d = dialog(a);
      await d.getByText('Attach roles to Ops Group').waitFor();
      await d.getByRole('checkbox', { name: 'Operator' }).click();
      await d.getByRole('button', { name: 'Attach 1 role' }).waitFor();
      // A click on the row's description ticks as well.
      await d.getByText('Looks only').click();
      await d.getByRole('checkbox', { name: 'Auditor' }).click();
      await d.getByRole('button', { name: 'Attach 3 roles' }).waitFor();

      const assignments: { id: string; role_id: string }[] = [{ id: 'as-gone', role_id: 'r-deleted' }];
      for (const role of ['r2', 'r1', 'r3']) {
        a.conductor.on('POST', `${BASE}/roles/${role}/assignments`, () => {
          if (role === 'r1') return { status: 409, body: { error: 'already assigned' } };
          assignments.push({ id: `as-${role}`, role_id: role });
          return { body: { id: `as-${role}` } };
        });
      }
      a.conductor.on('GET', `${G}/role-assignments`, () => ({ body: [...assignments] }));
      await d.getByRole('button', { name: 'Attach 3 roles' }).click();
      await d.getByRole('alert').filter({ hasText: 'Viewer: already assigned' }).waitFor();
      const posts = a.conductor.requests.filter((r) => r.method === 'POST' && r.path.endsWith('/assignments'));
      expect(posts.map((r) => [r.path, r.body])).toEqual([
        [`${BASE}/roles/r2/assignments`, { subject_type: 'user_group', subject_id: 'g1' }],
        [`${BASE}/roles/r1/assignments`, { subject_type: 'user_group', subject_id: 'g1' }],
        [`${BASE}/roles/r3/assignments`, { subject_type: 'user_group', subject_id: 'g1' }]
      ]);
      // The dialog stays; the list behind it shows the two attached roles; only the failed one is still ticked.
      const list = a.page.getByRole('list', { name: 'Roles' });
      await list.getByText('Operator').waitFor();
      await list.getByText('Auditor').waitFor();
      await d.getByRole('button', { name: 'Attach 1 role' }).waitFor();

      await d.getByRole('button', { name: 'Cancel' }).click();
      a.conductor.on('DELETE', `${BASE}/roles/r2/assignments/as-r2`, { status: 204 });
      const message = 'Detach role "Operator" from this group? Members will lose any permissions granted only by that role.';
      await a.page.getByRole('button', { name: message }).click();
      await confirmWith(a, message, 'Confirm');
      await a.conductor.waitForRequest('DELETE', `${BASE}/roles/r2/assignments/as-r2`);
    } finally {
      await a.close();
    }
  });

  test('devices: the picker offers only ungranted devices; granting and revoking send their requests', async () => {
    const a = await openGroups(['devices.manage']);
    try {
      await a.page.getByRole('tab', { name: 'Devices' }).click();
      await a.page.getByText('windows').waitFor();
      const picker = a.page.getByRole('combobox', { name: 'Choose a device to grant…' });
      await expect.poll(() => picker.locator('option').allTextContents()).toEqual(['Choose a device to grant…', 'Lab']);
      a.conductor.on('POST', `${BASE}/devices/d2/grants`, { body: { id: 'gr2' } });
      await picker.selectOption('d2');
      await button(a, 'Grant').click();
      expect((await a.conductor.waitForRequest('POST', `${BASE}/devices/d2/grants`)).body).toEqual({
        subject_type: 'user_group',
        subject_id: 'g1'
      });

      a.conductor.on('DELETE', `${BASE}/devices/d1/grants/gr1`, { status: 204 });
      await button(a, 'Revoke access').click();
      await confirmWith(a, "Revoke this group's access to Reception? Members lose access granted only through this group.", 'Confirm');
      await a.conductor.waitForRequest('DELETE', `${BASE}/devices/d1/grants/gr1`);
    } finally {
      await a.close();
    }
  });

  test('creating a group: trimmed texts, the dialog keeps its values on a refusal, the new group selected', async () => {
    const a = await openGroups(['groups.manage']);
    try {
      await button(a, 'New group').click();
      const d = dialog(a);
      await d.getByPlaceholder('e.g. Support team').fill(' Field techs ');
      await d.getByPlaceholder('Optional').fill(' On the road ');
      a.conductor.on('POST', `${BASE}/user-groups`, { status: 400, body: { error: 'name taken' } });
      await d.getByRole('button', { name: 'Create' }).click();
      await d.getByText('name taken').waitFor();
      a.conductor.on('POST', `${BASE}/user-groups`, { body: { id: 'g3', name: 'Field techs' } });
      a.conductor.on('GET', `${BASE}/user-groups`, { body: [...GROUPS, { id: 'g3', name: 'Field techs', description: 'On the road' }] });
      a.conductor.on('GET', `${BASE}/user-groups/g3/members`, { body: [] });
      a.conductor.on('GET', `${BASE}/user-groups/g3/role-assignments`, { body: [] });
      await d.getByRole('button', { name: 'Create' }).click();
      await a.page.getByRole('heading', { name: 'Field techs' }).waitFor();
      expect(a.conductor.requestsTo('POST', `${BASE}/user-groups`).map((r) => r.body)).toEqual([
        { name: 'Field techs', description: 'On the road' },
        { name: 'Field techs', description: 'On the road' }
      ]);
    } finally {
      await a.close();
    }
  });
});
