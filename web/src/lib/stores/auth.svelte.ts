// The sign-in state: the token the native side keeps in the credential store and the user record
// kept in web storage until the sign-in expires. Pages read `isAuthed` and `user`; the root layout
// waits for `init()`. The token itself never goes into web storage.

import { ApiError } from '$lib/api/client';
import { authApi, type SignedInAnswer } from '$lib/api/conductor';
import { authState, syncAuthToken } from '$lib/native/commands';
import { invalidateAllQueries } from '$lib/query/cache.svelte';
import { exposeForTests } from '$lib/test-hooks';

export const META_STORAGE_KEY = 'pv-admin-meta';
/** A sign-in handed over from outside (token, expiry and user); read once at start and removed. */
export const HANDOFF_STORAGE_KEY = 'pv-admin-auth';

/** What sign-up always ends with when the conductor accepted it: the user must confirm the address. */
export const SIGNUP_CHECK_EMAIL = 'Check your email for a verification link';

export interface AuthUser {
  id: string;
  email: string;
  email_verified?: boolean;
  display_name?: string | null;
  phone?: string | null;
  avatar_url?: string | null;
  totp_enabled?: boolean;
  can_create_org?: boolean;
  [field: string]: unknown;
}

export interface AuthMeta {
  expires_at: string;
  user: AuthUser;
}

export interface AuthHandoff {
  token: string;
  expires_at: string;
  user: AuthUser;
}

/** A second factor is needed: the code step completes the sign-in with the partial token. */
export interface PendingTotp {
  partialToken: string;
  expiresAt: string;
}

/** An unparsable expiry never expires. */
function expired(record: { expires_at?: unknown }, now: number): boolean {
  const expires = Date.parse(String(record.expires_at));
  return !Number.isNaN(expires) && expires < now;
}

function readJson(key: string): { text: string | null; value: unknown } {
  let text: string | null;
  try {
    text = localStorage.getItem(key);
  } catch {
    return { text: null, value: null };
  }
  if (text === null) return { text, value: null };
  try {
    return { text, value: JSON.parse(text) };
  } catch {
    return { text, value: null };
  }
}

function removeKey(key: string): void {
  try {
    localStorage.removeItem(key);
  } catch {
    // Without web storage there is nothing to remove.
  }
}

/** The stored record, unless it is missing, unreadable or expired (an unparsable date never expires). */
export function readStoredMeta(now: number = Date.now()): AuthMeta | null {
  const { value } = readJson(META_STORAGE_KEY);
  if (!value || typeof value !== 'object') return null;
  const meta = value as AuthMeta;
  return expired(meta, now) ? null : meta;
}

/** Takes the hand-off record: removed once readable; an expired one is ignored. */
export function takeHandoff(now: number = Date.now()): AuthHandoff | null {
  const { value } = readJson(HANDOFF_STORAGE_KEY);
  if (!value || typeof value !== 'object') return null;
  removeKey(HANDOFF_STORAGE_KEY);
  const handoff = value as AuthHandoff;
  if (expired(handoff, now) || typeof handoff.token !== 'string' || handoff.token === '') return null;
  return handoff;
}

function writeStoredMeta(meta: AuthMeta | null): void {
  try {
    if (meta) localStorage.setItem(META_STORAGE_KEY, JSON.stringify(meta));
    else localStorage.removeItem(META_STORAGE_KEY);
  } catch {
    // Without web storage the sign-in holds for this page only.
  }
}

class AuthStore {
  token = $state<string | null>(null);
  meta = $state<AuthMeta | null>(null);
  initialized = $state(false);
  #init: Promise<void> | null = null;

  get user(): AuthUser | null {
    return this.meta?.user ?? null;
  }

  get isAuthed(): boolean {
    return this.token !== null;
  }

  /** Restores the sign-in at start; later calls return the first call's promise. */
  init(): Promise<void> {
    this.#init ??= this.#restore();
    return this.#init;
  }

  async #restore(): Promise<void> {
    const handoff = takeHandoff();
    if (handoff) {
      await this.#tellNative(handoff.token, handoff.user?.email ?? null);
      const meta = { expires_at: handoff.expires_at, user: handoff.user };
      writeStoredMeta(meta);
      this.meta = meta;
      this.token = handoff.token;
      this.initialized = true;
      return;
    }
    let nativeToken: string | null = null;
    try {
      const state = await authState();
      // An empty token counts as none.
      nativeToken = typeof state?.token === 'string' && state.token !== '' ? state.token : null;
    } catch {
      nativeToken = null;
    }
    const meta = readStoredMeta();
    if (nativeToken && meta) {
      this.token = nativeToken;
      this.meta = meta;
    } else if (nativeToken) {
      await this.#tellNative(null, null);
    } else if (meta) {
      writeStoredMeta(null);
    }
    this.initialized = true;
  }

  /** Signs in with e-mail and password; returns the partial token when a second factor is needed. */
  async login(email: string, password: string): Promise<PendingTotp | null> {
    const answer = await authApi.login({}, { email, password });
    if (answer.needs_totp === true) {
      return { partialToken: answer.partial_token, expiresAt: answer.expires_at };
    }
    await this.#signedIn(answer);
    return null;
  }

  /** Completes a sign-in with the six-digit code of the authenticator. */
  async loginTotp(partialToken: string, code: string): Promise<void> {
    const answer = await authApi.totpVerifyLogin({}, { partial_token: partialToken, code });
    await this.#signedIn(answer);
  }

  /** Creates an account; never signs in: an accepted sign-up fails with ApiError 202 to tell the user. */
  async signup(email: string, password: string): Promise<never> {
    await authApi.signup({}, { email, password });
    throw new ApiError(202, SIGNUP_CHECK_EMAIL);
  }

  setUser(user: AuthUser): void {
    if (!this.meta) return;
    this.meta = { ...this.meta, user };
    writeStoredMeta(this.meta);
  }

  /** Signs out, telling the conductor first (its answer does not matter). */
  async logout(): Promise<void> {
    const token = this.token;
    if (token) {
      try {
        await authApi.logout({ bearer: token });
      } catch {
        // Signed out here whatever the conductor says.
      }
    }
    await this.#clear();
  }

  /** Signs out without telling the conductor (its answer already rejected the token). */
  invalidate(): Promise<void> {
    return this.#clear();
  }

  // Local state first, so pages see the change at once; the native side is told last.
  async #signedIn(answer: SignedInAnswer): Promise<void> {
    const meta: AuthMeta = { expires_at: answer.expires_at, user: answer.user as AuthUser };
    this.meta = meta;
    this.token = answer.token;
    writeStoredMeta(meta);
    await this.#tellNative(answer.token, answer.user.email);
  }

  async #clear(): Promise<void> {
    this.token = null;
    this.meta = null;
    writeStoredMeta(null);
    invalidateAllQueries();
    await this.#tellNative(null, null);
  }

  async #tellNative(token: string | null, email: string | null): Promise<void> {
    try {
      await syncAuthToken(token, email);
    } catch {
      // The front end's decision stands even when the native side kept its old token.
    }
  }
}

export const authStore = new AuthStore();
exposeForTests('authStore', authStore);
