// The updater module ("plugin:updater|..."): asks whether a newer version is offered, then
// downloads it (its signature is checked natively before anything else) with progress records on
// a channel.

import { Channel, invoke } from './core';

/** The offer "plugin:updater|check" resolves with; `rid` is passed back to install it. */
export interface UpdateOffer {
  rid: number;
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
  rawJson: Record<string, unknown>;
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

/** Null when no newer version is offered. */
export function check(): Promise<UpdateOffer | null> {
  return invoke('plugin:updater|check', {});
}

export function downloadAndInstall(rid: number, onEvent: (event: DownloadEvent) => void): Promise<null> {
  const channel = new Channel<DownloadEvent>(onEvent);
  return invoke('plugin:updater|download_and_install', { rid, onEvent: channel });
}

export function download(rid: number, onEvent: (event: DownloadEvent) => void): Promise<null> {
  const channel = new Channel<DownloadEvent>(onEvent);
  return invoke('plugin:updater|download', { rid, onEvent: channel });
}

export function install(rid: number): Promise<null> {
  return invoke('plugin:updater|install', { rid });
}
