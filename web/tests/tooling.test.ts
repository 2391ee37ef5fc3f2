// The test tooling itself, as later page tests rely on it: the fake bridge behind the front end's
// own shell modules, the fake conductor behind fetch, and the controllable clock.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { TEST_CONDUCTOR_ORIGIN, TestApp } from './support/app';

let app: TestApp;
beforeAll(async () => {
  app = await TestApp.start();
});
afterAll(async () => {
  await app?.close();
});

type Hooks = {
  shell: {
    Channel: new (fn?: (m: unknown) => void) => { ended: boolean };
    invoke(cmd: string, args?: unknown, options?: unknown): Promise<unknown>;
    listen(event: string, fn: (p: unknown) => void): Promise<() => Promise<void>>;
    conductorOrigin: string;
  };
};

describe('fake bridge', () => {
  test('channels deliver in index order through the front end\'s Channel, and end', async () => {
    const a = await app.open({ path: '/app/auth' });
    try {
      await a.page.getByRole('heading', { name: 'Pellwick' }).waitFor();
      await a.page.evaluate(() => {
        const { shell } = (window as never as { __PV_TEST_HOOKS__: Hooks }).__PV_TEST_HOOKS__;
        const got: unknown[] = [];
        const ch = new shell.Channel((m) => got.push(m));
        Object.assign(window, { __got: got, __ch: ch });
        void shell.invoke('multi_open', { sessionId: 's1', targetDeviceId: null, targetLabel: null, args: { mode: 'code' }, onVideo: ch });
      });
      const open = await a.bridge.waitForCall('multi_open');
      const id = a.bridge.channelOf(open, 'onVideo');
      await a.bridge.pushChannel(id, { n: 2 }, 2);
      await a.bridge.pushChannel(id, { n: 0 }, 0);
      await a.bridge.pushChannel(id, { n: 1 }, 1);
      await a.bridge.endChannel(id);
      expect(await a.page.evaluate(() => (window as never as { __got: unknown[] }).__got)).toEqual([{ n: 0 }, { n: 1 }, { n: 2 }]);
      expect(await a.page.evaluate(() => (window as never as { __ch: { ended: boolean } }).__ch.ended)).toBe(true);
    } finally {
      await a.close();
    }
  });

  test('rejections, unknown commands, bytes both ways, and events to listeners', async () => {
    const a = await app.open({
      path: '/app/auth',
      answers: {
        multi_host_control: { reject: 'session not running' },
        'plugin:fs|read_file': { result: { __bytes: [7, 8, 9] } },
        'plugin:fs|write_file': { respond: (args) => ({ result: (args as { __bytes: number[] }).__bytes.length }) }
      }
    });
    try {
      await a.page.getByRole('heading', { name: 'Pellwick' }).waitFor();
      const out = await a.page.evaluate(async () => {
        const { shell } = (window as never as { __PV_TEST_HOOKS__: Hooks }).__PV_TEST_HOOKS__;
        const errors: unknown[] = [];
        await shell.invoke('multi_host_control', { sessionId: 'x', cmd: { kind: 'reboot' } }).catch((e) => errors.push(e));
        await shell.invoke('no_such_command').catch((e) => errors.push(e));
        const read = (await shell.invoke('plugin:fs|read_file', { path: '/a' })) as ArrayBuffer;
        const written = await shell.invoke('plugin:fs|write_file', new Uint8Array([1, 2]), { headers: { path: '/b' } });
        const seen: unknown[] = [];
        const unlisten = await shell.listen('multi-host-locked-event', (p) => seen.push(p));
        Object.assign(window, { __seen: seen, __unlisten: unlisten });
        return { errors, read: Array.from(new Uint8Array(read)), written };
      });
      expect(out).toEqual({
        errors: ['session not running', 'Command no_such_command not found'],
        read: [7, 8, 9],
        written: 2
      });
      const write = a.bridge.callsOf('plugin:fs|write_file')[0]!;
      expect(write.args).toEqual({ __bytes: [1, 2] });
      expect(write.headers).toEqual({ path: '/b' });

      expect(await a.bridge.emit('multi-host-locked-event', { session_id: 's', locked: true })).toBe(1);
      expect(await a.page.evaluate(() => (window as never as { __seen: unknown[] }).__seen)).toEqual([
        { session_id: 's', locked: true }
      ]);
      await a.page.evaluate(() => (window as never as { __unlisten(): Promise<void> }).__unlisten());
      expect(await a.bridge.emit('multi-host-locked-event', { session_id: 's', locked: false })).toBe(0);
    } finally {
      await a.close();
    }
  });

  test('without a bridge the front end starts signed out and native calls reject', async () => {
    const a = await app.open({ path: '/', noBridge: true });
    try {
      await a.waitForPath('/app/auth');
      const error = await a.page.evaluate(() =>
        (window as never as { __PV_TEST_HOOKS__: Hooks }).__PV_TEST_HOOKS__.shell.invoke('auth_state').catch((e) => e)
      );
      expect(error).toBe('the window shell is not available');
    } finally {
      await a.close();
    }
  });
});

describe('fake conductor and clock', () => {
  test('requests to the built-in origin are logged and answered as scripted', async () => {
    const a = await app.open({ path: '/app/auth' });
    try {
      await a.page.getByRole('heading', { name: 'Pellwick' }).waitFor();
      a.conductor.on('POST', '/auth/login', (req) =>
        (req.body as { password: string }).password === 'right'
          ? { body: { token: 't', user: { id: 'u' }, expires_at: '2099-01-01T00:00:00Z' } }
          : { status: 401, body: { error: 'Invalid email or password' } }
      );
      const results = await a.page.evaluate(async () => {
        const origin = (window as never as { __PV_TEST_HOOKS__: Hooks }).__PV_TEST_HOOKS__.shell.conductorOrigin;
        const post = async (password: string) => {
          const r = await fetch(`${origin}/auth/login`, {
            method: 'POST',
            headers: { 'content-type': 'application/json', authorization: 'Bearer abc' },
            body: JSON.stringify({ email: 'a@b.c', password })
          });
          return [r.status, await r.json()];
        };
        const missing = await fetch(`${origin}/api/v1/orgs?limit=5`);
        return { origin, wrong: await post('wrong'), right: await post('right'), missing: missing.status };
      });
      expect(results.origin).toBe(TEST_CONDUCTOR_ORIGIN);
      expect(results.wrong).toEqual([401, { error: 'Invalid email or password' }]);
      expect(results.right[0]).toBe(200);
      expect(results.missing).toBe(404);
      expect(a.conductor.requests.map((r) => `${r.method} ${r.path}`)).toEqual([
        'GET /api/v1/orgs',
        'POST /auth/login',
        'POST /auth/login'
      ]);
      expect(a.conductor.requests[0]!.query).toEqual({ limit: '5' });
      expect(a.conductor.requests[1]!.authorization).toBe('Bearer abc');
      expect(a.conductor.requests[1]!.body).toEqual({ email: 'a@b.c', password: 'wrong' });
    } finally {
      await a.close();
    }
  });

  test('the page\'s timers run on the test\'s clock', async () => {
    const a = await app.open({ path: '/app/auth', clock: true });
    try {
      await a.page.getByRole('heading', { name: 'Pellwick' }).waitFor();
      await a.page.evaluate(() => {
        Object.assign(window, { __fired: 0 });
        setInterval(() => ((window as never as { __fired: number }).__fired += 1), 30 * 60 * 1000);
      });
      // The installed clock also moves with real time; the margins below are far beyond that.
      const fired = () => a.page.evaluate(() => (window as never as { __fired: number }).__fired);
      await a.page.clock.runFor(29 * 60 * 1000);
      expect(await fired()).toBe(0);
      await a.page.clock.runFor(2 * 60 * 1000);
      expect(await fired()).toBe(1);
      await a.page.clock.runFor(30 * 60 * 1000);
      expect(await fired()).toBe(2);
    } finally {
      await a.close();
    }
  });
});

describe('static server', () => {
  test('pages run under the window shell\'s content-security policy', async () => {
    const a = await app.open({ path: '/app/auth' });
    try {
      await a.page.getByRole('heading', { name: 'Pellwick' }).waitFor();
      // The front end's own start-up script ran (its hash is listed); a script the page adds is
      // refused, and so is a connection to an origin that is neither ours nor the conductor's.
      // (Scripts evaluated by the test driver may use eval: the real-window test shows the page's
      // own eval refused.)
      const out = await a.page.evaluate(async () => {
        const injected = document.createElement('script');
        injected.textContent = 'window.__injectedRan = true';
        document.head.append(injected);
        let fetched: string;
        try {
          await fetch('http://127.0.0.2:9/');
          fetched = 'ran';
        } catch (e) {
          fetched = (e as Error).name;
        }
        return { injected: (window as never as { __injectedRan?: boolean }).__injectedRan === true, fetched };
      });
      expect(out).toEqual({ injected: false, fetched: 'TypeError' });
      expect(a.console.some((line) => line.includes('Content Security Policy'))).toBe(true);
    } finally {
      await a.close();
    }
  });
});
