// The pure rules of the device pages: display groups, the last-connection line, code grouping, the
// refresh periods, the updater badge, the version cell's texts, and the administration formats.
// Everything here takes plain records, so the logic tests reach it without a page.

export type Rec = Record<string, unknown>;

export interface GroupMembership {
  group_id: string;
  sort_position: number;
}

export interface DeviceRecord extends Rec {
  id: string;
  display_name: string;
  public_id: string;
  is_online?: boolean;
  in_session?: boolean;
  platform?: string | null;
  host_version?: string | null;
  last_connected_at?: string | null;
  group_memberships?: GroupMembership[];
  policy_id?: string | null;
  policy_sync_pending?: boolean;
  update_in_progress?: boolean;
  update_available?: boolean;
  update_pending_version?: string | null;
  latest_host_version?: string | null;
  updater_status?: UpdaterStatus | null;
}

export interface UpdaterStatus {
  current_version?: string | null;
  last_check_result?: string | null;
  last_check_unix?: number | null;
  pending_install_version?: string | null;
  rollback_attempted?: boolean;
  rollback_target_version?: string | null;
  lifecycle_state?: string | null;
  updater_service_running?: boolean;
}

export interface SavedHost {
  id: string;
  label: string;
  code: string;
  description: string | null;
  created_at: string;
}

export type DisplayRow =
  | { kind: 'device'; id: string; device: DeviceRecord; draggable: boolean }
  | { kind: 'saved'; id: string; host: SavedHost; draggable: false };

export interface DisplayGroup {
  /** "_recent", a device group id, or null for Ungrouped. */
  id: string | null;
  name: string;
  rows: DisplayRow[];
}

export const RECENT_GROUP_ID = '_recent';
const RECENT_LIMIT = 5;

/**
 * The page's groups: Recent (only with rows) first, the device groups in the conductor's order,
 * then Ungrouped with the saved hosts after its devices. `names` gives the two fixed group names.
 */
export function buildDisplayGroups(
  devices: readonly DeviceRecord[],
  groups: readonly { id: string; name: string }[],
  savedHosts: readonly SavedHost[],
  names: { recent: string; ungrouped: string }
): DisplayGroup[] {
  const named = new Map<string, { group: DisplayGroup; order: Map<string, number> }>();
  for (const g of groups) named.set(g.id, { group: { id: g.id, name: g.name, rows: [] }, order: new Map() });
  const ungrouped: DisplayGroup = { id: null, name: names.ungrouped, rows: [] };

  for (const device of devices) {
    const memberships = Array.isArray(device.group_memberships) ? device.group_memberships : [];
    if (memberships.length === 0) {
      ungrouped.rows.push({ kind: 'device', id: `d:${device.id}`, device, draggable: true });
      continue;
    }
    for (const m of memberships) {
      const slot = named.get(m.group_id);
      if (!slot) continue;
      slot.group.rows.push({ kind: 'device', id: `d:${device.id}:${m.group_id}`, device, draggable: true });
      slot.order.set(device.id, Number(m.sort_position) || 0);
    }
  }
  for (const { group, order } of named.values()) {
    // Array.prototype.sort is stable: equal positions keep the device list's order.
    group.rows.sort((a, b) => sortPos(order, a) - sortPos(order, b));
  }
  for (const host of savedHosts) ungrouped.rows.push({ kind: 'saved', id: `s:${host.id}`, host, draggable: false });

  const recentRows: DisplayRow[] = devices
    .filter((d) => typeof d.last_connected_at === 'string' && d.last_connected_at !== '')
    .slice(0, RECENT_LIMIT)
    .map((device) => ({ kind: 'device', id: `r:${device.id}`, device, draggable: false }));

  const out: DisplayGroup[] = [];
  if (recentRows.length > 0) out.push({ id: RECENT_GROUP_ID, name: names.recent, rows: recentRows });
  for (const { group } of named.values()) out.push(group);
  out.push(ungrouped);
  return out;
}

function sortPos(order: Map<string, number>, row: DisplayRow): number {
  return row.kind === 'device' ? (order.get(row.device.id) ?? 0) : 0;
}

/** The requests that make a named group hold exactly `zoneDeviceIds`, in that order. */
export function groupZoneChanges(
  groupId: string,
  zoneDeviceIds: readonly string[],
  devices: readonly DeviceRecord[]
): { add: string[]; remove: string[]; order: string[] | null } {
  const members = devices
    .filter((d) => (d.group_memberships ?? []).some((m) => m.group_id === groupId))
    .map((d) => d.id);
  const unique = [...new Set(zoneDeviceIds)];
  return {
    add: unique.filter((id) => !members.includes(id)),
    remove: members.filter((id) => !unique.includes(id)),
    order: unique.length > 0 ? unique : null
  };
}

/** Moves `rowId` to `beforeId` (or the end when null) within `rows`; a row not in it is inserted. */
export function moveRow<T extends { id: string }>(rows: readonly T[], row: T, beforeId: string | null): T[] {
  const rest = rows.filter((r) => r.id !== row.id);
  const at = beforeId === null ? -1 : rest.findIndex((r) => r.id === beforeId);
  if (at < 0) return [...rest, row];
  return [...rest.slice(0, at), row, ...rest.slice(at)];
}

/** The "Last: {when}" value, or null when there is no parsable time. */
export function relativeWhen(iso: string | null | undefined, now: number, locale?: string): string | null {
  if (!iso) return null;
  const at = Date.parse(iso);
  if (Number.isNaN(at)) return null;
  const secs = Math.max(0, (now - at) / 1000);
  if (secs < 60) return 'just now';
  if (secs < 3600) return `${Math.floor(secs / 60)}m ago`;
  if (secs < 86400) return `${Math.floor(secs / 3600)}h ago`;
  if (secs < 30 * 86400) return `${Math.floor(secs / 86400)}d ago`;
  return new Date(at).toLocaleDateString(locale);
}

/** Nine-character codes in three groups of three; anything else as stored. */
export function formatCode(code: string): string {
  return code.length === 9 ? `${code.slice(0, 3)} ${code.slice(3, 6)} ${code.slice(6)}` : code;
}

/** The devices page's list refresh period in milliseconds, or null for none. */
export function devicesRefreshPeriod(devices: readonly DeviceRecord[]): number | null {
  if (devices.some((d) => d.policy_sync_pending || d.update_in_progress)) return 5000;
  if (devices.some((d) => d.update_available)) return 20000;
  return null;
}

/** The administration page's period: also 5 s while an update was asked for recently. */
export function adminRefreshPeriod(devices: readonly DeviceRecord[], recentlyRequested: boolean): number | null {
  if (recentlyRequested) return 5000;
  return devicesRefreshPeriod(devices);
}

export type BadgeKind = 'stopped' | 'rollback' | 'fail' | 'pending';

export interface UpdaterBadge {
  kind: BadgeKind;
  /** Dictionary keys and their values. */
  labelKey: string;
  tooltipKey: string;
  values: Record<string, string>;
}

const QUIET_FAILURES = ['check-failed:', 'failed: GET ', 'failed: non-2xx from manifest'];

export function updaterBadge(status: UpdaterStatus | null | undefined): UpdaterBadge | null {
  if (!status) return null;
  if (status.updater_service_running === false) {
    return {
      kind: 'stopped',
      labelKey: 'devices.badge_updater_stopped',
      tooltipKey: 'devices.badge_updater_stopped_tooltip',
      values: {}
    };
  }
  if (status.rollback_attempted) {
    return {
      kind: 'rollback',
      labelKey: 'devices.badge_rolled_back',
      tooltipKey: 'devices.badge_rolled_back_tooltip',
      values: { target: status.rollback_target_version || '?' }
    };
  }
  const result = typeof status.last_check_result === 'string' ? status.last_check_result : '';
  if (QUIET_FAILURES.some((p) => result.startsWith(p))) return null;
  if (result.startsWith('failed:')) {
    return {
      kind: 'fail',
      labelKey: 'devices.badge_install_failed',
      tooltipKey: 'devices.badge_install_failed_tooltip',
      values: { detail: result }
    };
  }
  if (status.pending_install_version) {
    return {
      kind: 'pending',
      labelKey: 'devices.badge_pending',
      tooltipKey: 'devices.badge_pending_tooltip',
      values: { version: status.pending_install_version }
    };
  }
  return null;
}

const LIFECYCLE_KEYS: Record<string, string> = {
  downloading: 'devices.updater_lifecycle_downloading',
  installing: 'devices.updater_lifecycle_installing',
  restarting: 'devices.updater_lifecycle_restarting'
};

/** The version cell's progress line as a key and its values, or null. */
export function versionProgress(
  device: DeviceRecord,
  requested: boolean
): { key: string; values?: Record<string, string> } | null {
  const lifecycle = device.updater_status?.lifecycle_state;
  if (lifecycle && LIFECYCLE_KEYS[lifecycle]) return { key: LIFECYCLE_KEYS[lifecycle]! };
  if (device.update_in_progress) {
    return device.update_pending_version
      ? { key: 'devices.updating_to', values: { version: device.update_pending_version } }
      : { key: 'devices.updating' };
  }
  if (requested) return { key: 'devices.requesting_update' };
  return null;
}

/** The badge the version cell shows: admin mode only, never while updating, never "stopped". */
export function versionCellBadge(device: DeviceRecord, mode: 'user' | 'admin', requested: boolean): UpdaterBadge | null {
  if (mode !== 'admin' || device.update_in_progress || requested) return null;
  const badge = updaterBadge(device.updater_status);
  return badge && badge.kind !== 'stopped' ? badge : null;
}

export type HostState = 'connected' | 'issue' | 'disconnected';

const FRESH_HEARTBEAT_MS = 90_000;

export function heartbeatFresh(device: Rec, now: number): boolean {
  const seen = typeof device.last_seen_at === 'string' ? Date.parse(device.last_seen_at) : NaN;
  return !Number.isNaN(seen) && now - seen <= FRESH_HEARTBEAT_MS;
}

export function hostState(device: Rec, now: number): HostState {
  if (device.is_online) return 'connected';
  return heartbeatFresh(device, now) ? 'issue' : 'disconnected';
}

export function platformName(platform: string | null | undefined): string {
  if (!platform) return '—';
  const p = platform.toLowerCase();
  if (p === 'windows') return 'Windows';
  if (p === 'macos' || p === 'darwin') return 'macOS';
  if (p === 'linux') return 'Linux';
  return platform;
}

export function heartbeatAge(secondsRaw: number): string {
  const s = Math.max(0, Math.round(secondsRaw));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86400) return `${Math.floor(s / 3600)}h`;
  return `${Math.floor(s / 86400)}d`;
}

export function sessionDuration(ms: number): string {
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`;
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

/** The administration list filters: the roll-ups, then the search over name, ids and platform. */
export function filterAdminDevices(
  devices: readonly DeviceRecord[],
  search: string,
  onlyEncoder: boolean,
  onlyUpdater: boolean
): DeviceRecord[] {
  const q = search.trim().toLowerCase();
  return rollupFilter(devices, onlyEncoder, onlyUpdater).filter((d) => {
    if (q === '') return true;
    return (
      String(d.display_name ?? '').toLowerCase().includes(q) ||
      String(d.public_id ?? '').includes(q) ||
      String(d.public_id_raw ?? '').includes(q) ||
      String(d.platform ?? '').toLowerCase().includes(q)
    );
  });
}

export function rollupFilter(devices: readonly DeviceRecord[], onlyEncoder: boolean, onlyUpdater: boolean): DeviceRecord[] {
  return devices.filter((d) => (!onlyEncoder || needsEncoderAttention(d)) && (!onlyUpdater || hasUpdateProblem(d)));
}

export function needsEncoderAttention(device: Rec): boolean {
  const diag = device.encoder_diag as { needs_attention?: boolean } | null | undefined;
  return diag?.needs_attention === true;
}

export function hasUpdateProblem(device: DeviceRecord): boolean {
  const kind = updaterBadge(device.updater_status)?.kind;
  return kind === 'fail' || kind === 'rollback' || kind === 'stopped';
}

/** Installer download sizes: bytes, whole kibibytes, or mebibytes with one decimal. */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

export function percentOf(loaded: number, total: number): number {
  if (total <= 0) return 0;
  return Math.min(100, Math.round((loaded / total) * 100));
}

export const LOGO_LIMIT_BYTES = 512 * 1024;

/** The refused logo's size for the message, or null when the logo is within the limit. */
export function oversizedLogoKb(size: number): number | null {
  return size > LOGO_LIMIT_BYTES ? Math.round(size / 1024) : null;
}

/** The sidecar configuration hosts read on first run. */
export function sidecarJson(conductorUrl: string, orgId: string, token: string): string {
  return JSON.stringify({ conductor_url: conductorUrl, organization_id: orgId, install_token: token }, null, 2);
}

/** The last path component, split at either separator; the whole path when that is empty. */
export function lastComponent(path: string): string {
  const parts = path.split(/[/\\]/);
  const last = parts[parts.length - 1] ?? '';
  return last === '' ? path : last;
}
