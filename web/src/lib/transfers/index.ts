// The file-transfer machinery: the file-operation client, the transfer store and its records, the
// folder transfers and the path rules. Import from here.

export { FileOpClient, FileOpError, fileOpClient } from './file-op-client';
export type { DownloadStart, ListDirRecursiveOptions, RecursiveListing } from './file-op-client';
export { folderTransfer, transferStore, type TransferStore } from './transfer-store.svelte';
export { localKind, TRUNCATED_MESSAGE } from './folder-transfer.svelte';
export type { FolderState, FolderTransferRecord, PendingFile } from './folder-transfer.svelte';
export type { CopyItem, TransferDirection, TransferRecord, TransferState } from './types';
export { isActive, isTerminal } from './types';
export * from './paths';
