// The page's one clipboard file-list sync, wired to the window shell, the transfer engine and the
// session store. The frame starts the local watch; the session event intake hands over host lists,
// on any page that holds a session (it loads this module on the first list if no page has).

import { errorText, getAppBridge } from '$lib/native/bridge';
import { multiSendInput } from '$lib/native/commands';
import { logDiagnostic, readLocalClipboardFiles, setClipboardFiles } from '$lib/native/file-commands';
import type { ClipboardFileEntry } from '$lib/native/records';
import { setHostClipboardFilesHandler } from '$lib/sessions/host-clipboard';
import * as fs from '$lib/shell/fs';
import * as shellPath from '$lib/shell/path';
import { sessionStore } from '$lib/stores/session.svelte';
import { exposeForTests } from '$lib/test-hooks';
import { fileOpClient, hostNameProblem, transferStore } from '$lib/transfers';
import { ClipboardFileSync } from './clipboard-sync';

const sync = new ClipboardFileSync({
  hasBridge: async () => (await getAppBridge()) !== null,
  readLocalClipboardFiles,
  setClipboardFiles,
  sendInput: (sessionId, event) => multiSendInput(sessionId, event),
  logDiagnostic,
  tempDir: shellPath.tempDir,
  join: (...parts) => shellPath.join(...parts),
  exists: fs.exists,
  readDir: fs.readDir,
  stat: async (path) => {
    const info = await fs.stat(path);
    return { isFile: info.isFile, size: info.size, mtime: info.mtime };
  },
  mkdirAll: (path) => fs.mkdir(path, { recursive: true }),
  removeAll: (path) => fs.remove(path, { recursive: true }),
  createClipboardPasteDir: (sessionId) => fileOpClient.createClipboardPasteDir(sessionId),
  startUpload: (sessionId, src, dest, name, size, mtime) => transferStore.startUpload(sessionId, src, dest, name, size, mtime),
  startDownload: (sessionId, src, dest) => transferStore.startDownload(sessionId, src, dest),
  transferStates: () => transferStore.list,
  sessions: () => sessionStore.list,
  activeId: () => sessionStore.activeId,
  unsafeHostName: hostNameProblem,
  now: () => Date.now()
});

/** Starts the local clipboard watch; later calls do nothing. */
export function initLocalClipboardMonitor(): void {
  sync.start();
}

export function handleHostClipboardFiles(sessionId: string, files: ClipboardFileEntry[]): Promise<void> {
  return sync.handleHostFiles(sessionId, files);
}

/** The local paths this module last put on the local clipboard. */
export function clipboardFilesEcho(): readonly string[] {
  return sync.echo;
}

setHostClipboardFilesHandler((sessionId, files) =>
  handleHostClipboardFiles(sessionId, files as ClipboardFileEntry[]).catch((err) =>
    console.warn('[clipboardFiles] host file list failed', errorText(err))
  )
);
exposeForTests('clipboardFiles', { echo: clipboardFilesEcho });
