// The browser tests' harness: the built front end on a loopback static server, Debian's chromium
// through playwright-core, and per test a fresh browser context with the fake bridge and the fake
// conductor installed.

import { existsSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { FakeBridge, type Answer } from './fake-bridge';
import { FakeConductor } from './fake-conductor';
import { startStaticServer, type StaticServer } from './static-server';

const webDir = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

/** The conductor origin the test build is made with (nothing listens there: requests are intercepted). */
export const TEST_CONDUCTOR_ORIGIN = 'http://127.0.0.1:18091';

/** The folder of the test build (`npm run build:test`), or PV_WEB_TEST_DIST. */
export function testDistDir(): string {
  return process.env.PV_WEB_TEST_DIST ?? resolve(webDir, 'build-test');
}

export const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync'
];

export function launchBrowser(): Promise<Browser> {
  // playwright-core makes a fresh, temporary profile for every launch.
  return chromium.launch({
    executablePath: process.env.PV_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS
  });
}

/** A signed-in user as the sign-in answers carry it. */
export const TEST_USER = {
  id: '3f6c1a52-7d0e-4b8e-9a41-2c5b7e9d1f00',
  email: 'ann.smith@example.com',
  email_verified: true,
  display_name: 'Ann Smith',
  phone: null,
  avatar_url: null,
  totp_enabled: false,
  can_create_org: true
};

export const TEST_TOKEN = 'test-token-0123456789';

export interface OpenOptions {
  /** Path to open first; default "/". Null opens nothing. */
  path?: string | null;
  /** Answers of the fake bridge beyond its defaults. */
  answers?: Record<string, Answer>;
  /** No bridge at all: the page runs as outside the application. */
  noBridge?: boolean;
  /** Signed in: the native side holds a token and web storage the user record. */
  signedIn?: boolean;
  /** localStorage entries set before the page's first script runs. */
  storage?: Record<string, string>;
  /** The platform language (navigator.language). Default "en-US". */
  locale?: string;
  /** The system's colour preference; default light. */
  colorScheme?: 'light' | 'dark';
  /** Install the controllable clock before the page loads. */
  clock?: boolean;
  /** The browser's user-agent text (the update check runs only where it names Windows). */
  userAgent?: string;
  /** A browser context of its own (for init scripts or bindings of the test's own). */
  fresh?: boolean;
}

export interface AppPage {
  page: Page;
  context: BrowserContext;
  bridge: FakeBridge;
  conductor: FakeConductor;
  /** Console messages of the page, as "type: text". */
  console: string[];
  /** The path the page shows now. */
  path(): string;
  /** Waits until the page's path is `path`. */
  waitForPath(path: string, timeoutMs?: number): Promise<void>;
  /** Calls a method of a page-wide store (test builds only). */
  store<R = unknown>(name: string, method: string, ...args: unknown[]): Promise<R>;
  close(): Promise<void>;
}

/**
 * Stops the page's clock a second past the page's own time: from then on time moves only when the
 * test moves it. The second is counted from the page's clock, read just before, not from this
 * process's; on a busy machine the page may still pass that moment before the request reaches it
 * (the clock then refuses to go back), and the page's time is read again.
 */
export async function pauseClock(page: Page): Promise<void> {
  for (let attempt = 1; ; attempt++) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + 1000);
      return;
    } catch (err) {
      if (attempt >= 3 || !(err instanceof Error) || !err.message.includes('Cannot fast-forward to the past')) throw err;
    }
  }
}

/** The page every test starts from: empty, on the application's origin. */
export const RESET_PATH = '/__pv_reset.html';

interface Session {
  context: BrowserContext;
  page: Page;
  fresh: boolean;
  bridge: FakeBridge | null;
  conductor: FakeConductor | null;
  console: string[];
}

export class TestApp {
  #shared: Session | null = null;
  // Every context still open, the shared one and each test's own until that test closes it.
  #sessions = new Set<Session>();

  private constructor(
    readonly server: StaticServer,
    readonly browser: Browser
  ) {}

  static async start(): Promise<TestApp> {
    const dist = testDistDir();
    if (!existsSync(resolve(dist, 'index.html'))) {
      throw new Error(`no test build in ${dist}: run "npm run build:test" first`);
    }
    // Pages run under the window shell's content-security policy, as in the application.
    const server = await startStaticServer(
      dist,
      { [RESET_PATH.slice(1)]: '<!doctype html><html><head><title>reset</title></head><body></body></html>' },
      TEST_CONDUCTOR_ORIGIN
    );
    const browser = await launchBrowser();
    return new TestApp(server, browser);
  }

  get origin(): string {
    return this.server.origin;
  }

  async #newSession(options: OpenOptions, fresh: boolean): Promise<Session> {
    const context = await this.browser.newContext({
      locale: options.locale ?? 'en-US',
      viewport: { width: 1280, height: 800 },
      ...(options.userAgent === undefined ? {} : { userAgent: options.userAgent })
    });
    const page = await context.newPage();
    const session: Session = { context, page, fresh, bridge: null, conductor: null, console: [] };
    this.#sessions.add(session);
    page.on('console', (m) => session.console.push(`${m.type()}: ${m.text()}`));
    page.on('pageerror', (e) => session.console.push(`pageerror: ${e.message}`));
    if (!options.noBridge) await FakeBridge.installDispatcher(page, () => session.bridge);
    await context.route(`${TEST_CONDUCTOR_ORIGIN}/**`, (route) =>
      session.conductor ? session.conductor.handle(route) : route.abort()
    );
    if (options.clock) await context.clock.install();
    return session;
  }

  /**
   * A page for one test. Tests share one browser page (a new one costs a second or more on a busy
   * machine): each starts from an empty page of the origin with its storage cleared, a new fake
   * bridge and a new fake conductor. A platform language, the controllable clock or the absence
   * of the bridge need a context of their own, made for that test.
   */
  async open(options: OpenOptions = {}): Promise<AppPage> {
    const fresh =
      options.fresh === true ||
      options.locale !== undefined ||
      options.clock === true ||
      options.noBridge === true ||
      options.userAgent !== undefined;
    const session = fresh ? await this.#newSession(options, true) : (this.#shared ??= await this.#newSession({}, false));
    const { page, context } = session;

    const answers: Record<string, Answer> = {};
    const storage: Record<string, string> = { ...options.storage };
    if (options.signedIn) {
      answers.auth_state = {
        result: { logged_in: true, email: TEST_USER.email, conductor_url: TEST_CONDUCTOR_ORIGIN, token: TEST_TOKEN }
      };
      storage['pv-admin-meta'] ??= JSON.stringify({
        expires_at: new Date(Date.now() + 7 * 24 * 3600 * 1000).toISOString(),
        user: TEST_USER
      });
    }
    Object.assign(answers, options.answers);

    const bridge = new FakeBridge(answers);
    bridge.attach(page);
    const conductor = new FakeConductor(TEST_CONDUCTOR_ORIGIN);
    session.bridge = options.noBridge ? null : bridge;
    session.conductor = conductor;
    session.console.length = 0;

    await page.emulateMedia({ colorScheme: options.colorScheme ?? 'light' });
    await page.goto(this.origin + RESET_PATH);
    await page.evaluate((entries) => {
      localStorage.clear();
      sessionStorage.clear();
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage);
    bridge.calls.length = 0;

    const path = options.path === undefined ? '/' : options.path;
    if (path !== null) await page.goto(this.origin + path);

    return {
      page,
      context,
      bridge,
      conductor,
      console: session.console,
      path: () => new URL(page.url()).pathname,
      waitForPath: async (p, timeoutMs = 30_000) => {
        await page.waitForURL((u) => u.pathname === p, { timeout: timeoutMs });
      },
      store: (name, method, ...args) =>
        page.evaluate(
          ([n, m, a]) => {
            const hooks = (window as unknown as { __PV_TEST_HOOKS__?: Record<string, Record<string, unknown>> })
              .__PV_TEST_HOOKS__;
            const target = hooks?.[n as string];
            if (!target) throw new Error(`no test hook ${n as string}`);
            const fn = target[m as string] as (...x: unknown[]) => unknown;
            return fn.apply(target, a as unknown[]);
          },
          [name, method, args] as const
        ) as Promise<never>,
      close: async () => {
        bridge.detach();
        // Routes the test set on the page end with it; requests they are still answering may
        // outlive the test without failing the run.
        await page.unrouteAll({ behavior: 'ignoreErrors' });
        if (session.fresh) {
          await TestApp.#endRoutes(session);
          this.#sessions.delete(session);
          await context.close();
        } else session.bridge = null;
      }
    };
  }

  /**
   * Ends a context's request interception before the context closes: a handler still running for
   * a request of a page that is going away (the page polls the conductor) then fails nothing.
   */
  static async #endRoutes(session: Session): Promise<void> {
    await session.context.unrouteAll({ behavior: 'ignoreErrors' });
    for (const page of session.context.pages()) await page.unrouteAll({ behavior: 'ignoreErrors' });
  }

  async close(): Promise<void> {
    // A test that timed out never closed its page: its bridge and routes end here, before the
    // browser goes.
    for (const session of this.#sessions) {
      session.bridge?.detach();
      await TestApp.#endRoutes(session);
    }
    this.#sessions.clear();
    await this.browser.close();
    await this.server.close();
  }
}
