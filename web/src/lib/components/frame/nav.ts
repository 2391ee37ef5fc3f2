// The sidebar's fixed tables and the rules over them: which sections a permission set shows, which
// entry is active, and the Home section's badges.

import type { Component } from 'svelte';
import ActivityIcon from '@lucide/svelte/icons/activity';
import FolderTreeIcon from '@lucide/svelte/icons/folder-tree';
import MonitorSmartphoneIcon from '@lucide/svelte/icons/monitor-smartphone';
import PackageIcon from '@lucide/svelte/icons/package';
import PanelsTopLeftIcon from '@lucide/svelte/icons/panels-top-left';
import ScrollTextIcon from '@lucide/svelte/icons/scroll-text';
import SettingsIcon from '@lucide/svelte/icons/settings';
import ShieldIcon from '@lucide/svelte/icons/shield';
import SlidersHorizontalIcon from '@lucide/svelte/icons/sliders-horizontal';
import UsersIcon from '@lucide/svelte/icons/users';
import UsersRoundIcon from '@lucide/svelte/icons/users-round';

export interface NavEntry {
  href: string;
  labelKey: string;
  icon: Component<{ class?: string; 'aria-hidden'?: boolean | 'true' | 'false' }>;
}

export interface NavSection {
  headingKey: string;
  entries: NavEntry[];
  /** Shown when this holds for the permission test; Home always. */
  shown: (has: (name: string) => boolean) => boolean;
}

export const NAV_SECTIONS: readonly NavSection[] = [
  {
    headingKey: 'nav.home',
    shown: () => true,
    entries: [
      { href: '/app/devices', labelKey: 'nav.devices', icon: MonitorSmartphoneIcon },
      { href: '/app/sessions', labelKey: 'nav.sessions', icon: PanelsTopLeftIcon },
      { href: '/app/transfers', labelKey: 'nav.transfers', icon: FolderTreeIcon },
      { href: '/app/support', labelKey: 'nav.support', icon: ActivityIcon }
    ]
  },
  {
    headingKey: 'nav.organization',
    shown: (has) => has('org.manage'),
    entries: [
      { href: '/app/admin/settings', labelKey: 'nav.general', icon: SettingsIcon },
      { href: '/app/admin/devices', labelKey: 'nav.admin_devices', icon: MonitorSmartphoneIcon }
    ]
  },
  {
    headingKey: 'nav.users_section',
    shown: (has) => has('users.manage'),
    entries: [
      { href: '/app/admin/users', labelKey: 'nav.users', icon: UsersIcon },
      { href: '/app/admin/groups', labelKey: 'nav.groups', icon: UsersRoundIcon },
      { href: '/app/admin/roles', labelKey: 'nav.roles', icon: ShieldIcon }
    ]
  },
  {
    headingKey: 'nav.deployment_section',
    shown: (has) => has('deployments.manage') || has('policies.manage'),
    entries: [
      { href: '/app/admin/deployments', labelKey: 'nav.deployment', icon: PackageIcon },
      { href: '/app/admin/policies', labelKey: 'nav.policies', icon: SlidersHorizontalIcon }
    ]
  },
  {
    headingKey: 'nav.admin_section',
    shown: (has) => has('audit.view'),
    entries: [{ href: '/app/admin/audit', labelKey: 'nav.audit', icon: ScrollTextIcon }]
  }
];

export function visibleSections(has: (name: string) => boolean): NavSection[] {
  return NAV_SECTIONS.filter((s) => s.shown(has));
}

/** Exact match only: a trailing slash or a sub-path highlights nothing. */
export function isActivePath(current: string, href: string): boolean {
  return current === href;
}

export interface Badge {
  count: number;
  /** Yellow instead of the primary colour. */
  warning: boolean;
}

/** File transfers: running, starting and paused entries; yellow while any is paused. */
export function transfersBadge(list: readonly { state: string }[]): Badge {
  let count = 0;
  let paused = false;
  for (const entry of list) {
    if (entry.state === 'running' || entry.state === 'starting' || entry.state === 'paused') count += 1;
    if (entry.state === 'paused') paused = true;
  }
  return { count, warning: paused };
}

/** Sessions: the sessions that have connected at least once. */
export function sessionsBadge(list: readonly { everConnected?: boolean }[]): Badge {
  return { count: list.filter((s) => s.everConnected === true).length, warning: false };
}

/** The profile link's label: display name, else the e-mail before its first "@", else the fallback. */
export function profileLabel(user: { display_name?: string | null; email?: string | null } | null, fallback: string): string {
  if (user?.display_name) return user.display_name;
  if (user?.email) return user.email.split('@')[0] || fallback;
  return fallback;
}

/** The collapsed profile link's tooltip: display name, else the whole e-mail, else the fallback. */
export function profileTooltip(user: { display_name?: string | null; email?: string | null } | null, fallback: string): string {
  return user?.display_name || user?.email || fallback;
}

/** The stored collapsed flag: exactly "true" collapses; anything else leaves the sidebar expanded. */
export function readCollapsed(storage: Pick<Storage, 'getItem'> | null): boolean {
  try {
    return storage?.getItem(COLLAPSED_STORAGE_KEY) === 'true';
  } catch {
    return false;
  }
}

export const COLLAPSED_STORAGE_KEY = 'pellwick.sidebar.collapsed';
