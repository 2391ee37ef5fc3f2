// Installer bundle downloads of the deployments page. One object for the whole run, so a download
// goes on (and its entry shows again) after the page is left. Entries are replaced, never changed.

import { SvelteMap } from 'svelte/reactivity';
import type { RequestOptions } from '$lib/api/client';
import { deploymentsApi } from '$lib/api/conductor';
import { errorText } from '$lib/native/bridge';
import { isInShell } from '$lib/shell/core';
import { save as saveDialog } from '$lib/shell/dialog';
import { writeFile } from '$lib/shell/fs';
import { revealItemInDir } from '$lib/shell/opener';
import { exposeForTests } from '$lib/test-hooks';
import { lastComponent } from './device-rules';

export type InstallerPlatform = 'windows' | 'darwin-aarch64';
export type DownloadStatus = 'preparing' | 'downloading' | 'done' | 'error' | 'cancelled';

export interface DownloadEntry {
  key: string;
  deployId: string;
  platform: InstallerPlatform;
  deploymentName: string;
  filename: string | null;
  destPath: string | null;
  status: DownloadStatus;
  loaded: number;
  total: number;
  error: string | null;
  startedAt: number;
}

export interface StartOptions {
  opts: RequestOptions;
  orgId: string;
  deployId: string;
  platform: InstallerPlatform;
  deploymentName: string;
  suggestedName: string;
  saveTitle: string;
  saveFilter: string;
}

const PROGRESS_GAP_MS = 80;

const keyOf = (deployId: string, platform: string) => `${deployId}:${platform}`;

class InstallerDownloads {
  entries = new SvelteMap<string, DownloadEntry>();
  #controllers = new Map<string, AbortController>();

  get(deployId: string, platform: string): DownloadEntry | undefined {
    return this.entries.get(keyOf(deployId, platform));
  }

  isActive(deployId: string, platform: string): boolean {
    const s = this.get(deployId, platform)?.status;
    return s === 'preparing' || s === 'downloading';
  }

  async start(o: StartOptions): Promise<void> {
    const key = keyOf(o.deployId, o.platform);
    if (this.isActive(o.deployId, o.platform)) return;

    const inShell = isInShell();
    let destPath: string | null = null;
    if (inShell) {
      try {
        const chosen = await saveDialog({
          defaultPath: o.suggestedName,
          title: o.saveTitle,
          filters: [{ name: o.saveFilter, extensions: ['zip'] }]
        });
        if (chosen === null) return;
        destPath = chosen;
      } catch (err) {
        // No dialog: the bundle is offered as a browser download instead.
        console.warn('save dialog failed', err);
      }
    }
    if (this.isActive(o.deployId, o.platform)) return;

    this.#set({
      key,
      deployId: o.deployId,
      platform: o.platform,
      deploymentName: o.deploymentName,
      filename: destPath === null ? null : lastComponent(destPath),
      destPath,
      status: 'preparing',
      loaded: 0,
      total: 0,
      error: null,
      startedAt: Date.now()
    });
    const controller = new AbortController();
    this.#controllers.set(key, controller);
    void this.#run(key, o, destPath, controller);
  }

  async #run(key: string, o: StartOptions, destPath: string | null, controller: AbortController): Promise<void> {
    let last = 0;
    try {
      const file = await deploymentsApi.installerBundleStreaming(o.opts, o.orgId, o.deployId, o.platform, {
        signal: controller.signal,
        onProgress: (loaded, total) => {
          const now = Date.now();
          const final = total > 0 && loaded >= total;
          if (now - last < PROGRESS_GAP_MS && !final) return;
          last = now;
          this.#patch(key, { status: 'downloading', loaded, total });
        }
      });
      const size = file.bytes.length;
      if (destPath !== null) {
        await writeFile(destPath, file.bytes);
        this.#patch(key, { status: 'done', loaded: size, total: size });
      } else {
        offerBrowserDownload(file.bytes, file.filename);
        this.#patch(key, { status: 'done', filename: file.filename, loaded: size, total: size });
      }
    } catch (err) {
      if (controller.signal.aborted) this.#patch(key, { status: 'cancelled' });
      else this.#patch(key, { status: 'error', error: errorText(err) });
    } finally {
      if (this.#controllers.get(key) === controller) this.#controllers.delete(key);
    }
  }

  cancel(deployId: string, platform: string): void {
    this.#controllers.get(keyOf(deployId, platform))?.abort();
  }

  dismiss(deployId: string, platform: string): void {
    const key = keyOf(deployId, platform);
    this.#controllers.delete(key);
    this.entries.delete(key);
  }

  reveal(deployId: string, platform: string): void {
    const path = this.get(deployId, platform)?.destPath;
    if (!path) return;
    revealItemInDir(path).catch(() => {
      // Nothing to tell the user: the file is where they saved it.
    });
  }

  #set(entry: DownloadEntry): void {
    this.entries.set(entry.key, entry);
  }

  #patch(key: string, change: Partial<DownloadEntry>): void {
    const old = this.entries.get(key);
    if (old) this.entries.set(key, { ...old, ...change });
  }
}

function offerBrowserDownload(bytes: Uint8Array, filename: string): void {
  const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: 'application/zip' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = filename;
  document.body.appendChild(link);
  link.click();
  link.remove();
  URL.revokeObjectURL(url);
}

export const installerDownloads = new InstallerDownloads();
exposeForTests('installerDownloads', installerDownloads);
