// The devices page: groups and their order, connecting from a device row and from a saved host
// (whose password lives in the credential store, never in web storage), the saved-host item, the
// refresh timers on the page clock, and dragging rows between groups.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { pauseClock, TEST_USER, TestApp, type AppPage } from './support/app';
import type { Answer } from './support/fake-bridge';
import { APP_LOAD_WAIT } from './support/sessions';
import { TICK_WAIT } from './support/waits';

let app: TestApp;
beforeAll(async () => {
  app = await TestApp.start();
});
afterAll(async () => {
  await app?.close();
});

const ORG = 'org-1';
const DEVICES = `/api/v1/orgs/${ORG}/devices`;
const GROUPS = `/api/v1/orgs/${ORG}/device-groups`;
const EXISTS = '/api/v1/relays/codes/exists';
const HOSTS_KEY = `pv-saved-hosts:${TEST_USER.id}:${ORG}`;

function device(id: string, name: string, extra: Record<string, unknown> = {}) {
  return {
    id,
    display_name: name,
    public_id: '111222333',
    is_online: true,
    in_session: false,
    platform: 'windows',
    host_version: '1.4.0',
    last_connected_at: null,
    group_memberships: [],
    policy_id: null,
    ...extra
  };
}

const mem = (group_id: string, sort_position: number) => ({ group_id, sort_position });

/** A signed-in page on the devices page; `perms` are the user's permission names. */
async function openDevices(
  devices: unknown[],
  groups: unknown[],
  perms: string[] = [],
  extra: { storage?: Record<string, string>; clock?: boolean; answers?: Record<string, Answer> } = {}
): Promise<AppPage> {
  const a = await app.open({ path: null, signedIn: true, storage: { 'pv-admin-active-org': ORG, ...extra.storage }, ...extra });
  a.conductor.on('GET', '/api/v1/orgs', { body: [{ id: ORG, name: 'Acme' }] });
  a.conductor.on('GET', `/api/v1/orgs/${ORG}/me/permissions`, { body: { permissions: perms } });
  a.conductor.on('GET', DEVICES, { body: devices });
  a.conductor.on('GET', GROUPS, { body: groups });
  a.conductor.on('GET', `/api/v1/orgs/${ORG}/policies`, { body: [{ id: 'p1', name: 'Strict', is_default: true }] });
  a.conductor.on('POST', EXISTS, { body: { online: [], in_session: [] } });
  // With the page clock, time stands still until the test moves it: a busy machine's slow load
  // brings no timer closer.
  if (extra.clock) await pauseClock(a.page);
  await a.page.goto(`${app.origin}/app/devices`);
  return a;
}

/** Group names and the row names under each, as shown. */
async function layout(a: AppPage): Promise<[string, string[]][]> {
  return a.page.evaluate(() =>
    [...document.querySelectorAll('tbody[aria-label]')].map((body) => [
      body.getAttribute('aria-label') ?? '',
      [...body.querySelectorAll('tr[data-row]:not([hidden]) td:first-child .font-medium')].map((n) => n.textContent ?? '')
    ])
  );
}

const storedHosts = (a: AppPage) => a.page.evaluate((k) => localStorage.getItem(k), HOSTS_KEY);

describe('groups and rows', () => {
  test('recent first (five at most), named groups in the conductor order with rows by position, ungrouped last with saved hosts', async () => {
    const recent = (n: number) => `2026-03-0${n}T10:00:00Z`;
    const devices = [
      device('d1', 'Alpha', { group_memberships: [mem('g1', 2), mem('g2', 1)], last_connected_at: recent(1) }),
      device('d2', 'Bravo', { group_memberships: [mem('g1', 1)], last_connected_at: recent(2) }),
      device('d3', 'Charlie', { last_connected_at: recent(3) }),
      device('d4', 'Delta', { last_connected_at: recent(4) }),
      device('d5', 'Echo', { group_memberships: [mem('gone', 0)], last_connected_at: recent(5) }),
      device('d6', 'Foxtrot', { last_connected_at: recent(6) }),
      device('d7', 'Golf')
    ];
    const hosts = { v: 1, entries: [{ id: 'h1', label: 'Home PC', code: '987654321', description: null, created_at: '' }] };
    const a = await openDevices(devices, [
      { id: 'g2', name: 'Lab' },
      { id: 'g1', name: 'Front desk' }
    ], [], { storage: { [HOSTS_KEY]: JSON.stringify(hosts) } });
    try {
      await a.page.getByText('Home PC').waitFor();
      // The saved host shows from storage at once; the devices arrive with the lists.
      await expect.poll(() => layout(a)).toEqual([
        ['Recent connections', ['Alpha', 'Bravo', 'Charlie', 'Delta', 'Echo']],
        ['Lab', ['Alpha']],
        ['Front desk', ['Bravo', 'Alpha']],
        ['Ungrouped', ['Charlie', 'Delta', 'Foxtrot', 'Golf', 'Home PC']]
      ]);
      // A membership of a group the list lacks drops the device from every group it shows.
      await a.page.getByText('987 654 321').waitFor();
      // Collapsing a section hides its rows only.
      await a.page.getByRole('button', { name: /Lab/ }).click();
      await expect.poll(async () => (await layout(a))[1]).toEqual(['Lab', []]);
    } finally {
      await a.close();
    }
  });

  test('no devices, groups or saved hosts shows the empty notice; a list failure shows its text', async () => {
    const a = await openDevices([], []);
    try {
      await a.page.getByText('No devices to show.').waitFor();
      a.conductor.on('GET', DEVICES, { status: 500, body: { error: 'devices unavailable' } });
      await a.page.getByRole('button', { name: 'Refresh' }).click();
      await a.page.getByRole('alert').getByText('devices unavailable').waitFor();
    } finally {
      await a.close();
    }
  });
});

describe('connecting', () => {
  test('a device row opens a ticket session; offline and updating devices cannot be connected; in-session ones can be joined', async () => {
    const a = await openDevices(
      [
        device('d1', 'Alpha', { public_id: '123456789' }),
        device('d2', 'Bravo', { is_online: false }),
        device('d3', 'Charlie', { update_in_progress: true }),
        device('d4', 'Delta', { in_session: true })
      ],
      []
    );
    try {
      const connect = (name: string) => a.page.getByRole('button', { name: `Connect ${name}` });
      await connect('Alpha').waitFor();
      expect(await connect('Bravo').isDisabled()).toBe(true);
      expect(await connect('Bravo').getAttribute('title')).toBe('Device is offline');
      expect(await connect('Charlie').isDisabled()).toBe(true);
      expect(await connect('Charlie').getAttribute('title')).toBe('Software update in progress — please wait');
      expect(await connect('Delta').isDisabled()).toBe(false);
      expect(await connect('Delta').getAttribute('title')).toBe('Someone\'s connected — you\'ll join as an extra viewer');

      await connect('Alpha').click();
      const open = await a.bridge.waitForCall('multi_open');
      expect(open.args).toMatchObject({
        targetDeviceId: 'd1',
        targetLabel: 'Alpha',
        args: { mode: 'ticket', org_id: ORG, device_id: 'd1' }
      });
    } finally {
      await a.close();
    }
  });

  test('a saved host is stored without its password, probed, and connected with the password from the credential store', async () => {
    const vault = new Map<string, string | null>();
    const answers: Record<string, Answer> = {
      saved_host_password_set: {
        respond: (args) => {
          const { key, password } = args as { key: string; password: string | null };
          vault.set(key, password);
          return { result: null };
        }
      },
      saved_host_password_get: { respond: (args) => ({ result: vault.get((args as { key: string }).key) ?? null }) }
    };
    const a = await openDevices([device('d1', 'Alpha')], [], ['sessions.connect_ad_hoc'], { answers });
    try {
      a.conductor.on('POST', EXISTS, { body: { online: ['555666777'] } });
      a.conductor.on('GET', '/api/v1/relays/pick', { body: { relay_addr: 'relay.example:4433' } });
      await a.page.getByRole('button', { name: 'Add device' }).click();
      const dialog = a.page.getByRole('dialog');
      const add = dialog.getByRole('button', { name: 'Add', exact: true });
      await dialog.getByLabel('Display name').fill('  ');
      await dialog.getByLabel('Host ID').fill('555 666 77');
      await dialog.getByLabel('Password', { exact: true }).fill('s3cret');
      expect(await add.isDisabled()).toBe(true);
      await dialog.getByLabel('Host ID').fill('555 666 777');
      await dialog.getByLabel('Description').fill(' lab box ');
      await add.click();
      await dialog.waitFor({ state: 'detached' });

      // The web-storage item: version 1, the entry without a password.
      const set = await a.bridge.waitForCall('saved_host_password_set');
      const raw = await storedHosts(a);
      const stored = JSON.parse(raw!) as { v: number; entries: Record<string, unknown>[] };
      expect(Object.keys(stored)).toEqual(['v', 'entries']);
      expect(stored.v).toBe(1);
      expect(stored.entries).toHaveLength(1);
      const entry = stored.entries[0]!;
      expect(Object.keys(entry).sort()).toEqual(['code', 'created_at', 'description', 'id', 'label']);
      expect(entry).toMatchObject({ label: 'Code 555666777', code: '555666777', description: 'lab box' });
      expect(Number.isNaN(Date.parse(String(entry.created_at)))).toBe(false);
      expect(raw).not.toContain('s3cret');
      expect(set.args).toEqual({ key: entry.id, password: 's3cret' });

      // The probe asks about the saved codes; the host shows online.
      const probe = await a.conductor.waitForRequest('POST', EXISTS);
      expect(probe.body).toEqual({ codes: ['555666777'] });
      expect(probe.authorization).toBe('Bearer test-token-0123456789');
      const connect = a.page.getByRole('button', { name: 'Connect Code 555666777' });
      await expect.poll(() => connect.isDisabled()).toBe(false);
      await connect.click();

      const get = await a.bridge.waitForCall('saved_host_password_get');
      expect(get.args).toEqual({ key: entry.id });
      const open = await a.bridge.waitForCall('multi_open');
      expect(open.args).toMatchObject({
        targetLabel: 'Code 555666777',
        args: {
          mode: 'code',
          code: '555666777',
          password: 's3cret',
          relay_addr: 'relay.example:4433',
          viewer_user_id: TEST_USER.id,
          viewer_org_id: ORG
        }
      });
      const everything = await a.page.evaluate(() => JSON.stringify({ ...localStorage }));
      expect(everything).not.toContain('s3cret');

      // Removing asks first, then forgets the entry and its password.
      await a.store('sessionStore', 'cancelConnecting');
      a.page.once('dialog', (d) => void d.accept());
      await a.page.getByRole('button', { name: 'Remove saved host' }).click();
      await a.bridge.waitForCall('saved_host_password_set', (args) => args.password === null);
      await expect.poll(async () => JSON.parse((await storedHosts(a))!).entries).toEqual([]);
    } finally {
      await a.close();
    }
  });

  test('a credential store that fails is reported on the page: the host is kept, its password is not', async () => {
    // The texts the native commands give for a locked keyring nobody unlocks.
    const notSaved =
      'write saved-host password to keychain: the Secret Service did not answer within 5 s (is the keyring locked?)';
    const notRead =
      'read saved-host password from keychain: the Secret Service did not answer within 5 s (is the keyring locked?)';
    const answers: Record<string, Answer> = {
      saved_host_password_set: { reject: notSaved },
      saved_host_password_get: { reject: notRead }
    };
    const a = await openDevices([device('d1', 'Alpha')], [], ['sessions.connect_ad_hoc'], { answers });
    try {
      a.conductor.on('POST', EXISTS, { body: { online: ['555666777'] } });
      await a.page.getByRole('button', { name: 'Add device' }).click();
      const dialog = a.page.getByRole('dialog');
      await dialog.getByLabel('Host ID').fill('555 666 777');
      await dialog.getByLabel('Password', { exact: true }).fill('s3cret');
      await dialog.getByRole('button', { name: 'Add', exact: true }).click();
      await dialog.waitFor({ state: 'detached' });
      await a.bridge.waitForCall('saved_host_password_set');
      const alert = a.page.getByRole('alert');
      await expect
        .poll(() => alert.textContent())
        .toBe(`The host's password could not be kept in the system's credential store: ${notSaved}`);
      expect(JSON.parse((await storedHosts(a))!).entries).toHaveLength(1);

      // Connecting needs the password: the page says it cannot be read and opens nothing.
      const connect = a.page.getByRole('button', { name: 'Connect Code 555666777' });
      await expect.poll(() => connect.isDisabled()).toBe(false);
      await connect.click();
      await a.bridge.waitForCall('saved_host_password_get');
      await expect
        .poll(() => alert.textContent())
        .toBe(`The host's saved password could not be read from the system's credential store: ${notRead}`);
      expect(a.bridge.callsOf('multi_open')).toEqual([]);
    } finally {
      await a.close();
    }
  });

  test('a saved host found offline or in use cannot be connected', async () => {
    const hosts = {
      v: 1,
      entries: [
        { id: 'h1', label: 'Off', code: '111111111', description: null, created_at: '' },
        { id: 'h2', label: 'Busy', code: '222222222', description: null, created_at: '' }
      ]
    };
    const a = await openDevices([], [], [], { storage: { [HOSTS_KEY]: JSON.stringify(hosts) } });
    try {
      a.conductor.on('POST', EXISTS, { body: { online: ['222222222'], in_session: ['222222222'] } });
      const off = a.page.getByRole('button', { name: 'Connect Off' });
      const busy = a.page.getByRole('button', { name: 'Connect Busy' });
      await a.page.getByText('In use').waitFor();
      expect(await off.isDisabled()).toBe(true);
      expect(await off.getAttribute('title')).toBe(
        'Host appears offline — start Pellwick on the remote machine and try again.'
      );
      expect(await busy.isDisabled()).toBe(true);
      expect(await busy.getAttribute('title')).toBe('Device is in another session');
    } finally {
      await a.close();
    }
  });
});

describe('timers on the page clock', () => {
  test('the list refreshes every 20 s with an update available, every 5 s while one installs; the probe every 10 s', async () => {
    const hosts = { v: 1, entries: [{ id: 'h1', label: 'Home', code: '111111111', description: null, created_at: '' }] };
    const a = await openDevices([device('d1', 'Alpha', { update_available: true })], [], [], {
      clock: true,
      storage: { [HOSTS_KEY]: JSON.stringify(hosts) }
    });
    try {
      const count = (path: string, method = 'GET') => a.conductor.requestsTo(method, path).length;
      // A tick that comes while the list is still being fetched joins that fetch: the clock moves
      // on only once the page has its answer (Refresh is enabled again), however slow the machine.
      const answered = () =>
        expect.poll(() => a.page.getByRole('button', { name: 'Refresh', exact: true }).isEnabled(), TICK_WAIT).toBe(true);
      await a.page.getByText('Alpha').first().waitFor(APP_LOAD_WAIT);
      await expect.poll(() => count(EXISTS, 'POST'), TICK_WAIT).toBeGreaterThan(0);
      await answered();
      const lists = count(DEVICES);
      const probes = count(EXISTS, 'POST');

      await a.page.clock.runFor(19_000);
      expect(count(DEVICES)).toBe(lists);
      await a.page.clock.runFor(1_500);
      await expect.poll(() => count(DEVICES), TICK_WAIT).toBe(lists + 1);
      // Two probe periods have passed.
      await expect.poll(() => count(EXISTS, 'POST'), TICK_WAIT).toBe(probes + 2);
      await answered();

      a.conductor.on('GET', DEVICES, { body: [device('d1', 'Alpha', { update_in_progress: true })] });
      await a.page.clock.runFor(20_000);
      // Shown once the answer is in, so nothing is being fetched when the clock moves on.
      await a.page.getByText('Updating…').waitFor(TICK_WAIT);
      const after = count(DEVICES);
      await a.page.clock.runFor(5_100);
      await expect.poll(() => count(DEVICES), TICK_WAIT).toBe(after + 1);
    } finally {
      await a.close();
    }
  });
});

describe('dragging', () => {
  test('a row dragged into another group shows there at once, then the memberships and order are sent', async () => {
    const devices = [
      device('d1', 'Alpha', { group_memberships: [mem('g1', 0)] }),
      device('d2', 'Bravo', { group_memberships: [mem('g1', 1), mem('g2', 0)] }),
      device('d3', 'Charlie', { group_memberships: [mem('g2', 1)] })
    ];
    // The target group is above the source, so the source losing a row moves nothing under the pointer.
    const a = await openDevices(devices, [
      { id: 'g2', name: 'Two' },
      { id: 'g1', name: 'One' }
    ], ['groups.manage']);
    try {
      a.conductor.on('POST', /\/device-groups\/g2\/members$/, { body: {} });
      a.conductor.on('DELETE', /\/device-groups\/g1\/members\//, { status: 204 });
      a.conductor.on('PUT', /\/device-groups\/g[12]\/order$/, { status: 204 });
      await a.page.locator('tr[data-row="d:d1:g1"]').waitFor();
      // Wait for the permission to make rows draggable.
      await expect.poll(() => a.page.locator('tr[data-row="d:d1:g1"]').getAttribute('draggable')).toBe('true');

      const source = a.page.locator('tr[data-row="d:d1:g1"]');
      const target = a.page.locator('tr[data-row="d:d3:g2"]');
      // The upper half of a row places the dragged row before it.
      await source.hover();
      await a.page.mouse.down();
      const box = (await target.boundingBox())!;
      await a.page.mouse.move(box.x + 20, box.y + box.height * 0.25, { steps: 5 });
      await expect.poll(async () => (await layout(a)).slice(0, 2)).toEqual([
        ['Two', ['Bravo', 'Alpha', 'Charlie']],
        ['One', ['Bravo']]
      ]);
      // Nothing is sent before the drop.
      expect(a.conductor.requests.filter((r) => r.method !== 'GET' && r.path.startsWith(GROUPS))).toEqual([]);
      // A last step over the row now under the pointer, as a hand makes, then the drop.
      await a.page.mouse.move(box.x + 24, box.y + box.height * 0.3);
      await a.page.mouse.up();

      const post = await a.conductor.waitForRequest('POST', `${GROUPS}/g2/members`);
      expect(post.body).toEqual({ id: 'd1' });
      await a.conductor.waitForRequest('DELETE', `${GROUPS}/g1/members/d1`);
      const orders = async () => {
        await expect.poll(() => a.conductor.requestsTo('PUT', /\/order$/).length).toBe(2);
        return a.conductor.requestsTo('PUT', /\/order$/).map((r) => [r.path, r.body]);
      };
      expect(await orders()).toEqual([
        [`${GROUPS}/g1/order`, { ordered_device_ids: ['d2'] }],
        [`${GROUPS}/g2/order`, { ordered_device_ids: ['d2', 'd1', 'd3'] }]
      ]);
      // Afterwards the lists are read again.
      await expect.poll(() => a.conductor.requestsTo('GET', GROUPS).length).toBeGreaterThan(1);
    } finally {
      await a.close();
    }
  });

  test('without groups.manage nothing can be dragged', async () => {
    const a = await openDevices([device('d1', 'Alpha', { group_memberships: [mem('g1', 0)] })], [{ id: 'g1', name: 'One' }]);
    try {
      await a.page.locator('tr[data-row="d:d1:g1"]').waitFor();
      expect(await a.page.locator('tr[draggable="true"]').count()).toBe(0);
      expect(await a.page.getByRole('button', { name: 'New group' }).count()).toBe(0);
    } finally {
      await a.close();
    }
  });
});
