// The host policies page: the list with search and selection, the editor's controls and what a
// save sends, numbers refused before saving, a form kept or replaced by a fetch, creating and
// deleting with their refusals, and the controls only policies.manage holders get.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { TEST_TOKEN, TestApp, type AppPage } from './support/app';

let app: TestApp;
beforeAll(async () => {
  app = await TestApp.start();
});
afterAll(async () => {
  await app?.close();
});

const ORG = 'org-1';
const LIST = `/api/v1/orgs/${ORG}/policies`;

function policy(id: string, name: string, extra: Record<string, unknown> = {}) {
  return {
    id,
    name,
    updated_at: '2026-03-01T00:00:00Z',
    description: null,
    password_min_length: 10,
    password_require_complexity: false,
    ad_hoc_password_rotation_seconds: 0,
    remove_remote_wallpaper: false,
    show_remote_cursor: true,
    idle_disconnect_seconds: 600,
    allow_clipboard: true,
    allow_file_transfer: true,
    restrict_file_transfer_to_home: true,
    allow_input_blocking: true,
    allow_audio: true,
    allow_blackout: true,
    code_mode_access: 'anonymous',
    rotate_code_on_disconnect: true,
    rotate_password_on_disconnect: false,
    lock_host_on_disconnect: false,
    blackout_window_classes: 'AcmeVault',
    blackout_title_patterns: null,
    is_default: false,
    ...extra
  };
}

async function openPolicies(list: unknown[], perms = ['policies.manage'], start = '/app/admin/policies'): Promise<AppPage> {
  const a = await app.open({ path: null, signedIn: true, storage: { 'pv-admin-active-org': ORG } });
  a.conductor.on('GET', '/api/v1/orgs', { body: [{ id: ORG, name: 'Acme' }] });
  a.conductor.on('GET', `/api/v1/orgs/${ORG}/me/permissions`, { body: { permissions: perms } });
  a.conductor.on('GET', LIST, { body: list });
  a.conductor.on('GET', `/api/v1/orgs/${ORG}/devices`, { body: [] });
  a.conductor.on('GET', `/api/v1/orgs/${ORG}/device-groups`, { body: [] });
  await a.page.goto(`${app.origin}${start}`);
  return a;
}

const nameField = (a: AppPage) => a.page.getByLabel('Name', { exact: true });
const sidebar = (a: AppPage) => a.page.getByRole('complementary', { name: 'Policies' });

describe('list and selection', () => {
  test('the first policy is selected, the default one is marked, search filters the list but not the editor', async () => {
    const a = await openPolicies([policy('p1', 'Strict'), policy('p2', 'Lax', { is_default: true })]);
    try {
      await expect.poll(() => nameField(a).inputValue(), { timeout: 5000 }).toBe('Strict');
      expect(await sidebar(a).getByRole('button').allInnerTexts()).toEqual(['Strict', 'Lax\nDEFAULT']);
      await sidebar(a).getByText('2', { exact: true }).waitFor();

      await sidebar(a).getByRole('button', { name: /Lax/ }).click();
      await expect.poll(() => nameField(a).inputValue(), { timeout: 5000 }).toBe('Lax');
      await sidebar(a).getByLabel('Search…').fill('  STR ');
      expect(await sidebar(a).getByRole('button').allInnerTexts()).toEqual(['Strict']);
      await sidebar(a).getByLabel('Search…').fill('kiosk');
      await sidebar(a).getByText('No matches.').waitFor();
      expect(await nameField(a).inputValue()).toBe('Lax');
    } finally {
      await a.close();
    }
  });

  test('an organisation without policies prompts in both columns', async () => {
    const a = await openPolicies([]);
    try {
      await expect.poll(() => a.page.getByText('Select or create a policy.').count(), { timeout: 5000 }).toBe(2);
    } finally {
      await a.close();
    }
  });
});

describe('editing and saving', () => {
  test('controls edit the form; a save sends all 21 fields, fetches the list again and drops the device lists', async () => {
    const a = await openPolicies([policy('p1', 'Strict', { password_min_length: null, allow_audio: null })], undefined, '/app/devices');
    const deviceFetches = () => a.conductor.requestsTo('GET', `/api/v1/orgs/${ORG}/devices`).length;
    try {
      await expect.poll(deviceFetches, { timeout: 5000 }).toBe(1);
      await a.page.getByRole('link', { name: 'Policies' }).click();
      await expect.poll(() => nameField(a).inputValue(), { timeout: 5000 }).toBe('Strict');
      // General: a click on a switch row's text flips it.
      const wallpaper = a.page.getByRole('switch', { name: 'Remove remote wallpaper' });
      expect(await wallpaper.getAttribute('aria-checked')).toBe('false');
      await a.page.getByText('Remove remote wallpaper').click();
      expect(await wallpaper.getAttribute('aria-checked')).toBe('true');

      await a.page.getByRole('tab', { name: 'Access' }).click();
      // A missing value shows its fallback.
      expect(await a.page.getByLabel('Minimum length').inputValue()).toBe('8');
      await a.page.getByLabel('Who can join with a code and password').selectOption('disabled');
      await a.page.getByText('Code + password joins are rejected.', { exact: false }).waitFor();

      await a.page.getByRole('tab', { name: 'Session' }).click();
      expect(await a.page.getByRole('switch', { name: 'Allow host audio' }).getAttribute('aria-checked')).toBe('true');
      await a.page.getByLabel('Idle disconnect (s)').fill('');
      await a.page.getByRole('switch', { name: 'Lock host workstation on disconnect' }).focus();
      await a.page.keyboard.press('Space');

      await a.page.getByRole('tab', { name: 'Privacy' }).click();
      await a.page.getByLabel('Window classes (exact match)').fill('');
      await a.page.getByLabel('Title substrings (case-insensitive)').fill('vault\nsecret manager');

      a.conductor.on('PATCH', `${LIST}/p1`, { body: {} });
      a.conductor.on('GET', LIST, { body: [policy('p1', 'Strict', { updated_at: '2026-03-02T00:00:00Z' })] });
      await a.page.getByRole('button', { name: 'Save' }).click();
      const patch = await a.conductor.waitForRequest('PATCH', `${LIST}/p1`);
      expect(patch.authorization).toBe(`Bearer ${TEST_TOKEN}`);
      expect(patch.body).toEqual({
        name: 'Strict',
        description: null,
        password_min_length: null,
        password_require_complexity: false,
        ad_hoc_password_rotation_seconds: 0,
        remove_remote_wallpaper: true,
        show_remote_cursor: true,
        idle_disconnect_seconds: 0,
        allow_clipboard: true,
        allow_file_transfer: true,
        restrict_file_transfer_to_home: true,
        allow_input_blocking: true,
        allow_audio: null,
        allow_blackout: true,
        code_mode_access: 'disabled',
        rotate_code_on_disconnect: true,
        rotate_password_on_disconnect: false,
        lock_host_on_disconnect: true,
        blackout_window_classes: null,
        blackout_title_patterns: 'vault\nsecret manager',
        is_default: false
      });
      await expect.poll(() => a.conductor.requestsTo('GET', LIST).length, { timeout: 5000 }).toBe(2);

      // Within the devices' stale time, the device list is fetched again for the new policy names.
      await a.page.getByRole('link', { name: 'My devices' }).click();
      await expect.poll(deviceFetches, { timeout: 5000 }).toBe(2);
    } finally {
      await a.close();
    }
  });

  test('a minimum length outside 4 to 32 or negative seconds keep Save disabled until mended', async () => {
    const a = await openPolicies([policy('p1', 'Strict')]);
    try {
      await a.page.getByRole('tab', { name: 'Access' }).click();
      const save = a.page.getByRole('button', { name: 'Save' });
      for (const [text, refused] of [
        ['0', true],
        ['', true],
        ['33', true],
        ['4', false],
        ['32', false]
      ] as const) {
        await a.page.getByLabel('Minimum length').fill(text);
        expect(await save.isDisabled(), text).toBe(refused);
        expect(await a.page.getByText('Enter a whole number from 4 to 32.').count(), text).toBe(refused ? 1 : 0);
      }
      await a.page.getByLabel('Rotation interval (s)').fill('-1');
      await a.page.getByText('Enter a whole number of seconds, 0 or more.').waitFor();
      expect(await save.isDisabled()).toBe(true);
      await a.page.getByLabel('Rotation interval (s)').fill('0');
      expect(await save.isDisabled()).toBe(false);
      expect(a.conductor.requestsTo('PATCH', /policies/)).toHaveLength(0);
    } finally {
      await a.close();
    }
  });

  test('a refused save keeps the edits; a fetch keeps them while the policy is unchanged and replaces them when it changed', async () => {
    const a = await openPolicies([policy('p1', 'Strict')]);
    const description = () => a.page.getByLabel('Description').inputValue();
    try {
      await expect.poll(() => nameField(a).inputValue(), { timeout: 5000 }).toBe('Strict');
      await a.page.getByLabel('Description').fill('Front office');
      a.conductor.on('PATCH', `${LIST}/p1`, { status: 422, body: { error: 'name already taken' } });
      await a.page.getByRole('button', { name: 'Save' }).click();
      await a.page.getByRole('alert').getByText('name already taken').waitFor();
      expect(await description()).toBe('Front office');

      // The list comes back with the policy as it was: the form is not reloaded from it.
      a.conductor.on('PATCH', `${LIST}/p1`, { body: {} });
      await a.page.getByRole('button', { name: 'Save' }).click();
      await expect.poll(() => a.conductor.requestsTo('GET', LIST).length, { timeout: 5000 }).toBe(2);
      await a.page.getByRole('alert').waitFor({ state: 'detached' });
      expect(await description()).toBe('Front office');

      // A policy changed at the conductor replaces the form when it arrives.
      a.conductor.on('GET', LIST, { body: [policy('p1', 'Strict', { updated_at: '2026-03-05T00:00:00Z', description: 'Theirs' })] });
      await a.page.getByRole('button', { name: 'Save' }).click();
      await expect.poll(description, { timeout: 5000 }).toBe('Theirs');

      // Refresh discards unsaved edits.
      await a.page.getByLabel('Description').fill('Mine');
      await a.page.getByRole('button', { name: 'Refresh' }).click();
      await expect.poll(description, { timeout: 5000 }).toBe('Theirs');
    } finally {
      await a.close();
    }
  });
});

describe('creating and deleting', () => {
  test('a new policy is created by name and selected; a refusal stays in the dialog', async () => {
    const a = await openPolicies([policy('p1', 'Strict')]);
    try {
      await a.page.getByRole('button', { name: 'New policy' }).click();
      const dialog = a.page.getByRole('dialog');
      const create = dialog.getByRole('button', { name: 'Create' });
      expect(await create.isDisabled()).toBe(true);
      await dialog.getByLabel('Name').fill('  Kiosk ');
      a.conductor.on('POST', LIST, { status: 409, body: { error: 'policy exists' } });
      await create.click();
      await dialog.getByRole('alert').getByText('policy exists').waitFor();
      expect(await dialog.getByLabel('Name').inputValue()).toBe('  Kiosk ');

      a.conductor.on('POST', LIST, { body: policy('p9', 'Kiosk') });
      a.conductor.on('GET', LIST, { body: [policy('p1', 'Strict'), policy('p9', 'Kiosk')] });
      await create.click();
      await dialog.waitFor({ state: 'detached' });
      expect(a.conductor.requestsTo('POST', LIST).map((r) => r.body)).toEqual([{ name: 'Kiosk' }, { name: 'Kiosk' }]);
      await expect.poll(() => nameField(a).inputValue(), { timeout: 5000 }).toBe('Kiosk');
    } finally {
      await a.close();
    }
  });

  test('deleting asks first, then removes and selects the first remaining policy', async () => {
    const a = await openPolicies([policy('p1', 'Strict'), policy('p2', 'Lax')]);
    try {
      await sidebar(a).getByRole('button', { name: 'Lax' }).click();
      await expect.poll(() => nameField(a).inputValue(), { timeout: 5000 }).toBe('Lax');
      await a.page.getByRole('button', { name: 'Delete' }).click();
      const dialog = a.page.getByRole('dialog');
      await dialog.getByText('Delete policy "Lax"?').waitFor();
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      expect(a.conductor.requestsTo('DELETE', /policies/)).toHaveLength(0);

      a.conductor.on('DELETE', `${LIST}/p2`, { body: {} });
      a.conductor.on('GET', LIST, { body: [policy('p1', 'Strict')] });
      await a.page.getByRole('button', { name: 'Delete' }).click();
      await dialog.getByRole('button', { name: 'Confirm' }).click();
      await a.conductor.waitForRequest('DELETE', `${LIST}/p2`);
      await expect.poll(() => nameField(a).inputValue(), { timeout: 5000 }).toBe('Strict');
      expect(await sidebar(a).getByRole('button').allInnerTexts()).toEqual(['Strict']);
    } finally {
      await a.close();
    }
  });

  test('with deployments.manage but not policies.manage the page shows without New, Save or Delete', async () => {
    const a = await openPolicies([policy('p1', 'Strict')], ['deployments.manage']);
    try {
      await expect.poll(() => nameField(a).inputValue(), { timeout: 5000 }).toBe('Strict');
      await a.page.getByRole('link', { name: 'Policies' }).waitFor();
      for (const name of ['New policy', 'Save', 'Delete']) {
        expect(await a.page.getByRole('button', { name, exact: true }).count(), name).toBe(0);
      }
      // The fields stay editable.
      expect(await a.page.getByLabel('Description').isEditable()).toBe(true);
    } finally {
      await a.close();
    }
  });
});
