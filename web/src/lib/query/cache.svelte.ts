// The page-wide cache of conductor lists: one entry per key ("devices:<org>", …) shared by every
// page that shows the list, fetched on first use and again once older than its stale time. It has
// no timer of its own; pages re-run their computations and call `refresh()` themselves.
// Everything here runs on the page's one event loop.

export type Fetcher<T> = () => Promise<T>;

export interface QueryOptions {
  /** Stale time of a new entry in milliseconds; an existing entry keeps its own. */
  staleMs?: number;
}

export const DEFAULT_STALE_MS = 30_000;

class Counter {
  value = $state(0);
}
// Both are made when the module loads, outside any computation, so every computation that reads
// them depends on them (Svelte does not track state that a computation made itself, and pages make
// entries inside their computations).
const fetchCount = new Counter();
/** Bumped by every invalidation, so the computations that asked for entries ask again. */
const invalidations = new Counter();

function messageOf(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (err !== null && typeof err === 'object' && 'message' in err) return String((err as { message: unknown }).message);
  return String(err);
}

export class QueryEntry<T = unknown> {
  /** The last good answer, or null (nothing fetched yet, or invalidated). Pages may replace it. */
  data = $state<T | null>(null);
  /** A fetch runs that began while `data` was null. */
  isLoading = $state(false);
  /** Any fetch of this entry runs. */
  isRefreshing = $state(false);
  /** Message of the last failed fetch; cleared by a success, a new fetch and an invalidation. */
  error = $state<string | null>(null);
  /** Wall-clock time of the last successful fetch (ms since 1970); 0 when none. */
  fetchedAt = $state(0);
  /** Bumped by every invalidation: a fetch stores its answer only when none came after its request. */
  #generation = 0;

  readonly key: string;
  readonly staleMs: number;
  #fetcher: Fetcher<T>;
  #running: Promise<void> | null = null;
  /** Identifies the fetch that owns the flags; an invalidation detaches the running one. */
  #current: object | null = null;

  constructor(key: string, fetcher: Fetcher<T>, staleMs: number) {
    this.key = key;
    this.#fetcher = fetcher;
    this.staleMs = staleMs;
  }

  setFetcher(fetcher: Fetcher<T>): void {
    this.#fetcher = fetcher;
  }

  /** Fresh: fetched, and no older than the stale time (exactly as old still counts as fresh). */
  isFresh(now: number = Date.now()): boolean {
    return this.fetchedAt !== 0 && now - this.fetchedAt <= this.staleMs;
  }

  /**
   * Schedules a fetch when the entry is stale and none runs. The fetch starts in a microtask, never
   * inside the computation that asked.
   */
  ensureFresh(): void {
    void invalidations.value;
    if (this.#running || this.isFresh()) return;
    queueMicrotask(() => {
      if (!this.#running && !this.isFresh()) void this.#fetch();
    });
  }

  /** Fetches now whatever the entry's age (joining a running fetch); never rejects. */
  refresh(): Promise<void> {
    return this.#fetch();
  }

  /** Forgets the answer; a fetch still running will not store what it asked for before this. */
  invalidate(): void {
    this.data = null;
    this.fetchedAt = 0;
    this.error = null;
    this.#generation += 1;
    invalidations.value += 1;
    if (this.#running) {
      this.#running = null;
      this.#current = null;
      this.isLoading = false;
      this.isRefreshing = false;
    }
  }

  #fetch(): Promise<void> {
    if (this.#running) return this.#running;
    const token = {};
    const generation = this.#generation;
    this.#current = token;
    if (this.data === null) this.isLoading = true;
    this.isRefreshing = true;
    this.error = null;
    fetchCount.value += 1;

    const run = (async () => {
      try {
        const answer = await this.#fetcher();
        if (generation === this.#generation) {
          this.data = answer;
          this.fetchedAt = Date.now();
        }
      } catch (err) {
        if (generation === this.#generation) this.error = messageOf(err);
      } finally {
        fetchCount.value -= 1;
        if (this.#current === token) {
          this.#current = null;
          this.#running = null;
          this.isLoading = false;
          this.isRefreshing = false;
        }
      }
    })();
    if (this.#current === token) this.#running = run;
    return run;
  }
}

// The map is not state: pages observe the entries, never the map itself.
// eslint-disable-next-line svelte/prefer-svelte-reactivity
const entries = new Map<string, QueryEntry<unknown>>();

/** The entry of `key` (made on first use), its fetcher replaced, after a freshness check. */
export function useQuery<T>(key: string, fetcher: Fetcher<T>, options: QueryOptions = {}): QueryEntry<T> {
  let entry = entries.get(key) as QueryEntry<T> | undefined;
  if (entry) {
    entry.setFetcher(fetcher);
  } else {
    entry = new QueryEntry<T>(key, fetcher, options.staleMs ?? DEFAULT_STALE_MS);
    entries.set(key, entry as QueryEntry<unknown>);
  }
  entry.ensureFresh();
  return entry;
}

/** The cached entry of `key`, without making one. */
export function peekQuery<T>(key: string): QueryEntry<T> | undefined {
  return entries.get(key) as QueryEntry<T> | undefined;
}

/** Invalidates every entry whose key begins with `prefix`; the entries stay. */
export function invalidatePrefix(prefix: string): void {
  for (const [key, entry] of entries) if (key.startsWith(prefix)) entry.invalidate();
}

/** Invalidates every entry and empties the cache (sign-out: nothing of one user reaches the next). */
export function invalidateAllQueries(): void {
  for (const entry of entries.values()) entry.invalidate();
  entries.clear();
}

/** True while any fetch of any entry runs. */
export function isAnyQueryFetching(): boolean {
  return fetchCount.value > 0;
}
