// The path module ("plugin:path|..."). Folders are named by number; the shell resolves them from
// the application identifier, the XDG user folders and the environment.

import { invoke } from './core';

/** The folders the shell resolves, by number (the native path module uses the same numbers). */
export enum BaseDirectory {
  Audio = 1,
  Cache = 2,
  Config = 3,
  Data = 4,
  LocalData = 5,
  Document = 6,
  Download = 7,
  Picture = 8,
  Public = 9,
  Video = 10,
  Resource = 11,
  Temp = 12,
  AppConfig = 13,
  AppData = 14,
  AppLocalData = 15,
  AppCache = 16,
  AppLog = 17,
  Desktop = 18,
  Executable = 19,
  Font = 20,
  Home = 21,
  Runtime = 22,
  Template = 23
}

/** The folder of a kind, optionally joined with a relative `path`. */
export function resolveDirectory(directory: BaseDirectory, path?: string): Promise<string> {
  return invoke('plugin:path|resolve_directory', { directory, path: path ?? null });
}

export const appDataDir = () => resolveDirectory(BaseDirectory.AppData);
export const tempDir = () => resolveDirectory(BaseDirectory.Temp);
export const homeDir = () => resolveDirectory(BaseDirectory.Home);
export const desktopDir = () => resolveDirectory(BaseDirectory.Desktop);
export const documentDir = () => resolveDirectory(BaseDirectory.Document);
export const downloadDir = () => resolveDirectory(BaseDirectory.Download);

/** Joins the parts with the platform's separator, normalising the result. */
export function join(...paths: string[]): Promise<string> {
  return invoke('plugin:path|join', { paths });
}

export function normalize(path: string): Promise<string> {
  return invoke('plugin:path|normalize', { path });
}

/** Resolves the parts against the current folder into an absolute path. */
export function resolve(...paths: string[]): Promise<string> {
  return invoke('plugin:path|resolve', { paths });
}

export function dirname(path: string): Promise<string> {
  return invoke('plugin:path|dirname', { path });
}

/** The last part of `path`; with `ext`, that suffix removed when present. */
export function basename(path: string, ext?: string): Promise<string> {
  return invoke('plugin:path|basename', { path, ext: ext ?? null });
}

export function extname(path: string): Promise<string> {
  return invoke('plugin:path|extname', { path });
}

export function isAbsolute(path: string): Promise<boolean> {
  return invoke('plugin:path|is_absolute', { path });
}
