// The device administration page: controls shown only with devices.manage, saving only what
// changed, granting and the revocation's confirmation, "Update now" with the 5 s refresh that
// follows it on the page clock.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { pauseClock, TEST_CONDUCTOR_ORIGIN, TestApp, type AppPage } from './support/app';
import { TICK_WAIT } from './support/waits';

let app: TestApp;
beforeAll(async () => {
  app = await TestApp.start();
});
afterAll(async () => {
  await app?.close();
});

const ORG = 'org-1';
const BASE = `/api/v1/orgs/${ORG}`;

const DEVICE = {
  id: 'd1',
  display_name: 'Reception',
  public_id: '123456789',
  is_online: true,
  platform: 'windows',
  host_version: '1.4.0',
  latest_host_version: '1.5.0',
  update_available: true,
  policy_id: null,
  update_mode_override: null,
  updater_status: { current_version: '1.4.0', updater_service_running: false }
};

async function openAdmin(perms: string[], extra: { clock?: boolean } = {}): Promise<AppPage> {
  const a = await app.open({ path: null, signedIn: true, storage: { 'pv-admin-active-org': ORG }, ...extra });
  a.conductor.on('GET', '/api/v1/orgs', { body: [{ id: ORG, name: 'Acme' }] });
  a.conductor.on('GET', `${BASE}/me/permissions`, { body: { permissions: perms } });
  a.conductor.on('GET', `${BASE}/devices`, { body: [DEVICE] });
  a.conductor.on('GET', `${BASE}/members`, {
    body: [{ user_id: 'u1', display_name: 'Bob Jones', email: 'bob@example.com', avatar_url: null }]
  });
  a.conductor.on('GET', `${BASE}/user-groups`, { body: [{ id: 'ug1', name: 'Helpdesk' }] });
  a.conductor.on('GET', `${BASE}/policies`, { body: [{ id: 'p1', name: 'Strict', is_default: true }] });
  a.conductor.on('GET', `${BASE}/devices/d1/grants`, { body: [{ id: 'gr1', subject_type: 'user', subject_id: 'u1' }] });
  a.conductor.on('GET', `${BASE}/devices/d1/sessions`, { body: [] });
  // With the page clock, time stands still until the test moves it: a busy machine's slow load
  // brings no timer closer.
  if (extra.clock) await pauseClock(a.page);
  await a.page.goto(`${app.origin}/app/admin/devices`);
  return a;
}

describe('device administration', () => {
  test('without devices.manage: no save, update, grant or revoke controls, and no session history', async () => {
    const a = await openAdmin([]);
    try {
      await a.page.getByRole('heading', { name: 'Reception' }).waitFor();
      await a.page.getByRole('tab', { name: 'Access grants' }).click();
      await a.page.getByText('Bob Jones').waitFor();
      for (const name of ['Save', 'Update now', 'Grant']) {
        expect(await a.page.getByRole('button', { name, exact: true }).count(), name).toBe(0);
      }
      expect(await a.page.getByRole('button', { name: /^Revoke/ }).count()).toBe(0);
      await a.page.getByRole('tab', { name: 'Sessions' }).click();
      await a.page.getByText('Viewing session history requires the devices.manage permission.').waitFor();
      expect(a.conductor.requestsTo('GET', `${BASE}/devices/d1/sessions`)).toHaveLength(0);
    } finally {
      await a.close();
    }
  });

  test('with devices.manage: save sends only the changed fields; a grant is sent; a revocation is asked first', async () => {
    const a = await openAdmin(['devices.manage']);
    try {
      const save = a.page.getByRole('button', { name: 'Save', exact: true });
      await save.waitFor();
      expect(await save.isDisabled()).toBe(true);
      const name = a.page.getByLabel('Name', { exact: true });
      await name.fill('   ');
      expect(await save.isDisabled()).toBe(true);
      await name.fill('Front desk');
      a.conductor.on('PATCH', `${BASE}/devices/d1`, { body: { ...DEVICE, display_name: 'Front desk' } });
      await save.click();
      expect((await a.conductor.waitForRequest('PATCH', `${BASE}/devices/d1`)).body).toEqual({ display_name: 'Front desk' });
      await a.page.getByRole('heading', { name: 'Front desk' }).waitFor();

      // The updater stays out of the version cell but shows in the updater tab.
      await a.page.getByRole('tab', { name: 'Updater' }).click();
      await a.page.getByText('stopped — auto-update disabled').waitFor();

      await a.page.getByRole('tab', { name: 'Access grants' }).click();
      a.conductor.on('POST', `${BASE}/devices/d1/grants`, { body: { id: 'gr2' } });
      await a.page.getByLabel('Grant access to…').selectOption('g:ug1');
      await a.page.getByRole('button', { name: 'Grant', exact: true }).click();
      expect((await a.conductor.waitForRequest('POST', `${BASE}/devices/d1/grants`)).body).toEqual({
        subject_type: 'user_group',
        subject_id: 'ug1'
      });

      a.conductor.on('DELETE', `${BASE}/devices/d1/grants/gr1`, { status: 204 });
      await a.page.getByRole('button', { name: "Revoke Bob Jones's access to this device?" }).click();
      const dialog = a.page.getByRole('alertdialog').or(a.page.getByRole('dialog'));
      await dialog.getByText("Revoke Bob Jones's access to this device?").waitFor();
      expect(a.conductor.requestsTo('DELETE', `${BASE}/devices/d1/grants/gr1`)).toHaveLength(0);
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await a.page.getByRole('button', { name: "Revoke Bob Jones's access to this device?" }).click();
      await dialog.getByRole('button', { name: 'Confirm' }).click();
      await a.conductor.waitForRequest('DELETE', `${BASE}/devices/d1/grants/gr1`);
      expect(a.conductor.requestsTo('DELETE', `${BASE}/devices/d1/grants/gr1`)).toHaveLength(1);
    } finally {
      await a.close();
    }
  });

  test('"Update now" posts once and the list refreshes every 5 s for the three minutes after', async () => {
    const a = await openAdmin(['devices.manage'], { clock: true });
    try {
      a.conductor.on('POST', `${BASE}/devices/d1/update-now`, { status: 204 });
      await a.page.getByRole('button', { name: 'Update now' }).click();
      await a.conductor.waitForRequest('POST', `${BASE}/devices/d1/update-now`);
      // The answer takes the update off the list even though the device reports no progress.
      a.conductor.on('GET', `${BASE}/devices`, { body: [{ ...DEVICE, update_available: false }] });
      const lists = () => a.conductor.requestsTo('GET', `${BASE}/devices`).length;
      // A tick that comes while the list is still being fetched joins that fetch: the clock moves
      // on only once the page has its answer (Refresh is enabled again), however slow the machine.
      const answered = () =>
        expect.poll(() => a.page.getByRole('button', { name: 'Refresh', exact: true }).isEnabled(), TICK_WAIT).toBe(true);
      await expect.poll(lists, TICK_WAIT).toBeGreaterThan(1);
      await answered();
      const start = lists();
      await a.page.clock.runFor(5_100);
      await expect.poll(lists, TICK_WAIT).toBe(start + 1);
      await answered();
      await a.page.clock.runFor(5_000);
      await expect.poll(lists, TICK_WAIT).toBe(start + 2);
      await answered();
      // After the three minutes the timer stops. Every refresh begun by then has its answer before
      // the count is taken, so a minute more adds none.
      await a.page.clock.runFor(180_000);
      await answered();
      const settled = lists();
      await a.page.clock.runFor(60_000);
      await a.page.evaluate((origin) => fetch(`${origin}/__marker`).catch(() => null), TEST_CONDUCTOR_ORIGIN);
      await a.conductor.waitForRequest('GET', '/__marker');
      expect(lists()).toBe(settled);
    } finally {
      await a.close();
    }
  });
});
