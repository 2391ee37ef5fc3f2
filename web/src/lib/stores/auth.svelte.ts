// The sign-in state: the token the native side keeps in the credential store and the user record
// kept in web storage until the sign-in expires. Pages read `isAuthed` and `user`; the root layout
// waits for `init()`. The conductor operations (login, second factor, sign-up, logout at the
// conductor) join this store with the conductor client.

import { authState, syncAuthToken } from '$lib/native/commands';
import { exposeForTests } from '$lib/test-hooks';

export const META_STORAGE_KEY = 'pv-admin-meta';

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

/** The stored record, unless it is missing, unreadable or expired (an unparsable date never expires). */
export function readStoredMeta(now: number = Date.now()): AuthMeta | null {
  let text: string | null;
  try {
    text = localStorage.getItem(META_STORAGE_KEY);
  } catch {
    return null;
  }
  if (text === null) return null;
  let meta: AuthMeta;
  try {
    meta = JSON.parse(text) as AuthMeta;
  } catch {
    return null;
  }
  if (!meta || typeof meta !== 'object') return null;
  const expires = Date.parse(meta.expires_at);
  if (!Number.isNaN(expires) && expires < now) return null;
  return meta;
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
    let nativeToken: string | null = null;
    try {
      const state = await authState();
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

  /** Signs in with a token and user record handed over by the sign-in flow. */
  async signIn(token: string, meta: AuthMeta): Promise<void> {
    this.meta = meta;
    this.token = token;
    writeStoredMeta(meta);
    await this.#tellNative(token, meta.user.email);
  }

  setUser(user: AuthUser): void {
    if (!this.meta) return;
    this.meta = { ...this.meta, user };
    writeStoredMeta(this.meta);
  }

  /** Signs out without telling the conductor (its answer already rejected the token). */
  async invalidate(): Promise<void> {
    this.token = null;
    this.meta = null;
    writeStoredMeta(null);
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
