// Path rules shared by the transfers, the file transfer dialog and the file pane. Paths of either
// style ("/" or "\", drive letters) are handled as plain texts: a host may run another system than
// this computer.
//
// Names and relative paths that a host supplies are data a remote side controls: before one is
// joined to a local folder it is checked here, and a local destination must stay inside the folder
// the user chose.

const DRIVE = /^[A-Za-z]:$/;

function isBareDrive(path: string): boolean {
  return DRIVE.test(path);
}

function trimTrailingSeparators(path: string): string {
  let end = path.length;
  while (end > 0 && (path[end - 1] === '/' || path[end - 1] === '\\')) end--;
  return path.slice(0, end);
}

function separatorOf(base: string): '/' | '\\' {
  if (base.includes('\\')) return '\\';
  if (base.includes('/')) return '/';
  return isBareDrive(base) ? '\\' : '/';
}

export function joinPath(base: string, name: string): string {
  const sep = separatorOf(base);
  return base.endsWith(sep) ? base + name : base + sep + name;
}

/** Joins a "/"-separated relative path to `base`, in the base's style. */
export function joinRelPath(base: string, relPath: string): string {
  if (relPath === '') return base;
  const rel = base.includes('\\') || isBareDrive(base) ? relPath.replaceAll('/', '\\') : relPath;
  return joinPath(base, rel);
}

export function baseName(path: string): string {
  const trimmed = trimTrailingSeparators(path);
  const cut = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'));
  return cut < 0 ? trimmed : trimmed.slice(cut + 1);
}

export function parentPath(path: string): string {
  const trimmed = trimTrailingSeparators(path);
  if (trimmed === '' || isBareDrive(trimmed)) return path;
  const cut = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'));
  if (cut < 0) return trimmed;
  if (cut === 0) return trimmed[0]!;
  if (trimmed[cut - 1] === ':') return trimmed.slice(0, cut + 1);
  return trimmed.slice(0, cut);
}

// ---- Checks of host-supplied names ----------------------------------------------------------------

/** Why a host-supplied name or relative path was refused. */
export class UnsafePathError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'UnsafePathError';
  }
}

function isAbsoluteAnyStyle(path: string): boolean {
  return path.startsWith('/') || path.startsWith('\\') || /^[A-Za-z]:/.test(path);
}

/** The reason a single file name from a host is unsafe, or null when it may be used. */
export function hostNameProblem(name: string): string | null {
  if (name === '') return 'empty name';
  if (name.includes('\0')) return `name contains a NUL character: ${JSON.stringify(name)}`;
  if (name === '.' || name === '..') return `name is "${name}"`;
  if (name.includes('/') || name.includes('\\')) return `name contains a path separator: ${JSON.stringify(name)}`;
  if (/^[A-Za-z]:/.test(name)) return `name is a drive path: ${JSON.stringify(name)}`;
  return null;
}

/**
 * The reason a "/"-separated relative path from a host is unsafe, or null when it may be used.
 * "\" counts as a separator too, so a host cannot slip ".." past the check in the other style.
 */
export function hostRelPathProblem(relPath: string): string | null {
  if (relPath === '') return 'empty path';
  if (relPath.includes('\0')) return `path contains a NUL character: ${JSON.stringify(relPath)}`;
  if (isAbsoluteAnyStyle(relPath)) return `path is absolute: ${JSON.stringify(relPath)}`;
  for (const part of relPath.split(/[/\\]/)) {
    if (part === '..') return `path leaves its folder: ${JSON.stringify(relPath)}`;
    if (part === '' || part === '.') return `path has an empty or "." part: ${JSON.stringify(relPath)}`;
  }
  return null;
}

/** Throws `UnsafePathError` unless `name` is a safe single name. */
export function checkHostName(name: string): string {
  const problem = hostNameProblem(name);
  if (problem) throw new UnsafePathError(`refused a name from the host: ${problem}`);
  return name;
}

/** Throws `UnsafePathError` unless `relPath` is a safe relative path. */
export function checkHostRelPath(relPath: string): string {
  const problem = hostRelPathProblem(relPath);
  if (problem) throw new UnsafePathError(`refused a path from the host: ${problem}`);
  return relPath;
}

function parts(path: string): string[] {
  return path.split(/[/\\]+/).filter((p) => p !== '' && p !== '.');
}

/**
 * Whether `path` is `folder` itself or lies below it, judged on the texts alone (no ".." part in
 * either, the same root). Used as the last check before anything is written locally.
 */
export function isInsideFolder(folder: string, path: string): boolean {
  const f = parts(folder);
  const p = parts(path);
  if (f.includes('..') || p.includes('..')) return false;
  const rooted = (s: string) => s.startsWith('/') || s.startsWith('\\');
  if (rooted(folder) !== rooted(path)) return false;
  if (p.length < f.length) return false;
  return f.every((part, i) => part === p[i]);
}

/** `joinRelPath` for a local destination: refuses an unsafe host path or a result outside `folder`. */
export function localDestination(folder: string, hostRelPath: string): string {
  checkHostRelPath(hostRelPath);
  const dest = joinRelPath(folder, hostRelPath);
  if (!isInsideFolder(folder, dest)) {
    throw new UnsafePathError(`refused a path from the host: ${JSON.stringify(hostRelPath)} leaves the chosen folder`);
  }
  return dest;
}
