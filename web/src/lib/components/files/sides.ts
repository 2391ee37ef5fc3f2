// The two kinds of side a file pane can show, and what each does for the pane: this computer through
// the window shell's file-system and path modules, a session's host through the file-operation
// client. The pane never knows which it shows; the dialog hands it one of these.

import { deleteToTrash } from '$lib/native/file-commands';
import type { DirEntry } from '$lib/native/records';
import * as fs from '$lib/shell/fs';
import * as shellPath from '$lib/shell/path';
import { FileOpError, fileOpClient, hostNameProblem, joinPath } from '$lib/transfers';
import type { QuickPlace } from './FilePane.svelte';

export type SideTarget = { kind: 'local' } | { kind: 'session'; sessionId: string };

export const LOCAL: SideTarget = { kind: 'local' };

export function targetKey(target: SideTarget): string {
  return target.kind === 'local' ? 'local' : `s:${target.sessionId}`;
}

export function sameTarget(a: SideTarget, b: SideTarget): boolean {
  return targetKey(a) === targetKey(b);
}

export interface SideOps {
  initialPath(): Promise<string>;
  loadEntries(path: string, showHidden: boolean): Promise<DirEntry[]>;
  makeDirAt(path: string): Promise<unknown>;
  deletePaths(paths: string[]): Promise<unknown>;
  rename(from: string, to: string): Promise<unknown>;
  quickNav(): Promise<QuickPlace[]>;
}

/** A folder read from this computer, each entry with its stat (size 0 and time -1 when unreadable). */
export async function listLocal(path: string, showHidden: boolean): Promise<DirEntry[]> {
  const found = await fs.readDir(path);
  const out: DirEntry[] = [];
  for (const e of found) {
    const hidden = e.name.startsWith('.');
    if (hidden && !showHidden) continue;
    let size = 0;
    let modified = -1;
    try {
      const info = await fs.stat(joinPath(path, e.name));
      size = info.size;
      modified = info.mtime === null ? -1 : Math.floor(info.mtime / 1000);
    } catch {
      // an entry that cannot be read still shows, with no size or time
    }
    const kind = e.isDirectory ? 'Directory' : e.isSymlink ? 'Symlink' : e.isFile ? 'File' : 'Other';
    out.push({ name: e.name, kind, size, modified_unix_seconds: modified, is_hidden: hidden, is_readonly: false });
  }
  return out;
}

function rootOf(home: string): QuickPlace {
  return /^[A-Za-z]:/.test(home) ? { label: 'C:\\', path: 'C:\\', icon: 'drive' } : { label: '/', path: '/', icon: 'root' };
}

export function localSide(labels: { desktop: string; documents: string; downloads: string }): SideOps {
  return {
    initialPath: () => shellPath.homeDir(),
    loadEntries: listLocal,
    makeDirAt: (path) => fs.mkdir(path, { recursive: false }),
    deletePaths: (paths) => deleteToTrash(paths),
    rename: (from, to) => fs.rename(from, to),
    async quickNav() {
      const home = await shellPath.homeDir();
      const places: QuickPlace[] = [{ label: home, path: home, icon: 'home' }];
      const named: [string, () => Promise<string>, QuickPlace['icon']][] = [
        [labels.desktop, shellPath.desktopDir, 'desktop'],
        [labels.documents, shellPath.documentDir, 'documents'],
        [labels.downloads, shellPath.downloadDir, 'downloads']
      ];
      for (const [label, resolve, icon] of named) {
        try {
          places.push({ label, path: await resolve(), icon });
        } catch {
          // a folder the platform does not have is left out
        }
      }
      places.push(rootOf(home));
      return places;
    }
  };
}

/** A host's listing failure reads as its code, a colon and its message. */
function hostError(err: unknown): Error {
  if (err instanceof FileOpError) return new Error(`${err.code}: ${err.message}`);
  return err instanceof Error ? err : new Error(String(err));
}

/**
 * Entries whose names could climb out of the folder they are copied into are not shown: the host
 * chooses these names, and a name is what a download is written under.
 */
export function withoutUnsafeNames(entries: DirEntry[]): DirEntry[] {
  return entries.filter((e) => {
    const problem = hostNameProblem(e.name);
    if (problem) console.warn('[fileDialog] host entry refused:', problem);
    return problem === null;
  });
}

export function hostSide(sessionId: string, labels: { desktop: string; documents: string; downloads: string }): SideOps {
  let home: string | null = null;
  const homeDir = async () => (home ??= await fileOpClient.getHomeDir(sessionId));
  return {
    async initialPath() {
      try {
        await fileOpClient.listDir(sessionId, 'C:\\', false);
        return 'C:\\';
      } catch {
        return homeDir();
      }
    },
    async loadEntries(path, showHidden) {
      try {
        return withoutUnsafeNames(await fileOpClient.listDir(sessionId, path, showHidden));
      } catch (err) {
        throw hostError(err);
      }
    },
    makeDirAt: (path) => fileOpClient.makeDir(sessionId, path),
    deletePaths: (paths) => fileOpClient.deletePaths(sessionId, paths),
    rename: (from, to) => fileOpClient.renamePath(sessionId, from, to),
    async quickNav() {
      let h: string;
      try {
        h = await homeDir();
      } catch {
        return [];
      }
      return [
        { label: h, path: h, icon: 'home' },
        { label: labels.desktop, path: joinPath(h, 'Desktop'), icon: 'desktop' },
        { label: labels.documents, path: joinPath(h, 'Documents'), icon: 'documents' },
        { label: labels.downloads, path: joinPath(h, 'Downloads'), icon: 'downloads' },
        rootOf(h)
      ];
    }
  };
}
