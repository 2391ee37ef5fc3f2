// A loopback HTTP server that serves a built front end the way the window shell serves the
// embedded table: every unknown path is answered with the page.

import { createHash } from 'node:crypto';
import { createServer, type Server } from 'node:http';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative, sep } from 'node:path';
import type { AddressInfo } from 'node:net';
import { lookupAsset } from './asset-lookup';

const MIME: Record<string, string> = {
  html: 'text/html; charset=utf-8',
  js: 'text/javascript; charset=utf-8',
  css: 'text/css; charset=utf-8',
  json: 'application/json',
  png: 'image/png',
  svg: 'image/svg+xml',
  ico: 'image/x-icon',
  woff2: 'font/woff2',
  txt: 'text/plain; charset=utf-8'
};

export interface StaticServer {
  /** "http://127.0.0.1:<port>" */
  origin: string;
  /** Every path requested, in order. */
  requests: string[];
  close(): Promise<void>;
}

function readTree(root: string): Map<string, Buffer> {
  const files = new Map<string, Buffer>();
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const full = join(dir, name);
      if (statSync(full).isDirectory()) walk(full);
      else files.set(relative(root, full).split(sep).join('/'), readFileSync(full));
    }
  };
  walk(root);
  return files;
}

const digest = (bytes: Buffer | string) => `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;

/** The text of every script element of a page that has no src attribute. */
function inlineScripts(html: string): string[] {
  const scripts: string[] = [];
  for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script/gi)) {
    if (!/\ssrc=/i.test(m[1]!)) scripts.push(m[2]!);
  }
  return scripts;
}

/**
 * The content-security policy the window shell sends with every page (the native
 * page_content_security_policy): scripts from the origin and the hashes of the served scripts and
 * of the pages' inline scripts, connections to the origin, the conductor and loopback WebSockets.
 * The shell names the frame server by its port; here any loopback port, as each test starts its
 * fake frame server at a port of its own after the page is served.
 */
export function pagePolicy(files: Map<string, Buffer>, conductorOrigin: string): string {
  const hashes: string[] = [];
  const inline: string[] = [];
  for (const [key, bytes] of [...files].sort(([a], [b]) => (a < b ? -1 : 1))) {
    if (key.endsWith('.js')) hashes.push(digest(bytes));
    if (key.endsWith('.html')) {
      for (const script of inlineScripts(bytes.toString('utf8'))) {
        const h = digest(script);
        if (!inline.includes(h)) inline.push(h);
      }
    }
  }
  return (
    `default-src 'self'; script-src 'self'${[...hashes, ...inline].map((h) => ` ${h}`).join('')}; ` +
    `connect-src 'self' ${new URL(conductorOrigin).origin} ws://127.0.0.1:*; style-src 'self' 'unsafe-inline'; ` +
    "img-src 'self' data: blob:; font-src 'self' data:; media-src 'self' data: blob:; worker-src 'self' blob:; " +
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'; frame-ancestors 'none'"
  );
}

/**
 * Serves `root` (read once, like the embedded table) on 127.0.0.1 at an OS-chosen port. `extra`
 * adds files that are not part of the build (a baseline page for the benchmarks). With a
 * conductor origin, pages carry the window shell's content-security policy.
 */
export async function startStaticServer(
  root: string,
  extra: Record<string, string> = {},
  conductorOrigin?: string
): Promise<StaticServer> {
  const files = readTree(root);
  for (const [key, text] of Object.entries(extra)) files.set(key, Buffer.from(text));
  const policy = conductorOrigin === undefined ? undefined : pagePolicy(files, conductorOrigin);
  const requests: string[] = [];
  const server: Server = createServer((req, res) => {
    const rawPath = (req.url ?? '/').split('?')[0]!;
    requests.push(rawPath);
    const hit = lookupAsset(rawPath, (k) => files.has(k));
    if ('error' in hit) {
      res.writeHead(404, { 'content-type': MIME.txt! });
      res.end(hit.error);
      return;
    }
    const ext = hit.key.split('.').pop() ?? '';
    res.writeHead(200, {
      'content-type': MIME[ext] ?? 'application/octet-stream',
      'cache-control': 'no-store',
      ...(policy !== undefined && hit.key.endsWith('.html') ? { 'content-security-policy': policy } : {})
    });
    res.end(files.get(hit.key));
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    requests,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      })
  };
}
