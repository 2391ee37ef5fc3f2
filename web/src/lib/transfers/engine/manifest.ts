// The manifest: the unfinished transfers kept in "transfers.json" in the application data folder,
// so that a later run shows them paused and can resume them. Writes come shortly after a change of
// the list, are written beside the file and renamed over it, and never overlap.

import { isActive, type TransferDirection, type TransferRecord } from '../types';
import type { LocalFiles } from './context';

export const MANIFEST_DELAY_MS = 150;
export const MANIFEST_FILE = 'transfers.json';

/** The manifest path: the folder, then "transfers.json", with one separator between. */
export function manifestPathIn(folder: string): string {
  return folder.endsWith('/') || folder.endsWith('\\') ? folder + MANIFEST_FILE : `${folder}/${MANIFEST_FILE}`;
}

/** The manifest's text for `list`: the active records, each as paused with no pressure. */
export function manifestText(list: readonly TransferRecord[]): string {
  const entries = list
    .filter((r) => isActive(r.state))
    .map((r) => ({ ...r, state: 'paused' as const, pressureLevel: 0 }));
  return JSON.stringify({ version: 1, entries });
}

const DIRECTIONS: readonly TransferDirection[] = ['upload', 'download', 'crossHost', 'copy'];

/** Reads the manifest's entries; throws on anything that is not a list of transfer records. */
export function parseManifest(text: string): TransferRecord[] {
  const doc = JSON.parse(text) as unknown;
  if (!doc || typeof doc !== 'object' || Array.isArray(doc)) throw new Error('manifest is not an object');
  const entries = (doc as { entries?: unknown }).entries;
  if (entries === undefined) return [];
  if (!Array.isArray(entries)) throw new Error('manifest entries is not a list');
  return entries.map((e, i) => {
    const r = e as Partial<TransferRecord> | null;
    const ok =
      r &&
      typeof r === 'object' &&
      Number.isSafeInteger(r.id) &&
      typeof r.sessionId === 'string' &&
      DIRECTIONS.includes(r.direction as TransferDirection) &&
      typeof r.srcPath === 'string' &&
      typeof r.destPath === 'string' &&
      typeof r.name === 'string' &&
      Number.isSafeInteger(r.totalBytes) &&
      Number.isSafeInteger(r.transferredBytes) &&
      (r.totalBytes as number) >= 0 &&
      (r.transferredBytes as number) >= 0;
    if (!ok) throw new Error(`manifest entry ${i} is malformed`);
    // An unknown pause reason is read as none: the transfer then resumes with its session.
    if (r.pausedBy !== undefined && r.pausedBy !== 'user' && r.pausedBy !== 'session') {
      const { pausedBy: _unknown, ...rest } = r as TransferRecord;
      return rest;
    }
    return r as TransferRecord;
  });
}

export interface ManifestDeps {
  files: LocalFiles;
  appDataDir: () => Promise<string>;
  /** The list as it is now. */
  list: () => readonly TransferRecord[];
}

export class Manifest {
  readonly #deps: ManifestDeps;
  #path: string | null = null;
  #timer: ReturnType<typeof setTimeout> | null = null;
  /** The write under way and the writes after it, while any runs. */
  #write: Promise<void> | null = null;
  /** The list changed since the running write took its copy: one more write is due. */
  #dirty = false;
  /** Nothing is written before the restore has ended: it would overwrite what is to be read. */
  #restored = false;

  constructor(deps: ManifestDeps) {
    this.#deps = deps;
  }

  async #resolvePath(): Promise<string | null> {
    if (this.#path) return this.#path;
    try {
      const folder = await this.#deps.appDataDir();
      await this.#deps.files.mkdir(folder, { recursive: true }).catch(() => {});
      this.#path = manifestPathIn(folder);
      return this.#path;
    } catch (err) {
      console.warn('transferStore: resolve manifest path failed', err);
      return null;
    }
  }

  /** A write shortly after the last of a burst of changes. */
  schedule(): void {
    if (!this.#restored) return;
    if (this.#timer) clearTimeout(this.#timer);
    this.#timer = setTimeout(() => {
      this.#timer = null;
      void this.#writeQueued();
    }, MANIFEST_DELAY_MS);
  }

  /** Writes the manifest now (once the restore has ended). */
  async flush(): Promise<void> {
    if (!this.#restored) return;
    if (this.#timer) clearTimeout(this.#timer);
    this.#timer = null;
    await this.#writeQueued();
  }

  /** Stops a scheduled write. */
  dispose(): void {
    if (this.#timer) clearTimeout(this.#timer);
    this.#timer = null;
  }

  /**
   * Writes the manifest; resolves once the file holds the list as it is now. A request while a
   * write runs is never dropped: one more write follows it with the newest list (at most one
   * waits, however many requests came meanwhile).
   */
  #writeQueued(): Promise<void> {
    this.#dirty = true;
    this.#write ??= (async () => {
      try {
        while (this.#dirty) {
          this.#dirty = false;
          await this.#writeOnce();
        }
      } finally {
        this.#write = null;
      }
    })();
    return this.#write;
  }

  async #writeOnce(): Promise<void> {
    try {
      const path = await this.#resolvePath();
      if (!path) return;
      // Written beside it, then renamed over it: a reader never sees half a manifest.
      const temp = `${path}.tmp`;
      await this.#deps.files.writeTextFile(temp, manifestText(this.#deps.list()));
      await this.#deps.files.rename(temp, path);
    } catch (err) {
      console.warn('transferStore: manifest write failed', err);
    }
  }

  /** Reads the manifest once and hands its entries to `adopt`; a broken manifest is logged and left. */
  async restore(adopt: (entries: TransferRecord[]) => void): Promise<void> {
    try {
      const path = await this.#resolvePath();
      if (!path) return;
      if (!(await this.#deps.files.exists(path))) return;
      try {
        adopt(parseManifest(await this.#deps.files.readTextFile(path)));
      } catch (err) {
        console.warn('transferStore: manifest restore failed', err);
      }
    } catch (err) {
      console.warn('transferStore: manifest restore failed', err);
    } finally {
      this.#restored = true;
    }
  }
}
