// The sign-in page's state: the mode (password, new account or the second factor), the fields, and
// what a submit does in each mode. Made fresh each time the page opens; the partial token of a
// pending second factor lives only here.

import { goto } from '$app/navigation';
import { ApiError, ConductorUnreachableError } from '$lib/api/client';
import { authStore } from '$lib/stores/auth.svelte';

export type SignInMode = 'login' | 'signup' | 'totp';

/** The e-mail of the last successful sign-in, filled in when the page opens. */
export const LAST_EMAIL_STORAGE_KEY = 'pv-admin-last-email';

function readLastEmail(): string {
  try {
    return localStorage.getItem(LAST_EMAIL_STORAGE_KEY) ?? '';
  } catch {
    return '';
  }
}

function storeLastEmail(email: string): void {
  try {
    localStorage.setItem(LAST_EMAIL_STORAGE_KEY, email);
  } catch {
    // Only the convenience is lost.
  }
}

export class SignInForm {
  mode = $state<SignInMode>('login');
  email = $state(readLastEmail());
  password = $state('');
  code = $state('');
  error = $state<string | null>(null);
  info = $state<string | null>(null);
  busy = $state(false);
  #partialToken: string | null = null;
  readonly #sessionExpiredText: () => string;
  readonly #unreachableText: (host: string, message: string) => string;

  /** The two texts in the page's language: an expired code step, a conductor that cannot be reached. */
  constructor(sessionExpiredText: () => string, unreachableText: (host: string, message: string) => string) {
    this.#sessionExpiredText = sessionExpiredText;
    this.#unreachableText = unreachableText;
  }

  /** The switch between signing in and creating an account; fields and messages stay. */
  switchTo(mode: 'login' | 'signup'): void {
    this.mode = mode;
  }

  async submit(): Promise<void> {
    this.error = null;
    this.info = null;
    this.busy = true;
    try {
      if (this.mode === 'login') {
        const pending = await authStore.login(this.email, this.password);
        if (pending) {
          this.#partialToken = pending.partialToken;
          this.code = '';
          this.mode = 'totp';
          return;
        }
        await this.#done();
      } else if (this.mode === 'totp') {
        if (this.#partialToken === null) {
          this.mode = 'login';
          this.error = this.#sessionExpiredText();
          return;
        }
        await authStore.loginTotp(this.#partialToken, this.code);
        await this.#done();
      } else {
        try {
          await authStore.signup(this.email, this.password);
        } catch (err) {
          if (err instanceof ApiError && err.status === 202) {
            this.info = err.message;
            this.mode = 'login';
            return;
          }
          throw err;
        }
      }
    } catch (err) {
      if (err instanceof ConductorUnreachableError) {
        this.error = this.#unreachableText(err.host, err.message);
      } else {
        this.error = err instanceof Error ? err.message : 'unknown error';
      }
    } finally {
      this.busy = false;
    }
  }

  /** Leaves the code step: back to the password with nothing of the pending sign-in kept. */
  cancelTotp(): void {
    this.#partialToken = null;
    this.code = '';
    this.password = '';
    this.mode = 'login';
    this.error = null;
  }

  async #done(): Promise<void> {
    this.#partialToken = null;
    storeLastEmail(this.email);
    await goto('/app/devices');
  }
}
