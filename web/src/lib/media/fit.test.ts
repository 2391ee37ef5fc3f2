import { describe, expect, test } from 'vitest';
import { fitPicture } from './fit';

describe('fitPicture', () => {
  test.each([
    // container, picture, expected area
    { c: [1000, 600], p: [1920, 1080], w: 968, h: 544.5 }, // limited by width
    { c: [1000, 600], p: [1280, 1024], w: 710, h: 568 }, // limited by height
    { c: [1032, 432], p: [1000, 400], w: 1000, h: 400 }, // exact fit
    { c: [200, 2000], p: [100, 100], w: 168, h: 168 }
  ])('$p.0x$p.1 in $c.0x$c.1 -> $w x $h', ({ c, p, w, h }) => {
    expect(fitPicture(c[0]!, c[1]!, p[0]!, p[1]!, `${p[0]} / ${p[1]}`)).toEqual({
      width: w,
      height: h,
      aspectRatio: `${p[0]} / ${p[1]}`
    });
  });

  test.each([
    { c: [0, 600], p: [1920, 1080] },
    { c: [1000, 0], p: [1920, 1080] },
    { c: [1000, 600], p: [0, 0] },
    { c: [32, 600], p: [1920, 1080] }, // nothing left inside the padding
    { c: [20, 20], p: [1920, 1080] }
  ])('no fixed size for container $c and picture $p', ({ c, p }) => {
    expect(fitPicture(c[0]!, c[1]!, p[0]!, p[1]!, '16 / 9')).toEqual({ width: null, height: null, aspectRatio: '16 / 9' });
  });
});
