// The devices page's own state: the probe of the saved hosts (which of their codes are online or in
// a session, asked at once and then every ten seconds), and the drag and drop that moves devices
// between groups and reorders the groups, with the order shown in the meantime. One object per
// showing of the page; the page wires it to its queries and the conductor.

/* eslint-disable svelte/prefer-svelte-reactivity -- each set is replaced whole, never changed in place */

import { errorText } from '$lib/native/bridge';
import { groupZoneChanges, moveRow, RECENT_GROUP_ID, type DeviceRecord, type DisplayGroup, type DisplayRow } from './device-rules';

export const PROBE_MS = 10_000;

/** The conductor's answer about saved codes. */
export interface CodesAnswer {
  online?: unknown;
  in_session?: unknown;
}

export interface HostProbeDeps {
  codes: () => string[];
  token: () => string | null;
  codesExist: (token: string, codes: string[]) => Promise<CodesAnswer>;
}

/** Which saved hosts are online and which are in a session. */
export class HostProbe {
  online = $state.raw<Set<string>>(new Set());
  inSession = $state.raw<Set<string>>(new Set());
  /** An answer (or the empty list) has come at least once. */
  probed = $state(false);

  readonly #deps: HostProbeDeps;
  #timer: ReturnType<typeof setInterval> | null = null;

  constructor(deps: HostProbeDeps) {
    this.#deps = deps;
  }

  async probe(): Promise<void> {
    const codes = this.#deps.codes();
    if (codes.length === 0) {
      this.online = new Set();
      this.inSession = new Set();
      this.probed = true;
      return;
    }
    const token = this.#deps.token();
    if (!token) return;
    try {
      const answer = await this.#deps.codesExist(token, codes);
      this.online = new Set(Array.isArray(answer.online) ? (answer.online as string[]) : []);
      this.inSession = new Set(Array.isArray(answer.in_session) ? (answer.in_session as string[]) : []);
    } catch (err) {
      console.warn('codesExist probe failed', err);
    }
    this.probed = true;
  }

  /** Probes every PROBE_MS from now on. */
  startTimer(): void {
    this.#timer = setInterval(() => void this.probe(), PROBE_MS);
  }

  stop(): void {
    if (this.#timer) clearInterval(this.#timer);
    this.#timer = null;
  }
}

/** The group requests a drop makes. */
export interface GroupRequests {
  addDevice: (org: string, group: string, device: string) => Promise<unknown>;
  removeDevice: (org: string, group: string, device: string) => Promise<unknown>;
  reorderDevices: (org: string, group: string, deviceIds: string[]) => Promise<unknown>;
  reorderGroups: (org: string, groupIds: string[]) => Promise<unknown>;
}

export interface GroupDragDeps {
  org: () => string | null;
  devices: () => DeviceRecord[];
  canManageGroups: () => boolean;
  refreshDevices: () => Promise<unknown> | undefined;
  refreshGroups: () => Promise<unknown> | undefined;
  requests: GroupRequests;
}

/** What the drag handlers read of a browser drag event. */
export type DragLike = Pick<DragEvent, 'preventDefault' | 'stopPropagation' | 'dataTransfer' | 'clientY' | 'currentTarget'>;

type ZonePlan = { group: string; add: string[]; remove: string[]; order: string[] | null };

export const zoneKey = (id: string | null) => id ?? '_ungrouped';

/** The groups as shown, the collapsed ones, and a row or group being dragged. */
export class GroupDrag {
  displayGroups = $state.raw<DisplayGroup[]>([]);
  dragging = $state(false);
  pendingDrops = $state(0);
  collapsed = $state.raw<Set<string>>(new Set());
  /** A failed drop's error, shown in place of the list's. */
  dragError = $state<string | null>(null);

  #dragRow = $state.raw<{ row: DisplayRow; from: string | null } | null>(null);
  #sourceHidden = $state(false);
  #dragGroupId: string | null = null;
  readonly #deps: GroupDragDeps;

  constructor(deps: GroupDragDeps) {
    this.#deps = deps;
  }

  /** The groups as built from the lists; kept back while a drag or a drop's requests run. */
  show(built: DisplayGroup[]): void {
    if (!this.dragging && this.pendingDrops === 0) this.displayGroups = built;
  }

  onRowDragStart(event: DragLike, row: DisplayRow, group: DisplayGroup): void {
    if (!this.#deps.canManageGroups() || !row.draggable) return;
    event.dataTransfer?.setData('text/plain', row.id);
    this.#dragRow = { row, from: group.id };
    this.#dragGroupId = null;
    this.dragging = true;
  }

  onGroupDragStart(event: DragLike, group: DisplayGroup): void {
    if (!this.#deps.canManageGroups() || group.id === null || group.id === RECENT_GROUP_ID) return;
    event.stopPropagation();
    event.dataTransfer?.setData('text/plain', `group:${group.id}`);
    this.#dragGroupId = group.id;
    this.#dragRow = null;
    this.dragging = true;
  }

  /** Shows the interim order: the dragged row placed before `beforeId` in `target`. */
  onZoneDragOver(event: DragLike, target: DisplayGroup, beforeId: string | null): void {
    if (target.id === RECENT_GROUP_ID) return;
    const dragRow = this.#dragRow;
    const dragGroupId = this.#dragGroupId;
    if (dragRow) {
      event.preventDefault();
      event.stopPropagation();
      const row = dragRow.row;
      const from = dragRow.from;
      if (beforeId === row.id && (target.id !== from || !this.#sourceHidden)) return;
      // The dragged element stays in its own section (hidden while the row shows elsewhere): a drag
      // whose source element leaves the document is cancelled by the browser.
      this.#sourceHidden = target.id !== from;
      this.displayGroups = this.displayGroups.map((g) => {
        if (g.id === target.id) return { ...g, rows: moveRow(g.rows, row, beforeId) };
        if (g.id === from) return g;
        return g.rows.some((r) => r.id === row.id) ? { ...g, rows: g.rows.filter((r) => r.id !== row.id) } : g;
      });
    } else if (dragGroupId !== null && target.id !== null && target.id !== dragGroupId) {
      event.preventDefault();
      const groups = this.displayGroups;
      const moving = groups.find((g) => g.id === dragGroupId);
      if (!moving) return;
      const rest = groups.filter((g) => g.id !== dragGroupId);
      const at = rest.findIndex((g) => g.id === target.id);
      const from = groups.findIndex((g) => g.id === dragGroupId);
      const to = groups.findIndex((g) => g.id === target.id);
      const insertAt = from < to ? at + 1 : at;
      this.displayGroups = [...rest.slice(0, insertAt), moving, ...rest.slice(insertAt)];
    }
  }

  /** The row the dragged one goes before: the hovered row, or the next one over its lower half. */
  dropBefore(event: DragLike, group: DisplayGroup, rowId: string): string | null {
    const rect = (event.currentTarget as HTMLElement).getBoundingClientRect();
    const dragged = this.#dragRow?.row.id;
    if (rowId === dragged || event.clientY < rect.top + rect.height / 2) return rowId;
    const rows = group.rows.filter((r) => r.id !== dragged);
    const at = rows.findIndex((r) => r.id === rowId);
    return at >= 0 && at + 1 < rows.length ? rows[at + 1]!.id : null;
  }

  /** Starts the drop's requests; the returned promise ends with them (the page need not wait). */
  onZoneDrop(event: DragLike, target: DisplayGroup): Promise<void> {
    if (target.id === RECENT_GROUP_ID) return Promise.resolve();
    event.preventDefault();
    event.stopPropagation();
    const dragRow = this.#dragRow;
    if (dragRow) {
      const from = dragRow.from;
      const hidden = this.#sourceHidden ? dragRow.row.id : null;
      const zones = [target.id];
      if (from !== target.id) zones.unshift(from);
      const plans = this.#planDrop(zones, from, hidden);
      this.#dragRow = null;
      this.#sourceHidden = false;
      return this.#finishDrop(plans);
    }
    if (this.#dragGroupId !== null) {
      this.#dragGroupId = null;
      return this.#finishGroupDrop();
    }
    return Promise.resolve();
  }

  onDragEnd(): void {
    this.#sourceHidden = false;
    this.#dragRow = null;
    this.#dragGroupId = null;
    this.dragging = false;
  }

  /** The dragged row's own element while the row shows in another group. */
  isHidden(group: DisplayGroup, row: DisplayRow): boolean {
    const dragRow = this.#dragRow;
    return this.#sourceHidden && dragRow !== null && dragRow.from === group.id && dragRow.row.id === row.id;
  }

  toggle(group: DisplayGroup): void {
    const key = zoneKey(group.id);
    const collapsed = this.collapsed;
    this.collapsed = collapsed.has(key) ? new Set([...collapsed].filter((k) => k !== key)) : new Set([...collapsed, key]);
  }

  #deviceIdsOf(groupId: string | null, hidden: string | null): string[] {
    const g = this.displayGroups.find((x) => x.id === groupId);
    return (g?.rows ?? [])
      .filter((r) => r.kind === 'device' && r.id !== hidden)
      .map((r) => (r as { device: DeviceRecord }).device.id);
  }

  /** Each named zone's final membership and order; Ungrouped needs no request of its own. */
  #planDrop(zones: (string | null)[], from: string | null, hidden: string | null): ZonePlan[] {
    const devices = this.#deps.devices();
    return zones
      .filter((z): z is string => z !== null && z !== RECENT_GROUP_ID)
      .map((z) => ({ group: z, ...groupZoneChanges(z, this.#deviceIdsOf(z, z === from ? hidden : null), devices) }));
  }

  async #afterDrop(work: () => Promise<void>, refreshDevices: boolean): Promise<void> {
    this.pendingDrops += 1;
    this.dragging = false;
    try {
      await work();
      await Promise.all([refreshDevices ? this.#deps.refreshDevices() : undefined, this.#deps.refreshGroups()]);
    } catch (err) {
      this.dragError = errorText(err);
      await Promise.allSettled([this.#deps.refreshDevices(), this.#deps.refreshGroups()]);
    } finally {
      this.pendingDrops -= 1;
    }
  }

  async #finishDrop(plans: ZonePlan[]): Promise<void> {
    const orgId = this.#deps.org();
    if (!orgId) return;
    const requests = this.#deps.requests;
    await this.#afterDrop(async () => {
      for (const plan of plans) {
        for (const id of plan.add) await requests.addDevice(orgId, plan.group, id);
        for (const id of plan.remove) await requests.removeDevice(orgId, plan.group, id);
        if (plan.order) await requests.reorderDevices(orgId, plan.group, plan.order);
      }
    }, true);
  }

  async #finishGroupDrop(): Promise<void> {
    const orgId = this.#deps.org();
    if (!orgId) return;
    const ids = this.displayGroups.filter((g) => g.id !== null && g.id !== RECENT_GROUP_ID).map((g) => g.id as string);
    await this.#afterDrop(() => this.#deps.requests.reorderGroups(orgId, ids).then(() => {}), false);
  }
}
