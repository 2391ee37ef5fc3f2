// The connect-by-code page: its validation, the relay pick without a token, the code-mode
// arguments, the session view, failures before pairing, and the page as owner of the listener set.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { TEST_USER, TestApp, type AppPage } from './support/app';
import { SESSION_EVENTS, sessionList } from './support/sessions';

let app: TestApp;
beforeAll(async () => {
  app = await TestApp.start();
});
afterAll(async () => {
  await app?.close();
});

const FINGERPRINT = '0f'.repeat(32);
const PICK = '/api/v1/relays/pick';

async function form(a: AppPage) {
  await a.page.getByRole('heading', { name: 'Connect anonymously' }).waitFor();
  const p = a.page;
  return {
    code: p.getByRole('textbox', { name: 'ID' }),
    password: p.getByLabel('Password'),
    connect: p.getByRole('button', { name: 'Connect', exact: true }),
    connecting: p.getByRole('button', { name: 'Connecting…' })
  };
}

describe('connect by code', () => {
  test('accepts nine digits however spaced, sends the code-mode arguments and shows the session once connected', async () => {
    const a = await app.open({
      path: '/app/connect-by-code',
      signedIn: true,
      storage: { 'pv-admin-active-org': 'org-7' }
    });
    try {
      const f = await form(a);
      await expect.poll(() => a.bridge.listenedEvents()).toEqual(SESSION_EVENTS);
      await f.password.fill('pw');
      for (const [code, enabled] of [
        ['12345678', false],
        ['1234567890', false],
        ['123-456-789', false],
        ['  123 456\t789 ', true]
      ] as const) {
        await f.code.fill(code);
        expect(await f.connect.isEnabled(), code).toBe(enabled);
      }
      await f.password.fill('   ');
      expect(await f.connect.isEnabled()).toBe(false);
      await f.password.fill('  s3cret ');
      expect(await f.connect.isEnabled()).toBe(true);
      // Not while an application update is downloading.
      const downloading = (on: boolean) =>
        a.page.evaluate((v) => {
          (window as unknown as { __PV_TEST_HOOKS__: { updaterStore: { downloading: boolean } } }).__PV_TEST_HOOKS__.updaterStore.downloading = v;
        }, on);
      await downloading(true);
      await expect.poll(() => f.connect.isEnabled()).toBe(false);
      await downloading(false);
      await expect.poll(() => f.connect.isEnabled()).toBe(true);

      a.conductor.on('GET', PICK, { body: { relay_addr: 'relay.example:4433', relay: { tls_fingerprint: FINGERPRINT, region: 'eu' } } });
      await f.connect.click();
      const pick = await a.conductor.waitForRequest('GET', PICK);
      expect(pick.authorization).toBeNull();
      const open = await a.bridge.waitForCall('multi_open');
      const id = (open.args as { sessionId: string }).sessionId;
      expect(open.args).toEqual({
        sessionId: id,
        targetDeviceId: null,
        targetLabel: 'Anonymous · 123456789',
        args: {
          mode: 'code',
          relay_addr: 'relay.example:4433',
          code: '123456789',
          password: 's3cret',
          viewer_user_id: TEST_USER.id,
          viewer_org_id: 'org-7',
          relay_tls_fingerprint: FINGERPRINT
        },
        onVideo: expect.stringMatching(/^__CHANNEL__:\d+$/)
      });

      // Not tracked: no overlay, no move to the sessions page; the form waits, disabled.
      await f.connecting.waitFor();
      expect(await f.connecting.isDisabled()).toBe(true);
      expect(await f.code.isDisabled()).toBe(true);
      expect(await a.page.getByText('Connecting to Anonymous').count()).toBe(0);

      const s = a.bridge.session(id);
      await s.lifecycle('disconnected');
      await f.connect.waitFor();
      expect(await f.code.isEnabled()).toBe(true);
      await s.lifecycle('connected');
      await a.page.getByText('Anonymous session').waitFor();
      expect(a.path()).toBe('/app/connect-by-code');

      await a.page.getByRole('button', { name: 'Disconnect' }).click();
      await a.bridge.waitForCall('multi_close', (args) => args.sessionId === id);
      await f.connect.waitFor();
      await expect.poll(() => sessionList(a)).toEqual([]);
    } finally {
      await a.close();
    }
  });

  test('signed out: a refused relay pick shows its text, a failure before pairing shows the dialog, and leaving detaches the listeners', async () => {
    const a = await app.open({ path: '/app/connect-by-code' });
    try {
      const f = await form(a);
      await expect.poll(() => a.bridge.listenedEvents()).toEqual(SESSION_EVENTS);
      await f.code.fill('987654321');
      await f.password.fill('pw');

      a.conductor.on('GET', PICK, { status: 503, body: { error: 'no relay available' } });
      await f.connect.click();
      await a.page.getByRole('alert').getByText('no relay available').waitFor();
      expect(a.bridge.callsOf('multi_open')).toHaveLength(0);

      a.conductor.on('GET', PICK, { body: { relay_addr: 'relay.example:4433' } });
      await f.password.press('Enter');
      const open = await a.bridge.waitForCall('multi_open');
      // Nothing known about the viewer or the relay's certificate: those keys are left out.
      expect((open.args as { args: unknown }).args).toEqual({
        mode: 'code',
        relay_addr: 'relay.example:4433',
        code: '987654321',
        password: 'pw'
      });
      expect(await a.page.getByRole('alert').count()).toBe(0);

      const id = (open.args as { sessionId: string }).sessionId;
      await a.bridge.session(id).fail('invalid session code');
      const dialog = a.page.getByRole('dialog', { name: "Couldn't connect" });
      await dialog.getByText('We couldn’t connect to “Anonymous · 987654321”.').waitFor();
      await dialog.getByText('invalid session code').waitFor();
      await expect.poll(() => sessionList(a)).toEqual([]);
      await dialog.getByRole('button', { name: 'OK' }).click();
      expect(await f.connect.isEnabled()).toBe(true);
      expect(await a.page.getByRole('alert').count()).toBe(0);

      await a.page.getByRole('link', { name: 'Back to sign in' }).click();
      await a.waitForPath('/app/auth');
      await expect.poll(() => a.bridge.listenedEvents()).toEqual([]);
      expect(a.bridge.callsOf('plugin:event|unlisten').map((c) => (c.args as { event: string }).event)).toEqual(
        SESSION_EVENTS
      );
    } finally {
      await a.close();
    }
  });

  test('outside the application a connect ends in "Real connections require running inside the host app."', async () => {
    const a = await app.open({ path: '/app/connect-by-code', noBridge: true });
    try {
      const f = await form(a);
      // The page looked for the bridge when it attached its listeners; globals that turn up later
      // do not change its mind.
      await a.page.evaluate(() => {
        (window as unknown as { __pvLateInvokes: string[] }).__pvLateInvokes = [];
        (window as unknown as Record<string, unknown>).__PV_INTERNALS__ = {
          invoke: (cmd: string) => {
            (window as unknown as { __pvLateInvokes: string[] }).__pvLateInvokes.push(cmd);
            return Promise.resolve(null);
          },
          transformCallback: () => 1,
          unregisterCallback: () => {},
          runCallback: () => {},
          metadata: { currentWindow: { label: 'main' }, currentWebview: { windowLabel: 'main', label: 'main' } }
        };
      });
      a.conductor.on('GET', PICK, { body: { relay_addr: 'relay.example:4433' } });
      await f.code.fill('123456789');
      await f.password.fill('pw');
      await f.connect.click();
      const dialog = a.page.getByRole('dialog', { name: "Couldn't connect" });
      await dialog.getByText('Real connections require running inside the host app.').waitFor();
      await expect.poll(() => sessionList(a)).toEqual([]);
      await dialog.getByRole('button', { name: 'OK' }).click();
      expect(await f.connect.isEnabled()).toBe(true);
      expect(await a.page.evaluate(() => (window as unknown as { __pvLateInvokes: string[] }).__pvLateInvokes)).toEqual([]);
    } finally {
      await a.close();
    }
  });
});
