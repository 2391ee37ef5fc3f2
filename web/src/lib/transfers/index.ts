// The file-transfer machinery: the file-operation client, the transfer store and its records, the
// folder transfers and the path rules.

export { FileOpClient, FileOpError, fileOpClient } from './file-op-client';
export type { DownloadStart, ListDirRecursiveOptions, RecursiveListing } from './file-op-client';
export { transferStore, type TransferStore } from './transfer-store.svelte';
export type { CopyItem, TransferDirection, TransferRecord, TransferState } from './types';
export { isActive, isTerminal } from './types';
export * from './paths';
