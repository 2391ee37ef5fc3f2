// The device administration page's update requests: which devices an update was asked for (they
// show as busy until the list shows the update running), the request on its way, and the three
// minutes after a request during which the list refreshes faster. One object per showing of the
// page; the page gives it the conductor's call and what to do with the list.

/* eslint-disable svelte/prefer-svelte-reactivity -- the set is replaced whole, never changed in place */

import { errorText } from '$lib/native/bridge';
import type { DeviceRecord } from './device-rules';

export const RECENT_REQUEST_MS = 180_000;

export interface UpdateRequestDeps {
  triggerUpdate: (deviceId: string) => Promise<unknown>;
  /** The request was taken: the page marks the device as having no update to offer and reloads. */
  accepted: (deviceId: string) => void;
  report: (text: string | null) => void;
}

export class UpdateRequests {
  /** Devices an update was asked for, until the list shows it running. */
  requested = $state.raw<Set<string>>(new Set());
  /** The device whose request is on its way. */
  inFlight = $state<string | null>(null);
  /** A request was taken less than RECENT_REQUEST_MS ago. */
  recentlyRequested = $state(false);

  readonly #deps: UpdateRequestDeps;
  #recentTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(deps: UpdateRequestDeps) {
    this.#deps = deps;
  }

  async updateNow(d: DeviceRecord): Promise<void> {
    this.requested = new Set([...this.requested, d.id]);
    this.inFlight = d.id;
    this.#deps.report(null);
    try {
      await this.#deps.triggerUpdate(d.id);
      this.#deps.accepted(d.id);
      this.recentlyRequested = true;
      if (this.#recentTimer) clearTimeout(this.#recentTimer);
      this.#recentTimer = setTimeout(() => {
        this.recentlyRequested = false;
        this.requested = new Set();
      }, RECENT_REQUEST_MS);
    } catch (err) {
      this.#deps.report(errorText(err));
      this.requested = new Set([...this.requested].filter((id) => id !== d.id));
    } finally {
      if (this.inFlight === d.id) this.inFlight = null;
    }
  }

  /** A requested update leaves the set once the list shows it running. */
  seen(devices: readonly DeviceRecord[]): void {
    const gone = devices.filter((d) => d.update_in_progress && this.requested.has(d.id)).map((d) => d.id);
    if (gone.length > 0) this.requested = new Set([...this.requested].filter((id) => !gone.includes(id)));
  }

  offersUpdate(d: DeviceRecord): boolean {
    return !!d.update_available || this.requested.has(d.id) || !!d.update_in_progress;
  }

  busy(d: DeviceRecord): boolean {
    return this.inFlight === d.id || this.requested.has(d.id) || !!d.update_in_progress;
  }

  dispose(): void {
    if (this.#recentTimer) clearTimeout(this.#recentTimer);
    this.#recentTimer = null;
  }
}
