// The audit log page: the query it sends by default and after filtering, the cells of its rows, a
// refused load, and the export fetched with the bearer header and saved through the save dialog
// (or, outside the application, offered as a browser download).

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { TEST_TOKEN, TEST_USER, TestApp, type AppPage, type OpenOptions } from './support/app';
import type { ConductorAnswer } from './support/fake-conductor';

let app: TestApp;
beforeAll(async () => {
  app = await TestApp.start();
});
afterAll(async () => {
  await app?.close();
});

const LIST = '/api/v1/admin/audit-log';
const EXPORT = '/api/v1/admin/audit-log.csv';
const ORGS = [
  { id: 'org-1', name: 'Acme' },
  { id: 'org-2', name: 'Beta Ltd' }
];

const EVENTS = [
  {
    recorded_at: '2026-03-01T10:00:00Z',
    kind: 'session_ended',
    user_email: 'ann.smith@example.com',
    device_display_name: 'Front desk',
    device_public_id: '123456789',
    organization_name: 'Acme',
    duration_ms: 3_725_000,
    bytes_forwarded: 1_572_864
  },
  { recorded_at: '2026-03-01T09:00:00Z', kind: 'auth', auth_event: 'login_fail', ok: false, ip_addr: '203.0.113.9' },
  { recorded_at: '2026-03-01T08:00:00Z', kind: 'auth', auth_event: 'sso_bridge', ok: true }
];

async function openAudit(list: ConductorAnswer, options: OpenOptions = {}, perms = ['audit.view']): Promise<AppPage> {
  const a = await app.open({
    path: null,
    signedIn: true,
    ...options,
    storage: { 'pv-admin-active-org': 'org-1', ...options.storage }
  });
  a.conductor.on('GET', '/api/v1/orgs', { body: ORGS });
  a.conductor.on('GET', /\/api\/v1\/orgs\/[^/]+\/me\/permissions$/, { body: { permissions: perms } });
  a.conductor.on('GET', LIST, list);
  await a.page.goto(`${app.origin}/app/admin/audit`);
  return a;
}

async function cellsOfRow(a: AppPage, index: number): Promise<string[]> {
  return (await a.page.locator('tbody tr').nth(index).getByRole('cell').allInnerTexts()).map((s) => s.trim());
}

describe('loading', () => {
  test('the first load asks for the last seven days to the minute, 100 rows, with the token; rows show formatted', async () => {
    const before = Date.now();
    const a = await openAudit({ body: EVENTS });
    try {
      await a.page.getByText('Showing 3 event(s).').waitFor();
      const request = await a.conductor.waitForRequest('GET', LIST);
      expect(request.authorization).toBe(`Bearer ${TEST_TOKEN}`);
      expect(Object.keys(request.query).sort()).toEqual(['limit', 'since', 'until']);
      expect(request.query.limit).toBe('100');
      const since = Date.parse(request.query.since!);
      const until = Date.parse(request.query.until!);
      expect(until - since).toBe(604_800_000);
      expect(until % 60_000).toBe(0);
      expect(until).toBeGreaterThan(before - 60_000);
      expect(until).toBeLessThanOrEqual(Date.now());

      const first = await cellsOfRow(a, 0);
      expect(first.slice(1)).toEqual(['SESSION END', 'ann.smith@example.com', 'Front desk (123456789)', 'Acme', '1h 2m', '1.5 MB']);
      expect(first[0]).not.toBe('');
      expect((await cellsOfRow(a, 1)).slice(1)).toEqual(['LOGIN FAILED', '—', '203.0.113.9', '—', '—', '—']);
      // A sign-in event this build has no name for shows the conductor's own word.
      expect((await cellsOfRow(a, 2))[1]).toBe('SSO_BRIDGE');

      // The sidebar offers the page to audit.view holders.
      await a.page.getByRole('link', { name: 'Audit log' }).waitFor();
    } finally {
      await a.close();
    }
  });

  test('filters go out only on Apply: kind, organisation, user and a clamped limit', async () => {
    const a = await openAudit({ body: [] });
    try {
      await a.page.getByText('No events in this window.').waitFor();
      await a.page.getByRole('option', { name: 'Beta Ltd' }).waitFor({ state: 'attached' });
      await a.page.getByLabel('Event kind').selectOption({ label: 'Authentication' });
      await a.page.getByLabel('Organization').selectOption({ label: 'Beta Ltd' });
      await a.page.getByLabel('User ID').fill('  5b1e2c3d-0000-4000-8000-000000000001 ');
      await a.page.getByLabel('Max rows').fill('1000');
      await a.page.getByLabel('From').fill('');
      expect(a.conductor.requestsTo('GET', LIST)).toHaveLength(1);

      a.conductor.on('GET', LIST, { body: EVENTS.slice(0, 1) });
      await a.page.getByRole('button', { name: 'Apply filters' }).click();
      await a.page.getByText('Showing 1 event(s).').waitFor();
      const second = a.conductor.requestsTo('GET', LIST)[1]!;
      expect(second.query).toMatchObject({
        kind: 'auth',
        org_id: 'org-2',
        user_id: '5b1e2c3d-0000-4000-8000-000000000001',
        limit: '500'
      });
      // The emptied From field sends no lower bound; Until still goes.
      expect(second.query.since).toBeUndefined();
      expect(second.query.until).toBeDefined();

      await a.page.getByLabel('Max rows').fill('-5');
      await a.page.getByRole('button', { name: 'Refresh' }).click();
      await expect.poll(() => a.conductor.requestsTo('GET', LIST).length, { timeout: 5000 }).toBe(3);
      expect(a.conductor.requestsTo('GET', LIST)[2]!.query.limit).toBe('1');
    } finally {
      await a.close();
    }
  });

  test('a refused load shows the conductor message over an empty table', async () => {
    const a = await openAudit({ status: 403, body: { error: 'admin only' } }, {}, []);
    try {
      await a.page.getByRole('alert').getByText('admin only').waitFor();
      await a.page.getByText('No events in this window.').waitFor();
      await a.page.getByText('Showing 0 event(s).').waitFor();
      expect(await a.page.getByRole('link', { name: 'Audit log' }).count()).toBe(0);
    } finally {
      await a.close();
    }
  });
});

describe('export', () => {
  const TSV = 'recorded_at\tkind\n2026-03-01T10:00:00Z\tsession_ended\n';

  test('in the application the export is fetched with the bearer header and written where the user saves it', async () => {
    const a = await openAudit(
      { body: [] },
      {
        answers: {
          'plugin:dialog|save': { result: '/home/ann/audit.tsv' },
          'plugin:fs|write_file': { result: null }
        }
      }
    );
    try {
      await a.page.getByText('No events in this window.').waitFor();
      a.conductor.on('GET', EXPORT, {
        body: TSV,
        headers: { 'content-disposition': 'attachment; filename="audit-2026-03.tsv"' }
      });
      await a.page.getByLabel('Event kind').selectOption({ label: 'Sessions' });
      await a.page.getByRole('button', { name: 'Export TSV' }).click();

      const request = await a.conductor.waitForRequest('GET', EXPORT);
      expect(request.authorization).toBe(`Bearer ${TEST_TOKEN}`);
      expect(request.query).toMatchObject({ kind: 'session', limit: '100' });
      expect(JSON.stringify(request.query)).not.toContain(TEST_TOKEN);

      const save = await a.bridge.waitForCall('plugin:dialog|save');
      expect(save.args).toEqual({ options: { defaultPath: 'audit-2026-03.tsv' } });
      const write = await a.bridge.waitForCall('plugin:fs|write_file');
      expect(write.headers).toMatchObject({ path: '/home/ann/audit.tsv' });
      expect(Buffer.from((write.args as { __bytes: number[] }).__bytes).toString()).toBe(TSV);
    } finally {
      await a.close();
    }
  });

  test('a refused export shows its message and asks nowhere to save', async () => {
    const a = await openAudit({ body: [] }, { answers: { 'plugin:dialog|save': { result: '/tmp/x.tsv' } } });
    try {
      await a.page.getByText('No events in this window.').waitFor();
      a.conductor.on('GET', EXPORT, { status: 403, body: { error: 'export not allowed' } });
      await a.page.getByRole('button', { name: 'Export TSV' }).click();
      await a.page.getByRole('alert').getByText('export not allowed').waitFor();
      expect(a.bridge.calls.filter((c) => c.cmd === 'plugin:dialog|save')).toHaveLength(0);
    } finally {
      await a.close();
    }
  });

  test('outside the application the fetched export becomes a browser download', async () => {
    // Outside the application the sign-in arrives through the web-storage hand-off.
    const handoff = { token: TEST_TOKEN, expires_at: new Date(Date.now() + 86_400_000).toISOString(), user: TEST_USER };
    const a = await openAudit({ body: [] }, { noBridge: true, signedIn: false, storage: { 'pv-admin-auth': JSON.stringify(handoff) } });
    try {
      await a.page.getByText('No events in this window.').waitFor();
      a.conductor.on('GET', EXPORT, { body: TSV });
      const download = a.page.waitForEvent('download', { timeout: 10_000 });
      await a.page.getByRole('button', { name: 'Export TSV' }).click();
      const file = await download;
      expect(file.suggestedFilename()).toBe('audit-log.csv');
      expect(file.url().startsWith('blob:')).toBe(true);
      expect((await a.conductor.waitForRequest('GET', EXPORT)).authorization).toBe(`Bearer ${TEST_TOKEN}`);
    } finally {
      await a.close();
    }
  });
});
