// The transfers page: the empty state, the active and recent sections with their rows, pause,
// resume, cancel and clearing, and the labels of sessions that are gone or in the background.

import { afterAll, beforeAll, expect, test } from 'vitest';
import { TestApp, type AppPage } from './support/app';
import { FakeHostFiles, LOCAL_FOLDERS, LOCAL_HOME } from './support/fake-host-files';
import { openConnected } from './support/sessions';
import { WORK_WAIT } from './support/waits';

let app: TestApp;
beforeAll(async () => {
  app = await TestApp.start();
});
afterAll(async () => {
  await app?.close();
});

const POLL = { timeout: 10_000 };

async function openPage(manifest?: unknown): Promise<{ a: AppPage; files: FakeHostFiles }> {
  const a = await app.open({ path: null, signedIn: true });
  a.conductor.on('GET', '/api/v1/orgs', { body: [{ id: 'o1', name: 'Acme Support' }] });
  a.conductor.on('GET', '/api/v1/orgs/o1/me/permissions', { body: { permissions: [] } });
  const files = FakeHostFiles.install(a.bridge);
  if (manifest) files.local.writeFile(`${LOCAL_FOLDERS[14]}/transfers.json`, JSON.stringify(manifest));
  await a.page.goto(`${app.origin}/app/transfers`);
  await a.page.getByRole('heading', { name: 'File transfers', exact: true }).waitFor();
  return { a, files };
}

const row = (a: AppPage, name: string) => a.page.getByRole('listitem', { name, exact: true });
const section = (a: AppPage, name: string) => a.page.getByRole('region', { name, exact: true });

test('with no transfers only the empty state shows, and both buttons open the dialog', async () => {
  const { a } = await openPage();
  try {
    await a.page.getByRole('heading', { name: 'No file transfers yet' }).waitFor();
    await a.page.getByText('Click New transfer above to send files', { exact: false }).waitFor();
    expect(await a.page.getByRole('region', { name: 'Active' }).count()).toBe(0);
    const buttons = a.page.getByRole('button', { name: 'New transfer' });
    expect(await buttons.count()).toBe(2);
    for (const i of [0, 1]) {
      await buttons.nth(i).click();
      const dialog = a.page.getByRole('dialog', { name: 'File transfer' });
      await dialog.waitFor();
      await dialog.getByRole('button', { name: 'Close' }).last().click();
      await dialog.waitFor({ state: 'detached' });
    }
  } finally {
    await a.close();
  }
});

test('rows of both sections follow the store through pause, resume, cancel and clearing', async () => {
  const restored = {
    version: 1,
    entries: [
      {
        id: 7,
        sessionId: 'gone-session',
        targetDeviceId: 'abcdef0123456789',
        direction: 'download',
        srcPath: 'C:\\Users\\op\\old.iso',
        destPath: `${LOCAL_HOME}/Downloads/old.iso`,
        name: 'old.iso',
        totalBytes: 0,
        transferredBytes: 0,
        state: 'paused',
        startedAt: 1000,
        ackedOffset: 0,
        pressureLevel: 0,
        error: 'Session closed — click Resume to retry'
      }
    ]
  };
  const { a, files } = await openPage(restored);
  try {
    // A transfer of a closed session whose device has no session: "(closed)", the device's start.
    const old = row(a, 'old.iso');
    await old.waitFor();
    await old.getByText('← (closed) abcdef01… · /home/tester/Downloads/old.iso').waitFor();
    await old.getByText('Session closed — click Resume to retry').waitFor();
    await old.getByText('0%').waitFor(); // unknown size
    await old.getByRole('button', { name: 'Resume' }).waitFor();
    await section(a, 'Active').getByText('1 transfer', { exact: true }).waitFor();

    const sid = await openConnected(a, 'dev-1', 'Reception PC');
    const host = files.host(sid);
    files.local.writeFile(`${LOCAL_HOME}/done.txt`, 'finished quickly');
    files.local.writeFile(`${LOCAL_HOME}/slow.bin`, new Uint8Array(3000));
    await a.store('transferStore', 'startUpload', sid, `${LOCAL_HOME}/done.txt`, '/home/host/done.txt', 'done.txt', 16, 1);
    await row(a, 'done.txt').getByText('100%').waitFor(WORK_WAIT);
    host.autoAck = false; // the next upload waits for acknowledgements and stays running
    const slowId = await a.store<number>('transferStore', 'startUpload', sid, `${LOCAL_HOME}/slow.bin`, '/home/host/slow.bin', 'slow.bin', 3000, 1);

    const slow = row(a, 'slow.bin');
    await slow.getByRole('button', { name: 'Pause' }).waitFor(POLL);
    await slow.getByText('→ Reception PC · /home/tester/slow.bin').waitFor();
    await section(a, 'Active').getByText('2 transfers', { exact: true }).waitFor();
    await section(a, 'Recent').getByText('1', { exact: true }).waitFor();
    // newest first within a section
    expect(await section(a, 'Active').getByRole('listitem').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')))).toEqual([
      'slow.bin',
      'old.iso'
    ]);

    await slow.getByRole('button', { name: 'Pause' }).click();
    await slow.getByRole('button', { name: 'Resume' }).waitFor(POLL);
    expect(await slow.getByRole('button', { name: 'Pause' }).count()).toBe(0);
    await slow.getByRole('button', { name: 'Cancel' }).click();
    await section(a, 'Recent').getByRole('listitem', { name: 'slow.bin' }).waitFor(POLL);
    await expect.poll(() => a.page.evaluate((id) => {
      const hooks = (window as unknown as { __PV_TEST_HOOKS__: { transferStore: { list: { id: number; state: string }[] } } }).__PV_TEST_HOOKS__;
      return hooks.transferStore.list.find((r) => r.id === id)?.state;
    }, slowId), POLL).toBe('cancelled');
    await section(a, 'Recent').getByText('2', { exact: true }).waitFor();

    await section(a, 'Recent').getByRole('button', { name: 'Clear completed' }).click();
    await section(a, 'Recent').waitFor({ state: 'detached' });
    await row(a, 'old.iso').waitFor();
    expect(await a.page.getByRole('listitem', { name: 'done.txt' }).count()).toBe(0);
  } finally {
    await a.close();
  }
});

test('a transfer of a background session names the session with "(background)"', async () => {
  const { a, files } = await openPage();
  try {
    const sid = await openConnected(a, 'dev-2', 'Build server');
    files.host(sid).autoAck = false;
    files.local.writeFile(`${LOCAL_HOME}/big.bin`, new Uint8Array(2048));
    await a.store('transferStore', 'startUpload', sid, `${LOCAL_HOME}/big.bin`, '/home/host/big.bin', 'big.bin', 2048, 1);
    await row(a, 'big.bin').getByText('→ Build server · /home/tester/big.bin').waitFor(POLL);
    await a.store('sessionStore', 'runInBackground', sid);
    await row(a, 'big.bin').getByText('→ Build server (background) · /home/tester/big.bin').waitFor(POLL);
  } finally {
    await a.close();
  }
});
