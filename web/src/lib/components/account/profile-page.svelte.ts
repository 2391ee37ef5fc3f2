// The profile page's two flows of several steps: changing the e-mail address (asked with the
// password, then confirmed or discarded) and the second factor (enrolled with a code from the
// authenticator, removed with the password and a code). Each answer that changes the account goes
// to `setUser`. One object per showing of the page.

import { errorText } from '$lib/native/bridge';
import { totpCodeComplete } from './profile-rules';

type Answer = Record<string, unknown>;

export interface EmailChangeDeps {
  request: (body: { current_password: string; new_email: string }) => Promise<Answer>;
  confirm: (body: { token: string }) => Promise<unknown>;
  setUser: (user: unknown) => void;
}

export class EmailChange {
  newEmail = $state('');
  password = $state('');
  busy = $state(false);
  error = $state<string | null>(null);
  /** The last change was confirmed. */
  confirmed = $state(false);
  /** Asked for and waiting for the confirmation. */
  pending = $state<{ new_email: string; token: string } | null>(null);

  readonly #deps: EmailChangeDeps;

  constructor(deps: EmailChangeDeps) {
    this.#deps = deps;
  }

  get ready(): boolean {
    return this.newEmail.trim() !== '' && this.password !== '';
  }

  async request(): Promise<void> {
    if (!this.ready) return;
    this.busy = true;
    this.error = null;
    this.confirmed = false;
    try {
      const answer = await this.#deps.request({ current_password: this.password, new_email: this.newEmail.trim() });
      this.pending = { new_email: String(answer.new_email ?? ''), token: String(answer.token ?? '') };
      this.newEmail = '';
      this.password = '';
    } catch (err) {
      this.error = errorText(err);
    } finally {
      this.busy = false;
    }
  }

  async confirm(): Promise<void> {
    const pending = this.pending;
    if (!pending) return;
    this.busy = true;
    this.error = null;
    try {
      this.#deps.setUser(await this.#deps.confirm({ token: pending.token }));
      this.pending = null;
      this.confirmed = true;
    } catch (err) {
      this.error = errorText(err);
    } finally {
      this.busy = false;
    }
  }

  discard(): void {
    this.pending = null;
    this.error = null;
  }
}

export interface SecondFactorDeps {
  enrolInit: () => Promise<Answer>;
  enrolVerify: (body: { secret_base32: string; code: string }) => Promise<unknown>;
  disable: (body: { current_password: string; code: string }) => Promise<unknown>;
  setUser: (user: unknown) => void;
}

export class SecondFactor {
  /** The secret shown while enrolling. */
  enrolment = $state<{ qr_png_base64: string; secret_base32: string } | null>(null);
  enrolCode = $state('');
  /** The removal form shows. */
  removing = $state(false);
  removePassword = $state('');
  removeCode = $state('');
  busy = $state(false);
  error = $state<string | null>(null);

  readonly #deps: SecondFactorDeps;

  constructor(deps: SecondFactorDeps) {
    this.#deps = deps;
  }

  /** Runs one request under the busy mark; a failure becomes the error shown. */
  async #step(work: () => Promise<void>): Promise<void> {
    this.busy = true;
    this.error = null;
    try {
      await work();
    } catch (err) {
      this.error = errorText(err);
    } finally {
      this.busy = false;
    }
  }

  startEnrolment(): Promise<void> {
    return this.#step(async () => {
      const answer = await this.#deps.enrolInit();
      this.enrolment = { qr_png_base64: String(answer.qr_png_base64 ?? ''), secret_base32: String(answer.secret_base32 ?? '') };
      this.enrolCode = '';
    });
  }

  async confirmEnrolment(): Promise<void> {
    const e = this.enrolment;
    if (!e || !totpCodeComplete(this.enrolCode)) return;
    await this.#step(async () => {
      this.#deps.setUser(await this.#deps.enrolVerify({ secret_base32: e.secret_base32, code: this.enrolCode }));
      this.enrolment = null;
      this.enrolCode = '';
    });
  }

  cancelEnrolment(): void {
    this.enrolment = null;
    this.enrolCode = '';
    this.error = null;
  }

  get removalReady(): boolean {
    return this.removePassword !== '' && totpCodeComplete(this.removeCode);
  }

  async remove(): Promise<void> {
    if (!this.removalReady) return;
    await this.#step(async () => {
      this.#deps.setUser(await this.#deps.disable({ current_password: this.removePassword, code: this.removeCode }));
      this.removePassword = '';
      this.removeCode = '';
      this.removing = false;
    });
  }

  cancelRemoval(): void {
    this.removing = false;
    this.error = null;
  }
}
