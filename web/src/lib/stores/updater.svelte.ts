// The in-app update: asks the shell's updater whether a newer version is offered, remembers the
// offer, and on request downloads and installs it with progress, then restarts the application.
// The manifest, the version order, the download and the signature check are the shell's.

import { getVersion } from '$lib/shell/app';
import { isInShell } from '$lib/shell/core';
import { relaunch } from '$lib/shell/process';
import { check, downloadAndInstall, type DownloadEvent, type UpdateOffer } from '$lib/shell/updater';
import { exposeForTests } from '$lib/test-hooks';

/** Default interval of the periodic check: 30 minutes. */
export const POLL_INTERVAL_MS = 30 * 60 * 1000;

/** The application updates itself only on Windows; elsewhere the system's packages do. */
export function isWindowsUserAgent(userAgent: string): boolean {
  return userAgent.includes('Windows');
}

function platformUpdates(): boolean {
  return typeof navigator !== 'undefined' && isWindowsUserAgent(navigator.userAgent);
}

function messageOf(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (err !== null && typeof err === 'object' && 'message' in err) return String((err as { message: unknown }).message);
  return String(err);
}

class UpdaterStore {
  current = $state<string | null>(null);
  available = $state(false);
  version = $state<string | null>(null);
  checking = $state(false);
  downloading = $state(false);
  progress = $state(0);
  error = $state<string | null>(null);

  #pending: UpdateOffer | null = null;
  #received = 0;
  #total = 0;
  #timer: ReturnType<typeof setInterval> | null = null;

  async loadCurrentVersion(): Promise<void> {
    if (this.current !== null || !isInShell()) return;
    try {
      this.current = await getVersion();
    } catch {
      // The version line stays away.
    }
  }

  async checkNow(): Promise<void> {
    if (!isInShell() || this.checking || this.downloading || !platformUpdates()) return;
    this.checking = true;
    this.error = null;
    try {
      const offer = await check();
      if (offer) {
        this.#pending = offer;
        this.available = true;
        this.version = offer.version;
      } else {
        this.#pending = null;
        this.available = false;
      }
    } catch (err) {
      this.error = messageOf(err);
    } finally {
      this.checking = false;
    }
  }

  /** Checks every `intervalMs`, the first tick one interval from now; at most one timer. */
  startPolling(intervalMs: number = POLL_INTERVAL_MS): void {
    if (!isInShell() || this.#timer !== null) return;
    this.#timer = setInterval(() => void this.checkNow(), intervalMs);
  }

  stopPolling(): void {
    if (this.#timer !== null) clearInterval(this.#timer);
    this.#timer = null;
  }

  async installAndRelaunch(): Promise<void> {
    const offer = this.#pending;
    if (!offer || this.downloading) return;
    this.downloading = true;
    this.error = null;
    this.progress = 0;
    this.#received = 0;
    this.#total = 0;
    try {
      await downloadAndInstall(offer.rid, (event) => this.#onDownloadEvent(event));
      await relaunch();
      // Stays downloading until the application restarts.
    } catch (err) {
      this.error = messageOf(err);
      this.downloading = false;
    }
  }

  #onDownloadEvent(event: DownloadEvent): void {
    switch (event.event) {
      case 'Started':
        this.#total = event.data?.contentLength ?? 0;
        break;
      case 'Progress':
        this.#received += event.data.chunkLength;
        if (this.#total > 0) this.progress = Math.min(1, this.#received / this.#total);
        break;
      case 'Finished':
        this.progress = 1;
        break;
    }
  }
}

export const updaterStore = new UpdaterStore();
exposeForTests('updaterStore', updaterStore);
