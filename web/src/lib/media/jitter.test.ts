import { describe, expect, test } from 'vitest';
import { JitterSchedule, LEAD_INITIAL } from './jitter';

const BLOCK = 0.02; // 20 ms, one Opus frame

describe('JitterSchedule', () => {
  test('the first block starts 0.26 s after it arrives and the next follows it without a gap', () => {
    const s = new JitterSchedule();
    expect(s.place(10, BLOCK)).toBeCloseTo(10.26, 9);
    expect(s.lead).toBeCloseTo(0.26, 9);
    expect(s.place(10.02, BLOCK)).toBeCloseTo(10.28, 9);
    expect(s.inTime).toBe(1);
  });

  test('a block when the schedule lies more than lead + 0.25 s ahead is dropped and counts nothing', () => {
    const s = new JitterSchedule();
    s.place(0, 0.25); // start 0.26, next 0.51 = now + lead + 0.25 exactly
    expect(s.place(0, 0.01)).toBeCloseTo(0.51, 9);
    const before = { next: s.nextStart, inTime: s.inTime };
    expect(s.place(0, 0.01)).toBeNull(); // next 0.52 > 0.51
    expect({ next: s.nextStart, inTime: s.inTime }).toEqual(before);
  });

  test('a gap that lets the clock pass the schedule raises the lead and restarts at now + lead', () => {
    const s = new JitterSchedule();
    s.place(0, BLOCK);
    s.place(0.01, BLOCK);
    expect(s.place(5, BLOCK)).toBeCloseTo(5.34, 9);
    expect(s.lead).toBeCloseTo(0.34, 9);
    expect(s.inTime).toBe(0);
  });

  test('1501 in-time blocks at lead 0.26 lower it to 0.25; it never leaves 0.12 .. 0.6', () => {
    const s = new JitterSchedule();
    let now = 0;
    s.place(now, BLOCK);
    for (let i = 0; i < 1500; i++) s.place((now += BLOCK), BLOCK);
    expect(s.lead).toBeCloseTo(0.26, 9);
    s.place((now += BLOCK), BLOCK);
    expect(s.lead).toBeCloseTo(0.25, 9);
    expect(s.inTime).toBe(0);

    for (let i = 0; i < 40_000; i++) s.place((now += BLOCK), BLOCK);
    expect(s.lead).toBe(0.12);

    for (let i = 0; i < 20; i++) s.place((now += 10), BLOCK);
    expect(s.lead).toBe(0.6);
  });

  test('reset starts over at the initial lead', () => {
    const s = new JitterSchedule();
    s.place(3, BLOCK);
    s.reset();
    expect([s.nextStart, s.lead, s.inTime]).toEqual([0, LEAD_INITIAL, 0]);
  });
});
