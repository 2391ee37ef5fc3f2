import { describe, expect, test } from 'vitest';
import type { HostControlCmd } from '$lib/native/records';
import type { SessionRecord } from '$lib/sessions/session-record';
import { actionsMenu, keyCombinationEvents, toolsMenu, viewMenu, type ConfirmAsk, type MenuActions, type MenuItem } from './host-menus';

function rig(answer = true) {
  const sent: HostControlCmd[] = [];
  const sentTo: (string | undefined)[] = [];
  const keys: string[] = [];
  const asked: ConfirmAsk[] = [];
  let autoCalls = 0;
  const actions: MenuActions = {
    t: (key, options) =>
      key.replace(/^sessions\./, '') + (options?.values ? ` ${JSON.stringify(options.values)}` : ''),
    send: (cmd, sessionId) => {
      sent.push(cmd);
      sentTo.push(sessionId);
    },
    confirm: async (ask) => {
      asked.push(ask);
      return answer;
    },
    sendKeys: (mods, key) => keys.push([...mods, key].join('+')),
    setQualityAuto: () => autoCalls++
  };
  return { actions, sent, sentTo, keys, asked, autos: () => autoCalls };
}

const base: SessionRecord = {
  id: 's1',
  targetDeviceId: 'dev-1',
  targetLabel: 'Desk',
  publicId: null,
  status: 'connected',
  quality: 'high',
  autoTier: 'high'
};
const rec = (change: Partial<SessionRecord> = {}): SessionRecord => ({ ...base, ...change }) as SessionRecord;
const MAC = { encoderBackend: 'h264_videotoolbox' };

/** Labels of a menu, submenus as "label>" with their entries after, separators as "--". */
function outline(items: MenuItem[]): string[] {
  return items.flatMap((i) =>
    i.kind === 'separator' ? ['--'] : i.kind === 'sub' ? [`${i.label}>`, ...outline(i.items).map((l) => `  ${l}`)] : [i.label]
  );
}

function find(items: MenuItem[], ...path: string[]): MenuItem {
  let list = items;
  let found: MenuItem | undefined;
  for (const label of path) {
    found = list.find((i) => i.kind !== 'separator' && i.label === label);
    if (!found) throw new Error(`no entry ${label} in ${outline(list).join(', ')}`);
    if (found.kind === 'sub') list = found.items;
  }
  return found!;
}

function select(items: MenuItem[], ...path: string[]): void {
  const item = find(items, ...path);
  if (item.kind !== 'item') throw new Error(`${path.join('>')} is not an action`);
  item.onSelect();
}

describe('Actions menu', () => {
  test('a Windows host: every action with its command, the Windows keys and F1 to F12', () => {
    const r = rig();
    const items = actionsMenu(rec({ inputDisabled: true, blackoutEnabled: false }), r.actions);
    expect(outline(items)).toEqual([
      'action_sas',
      'keys_send>',
      ...[
        'keys_win', 'keys_esc', 'keys_tab', 'keys_delete', 'keys_printscreen', 'keys_alt_tab', 'keys_task_manager',
        'keys_close_window', 'keys_win_d', 'keys_win_e', 'keys_win_r', 'keys_win_x', 'keys_win_i', '--', 'keys_function_keys>'
      ].map((l) => `  ${l}`),
      ...Array.from({ length: 12 }, (_, i) => `    F${i + 1}`),
      'action_lock',
      'action_disable_input',
      'action_blackout',
      '--',
      'action_logoff',
      'action_reboot',
      'action_shutdown'
    ]);
    for (const label of ['action_sas', 'action_lock', 'action_disable_input', 'action_blackout']) select(items, label);
    expect(r.sent).toEqual([
      { kind: 'send_ctrl_alt_del' },
      { kind: 'lock_workstation' },
      { kind: 'set_input_disabled', disabled: false },
      { kind: 'set_blackout', enabled: true }
    ]);
    select(items, 'keys_send', 'keys_task_manager');
    select(items, 'keys_send', 'keys_close_window');
    select(items, 'keys_send', 'keys_function_keys', 'F11');
    expect(r.keys).toEqual(['ctrl+shift+Escape', 'alt+F4', 'F11']);
    expect(find(items, 'action_disable_input')).toMatchObject({ checked: true });
    expect(find(items, 'action_reboot')).toMatchObject({ danger: true });
  });

  test.each([
    ['action_logoff', { kind: 'logoff_active_session' }],
    ['action_reboot', { kind: 'reboot' }],
    ['action_shutdown', { kind: 'shutdown' }]
  ] as const)('%s asks first, naming the host and the action; cancelled it sends nothing, confirmed it sends once to that host', async (label, cmd) => {
    const no = rig(false);
    select(actionsMenu(rec(), no.actions), label);
    await Promise.resolve();
    expect(no.asked).toEqual([{ message: `${label}_confirm {"host":"Desk"}`, confirmLabel: label }]);
    expect(no.sent).toEqual([]);

    const yes = rig(true);
    select(actionsMenu(rec({ id: 's7', targetLabel: 'Lab PC' }), yes.actions), label);
    expect(yes.sent).toEqual([]);
    await expect.poll(() => yes.sent).toEqual([cmd]);
    expect(yes.sentTo).toEqual(['s7']);
    expect(yes.asked[0]?.message).toBe(`${label}_confirm {"host":"Lab PC"}`);
  });

  test('a macOS host has no Ctrl+Alt+Del and no privacy mode, and the macOS keys', () => {
    const items = actionsMenu(rec(MAC), rig().actions);
    const o = outline(items);
    expect(o).not.toContain('action_sas');
    expect(o).not.toContain('action_blackout');
    expect(outline((find(items, 'keys_send') as { items: MenuItem[] }).items).filter((l) => !l.startsWith(' '))).toEqual([
      'keys_esc',
      'keys_tab',
      'keys_delete',
      'keys_app_switcher',
      'keys_spotlight',
      '--',
      'keys_function_keys>'
    ]);
  });

  test('policy turns input blocking and privacy mode into disabled entries with a tag and the reason', () => {
    const items = actionsMenu(rec({ allowInputBlocking: false, allowBlackout: false }), rig().actions);
    expect(find(items, 'action_disable_input')).toMatchObject({
      disabled: true,
      tag: 'action_disable_input_policy_badge',
      tooltip: 'action_disable_input_policy_blocked'
    });
    expect(find(items, 'action_blackout')).toMatchObject({ disabled: true, tooltip: 'action_blackout_policy_blocked' });
    const allowed = actionsMenu(rec({ allowInputBlocking: true }), rig().actions);
    expect(find(allowed, 'action_disable_input')).not.toHaveProperty('disabled');
  });
});

describe('key combinations', () => {
  test('Alt+F4: modifier down, key down and up with it held, modifier up with nothing held', () => {
    const none = { shift: false, ctrl: false, alt: false, meta: false };
    const alt = { ...none, alt: true };
    expect(keyCombinationEvents(['alt'], 'F4')).toEqual([
      { kind: 'Key', key: 'AltLeft', pressed: true, mods: alt, repeat: false },
      { kind: 'Key', key: 'F4', pressed: true, mods: alt, repeat: false },
      { kind: 'Key', key: 'F4', pressed: false, mods: alt, repeat: false },
      { kind: 'Key', key: 'AltLeft', pressed: false, mods: none, repeat: false }
    ]);
  });

  test('Ctrl+Shift+Esc releases its modifiers in reverse order', () => {
    const events = keyCombinationEvents(['ctrl', 'shift'], 'Escape');
    expect(events.map((e) => (e.kind === 'Key' ? `${e.key}${e.pressed ? '↓' : '↑'}` : ''))).toEqual([
      'ControlLeft↓',
      'ShiftLeft↓',
      'Escape↓',
      'Escape↑',
      'ShiftLeft↑',
      'ControlLeft↑'
    ]);
    expect(events[1]).toMatchObject({ mods: { ctrl: true, shift: true } });
    expect(events[4]).toMatchObject({ mods: { ctrl: true, shift: false } });
  });
});

describe('View menu', () => {
  test('toggles send the opposite of the record and show its check marks', () => {
    const r = rig();
    const items = viewMenu(rec({ wallpaperRemoved: true, showHostCursor: false }), r.actions);
    select(items, 'view_refresh');
    select(items, 'view_remove_wallpaper');
    select(items, 'view_show_cursor');
    expect(r.sent).toEqual([
      { kind: 'force_keyframe' },
      { kind: 'set_wallpaper_removed', removed: false },
      { kind: 'set_show_host_cursor', shown: true }
    ]);
    expect(find(items, 'view_remove_wallpaper')).toMatchObject({ checked: true });
    expect(outline(items)).not.toContain('view_clipboard_off');
  });

  test('clipboard off by policy shows a disabled entry', () => {
    const items = viewMenu(rec({ allowClipboard: false }), rig().actions);
    expect(find(items, 'view_clipboard_off')).toMatchObject({ disabled: true, tooltip: 'view_clipboard_policy_blocked' });
  });

  test.each([
    [{ quality: 'auto', autoTier: 'medium' }, 'view_quality_auto (Medium)', 'view_quality_auto'],
    [{ quality: 'low' }, 'Low', 'view_quality_low'],
    [{ quality: undefined }, 'High', 'view_quality_high']
  ] as const)('quality %j reads %s with the check on %s', (change, value, checkedLabel) => {
    const r = rig();
    const items = viewMenu(rec(change as Partial<SessionRecord>), r.actions);
    const sub = find(items, 'view_quality') as Extract<MenuItem, { kind: 'sub' }>;
    expect(sub.value).toBe(value);
    const checked = sub.items.filter((i) => i.kind === 'item' && i.checked).map((i) => (i as { label: string }).label);
    expect(checked).toEqual([checkedLabel]);
    select(items, 'view_quality', 'view_quality_medium');
    select(items, 'view_quality', 'view_quality_auto');
    expect(r.sent).toEqual([{ kind: 'set_quality', quality: 'medium' }]);
    expect(r.autos()).toBe(1);
  });

  test('automatic quality tags its entry with the tier', () => {
    const items = viewMenu(rec({ quality: 'auto', autoTier: 'low' }), rig().actions);
    expect(find(items, 'view_quality', 'view_quality_auto')).toMatchObject({ tag: 'Low', checked: true });
  });

  test('host display res: the host modes when reported, the eight fixed ones otherwise', () => {
    const monitor = { id: 'm1', name: 'Main', width: 2560, height: 1440, is_primary: true };
    const r = rig();
    const withModes = viewMenu(
      rec({ monitors: [{ ...monitor, available_modes: [{ width: 2560, height: 1440 }, { width: 1280, height: 720 }] }] }),
      r.actions
    );
    const sub = find(withModes, 'view_host_display_res') as Extract<MenuItem, { kind: 'sub' }>;
    expect(sub.value).toBe('native');
    expect(outline(sub.items)).toEqual(['2560 × 1440', '1280 × 720']);
    expect(find(withModes, 'view_host_display_res', '2560 × 1440')).toMatchObject({ checked: true });
    select(withModes, 'view_host_display_res', '1280 × 720');
    expect(r.sent).toEqual([{ kind: 'set_display_resolution', width: 1280, height: 720 }]);

    const fixed = find(viewMenu(rec({ monitors: [monitor] }), r.actions), 'view_host_display_res') as Extract<MenuItem, { kind: 'sub' }>;
    expect(outline(fixed.items)).toEqual([
      'Native (restore)', '1920 × 1080', '1680 × 1050', '1600 × 900', '1440 × 900', '1366 × 768', '1280 × 720', '1024 × 768'
    ]);
    expect(fixed.items[0]).toMatchObject({ checked: true });
    const set = viewMenu(rec({ displayResolution: { width: 1366, height: 768 } }), r.actions);
    expect((find(set, 'view_host_display_res') as { value?: string }).value).toBe('1366×768');
    expect(find(set, 'view_host_display_res', '1366 × 768')).toMatchObject({ checked: true });
    expect(find(set, 'view_host_display_res', 'Native (restore)')).toMatchObject({ checked: false });
  });

  test('capture res: native sends 0 by 0; the entry shows the current scale', () => {
    const r = rig();
    const items = viewMenu(rec({ captureScale: { width: 960, height: 540 } }), r.actions);
    expect((find(items, 'view_capture_res') as { value?: string }).value).toBe('960×540');
    expect(find(items, 'view_capture_res', '960 × 540')).toMatchObject({ checked: true });
    select(items, 'view_capture_res', 'Native (no scale)');
    expect(r.sent).toEqual([{ kind: 'set_capture_scale', width: 0, height: 0 }]);
  });

  test('the Monitor submenu: absent with one monitor; with more, names or ids, primary tag, selection', () => {
    const one = [{ id: 'a', name: 'A', width: 1, height: 1 }];
    expect(outline(viewMenu(rec({ monitors: one }), rig().actions))).not.toContain('view_monitor>');
    const r = rig();
    const items = viewMenu(
      rec({
        monitors: [
          { id: 'a', name: 'Left', width: 1, height: 1, is_primary: true },
          { id: 'b', name: '', width: 1, height: 1, is_selected: true }
        ]
      }),
      r.actions
    );
    const sub = find(items, 'view_monitor') as Extract<MenuItem, { kind: 'sub' }>;
    expect(sub.value).toBe('');
    expect(sub.items).toMatchObject([
      { label: 'Left', tag: 'view_monitor_primary', checked: false },
      { label: 'b', checked: true }
    ]);
    select(items, 'view_monitor', 'Left');
    expect(r.sent).toEqual([{ kind: 'set_monitor', id: 'a' }]);
  });
});

describe('Tools menu', () => {
  test('Windows: six categories, each entry opening its panel', () => {
    const r = rig();
    const items = toolsMenu(rec(), r.actions);
    expect(items.map((i) => (i as { label: string }).label)).toEqual([
      'tools_cat_display', 'tools_cat_network', 'tools_cat_system', 'tools_cat_consoles', 'tools_cat_apps', 'tools_cat_advanced'
    ]);
    select(items, 'tools_cat_network', 'tools_wifi');
    select(items, 'tools_cat_advanced', 'tools_group_policy');
    expect(r.sent).toEqual([
      { kind: 'open_system_panel', panel: 'wifi_settings' },
      { kind: 'open_system_panel', panel: 'group_policy' }
    ]);
  });

  test('a Core edition without Wi-Fi loses Group Policy, the Advanced category and Wi-Fi settings', () => {
    const o = outline(toolsMenu(rec({ hostEdition: 'Core N', hostHasWifi: false }), rig().actions));
    expect(o).not.toContain('tools_cat_advanced>');
    expect(o).not.toContain('  tools_wifi');
    expect(o).toContain('  tools_network_advanced');
    expect(outline(toolsMenu(rec({ hostEdition: 'Professional', hostHasWifi: true }), rig().actions))).toContain('  tools_group_policy');
  });

  test('macOS: its own catalogue with the shared panel names', () => {
    const r = rig();
    const items = toolsMenu(rec(MAC), r.actions);
    expect(outline(items)).toEqual([
      'mac_tools_cat_settings>', '  mac_tools_displays', '  mac_tools_network', '  mac_tools_software_update',
      'mac_tools_cat_utilities>', '  mac_tools_activity', '  mac_tools_console', '  mac_tools_disk', '  mac_tools_about'
    ]);
    select(items, 'mac_tools_cat_utilities', 'mac_tools_activity');
    expect(r.sent).toEqual([{ kind: 'open_system_panel', panel: 'task_manager' }]);
  });
});
