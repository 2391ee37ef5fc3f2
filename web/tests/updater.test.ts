// The update check as the frame drives it: gated to the application window on Windows, at once and
// every 30 minutes while a frame is shown, and the installation with its progress and restart.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { TestApp, type AppPage } from './support/app';

let app: TestApp;
beforeAll(async () => {
  app = await TestApp.start();
});
afterAll(async () => {
  await app?.close();
});

const WINDOWS_UA =
  'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36';
const MINUTES = 60_000;
const OFFER = {
  rid: 7,
  version: '0.8.0',
  currentVersion: '0.7.1',
  date: '2026-12-01T00:00:00Z',
  body: 'notes',
  rawJson: {}
};

function script(a: AppPage) {
  a.conductor.on('GET', '/api/v1/orgs', { body: [{ id: 'o1', name: 'Acme Support' }] });
  a.conductor.on('GET', '/api/v1/orgs/o1/me/permissions', { body: { permissions: [] } });
}

const checks = (a: AppPage) => a.bridge.callsOf('plugin:updater|check').length;
const sidebar = (a: AppPage) => a.page.getByRole('complementary', { name: 'Sidebar' });

describe('the check', () => {
  test('on Windows: once when a frame shows, then every 30 minutes; a new page restarts the timer', async () => {
    const a = await app.open({ path: '/app/devices', signedIn: true, clock: true, userAgent: WINDOWS_UA });
    try {
      script(a);
      await a.bridge.waitForCall('plugin:updater|check');
      await sidebar(a).getByText('v0.7.1').waitFor();
      expect(checks(a)).toBe(1);
      await a.page.clock.runFor(29 * MINUTES);
      expect(checks(a)).toBe(1);
      await a.page.clock.runFor(1 * MINUTES);
      await expect.poll(() => checks(a)).toBe(2);

      await sidebar(a).getByRole('link', { name: 'File transfers' }).click();
      await a.waitForPath('/app/transfers');
      await expect.poll(() => checks(a)).toBe(3);
      // One timer only: the old page's went with its frame.
      await a.page.clock.runFor(30 * MINUTES);
      await expect.poll(() => checks(a)).toBe(4);
      await a.page.clock.runFor(29 * MINUTES);
      expect(checks(a)).toBe(4);
      expect(a.bridge.callsOf('plugin:updater|check')[0]!.args).toEqual({});
    } finally {
      await a.close();
    }
  });

  test.each([
    { name: 'elsewhere than Windows: no check, the version shows', path: '/app/devices', noBridge: false, version: 1 },
    { name: 'outside the application: nothing at all', path: '/app/auth', noBridge: true, version: 0 }
  ])('$name', async ({ path, noBridge, version }) => {
    const a = await app.open({ path, signedIn: !noBridge, clock: true, noBridge });
    try {
      script(a);
      if (noBridge) await a.page.getByRole('heading', { name: 'Pellwick' }).waitFor();
      else await sidebar(a).getByText('v0.7.1').waitFor();
      await a.page.clock.runFor(31 * MINUTES);
      expect(checks(a)).toBe(0);
      expect(await a.page.getByText('v0.7.1').count()).toBe(version);
    } finally {
      await a.close();
    }
  });

  test('an offer shows the update box; a later check without one hides it', async () => {
    const a = await app.open({
      path: '/app/devices',
      signedIn: true,
      clock: true,
      userAgent: WINDOWS_UA,
      answers: { 'plugin:updater|check': { result: OFFER } }
    });
    try {
      script(a);
      await sidebar(a).getByText('Update available (v0.8.0)').waitFor();
      a.bridge.answer('plugin:updater|check', { result: null });
      await a.page.clock.runFor(30 * MINUTES);
      await sidebar(a).getByText('Update available (v0.8.0)').waitFor({ state: 'detached' });
    } finally {
      await a.close();
    }
  });
});

describe('installing', () => {
  test('one installation however often pressed, progress from the channel, then the restart', async () => {
    const a = await app.open({
      path: '/app/devices',
      signedIn: true,
      clock: true,
      userAgent: WINDOWS_UA,
      answers: {
        'plugin:updater|check': { result: OFFER },
        'plugin:updater|download_and_install': { hold: true },
        'plugin:process|restart': { result: null }
      }
    });
    try {
      script(a);
      const button = sidebar(a).getByRole('button', { name: 'Update now' });
      await button.click();
      const call = await a.bridge.waitForCall('plugin:updater|download_and_install');
      expect((call.args as { rid: number }).rid).toBe(7);
      await sidebar(a).getByText('Downloading… 0%').waitFor();
      expect(await button.count()).toBe(0);
      await a.page.evaluate(() =>
        (
          window as unknown as { __PV_TEST_HOOKS__: { updaterStore: { installAndRelaunch(): Promise<void> } } }
        ).__PV_TEST_HOOKS__.updaterStore.installAndRelaunch()
      );
      expect(a.bridge.callsOf('plugin:updater|download_and_install')).toHaveLength(1);

      // No check runs while the download does.
      const before = a.bridge.callsOf('plugin:updater|check').length;
      await a.page.clock.runFor(30 * MINUTES);
      expect(a.bridge.callsOf('plugin:updater|check').length).toBe(before);

      const channel = a.bridge.channelOf(call, 'onEvent');
      await a.bridge.pushChannel(channel, { event: 'Started', data: { contentLength: 1000 } });
      await a.bridge.pushChannel(channel, { event: 'Progress', data: { chunkLength: 400 } });
      await sidebar(a).getByText('Downloading… 40%').waitFor();
      await a.bridge.pushChannel(channel, { event: 'Progress', data: { chunkLength: 600 } });
      await sidebar(a).getByText('Downloading… 100%').waitFor();
      expect(await sidebar(a).getByRole('progressbar').getAttribute('aria-valuenow')).toBe('100');
      await a.bridge.pushChannel(channel, { event: 'Finished' });
      expect(a.bridge.callsOf('plugin:process|restart')).toHaveLength(0);

      a.bridge.release('plugin:updater|download_and_install', { result: null });
      await a.bridge.waitForCall('plugin:process|restart');
      // Still downloading until the application is gone.
      expect(await sidebar(a).getByText('Downloading… 100%').count()).toBe(1);
    } finally {
      await a.close();
    }
  });

  test('a failed installation shows the shell\'s text and offers the button again; no total keeps 0% until finished', async () => {
    const refusal = "updates are installed by the system's package manager";
    const a = await app.open({
      path: '/app/devices',
      signedIn: true,
      userAgent: WINDOWS_UA,
      answers: {
        'plugin:updater|check': { result: OFFER },
        'plugin:updater|download_and_install': { hold: true }
      }
    });
    try {
      script(a);
      await sidebar(a).getByRole('button', { name: 'Update now' }).click();
      const call = await a.bridge.waitForCall('plugin:updater|download_and_install');
      const channel = a.bridge.channelOf(call, 'onEvent');
      await a.bridge.pushChannel(channel, { event: 'Started', data: { contentLength: null } });
      await a.bridge.pushChannel(channel, { event: 'Progress', data: { chunkLength: 500 } });
      await a.bridge.pushChannel(channel, { event: 'Progress', data: { chunkLength: 500 } });
      await sidebar(a).getByText('Downloading… 0%').waitFor();
      await a.bridge.pushChannel(channel, { event: 'Finished' });
      await sidebar(a).getByText('Downloading… 100%').waitFor();

      a.bridge.release('plugin:updater|download_and_install', { reject: refusal });
      await sidebar(a).getByText(refusal).waitFor();
      await sidebar(a).getByRole('button', { name: 'Update now' }).waitFor();
      await sidebar(a).getByText('Update available (v0.8.0)').waitFor();
      expect(a.bridge.callsOf('plugin:process|restart')).toHaveLength(0);
    } finally {
      await a.close();
    }
  });
});
