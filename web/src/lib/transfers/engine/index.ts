// The transfer engine: its class, the interfaces it is wired through, and its rules and manifest
// format for the views and tests that show or check them.

export { TransferEngine } from './core.svelte';
export type { LocalFile, LocalFiles, SessionSource, SessionView, TransferEngineDeps } from './context';
export * from './rules';
export { MANIFEST_DELAY_MS, MANIFEST_FILE, manifestPathIn, manifestText, parseManifest } from './manifest';
