// Throughput of the transfer engine in the page: an upload and a download through the engine,
// with the fake host answering at once, against the same bytes written through the fs commands
// alone in the same run. Prints MB/s and the ratios; asserts only that the bytes arrived whole.
// PV_BENCH_MIB sets the size (default 2 MiB for CI; 256 for the full run).

import { afterAll, beforeAll, expect, test } from 'vitest';
import { TestApp } from './support/app';
import { FakeHostFiles, HOST_HOME, HOST_INITIAL_CREDIT, LOCAL_HOME, pattern } from './support/fake-host-files';
import { openConnected, SESSION_EVENTS } from './support/sessions';

const MiB = 1_048_576;
const SIZE_MIB = Math.max(1, Number(process.env.PV_BENCH_MIB ?? 2));
const SIZE = SIZE_MIB * MiB;

let app: TestApp;
beforeAll(async () => {
  app = await TestApp.start();
});
afterAll(async () => {
  await app?.close();
});

type Store = {
  list: { id: number; state: string }[];
  startUpload(...a: unknown[]): Promise<number>;
  startDownload(...a: unknown[]): Promise<number>;
};
type Internals = { invoke(cmd: string, args?: unknown, options?: { headers?: unknown }): Promise<unknown> };

const mbps = (bytes: number, ms: number) => bytes / 1e6 / (ms / 1000);

test(`transfer engine throughput, ${SIZE_MIB} MiB each way, against plain fs writes`, { timeout: Math.max(120_000, SIZE_MIB * 8_000) }, async () => {
  const a = await app.open({ path: null, signedIn: true });
  const files = FakeHostFiles.install(a.bridge);
  // The fake bridge records every call; a large run would keep every chunk twice over.
  const forget = setInterval(() => {
    a.bridge.calls.length = 0;
  }, 200);
  try {
    a.conductor.on('GET', '/api/v1/orgs', { body: [{ id: 'o1', name: 'Acme Support' }] });
    await a.page.goto(`${app.origin}/app/devices`);
    await a.page.waitForFunction(() => (window as unknown as { __PV_TEST_HOOKS__?: { transferStore?: unknown } }).__PV_TEST_HOOKS__?.transferStore !== undefined);
    await expect.poll(() => SESSION_EVENTS.every((e) => a.bridge.listenedEvents().includes(e)), { timeout: 15_000 }).toBe(true);
    const sid = await openConnected(a, 'dev-1', 'Bench');
    const host = files.host(sid);
    host.initialCredit = Math.max(HOST_INITIAL_CREDIT, SIZE);
    const content = pattern(SIZE, 7);
    files.local.writeFile(`${LOCAL_HOME}/bench-up.bin`, content);
    host.fs.writeFile(`${HOST_HOME}/bench-down.bin`, content);


    // Baseline: the same bytes written in 1 MiB pieces through the fs commands, from the page.
    const baselineMs = await a.page.evaluate(
      async ([path, size]) => {
        const pv = (window as unknown as { __PV_INTERNALS__: Internals }).__PV_INTERNALS__;
        const piece = new Uint8Array(1_048_576).fill(0x5a);
        const started = performance.now();
        const rid = await pv.invoke('plugin:fs|open', { path, options: { write: true, create: true, truncate: true } });
        for (let at = 0; at < size; at += piece.length) {
          await pv.invoke('plugin:fs|write', piece.subarray(0, Math.min(piece.length, size - at)), { headers: { rid } });
        }
        await pv.invoke('plugin:resources|close', { rid });
        return performance.now() - started;
      },
      [`${LOCAL_HOME}/bench-baseline.bin`, SIZE] as const
    );
    expect(files.local.readFile(`${LOCAL_HOME}/bench-baseline.bin`)?.length).toBe(SIZE);

    const run = (method: 'startUpload' | 'startDownload', args: unknown[]) =>
      a.page.evaluate(
        async ([m, xs]) => {
          const store = (window as unknown as { __PV_TEST_HOOKS__: { transferStore: Store } }).__PV_TEST_HOOKS__.transferStore;
          const started = performance.now();
          const id = await store[m as 'startUpload'](...(xs as unknown[]));
          for (;;) {
            const state = store.list.find((r) => r.id === id)?.state;
            if (state === 'completed') return performance.now() - started;
            if (state !== 'running' && state !== 'starting') throw new Error(`transfer ended ${state}`);
            await new Promise((r) => setTimeout(r, 5));
          }
        },
        [method, args] as const
      );

    const uploadMs = await run('startUpload', [sid, `${LOCAL_HOME}/bench-up.bin`, `${HOST_HOME}/bench-up.bin`, 'bench-up.bin', SIZE, 0]);
    const downloadMs = await run('startDownload', [sid, `${HOST_HOME}/bench-down.bin`, `${LOCAL_HOME}/bench-down.bin`]);
    const up = host.fs.readFile(`${HOST_HOME}/bench-up.bin`);
    const down = files.local.readFile(`${LOCAL_HOME}/bench-down.bin`);
    expect(up?.length).toBe(SIZE);
    expect(down?.length).toBe(SIZE);
    expect(up!.every((v, i) => v === content[i])).toBe(true);
    expect(down!.every((v, i) => v === content[i])).toBe(true);

    const base = mbps(SIZE, baselineMs);
    const lines = [
      `transfer bench (${SIZE_MIB} MiB, fake bridge, host answering at once)`,
      `  fs writes alone : ${base.toFixed(2)} MB/s`,
      `  engine upload   : ${mbps(SIZE, uploadMs).toFixed(2)} MB/s  ratio ${(mbps(SIZE, uploadMs) / base).toFixed(3)} of the fs writes`,
      `  engine download : ${mbps(SIZE, downloadMs).toFixed(2)} MB/s  ratio ${(mbps(SIZE, downloadMs) / base).toFixed(3)} of the fs writes`
    ];
    console.log(lines.join('\n'));
  } finally {
    clearInterval(forget);
    files.stop();
    await a.close();
  }
});
