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

/** Stores or forgets a password; outside the application (or when the store refuses) it is not kept. */
async function keepPassword(id: string, password: string | null): Promise<void> {
  try {
    await savedHostPasswordSet(id, password);
  } catch (err) {
    console.warn('saved_host_password_set failed', err);
  }
}

export class SavedHostsStore {
  list = $state.raw<SavedHost[]>([]);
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
    await keepPassword(entry.id, password);
    for (const old of replaced) await keepPassword(old.id, null);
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
    await keepPassword(id, password);
    for (const other of dropped) await keepPassword(other.id, null);
    return entry;
  }

  async remove(id: string): Promise<void> {
    if (!this.list.some((e) => e.id === id)) return;
    this.#save(this.list.filter((e) => e.id !== id));
    await keepPassword(id, null);
  }

  /** The stored password, or an empty text when there is none (or no credential store). */
  async password(id: string): Promise<string> {
    try {
      return (await savedHostPasswordGet(id)) ?? '';
    } catch (err) {
      console.warn('saved_host_password_get failed', err);
      return '';
    }
  }

  #save(entries: SavedHost[]): void {
    this.list = entries;
    writeSavedHosts(this.key, entries);
  }
}

export const savedHostsStore = new SavedHostsStore();
exposeForTests('savedHostsStore', savedHostsStore);
