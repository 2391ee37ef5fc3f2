// Opening a session by a host's nine-digit session code and its password: the conductor picks a
// relay (asked without the sign-in token) and the session store opens the session in code mode.

import { relaysApi } from '$lib/api/conductor';
import type { ConnectArgs } from '$lib/native/records';
import { orgStore } from '$lib/stores/org.svelte';
import { sessionStore, type SessionRecord } from '$lib/stores/session.svelte';

/** The conductor's relay pick; other fields of the answer are not read. */
interface RelayPick {
  relay_addr: string;
  relay?: { tls_fingerprint?: string | null } | null;
}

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
  // Asked without the sign-in token: connecting by code works signed out too.
  const pick = (await relaysApi.pickPublic({})) as unknown as RelayPick;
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
      orgStore.activeId
    )
  });
}
