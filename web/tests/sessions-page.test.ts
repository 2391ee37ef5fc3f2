// The sessions page: its two faces and the recent list, the code dialog, tabs and keyboard tab
// switching, the toolbar's menus and buttons with the host-control commands they send, the
// screenshot, fullscreen and keyboard capture, the connection panel, the control and admission
// prompts, and ending a session whose transfers are still running.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Answer } from './support/fake-bridge';
import { FakeHostFiles, LOCAL_HOME } from './support/fake-host-files';
import { pauseClock, TestApp, type AppPage, type OpenOptions } from './support/app';
import { openConnected, sessionRecord, storeField, waitForSessionListeners } from './support/sessions';

let app: TestApp;
beforeAll(async () => {
  app = await TestApp.start();
});
afterAll(async () => {
  await app?.close();
});

const ORG = 'org-1';
const RECENT = `/api/v1/orgs/${ORG}/sessions/recent`;
const PICK = '/api/v1/relays/pick';
const WAIT = { timeout: 10_000 };

/** The sessions page, signed in with an active organisation whose recent list is `recent`. */
async function sessionsPage(options: Partial<OpenOptions> & { recent?: unknown[] } = {}): Promise<AppPage> {
  const { recent = [], ...rest } = options;
  const a = await app.open({ path: null, signedIn: true, storage: { 'pv-admin-active-org': ORG }, ...rest });
  a.conductor.on('GET', '/api/v1/orgs', { body: [{ id: ORG, name: 'Acme' }] });
  a.conductor.on('GET', `/api/v1/orgs/${ORG}/me/permissions`, { body: { permissions: [] } });
  a.conductor.on('GET', RECENT, { body: recent });
  await a.page.goto(app.origin + '/app/sessions');
  await waitForSessionListeners(a);
  // With the page clock, time stands still until the test moves it (a busy machine adds nothing).
  if (rest.clock) await pauseClock(a.page);
  return a;
}

/** Host-control commands sent for `id`, as the records the host receives. */
function commands(a: AppPage, id: string): Record<string, unknown>[] {
  return a.bridge
    .callsOf('multi_host_control')
    .filter((c) => (c.args as { sessionId: string }).sessionId === id)
    .map((c) => (c.args as { cmd: Record<string, unknown> }).cmd);
}

/** Key events sent for `id`, as "Code↓" / "Code↑" with the held modifiers. */
function keysSent(a: AppPage, id: string): string[] {
  return a.bridge
    .callsOf('multi_send_input')
    .filter((c) => (c.args as { sessionId: string }).sessionId === id)
    .map((c) => (c.args as { event: Record<string, unknown> }).event)
    .filter((e) => e.kind === 'Key')
    .map((e) => {
      const mods = Object.entries(e.mods as Record<string, boolean>)
        .filter(([, v]) => v)
        .map(([k]) => k);
      return `${String(e.key)}${e.pressed ? '↓' : '↑'}${mods.length ? `[${mods.join(',')}]` : ''}`;
    });
}

const button = (a: AppPage, name: string | RegExp) => a.page.getByRole('button', { name, exact: typeof name === 'string' });
const tabs = (a: AppPage) => a.page.getByRole('tab');
const subtitle = (a: AppPage) => a.page.getByText(/^\d+ open$/);

/** A menu entry by its own label (tags and current values after it are not part of the match). */
function menuEntry(a: AppPage, label: string) {
  return a.page.locator('[role^="menuitem"]').filter({ has: a.page.getByText(label, { exact: true }) }).last();
}

/** Opens a toolbar menu and walks its submenus to the last label, which it chooses. */
async function menuPick(a: AppPage, menu: string, ...path: string[]): Promise<void> {
  await button(a, menu).click();
  for (const [i, label] of path.entries()) {
    const entry = menuEntry(a, label);
    await entry.waitFor();
    if (i < path.length - 1) await entry.hover();
    else await entry.click();
  }
  await expect.poll(() => a.page.getByRole('menu').count(), WAIT).toBe(0);
}

describe('faces and the recent list', () => {
  const rows = [
    {
      session_id: 'r1',
      device_id: 'd-on',
      device_display_name: 'Office PC',
      device_public_id: '111222333',
      device_is_online: true,
      host_id_display: '111 222 333',
      viewer_email: 'ann@example.com',
      pairing_mode: 'ticket',
      bytes_forwarded: 1024,
      duration_ms: 3_600_000,
      ended_at: new Date(Date.now() - 5 * 60_000).toISOString()
    },
    {
      session_id: 'r2',
      device_id: 'd-off',
      device_display_name: 'Lab',
      device_is_online: false,
      pairing_mode: 'ticket',
      bytes_forwarded: 1023,
      duration_ms: 999,
      ended_at: 'not a time'
    },
    {
      session_id: 'r3',
      host_id_raw: '987654321',
      host_id_display: '987 654 321',
      pairing_mode: 'code',
      bytes_forwarded: 1_073_741_824,
      duration_ms: null,
      ended_at: new Date().toISOString()
    },
    { session_id: 'r4', pairing_mode: 'ticket', bytes_forwarded: 0, duration_ms: 59_999, ended_at: 'x' }
  ];

  test('with no tab: the empty state and the recent sessions with their formats, buttons and reconnects', async () => {
    const a = await sessionsPage({ recent: rows });
    try {
      await expect.poll(() => a.page.getByText('No active sessions.').isVisible(), WAIT).toBe(true);
      expect(await a.page.getByText('Pick a device on the Devices page and click Connect.').isVisible()).toBe(true);
      expect(await subtitle(a).textContent()).toBe('0 open');
      const table = a.page.getByRole('table', { name: 'Recent sessions' });
      await expect.poll(() => table.getByRole('row').count(), WAIT).toBe(5);
      const cells = async (i: number) => (await table.getByRole('row').nth(i).getByRole('cell').allInnerTexts()).map((s) => s.trim());
      expect(await cells(1)).toEqual(['Office PC', '111 222 333', 'ann@example.com', 'TICKET', '1.0 KB', '1h 0m', '5m ago', 'Connect']);
      expect(await cells(2)).toEqual(['Lab', '—', '—', 'TICKET', '1023 B', '<1s', 'not a time', 'Connect']);
      expect(await cells(3)).toEqual(['Anonymous host', '987 654 321', '—', 'CODE', '1.00 GB', '—', 'just now', 'Connect']);
      expect(await cells(4)).toEqual(['—', '—', '—', 'TICKET', '0 B', '59s', 'x', 'Connect']);

      const connectOf = (i: number) => table.getByRole('row').nth(i).getByRole('button');
      expect([await connectOf(1).getAttribute('title'), await connectOf(1).isEnabled()]).toEqual(['Reconnect', true]);
      expect([await connectOf(2).getAttribute('title'), await connectOf(2).isEnabled()]).toEqual(['Device is offline', false]);
      expect([await connectOf(3).getAttribute('title'), await connectOf(3).isEnabled()]).toEqual([
        'Reconnect (re-enter password)',
        true
      ]);
      expect(await connectOf(4).isEnabled()).toBe(false);

      // A code session: the code dialog with the code filled in and no password.
      await connectOf(3).click();
      const dialog = a.page.getByRole('dialog', { name: 'Connect by code' });
      expect(await dialog.getByLabel('Session ID').inputValue()).toBe('987654321');
      expect(await dialog.getByLabel('Password').inputValue()).toBe('');
      await dialog.getByRole('button', { name: 'Cancel' }).click();

      // A device: a ticket session of the active organisation.
      await connectOf(1).click();
      const open = await a.bridge.waitForCall('multi_open');
      expect(open.args).toMatchObject({
        targetDeviceId: 'd-on',
        targetLabel: 'Office PC',
        args: { mode: 'ticket', org_id: ORG, device_id: 'd-on' }
      });
      await expect.poll(() => a.page.getByText('No active sessions.').count(), WAIT).toBe(0);
    } finally {
      await a.close();
    }
  });

  test('a failed recent list shows its error; an empty one says so', async () => {
    const a = await sessionsPage();
    try {
      await expect.poll(() => a.page.getByText('No previous sessions in this org yet.').isVisible(), WAIT).toBe(true);
    } finally {
      await a.close();
    }
    const b = await app.open({ path: null, signedIn: true, storage: { 'pv-admin-active-org': ORG } });
    try {
      b.conductor.on('GET', '/api/v1/orgs', { body: [{ id: ORG, name: 'Acme' }] });
      b.conductor.on('GET', RECENT, { status: 500, body: { error: 'recent list unavailable' } });
      await b.page.goto(app.origin + '/app/sessions');
      await expect.poll(() => b.page.getByRole('alert').filter({ hasText: 'recent list unavailable' }).count(), WAIT).toBe(1);
      expect(await b.page.getByRole('table', { name: 'Recent sessions' }).count()).toBe(0);
    } finally {
      await b.close();
    }
  });

  test('sessions in the background have no tab: one foreground session shows no strip and 1 open; none shows the empty state', async () => {
    const a = await sessionsPage();
    try {
      const bg = await openConnected(a, 'b1', 'Backup server');
      const fg = await openConnected(a, 'b2', 'Desk');
      await expect.poll(() => tabs(a).count(), WAIT).toBe(2);
      await a.store('sessionStore', 'runInBackground', bg);
      await expect.poll(() => subtitle(a).textContent(), WAIT).toBe('1 open');
      expect(await tabs(a).count()).toBe(0);
      expect(await a.page.getByTestId('toolbar-label').textContent()).toBe('Desk');
      await a.store('sessionStore', 'runInBackground', fg);
      await expect.poll(() => a.page.getByText('No active sessions.').isVisible(), WAIT).toBe(true);
      expect(await subtitle(a).textContent()).toBe('0 open');
    } finally {
      await a.close();
    }
  });
});

describe('connect by code', () => {
  test('nine digits are required; the dialog keeps what was typed; a good code connects with its label; a refused pick raises the connect error', async () => {
    const a = await sessionsPage();
    try {
      await button(a, 'Connect by code').click();
      const dialog = a.page.getByRole('dialog', { name: 'Connect by code' });
      const code = dialog.getByLabel('Session ID');
      const password = dialog.getByLabel('Password');
      const connect = dialog.getByRole('button', { name: 'Connect' });
      expect(await connect.isEnabled()).toBe(false);
      await code.fill('123-456-78');
      await password.fill(' secret ');
      await connect.click();
      await expect.poll(() => dialog.getByRole('alert').textContent(), WAIT).toContain('Session code must be 9 digits.');

      // Closed and opened again: as it was left.
      await a.page.keyboard.press('Escape');
      await expect.poll(() => dialog.count(), WAIT).toBe(0);
      await button(a, 'Connect by code').click();
      expect(await code.inputValue()).toBe('123-456-78');
      expect(await dialog.getByRole('alert').textContent()).toContain('Session code must be 9 digits.');

      a.conductor.on('GET', PICK, { body: { relay_addr: 'relay.example:4433', relay: null } });
      await code.fill('123 456 789');
      await password.press('Enter');
      await expect.poll(() => dialog.count(), WAIT).toBe(0);
      const open = await a.bridge.waitForCall('multi_open');
      await a.bridge.session((open.args as { sessionId: string }).sessionId).connect();
      expect(open.args).toMatchObject({
        targetLabel: 'Code 123 456 789',
        args: { mode: 'code', code: '123456789', password: 'secret', relay_addr: 'relay.example:4433' }
      });
      await button(a, 'Connect by code').click();
      expect([await code.inputValue(), await password.inputValue()]).toEqual(['', '']);

      a.conductor.on('GET', PICK, { status: 503, body: { error: 'no relay available' } });
      await code.fill('555666777');
      await password.fill('pw');
      await connect.click();
      await expect
        .poll(() => storeField(a, 'connectError'), WAIT)
        .toEqual({ label: 'Code 555 666 777', message: 'no relay available' });
    } finally {
      await a.close();
    }
  });
});

describe('tabs', () => {
  test('three sessions: clicking a tab, Ctrl+] and Ctrl+[ / Ctrl+Tab wrap, and the switching keys never reach a host', async () => {
    const a = await sessionsPage();
    try {
      const ids = [await openConnected(a, 't1', 'One'), await openConnected(a, 't2', 'Two'), await openConnected(a, 't3', 'Three')];
      await expect.poll(() => tabs(a).allInnerTexts(), WAIT).toEqual(['RELAY\nOne', 'RELAY\nTwo', 'RELAY\nThree']);
      expect(await storeField(a, 'activeId')).toBe(ids[2]);
      const before = a.bridge.callsOf('multi_send_input').length;

      await a.page.keyboard.press('Control+BracketRight');
      await expect.poll(() => storeField(a, 'activeId'), WAIT).toBe(ids[0]);
      await a.page.keyboard.press('Control+BracketLeft');
      await expect.poll(() => storeField(a, 'activeId'), WAIT).toBe(ids[2]);
      await a.page.keyboard.press('Control+Tab');
      await expect.poll(() => storeField(a, 'activeId'), WAIT).toBe(ids[0]);
      await a.page.keyboard.press('Control+Shift+Tab');
      await expect.poll(() => storeField(a, 'activeId'), WAIT).toBe(ids[2]);
      await a.page.keyboard.press('Meta+BracketRight');
      await expect.poll(() => storeField(a, 'activeId'), WAIT).toBe(ids[0]);

      // The hosts saw the modifiers at most, never the switching keys.
      const sent = a.bridge
        .callsOf('multi_send_input')
        .slice(before)
        .map((c) => (c.args as { event: { key?: string } }).event.key);
      expect(sent.filter((k) => k === 'BracketRight' || k === 'BracketLeft' || k === 'Tab')).toEqual([]);
      // A plain key still goes to the active host.
      await a.page.keyboard.press('Control+KeyK');
      await expect.poll(() => keysSent(a, ids[0]!).filter((k) => k.startsWith('KeyK')), WAIT).toEqual(['KeyK↓[ctrl]', 'KeyK↑[ctrl]']);

      await tabs(a).nth(1).click();
      await expect.poll(() => storeField(a, 'activeId'), WAIT).toBe(ids[1]);
      expect(await tabs(a).nth(1).getAttribute('aria-selected')).toBe('true');

      // The close control ends its own session without activating it.
      await tabs(a).nth(2).getByRole('button', { name: 'Close session' }).click();
      await a.bridge.waitForCall('multi_close', (args) => args.sessionId === ids[2]);
      expect(await storeField(a, 'activeId')).toBe(ids[1]);
      await tabs(a).nth(0).getByRole('button', { name: 'Close session' }).focus();
      await a.page.keyboard.press('Enter');
      await a.bridge.waitForCall('multi_close', (args) => args.sessionId === ids[0]);
      await expect.poll(() => tabs(a).count(), WAIT).toBe(0);
    } finally {
      await a.close();
    }
  });

  test('leaving the page and coming back asks the active host for a keyframe; a hidden page coming back does too', async () => {
    const a = await sessionsPage();
    try {
      const id = await openConnected(a, 'k1', 'Keyframes');
      await expect.poll(() => a.page.locator(`[data-session-id="${id}"] canvas`).count(), WAIT).toBe(1);
      const keyframes = () => commands(a, id).filter((c) => c.kind === 'force_keyframe').length;
      const start = keyframes();
      await a.store('router', 'goto', '/app/devices');
      await a.waitForPath('/app/devices');
      await a.store('router', 'goto', '/app/sessions');
      await a.waitForPath('/app/sessions');
      await expect.poll(keyframes, WAIT).toBeGreaterThan(start);
      const afterReturn = keyframes();
      await a.page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
      await expect.poll(keyframes, WAIT).toBe(afterReturn + 1);
    } finally {
      await a.close();
    }
  });

  test('the last session closing refreshes the recent list; on a Windows viewer it also leaves the page fullscreen', async () => {
    const a = await sessionsPage({
      userAgent: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120 Safari/537.36',
      answers: {
        'plugin:window|is_fullscreen': { result: false },
        'plugin:window|is_maximized': { result: false },
        'plugin:window|set_fullscreen': { result: null }
      }
    });
    try {
      const id = await openConnected(a, 'l1', 'Last');
      await button(a, 'Fullscreen').click();
      await a.bridge.waitForCall('plugin:window|set_fullscreen', (args) => args.value === true);
      const recentBefore = a.conductor.requests.filter((r) => r.path === RECENT).length;
      await a.store('sessionStore', 'close', id);
      await a.bridge.waitForCall('plugin:window|set_fullscreen', (args) => args.value === false);
      await expect.poll(() => a.conductor.requests.filter((r) => r.path === RECENT).length, WAIT).toBe(recentBefore + 1);
      await expect.poll(() => a.page.getByText('No active sessions.').isVisible(), WAIT).toBe(true);
    } finally {
      await a.close();
    }
  });
});

/** Sends a host event of `name` for session `id`. */
const hostEvent = (a: AppPage, name: string, id: string, payload: Record<string, unknown> = {}) =>
  a.bridge.emit(name, { session_id: id, ...payload });

describe('toolbar and menus', () => {
  test('menu entries send their host-control commands and key sequences; check marks follow the record', async () => {
    const a = await sessionsPage();
    try {
      const id = await openConnected(a, 'm1', 'Windows box');
      await menuPick(a, 'Actions', 'Send Ctrl+Alt+Del');
      await menuPick(a, 'Actions', 'Disable remote input');
      await menuPick(a, 'Actions', 'Send keys', 'Close window (Alt+F4)');
      await menuPick(a, 'Actions', 'Send keys', 'Function keys', 'F5');
      await menuPick(a, 'View', 'Capture res', '960 × 540');
      await menuPick(a, 'View', 'Quality', 'Medium');
      await menuPick(a, 'Tools', 'Network', 'Wi-Fi settings');
      await expect
        .poll(() => commands(a, id).filter((c) => c.kind !== 'force_keyframe'), WAIT)
        .toEqual([
          { kind: 'send_ctrl_alt_del' },
          { kind: 'set_input_disabled', disabled: true },
          { kind: 'set_capture_scale', width: 960, height: 540 },
          { kind: 'set_quality', quality: 'medium' },
          { kind: 'open_system_panel', panel: 'wifi_settings' }
        ]);
      await expect.poll(() => keysSent(a, id), WAIT).toEqual(['AltLeft↓[alt]', 'F4↓[alt]', 'F4↑[alt]', 'AltLeft↑', 'F5↓', 'F5↑']);

      // The record changed at once: the toggle is checked and the next pick sends the opposite.
      await button(a, 'Actions').click();
      expect(await menuEntry(a, 'Disable remote input').getAttribute('aria-checked')).toBe('true');
      await a.page.keyboard.press('Escape');
      await menuPick(a, 'Actions', 'Disable remote input');
      await menuPick(a, 'View', 'Capture res', 'Native (no scale)');
      await expect.poll(() => commands(a, id).slice(-2), WAIT).toEqual([
        { kind: 'set_input_disabled', disabled: false },
        { kind: 'set_capture_scale', width: 0, height: 0 }
      ]);
      await button(a, 'View').click();
      expect(await menuEntry(a, 'Capture res').innerText()).toContain('native');
      await a.page.keyboard.press('Escape');
    } finally {
      await a.close();
    }
  });

  test('Log off, Reboot and Shut down ask first, naming the host and the action; Cancel sends nothing, confirming sends once', async () => {
    const a = await sessionsPage();
    try {
      const id = await openConnected(a, 'm1', 'Windows box');
      const dialog = a.page.getByRole('dialog');
      const cases = [
        ['Log off user', 'Log off the user signed in on Windows box?', { kind: 'logoff_active_session' }],
        ['Reboot', 'Reboot Windows box?', { kind: 'reboot' }],
        ['Shut down', 'Shut down Windows box?', { kind: 'shutdown' }]
      ] as const;
      const sent = () => commands(a, id).filter((c) => c.kind !== 'force_keyframe');
      for (const [label, question, cmd] of cases) {
        const before = sent().length;
        await menuPick(a, 'Actions', label);
        await expect.poll(() => dialog.innerText(), WAIT).toContain(question);
        await dialog.getByRole('button', { name: 'Cancel', exact: true }).click();
        await expect.poll(() => dialog.count(), WAIT).toBe(0);
        expect(sent().slice(before)).toEqual([]);

        await menuPick(a, 'Actions', label);
        await dialog.getByRole('button', { name: label, exact: true }).click();
        await expect.poll(() => sent().slice(before), WAIT).toEqual([cmd]);
        await expect.poll(() => dialog.count(), WAIT).toBe(0);
        // Nothing more comes of the one confirmation.
        await new Promise((r) => setTimeout(r, 200));
        expect(sent().slice(before)).toEqual([cmd]);
      }
    } finally {
      await a.close();
    }
  });

  test('menus by host: macOS keys and tools without Ctrl+Alt+Del or privacy mode; a Core edition without Wi-Fi loses those tools; policy entries are disabled', async () => {
    const a = await sessionsPage();
    try {
      const id = await openConnected(a, 'm2', 'Mac');
      await hostEvent(a, 'multi-encoder-event', id, { backend: 'h264_videotoolbox', hardware: true });
      await button(a, 'Actions').click();
      await menuEntry(a, 'Send keys').hover();
      await menuEntry(a, 'Spotlight (Cmd+Space)').waitFor();
      const labels = await a.page.locator('[role^="menuitem"]').allInnerTexts();
      expect(labels.some((l) => l.includes('Send Ctrl+Alt+Del'))).toBe(false);
      expect(labels.some((l) => l.includes('Privacy mode'))).toBe(false);
      expect(labels.some((l) => l.includes('Windows key'))).toBe(false);
      expect(labels.some((l) => l.includes('App Switcher (Cmd+Tab)'))).toBe(true);
      await a.page.keyboard.press('Escape');
      await a.page.keyboard.press('Escape');
      await button(a, 'Tools').click();
      expect((await a.page.getByRole('menu').last().getByRole('menuitem').allInnerTexts()).map((s) => s.trim())).toEqual([
        'System Settings',
        'Utilities'
      ]);
      await a.page.keyboard.press('Escape');

      const win = await openConnected(a, 'm3', 'Server');
      await hostEvent(a, 'multi-host-info-event', win, { os: 'windows', version: '10', build: 20348, edition: 'Core', has_wifi: false });
      await a.page.evaluate(
        ([sid]) =>
          (window as unknown as { __PV_TEST_HOOKS__: { sessionStore: { applyLifecycle(p: unknown): void } } }).__PV_TEST_HOOKS__.sessionStore.applyLifecycle({
            session_id: sid,
            status: 'connected',
            effective_policy: { allow_input_blocking: false, allow_clipboard: false }
          }),
        [win]
      );
      await expect.poll(async () => (await sessionRecord(a, win))?.hostEdition, WAIT).toBe('Core');
      await button(a, 'Tools').click();
      const categories = (await a.page.getByRole('menu').last().getByRole('menuitem').allInnerTexts()).map((s) => s.trim());
      expect(categories).toEqual(['Display', 'Network', 'System', 'Management consoles', 'Apps & updates']);
      await menuEntry(a, 'Network').hover();
      await menuEntry(a, 'Network connections').waitFor();
      expect(await menuEntry(a, 'Wi-Fi settings').count()).toBe(0);
      await a.page.keyboard.press('Escape');
      await a.page.keyboard.press('Escape');

      await button(a, 'Actions').click();
      const blocked = menuEntry(a, 'Disable remote input');
      expect(await blocked.getAttribute('aria-disabled')).toBe('true');
      expect(await blocked.getAttribute('title')).toBe(
        'Disabled by host policy — the administrator has turned input blocking off for this device.'
      );
      expect(await blocked.textContent()).toContain('Policy');
      await a.page.keyboard.press('Escape');
      await button(a, 'View').click();
      expect(await menuEntry(a, 'Clipboard sync off').getAttribute('aria-disabled')).toBe('true');
      await a.page.keyboard.press('Escape');
    } finally {
      await a.close();
    }
  });

  test('a refused host control shows its error until an answer without one; controls wait for the connection', async () => {
    const a = await sessionsPage({ answers: { multi_host_control: { reject: 'host is not reachable' } } });
    try {
      const id = await openConnected(a, 'e1', 'Flaky');
      await menuPick(a, 'View', 'Refresh display');
      await expect.poll(() => a.page.getByRole('alert').filter({ hasText: 'host is not reachable' }).count(), WAIT).toBe(1);
      await hostEvent(a, 'multi-host-control-event', id, { error: null });
      await expect.poll(() => a.page.getByRole('alert').filter({ hasText: 'host is not reachable' }).count(), WAIT).toBe(0);

      // Files opens the file transfer dialog.
      await button(a, /^Files/).click();
      await expect.poll(() => a.page.getByRole('dialog').count(), WAIT).toBe(1);
      await a.page.getByRole('dialog').getByRole('button', { name: 'Close', exact: true }).last().click();
      await expect.poll(() => a.page.getByRole('dialog').count(), WAIT).toBe(0);

      // Muting is local: the record changes and nothing goes to the host.
      const sentBefore = commands(a, id).length;
      await button(a, 'Mute host audio').click();
      await expect.poll(async () => (await sessionRecord(a, id))?.audioMuted, WAIT).toBe(true);
      await button(a, 'Unmute host audio').click();
      await expect.poll(async () => (await sessionRecord(a, id))?.audioMuted, WAIT).toBe(false);
      expect(commands(a, id).length).toBe(sentBefore);

      // File transfer turned off by policy: no way to open the dialog, and the reason as its tooltip.
      await a.bridge.session(id).lifecycle('connected', { effective_policy: { allow_file_transfer: false } });
      await expect.poll(() => button(a, /^Files/).getAttribute('title'), WAIT).toBe(
        'File transfer disabled by host policy — the administrator has turned file transfer off for this device.'
      );
      expect(await button(a, /^Files/).isEnabled()).toBe(false);

      await a.bridge.session(id).reconnecting(30);
      await expect.poll(() => button(a, 'Actions').isEnabled(), WAIT).toBe(false);
      const enabled = async (name: string) => button(a, name).isEnabled();
      expect(await enabled('View')).toBe(false);
      expect(await enabled('Tools')).toBe(false);
      expect(await button(a, /^Files/).isEnabled()).toBe(false);
      expect(await enabled('Screenshot')).toBe(false);
      expect(await enabled('Capture keyboard (send all shortcuts to host)')).toBe(false);
      expect(await enabled('Mute host audio')).toBe(false);
      expect(await enabled('Connection info')).toBe(true);
      expect(await enabled('Fullscreen')).toBe(true);
      expect(await enabled('End session')).toBe(true);
    } finally {
      await a.close();
    }
  });

  test('the screenshot is saved through the save dialog under a name from the label and the UTC time; a cancel writes nothing; without the dialog it downloads', async () => {
    const answers: Record<string, Answer> = {
      'plugin:dialog|save': { result: '/home/ann/shot.png' },
      'plugin:fs|write_file': { result: null }
    };
    const a = await sessionsPage({ clock: true, answers });
    try {
      await a.page.clock.setFixedTime(new Date('2026-03-01T14:05:09.250Z'));
      const id = await openConnected(a, 's1', 'Code 123 456 789');
      await a.page.evaluate((sid) => {
        const store = (window as unknown as { __PV_TEST_HOOKS__: { sessionStore: { registerScreenshotter(id: string, f: () => unknown): void } } })
          .__PV_TEST_HOOKS__.sessionStore;
        store.registerScreenshotter(sid, () => new Blob([new Uint8Array([0x89, 0x50, 0x4e, 0x47])], { type: 'image/png' }));
      }, id);
      await button(a, 'Screenshot').click();
      const save = await a.bridge.waitForCall('plugin:dialog|save');
      expect(save.args).toEqual({
        options: {
          defaultPath: 'pellwick-Code_123_456_789-2026-03-01T14-05-09.png',
          title: 'Save screenshot',
          filters: [{ name: 'PNG', extensions: ['png'] }]
        }
      });
      const write = await a.bridge.waitForCall('plugin:fs|write_file');
      expect(write.args).toEqual({ __bytes: [0x89, 0x50, 0x4e, 0x47] });
      expect(write.headers).toMatchObject({ path: '/home/ann/shot.png' });

      a.bridge.answer('plugin:dialog|save', { result: null });
      await button(a, 'Screenshot').click();
      await expect.poll(() => a.bridge.callsOf('plugin:dialog|save').length, WAIT).toBe(2);
      expect(a.bridge.callsOf('plugin:fs|write_file').length).toBe(1);

      a.bridge.answer('plugin:dialog|save', { reject: 'no dialog here' });
      const download = a.page.waitForEvent('download');
      await button(a, 'Screenshot').click();
      expect((await download).suggestedFilename()).toBe('pellwick-Code_123_456_789-2026-03-01T14-05-09.png');
    } finally {
      await a.close();
    }
  });

  test('page fullscreen takes the window and puts a maximised window back; a window already fullscreen stays so', async () => {
    const answers: Record<string, Answer> = {
      'plugin:window|is_fullscreen': { result: false },
      'plugin:window|is_maximized': { result: true },
      'plugin:window|set_fullscreen': { result: null },
      'plugin:window|maximize': { result: null }
    };
    const a = await sessionsPage({ answers });
    try {
      await openConnected(a, 'f1', 'Full');
      const windowCalls = () =>
        a.bridge.calls
          .filter((c) => c.cmd.startsWith('plugin:window|'))
          .map((c) => `${c.cmd.slice(14)}${(c.args as { value?: boolean }).value === undefined ? '' : `:${String((c.args as { value?: boolean }).value)}`}`);
      await button(a, 'Fullscreen').click();
      await expect.poll(windowCalls, WAIT).toEqual(['is_fullscreen', 'is_maximized', 'set_fullscreen:true']);
      expect(await a.page.getByTestId('session-view').getAttribute('data-fullscreen')).toBe('true');
      await button(a, 'Exit fullscreen').click();
      await expect.poll(windowCalls, WAIT).toEqual(['is_fullscreen', 'is_maximized', 'set_fullscreen:true', 'set_fullscreen:false', 'maximize']);

      a.bridge.answer('plugin:window|is_fullscreen', { result: true });
      const before = windowCalls().length;
      await button(a, 'Fullscreen').click();
      await expect.poll(() => windowCalls().slice(before), WAIT).toEqual(['is_fullscreen']);
      await button(a, 'Exit fullscreen').click();
      await expect.poll(() => a.page.getByTestId('session-view').getAttribute('data-fullscreen'), WAIT).toBe('false');
      expect(windowCalls().slice(before)).toEqual(['is_fullscreen']);
    } finally {
      await a.close();
    }
  });

  test('keyboard capture shows its banner for 3 s; a refused capture shows the reason for 7 s', async () => {
    const a = await sessionsPage({ clock: true });
    try {
      await openConnected(a, 'c1', 'Keys');
      const banner = a.page.getByText('Keyboard captured — all shortcuts go to the host.', { exact: false });
      await button(a, 'Capture keyboard (send all shortcuts to host)').click();
      await expect.poll(() => banner.count(), WAIT).toBe(1);
      expect(await storeField(a, 'keyboardCapture')).toBe(true);
      await a.page.clock.runFor(2900);
      expect(await banner.count()).toBe(1);
      await a.page.clock.runFor(200);
      await expect.poll(() => banner.count(), WAIT).toBe(0);
      await button(a, 'Keyboard captured — click to release').click();
      await expect.poll(() => storeField(a, 'keyboardCapture'), WAIT).toBe(false);

      await a.page.evaluate(() => {
        document.documentElement.requestFullscreen = () => Promise.reject(new Error('not allowed'));
      });
      await button(a, 'Capture keyboard (send all shortcuts to host)').click();
      const error = a.page.getByRole('alert').filter({ hasText: "Couldn't enter fullscreen, which is required to capture keys: not allowed" });
      await expect.poll(() => error.count(), WAIT).toBe(1);
      await a.page.clock.runFor(6900);
      expect(await error.count()).toBe(1);
      await a.page.clock.runFor(200);
      await expect.poll(() => error.count(), WAIT).toBe(0);
    } finally {
      await a.close();
    }
  });
});

describe('fullscreen and keyboard capture together', () => {
  test('outside a window shell the page fullscreen uses the document; capture begun there leaves it fullscreen on release', async () => {
    const a = await sessionsPage();
    try {
      await openConnected(a, 'd1', 'Doc');
      const inFullscreen = () => a.page.evaluate(() => document.fullscreenElement !== null);
      // The fake bridge knows no window commands: the window shell fails and the document is used.
      await button(a, 'Fullscreen').click();
      await expect.poll(inFullscreen, WAIT).toBe(true);
      await button(a, 'Capture keyboard (send all shortcuts to host)').click();
      await expect.poll(() => storeField(a, 'keyboardCapture'), WAIT).toBe(true);
      await button(a, 'Keyboard captured — click to release').click();
      await expect.poll(() => storeField(a, 'keyboardCapture'), WAIT).toBe(false);
      expect(await inFullscreen()).toBe(true);
      // Leaving fullscreen by other means turns the page fullscreen off too.
      await a.page.evaluate(() => document.exitFullscreen());
      await expect.poll(() => a.page.getByTestId('session-view').getAttribute('data-fullscreen'), WAIT).toBe('false');
    } finally {
      await a.close();
    }
  });
});

describe('connection panel', () => {
  test('rows and their formats, the bandwidth meter per tick and after a tab switch, and its place below the tabs', async () => {
    const a = await sessionsPage({ clock: true });
    try {
      const id = await openConnected(a, 'p1', 'Panel host');
      await hostEvent(a, 'multi-netstats-event', id, { rtt_ms: 12.6, loss_pct: 0.05 });
      await hostEvent(a, 'multi-encoder-event', id, { backend: 'h264_nvenc', hardware: true });
      await button(a, 'Connection info').click();
      const panel = a.page.getByRole('region', { name: 'Connection' });
      const rows = async () => {
        const terms = await panel.locator('dt').allInnerTexts();
        const values = await panel.locator('dd').allInnerTexts();
        return Object.fromEntries(terms.map((term, i) => [term, values[i]]));
      };
      await expect.poll(async () => (await rows()).Latency, WAIT).toBe('13 ms');
      const first = await rows();
      expect(first).toMatchObject({
        Path: 'Relay',
        Relay: 'Prague 1',
        Region: 'eu-central',
        'Device ID': 'pub-p1',
        Status: 'Connected',
        'Data transferred': '0 B',
        Bandwidth: '0.0 Mbps',
        Encoder: 'Hardware (h264_nvenc)'
      });
      expect(first).not.toHaveProperty('Frames');
      expect(first).not.toHaveProperty('Decoder');

      await hostEvent(a, 'multi-netstats-event', id, { rtt_ms: 12.6, loss_pct: 0.1 });
      await expect.poll(async () => (await rows()).Latency, WAIT).toBe('13 ms · 0.1% loss');

      await a.page.clock.runFor(1000);
      await a.store('sessionStore', 'applyFrameCount', id, 30, 10_000_000);
      await a.page.clock.runFor(1000);
      await expect.poll(async () => (await rows()).Bandwidth, WAIT).toBe('80.0 Mbps');
      expect(await rows()).toMatchObject({ Frames: '30', 'Data transferred': '9.5 MB' });
      await a.store('sessionStore', 'applyFrameCount', id, 31, 5_000_000);
      await a.page.clock.runFor(1000);
      await expect.poll(async () => (await rows()).Bandwidth, WAIT).toBe('0.0 Mbps');

      expect(await panel.getAttribute('data-below-tabs')).toBe('false');
      const other = await openConnected(a, 'p2', 'Other');
      await a.store('sessionStore', 'applyFrameCount', other, 1, 1_000_000);
      await a.page.clock.runFor(1000);
      await expect.poll(async () => (await rows())['Device ID'], WAIT).toBe('pub-p2');
      expect(await panel.getAttribute('data-below-tabs')).toBe('true');
      await a.store('sessionStore', 'applyFrameCount', other, 2, 2_000_000);
      await a.page.clock.runFor(1000);
      await expect.poll(async () => (await rows()).Bandwidth, WAIT).toBe('8.0 Mbps');

      await panel.getByRole('button', { name: 'Close' }).click();
      await expect.poll(() => panel.count(), WAIT).toBe(0);
    } finally {
      await a.close();
    }
  });
});

describe('control, admission and idle prompts', () => {
  test('control: the badge, Take control while pending, a request of an inactive tab waiting for it, Grant and Deny', async () => {
    const a = await sessionsPage();
    try {
      const shared = await openConnected(a, 'x1', 'Shared');
      const single = await openConnected(a, 'x2', 'Single');
      await hostEvent(a, 'multi-control-state-event', single, { has_control: true, multi_viewer: false });
      await hostEvent(a, 'multi-control-state-event', shared, { has_control: false, controller_name: 'Bob', multi_viewer: true });
      await hostEvent(a, 'multi-control-request-event', shared, { requester_id: 7 });
      // The request belongs to the tab behind: nothing shows yet, nor a badge for a lone viewer.
      await expect.poll(async () => (await sessionRecord(a, shared))?.pendingControlRequest, WAIT).toEqual({ id: 7, name: null });
      expect(await a.page.getByRole('alertdialog').count()).toBe(0);
      expect(await button(a, 'Take control').count()).toBe(0);
      expect(await a.page.getByText('You have control').count()).toBe(0);

      await tabs(a).nth(0).click();
      const prompt = a.page.getByRole('alertdialog', { name: 'Viewer 7 wants control' });
      await expect.poll(() => prompt.count(), WAIT).toBe(1);
      expect(await button(a, 'Take control').getAttribute('title')).toBe('Bob has control — request it from them');
      await prompt.getByRole('button', { name: 'Grant' }).click();
      await expect.poll(() => prompt.count(), WAIT).toBe(0);
      await hostEvent(a, 'multi-control-request-event', shared, { requester_id: 9, requester_name: 'Eve' });
      await a.page.getByRole('alertdialog', { name: 'Eve wants control' }).getByRole('button', { name: 'Deny' }).click();

      await button(a, 'Take control').click();
      await expect.poll(() => button(a, 'Requesting…').isDisabled(), WAIT).toBe(true);
      await hostEvent(a, 'multi-control-state-event', shared, { has_control: true, multi_viewer: true });
      await expect.poll(() => a.page.getByText('You have control').count(), WAIT).toBe(1);
      expect(commands(a, shared).filter((c) => c.kind !== 'force_keyframe' && c.kind !== 'set_quality' && c.kind !== 'set_paused')).toEqual([
        { kind: 'grant_control', viewer_id: 7 },
        { kind: 'deny_control', viewer_id: 9 },
        { kind: 'request_control' }
      ]);
    } finally {
      await a.close();
    }
  });

  test('admission: the oldest of three waiting with +2 more, then the next with +1 more; each answer goes to its viewer', async () => {
    const a = await sessionsPage();
    try {
      const id = await openConnected(a, 'q1', 'Queue');
      for (const [n, name] of [[4, 'Dana'], [5, null], [6, 'Finn']] as const) {
        await hostEvent(a, 'multi-join-state-event', id, { kind: 'requested', requester_id: n, requester_name: name });
      }
      const prompt = a.page.getByRole('alertdialog', { name: 'Dana wants to join' });
      await expect.poll(() => prompt.innerText(), WAIT).toContain('+2 more waiting');
      await prompt.getByRole('button', { name: 'Allow' }).click();
      const next = a.page.getByRole('alertdialog', { name: 'Viewer 5 wants to join' });
      await expect.poll(() => next.innerText(), WAIT).toContain('+1 more waiting');
      await next.getByRole('button', { name: 'Deny' }).click();
      const last = a.page.getByRole('alertdialog', { name: 'Finn wants to join' });
      await expect.poll(() => last.count(), WAIT).toBe(1);
      expect(await last.innerText()).not.toContain('more waiting');
      expect(commands(a, id).filter((c) => c.kind === 'admit_viewer')).toEqual([
        { kind: 'admit_viewer', viewer_id: 4, allow: true },
        { kind: 'admit_viewer', viewer_id: 5, allow: false }
      ]);
    } finally {
      await a.close();
    }
  });

  test('waiting to be let in covers the canvas; a declined join reads Join declined and the tab goes 2.5 s later', async () => {
    const a = await sessionsPage({ clock: true });
    try {
      const kept = await openConnected(a, 'g0', 'Other');
      const id = await openConnected(a, 'g1', 'Gate');
      await hostEvent(a, 'multi-join-state-event', id, { kind: 'pending' });
      const layer = a.page.locator(`[data-session-layer="${id}"]`);
      await expect.poll(() => layer.getByText('Waiting to be let in').count(), WAIT).toBe(1);
      await hostEvent(a, 'multi-join-state-event', id, { kind: 'denied' });
      await expect.poll(() => layer.getByText('Join declined').count(), WAIT).toBe(1);
      expect(await layer.getByText("The host didn't let you in. Disconnecting…").count()).toBe(1);
      await a.page.clock.runFor(2400);
      expect(await tabs(a).count()).toBe(2);
      await a.page.clock.runFor(200);
      await a.bridge.waitForCall('multi_close', (args) => args.sessionId === id);
      await expect.poll(() => tabs(a).count(), WAIT).toBe(0);
      expect(await storeField(a, 'activeId')).toBe(kept);
    } finally {
      await a.close();
    }
  });

  test('the idle warning shows in the last minute and pointer activity ends it; no idle close while the page is not shown', async () => {
    const a = await sessionsPage({ clock: true });
    try {
      const id = await openConnected(a, 'i1', 'Idle');
      await a.page.clock.runFor(545_000);
      const banner = a.page.getByRole('alert').filter({ hasText: /Idle — disconnecting in \d+s\. Move the mouse to stay\./ });
      await expect.poll(() => banner.count(), WAIT).toBe(1);
      await a.page.mouse.move(200, 300);
      await a.page.mouse.move(220, 320);
      await expect.poll(() => banner.count(), WAIT).toBe(0);

      // Away from the page nothing watches for idleness.
      await a.store('router', 'goto', '/app/devices');
      await a.waitForPath('/app/devices');
      await a.page.clock.runFor(700_000);
      expect((await sessionRecord(a, id))?.status).toBe('connected');
      expect(a.bridge.callsOf('multi_close')).toEqual([]);
    } finally {
      await a.close();
    }
  });
});

describe('ending a session with transfers', () => {
  /** Puts transfer records into the page's transfer store. */
  async function setTransfers(a: AppPage, list: Record<string, unknown>[]): Promise<void> {
    const full = list.map((x) => ({
      direction: 'upload',
      srcPath: '/tmp/x',
      destPath: 'C:/x',
      startedAt: 0,
      ackedOffset: 0,
      pressureLevel: 0,
      ...x
    }));
    await a.page.evaluate((l) => {
      (window as unknown as { __PV_TEST_HOOKS__: { transferStore: { list: unknown } } }).__PV_TEST_HOOKS__.transferStore.list = l;
    }, full);
  }

  test('finished transfers do not hold a session: it closes at once', async () => {
    const a = await sessionsPage();
    try {
      const id = await openConnected(a, 'n1', 'Done');
      await setTransfers(a, [
        { id: 1, sessionId: id, name: 'a.txt', totalBytes: 10, transferredBytes: 10, state: 'completed' },
        { id: 2, sessionId: id, name: 'b.txt', totalBytes: 10, transferredBytes: 3, state: 'failed' }
      ]);
      await button(a, 'End session').click();
      await a.bridge.waitForCall('multi_close', (args) => args.sessionId === id);
      expect(await a.page.getByRole('dialog').count()).toBe(0);
    } finally {
      await a.close();
    }
  });

  test('a paused transfer opens the dialog with its progress; Don’t end keeps the session; Run in background takes its tab away', async () => {
    const a = await sessionsPage();
    try {
      const other = await openConnected(a, 'n2', 'Other');
      const id = await openConnected(a, 'n3', 'Busy');
      await setTransfers(a, [
        { id: 11, sessionId: id, name: 'paused.iso', totalBytes: 200, transferredBytes: 50, state: 'paused' },
        { id: 12, sessionId: id, name: 'unknown-size.bin', totalBytes: 0, transferredBytes: 99, state: 'running' },
        { id: 13, sessionId: id, name: 'over.bin', totalBytes: 10, transferredBytes: 15, state: 'starting' }
      ]);
      // The Files button: paused ones first in its tooltip and badge.
      const files = button(a, /^Files/);
      await expect.poll(() => files.getAttribute('title'), WAIT).toBe('File transfer — 1 paused, click to resume');
      expect(await files.innerText()).toMatch(/Files\s*1$/);
      await button(a, 'End session').click();
      const dialog = a.page.getByRole('dialog', { name: 'End session with active transfers?' });
      await expect.poll(() => dialog.count(), WAIT).toBe(1);
      expect(await dialog.getByText('3 file transfers are still in progress.').count()).toBe(1);
      expect((await dialog.getByRole('listitem').allInnerTexts()).slice(0, 3).map((s) => s.replace(/\s+/g, ' ').trim())).toEqual([
        'paused.iso 25%',
        'unknown-size.bin 0%',
        'over.bin 100%'
      ]);
      await dialog.getByRole('button', { name: "Don't end" }).click();
      await expect.poll(() => dialog.count(), WAIT).toBe(0);
      expect(a.bridge.callsOf('multi_close')).toEqual([]);

      await setTransfers(a, [
        { id: 11, sessionId: id, name: 'paused.iso', totalBytes: 200, transferredBytes: 50, state: 'paused' },
        { id: 14, sessionId: other, name: 'elsewhere.bin', totalBytes: 9, transferredBytes: 1, state: 'running' }
      ]);
      await tabs(a).nth(0).click();
      await expect.poll(() => files.getAttribute('title'), WAIT).toBe('File transfer — 1 in progress');
      await tabs(a).nth(1).click();
      await tabs(a).nth(1).getByRole('button', { name: 'Close session' }).click();
      await expect.poll(() => dialog.getByText('1 file transfer is still in progress.').count(), WAIT).toBe(1);
      await dialog.getByRole('button', { name: 'Run in background' }).click();
      await expect.poll(() => tabs(a).count(), WAIT).toBe(0);
      expect(await storeField(a, 'activeId')).toBe(other);
      expect(await a.page.getByTestId('toolbar-label').textContent()).toBe('Other');
      expect(commands(a, id).at(-1)).toEqual({ kind: 'set_paused', paused: true });
      expect((await sessionRecord(a, id))?.runningInBackground).toBe(true);
      expect(a.bridge.callsOf('multi_close')).toEqual([]);
    } finally {
      await a.close();
    }
  });

  test('Pause and end pauses the listed transfers for the user: a new session to the device leaves them paused', async () => {
    const a = await sessionsPage();
    try {
      const id = await openConnected(a, 'n6', 'Pause me');
      await setTransfers(a, [
        { id: 31, sessionId: id, targetDeviceId: 'n6', name: 'run.bin', totalBytes: 100, transferredBytes: 10, state: 'running' },
        { id: 32, sessionId: id, targetDeviceId: 'n6', name: 'held.bin', totalBytes: 100, transferredBytes: 20, state: 'paused' }
      ]);
      await button(a, 'End session').click();
      const dialog = a.page.getByRole('dialog', { name: 'End session with active transfers?' });
      await dialog.getByRole('button', { name: 'Pause and end' }).click();
      await a.bridge.waitForCall('multi_close', (args) => args.sessionId === id);
      const records = () =>
        a.page.evaluate(() =>
          (
            window as unknown as { __PV_TEST_HOOKS__: { transferStore: { list: { id: number; state: string; pausedBy?: string; sessionId: string }[] } } }
          ).__PV_TEST_HOOKS__.transferStore.list.map((x) => `${x.id}:${x.state}:${x.pausedBy}`)
        );
      expect(await records()).toEqual(['31:paused:user', '32:paused:user']);

      const again = await openConnected(a, 'n6', 'Pause me');
      // Re-linked to the new session, and still waiting for the user's Resume.
      await expect
        .poll(() => a.page.evaluate(() => (window as unknown as { __PV_TEST_HOOKS__: { transferStore: { list: { sessionId: string }[] } } }).__PV_TEST_HOOKS__.transferStore.list.map((x) => x.sessionId)), WAIT)
        .toEqual([again, again]);
      await new Promise((r) => setTimeout(r, 500));
      expect(await records()).toEqual(['31:paused:user', '32:paused:user']);
      expect(a.bridge.callsOf('multi_file_op')).toEqual([]);
    } finally {
      await a.close();
    }
  });

  test('Pause and end holds a transfer still starting too: a new session to the device leaves it paused and asks the host nothing', async () => {
    const a = await sessionsPage();
    try {
      const files = FakeHostFiles.install(a.bridge);
      files.local.writeFile(`${LOCAL_HOME}/slow.bin`, 'still starting');
      const id = await openConnected(a, 'n7', 'Slow host');
      // The host has not answered the start when the session ends.
      files.host(id).override('StartUpload', () => 'silent');
      await a.page.evaluate(
        ([sid, src]) => {
          const hooks = (window as unknown as { __PV_TEST_HOOKS__: { transferStore: { startUpload: (...x: unknown[]) => Promise<number> } } })
            .__PV_TEST_HOOKS__;
          void hooks.transferStore.startUpload(sid, src, 'C:\\in\\slow.bin', 'slow.bin', 14, 0).catch(() => {});
        },
        [id, `${LOCAL_HOME}/slow.bin`] as const
      );
      const records = () =>
        a.page.evaluate(() =>
          (
            window as unknown as { __PV_TEST_HOOKS__: { transferStore: { list: { id: number; state: string; pausedBy?: string; sessionId: string }[] } } }
          ).__PV_TEST_HOOKS__.transferStore.list.map((x) => `${x.state}:${x.pausedBy}`)
        );
      await expect.poll(() => files.host(id).ops.map((o) => o.kind), WAIT).toEqual(['StartUpload']);
      expect(await records()).toEqual(['starting:undefined']);

      await button(a, 'End session').click();
      const dialog = a.page.getByRole('dialog', { name: 'End session with active transfers?' });
      expect(await dialog.getByRole('list', { name: 'Transfers' }).getByRole('listitem').allInnerTexts()).toEqual([expect.stringContaining('slow.bin')]);
      await dialog.getByRole('button', { name: 'Pause and end' }).click();
      await a.bridge.waitForCall('multi_close', (args) => args.sessionId === id);
      expect(await records()).toEqual(['paused:user']);

      const again = await openConnected(a, 'n7', 'Slow host');
      const back = files.host(again);
      await expect
        .poll(() => a.page.evaluate(() => (window as unknown as { __PV_TEST_HOOKS__: { transferStore: { list: { sessionId: string }[] } } }).__PV_TEST_HOOKS__.transferStore.list.map((x) => x.sessionId)), WAIT)
        .toEqual([again]);
      await new Promise((r) => setTimeout(r, 500));
      expect(await records()).toEqual(['paused:user']);
      expect(back.ops).toEqual([]);
    } finally {
      await a.close();
    }
  });

  test('Cancel and end cancels the listed transfers before closing; a transfer finishing meanwhile empties the list', async () => {
    const a = await sessionsPage();
    try {
      const id = await openConnected(a, 'n4', 'Cancel me');
      await setTransfers(a, [{ id: 21, sessionId: id, name: 'one.bin', totalBytes: 100, transferredBytes: 10, state: 'running' }]);
      await button(a, 'End session').click();
      const dialog = a.page.getByRole('dialog', { name: 'End session with active transfers?' });
      await expect.poll(() => dialog.count(), WAIT).toBe(1);
      await setTransfers(a, [{ id: 21, sessionId: id, name: 'one.bin', totalBytes: 100, transferredBytes: 100, state: 'completed' }]);
      await expect.poll(() => dialog.getByText('0 file transfers are still in progress.').count(), WAIT).toBe(1);
      await setTransfers(a, [
        { id: 22, sessionId: id, name: 'two.bin', totalBytes: 100, transferredBytes: 10, state: 'running' },
        { id: 23, sessionId: id, name: 'three.bin', totalBytes: 100, transferredBytes: 10, state: 'paused' }
      ]);
      await dialog.getByRole('button', { name: 'Cancel and end' }).click();
      // The session closes only once the host has answered every cancel.
      await expect.poll(() => a.bridge.callsOf('multi_file_op').length, WAIT).toBe(2);
      const cancels = a.bridge
        .callsOf('multi_file_op')
        .map((c) => (c.args as { req: { request_id: number; op: { kind: string; transfer_id: number } } }).req);
      expect(cancels.map((r) => r.op)).toEqual([
        { kind: 'CancelTransfer', transfer_id: 22 },
        { kind: 'CancelTransfer', transfer_id: 23 }
      ]);
      await hostEvent(a, 'multi-file-op-event', id, { resp: { request_id: cancels[0]!.request_id, result: { kind: 'Cancelled', transfer_id: 22 } } });
      expect(a.bridge.callsOf('multi_close')).toEqual([]);
      await hostEvent(a, 'multi-file-op-event', id, { resp: { request_id: cancels[1]!.request_id, result: { kind: 'Cancelled', transfer_id: 23 } } });
      await a.bridge.waitForCall('multi_close', (args) => args.sessionId === id);
      const states = await a.page.evaluate(
        () => (window as unknown as { __PV_TEST_HOOKS__: { transferStore: { list: { id: number; state: string }[] } } }).__PV_TEST_HOOKS__.transferStore.list.map((x) => `${x.id}:${x.state}`)
      );
      expect(states).toEqual(['22:cancelled', '23:cancelled']);
    } finally {
      await a.close();
    }
  });
});
