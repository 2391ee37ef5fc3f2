// The file-system module ("plugin:fs|..."). Paths are absolute local paths. Binary contents travel
// as bytes: a write passes a Uint8Array as the whole argument with the other values in the call's
// headers; a read resolves with an ArrayBuffer.

import { invoke, Resource, toBytes } from './core';

export interface FileInfo {
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
  size: number;
  /** Milliseconds since 1970, or null when the file system does not record it. */
  mtime: number | null;
  atime: number | null;
  birthtime: number | null;
  readonly: boolean;
  mode: number;
}

export interface DirEntry {
  name: string;
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
}

export interface MkdirOptions {
  recursive?: boolean;
  mode?: number;
}

export interface WriteFileOptions {
  append?: boolean;
  create?: boolean;
  createNew?: boolean;
  mode?: number;
}

export interface OpenOptions {
  read?: boolean;
  write?: boolean;
  append?: boolean;
  truncate?: boolean;
  create?: boolean;
  createNew?: boolean;
  mode?: number;
}

export enum SeekMode {
  Start = 0,
  Current = 1,
  End = 2
}

export function exists(path: string): Promise<boolean> {
  return invoke('plugin:fs|exists', { path });
}

export function stat(path: string): Promise<FileInfo> {
  return invoke('plugin:fs|stat', { path });
}

export function lstat(path: string): Promise<FileInfo> {
  return invoke('plugin:fs|lstat', { path });
}

export function mkdir(path: string, options: MkdirOptions = {}): Promise<null> {
  return invoke('plugin:fs|mkdir', { path, options });
}

export function readDir(path: string): Promise<DirEntry[]> {
  return invoke('plugin:fs|read_dir', { path });
}

export async function readFile(path: string): Promise<Uint8Array> {
  return toBytes(await invoke('plugin:fs|read_file', { path }));
}

export function readTextFile(path: string): Promise<string> {
  return invoke('plugin:fs|read_text_file', { path });
}

/** Reads a text file line by line; the lines end without their "\n". */
export async function* readTextFileLines(path: string): AsyncGenerator<string, void, void> {
  const rid = await invoke<number>('plugin:fs|read_text_file_lines', { path });
  const handle = new Resource(rid);
  try {
    for (;;) {
      const line = await invoke<string | null>('plugin:fs|read_text_file_lines_next', { rid });
      if (line === null) return;
      yield line;
    }
  } finally {
    await handle.close().catch(() => {});
  }
}

export function writeFile(path: string, data: Uint8Array, options: WriteFileOptions = {}): Promise<null> {
  return invoke('plugin:fs|write_file', data, { headers: { path, options } });
}

export function writeTextFile(path: string, data: string, options: WriteFileOptions = {}): Promise<null> {
  return invoke('plugin:fs|write_text_file', { path, data, options });
}

export function copyFile(fromPath: string, toPath: string): Promise<null> {
  return invoke('plugin:fs|copy_file', { fromPath, toPath });
}

export function rename(oldPath: string, newPath: string): Promise<null> {
  return invoke('plugin:fs|rename', { oldPath, newPath });
}

export function remove(path: string, options: { recursive?: boolean } = {}): Promise<null> {
  return invoke('plugin:fs|remove', { path, options });
}

/** An open file. Close it when done (the shell also closes it when the page goes). */
export class FileHandle extends Resource {
  /** Up to `len` bytes from the current position; an empty array at the end of the file. */
  async read(len: number): Promise<Uint8Array> {
    return toBytes(await invoke('plugin:fs|read', { rid: this.rid, len }));
  }

  /** Writes all of `data` at the current position; resolves with the count written. */
  write(data: Uint8Array): Promise<number> {
    return invoke('plugin:fs|write', data, { headers: { rid: this.rid } });
  }

  /** Moves the position; resolves with the new position from the start. */
  seek(offset: number, whence: SeekMode): Promise<number> {
    return invoke('plugin:fs|seek', { rid: this.rid, offset, whence });
  }
}

export async function open(path: string, options: OpenOptions): Promise<FileHandle> {
  const rid = await invoke<number>('plugin:fs|open', { path, options });
  return new FileHandle(rid);
}
