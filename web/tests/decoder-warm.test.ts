// The decoder's start-up paid ahead of the first session: once per page load, from a worker, once
// the first page has stood a moment or when a session starts connecting, whichever comes first, and
// not at all without WebCodecs.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { pauseClock, TestApp, type AppPage } from './support/app';
import { installMediaStubs, type MediaRecord, type MediaStubOptions } from './support/media';
import { APP_LOAD_WAIT, openConnected, waitForSessionListeners } from './support/sessions';

let app: TestApp;
beforeAll(async () => {
  app = await TestApp.start();
});
afterAll(async () => {
  await app?.close();
});

interface WorkerRecord {
  /** What the page posted to each worker it made. */
  posted: unknown[][];
  /** What each worker answered. */
  answers: unknown[][];
}

// Runs in the page before its own scripts: the workers the page makes, what it tells them and what
// they answer; `refuse` makes every worker fail to start, as where a worker cannot be made.
function recordWorkers(refuse: boolean): void {
  const rec: WorkerRecord = { posted: [], answers: [] };
  (window as unknown as { __workers: WorkerRecord }).__workers = rec;
  const Real = window.Worker;
  window.Worker = class extends Real {
    readonly #index: number;
    constructor(url: string | URL, options?: WorkerOptions) {
      if (refuse) throw new DOMException('no workers here', 'SecurityError');
      super(url, options);
      this.#index = rec.posted.length;
      rec.posted.push([]);
      rec.answers.push([]);
      this.addEventListener('message', (e) => rec.answers[this.#index]!.push(e.data));
    }
    override postMessage(message: unknown, options?: StructuredSerializeOptions | Transferable[]): void {
      rec.posted[this.#index]!.push(message);
      super.postMessage(message, options as StructuredSerializeOptions);
    }
  };
}

const SESSION_CONFIG = { codec: 'avc1.42E01E', hardwareAcceleration: 'prefer-hardware', optimizeForLatency: true };

async function open(
  path: string,
  { signedIn = true, video = 'stub', refuse = false }: { signedIn?: boolean; video?: MediaStubOptions['video']; refuse?: boolean } = {}
): Promise<AppPage> {
  const a = await app.open({ path: null, signedIn, clock: true });
  await a.page.addInitScript(installMediaStubs, { video });
  await a.page.addInitScript(recordWorkers, refuse);
  // Time stands still from here until the test moves it: a busy machine's slow load adds nothing.
  await pauseClock(a.page);
  await a.page.goto(app.origin + path);
  return a;
}

function workers(a: AppPage): Promise<WorkerRecord> {
  return a.page.evaluate(() => (window as unknown as { __workers: WorkerRecord }).__workers);
}

function pageChecks(a: AppPage): Promise<string[]> {
  return a.page.evaluate(() => (window as unknown as { __media: MediaRecord }).__media.video.asked);
}

describe('decoder warm-up', () => {
  test.each([
    { what: 'the devices page', path: '/app/devices', signedIn: true, ready: null },
    { what: 'the connect-by-code page', path: '/app/connect-by-code', signedIn: false, ready: '#code' },
    { what: 'the sign-in page', path: '/app/auth', signedIn: false, ready: '#auth-email' }
  ])('$what: asked from a worker once the page has stood 300 ms, never again', async ({ path, signedIn, ready }) => {
    const a = await open(path, { signedIn });
    try {
      if (ready) await a.page.locator(ready).waitFor(APP_LOAD_WAIT);
      else await waitForSessionListeners(a);
      // Shown and waiting: nothing asked yet.
      await a.page.clock.runFor(250);
      expect((await workers(a)).posted).toEqual([]);
      await a.page.clock.runFor(100);
      // The worker answers once the browser's own decoder check has answered it.
      await expect.poll(async () => (await workers(a)).answers).toEqual([[true]]);
      expect((await workers(a)).posted).toEqual([[SESSION_CONFIG]]);
      // The page's own decoder checks are left to its sessions.
      expect(await pageChecks(a)).toEqual([]);
      await a.page.clock.runFor(5_000);
      expect((await workers(a)).posted).toHaveLength(1);
    } finally {
      await a.close();
    }
  });

  test('a session that starts connecting before the page has stood asks at once, and only the first', async () => {
    const a = await open('/app/devices');
    try {
      await waitForSessionListeners(a);
      await openConnected(a, 'dev-1', 'Office PC');
      await expect.poll(async () => (await workers(a)).answers).toEqual([[true]]);
      await a.page.clock.runFor(5_000);
      // A second session, and the page standing longer: nothing more.
      await openConnected(a, 'dev-2', 'Lab PC');
      expect((await workers(a)).posted).toEqual([[SESSION_CONFIG]]);
    } finally {
      await a.close();
    }
  });

  test('where no worker can be made the page asks itself, once', async () => {
    const a = await open('/app/devices', { refuse: true });
    try {
      await waitForSessionListeners(a);
      await a.page.clock.runFor(5_000);
      await expect.poll(() => pageChecks(a)).toEqual(['avc1.42E01E']);
      await openConnected(a, 'dev-1', 'Office PC');
      expect(await pageChecks(a)).toEqual(['avc1.42E01E']);
    } finally {
      await a.close();
    }
  });

  test('without WebCodecs nothing is asked, neither while a page stands nor when a session starts', async () => {
    const a = await open('/app/devices', { video: 'none' });
    try {
      await waitForSessionListeners(a);
      await a.page.clock.runFor(5_000);
      await openConnected(a, 'dev-1', 'Office PC');
      await a.page.clock.runFor(5_000);
      expect((await workers(a)).posted).toEqual([]);
    } finally {
      await a.close();
    }
  });
});
