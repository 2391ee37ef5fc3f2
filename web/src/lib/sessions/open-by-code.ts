// Opening a session by a host's nine-digit session code and its password: the conductor picks a
// relay (asked without the sign-in token) and the session store opens the session in code mode.

import type { ConnectArgs } from '$lib/native/records';
import { sessionStore, type SessionRecord } from '$lib/stores/session.svelte';
import { pickPublicRelay } from './relay-pick';

export interface OpenByCodeRequest {
  /** The nine digits. */
  code: string;
  password: string;
  /** The tab label. */
  label: string;
  /** Shown when there is no label; callers pass the code. */
  publicId: string;
  /** The signed-in user's id, when there is one. */
  viewerUserId?: string | null;
  /** False: no connecting overlay and no move to the sessions page. */
  track?: boolean;
}

/** The organisation store keeps the active organisation's id under this key whenever it changes. */
const ACTIVE_ORG_KEY = 'pv-admin-active-org';

function activeOrgId(): string | null {
  try {
    const id = localStorage.getItem(ACTIVE_ORG_KEY);
    return id ? id : null;
  } catch {
    return null;
  }
}

/** The code-mode connect arguments; ids and fingerprint are left out when unknown. */
export function codeConnectArgs(
  code: string,
  password: string,
  relayAddr: string,
  fingerprint: string | null | undefined,
  viewerUserId: string | null | undefined,
  viewerOrgId: string | null | undefined
): ConnectArgs {
  return {
    mode: 'code',
    relay_addr: relayAddr,
    code,
    password,
    ...(viewerUserId ? { viewer_user_id: viewerUserId } : {}),
    ...(viewerOrgId ? { viewer_org_id: viewerOrgId } : {}),
    ...(fingerprint ? { relay_tls_fingerprint: fingerprint } : {})
  };
}

/**
 * Opens the session; rejects with the conductor's error when the relay pick fails. Failures after
 * that arrive through the session store (connect error, status changes).
 */
export async function openByCode(request: OpenByCodeRequest): Promise<SessionRecord> {
  const pick = await pickPublicRelay();
  return sessionStore.open({
    label: request.label,
    publicId: request.publicId,
    track: request.track,
    connect: codeConnectArgs(
      request.code,
      request.password,
      pick.relay_addr,
      pick.relay?.tls_fingerprint,
      request.viewerUserId,
      activeOrgId()
    )
  });
}
