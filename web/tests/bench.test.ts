// Benchmark, not a check: the time from navigation to the first rendered page, against a plain
// static page loaded from the same server in the same run. Prints the figures and their ratio;
// asserts nothing about time.

import { afterAll, beforeAll, test } from 'vitest';
import { RESET_PATH, TestApp } from './support/app';

let app: TestApp;
beforeAll(async () => {
  app = await TestApp.start();
});
afterAll(async () => {
  await app?.close();
});

const RUNS = 8;
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;

test('navigation to the first rendered page', async () => {
  const a = await app.open({ path: null });
  try {
    const spa: number[] = [];
    const plain: number[] = [];
    for (let i = 0; i < RUNS; i++) {
      // Measured inside the page from its navigation start: the sign-in heading appears only after
      // the router, the language and the sign-in state are ready.
      await a.page.goto(`${app.origin}/app/auth`, { waitUntil: 'commit' });
      spa.push(
        await a.page.evaluate(
          () =>
            new Promise<number>((resolve) => {
              const check = () => {
                if (document.querySelector('h1')) resolve(performance.now());
                else requestAnimationFrame(check);
              };
              check();
            })
        )
      );
      await a.page.goto(`${app.origin}${RESET_PATH}`, { waitUntil: 'load' });
      plain.push(
        await a.page.evaluate(() => {
          const nav = performance.getEntriesByType('navigation')[0] as PerformanceNavigationTiming;
          return nav.loadEventStart;
        })
      );
    }
    const spaMs = median(spa);
    const plainMs = median(plain);
    console.log(`bench first_render_ms median=${spaMs.toFixed(1)} runs=${RUNS}`);
    console.log(`bench plain_page_load_ms median=${plainMs.toFixed(1)} runs=${RUNS}`);
    console.log(`ratio first_render / plain_page_load = ${(spaMs / plainMs).toFixed(2)}`);
  } finally {
    await a.close();
  }
});
