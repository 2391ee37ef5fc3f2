// The page's one transfer engine and folder-transfer list, wired to the window shell and the
// session store. Making the engine restores the manifest and starts its session watch.

import { getAppBridge } from '$lib/native/bridge';
import * as fs from '$lib/shell/fs';
import { appDataDir } from '$lib/shell/path';
import { sessionStore } from '$lib/stores/session.svelte';
import { exposeForTests } from '$lib/test-hooks';
import { TransferEngine, type LocalFiles } from './engine';
import { fileOpClient } from './file-op-client';
import { FolderTransferEngine } from './folder-transfer.svelte';

const shellFiles: LocalFiles = {
  open: (path, options) => fs.open(path, options),
  rename: (from, to) => fs.rename(from, to),
  remove: (path) => fs.remove(path),
  exists: (path) => fs.exists(path),
  mkdir: (path, options) => fs.mkdir(path, options),
  readTextFile: (path) => fs.readTextFile(path),
  writeTextFile: (path, data) => fs.writeTextFile(path, data)
};

export type TransferStore = TransferEngine;

export const transferStore: TransferStore = new TransferEngine({
  getBridge: getAppBridge,
  fileOps: fileOpClient,
  files: shellFiles,
  sessions: sessionStore,
  appDataDir
});
exposeForTests('transferStore', transferStore);
exposeForTests('fileOpClient', fileOpClient);

/** Whole folders, sent file by file through `transferStore`. */
export const folderTransfer = new FolderTransferEngine({
  transfers: transferStore,
  fileOps: fileOpClient,
  files: {
    stat: (path) => fs.stat(path),
    readDir: (path) => fs.readDir(path),
    mkdir: (path, options) => fs.mkdir(path, options)
  }
});
exposeForTests('folderTransfer', folderTransfer);
