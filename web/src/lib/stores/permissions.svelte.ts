// The permission names the signed-in user holds in the active organisation, as the conductor
// computes them. Only what the interface shows depends on it; the conductor checks every request.

import { SvelteSet } from 'svelte/reactivity';
import { orgsApi } from '$lib/api/conductor';
import { exposeForTests } from '$lib/test-hooks';
import { authStore } from './auth.svelte';

export type PermissionName =
  | 'org.manage'
  | 'org.delete'
  | 'users.manage'
  | 'groups.manage'
  | 'roles.manage'
  | 'devices.manage'
  | 'devices.rename'
  | 'devices.delete'
  | 'sessions.connect_ad_hoc'
  | 'deployments.manage'
  | 'policies.manage'
  | 'audit.view';

class PermissionStore {
  #names = new SvelteSet<string>();
  /** The organisation the set was loaded for. */
  orgId = $state<string | null>(null);
  loading = $state(false);

  has(name: PermissionName | string): boolean {
    return this.#names.has(name);
  }

  /** The names as a sorted list (for tests and diagnostics). */
  names(): string[] {
    return [...this.#names].sort();
  }

  /**
   * Makes the set belong to `org`. Loads only when another organisation (or none) is loaded; the
   * old names stay in force until the answer arrives. Answers apply in the order they arrive.
   */
  async ensureFor(org: string | null | undefined): Promise<void> {
    if (!org) return this.reset();
    if (this.orgId === org) return;
    const token = authStore.token;
    if (!token) return this.reset();
    this.loading = true;
    try {
      const answer = await orgsApi.myPermissions({ bearer: token }, org);
      const names = Array.isArray(answer?.permissions) ? answer.permissions : [];
      this.#names.clear();
      for (const name of names) if (typeof name === 'string') this.#names.add(name);
      this.orgId = org;
    } catch {
      // Nothing is shown: the controls that need a permission stay hidden until a load succeeds.
      this.#names.clear();
      this.orgId = null;
    } finally {
      this.loading = false;
    }
  }

  /** Loads the set again for the organisation it belongs to. */
  refresh(): Promise<void> {
    const org = this.orgId;
    this.orgId = null;
    return this.ensureFor(org);
  }

  reset(): void {
    this.#names.clear();
    this.orgId = null;
  }
}

export const permissionStore = new PermissionStore();
exposeForTests('permissionStore', permissionStore);
