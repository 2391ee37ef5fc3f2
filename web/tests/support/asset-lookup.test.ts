import { describe, expect, test } from 'vitest';
import { lookupAsset } from './asset-lookup';

const files = new Set(['index.html', 'favicon.png', '_app/version.json', 'docs.html', 'guide/index.html', 'a b.txt', 'é.txt']);
const has = (k: string) => files.has(k);

describe('the static server follows the shell\'s lookup rules', () => {
  test.each([
    ['/', 'index.html'],
    ['', 'index.html'],
    ['/favicon.png', 'favicon.png'],
    ['/favicon.png/', 'favicon.png'],
    ['/docs', 'docs.html'],
    ['/guide', 'guide/index.html'],
    ['/guide/', 'guide/index.html'],
    ['/a%20b.txt', 'a b.txt'],
    ['/%C3%A9.txt', 'é.txt'],
    ['/app/devices', 'index.html'],
    ['/app/sessions/123e4567', 'index.html'],
    ['/_app/immutable/chunks/NOPE.js', 'index.html'],
    ['/%ZZbad', 'index.html']
  ])('%j serves %s', (path, key) => {
    expect(lookupAsset(path, has)).toEqual({ key });
  });

  test('with no page at all, the error names the path', () => {
    expect(lookupAsset('/x%20y/', () => false)).toEqual({ error: 'asset not found: x y' });
  });
});
