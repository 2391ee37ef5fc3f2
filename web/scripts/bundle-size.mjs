// Prints the built front end's size: every entry and route module, the style sheet and the total,
// plain and Brotli-compressed (the executable embeds the files Brotli-compressed), and what the
// first start downloads (the page and the modules it preloads).
//   node scripts/bundle-size.mjs [BUILD_DIR]
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const root = process.argv[2] ?? 'build';
const files = [];
const walk = (dir) => {
  for (const name of readdirSync(dir)) {
    const full = join(dir, name);
    if (statSync(full).isDirectory()) walk(full);
    else files.push(full);
  }
};
walk(root);

const sizes = new Map();
for (const file of files) {
  const bytes = readFileSync(file);
  const br = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  sizes.set('/' + relative(root, file).split('\\').join('/'), { plain: bytes.length, br });
}

const kib = (n) => (n / 1024).toFixed(1).padStart(8);
const row = (name, s) => console.log(`${name.padEnd(48)} ${kib(s.plain)} KiB ${kib(s.br)} KiB`);
const sum = (keys) =>
  keys.reduce((acc, k) => ({ plain: acc.plain + sizes.get(k).plain, br: acc.br + sizes.get(k).br }), { plain: 0, br: 0 });

console.log(`${'file'.padEnd(48)} ${'plain'.padStart(12)} ${'brotli'.padStart(12)}`);
const keys = [...sizes.keys()].sort();
for (const k of keys.filter((k) => /\/entry\/|\/nodes\/|\.css$|\.html$/.test(k))) {
  row(k.replace(/\.[\w-]{8}\.(js|css)$/, '.$1'), sizes.get(k));
}
const chunks = keys.filter((k) => k.includes('/chunks/'));
row(`/_app/immutable/chunks/* (${chunks.length} files)`, sum(chunks));

// The first start: the page, the modules it preloads and the style sheet it links.
const html = readFileSync(join(root, 'index.html'), 'utf8');
const linked = [...html.matchAll(/(?:href|src)="([^"]+\.(?:js|css))"/g)].map((m) => m[1].replace(/^\.\//, '/'));
const startKeys = ['/index.html', ...new Set(linked.filter((k) => sizes.has(k)))];
row(`first start (${startKeys.length} files)`, sum(startKeys));
const total = sum(keys);
row(`total (${keys.length} files)`, total);
console.log(`bundle total_brotli_bytes=${total.br} total_plain_bytes=${total.plain} ratio brotli/plain=${(total.br / total.plain).toFixed(3)}`);
