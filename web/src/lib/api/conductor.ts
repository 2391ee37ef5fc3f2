// The conductor's REST operations, one group per resource. Every operation takes the request
// options first, then the path parameters in path order (organisation first), then the body or the
// query values, and returns what `apiRequest` returns. Path parameters are percent-encoded;
// optional texts go out trimmed, or null when nothing is left.

import { apiRequest, optionalText, seg as s, type RequestOptions } from './client';
import { downloadBytes, type DownloadProgress } from './download';

type Rec = Record<string, unknown>;
type O = RequestOptions;

const orgPath = (org: string) => `/api/v1/orgs/${s(org)}`;

// ---- Sign-in and account ------------------------------------------------------------------------

export interface AuthUserRecord extends Rec {
  id: string;
  email: string;
}

export type LoginAnswer =
  | { token: string; user: AuthUserRecord; expires_at: string; needs_totp?: false }
  | { needs_totp: true; partial_token: string; expires_at: string };

export interface SignedInAnswer {
  token: string;
  user: AuthUserRecord;
  expires_at: string;
}

export interface ProfileChange {
  display_name?: string | null;
  phone?: string | null;
  avatar_url?: string | null;
}

export const authApi = {
  signup: (o: O, body: { email: string; password: string }) => apiRequest<Rec>('POST', '/auth/signup', o, body),
  login: (o: O, body: { email: string; password: string }) => apiRequest<LoginAnswer>('POST', '/auth/login', o, body),
  totpVerifyLogin: (o: O, body: { partial_token: string; code: string }) =>
    apiRequest<SignedInAnswer>('POST', '/auth/totp/verify', o, body),
  logout: (o: O) => apiRequest<unknown>('POST', '/auth/logout', o),
  updateProfile: (o: O, body: ProfileChange) => {
    const out: Rec = {};
    if ('display_name' in body) out.display_name = optionalText(body.display_name);
    if ('phone' in body) out.phone = optionalText(body.phone);
    if ('avatar_url' in body) out.avatar_url = body.avatar_url || null;
    return apiRequest<AuthUserRecord>('PATCH', '/api/v1/me', o, out);
  },
  deleteMe: (o: O, body: { current_password: string }) => apiRequest<unknown>('DELETE', '/api/v1/me', o, body),
  changePassword: (o: O, body: { current_password: string; new_password: string }) =>
    apiRequest<unknown>('POST', '/api/v1/me/change-password', o, body),
  changeEmail: (o: O, body: { current_password: string; new_email: string }) =>
    apiRequest<Rec>('POST', '/api/v1/me/change-email', o, { ...body, new_email: body.new_email.trim() }),
  confirmEmailChange: (o: O, body: { token: string }) =>
    apiRequest<Rec>('POST', '/api/v1/me/confirm-email-change', o, body),
  totpEnrollInit: (o: O) => apiRequest<Rec>('POST', '/api/v1/me/totp/enroll-init', o),
  totpEnrollVerify: (o: O, body: { secret_base32: string; code: string }) =>
    apiRequest<Rec>('POST', '/api/v1/me/totp/enroll-verify', o, body),
  totpDisable: (o: O, body: { current_password: string; code: string }) =>
    apiRequest<Rec>('POST', '/api/v1/me/totp/disable', o, body)
};

// ---- Relays ---------------------------------------------------------------------------------------

export const relaysApi = {
  pickPublic: (o: O) => apiRequest<Rec>('GET', '/api/v1/relays/pick', o),
  codesExist: (o: O, body: { codes: string[] }) => apiRequest<Rec>('POST', '/api/v1/relays/codes/exists', o, body)
};

// ---- Organisations ------------------------------------------------------------------------------------

export interface OrgRecord extends Rec {
  id: string;
  name: string;
}

export const orgsApi = {
  list: (o: O) => apiRequest<OrgRecord[]>('GET', '/api/v1/orgs', o),
  create: (o: O, body: { name: string }) => apiRequest<OrgRecord>('POST', '/api/v1/orgs', o, body),
  myPermissions: (o: O, org: string) =>
    apiRequest<{ permissions: string[] }>('GET', `${orgPath(org)}/me/permissions`, o),
  remove: (o: O, org: string, body: { current_password: string }) =>
    apiRequest<unknown>('DELETE', orgPath(org), o, body)
};

// ---- Devices --------------------------------------------------------------------------------------------

export interface DeviceChange {
  display_name?: string;
  policy_id?: string | null;
  update_mode_override?: string | null;
}

export const devicesApi = {
  list: (o: O, org: string) => apiRequest<Rec[]>('GET', `${orgPath(org)}/devices`, o),
  /** Only the fields the caller changed are sent. */
  update: (o: O, org: string, device: string, changes: DeviceChange) =>
    apiRequest<Rec>('PATCH', `${orgPath(org)}/devices/${s(device)}`, o, changes),
  remove: (o: O, org: string, device: string) => apiRequest<unknown>('DELETE', `${orgPath(org)}/devices/${s(device)}`, o),
  listGrants: (o: O, org: string, device: string) =>
    apiRequest<Rec[]>('GET', `${orgPath(org)}/devices/${s(device)}/grants`, o),
  addGrant: (o: O, org: string, device: string, body: { subject_type: string; subject_id: string }) =>
    apiRequest<Rec>('POST', `${orgPath(org)}/devices/${s(device)}/grants`, o, body),
  removeGrant: (o: O, org: string, device: string, grant: string) =>
    apiRequest<unknown>('DELETE', `${orgPath(org)}/devices/${s(device)}/grants/${s(grant)}`, o),
  triggerUpdate: (o: O, org: string, device: string) =>
    apiRequest<unknown>('POST', `${orgPath(org)}/devices/${s(device)}/update-now`, o),
  listForMember: (o: O, org: string, user: string) =>
    apiRequest<Rec[]>('GET', `${orgPath(org)}/members/${s(user)}/devices`, o),
  listForGroup: (o: O, org: string, group: string) =>
    apiRequest<Rec[]>('GET', `${orgPath(org)}/user-groups/${s(group)}/devices`, o)
};

// ---- Sessions ---------------------------------------------------------------------------------------------

export const sessionsApi = {
  recent: (o: O, org: string, limit = 50) =>
    apiRequest<Rec[]>('GET', `${orgPath(org)}/sessions/recent?limit=${limit}`, o),
  recentForDevice: (o: O, org: string, device: string, limit = 50) =>
    apiRequest<Rec[]>('GET', `${orgPath(org)}/devices/${s(device)}/sessions?limit=${limit}`, o)
};

// ---- Audit log ------------------------------------------------------------------------------------------------

export interface AuditFilter {
  since?: string | null;
  until?: string | null;
  kind?: string | null;
  org_id?: string | null;
  user_id?: string | null;
  limit?: number;
}

/** "?since=…&…" in form encoding, each key only when it has a value ("all" kinds are no filter). */
export function auditQuery(filter: AuditFilter): string {
  const params = new URLSearchParams();
  if (filter.since) params.append('since', filter.since);
  if (filter.until) params.append('until', filter.until);
  if (filter.kind && filter.kind !== 'all') params.append('kind', filter.kind);
  if (filter.org_id) params.append('org_id', filter.org_id);
  if (filter.user_id) params.append('user_id', filter.user_id);
  if (filter.limit !== undefined) params.append('limit', String(filter.limit));
  const text = params.toString();
  return text === '' ? '' : `?${text}`;
}

export const auditApi = {
  list: (o: O, filter: AuditFilter) => apiRequest<Rec[]>('GET', `/api/v1/admin/audit-log${auditQuery(filter)}`, o),
  /** The export's path with the list's query (no origin, no token). */
  csvUrl: (filter: AuditFilter) => `/api/v1/admin/audit-log.csv${auditQuery(filter)}`,
  /** The export itself, fetched with the bearer header: a token never goes into an address. */
  csvDownload: (o: O, filter: AuditFilter, progress?: DownloadProgress) =>
    downloadBytes(o, auditApi.csvUrl(filter), 'audit-log.csv', progress)
};

// ---- Groups -------------------------------------------------------------------------------------------------------

export const groupsApi = {
  listUserGroups: (o: O, org: string) => apiRequest<Rec[]>('GET', `${orgPath(org)}/user-groups`, o),
  createUserGroup: (o: O, org: string, body: { name: string; description?: string | null }) =>
    apiRequest<Rec>('POST', `${orgPath(org)}/user-groups`, o, {
      name: body.name.trim(),
      description: optionalText(body.description)
    }),
  updateUserGroup: (o: O, org: string, group: string, body: { name: string; description?: string | null }) =>
    apiRequest<Rec>('PATCH', `${orgPath(org)}/user-groups/${s(group)}`, o, {
      name: body.name.trim(),
      description: optionalText(body.description)
    }),
  deleteUserGroup: (o: O, org: string, group: string) =>
    apiRequest<unknown>('DELETE', `${orgPath(org)}/user-groups/${s(group)}`, o),
  listUserGroupMembers: (o: O, org: string, group: string) =>
    apiRequest<Rec[]>('GET', `${orgPath(org)}/user-groups/${s(group)}/members`, o),
  addUserToGroup: (o: O, org: string, group: string, body: { id: string }) =>
    apiRequest<unknown>('POST', `${orgPath(org)}/user-groups/${s(group)}/members`, o, body),
  removeUserFromGroup: (o: O, org: string, group: string, user: string) =>
    apiRequest<unknown>('DELETE', `${orgPath(org)}/user-groups/${s(group)}/members/${s(user)}`, o),
  listUserGroupRoleAssignments: (o: O, org: string, group: string) =>
    apiRequest<Rec[]>('GET', `${orgPath(org)}/user-groups/${s(group)}/role-assignments`, o),
  listDeviceGroups: (o: O, org: string) => apiRequest<Rec[]>('GET', `${orgPath(org)}/device-groups`, o),
  createDeviceGroup: (o: O, org: string, body: { name: string }) =>
    apiRequest<Rec>('POST', `${orgPath(org)}/device-groups`, o, { name: body.name.trim() }),
  addDeviceToGroup: (o: O, org: string, group: string, body: { id: string }) =>
    apiRequest<unknown>('POST', `${orgPath(org)}/device-groups/${s(group)}/members`, o, body),
  removeDeviceFromGroup: (o: O, org: string, group: string, device: string) =>
    apiRequest<unknown>('DELETE', `${orgPath(org)}/device-groups/${s(group)}/members/${s(device)}`, o),
  reorderDeviceGroup: (o: O, org: string, group: string, body: { ordered_device_ids: string[] }) =>
    apiRequest<unknown>('PUT', `${orgPath(org)}/device-groups/${s(group)}/order`, o, body),
  reorderDeviceGroups: (o: O, org: string, body: { ordered_group_ids: string[] }) =>
    apiRequest<unknown>('PUT', `${orgPath(org)}/device-groups/order`, o, body)
};

// ---- Members ----------------------------------------------------------------------------------------------------------

export const membersApi = {
  list: (o: O, org: string) => apiRequest<Rec[]>('GET', `${orgPath(org)}/members`, o),
  add: (o: O, org: string, body: { email: string }) =>
    apiRequest<Rec>('POST', `${orgPath(org)}/members`, o, { email: body.email.trim() }),
  create: (o: O, org: string, body: { email: string; display_name?: string | null; password: string }) =>
    apiRequest<Rec>('POST', `${orgPath(org)}/members/create`, o, {
      email: body.email.trim(),
      display_name: optionalText(body.display_name),
      password: body.password
    }),
  remove: (o: O, org: string, user: string) => apiRequest<unknown>('DELETE', `${orgPath(org)}/members/${s(user)}`, o),
  deleteAccount: (o: O, org: string, user: string) =>
    apiRequest<unknown>('DELETE', `${orgPath(org)}/members/${s(user)}/account`, o)
};

// ---- Roles and permissions ---------------------------------------------------------------------------------------------

export const rolesApi = {
  list: (o: O, org: string) => apiRequest<Rec[]>('GET', `${orgPath(org)}/roles`, o),
  create: (o: O, org: string, body: { name: string; description?: string | null }) =>
    apiRequest<Rec>('POST', `${orgPath(org)}/roles`, o, {
      name: body.name.trim(),
      description: optionalText(body.description)
    }),
  remove: (o: O, org: string, role: string) => apiRequest<unknown>('DELETE', `${orgPath(org)}/roles/${s(role)}`, o),
  listPermissions: (o: O, org: string, role: string) =>
    apiRequest<Rec[]>('GET', `${orgPath(org)}/roles/${s(role)}/permissions`, o),
  setPermissions: (o: O, org: string, role: string, body: { permission_ids: string[] }) =>
    apiRequest<unknown>('POST', `${orgPath(org)}/roles/${s(role)}/permissions`, o, body),
  listAssignments: (o: O, org: string, role: string) =>
    apiRequest<Rec[]>('GET', `${orgPath(org)}/roles/${s(role)}/assignments`, o),
  createAssignment: (o: O, org: string, role: string, body: { subject_type: string; subject_id: string }) =>
    apiRequest<Rec>('POST', `${orgPath(org)}/roles/${s(role)}/assignments`, o, body),
  revokeAssignment: (o: O, org: string, role: string, assignment: string) =>
    apiRequest<unknown>('DELETE', `${orgPath(org)}/roles/${s(role)}/assignments/${s(assignment)}`, o),
  listUserRoleAssignments: (o: O, org: string, user: string) =>
    apiRequest<Rec[]>('GET', `${orgPath(org)}/users/${s(user)}/role-assignments`, o),
  listUserEffectivePermissions: (o: O, org: string, user: string) =>
    apiRequest<Rec>('GET', `${orgPath(org)}/users/${s(user)}/permissions`, o),
  listAuthAudit: (o: O, org: string, user: string, limit?: number) =>
    apiRequest<Rec[]>(
      'GET',
      `${orgPath(org)}/users/${s(user)}/auth-audit${limit === undefined ? '' : `?limit=${limit}`}`,
      o
    )
};

export const permissionsApi = {
  list: (o: O, org: string) => apiRequest<Rec[]>('GET', `${orgPath(org)}/permissions`, o)
};

// ---- Policies -------------------------------------------------------------------------------------------------------------

export const policiesApi = {
  list: (o: O, org: string) => apiRequest<Rec[]>('GET', `${orgPath(org)}/policies`, o),
  create: (o: O, org: string, body: { name: string }) =>
    apiRequest<Rec>('POST', `${orgPath(org)}/policies`, o, { name: body.name.trim() }),
  /** The whole policy form goes as the body. */
  update: (o: O, org: string, policy: string, body: Rec) =>
    apiRequest<unknown>('PATCH', `${orgPath(org)}/policies/${s(policy)}`, o, body),
  remove: (o: O, org: string, policy: string) => apiRequest<unknown>('DELETE', `${orgPath(org)}/policies/${s(policy)}`, o)
};

// ---- Deployments -------------------------------------------------------------------------------------------------------------

export interface DeploymentChange {
  name: string;
  logo_url?: string | null;
  default_assignee_user_id?: string | null;
  default_device_group_id?: string | null;
  policy_id?: string | null;
  update_mode?: string | null;
}

export const deploymentsApi = {
  list: (o: O, org: string) => apiRequest<Rec[]>('GET', `${orgPath(org)}/deployments`, o),
  create: (o: O, org: string, body: { name: string }) =>
    apiRequest<Rec>('POST', `${orgPath(org)}/deployments`, o, { name: body.name.trim() }),
  update: (o: O, org: string, deployment: string, body: DeploymentChange) =>
    apiRequest<Rec>('PATCH', `${orgPath(org)}/deployments/${s(deployment)}`, o, {
      name: body.name.trim(),
      logo_url: optionalText(body.logo_url),
      default_assignee_user_id: body.default_assignee_user_id ?? null,
      default_device_group_id: body.default_device_group_id ?? null,
      policy_id: body.policy_id ?? null,
      update_mode: body.update_mode ?? null
    }),
  remove: (o: O, org: string, deployment: string) =>
    apiRequest<unknown>('DELETE', `${orgPath(org)}/deployments/${s(deployment)}`, o),
  rotateToken: (o: O, org: string, deployment: string) =>
    apiRequest<Rec>('POST', `${orgPath(org)}/deployments/${s(deployment)}/rotate-token`, o),
  rotateShareLink: (o: O, org: string, deployment: string) =>
    apiRequest<Rec>('POST', `${orgPath(org)}/deployments/${s(deployment)}/rotate-share-link`, o),
  installerBundleStreaming: (
    o: O,
    org: string,
    deployment: string,
    platform = 'windows',
    progress?: DownloadProgress
  ) =>
    downloadBytes(
      o,
      `${orgPath(org)}/deployments/${s(deployment)}/installer-bundle?platform=${encodeURIComponent(platform)}`,
      `pellwick-host-${platform}.zip`,
      progress
    )
};

// ---- Support requests ----------------------------------------------------------------------------------------------------------

export const supportApi = {
  list: (o: O, org: string) => apiRequest<Rec[]>('GET', `${orgPath(org)}/support-requests`, o),
  acknowledge: (o: O, org: string, request: string) =>
    apiRequest<unknown>('POST', `${orgPath(org)}/support-requests/${s(request)}/acknowledge`, o),
  resolve: (o: O, org: string, request: string) =>
    apiRequest<unknown>('POST', `${orgPath(org)}/support-requests/${s(request)}/resolve`, o)
};
