// The support requests page: its two sections and their rows, acknowledging and resolving,
// connecting to a request's host, a refused action, the 10-second poll on the page clock, and the
// page without an active organisation.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { TEST_TOKEN, TestApp, type AppPage, type OpenOptions } from './support/app';
import { sessionList } from './support/sessions';

let app: TestApp;
beforeAll(async () => {
  app = await TestApp.start();
});
afterAll(async () => {
  await app?.close();
});

const ORG = 'org-1';
const LIST = `/api/v1/orgs/${ORG}/support-requests`;
const DEVICES = `/api/v1/orgs/${ORG}/devices`;

const ago = (ms: number) => new Date(Date.now() - ms).toISOString();

function request(id: string, status: string, extra: Record<string, unknown> = {}) {
  return {
    id,
    device_id: `dev-${id}`,
    device_name: `Host ${id}`,
    device_public_id: '111222333',
    message: null,
    status,
    created_at: ago(30_000),
    updated_at: ago(30_000),
    ...extra
  };
}

async function openSupport(
  list: unknown[],
  devices: unknown[] = [],
  options: OpenOptions = {},
  orgs: unknown[] = [{ id: ORG, name: 'Acme' }]
): Promise<AppPage> {
  const a = await app.open({ path: null, signedIn: true, storage: { 'pv-admin-active-org': ORG }, ...options });
  a.conductor.on('GET', '/api/v1/orgs', { body: orgs });
  a.conductor.on('GET', `/api/v1/orgs/${ORG}/me/permissions`, { body: { permissions: [] } });
  a.conductor.on('GET', LIST, { body: list });
  a.conductor.on('GET', DEVICES, { body: devices });
  await a.page.goto(`${app.origin}/app/support`);
  return a;
}

const row = (a: AppPage, name: string) => a.page.getByRole('listitem', { name, exact: true });

describe('the lists', () => {
  test('pending and recent rows with their texts, ages and buttons; only the first 50 handled ones', async () => {
    const handled = Array.from({ length: 51 }, (_, i) =>
      request(`h${i}`, i === 0 ? 'acknowledged' : i === 1 ? 'cancelled' : 'resolved', { updated_at: ago(25 * 3_600_000) })
    );
    const list = [
      request('p1', 'pending', { message: 'Printer is on fire', created_at: ago(5_000) }),
      request('p2', 'pending', { device_name: null, device_public_id: null, created_at: ago(2 * 3_600_000 + 5_000) }),
      ...handled
    ];
    const a = await openSupport(list);
    try {
      await a.page.getByRole('heading', { name: 'Pending (2)' }).waitFor();
      const p1 = row(a, 'Host p1');
      await p1.getByText('"Printer is on fire"').waitFor();
      for (const text of ['111222333', 'pending', 'just now']) await p1.getByText(text, { exact: true }).waitFor();
      expect(await p1.getByRole('button').allInnerTexts()).toEqual(['Ack', 'Connect']);

      // No name: the device id is the title; no public id: a dash; no message: no quote line.
      const p2 = row(a, 'dev-p2');
      await p2.getByText('—', { exact: true }).waitFor();
      await p2.getByText('2h ago').waitFor();
      expect(await p2.getByText('"').count()).toBe(0);

      await a.page.getByRole('heading', { name: 'Recent' }).waitFor();
      const recent = a.page.locator('section[aria-labelledby="support-recent"] li');
      expect(await recent.count()).toBe(50);
      expect(await row(a, 'Host h50').count()).toBe(0);
      expect(await row(a, 'Host h0').getByRole('button').allInnerTexts()).toEqual(['Mark resolved']);
      await row(a, 'Host h0').getByText('1d ago').waitFor();
      expect(await row(a, 'Host h1').getByRole('button').count()).toBe(0);
      await row(a, 'Host h1').getByText('cancelled', { exact: true }).waitFor();
    } finally {
      await a.close();
    }
  });

  test('acknowledge and resolve post for the request and fetch the list again; a refusal shows over the kept rows', async () => {
    const a = await openSupport([request('p1', 'pending'), request('h1', 'acknowledged')]);
    try {
      await row(a, 'Host p1').waitFor();
      a.conductor.on('POST', `${LIST}/p1/acknowledge`, { body: {} });
      a.conductor.on('GET', LIST, { body: [request('p1', 'acknowledged'), request('h1', 'acknowledged')] });
      await row(a, 'Host p1').getByRole('button', { name: 'Ack' }).click();
      const ack = await a.conductor.waitForRequest('POST', `${LIST}/p1/acknowledge`);
      expect(ack.authorization).toBe(`Bearer ${TEST_TOKEN}`);
      await a.page.getByRole('heading', { name: 'Pending (0)' }).waitFor();
      await a.page.getByText('No pending support requests.').waitFor();

      a.conductor.on('POST', `${LIST}/h1/resolve`, { status: 409, body: { error: 'request already closed' } });
      await row(a, 'Host h1').getByRole('button', { name: 'Mark resolved' }).click();
      await a.page.getByRole('alert').getByText('request already closed').waitFor();
      await row(a, 'Host h1').waitFor();
      await row(a, 'Host p1').waitFor();
    } finally {
      await a.close();
    }
  });
});

describe('connecting', () => {
  const DEVICE = { id: 'dev-p1', display_name: 'Front desk', public_id: '987654321' };

  test('connect opens a ticket session to the listed device and acknowledges the pending request', async () => {
    const a = await openSupport([request('p1', 'pending'), request('p2', 'pending')], [DEVICE]);
    try {
      await row(a, 'Host p1').waitFor();
      a.conductor.on('POST', `${LIST}/p1/acknowledge`, { body: {} });
      await row(a, 'Host p1').getByRole('button', { name: 'Connect' }).click();
      const open = await a.bridge.waitForCall('multi_open');
      expect(open.args).toMatchObject({
        targetDeviceId: 'dev-p1',
        targetLabel: 'Front desk',
        args: { mode: 'ticket', org_id: ORG, device_id: 'dev-p1' }
      });
      await a.conductor.waitForRequest('POST', `${LIST}/p1/acknowledge`);
      expect((await sessionList(a)).map((r) => [r.targetDeviceId, r.targetLabel, r.publicId])).toEqual([
        ['dev-p1', 'Front desk', '987654321']
      ]);
    } finally {
      await a.close();
    }
  });

  test('a request whose host is not in the device list connects nowhere', async () => {
    const a = await openSupport([request('p2', 'pending')], [DEVICE]);
    try {
      await a.conductor.waitForRequest('GET', DEVICES);
      await row(a, 'Host p2').getByRole('button', { name: 'Connect' }).click();
      // A click that does something would have sent these by the time the list is fetched again.
      await a.page.getByRole('button', { name: 'Refresh' }).click();
      // (The 10-second poll may add one more on a slow machine.)
      await expect.poll(() => a.conductor.requestsTo('GET', LIST).length, { timeout: 5000 }).toBeGreaterThanOrEqual(2);
      expect(a.bridge.calls.filter((c) => c.cmd === 'multi_open')).toHaveLength(0);
      expect(a.conductor.requestsTo('POST', /acknowledge$/)).toHaveLength(0);
    } finally {
      await a.close();
    }
  });
});

describe('polling', () => {
  test('the list (not the devices) is fetched again every 10 s while the page is shown, and not after', async () => {
    const a = await openSupport([request('p1', 'pending')], [], { clock: true });
    try {
      await row(a, 'Host p1').waitFor();
      const lists = () => a.conductor.requestsTo('GET', LIST).length;
      expect(lists()).toBe(1);
      await a.page.clock.runFor(9_000);
      expect(lists()).toBe(1);
      await a.page.clock.runFor(1_100);
      await expect.poll(lists, { timeout: 5000 }).toBe(2);
      // A tick that comes while the list is still being fetched joins that fetch: the clock moves
      // on only once the page has its answer (Refresh is enabled again), however slow the machine.
      await expect.poll(() => a.page.getByRole('button', { name: 'Refresh' }).isEnabled(), { timeout: 5000 }).toBe(true);
      await a.page.clock.runFor(10_000);
      await expect.poll(lists, { timeout: 5000 }).toBe(3);
      expect(a.conductor.requestsTo('GET', DEVICES)).toHaveLength(1);

      await a.page.getByRole('link', { name: 'Devices' }).click();
      await a.waitForPath('/app/devices');
      await a.page.clock.runFor(30_000);
      expect(lists()).toBe(3);
    } finally {
      await a.close();
    }
  });

  test('without an active organisation: no list, an empty pending section, refresh disabled', async () => {
    // A context of its own: no request of an earlier test's page can reach this test's conductor.
    const a = await openSupport([request('p1', 'pending')], [], { storage: {}, fresh: true }, []);
    try {
      await a.page.getByRole('heading', { name: 'Pending (0)' }).waitFor();
      await a.page.getByText('No pending support requests.').waitFor();
      expect(await a.page.getByRole('button', { name: 'Refresh' }).isDisabled()).toBe(true);
      expect(a.conductor.requestsTo('GET', LIST)).toHaveLength(0);
    } finally {
      await a.close();
    }
  });
});
