// The organisation settings page: the identity shown read-only, the member and device counts, and
// the deletion of the organisation behind the password and the name typed exactly, with where the
// user goes afterwards.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { TestApp, type AppPage } from './support/app';

let app: TestApp;
beforeAll(async () => {
  app = await TestApp.start();
});
afterAll(async () => {
  await app?.close();
});

const ORG = { id: 'org-1', name: 'Acme Ltd', logo_url: 'https://acme.io/logo.png', created_at: '2026-03-04T10:20:00Z' };
const OTHER = { id: 'org-2', name: 'Beta', logo_url: null, created_at: '2026-01-01T00:00:00Z' };
const BASE = `/api/v1/orgs/${ORG.id}`;

async function openSettings(perms: string[], orgs: unknown[] = [ORG, OTHER]): Promise<AppPage> {
  const a = await app.open({ path: null, signedIn: true, storage: { 'pv-admin-active-org': ORG.id } });
  const c = a.conductor;
  c.on('GET', '/api/v1/orgs', { body: orgs });
  c.on('GET', `${BASE}/me/permissions`, { body: { permissions: perms } });
  c.on('GET', `${BASE}/members`, { body: [{ user_id: 'u1' }, { user_id: 'u2' }] });
  c.on('GET', `${BASE}/devices`, { body: [{ id: 'd1' }, { id: 'd2' }, { id: 'd3' }] });
  c.on('GET', /\/api\/v1\/orgs\/org-2\/.*/, { body: [] });
  c.on('POST', '/auth/logout', { status: 204 });
  await a.page.goto(`${app.origin}/app/admin/settings`);
  return a;
}

const count = (a: AppPage, id: string) => a.page.getByTestId(id).textContent();

describe('organisation settings', () => {
  test('identity read-only, counts, refresh; no danger zone without org.delete', async () => {
    const a = await openSettings(['org.manage']);
    try {
      await expect.poll(() => count(a, 'members-count'), { timeout: 10_000 }).toBe('2');
      await expect.poll(() => count(a, 'devices-count')).toBe('3');
      const name = a.page.getByLabel('Name', { exact: true });
      expect(await name.inputValue()).toBe('Acme Ltd');
      expect(await name.isDisabled()).toBe(true);
      expect(await a.page.getByLabel('Logo URL').inputValue()).toBe('https://acme.io/logo.png');
      await a.page.getByText('org-1', { exact: true }).waitFor();
      expect(await a.page.getByText('Danger zone').count()).toBe(0);

      // A failed reload shows the conductor's text and keeps the counts.
      a.conductor.on('GET', `${BASE}/devices`, { status: 503, body: { error: 'devices unavailable' } });
      await a.page.getByRole('button', { name: 'Refresh', exact: true }).click();
      await a.page.getByRole('alert').filter({ hasText: 'devices unavailable' }).waitFor();
      expect(await count(a, 'devices-count')).toBe('3');
      expect(a.conductor.requestsTo('GET', `${BASE}/members`).length).toBeGreaterThanOrEqual(2);
    } finally {
      await a.close();
    }
  });

  test('deletion needs the password and the exact name; a refusal stays in the dialog; then the first remaining organisation opens', async () => {
    const a = await openSettings(['org.manage', 'org.delete']);
    try {
      await a.page.getByText('Danger zone').waitFor({ timeout: 10_000 });
      await a.page.getByRole('button', { name: 'Delete organization' }).click();
      const d = a.page.getByRole('dialog');
      const confirm = d.getByRole('button', { name: 'Delete organization' });
      const password = d.getByLabel('Current password');
      const typed = d.getByPlaceholder('Acme Ltd');
      await d.getByText('To confirm, type the organization name exactly: Acme Ltd').waitFor();
      for (const [pw, name] of [
        ['', 'Acme Ltd'],
        ['secret', 'acme ltd'],
        ['secret', 'Acme Ltd '],
        ['secret', 'Acme']
      ] as const) {
        await password.fill(pw);
        await typed.fill(name);
        expect(await confirm.isDisabled(), `${pw}/${name}`).toBe(true);
      }
      await typed.fill('Acme Ltd');
      await expect.poll(() => confirm.isDisabled()).toBe(false);

      a.conductor.on('DELETE', BASE, { status: 403, body: { error: 'wrong password' } });
      await confirm.click();
      await d.getByText('wrong password').waitFor();
      expect(await password.inputValue()).toBe('secret');
      expect(await typed.inputValue()).toBe('Acme Ltd');

      a.conductor.on('DELETE', BASE, { status: 204 });
      a.conductor.on('GET', '/api/v1/orgs', { body: [OTHER] });
      await confirm.click();
      await a.waitForPath('/app/devices');
      const deletes = a.conductor.requestsTo('DELETE', BASE);
      expect(deletes.map((r) => r.body)).toEqual([{ current_password: 'secret' }, { current_password: 'secret' }]);
      expect(await a.page.evaluate(() => localStorage.getItem('pv-admin-active-org'))).toBe('org-2');
    } finally {
      await a.close();
    }
  });

  test('deleting the only organisation signs the user out', async () => {
    const a = await openSettings(['org.delete'], [ORG]);
    try {
      await a.page.getByRole('button', { name: 'Delete organization' }).click();
      const d = a.page.getByRole('dialog');
      await d.getByLabel('Current password').fill('secret');
      await d.getByPlaceholder('Acme Ltd').fill('Acme Ltd');
      a.conductor.on('DELETE', BASE, { status: 204 });
      a.conductor.on('GET', '/api/v1/orgs', { body: [] });
      await d.getByRole('button', { name: 'Delete organization' }).click();
      await a.waitForPath('/app/auth');
      await a.conductor.waitForRequest('POST', '/auth/logout');
    } finally {
      await a.close();
    }
  });

  test('without an organisation: only the prompt, and Refresh loads nothing', async () => {
    const a = await openSettings(['org.manage'], []);
    try {
      await a.page.getByText('Select or create an organization first.').waitFor({ timeout: 10_000 });
      await a.page.getByRole('button', { name: 'Refresh', exact: true }).click();
      await a.page.evaluate(() => fetch('http://127.0.0.1:18091/__marker').catch(() => null));
      await a.conductor.waitForRequest('GET', '/__marker');
      expect(a.conductor.requests.filter((r) => /\/(members|devices)$/.test(r.path))).toHaveLength(0);
      expect(await a.page.getByText('Identity', { exact: true }).count()).toBe(0);
    } finally {
      await a.close();
    }
  });
});
