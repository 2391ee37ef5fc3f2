// The profile page: personal data and picture, the e-mail change in two steps, the second factor
// on and off, the password change, and the account deletion with its sole-owner refusals.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { TEST_TOKEN, TEST_USER, TestApp, type AppPage } from './support/app';

let app: TestApp;
beforeAll(async () => {
  app = await TestApp.start();
});
afterAll(async () => {
  await app?.close();
});

const ME = '/api/v1/me';

async function openProfile(user: Record<string, unknown> = {}): Promise<AppPage> {
  const storage = {
    'pv-admin-meta': JSON.stringify({
      expires_at: new Date(Date.now() + 86_400_000).toISOString(),
      user: { ...TEST_USER, ...user }
    })
  };
  const a = await app.open({ path: null, signedIn: true, storage });
  a.conductor.on('GET', '/api/v1/orgs', { body: [] });
  await a.page.goto(`${app.origin}/app/profile`);
  await a.page.getByRole('tab', { name: 'General' }).waitFor();
  return a;
}

const tab = (a: AppPage, name: string) => a.page.getByRole('tab', { name }).click();

describe('general', () => {
  test('a picture over 256 KB is refused before any request; one of exactly 256 KB is taken and removable', async () => {
    const a = await openProfile();
    try {
      const pick = (size: number) =>
        a.page.getByTestId('avatar-input').setInputFiles({ name: 'me.png', mimeType: 'image/png', buffer: Buffer.alloc(size, 7) });
      await pick(262_145);
      await a.page.getByRole('alert').getByText('Image is 256 KB. Pick something under 256 KB.').waitFor();
      expect(await a.page.getByRole('button', { name: 'Save' }).isDisabled()).toBe(true);

      await pick(262_144);
      await a.page.getByRole('button', { name: 'Remove' }).waitFor();
      expect(await a.page.getByRole('alert').count()).toBe(0);
      expect((await a.page.getByTestId('profile-avatar').getAttribute('src'))?.startsWith('data:image/png;base64,')).toBe(true);
      expect(await a.page.getByRole('button', { name: 'Save' }).isDisabled()).toBe(false);

      await a.page.getByRole('button', { name: 'Remove' }).click();
      expect(await a.page.getByTestId('profile-avatar').innerText()).toBe('AS');
      expect(await a.page.getByRole('button', { name: 'Save' }).isDisabled()).toBe(true);
      expect(a.conductor.requestsTo('PATCH', ME)).toHaveLength(0);
    } finally {
      await a.close();
    }
  });

  test('clearing the name saves null and shows the e-mail initials; a refused save returns the fields to the kept record', async () => {
    const a = await openProfile();
    try {
      const name = a.page.getByLabel('Display name');
      await expect.poll(() => name.inputValue(), { timeout: 5000 }).toBe('Ann Smith');
      await name.fill('   ');
      await a.page.getByLabel('Phone').fill(' +1 555 0123 ');
      a.conductor.on('PATCH', ME, { body: { ...TEST_USER, display_name: null, phone: '+1 555 0123' } });
      await a.page.getByRole('button', { name: 'Save' }).click();
      const patch = await a.conductor.waitForRequest('PATCH', ME);
      expect(patch.authorization).toBe(`Bearer ${TEST_TOKEN}`);
      expect(patch.body).toEqual({ display_name: null, phone: '+1 555 0123', avatar_url: null });
      await a.page.getByText('Profile updated.').waitFor();
      // Initials of "ann.smith@example.com" split at "." and "@".
      expect(await a.page.getByTestId('profile-avatar').innerText()).toBe('AS');
      expect(await a.page.getByLabel('Phone').inputValue()).toBe('+1 555 0123');

      await name.fill('Annie');
      a.conductor.on('PATCH', ME, { status: 422, body: { error: 'display name too long' } });
      await a.page.getByRole('button', { name: 'Save' }).click();
      await a.page.getByRole('alert').getByText('display name too long').waitFor();
      expect(await name.inputValue()).toBe('');
      expect(await a.page.getByText('Profile updated.').count()).toBe(0);
    } finally {
      await a.close();
    }
  });
});

describe('e-mail', () => {
  test('a change is requested, then confirmed with the token; a refused confirmation keeps it pending; discard sends nothing', async () => {
    const a = await openProfile({ email_verified: false });
    try {
      await tab(a, 'Email');
      await a.page.getByText('Not verified.').waitFor();
      const request = a.page.getByRole('button', { name: 'Request change' });
      expect(await request.isDisabled()).toBe(true);
      await a.page.getByLabel('New email').fill(' ann@new.example ');
      await a.page.getByLabel('Current password', { exact: true }).fill('pw-123');
      a.conductor.on('POST', `${ME}/change-email`, { body: { new_email: 'ann@new.example', token: 'tok-e1' } });
      await request.click();
      expect((await a.conductor.waitForRequest('POST', `${ME}/change-email`)).body).toEqual({
        current_password: 'pw-123',
        new_email: 'ann@new.example'
      });
      await a.page.getByText('Change to ann@new.example requested.').waitFor();

      a.conductor.on('POST', `${ME}/confirm-email-change`, { status: 410, body: { error: 'token expired' } });
      await a.page.getByRole('button', { name: 'Confirm change' }).click();
      await a.page.getByRole('alert').getByText('token expired').waitFor();
      await a.page.getByText('Change to ann@new.example requested.').waitFor();

      a.conductor.on('POST', `${ME}/confirm-email-change`, {
        body: { ...TEST_USER, email: 'ann@new.example', email_verified: true }
      });
      await a.page.getByRole('button', { name: 'Confirm change' }).click();
      await a.page.getByText('Email updated.').waitFor();
      expect(a.conductor.requestsTo('POST', `${ME}/confirm-email-change`).map((r) => r.body)).toEqual([
        { token: 'tok-e1' },
        { token: 'tok-e1' }
      ]);
      expect(await a.page.getByLabel('Current email').inputValue()).toBe('ann@new.example');
      await a.page.getByText('Verified.').waitFor();

      // A second request, discarded: nothing more goes to the conductor.
      await a.page.getByLabel('New email').fill('other@new.example');
      await a.page.getByLabel('Current password', { exact: true }).fill('pw-123');
      a.conductor.on('POST', `${ME}/change-email`, { body: { new_email: 'other@new.example', token: 'tok-e2' } });
      await request.click();
      await a.page.getByRole('button', { name: 'Discard' }).click();
      await request.waitFor();
      expect(a.conductor.requestsTo('POST', `${ME}/confirm-email-change`)).toHaveLength(2);
    } finally {
      await a.close();
    }
  });
});

describe('security', () => {
  test('enrolling the second factor: QR and key, a wrong code keeps the form, the right one turns it on', async () => {
    const a = await openProfile();
    try {
      await tab(a, 'Security');
      a.conductor.on('POST', `${ME}/totp/enroll-init`, { status: 503, body: { error: 'totp unavailable' } });
      await a.page.getByRole('button', { name: 'Enable 2FA' }).click();
      await a.page.getByRole('alert').getByText('totp unavailable').waitFor();

      a.conductor.on('POST', `${ME}/totp/enroll-init`, { body: { qr_png_base64: 'iVBORw0KGgo=', secret_base32: 'JBSWY3DPEHPK3PXP' } });
      await a.page.getByRole('button', { name: 'Enable 2FA' }).click();
      await a.page.getByRole('img', { name: 'TOTP QR code' }).waitFor();
      expect(await a.page.getByTestId('totp-secret').innerText()).toBe('JBSWY3DPEHPK3PXP');
      const confirm = a.page.getByRole('button', { name: 'Enable 2FA' });
      await a.page.getByLabel('6-digit code').fill('12345');
      expect(await confirm.isDisabled()).toBe(true);
      await a.page.getByLabel('6-digit code').fill('123456');

      a.conductor.on('POST', `${ME}/totp/enroll-verify`, { status: 400, body: { error: 'invalid code' } });
      await confirm.click();
      await a.page.getByRole('alert').getByText('invalid code').waitFor();
      await a.page.getByRole('img', { name: 'TOTP QR code' }).waitFor();

      a.conductor.on('POST', `${ME}/totp/enroll-verify`, { body: { ...TEST_USER, totp_enabled: true } });
      await confirm.click();
      await a.page.getByRole('button', { name: 'Disable 2FA' }).waitFor();
      await a.page.getByText('Enabled', { exact: true }).waitFor();
      expect(a.conductor.requestsTo('POST', `${ME}/totp/enroll-verify`).map((r) => r.body)).toEqual([
        { secret_base32: 'JBSWY3DPEHPK3PXP', code: '123456' },
        { secret_base32: 'JBSWY3DPEHPK3PXP', code: '123456' }
      ]);
      expect(await a.page.getByRole('button', { name: 'Enable 2FA' }).count()).toBe(0);
    } finally {
      await a.close();
    }
  });

  test('removing the second factor needs password and code; a wrong code keeps the form with the message', async () => {
    const a = await openProfile({ totp_enabled: true });
    try {
      await tab(a, 'Security');
      await a.page.getByText('Enabled', { exact: true }).waitFor();
      await a.page.getByRole('button', { name: 'Disable 2FA' }).click();
      const submit = a.page.getByRole('button', { name: 'Disable 2FA' });
      await a.page.getByLabel('Current 6-digit code').fill('654321');
      expect(await submit.isDisabled()).toBe(true);
      await a.page.getByText('Confirm your password and current code to turn 2FA off.').waitFor();
      await a.page.getByRole('region', { name: 'Two-factor auth' }).getByLabel('Current password').fill('pw-123');

      a.conductor.on('POST', `${ME}/totp/disable`, { status: 400, body: { error: 'invalid code' } });
      await submit.click();
      await a.page.getByRole('alert').getByText('invalid code').waitFor();
      expect(await a.page.getByLabel('Current 6-digit code').inputValue()).toBe('654321');

      a.conductor.on('POST', `${ME}/totp/disable`, { body: { ...TEST_USER, totp_enabled: false } });
      await submit.click();
      await a.page.getByRole('button', { name: 'Enable 2FA' }).waitFor();
      expect((await a.conductor.waitForRequest('POST', `${ME}/totp/disable`)).body).toEqual({
        current_password: 'pw-123',
        code: '654321'
      });
    } finally {
      await a.close();
    }
  });

  test('the password form wants 10 characters and a matching confirmation; a change empties it', async () => {
    const a = await openProfile();
    try {
      await tab(a, 'Security');
      const save = a.page.getByRole('button', { name: 'Update password' });
      await a.page.getByLabel('Current password').fill('old-password');
      await a.page.getByLabel('New password', { exact: true }).fill('123456789');
      await a.page.getByLabel('Confirm new password').fill('123456789');
      expect(await save.isDisabled()).toBe(true);
      await a.page.getByLabel('New password', { exact: true }).fill('1234567890');
      await a.page.getByText("Passwords don't match.").waitFor();
      expect(await save.isDisabled()).toBe(true);
      await a.page.getByLabel('Confirm new password').fill('1234567890');
      expect(await a.page.getByText("Passwords don't match.").count()).toBe(0);

      a.conductor.on('POST', `${ME}/change-password`, { status: 403, body: { error: 'wrong password' } });
      await save.click();
      await a.page.getByRole('alert').getByText('wrong password').waitFor();
      expect(await a.page.getByLabel('Confirm new password').inputValue()).toBe('1234567890');

      a.conductor.on('POST', `${ME}/change-password`, { body: {} });
      await save.click();
      await a.page.getByText('Password updated.').waitFor();
      expect(a.conductor.requestsTo('POST', `${ME}/change-password`)[1]!.body).toEqual({
        current_password: 'old-password',
        new_password: '1234567890'
      });
      expect(await a.page.getByLabel('Current password').inputValue()).toBe('');
    } finally {
      await a.close();
    }
  });
});

describe('deleting the account', () => {
  async function openDialog(a: AppPage) {
    await a.page.getByRole('button', { name: 'Delete account' }).click();
    const dialog = a.page.getByRole('dialog');
    await dialog.getByText('This cannot be undone.').waitFor();
    return dialog;
  }

  test('the typed e-mail must match but for case and spaces; refusals by sole ownership show their organisations or say why', async () => {
    const a = await openProfile();
    try {
      await tab(a, 'Danger zone');
      let dialog = await openDialog(a);
      const confirm = dialog.getByRole('button', { name: 'Delete account' });
      await dialog.getByLabel('Current password').fill('pw-123');
      await dialog.getByLabel('To confirm, type your email exactly: ann.smith@example.com').fill('ann.smith@example.co');
      expect(await confirm.isDisabled()).toBe(true);
      await dialog.getByLabel('To confirm, type your email exactly: ann.smith@example.com').fill('  ANN.Smith@Example.com ');
      expect(await confirm.isDisabled()).toBe(false);

      a.conductor.on('DELETE', ME, { status: 409, body: { error: 'SOLE_OWNER:{"sole_owner_of":["Acme","Beta Ltd"]}' } });
      await confirm.click();
      await dialog.getByText('Transfer or delete these organizations first.').waitFor();
      expect(await dialog.getByRole('listitem').allInnerTexts()).toEqual(['Acme', 'Beta Ltd']);
      expect(await dialog.getByRole('button').allInnerTexts()).toEqual(['Close', 'Close']);
      expect((await a.conductor.waitForRequest('DELETE', ME)).body).toEqual({ current_password: 'pw-123' });
      await dialog.getByRole('button', { name: 'Close' }).first().click();

      // Opened again: the normal form, emptied.
      dialog = await openDialog(a);
      expect(await dialog.getByLabel('Current password').inputValue()).toBe('');
      await dialog.getByLabel('Current password').fill('pw-123');
      await dialog.getByLabel(/To confirm/).fill('ann.smith@example.com');
      a.conductor.on('DELETE', ME, { status: 409, body: { error: 'SOLE_OWNER:Acme' } });
      await dialog.getByRole('button', { name: 'Delete account' }).click();
      await dialog
        .getByRole('alert')
        .getByText("You're the only Owner of at least one organization, so the account was not deleted.", { exact: false })
        .waitFor();

      a.conductor.on('DELETE', ME, { status: 403, body: { error: 'wrong password' } });
      await dialog.getByRole('button', { name: 'Delete account' }).click();
      await dialog.getByRole('alert').getByText('wrong password').waitFor();
      expect(await dialog.getByLabel('Current password').inputValue()).toBe('pw-123');
    } finally {
      await a.close();
    }
  });

  test('a deletion signs out and ends on the sign-in page', async () => {
    const a = await openProfile();
    try {
      await tab(a, 'Danger zone');
      const dialog = await openDialog(a);
      await dialog.getByLabel('Current password').fill('pw-123');
      await dialog.getByLabel(/To confirm/).fill('ann.smith@example.com');
      a.conductor.on('DELETE', ME, { status: 204 });
      a.conductor.on('POST', '/auth/logout', { body: {} });
      await dialog.getByRole('button', { name: 'Delete account' }).click();
      await a.waitForPath('/app/auth');
      const sync = await a.bridge.waitForCall('sync_auth_token');
      expect(sync.args).toMatchObject({ token: null });
    } finally {
      await a.close();
    }
  });
});
