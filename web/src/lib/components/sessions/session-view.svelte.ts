// The sessions page's own state for the toolbar's actions: the page fullscreen with the window
// state it must restore, keyboard capture with its banner and error, and saving a screenshot.
// One object per showing of the page; nothing here outlives it.

import { tick } from 'svelte';
import { t } from '$lib/i18n/index.svelte';
import { errorText } from '$lib/native/bridge';
import { shellInternals } from '$lib/shell/core';
import { save } from '$lib/shell/dialog';
import { writeFile } from '$lib/shell/fs';
import { getCurrentWindow } from '$lib/shell/window';
import { sessionStore } from '$lib/stores/session.svelte';
import { screenshotFileName, sessionDisplayLabel } from './formats';

export const CAPTURE_BANNER_MS = 3000;
export const CAPTURE_ERROR_MS = 7000;

async function readOr(fn: () => Promise<boolean>, fallback: boolean): Promise<boolean> {
  try {
    return await fn();
  } catch {
    return fallback;
  }
}

async function pictureBytes(picture: unknown): Promise<Uint8Array | null> {
  if (picture instanceof Blob) return new Uint8Array(await picture.arrayBuffer());
  if (picture instanceof Uint8Array) return picture;
  if (picture instanceof ArrayBuffer) return new Uint8Array(picture);
  return null;
}

function download(bytes: Uint8Array, name: string): void {
  const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: 'image/png' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  URL.revokeObjectURL(url);
}

export class SessionView {
  /** The session view laid over the whole window. */
  fullscreen = $state(false);
  captureError = $state<string | null>(null);
  captureBanner = $state(false);

  // The window's state before the page fullscreen took it, to put back on leaving.
  #windowWasFullscreen = false;
  #windowWasMaximized = false;
  /** Releasing keyboard capture leaves document fullscreen only when capturing entered it. */
  #releaseLeavesFullscreen = false;
  #bannerTimer: ReturnType<typeof setTimeout> | null = null;
  #errorTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly root: () => HTMLElement | null) {}

  async toggleFullscreen(): Promise<void> {
    this.fullscreen = !this.fullscreen;
    if (this.fullscreen) await this.#enterFullscreen();
    else await this.#leaveFullscreen();
  }

  async #enterFullscreen(): Promise<void> {
    await tick();
    let viaWindow = false;
    if (shellInternals()) {
      const win = getCurrentWindow();
      try {
        this.#windowWasFullscreen = await readOr(() => win.isFullscreen(), false);
        this.#windowWasMaximized = this.#windowWasFullscreen ? false : await readOr(() => win.isMaximized(), false);
        if (!this.#windowWasFullscreen) await win.setFullscreen(true);
        viaWindow = true;
      } catch (err) {
        console.warn('window fullscreen failed; using the document instead', err);
      }
    }
    if (viaWindow) return;
    try {
      await this.root()?.requestFullscreen();
    } catch {
      // Refused (no user gesture, or not allowed): the view still covers the window.
    }
  }

  async #leaveFullscreen(): Promise<void> {
    if (shellInternals()) {
      const win = getCurrentWindow();
      if (!this.#windowWasFullscreen) {
        try {
          await win.setFullscreen(false);
          if (this.#windowWasMaximized) await win.maximize();
        } catch (err) {
          console.warn('re-maximize after exit fullscreen failed', err);
        }
      }
      this.#windowWasFullscreen = false;
      this.#windowWasMaximized = false;
    }
    if (document.fullscreenElement) {
      try {
        await document.exitFullscreen();
      } catch {
        // A refused exit leaves the document as it is.
      }
    }
  }

  /** The document left fullscreen by other means (Escape, the system): the page follows. */
  onFullscreenChange(): void {
    if (!document.fullscreenElement && this.fullscreen) this.fullscreen = false;
    sessionStore.syncKeyboardCaptureToFullscreen();
  }

  async toggleKeyboardCapture(): Promise<void> {
    const active = sessionStore.active;
    if (!active) return;
    const capturing = !sessionStore.keyboardCapture;
    try {
      if (capturing) {
        this.#releaseLeavesFullscreen = !this.fullscreen && !document.fullscreenElement;
        await sessionStore.setKeyboardCapture(active.id, true);
      } else {
        await sessionStore.setKeyboardCapture(active.id, false, this.#releaseLeavesFullscreen);
        this.#releaseLeavesFullscreen = false;
      }
    } catch (err) {
      this.captureError = errorText(err);
      if (this.#errorTimer !== null) clearTimeout(this.#errorTimer);
      this.#errorTimer = setTimeout(() => {
        this.#errorTimer = null;
        this.captureError = null;
      }, CAPTURE_ERROR_MS);
      return;
    }
    this.captureError = null;
    if (this.#bannerTimer !== null) clearTimeout(this.#bannerTimer);
    this.#bannerTimer = null;
    this.captureBanner = capturing;
    if (capturing) {
      this.#bannerTimer = setTimeout(() => {
        this.#bannerTimer = null;
        this.captureBanner = false;
      }, CAPTURE_BANNER_MS);
    }
  }

  /** In the application through the save dialog; elsewhere, or when that fails, as a download. */
  async saveScreenshot(): Promise<void> {
    const active = sessionStore.active;
    if (!active) return;
    const bytes = await pictureBytes(await sessionStore.captureScreenshot(active.id));
    if (!bytes) return;
    const name = screenshotFileName(sessionDisplayLabel(active), Date.now());
    try {
      const path = await save({
        defaultPath: name,
        title: t('sessions.screenshot_save_title'),
        filters: [{ name: 'PNG', extensions: ['png'] }]
      });
      if (path === null) return;
      await writeFile(path, bytes);
    } catch {
      console.debug('screenshot save dialog unavailable; falling back');
      download(bytes, name);
    }
  }

  dispose(): void {
    if (this.#bannerTimer !== null) clearTimeout(this.#bannerTimer);
    if (this.#errorTimer !== null) clearTimeout(this.#errorTimer);
    this.#bannerTimer = this.#errorTimer = null;
  }
}
