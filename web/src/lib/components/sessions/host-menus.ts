// What the toolbar's Actions, View and Tools menus hold for a session: built from the record as
// plain entries (so the rules are testable without a page) and rendered by ToolbarMenu.

import type { HostControlCmd, InputEvent, KeyCode, KeyModifiers, SystemPanel } from '$lib/native/records';
import type { SessionRecord, Size } from '$lib/sessions/session-record';
import { isMacHost, sessionDisplayLabel } from './formats';

export type IconName =
  | 'keyboard'
  | 'lock'
  | 'ban'
  | 'log-out'
  | 'monitor'
  | 'wifi'
  | 'cpu'
  | 'grid'
  | 'package'
  | 'shield'
  | 'wrench';

export type MenuItem =
  | {
      kind: 'item';
      label: string;
      onSelect: () => void;
      icon?: IconName;
      /** Present on entries that toggle or pick: the check mark shows while true. */
      checked?: boolean;
      disabled?: boolean;
      /** A small tag after the label ("Policy", "primary", the automatic tier). */
      tag?: string;
      tooltip?: string;
      danger?: boolean;
    }
  | { kind: 'sub'; label: string; icon?: IconName; /** The current value, after the label. */ value?: string; items: MenuItem[] }
  | { kind: 'separator' };

export type Translate = (key: string, options?: { values?: Record<string, unknown> }) => string;

export type Modifier = 'ctrl' | 'alt' | 'shift' | 'meta';

interface SpecialKey {
  labelKey: string;
  mods: Modifier[];
  key: KeyCode;
  hosts: 'windows' | 'mac' | 'all';
}

export const SPECIAL_KEYS: readonly SpecialKey[] = [
  { labelKey: 'keys_win', mods: [], key: 'MetaLeft', hosts: 'windows' },
  { labelKey: 'keys_esc', mods: [], key: 'Escape', hosts: 'all' },
  { labelKey: 'keys_tab', mods: [], key: 'Tab', hosts: 'all' },
  { labelKey: 'keys_delete', mods: [], key: 'Delete', hosts: 'all' },
  { labelKey: 'keys_printscreen', mods: [], key: 'PrintScreen', hosts: 'windows' },
  { labelKey: 'keys_alt_tab', mods: ['alt'], key: 'Tab', hosts: 'windows' },
  { labelKey: 'keys_task_manager', mods: ['ctrl', 'shift'], key: 'Escape', hosts: 'windows' },
  { labelKey: 'keys_close_window', mods: ['alt'], key: 'F4', hosts: 'windows' },
  { labelKey: 'keys_win_d', mods: ['meta'], key: 'KeyD', hosts: 'windows' },
  { labelKey: 'keys_win_e', mods: ['meta'], key: 'KeyE', hosts: 'windows' },
  { labelKey: 'keys_win_r', mods: ['meta'], key: 'KeyR', hosts: 'windows' },
  { labelKey: 'keys_win_x', mods: ['meta'], key: 'KeyX', hosts: 'windows' },
  { labelKey: 'keys_win_i', mods: ['meta'], key: 'KeyI', hosts: 'windows' },
  { labelKey: 'keys_app_switcher', mods: ['meta'], key: 'Tab', hosts: 'mac' },
  { labelKey: 'keys_spotlight', mods: ['meta'], key: 'Space', hosts: 'mac' }
];

const MODIFIER_CODES: Record<Modifier, KeyCode> = {
  ctrl: 'ControlLeft',
  alt: 'AltLeft',
  shift: 'ShiftLeft',
  meta: 'MetaLeft'
};

/** The key events of a combination: modifiers down in order, the key down and up, modifiers up in reverse. */
export function keyCombinationEvents(mods: readonly Modifier[], key: KeyCode): InputEvent[] {
  const flags: KeyModifiers = { shift: false, ctrl: false, alt: false, meta: false };
  const events: InputEvent[] = [];
  const send = (code: KeyCode, pressed: boolean) =>
    events.push({ kind: 'Key', key: code, pressed, mods: { ...flags }, repeat: false });
  for (const m of mods) {
    flags[m] = true;
    send(MODIFIER_CODES[m], true);
  }
  send(key, true);
  send(key, false);
  for (const m of [...mods].reverse()) {
    flags[m] = false;
    send(MODIFIER_CODES[m], false);
  }
  return events;
}

interface ToolCategory {
  titleKey: string;
  icon: IconName;
  entries: readonly { panel: SystemPanel; labelKey: string }[];
}

export const SYSTEM_TOOLS_WINDOWS: readonly ToolCategory[] = [
  {
    titleKey: 'tools_cat_display',
    icon: 'monitor',
    entries: [
      { panel: 'display_settings', labelKey: 'tools_display' },
      { panel: 'taskbar_settings', labelKey: 'tools_taskbar' }
    ]
  },
  {
    titleKey: 'tools_cat_network',
    icon: 'wifi',
    entries: [
      { panel: 'network_adapters', labelKey: 'tools_network_adapters' },
      { panel: 'network_advanced', labelKey: 'tools_network_advanced' },
      { panel: 'wifi_settings', labelKey: 'tools_wifi' }
    ]
  },
  {
    titleKey: 'tools_cat_system',
    icon: 'cpu',
    entries: [
      { panel: 'system_properties', labelKey: 'tools_system_properties' },
      { panel: 'device_manager', labelKey: 'tools_device_manager' },
      { panel: 'about_system', labelKey: 'tools_about' }
    ]
  },
  {
    titleKey: 'tools_cat_consoles',
    icon: 'grid',
    entries: [
      { panel: 'computer_management', labelKey: 'tools_computer_mgmt' },
      { panel: 'services', labelKey: 'tools_services' },
      { panel: 'event_viewer', labelKey: 'tools_event_viewer' },
      { panel: 'task_manager', labelKey: 'tools_task_manager' },
      { panel: 'disk_management', labelKey: 'tools_disk_mgmt' }
    ]
  },
  {
    titleKey: 'tools_cat_apps',
    icon: 'package',
    entries: [
      { panel: 'programs_and_features', labelKey: 'tools_programs' },
      { panel: 'windows_update', labelKey: 'tools_windows_update' },
      { panel: 'work_or_school', labelKey: 'tools_work_school' }
    ]
  },
  { titleKey: 'tools_cat_advanced', icon: 'shield', entries: [{ panel: 'group_policy', labelKey: 'tools_group_policy' }] }
];

export const SYSTEM_TOOLS_MAC: readonly ToolCategory[] = [
  {
    titleKey: 'mac_tools_cat_settings',
    icon: 'monitor',
    entries: [
      { panel: 'display_settings', labelKey: 'mac_tools_displays' },
      { panel: 'network_adapters', labelKey: 'mac_tools_network' },
      { panel: 'windows_update', labelKey: 'mac_tools_software_update' }
    ]
  },
  {
    titleKey: 'mac_tools_cat_utilities',
    icon: 'wrench',
    entries: [
      { panel: 'task_manager', labelKey: 'mac_tools_activity' },
      { panel: 'event_viewer', labelKey: 'mac_tools_console' },
      { panel: 'disk_management', labelKey: 'mac_tools_disk' },
      { panel: 'about_system', labelKey: 'mac_tools_about' }
    ]
  }
];

interface LabelledSize extends Size {
  label: string;
}

const sized = (width: number, height: number): LabelledSize => ({ label: `${width} × ${height}`, width, height });

export const HOST_DISPLAY_RESOLUTIONS: readonly LabelledSize[] = [
  { label: 'Native (restore)', width: 0, height: 0 },
  sized(1920, 1080),
  sized(1680, 1050),
  sized(1600, 900),
  sized(1440, 900),
  sized(1366, 768),
  sized(1280, 720),
  sized(1024, 768)
];

export const CAPTURE_RESOLUTIONS: readonly LabelledSize[] = [
  { label: 'Native (no scale)', width: 0, height: 0 },
  sized(1920, 1080),
  sized(1600, 900),
  sized(1280, 720),
  sized(960, 540),
  sized(640, 360)
];

/** A size as the menu entries show their current value: "1920×1080", or "native" without one. */
export function sizeText(size: Size | null | undefined): string {
  return size ? `${size.width}×${size.height}` : 'native';
}

const sameSize = (a: Size | null | undefined, b: Size | null | undefined) =>
  !!a && !!b && a.width === b.width && a.height === b.height;

const capitalise = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);

/** What a confirmation asks: the question and the label of the button that says yes. */
export interface ConfirmAsk {
  message: string;
  confirmLabel: string;
}

/** Everything the menus need besides the record: texts and the ways to act. */
export interface MenuActions {
  t: Translate;
  /** Sends to `sessionId` when given, else to the active session. */
  send: (cmd: HostControlCmd, sessionId?: string) => void;
  /** Asks the user; true when confirmed. */
  confirm: (ask: ConfirmAsk) => Promise<boolean>;
  sendKeys: (mods: readonly Modifier[], key: KeyCode) => void;
  setQualityAuto: () => void;
}

const s = (t: Translate, key: string) => t(`sessions.${key}`);

/**
 * A menu entry that ends the host's work (log off, reboot, shut down): it asks first, naming the
 * host and the action, and sends once confirmed, to the host it named even when another tab is
 * active by then.
 */
function powerEntry(r: SessionRecord, a: MenuActions, labelKey: string, cmd: HostControlCmd, extra: Partial<MenuItem>): MenuItem {
  const label = s(a.t, labelKey);
  const ask = async () => {
    const message = a.t(`sessions.${labelKey}_confirm`, { values: { host: sessionDisplayLabel(r) } });
    if (await a.confirm({ message, confirmLabel: label })) a.send(cmd, r.id);
  };
  return { kind: 'item', label, onSelect: () => void ask(), ...extra } as MenuItem;
}

export function actionsMenu(r: SessionRecord, a: MenuActions): MenuItem[] {
  const { t, send } = a;
  const mac = isMacHost(r);
  const keys: MenuItem[] = SPECIAL_KEYS.filter((k) => k.hosts === 'all' || (k.hosts === 'mac') === mac).map((k) => ({
    kind: 'item',
    label: s(t, k.labelKey),
    onSelect: () => a.sendKeys(k.mods, k.key)
  }));
  const functionKeys: MenuItem[] = Array.from({ length: 12 }, (_, i) => ({
    kind: 'item',
    label: `F${i + 1}`,
    onSelect: () => a.sendKeys([], `F${i + 1}`)
  }));
  const policy = s(t, 'action_disable_input_policy_badge');
  const items: MenuItem[] = [];
  if (!mac) items.push({ kind: 'item', label: s(t, 'action_sas'), icon: 'keyboard', onSelect: () => send({ kind: 'send_ctrl_alt_del' }) });
  items.push(
    {
      kind: 'sub',
      label: s(t, 'keys_send'),
      icon: 'keyboard',
      items: [...keys, { kind: 'separator' }, { kind: 'sub', label: s(t, 'keys_function_keys'), items: functionKeys }]
    },
    { kind: 'item', label: s(t, 'action_lock'), icon: 'lock', onSelect: () => send({ kind: 'lock_workstation' }) }
  );
  const inputBlocked = r.allowInputBlocking === false;
  items.push({
    kind: 'item',
    label: s(t, 'action_disable_input'),
    icon: 'ban',
    checked: r.inputDisabled === true,
    onSelect: () => send({ kind: 'set_input_disabled', disabled: !r.inputDisabled }),
    ...(inputBlocked ? { disabled: true, tag: policy, tooltip: s(t, 'action_disable_input_policy_blocked') } : {})
  });
  if (!mac) {
    const blackoutBlocked = r.allowBlackout === false;
    items.push({
      kind: 'item',
      label: s(t, 'action_blackout'),
      icon: 'lock',
      checked: r.blackoutEnabled === true,
      onSelect: () => send({ kind: 'set_blackout', enabled: !r.blackoutEnabled }),
      ...(blackoutBlocked ? { disabled: true, tag: policy, tooltip: s(t, 'action_blackout_policy_blocked') } : {})
    });
  }
  items.push(
    { kind: 'separator' },
    powerEntry(r, a, 'action_logoff', { kind: 'logoff_active_session' }, { icon: 'log-out' }),
    powerEntry(r, a, 'action_reboot', { kind: 'reboot' }, { danger: true }),
    powerEntry(r, a, 'action_shutdown', { kind: 'shutdown' }, { danger: true })
  );
  return items;
}

export function viewMenu(r: SessionRecord, a: MenuActions): MenuItem[] {
  const { t, send } = a;
  const items: MenuItem[] = [
    { kind: 'item', label: s(t, 'view_refresh'), onSelect: () => send({ kind: 'force_keyframe' }) },
    {
      kind: 'item',
      label: s(t, 'view_remove_wallpaper'),
      checked: r.wallpaperRemoved === true,
      onSelect: () => send({ kind: 'set_wallpaper_removed', removed: !r.wallpaperRemoved })
    },
    {
      kind: 'item',
      label: s(t, 'view_show_cursor'),
      checked: r.showHostCursor === true,
      onSelect: () => send({ kind: 'set_show_host_cursor', shown: !r.showHostCursor })
    }
  ];
  if (r.allowClipboard === false) {
    items.push({
      kind: 'item',
      label: s(t, 'view_clipboard_off'),
      disabled: true,
      tag: s(t, 'action_disable_input_policy_badge'),
      tooltip: s(t, 'view_clipboard_policy_blocked'),
      onSelect: () => {}
    });
  }
  items.push({ kind: 'separator' });

  // Quality: automatic shows its current tier; a fixed level shows itself.
  const auto = r.quality === 'auto';
  const tier = r.autoTier ?? 'high';
  const level = auto ? null : (r.quality ?? 'high');
  items.push({
    kind: 'sub',
    label: s(t, 'view_quality'),
    value: auto ? `${s(t, 'view_quality_auto')} (${capitalise(tier)})` : capitalise(level!),
    items: [
      {
        kind: 'item',
        label: s(t, 'view_quality_auto'),
        checked: auto,
        ...(auto ? { tag: capitalise(tier) } : {}),
        onSelect: a.setQualityAuto
      },
      { kind: 'separator' },
      ...(['high', 'medium', 'low'] as const).map(
        (q): MenuItem => ({
          kind: 'item',
          label: s(t, `view_quality_${q}`),
          checked: level === q,
          onSelect: () => send({ kind: 'set_quality', quality: q })
        })
      )
    ]
  });

  // Host display resolution: the host's own modes when it reports them, else the fixed list.
  const monitors = r.monitors ?? [];
  const reference = monitors.find((m) => m.is_selected) ?? monitors.find((m) => m.is_primary);
  const modes = reference?.available_modes ?? [];
  let displayItems: MenuItem[];
  if (reference && modes.length > 0) {
    const current = r.displayResolution ?? { width: reference.width, height: reference.height };
    displayItems = modes.map((m) => ({
      kind: 'item',
      label: `${m.width} × ${m.height}`,
      checked: sameSize(m, current),
      onSelect: () => send({ kind: 'set_display_resolution', width: m.width, height: m.height })
    }));
  } else {
    displayItems = HOST_DISPLAY_RESOLUTIONS.map((m) => ({
      kind: 'item',
      label: m.label,
      checked: m.width === 0 ? !r.displayResolution : sameSize(m, r.displayResolution),
      onSelect: () => send({ kind: 'set_display_resolution', width: m.width, height: m.height })
    }));
  }
  items.push({ kind: 'sub', label: s(t, 'view_host_display_res'), value: sizeText(r.displayResolution), items: displayItems });
  items.push({
    kind: 'sub',
    label: s(t, 'view_capture_res'),
    value: sizeText(r.captureScale),
    items: CAPTURE_RESOLUTIONS.map((m) => ({
      kind: 'item',
      label: m.label,
      checked: m.width === 0 ? !r.captureScale : sameSize(m, r.captureScale),
      onSelect: () => send({ kind: 'set_capture_scale', width: m.width, height: m.height })
    }))
  });

  if (monitors.length > 1) {
    items.push({
      kind: 'sub',
      label: s(t, 'view_monitor'),
      value: monitors.find((m) => m.is_selected)?.name ?? '—',
      items: monitors.map((m) => ({
        kind: 'item',
        label: m.name || m.id,
        checked: m.is_selected === true,
        ...(m.is_primary ? { tag: s(t, 'view_monitor_primary') } : {}),
        onSelect: () => send({ kind: 'set_monitor', id: m.id })
      }))
    });
  }
  return items;
}

export function toolsMenu(r: SessionRecord, a: MenuActions): MenuItem[] {
  const catalogue = isMacHost(r) ? SYSTEM_TOOLS_MAC : SYSTEM_TOOLS_WINDOWS;
  const hidden = new Set<SystemPanel>();
  if (r.hostEdition?.startsWith('Core')) hidden.add('group_policy');
  if (r.hostHasWifi === false) hidden.add('wifi_settings');
  const items: MenuItem[] = [];
  for (const category of catalogue) {
    const entries = category.entries.filter((e) => !hidden.has(e.panel));
    if (entries.length === 0) continue;
    items.push({
      kind: 'sub',
      label: s(a.t, category.titleKey),
      icon: category.icon,
      items: entries.map((e) => ({
        kind: 'item',
        label: s(a.t, e.labelKey),
        onSelect: () => a.send({ kind: 'open_system_panel', panel: e.panel })
      }))
    });
  }
  return items;
}
