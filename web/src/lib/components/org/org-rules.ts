// The rules behind the organisation administration pages (settings, users, groups, roles): the
// permission catalogue and how it is presented, list filters, what each picker offers, the merged
// device access of a member, the edit set of a role's permissions and the confirmations typed by
// hand. Pure functions over the conductor's records, so a logic test reaches every one of them.

export type Rec = Record<string, unknown>;

const text = (value: unknown): string => (typeof value === 'string' ? value : value == null ? '' : String(value));

/** A label in the user's language, or `fallback` when the dictionary has no such key. */
export type Translate = (key: string, fallback: string) => string;

// ---- Permission catalogue ----------------------------------------------------------------------

export interface CatalogueEntry {
  id: string;
  name: string;
  category: string;
  description: string;
}

export interface CatalogueBlock {
  category: string;
  entries: CatalogueEntry[];
}

export function catalogueEntry(record: Rec): CatalogueEntry {
  return {
    id: text(record.id),
    name: text(record.name),
    category: text(record.category),
    description: text(record.description)
  };
}

/** One block per category, blocks ordered by the category text, entries in catalogue order. */
export function groupCatalogue(records: readonly Rec[], locale?: string): CatalogueBlock[] {
  const blocks = new Map<string, CatalogueEntry[]>();
  for (const record of records) {
    const entry = catalogueEntry(record);
    const list = blocks.get(entry.category);
    if (list) list.push(entry);
    else blocks.set(entry.category, [entry]);
  }
  return [...blocks.entries()]
    .map(([category, entries]) => ({ category, entries }))
    .sort((a, b) => a.category.localeCompare(b.category, locale));
}

export const categoryKey = (category: string) => `permissions.categories.${category}`;
/** `users.manage` is described under `permissions.descriptions.users_manage`. */
export const descriptionKey = (name: string) => `permissions.descriptions.${name.replaceAll('.', '_')}`;

export function categoryLabel(category: string, translate: Translate): string {
  return translate(categoryKey(category), category);
}

/** The dictionary's description, else the conductor's; empty means no description line. */
export function descriptionText(entry: CatalogueEntry, translate: Translate): string {
  return translate(descriptionKey(entry.name), entry.description);
}

// ---- Lists and searches ------------------------------------------------------------------------

function needle(search: string): string {
  return search.trim().toLowerCase();
}

/** Members whose display name or e-mail holds the search text; all of them for an empty search. */
export function filterMembers<T extends Rec>(members: readonly T[], search: string): T[] {
  const n = needle(search);
  if (n === '') return [...members];
  return members.filter(
    (m) => text(m.display_name).toLowerCase().includes(n) || text(m.email).toLowerCase().includes(n)
  );
}

/** Groups or roles whose name or description holds the search text. */
export function filterByNameOrDescription<T extends Rec>(items: readonly T[], search: string): T[] {
  const n = needle(search);
  if (n === '') return [...items];
  return items.filter(
    (i) => text(i.name).toLowerCase().includes(n) || text(i.description).toLowerCase().includes(n)
  );
}

export type StatusTone = 'active' | 'waiting' | 'other';

export function memberStatusTone(status: unknown): StatusTone {
  if (status === 'active') return 'active';
  if (status === 'pending' || status === 'invited') return 'waiting';
  return 'other';
}

/** "Name (e-mail)", or the e-mail alone without a display name. */
export function memberChoiceLabel(member: Rec): string {
  return member.display_name ? `${text(member.display_name)} (${text(member.email)})` : text(member.email);
}

/** `created_at` as a local date (numeric year, short month, numeric day), or the raw text. */
export function localDate(value: unknown, locale?: string): string {
  const raw = text(value);
  const when = Date.parse(raw);
  if (raw === '' || Number.isNaN(when)) return raw;
  return new Date(when).toLocaleDateString(locale, { year: 'numeric', month: 'short', day: 'numeric' });
}

export function localDateTime(value: unknown, locale?: string): string {
  const raw = text(value);
  const when = Date.parse(raw);
  if (raw === '' || Number.isNaN(when)) return raw;
  return new Date(when).toLocaleString(locale);
}

// ---- What the pickers offer --------------------------------------------------------------------

const idsOf = (records: readonly Rec[], field: string) => new Set(records.map((r) => text(r[field])));

/** Members page: the groups the member is not in. */
export function groupsToOffer(groups: readonly Rec[], memberGroups: readonly Rec[]): Rec[] {
  const held = idsOf(memberGroups, 'id');
  return groups.filter((g) => !held.has(text(g.id)));
}

/** Members page: roles not assigned to the member directly (a role held through a group is offered). */
export function rolesToOfferMember(roles: readonly Rec[], assignments: readonly Rec[]): Rec[] {
  const direct = idsOf(
    assignments.filter((a) => a.via === 'direct'),
    'role_id'
  );
  return roles.filter((r) => !direct.has(text(r.id)));
}

/** Members page: devices without a direct grant to the member. */
export function devicesToOfferMember(devices: readonly Rec[], accessRows: readonly Rec[]): Rec[] {
  const direct = idsOf(
    accessRows.filter((r) => r.subject_type === 'user'),
    'device_id'
  );
  return devices.filter((d) => !direct.has(text(d.id)));
}

/** Groups page: members not yet in the group. */
export function membersToOfferGroup(members: readonly Rec[], groupMembers: readonly Rec[]): Rec[] {
  const held = idsOf(groupMembers, 'user_id');
  return members.filter((m) => !held.has(text(m.user_id)));
}

/** Groups page: roles not yet attached to the group. */
export function rolesToOfferGroup(roles: readonly Rec[], assignments: readonly Rec[]): Rec[] {
  const held = idsOf(assignments, 'role_id');
  return roles.filter((r) => !held.has(text(r.id)));
}

/** Groups page: devices not yet granted to the group. */
export function devicesToOfferGroup(devices: readonly Rec[], grants: readonly Rec[]): Rec[] {
  const held = idsOf(grants, 'device_id');
  return devices.filter((d) => !held.has(text(d.id)));
}

export function roleDisplayName(roleId: unknown, roles: readonly Rec[]): string {
  const role = roles.find((r) => r.id === roleId);
  return role ? text(role.name) : text(roleId);
}

// ---- A member's device access ------------------------------------------------------------------

export interface MemberDeviceRow {
  device_id: string;
  display_name: string;
  platform: string;
  status: string;
  /** The grant to the member itself, which this page can revoke. */
  directGrantId: string | null;
  viaGroups: string[];
}

/** One row per device: the direct grant, if any, and the groups the other grants come through. */
export function mergeMemberDevices(rows: readonly Rec[], locale?: string): MemberDeviceRow[] {
  const byDevice = new Map<string, MemberDeviceRow>();
  for (const row of rows) {
    const id = text(row.device_id);
    let merged = byDevice.get(id);
    if (!merged) {
      merged = {
        device_id: id,
        display_name: text(row.display_name),
        platform: text(row.platform),
        status: text(row.status),
        directGrantId: null,
        viaGroups: []
      };
      byDevice.set(id, merged);
    }
    if (row.subject_type === 'user') merged.directGrantId = text(row.grant_id);
    else if (row.via_group_name) merged.viaGroups.push(text(row.via_group_name));
  }
  return [...byDevice.values()].sort((a, b) => a.display_name.localeCompare(b.display_name, locale));
}

// ---- Bulk load of every member's roles and groups ----------------------------------------------

export function bulkKey(org: string, members: readonly Rec[], groups: readonly Rec[]): string {
  return `${org}|${members.map((m) => text(m.user_id)).join(',')}|${groups.map((g) => text(g.id)).join(',')}`;
}

export interface BulkSources {
  roleAssignments: (user: string) => Promise<Rec[]>;
  groupMembers: (group: string) => Promise<Rec[]>;
  /** Called once every member's assignments are in, before the groups are asked. */
  onRoles: (roles: Record<string, Rec[]>) => void;
}

/**
 * Every member's role assignments (all at once), then every group's members (all at once), turned
 * into each member's group list. A failed request leaves that member or group out.
 */
export async function loadRolesAndGroups(
  members: readonly Rec[],
  groups: readonly Rec[],
  sources: BulkSources
): Promise<Record<string, Rec[]>> {
  const roles: Record<string, Rec[]> = {};
  await Promise.all(
    members.map(async (m) => {
      const user = text(m.user_id);
      try {
        const list = await sources.roleAssignments(user);
        roles[user] = Array.isArray(list) ? list : [];
      } catch {
        // This member shows no roles.
      }
    })
  );
  sources.onRoles(roles);
  const byMember: Record<string, Rec[]> = {};
  const lists = await Promise.all(
    groups.map(async (g) => {
      try {
        const list = await sources.groupMembers(text(g.id));
        return Array.isArray(list) ? list : [];
      } catch {
        return [];
      }
    })
  );
  groups.forEach((group, i) => {
    for (const member of lists[i]!) {
      const user = text(member.user_id);
      (byMember[user] ??= []).push(group);
    }
  });
  return byMember;
}

// ---- A role's permission edit set --------------------------------------------------------------

export function editSetKey(roleId: string, ids: readonly string[]): string {
  return `${roleId}|${ids.join(',')}`;
}

/** Differs from the loaded ids: another size, or an id of the set not among them. */
export function editSetDirty(set: readonly string[], loaded: readonly string[]): boolean {
  if (set.length !== loaded.length) return true;
  const have = new Set(loaded);
  return set.some((id) => !have.has(id));
}

/** Ticking appends (the set keeps insertion order, which is what "Save" sends); unticking removes. */
export function toggleInSet(set: readonly string[], id: string, on: boolean): string[] {
  if (on) return set.includes(id) ? [...set] : [...set, id];
  return set.filter((x) => x !== id);
}

/** What names the subject of a role assignment. */
export function subjectLabel(assignment: Rec, members: readonly Rec[], groups: readonly Rec[]): string {
  const id = assignment.subject_id;
  if (assignment.subject_type === 'user') {
    const m = members.find((x) => x.user_id === id);
    return m?.email ? text(m.email) : text(id);
  }
  if (assignment.subject_type === 'user_group') {
    const g = groups.find((x) => x.id === id);
    return g?.name ? text(g.name) : text(id);
  }
  return text(id);
}

// ---- Group edits ------------------------------------------------------------------------------

export function groupDirty(name: string, description: string, group: Rec): boolean {
  return name.trim() !== text(group.name) || description.trim() !== text(group.description);
}

// ---- Attaching roles to a group ----------------------------------------------------------------

/**
 * Posts one assignment per role id, one after another in ticking order; a failure becomes a line
 * "<role name>: <message>" and the others still go.
 */
export async function attachEach(
  roleIds: readonly string[],
  post: (roleId: string) => Promise<unknown>,
  displayName: (roleId: string) => string,
  messageOf: (err: unknown) => string
): Promise<string[]> {
  const failures: string[] = [];
  for (const id of roleIds) {
    try {
      await post(id);
    } catch (err) {
      failures.push(`${displayName(id)}: ${messageOf(err)}`);
    }
  }
  return failures;
}

// ---- Typed confirmations and new accounts ------------------------------------------------------

export const MIN_TEMP_PASSWORD = 10;

/** The organisation's name exactly as it is written: same case, no trimming. */
export function orgDeleteReady(password: string, typedName: string, orgName: string): boolean {
  return password !== '' && typedName === orgName;
}

/** The member's e-mail in any letter case, spaces around it ignored. */
export function accountDeleteReady(typed: string, email: unknown): boolean {
  return typed.trim().toLowerCase() === text(email).toLowerCase();
}

export function createUserReady(email: string, password: string): boolean {
  return email.trim() !== '' && password.length >= MIN_TEMP_PASSWORD;
}

/**
 * A temporary password from 12 random bytes: standard Base64 with "+" as "A", "/" as "B" and no
 * padding, so 16 letters and digits.
 */
export function temporaryPassword(bytes: Uint8Array): string {
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replaceAll('+', 'A').replaceAll('/', 'B').replace(/=+$/, '');
}

export function newTemporaryPassword(): string {
  return temporaryPassword(crypto.getRandomValues(new Uint8Array(12)));
}
