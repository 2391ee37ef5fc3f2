// The window shell's asset lookup rule, for the static server that stands in for it in the
// browser tests: one trailing "/" removed, percent-decoded (bad escapes become U+FFFD), "" is the
// page, then the path itself, + ".html", + "/index.html", and at last "index.html".

export function decodePath(path: string): string {
  const bytes: number[] = [];
  const encoder = new TextEncoder();
  for (let i = 0; i < path.length; ) {
    const ch = path[i]!;
    if (ch === '%' && /^[0-9a-fA-F]{2}$/.test(path.slice(i + 1, i + 3))) {
      bytes.push(parseInt(path.slice(i + 1, i + 3), 16));
      i += 3;
    } else {
      const cp = path.codePointAt(i)!;
      const s = String.fromCodePoint(cp);
      bytes.push(...encoder.encode(s));
      i += s.length;
    }
  }
  return new TextDecoder('utf-8', { fatal: false }).decode(Uint8Array.from(bytes));
}

/** The key to serve for a request path, or an error text when nothing matches. */
export function lookupAsset(requestPath: string, has: (key: string) => boolean): { key: string } | { error: string } {
  let path = requestPath.endsWith('/') ? requestPath.slice(0, -1) : requestPath;
  path = decodePath(path);
  path = path === '' ? 'index.html' : path.startsWith('/') ? path.slice(1) : path;
  for (const candidate of [path, `${path}.html`, `${path}/index.html`, 'index.html']) {
    if (has(candidate)) return { key: candidate };
  }
  return { error: `asset not found: ${path}` };
}
