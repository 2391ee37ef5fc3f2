// What the three administration lists (users, groups, roles) show when the conductor refuses: a
// refused list leaves the list's empty text and the select prompt with no error shown; a refused
// secondary list shows its text in the detail pane.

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
const PERMS = ['users.manage', 'groups.manage', 'roles.manage'];

interface PageCase {
  page: string;
  list: string;
  item: Record<string, unknown>;
  heading: string;
  empty: string;
  prompt: string;
  /** A second list the detail pane depends on. */
  other: string;
}

const PAGES: PageCase[] = [
  {
    page: '/app/admin/users',
    list: `${BASE}/members`,
    item: { user_id: 'u1', email: 'ann@acme.io', display_name: 'Ann Lee', status: 'active', org_count: 1 },
    heading: 'Ann Lee',
    empty: 'No users yet.',
    prompt: 'Select a user.',
    other: `${BASE}/user-groups`
  },
  {
    page: '/app/admin/groups',
    list: `${BASE}/user-groups`,
    item: { id: 'g1', name: 'Ops', description: null },
    heading: 'Ops',
    empty: 'No groups yet.',
    prompt: 'Select or create a group.',
    other: `${BASE}/members`
  },
  {
    page: '/app/admin/roles',
    list: `${BASE}/roles`,
    item: { id: 'r1', name: 'Viewer', description: null, is_system: false },
    heading: 'Viewer',
    empty: 'Select a role to edit its permissions and assignments.',
    prompt: 'Select a role to edit its permissions and assignments.',
    other: `${BASE}/permissions`
  }
];

async function open(c: PageCase, answers: (a: AppPage) => void): Promise<AppPage> {
  const a = await app.open({ path: null, signedIn: true, storage: { 'pv-admin-active-org': ORG } });
  a.conductor.on('GET', /^\/api\/v1\/orgs\/org-1\//, { body: [] });
  a.conductor.on('GET', '/api/v1/orgs', { body: [{ id: ORG, name: 'Acme' }] });
  a.conductor.on('GET', `${BASE}/me/permissions`, { body: { permissions: PERMS } });
  answers(a);
  await a.page.goto(`${app.origin}${c.page}`);
  return a;
}

describe('administration lists refused by the conductor', () => {
  test.each(PAGES)('$page: a refused list shows the empty text and the prompt, and no error', async (c) => {
    const a = await open(c, (x) => x.conductor.on('GET', c.list, { status: 500, body: { error: 'list is down' } }));
    try {
      await a.conductor.waitForRequest('GET', c.list);
      // "Refresh" is disabled while the list is fetched: enabled again, the refusal has arrived.
      await expect.poll(() => a.page.getByRole('button', { name: 'Refresh', exact: true }).isEnabled()).toBe(true);
      const texts = a.page.getByText(c.empty === c.prompt ? c.prompt : new RegExp(`^(${c.empty}|${c.prompt})$`));
      await expect.poll(() => texts.count()).toBe(2);
      expect(await a.page.getByText('list is down').count()).toBe(0);
    } finally {
      await a.close();
    }
  });

  test.each(PAGES)('$page: a refused second list shows its text above the selected item', async (c) => {
    const a = await open(c, (x) => {
      x.conductor.on('GET', c.list, { body: [c.item] });
      x.conductor.on('GET', c.other, { status: 503, body: { error: 'second list is down' } });
    });
    try {
      await a.page.getByRole('heading', { name: c.heading }).waitFor();
      await a.page.getByRole('alert').filter({ hasText: 'second list is down' }).waitFor();
    } finally {
      await a.close();
    }
  });
});
