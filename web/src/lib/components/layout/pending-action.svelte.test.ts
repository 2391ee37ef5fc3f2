import { describe, expect, test } from 'vitest';
import { PendingAction } from './pending-action.svelte';

function deferred(): { promise: Promise<void>; resolve: () => void; reject: (err: unknown) => void } {
  let resolve!: () => void;
  let reject!: (err: unknown) => void;
  const promise = new Promise<void>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

describe('PendingAction', () => {
  test('running while the action runs, and a second run meanwhile is refused without calling it', async () => {
    const action = new PendingAction();
    const gate = deferred();
    let calls = 0;
    const first = action.run(() => ((calls += 1), gate.promise));
    expect(action.running).toBe(true);
    expect(await action.run(async () => void (calls += 1))).toBe(false);
    expect(calls).toBe(1);
    gate.resolve();
    expect(await first).toBe(true);
    expect(action.running).toBe(false);
  });

  test("a failure keeps its message's text until the next run starts, and is reported as it happens", async () => {
    const heard: (string | null)[] = [];
    const action = new PendingAction((text) => heard.push(text));
    expect(await action.run(() => Promise.reject(new Error('409 name taken')))).toBe(false);
    expect(action.error).toBe('409 name taken');
    expect(action.running).toBe(false);

    const gate = deferred();
    const second = action.run(() => gate.promise);
    expect(action.error).toBeNull();
    gate.resolve();
    expect(await second).toBe(true);
    expect(action.error).toBeNull();
    expect(heard).toEqual([null, '409 name taken', null]);
  });

  test('an error thrown synchronously by the action is caught like a rejection', async () => {
    const action = new PendingAction();
    const ok = await action.run(() => {
      throw { message: 'offline' };
    });
    expect(ok).toBe(false);
    expect(action.error).toBe('offline');
    expect(action.running).toBe(false);
  });
});
