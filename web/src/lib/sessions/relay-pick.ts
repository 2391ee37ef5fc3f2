// The relay a code-mode session goes through, picked by the conductor. The call carries no sign-in
// token: connecting by code works without signing in.
// Kept apart from the conductor client until that client offers the same call (relaysApi.pickPublic).

import { CONDUCTOR_ORIGIN } from '$lib/config';

export interface RelayPick {
  relay_addr: string;
  relay?: { tls_fingerprint?: string | null } | null;
}

/** A refusal of the conductor: its `error` text, or "HTTP " and the status. */
export class RelayPickError extends Error {
  constructor(
    readonly status: number,
    message: string
  ) {
    super(message);
    this.name = 'ApiError';
  }
}

export async function pickPublicRelay(): Promise<RelayPick> {
  const response = await fetch(`${CONDUCTOR_ORIGIN}/api/v1/relays/pick`, { method: 'GET' });
  const text = await response.text();
  let body: unknown = null;
  try {
    body = text === '' ? null : JSON.parse(text);
  } catch {
    body = null;
  }
  if (!response.ok) {
    const error = body && typeof body === 'object' ? (body as { error?: unknown }).error : undefined;
    throw new RelayPickError(response.status, typeof error === 'string' ? error : `HTTP ${response.status}`);
  }
  return body as RelayPick;
}
