import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import {
  invalidateAllQueries,
  invalidatePrefix,
  isAnyQueryFetching,
  peekQuery,
  useQuery,
  type QueryEntry
} from './cache.svelte';

/** A fetcher whose answers the test releases one by one. */
function controlled<T>() {
  const pending: { resolve: (v: T) => void; reject: (e: unknown) => void }[] = [];
  const fetcher = vi.fn(
    () =>
      new Promise<T>((resolve, reject) => {
        pending.push({ resolve, reject });
      })
  );
  return { fetcher, pending };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(1_000_000);
});

afterEach(() => {
  invalidateAllQueries();
  vi.useRealTimers();
});

describe('freshness', () => {
  test('exactly as old as the stale time is fresh; one millisecond later it is fetched again', async () => {
    const fetcher = vi.fn(async () => ['a']);
    const entry = useQuery('policies:o1', fetcher, { staleMs: 60_000 });
    await settle();
    expect(entry.data).toEqual(['a']);
    expect(entry.fetchedAt).toBe(1_000_000);

    vi.setSystemTime(1_060_000);
    useQuery('policies:o1', fetcher);
    await settle();
    expect(fetcher).toHaveBeenCalledTimes(1);

    vi.setSystemTime(1_060_001);
    useQuery('policies:o1', fetcher);
    await settle();
    expect(fetcher).toHaveBeenCalledTimes(2);
  });

  test('the first stale time stays with the key; a later caller only replaces the fetcher', async () => {
    const first = vi.fn(async () => 1);
    const second = vi.fn(async () => 2);
    const entry = useQuery('roles:o1', first, { staleMs: 60_000 });
    expect(useQuery('roles:o1', second, { staleMs: 1 })).toBe(entry);
    expect(entry.staleMs).toBe(60_000);
    await settle();
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
    expect(entry.data).toBe(2);
  });

  test('the fetch starts in a microtask, not in the call that asked', () => {
    const fetcher = vi.fn(async () => 1);
    useQuery('devices:o1', fetcher);
    expect(fetcher).not.toHaveBeenCalled();
  });
});

describe('sharing', () => {
  test('two users of one key in the same turn share one entry and one request', async () => {
    const { fetcher, pending } = controlled<string[]>();
    const a = useQuery('policies:o1', fetcher);
    const b = useQuery('policies:o1', fetcher);
    expect(a).toBe(b);
    await settle();
    expect(fetcher).toHaveBeenCalledTimes(1);
    expect(a.isLoading && a.isRefreshing).toBe(true);
    expect(isAnyQueryFetching()).toBe(true);

    // A refresh while the request runs joins it.
    const joined = a.refresh();
    expect(fetcher).toHaveBeenCalledTimes(1);
    pending[0]!.resolve(['p']);
    await joined;
    expect(a.data).toEqual(['p']);
    expect([a.isLoading, a.isRefreshing, isAnyQueryFetching()]).toEqual([false, false, false]);
  });

  test('a refresh of a loaded entry refreshes without loading', async () => {
    const { fetcher, pending } = controlled<number>();
    const entry = useQuery('members:o1', fetcher);
    await settle();
    pending[0]!.resolve(1);
    await settle();
    const running = entry.refresh();
    expect([entry.isLoading, entry.isRefreshing]).toEqual([false, true]);
    pending[1]!.resolve(2);
    await running;
    expect(entry.data).toBe(2);
  });
});

describe('failures', () => {
  test('a failed fetch keeps the old data and time, sets the error, and is not repeated by itself', async () => {
    const { fetcher, pending } = controlled<string[]>();
    const entry = useQuery('devices:o1', fetcher);
    await settle();
    pending[0]!.resolve(['d1']);
    await settle();
    const fetchedAt = entry.fetchedAt;

    vi.setSystemTime(2_000_000);
    const refreshing = entry.refresh();
    expect(entry.error).toBeNull();
    pending[1]!.reject(new Error('HTTP 502'));
    await expect(refreshing).resolves.toBeUndefined();
    expect(entry).toMatchObject({ data: ['d1'], error: 'HTTP 502', isLoading: false, isRefreshing: false, fetchedAt });

    // Still stale, no fetch running: the next use retries; a plain text failure becomes the message.
    useQuery('devices:o1', fetcher);
    await settle();
    expect(fetcher).toHaveBeenCalledTimes(3);
    pending[2]!.reject('offline');
    await settle();
    expect(entry.error).toBe('offline');
  });
});

describe('invalidation', () => {
  test('a prefix clears the device lists of every organisation and nothing else', async () => {
    const keys = ['devices:o1', 'devices:o2', 'device-groups:o1', 'device-sessions:o1:d:50', 'member-devices:o1:u'];
    const entries = keys.map((k) => useQuery(k, async () => k));
    await settle();
    invalidatePrefix('devices:');
    expect(entries.map((e) => e.data)).toEqual([null, null, 'device-groups:o1', 'device-sessions:o1:d:50', 'member-devices:o1:u']);
    expect(entries.map((e) => e.fetchedAt === 0)).toEqual([true, true, false, false, false]);
    expect(peekQuery('devices:o1')).toBe(entries[0]);
  });

  test('an answer requested before an invalidation is not stored; the next fetch is', async () => {
    const { fetcher, pending } = controlled<string>();
    const entry = useQuery('policies:o1', fetcher);
    await settle();
    pending[0]!.resolve('old');
    await settle();

    const before = entry.refresh();
    invalidatePrefix('policies:');
    expect([entry.data, entry.isRefreshing]).toEqual([null, false]);
    // The page's computation asks again: a new request goes out although the old one still runs.
    useQuery('policies:o1', fetcher);
    await settle();
    expect(fetcher).toHaveBeenCalledTimes(3);
    expect(entry.isLoading).toBe(true);

    pending[1]!.resolve('requested before the change');
    await before;
    expect(entry.data).toBeNull();
    expect(entry.isLoading).toBe(true);
    pending[2]!.resolve('after the change');
    await settle();
    expect(entry.data).toBe('after the change');
    expect([entry.isLoading, entry.isRefreshing, isAnyQueryFetching()]).toEqual([false, false, false]);
  });

  test('sign-out empties the cache: the next user gets new entries and new requests', async () => {
    const { fetcher, pending } = controlled<string>();
    const old = useQuery('members:o1', fetcher);
    await settle();
    invalidateAllQueries();
    pending[0]!.resolve('first user');
    await settle();
    expect(old.data).toBeNull();
    expect(peekQuery('members:o1')).toBeUndefined();
    const fresh = useQuery('members:o1', async () => 'second user');
    expect(fresh).not.toBe(old);
    await settle();
    expect(fresh.data).toBe('second user');
  });

  test('a computation over an entry runs again after an invalidation and fetches anew, once', async () => {
    let answers = 0;
    const fetcher = vi.fn(async () => ++answers);
    let entry: QueryEntry<number> | undefined;
    let runs = 0;
    const stop = $effect.root(() => {
      $effect(() => {
        runs += 1;
        entry = useQuery('deployments:o1', fetcher);
      });
    });
    try {
      flushSync();
      await settle();
      flushSync();
      expect(entry!.data).toBe(1);
      const runsBefore = runs;

      invalidatePrefix('deployments:');
      flushSync();
      expect(runs).toBeGreaterThan(runsBefore);
      await settle();
      flushSync();
      expect(entry!.data).toBe(2);
      expect(fetcher).toHaveBeenCalledTimes(2);

      // Invalidating during the first load (nothing to clear) still makes the computation ask again.
      let release!: (v: number) => void;
      fetcher.mockImplementationOnce(() => new Promise<number>((r) => (release = r)));
      invalidatePrefix('deployments:');
      flushSync();
      await settle();
      invalidatePrefix('deployments:');
      flushSync();
      await settle();
      release(-1);
      await settle();
      flushSync();
      expect(entry!.data).toBe(3);
      expect(fetcher).toHaveBeenCalledTimes(4);
    } finally {
      stop();
    }
  });
});

describe('organisations', () => {
  test('switching from A to B and back within the stale times asks nothing again', async () => {
    const fetcher = vi.fn(async () => []);
    useQuery('devices:A', fetcher);
    await settle();
    useQuery('devices:B', fetcher);
    await settle();
    vi.setSystemTime(1_020_000);
    useQuery('devices:A', fetcher);
    await settle();
    expect(fetcher).toHaveBeenCalledTimes(2);
  });
});
