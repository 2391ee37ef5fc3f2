// The organisations the signed-in user belongs to and the active one, whose id every organisation
// page uses; the active id survives restarts under `pv-admin-active-org`.

import { orgsApi, type OrgRecord } from '$lib/api/conductor';
import { exposeForTests } from '$lib/test-hooks';
import { authStore } from './auth.svelte';

export const ACTIVE_ORG_STORAGE_KEY = 'pv-admin-active-org';

export type { OrgRecord };

function readActiveId(): string | null {
  try {
    const id = localStorage.getItem(ACTIVE_ORG_STORAGE_KEY);
    return id === '' ? null : id;
  } catch {
    return null;
  }
}

function storeActiveId(id: string | null): void {
  try {
    if (id) localStorage.setItem(ACTIVE_ORG_STORAGE_KEY, id);
    else localStorage.removeItem(ACTIVE_ORG_STORAGE_KEY);
  } catch {
    // Without web storage the choice holds for this page only.
  }
}

function messageOf(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

class OrgStore {
  list = $state<OrgRecord[]>([]);
  activeId = $state<string | null>(readActiveId());
  loading = $state(false);
  error = $state<string | null>(null);

  get active(): OrgRecord | null {
    return this.list.find((o) => o.id === this.activeId) ?? null;
  }

  /** Reloads the list; an active id the list no longer holds gives way to the first organisation. */
  async refresh(): Promise<void> {
    const token = authStore.token;
    if (token === null) {
      // The stored choice stays, so the same organisation is active again after the next sign-in.
      this.list = [];
      this.activeId = null;
      return;
    }
    this.loading = true;
    this.error = null;
    try {
      const list = await orgsApi.list({ bearer: token });
      this.list = Array.isArray(list) ? list : [];
      // After a sign-out cleared the active id, the stored choice comes back when still listed.
      const wanted = this.activeId ?? readActiveId();
      if (wanted !== null && this.list.some((o) => o.id === wanted)) this.activeId = wanted;
      else if (this.list.length > 0) this.setActive(this.list[0]!.id);
      else this.activeId = null;
    } catch (err) {
      this.error = messageOf(err);
    } finally {
      this.loading = false;
    }
  }

  setActive(id: string): void {
    this.activeId = id === '' ? null : id;
    storeActiveId(this.activeId);
  }

  /** Creates an organisation and makes it the active one. */
  async create(name: string): Promise<OrgRecord> {
    const created = await orgsApi.create({ bearer: authStore.token }, { name });
    await this.refresh();
    this.setActive(created.id);
    return created;
  }
}

export const orgStore = new OrgStore();
exposeForTests('orgStore', orgStore);
