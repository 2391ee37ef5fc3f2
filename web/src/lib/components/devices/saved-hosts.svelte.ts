// The user's saved code hosts, one list per (user, organisation) pair in web storage. The list
// holds everything but the password: each host's password is kept in the system's credential store
// through the native side, under the host's id, and read back only when it is needed.

import { savedHostPasswordGet, savedHostPasswordSet } from '$lib/native/commands';
import { exposeForTests } from '$lib/test-hooks';
import type { SavedHost } from './device-rules';

export type { SavedHost };

export const SAVED_HOSTS_PREFIX = 'pv-saved-hosts:';

export function savedHostsKey(userId: string | null, orgId: string | null): string {
  return `${SAVED_HOSTS_PREFIX}${userId ?? '_anon'}:${orgId ?? '_none'}`;
}

function isEntry(value: unknown): value is SavedHost {
  if (!value || typeof value !== 'object') return false;
  const e = value as Record<string, unknown>;
  return typeof e.id === 'string' && typeof e.code === 'string' && typeof e.label === 'string';
}

/** The stored list; anything unreadable is an empty list. */
export function readSavedHosts(key: string): SavedHost[] {
  try {
    const raw = localStorage.getItem(key);
    if (raw === null) return [];
    const record = JSON.parse(raw) as { v?: unknown; entries?: unknown };
    if (!record || record.v !== 1 || !Array.isArray(record.entries)) return [];
    return record.entries.filter(isEntry).map((e) => ({
      id: e.id,
      label: e.label,
      code: e.code,
      description: typeof e.description === 'string' ? e.description : null,
      created_at: typeof e.created_at === 'string' ? e.created_at : ''
    }));
  } catch {
    return [];
  }
}

function writeSavedHosts(key: string, entries: readonly SavedHost[]): void {
  try {
    localStorage.setItem(key, JSON.stringify({ v: 1, entries }));
  } catch {
    // Storage full or refused: the change lasts for this page only.
  }
}

/** The creation time; a plain text, so nothing here observes a clock. */
function isoNow(): string {
  return new Date().toISOString();
}

function normalise(label: string, code: string, description: string | null | undefined) {
  const digits = code.replace(/\D/g, '');
  const trimmedLabel = label.trim();
  const trimmedDescription = (description ?? '').trim();
  return {
    code: digits,
    label: trimmedLabel === '' ? `Code ${digits}` : trimmedLabel,
    description: trimmedDescription === '' ? null : trimmedDescription
  };
}

function failureText(err: unknown): string {
  return typeof err === 'string' ? err : err instanceof Error ? err.message : String(err);
}

/** What went wrong with the credential store the last time it was used. */
export type PasswordProblem = { kind: 'not_saved' | 'not_read'; error: string };

export class SavedHostsStore {
  list = $state.raw<SavedHost[]>([]);
  /** The last credential-store failure, for the page to say; a later success clears it. */
  passwordProblem = $state.raw<PasswordProblem | null>(null);
  #userId: string | null = null;
  #orgId: string | null = null;
  #activated = false;

  get key(): string {
    return savedHostsKey(this.#userId, this.#orgId);
  }

  activate(userId: string | null, orgId: string | null): void {
    if (this.#activated && userId === this.#userId && orgId === this.#orgId) return;
    this.#activated = true;
    this.#userId = userId;
    this.#orgId = orgId;
    this.list = readSavedHosts(this.key);
  }

  /**
   * Adds a host; one with the same code is replaced. Resolves once the password is handed to the
   * credential store (the list changes at once).
   */
  async add(label: string, code: string, password: string, description: string | null): Promise<SavedHost> {
    const n = normalise(label, code, description);
    const entry: SavedHost = {
      id: crypto.randomUUID(),
      label: n.label,
      code: n.code,
      description: n.description,
      created_at: isoNow()
    };
    const replaced = this.list.filter((e) => e.code === n.code);
    this.#save([...this.list.filter((e) => e.code !== n.code), entry]);
    await this.#keepPassword(entry.id, password);
    for (const old of replaced) await this.#keepPassword(old.id, null);
    return entry;
  }

  async update(
    id: string,
    label: string,
    code: string,
    password: string,
    description: string | null
  ): Promise<SavedHost | null> {
    const old = this.list.find((e) => e.id === id);
    if (!old) return null;
    const n = normalise(label, code, description);
    const entry: SavedHost = { ...old, label: n.label, code: n.code, description: n.description };
    const dropped = this.list.filter((e) => e.id !== id && e.code === n.code);
    this.#save([...this.list.filter((e) => e.id !== id && e.code !== n.code), entry]);
    await this.#keepPassword(id, password);
    for (const other of dropped) await this.#keepPassword(other.id, null);
    return entry;
  }

  async remove(id: string): Promise<void> {
    if (!this.list.some((e) => e.id === id)) return;
    this.#save(this.list.filter((e) => e.id !== id));
    await this.#keepPassword(id, null);
  }

  /**
   * The stored password, or an empty text when there is none or the credential store fails (a
   * failure is kept in `passwordProblem`).
   */
  async password(id: string): Promise<string> {
    try {
      const stored = (await savedHostPasswordGet(id)) ?? '';
      this.passwordProblem = null;
      return stored;
    } catch (err) {
      this.passwordProblem = { kind: 'not_read', error: failureText(err) };
      return '';
    }
  }

  /** Stores or forgets a password; when the store refuses, the list keeps the host and the page says so. */
  async #keepPassword(id: string, password: string | null): Promise<void> {
    try {
      await savedHostPasswordSet(id, password);
      this.passwordProblem = null;
    } catch (err) {
      this.passwordProblem = { kind: 'not_saved', error: failureText(err) };
    }
  }

  #save(entries: SavedHost[]): void {
    this.list = entries;
    writeSavedHosts(this.key, entries);
  }
}

export const savedHostsStore = new SavedHostsStore();
exposeForTests('savedHostsStore', savedHostsStore);
