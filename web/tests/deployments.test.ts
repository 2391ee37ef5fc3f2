// The deployments page: the logo limit, saving with the token and sidecar it answers, the token
// rotation's confirmation, installer bundles downloaded with progress, saved through the save
// dialog and revealed in their folder, and creating, deleting and the share link's rotation.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { TEST_CONDUCTOR_ORIGIN, TestApp, type AppPage } from './support/app';
import type { Answer } from './support/fake-bridge';

let app: TestApp;
beforeAll(async () => {
  app = await TestApp.start();
});
afterAll(async () => {
  await app?.close();
});

const ORG = 'org-1';
const LIST = `/api/v1/orgs/${ORG}/deployments`;

function deployment(id: string, name: string, extra: Record<string, unknown> = {}) {
  return {
    id,
    name,
    updated_at: '2026-03-01T00:00:00Z',
    logo_url: null,
    default_device_group_id: null,
    default_assignee_user_id: null,
    policy_id: null,
    update_mode: 'auto',
    has_install_token: false,
    ...extra
  };
}

async function openDeployments(
  list: unknown[],
  perms: string[] = ['deployments.manage'],
  answers: Record<string, Answer> = {}
): Promise<AppPage> {
  const a = await app.open({ path: null, signedIn: true, storage: { 'pv-admin-active-org': ORG }, answers });
  a.conductor.on('GET', '/api/v1/orgs', { body: [{ id: ORG, name: 'Acme' }] });
  a.conductor.on('GET', `/api/v1/orgs/${ORG}/me/permissions`, { body: { permissions: perms } });
  a.conductor.on('GET', LIST, { body: list });
  a.conductor.on('GET', `/api/v1/orgs/${ORG}/policies`, { body: [] });
  a.conductor.on('GET', `/api/v1/orgs/${ORG}/device-groups`, { body: [] });
  a.conductor.on('GET', `/api/v1/orgs/${ORG}/members`, { body: [] });
  await a.page.goto(`${app.origin}/app/admin/deployments`);
  return a;
}

async function pickLogo(a: AppPage, size: number) {
  await a.page.getByTestId('logo-input').setInputFiles({ name: 'logo.png', mimeType: 'image/png', buffer: Buffer.alloc(size, 1) });
}

describe('the editor', () => {
  test('a 614,400-byte logo is refused, one of exactly 512 KB is taken; saving sends the form and shows the sidecar', async () => {
    const a = await openDeployments([deployment('dep1', 'Rollout')]);
    try {
      await a.page.getByText('No logo selected').waitFor();
      await pickLogo(a, 614_400);
      await a.page.getByRole('alert').getByText('Logo file too large (600 KB). Max 512 KB.').waitFor();
      expect(await a.page.getByTestId('logo-status').innerText()).toBe('No logo selected');

      await pickLogo(a, 524_288);
      await a.page.getByText('Embedded image').waitFor();
      expect(await a.page.getByRole('alert').count()).toBe(0);
      await a.page.getByRole('img', { name: 'Logo preview' }).waitFor();

      a.conductor.on('PATCH', `${LIST}/dep1`, { body: { ...deployment('dep1', 'Rollout'), install_token: 'tok-1' } });
      await a.page.getByRole('button', { name: 'Save' }).click();
      const patch = await a.conductor.waitForRequest('PATCH', `${LIST}/dep1`);
      const body = patch.body as Record<string, unknown>;
      expect(String(body.logo_url).startsWith('data:image/png;base64,')).toBe(true);
      expect(body).toMatchObject({ name: 'Rollout', update_mode: 'auto', policy_id: null });
      await a.page.getByTestId('install-token').getByText('tok-1').waitFor();
      expect(await a.page.getByTestId('sidecar').innerText()).toBe(
        `{\n  "conductor_url": "${TEST_CONDUCTOR_ORIGIN}",\n  "organization_id": "${ORG}",\n  "install_token": "tok-1"\n}`
      );

      // Cleared logo goes out as null.
      await a.page.getByRole('button', { name: 'Clear logo' }).click();
      a.conductor.requests.length = 0;
      await a.page.getByRole('button', { name: 'Save' }).click();
      expect(((await a.conductor.waitForRequest('PATCH', `${LIST}/dep1`)).body as Record<string, unknown>).logo_url).toBeNull();
    } finally {
      await a.close();
    }
  });

  test('rotating a token asks first; without deployments.manage the page is read-only', async () => {
    const a = await openDeployments([deployment('dep1', 'Rollout', { has_install_token: true })]);
    try {
      a.conductor.on('POST', `${LIST}/dep1/rotate-token`, { body: { install_token: 'tok-2' } });
      await a.page.getByRole('button', { name: 'Rotate token' }).click();
      const dialog = a.page.getByRole('dialog');
      await dialog.getByText('Rotate install token?').waitFor();
      expect(a.conductor.requestsTo('POST', `${LIST}/dep1/rotate-token`)).toHaveLength(0);
      await dialog.getByRole('button', { name: 'Rotate token' }).click();
      await a.page.getByTestId('install-token').getByText('tok-2').waitFor();
    } finally {
      await a.close();
    }
    const b = await openDeployments([deployment('dep1', 'Rollout', { has_install_token: true })], []);
    try {
      await b.page.getByRole('heading', { name: 'Windows installer' }).waitFor();
      for (const name of ['Save', 'Rotate token', 'New deployment', 'Delete deployment']) {
        expect(await b.page.getByRole('button', { name, exact: true }).count(), name).toBe(0);
      }
    } finally {
      await b.close();
    }
  });
});

describe('installer bundles', () => {
  test('a bundle is saved through the dialog with progress, written to the chosen file and shown in its folder', async () => {
    const a = await openDeployments(
      [deployment('dep1', 'Rollout', { has_install_token: true, bundle_filename: 'rollout-win.zip' })],
      ['deployments.manage'],
      {
        'plugin:dialog|save': { result: '/home/ann/Downloads/my-bundle.zip' },
        'plugin:fs|write_file': { result: null },
        'plugin:opener|reveal_item_in_dir': { result: null }
      }
    );
    try {
      const bundle = 'PK-bundle-bytes-'.repeat(64);
      a.conductor.on('GET', `${LIST}/dep1/installer-bundle`, {
        body: bundle,
        headers: { 'content-disposition': 'attachment; filename="server-name.zip"', 'content-type': 'application/zip' }
      });
      await a.page.getByRole('button', { name: 'Download Windows installer' }).click();

      const save = await a.bridge.waitForCall('plugin:dialog|save');
      expect(save.args).toEqual({
        options: {
          defaultPath: 'rollout-win.zip',
          title: 'Save Windows installer bundle',
          filters: [{ name: 'Installer bundle', extensions: ['zip'] }]
        }
      });
      const request = await a.conductor.waitForRequest('GET', `${LIST}/dep1/installer-bundle`);
      expect(request.query).toEqual({ platform: 'windows' });
      expect(request.authorization).toBe('Bearer test-token-0123456789');

      const write = await a.bridge.waitForCall('plugin:fs|write_file');
      expect(write.headers).toMatchObject({ path: '/home/ann/Downloads/my-bundle.zip' });
      expect((write.args as { __bytes: number[] }).__bytes).toHaveLength(bundle.length);
      await a.page.getByText('Saved my-bundle.zip').waitFor();

      await a.page.getByRole('button', { name: 'Show in folder' }).click();
      const reveal = await a.bridge.waitForCall('plugin:opener|reveal_item_in_dir');
      expect(reveal.args).toEqual({ path: '/home/ann/Downloads/my-bundle.zip' });
      await a.page.getByRole('button', { name: 'Download again' }).waitFor();
      await a.page.getByRole('button', { name: 'Dismiss' }).click();
      await a.page.getByRole('button', { name: 'Download Windows installer' }).waitFor();
    } finally {
      await a.close();
    }
  });

  test('a cancelled save dialog starts nothing; a refused download shows its message', async () => {
    const a = await openDeployments([deployment('dep1', 'Rollout', { has_install_token: true })], ['deployments.manage'], {
      'plugin:dialog|save': { result: null }
    });
    try {
      await a.page.getByRole('button', { name: 'Download Windows installer' }).click();
      await a.bridge.waitForCall('plugin:dialog|save');
      await a.page.getByRole('button', { name: 'Download Windows installer' }).waitFor();
      expect(a.conductor.requestsTo('GET', `${LIST}/dep1/installer-bundle`)).toHaveLength(0);

      a.bridge.answer('plugin:dialog|save', { result: '/tmp/x.zip' });
      a.conductor.on('GET', `${LIST}/dep1/installer-bundle`, { status: 409, body: { error: 'bundle not built' } });
      await a.page.getByRole('button', { name: 'Download Windows installer' }).click();
      await a.page.getByText('Installer download failed: bundle not built').waitFor();
    } finally {
      await a.close();
    }
  });
});

describe('creating, deleting and rotating', () => {
  const dialog = (a: AppPage) => a.page.getByRole('dialog');

  test('a deployment is created by name and selected; a refusal stays in the dialog with the name kept', async () => {
    const a = await openDeployments([deployment('dep1', 'Rollout')]);
    try {
      await a.page.getByRole('button', { name: 'New deployment' }).click();
      await dialog(a).getByLabel('Name', { exact: true }).fill('  Lab rollout ');
      a.conductor.on('POST', LIST, { status: 409, body: { error: 'name already taken' } });
      await dialog(a).getByRole('button', { name: 'Create' }).click();
      await dialog(a).getByRole('alert').getByText('name already taken').waitFor();
      expect(await dialog(a).getByLabel('Name', { exact: true }).inputValue()).toBe('  Lab rollout ');

      a.conductor.on('POST', LIST, { body: deployment('dep2', 'Lab rollout') });
      a.conductor.on('GET', LIST, { body: [deployment('dep1', 'Rollout'), deployment('dep2', 'Lab rollout')] });
      await dialog(a).getByLabel('Name', { exact: true }).press('Enter');
      await expect.poll(() => dialog(a).count(), { timeout: 10_000 }).toBe(0);
      const sent = a.conductor.requestsTo('POST', LIST).map((r) => r.body);
      expect(sent).toEqual([{ name: 'Lab rollout' }, { name: 'Lab rollout' }]);
      await expect
        .poll(() => a.page.getByRole('button', { name: 'Lab rollout', exact: true }).getAttribute('aria-current'), { timeout: 10_000 })
        .toBe('true');

      // Opened again, the dialog starts empty.
      await a.page.getByRole('button', { name: 'New deployment' }).click();
      expect(await dialog(a).getByLabel('Name', { exact: true }).inputValue()).toBe('');
    } finally {
      await a.close();
    }
  });

  test('deleting asks in its dialog, keeps it open on a refusal, and once confirmed removes the deployment and the refusal', async () => {
    const a = await openDeployments([deployment('dep1', 'Rollout'), deployment('dep2', 'Spare')]);
    try {
      await a.page.getByRole('button', { name: 'Delete deployment' }).click();
      await dialog(a).getByText('"Rollout" will be removed', { exact: false }).waitFor();
      expect(a.conductor.requestsTo('DELETE', `${LIST}/dep1`)).toHaveLength(0);

      a.conductor.on('DELETE', `${LIST}/dep1`, { status: 403, body: { error: 'not allowed here' } });
      await dialog(a).getByRole('button', { name: 'Delete', exact: true }).click();
      await a.page.getByText('not allowed here').waitFor();
      expect(await dialog(a).count()).toBe(1);

      a.conductor.on('DELETE', `${LIST}/dep1`, { status: 204 });
      a.conductor.on('GET', LIST, { body: [deployment('dep2', 'Spare')] });
      await dialog(a).getByRole('button', { name: 'Delete', exact: true }).click();
      await expect.poll(() => dialog(a).count(), { timeout: 10_000 }).toBe(0);
      expect(a.conductor.requestsTo('DELETE', `${LIST}/dep1`)).toHaveLength(2);
      await expect
        .poll(() => a.page.getByRole('button', { name: 'Spare', exact: true }).getAttribute('aria-current'), { timeout: 10_000 })
        .toBe('true');
      expect(await a.page.getByRole('button', { name: 'Rollout', exact: true }).count()).toBe(0);
      // The refusal no longer applies once the retry went through.
      expect(await a.page.getByText('not allowed here').count()).toBe(0);
    } finally {
      await a.close();
    }
  });

  test('the first token is issued without a question; the share link is rotated only once confirmed', async () => {
    const a = await openDeployments([deployment('dep1', 'Rollout', { bundle_share_slug: 'old-slug' })]);
    try {
      a.conductor.on('POST', `${LIST}/dep1/rotate-token`, { body: { install_token: 'tok-1' } });
      await a.page.getByRole('button', { name: 'Generate', exact: true }).click();
      await a.page.getByTestId('install-token').getByText('tok-1').waitFor();
      expect(await dialog(a).count()).toBe(0);

      await a.page.getByTestId('share-link').getByText('/download/old-slug', { exact: false }).waitFor();
      await a.page.getByRole('button', { name: 'Rotate link', exact: true }).click();
      await dialog(a).getByText('Rotate public share link?').waitFor();
      await dialog(a).getByRole('button', { name: 'Cancel' }).click();
      await expect.poll(() => dialog(a).count(), { timeout: 10_000 }).toBe(0);
      expect(a.conductor.requestsTo('POST', `${LIST}/dep1/rotate-share-link`)).toHaveLength(0);

      a.conductor.on('POST', `${LIST}/dep1/rotate-share-link`, { body: {} });
      a.conductor.on('GET', LIST, { body: [deployment('dep1', 'Rollout', { bundle_share_slug: 'new-slug' })] });
      await a.page.getByRole('button', { name: 'Rotate link', exact: true }).click();
      await dialog(a).getByRole('button', { name: 'Rotate link', exact: true }).click();
      await a.page.getByTestId('share-link').getByText('/download/new-slug', { exact: false }).waitFor();
      await expect.poll(() => dialog(a).count(), { timeout: 10_000 }).toBe(0);
      expect(a.conductor.requestsTo('POST', `${LIST}/dep1/rotate-share-link`)).toHaveLength(1);
    } finally {
      await a.close();
    }
  });
});
