// The query hooks: the only way pages make cache entries. Each builds its key from the
// organisation id and the item ids, names its conductor request and fixes its stale time. A fetch
// takes the sign-in token current when it starts.
//
// Pages call a hook inside a computation over the active organisation (and the selected item):
//   const devices = $derived(orgStore.activeId ? devicesQuery(orgStore.activeId) : null);

import {
  devicesApi,
  deploymentsApi,
  groupsApi,
  membersApi,
  permissionsApi,
  policiesApi,
  rolesApi,
  sessionsApi,
  supportApi
} from '$lib/api/conductor';
import type { RequestOptions } from '$lib/api/client';
import { authStore } from '$lib/stores/auth.svelte';
import { useQuery, type QueryEntry, type QueryOptions } from './cache.svelte';

type Rec = Record<string, unknown>;

/** The request options of a fetch, made when it starts. */
export function authOptions(): RequestOptions {
  return { bearer: authStore.token };
}

const SECOND = 1000;

function hook<T>(key: string, staleMs: number, fetch: (o: RequestOptions) => Promise<T>, options?: QueryOptions) {
  return useQuery<T>(key, () => fetch(authOptions()), { staleMs, ...options });
}

export const queryKeys = {
  devices: (org: string) => `devices:${org}`,
  memberDevices: (org: string, user: string) => `member-devices:${org}:${user}`,
  groupDevices: (org: string, group: string) => `group-devices:${org}:${group}`,
  deviceGroups: (org: string) => `device-groups:${org}`,
  userGroups: (org: string) => `user-groups:${org}`,
  userGroupMembers: (org: string, group: string) => `user-group-members:${org}:${group}`,
  userGroupRoles: (org: string, group: string) => `user-group-roles:${org}:${group}`,
  policies: (org: string) => `policies:${org}`,
  recentSessions: (org: string, limit: number) => `sessions-recent:${org}:${limit}`,
  deviceSessions: (org: string, device: string, limit: number) => `device-sessions:${org}:${device}:${limit}`,
  members: (org: string) => `members:${org}`,
  roles: (org: string) => `roles:${org}`,
  rolePermissions: (org: string, role: string) => `role-permissions:${org}:${role}`,
  roleAssignments: (org: string, role: string) => `role-assignments:${org}:${role}`,
  permissions: (org: string) => `permissions:${org}`,
  deployments: (org: string) => `deployments:${org}`,
  supportRequests: (org: string) => `support-requests:${org}`
};

export function devicesQuery(org: string, options?: QueryOptions): QueryEntry<Rec[]> {
  return hook(queryKeys.devices(org), 30 * SECOND, (o) => devicesApi.list(o, org), options);
}

export function memberDevicesQuery(org: string, user: string, options?: QueryOptions): QueryEntry<Rec[]> {
  return hook(queryKeys.memberDevices(org, user), 60 * SECOND, (o) => devicesApi.listForMember(o, org, user), options);
}

export function groupDevicesQuery(org: string, group: string, options?: QueryOptions): QueryEntry<Rec[]> {
  return hook(queryKeys.groupDevices(org, group), 60 * SECOND, (o) => devicesApi.listForGroup(o, org, group), options);
}

export function deviceGroupsQuery(org: string, options?: QueryOptions): QueryEntry<Rec[]> {
  return hook(queryKeys.deviceGroups(org), 60 * SECOND, (o) => groupsApi.listDeviceGroups(o, org), options);
}

export function userGroupsQuery(org: string, options?: QueryOptions): QueryEntry<Rec[]> {
  return hook(queryKeys.userGroups(org), 60 * SECOND, (o) => groupsApi.listUserGroups(o, org), options);
}

export function userGroupMembersQuery(org: string, group: string, options?: QueryOptions): QueryEntry<Rec[]> {
  return hook(
    queryKeys.userGroupMembers(org, group),
    60 * SECOND,
    (o) => groupsApi.listUserGroupMembers(o, org, group),
    options
  );
}

export function userGroupRolesQuery(org: string, group: string, options?: QueryOptions): QueryEntry<Rec[]> {
  return hook(
    queryKeys.userGroupRoles(org, group),
    60 * SECOND,
    (o) => groupsApi.listUserGroupRoleAssignments(o, org, group),
    options
  );
}

export function policiesQuery(org: string, options?: QueryOptions): QueryEntry<Rec[]> {
  return hook(queryKeys.policies(org), 60 * SECOND, (o) => policiesApi.list(o, org), options);
}

export function recentSessionsQuery(org: string, limit = 50, options?: QueryOptions): QueryEntry<Rec[]> {
  return hook(queryKeys.recentSessions(org, limit), 15 * SECOND, (o) => sessionsApi.recent(o, org, limit), options);
}

export function deviceSessionsQuery(org: string, device: string, limit = 50, options?: QueryOptions): QueryEntry<Rec[]> {
  return hook(
    queryKeys.deviceSessions(org, device, limit),
    30 * SECOND,
    (o) => sessionsApi.recentForDevice(o, org, device, limit),
    options
  );
}

export function membersQuery(org: string, options?: QueryOptions): QueryEntry<Rec[]> {
  return hook(queryKeys.members(org), 60 * SECOND, (o) => membersApi.list(o, org), options);
}

export function rolesQuery(org: string, options?: QueryOptions): QueryEntry<Rec[]> {
  return hook(queryKeys.roles(org), 120 * SECOND, (o) => rolesApi.list(o, org), options);
}

export function rolePermissionsQuery(org: string, role: string, options?: QueryOptions): QueryEntry<Rec[]> {
  return hook(queryKeys.rolePermissions(org, role), 120 * SECOND, (o) => rolesApi.listPermissions(o, org, role), options);
}

export function roleAssignmentsQuery(org: string, role: string, options?: QueryOptions): QueryEntry<Rec[]> {
  return hook(queryKeys.roleAssignments(org, role), 60 * SECOND, (o) => rolesApi.listAssignments(o, org, role), options);
}

export function permissionsQuery(org: string, options?: QueryOptions): QueryEntry<Rec[]> {
  return hook(queryKeys.permissions(org), 300 * SECOND, (o) => permissionsApi.list(o, org), options);
}

export function deploymentsQuery(org: string, options?: QueryOptions): QueryEntry<Rec[]> {
  return hook(queryKeys.deployments(org), 60 * SECOND, (o) => deploymentsApi.list(o, org), options);
}

export function supportRequestsQuery(org: string, options?: QueryOptions): QueryEntry<Rec[]> {
  return hook(queryKeys.supportRequests(org), 30 * SECOND, (o) => supportApi.list(o, org), options);
}
