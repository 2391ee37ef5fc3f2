// The members page: the member list and its search, the five tabs of the detail pane with their
// gated controls, the requests of every action (groups, roles, device grants, removal, account
// deletion, adding users) and the confirmation before each removal.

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
const ALL = ['users.manage', 'groups.manage', 'roles.manage', 'devices.manage', 'org.manage'];

const ANN = {
  user_id: 'u1',
  email: 'ann@acme.io',
  display_name: 'Ann Lee',
  avatar_url: null,
  status: 'active',
  phone: '+420 555 123',
  created_at: '2025-05-06T08:00:00Z',
  totp_enabled: true,
  org_count: 1
};
const BOB = { ...ANN, user_id: 'u2', email: 'bob@acme.io', display_name: null, status: 'pending', phone: null, totp_enabled: false, org_count: 2 };
const CATALOGUE = [
  { id: 'p1', name: 'users.manage', category: 'admin', description: '' },
  { id: 'p2', name: 'sessions.connect', category: 'session', description: '' }
];

async function openMembers(perms: string[]): Promise<AppPage> {
  const a = await app.open({ path: null, signedIn: true, storage: { 'pv-admin-active-org': ORG } });
  const c = a.conductor;
  c.on('GET', '/api/v1/orgs', { body: [{ id: ORG, name: 'Acme' }, { id: 'org-2', name: 'Beta' }] });
  c.on('GET', `${BASE}/me/permissions`, { body: { permissions: perms } });
  c.on('GET', `${BASE}/members`, { body: [ANN, BOB] });
  c.on('GET', `${BASE}/user-groups`, { body: [{ id: 'g1', name: 'Ops' }, { id: 'g2', name: 'Helpdesk' }] });
  c.on('GET', `${BASE}/permissions`, { body: CATALOGUE });
  c.on('GET', `${BASE}/roles`, { body: [{ id: 'r1', name: 'Viewer' }, { id: 'r2', name: 'Operator' }] });
  c.on('GET', `${BASE}/devices`, {
    body: [
      { id: 'd1', display_name: 'Reception' },
      { id: 'd2', display_name: 'Lab' },
      { id: 'd3', display_name: 'Kiosk' }
    ]
  });
  c.on('GET', `${BASE}/user-groups/g1/members`, { body: [{ user_id: 'u1' }] });
  c.on('GET', `${BASE}/user-groups/g2/members`, { body: [] });
  c.on('GET', `${BASE}/users/u1/role-assignments`, {
    body: [
      { role_id: 'r1', role_name: 'Viewer', via: 'direct', via_group_name: null, assignment_id: 'a1' },
      { role_id: 'r2', role_name: 'Operator', via: 'group', via_group_name: 'Ops', assignment_id: 'a2' }
    ]
  });
  c.on('GET', `${BASE}/users/u2/role-assignments`, { body: [] });
  c.on('GET', `${BASE}/users/u1/permissions`, { body: ['users.manage'] });
  c.on('GET', `${BASE}/users/u2/permissions`, { status: 500, body: { error: 'boom' } });
  c.on('GET', `${BASE}/users/u1/auth-audit`, {
    body: [
      { recorded_at: '2026-12-01T10:00:00Z', event: 'login_ok', ok: true, ip_addr: '10.0.0.5', email_normalised: null },
      { recorded_at: '2026-12-01T09:00:00Z', event: 'mystery_event', ok: false, ip_addr: null, email_normalised: 'ann@acme.io' }
    ]
  });
  c.on('GET', `${BASE}/members/u1/devices`, {
    body: [
      { device_id: 'd1', display_name: 'Reception', platform: 'windows', status: 'online', subject_type: 'user', grant_id: 'gr-d' },
      { device_id: 'd1', display_name: 'Reception', platform: 'windows', status: 'online', subject_type: 'user_group', grant_id: 'gr-g', via_group_name: 'Ops' },
      { device_id: 'd2', display_name: 'Lab', platform: '', status: 'offline', subject_type: 'user_group', grant_id: 'gr-l', via_group_name: 'Ops' }
    ]
  });
  await a.page.goto(`${app.origin}/app/admin/users`);
  await a.page.getByRole('heading', { name: 'Ann Lee' }).waitFor({ timeout: 10_000 });
  return a;
}

const button = (a: AppPage, name: string) => a.page.getByRole('button', { name, exact: true });
const dialog = (a: AppPage) => a.page.getByRole('dialog');
const tab = (a: AppPage, name: string) => a.page.getByRole('tab', { name }).click();
const gets = (a: AppPage, path: string) => a.conductor.requestsTo('GET', path).length;

async function confirmWith(a: AppPage, message: string, answer: 'Cancel' | 'Confirm'): Promise<void> {
  const box = a.page.getByRole('alertdialog').or(dialog(a));
  await box.getByText(message).waitFor();
  await box.getByRole('button', { name: answer }).click();
}

describe('members page', () => {
  test('without permissions: general facts only, no controls, no device, role or activity requests', async () => {
    const a = await openMembers([]);
    try {
      await a.page.getByText('+420 555 123').waitFor();
      for (const name of ['Add user', 'Remove from organization', 'Delete account', 'Add', 'Assign', 'Grant']) {
        expect(await button(a, name).count(), name).toBe(0);
      }
      await tab(a, 'Groups');
      await a.page.getByRole('list', { name: 'Groups' }).getByText('Ops').waitFor();
      expect(await button(a, 'Remove from group').count()).toBe(0);
      await tab(a, 'Permissions');
      await expect.poll(() => a.page.getByRole('checkbox', { name: 'users.manage' }).getAttribute('aria-checked')).toBe('true');
      expect(await a.page.getByRole('checkbox', { name: 'users.manage' }).isDisabled()).toBe(true);
      expect(await a.page.getByRole('checkbox', { name: 'sessions.connect' }).getAttribute('aria-checked')).toBe('false');
      await tab(a, 'Devices');
      await a.page.getByText('Managing device access requires the devices.manage permission.').waitFor();
      await tab(a, 'Security');
      await a.page.getByText('Enabled', { exact: true }).waitFor();
      await a.page.getByText('Could not load recent activity.').waitFor();
      for (const path of [`${BASE}/devices`, `${BASE}/members/u1/devices`, `${BASE}/roles`, `${BASE}/users/u1/auth-audit`]) {
        expect(gets(a, path), path).toBe(0);
      }
    } finally {
      await a.close();
    }
  });

  test('the list: search by name or e-mail, "No matches.", and a member with org_count 2 has no "Delete account"', async () => {
    const a = await openMembers(ALL);
    try {
      const list = a.page.getByRole('complementary', { name: 'Users' });
      await list.getByText('2', { exact: true }).waitFor();
      await button(a, 'Delete account').waitFor();
      await list.getByPlaceholder('Search…').fill('BOB@');
      await expect.poll(() => list.getByRole('button').count()).toBe(1);
      await list.getByRole('button', { name: 'bob@acme.io' }).click();
      await a.page.getByRole('heading', { name: 'bob@acme.io' }).waitFor();
      expect(await button(a, 'Delete account').count()).toBe(0);
      await button(a, 'Remove from organization').waitFor();
      // A failed effective-permission load says so in its tab.
      await tab(a, 'Permissions');
      await a.page.getByText('Could not load permissions.').waitFor();
      await list.getByPlaceholder('Search…').fill('nobody');
      await list.getByText('No matches.').waitFor();
    } finally {
      await a.close();
    }
  });

  test('groups: the picker offers the others; adding reloads roles, groups and permissions; removing asks first', async () => {
    const a = await openMembers(ALL);
    try {
      await tab(a, 'Groups');
      const picker = a.page.getByRole('combobox', { name: 'Add to a group…' });
      await expect.poll(() => picker.locator('option').allTextContents()).toEqual(['Add to a group…', 'Helpdesk']);
      const bulk = gets(a, `${BASE}/users/u1/role-assignments`);
      const eff = gets(a, `${BASE}/users/u1/permissions`);
      a.conductor.on('POST', `${BASE}/user-groups/g2/members`, { status: 204 });
      a.conductor.on('GET', `${BASE}/user-groups/g2/members`, { body: [{ user_id: 'u1' }] });
      await picker.selectOption('g2');
      await button(a, 'Add').click();
      expect((await a.conductor.waitForRequest('POST', `${BASE}/user-groups/g2/members`)).body).toEqual({ id: 'u1' });
      await a.page.getByRole('list', { name: 'Groups' }).getByText('Helpdesk').waitFor();
      await expect.poll(() => gets(a, `${BASE}/users/u1/role-assignments`)).toBeGreaterThan(bulk);
      await expect.poll(() => gets(a, `${BASE}/users/u1/permissions`)).toBeGreaterThan(eff);
      await a.page.getByRole('option', { name: 'Already in every group.' }).waitFor({ state: 'attached' });

      await a.page.getByRole('button', { name: 'Remove from group' }).first().click();
      await confirmWith(a, 'Remove this user from Ops?', 'Cancel');
      expect(a.conductor.requestsTo('DELETE', `${BASE}/user-groups/g1/members/u1`)).toHaveLength(0);
      a.conductor.on('DELETE', `${BASE}/user-groups/g1/members/u1`, { status: 204 });
      await a.page.getByRole('button', { name: 'Remove from group' }).first().click();
      await confirmWith(a, 'Remove this user from Ops?', 'Confirm');
      await a.conductor.waitForRequest('DELETE', `${BASE}/user-groups/g1/members/u1`);
    } finally {
      await a.close();
    }
  });

  test('roles: direct and group-held rows, the picker still offers a group-held role, assign and revoke', async () => {
    const a = await openMembers(ALL);
    try {
      await tab(a, 'Permissions');
      const roles = a.page.getByRole('list', { name: 'Assigned roles' });
      await roles.getByText('Direct assignment').waitFor();
      await roles.getByText('via group').waitFor();
      await roles.getByText('Ops').waitFor();
      // Only the direct assignment can be revoked here.
      expect(await roles.getByRole('button', { name: 'Revoke role' }).count()).toBe(1);
      const picker = a.page.getByRole('combobox', { name: 'Assign a role…' });
      await expect.poll(() => picker.locator('option').allTextContents()).toEqual(['Assign a role…', 'Operator']);
      a.conductor.on('POST', `${BASE}/roles/r2/assignments`, { body: { id: 'a3' } });
      await picker.selectOption('r2');
      await button(a, 'Assign').click();
      expect((await a.conductor.waitForRequest('POST', `${BASE}/roles/r2/assignments`)).body).toEqual({
        subject_type: 'user',
        subject_id: 'u1'
      });

      a.conductor.on('DELETE', `${BASE}/roles/r1/assignments/a1`, { status: 500, body: { error: 'cannot revoke now' } });
      await roles.getByRole('button', { name: 'Revoke role' }).click();
      await confirmWith(a, 'Revoke the Viewer role from this user?', 'Confirm');
      await a.page.getByRole('alert').filter({ hasText: 'cannot revoke now' }).waitFor();
    } finally {
      await a.close();
    }
  });

  test('devices: one row per device with "Direct" and "via Ops", only the direct grant revocable; grant and revoke', async () => {
    const a = await openMembers(ALL);
    try {
      await tab(a, 'Devices');
      const rows = a.page.getByRole('list', { name: 'Devices' }).getByRole('listitem');
      await expect.poll(() => rows.count()).toBe(2);
      await rows.nth(0).getByText('Lab').waitFor();
      await rows.nth(1).getByText('Direct', { exact: true }).waitFor();
      await rows.nth(1).getByText('via Ops').waitFor();
      expect(await rows.nth(0).getByRole('button').count()).toBe(0);

      const picker = a.page.getByRole('combobox', { name: 'Choose a device to grant…' });
      await expect.poll(() => picker.locator('option').allTextContents()).toEqual(['Choose a device to grant…', 'Lab', 'Kiosk']);
      a.conductor.on('POST', `${BASE}/devices/d3/grants`, { body: { id: 'gr-k' } });
      const fetched = gets(a, `${BASE}/members/u1/devices`);
      await picker.selectOption('d3');
      await button(a, 'Grant').click();
      expect((await a.conductor.waitForRequest('POST', `${BASE}/devices/d3/grants`)).body).toEqual({
        subject_type: 'user',
        subject_id: 'u1'
      });
      await expect.poll(() => gets(a, `${BASE}/members/u1/devices`)).toBeGreaterThan(fetched);

      a.conductor.on('DELETE', `${BASE}/devices/d1/grants/gr-d`, { status: 204 });
      await rows.nth(1).getByRole('button', { name: 'Revoke access' }).click();
      await confirmWith(a, "Revoke this user's direct access to Reception?", 'Confirm');
      await a.conductor.waitForRequest('DELETE', `${BASE}/devices/d1/grants/gr-d`);
    } finally {
      await a.close();
    }
  });

  test('security: recent activity with labelled events, an unknown event as its key, asked with limit 50', async () => {
    const a = await openMembers(['users.manage']);
    try {
      await tab(a, 'Security');
      const box = a.page.getByRole('region', { name: 'Recent activity' });
      await box.getByText('Signed in').waitFor();
      await box.getByText('10.0.0.5').waitFor();
      await box.getByText('users.audit_event_mystery_event').waitFor();
      expect((await a.conductor.waitForRequest('GET', `${BASE}/users/u1/auth-audit`)).query).toEqual({ limit: '50' });
    } finally {
      await a.close();
    }
  });

  test('adding users: the ten-character rule, e-mail checked before sending, bodies of both modes, refusals in the dialog', async () => {
    const a = await openMembers(ALL);
    try {
      await button(a, 'Add user').click();
      const d = dialog(a);
      const create = d.getByRole('button', { name: 'Create user' });
      await d.getByLabel('Email').fill('  carol@acme.io ');
      await d.getByLabel('Temporary password').fill(' 12345678');
      expect(await create.isDisabled()).toBe(true);
      await d.getByLabel('Temporary password').fill(' 123456789');
      await expect.poll(() => create.isDisabled()).toBe(false);

      await d.getByRole('button', { name: 'Generate' }).click();
      expect(await d.getByLabel('Temporary password').inputValue()).toMatch(/^[A-Za-z0-9]{16}$/);
      await d.getByLabel('Temporary password').fill(' 123456789');

      await d.getByLabel('Email').fill('not-an-email');
      await create.click();
      a.conductor.on('POST', `${BASE}/members/create`, { status: 409, body: { error: 'email already registered' } });
      await d.getByLabel('Email').fill('  carol@acme.io ');
      await create.click();
      await d.getByText('email already registered').waitFor();
      a.conductor.on('POST', `${BASE}/members/create`, { body: { user_id: 'u3' } });
      const lists = gets(a, `${BASE}/members`);
      await create.click();
      await expect.poll(() => d.count()).toBe(0);
      const bodies = a.conductor.requestsTo('POST', `${BASE}/members/create`).map((r) => r.body);
      expect(bodies).toEqual([
        { email: 'carol@acme.io', display_name: null, password: ' 123456789' },
        { email: 'carol@acme.io', display_name: null, password: ' 123456789' }
      ]);
      await expect.poll(() => gets(a, `${BASE}/members`)).toBeGreaterThan(lists);

      // Opening again starts over; the other mode sends only the e-mail.
      await button(a, 'Add user').click();
      expect(await d.getByLabel('Email').inputValue()).toBe('');
      await d.getByRole('button', { name: 'Add existing user (invite by email)' }).click();
      await d.getByText("The user must already have a Pellwick account. They'll be attached to this organization by email.").waitFor();
      a.conductor.on('POST', `${BASE}/members`, { body: { user_id: 'u4' } });
      await d.getByLabel('Email').fill(' dan@acme.io ');
      await d.getByRole('button', { name: 'Add member' }).click();
      expect((await a.conductor.waitForRequest('POST', `${BASE}/members`)).body).toEqual({ email: 'dan@acme.io' });
    } finally {
      await a.close();
    }
  });

  test('removing from the organisation asks first; deleting the account needs the e-mail typed in any case', async () => {
    const a = await openMembers(ALL);
    try {
      await button(a, 'Remove from organization').click();
      await confirmWith(a, 'Remove ann@acme.io from this organization?', 'Cancel');
      expect(a.conductor.requestsTo('DELETE', `${BASE}/members/u1`)).toHaveLength(0);
      a.conductor.on('DELETE', `${BASE}/members/u1`, { status: 204 });
      await button(a, 'Remove from organization').click();
      await confirmWith(a, 'Remove ann@acme.io from this organization?', 'Confirm');
      await a.conductor.waitForRequest('DELETE', `${BASE}/members/u1`);

      await button(a, 'Delete account').click();
      const d = dialog(a);
      const confirm = d.getByRole('button', { name: 'Delete account' });
      const typed = d.getByPlaceholder('ann@acme.io');
      await typed.fill('ann@acme');
      expect(await confirm.isDisabled()).toBe(true);
      await typed.fill('  ANN@Acme.IO ');
      await expect.poll(() => confirm.isDisabled()).toBe(false);
      a.conductor.on('DELETE', `${BASE}/members/u1/account`, { status: 403, body: { error: 'not allowed' } });
      await confirm.click();
      await d.getByText('not allowed').waitFor();
      a.conductor.on('DELETE', `${BASE}/members/u1/account`, { status: 204 });
      a.conductor.on('GET', `${BASE}/members`, { body: [BOB] });
      await confirm.click();
      await expect.poll(() => d.count()).toBe(0);
      // The selection moves to the first remaining member.
      await a.page.getByRole('heading', { name: 'bob@acme.io' }).waitFor();
    } finally {
      await a.close();
    }
  });

  test('switching the organisation while a member is selected leaves the select prompt', async () => {
    const a = await openMembers(ALL);
    try {
      const other = '/api/v1/orgs/org-2';
      a.conductor.on('GET', `${other}/me/permissions`, { body: { permissions: ALL } });
      // Later scripts win: everything else of the other organisation answers empty.
      a.conductor.on('GET', new RegExp(`^${other}/`), { body: [] });
      a.conductor.on('GET', `${other}/members`, { body: [{ ...BOB, user_id: 'u9', email: 'zed@beta.io' }] });
      await a.store('orgStore', 'setActive', 'org-2');
      await a.page.getByRole('button', { name: 'zed@beta.io' }).waitFor();
      await a.page.getByText('Select a user.').waitFor();
    } finally {
      await a.close();
    }
  });
});
