// A loopback HTTP server that serves a built front end the way the window shell serves the
// embedded table: every unknown path is answered with the page.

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

/**
 * Serves `root` (read once, like the embedded table) on 127.0.0.1 at an OS-chosen port. `extra`
 * adds files that are not part of the build (a baseline page for the benchmarks).
 */
export async function startStaticServer(root: string, extra: Record<string, string> = {}): Promise<StaticServer> {
  const files = readTree(root);
  for (const [key, text] of Object.entries(extra)) files.set(key, Buffer.from(text));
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
    res.writeHead(200, { 'content-type': MIME[ext] ?? 'application/octet-stream', 'cache-control': 'no-store' });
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
