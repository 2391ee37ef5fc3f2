// How long the browser tests wait, by what they wait for.

/**
 * Work whose length grows with the machine's load: a transfer, a copy on a host, a move (which
 * copies, reads the source again folder by folder, then deletes it). It ends in a few seconds on a
 * quiet machine and has taken over twenty with every core busy. A test waits for the application's
 * own sign that such work is done, so a generous deadline costs nothing when the work ends, and
 * work that never ends still fails the wait well inside WORK_TEST.
 */
export const WORK_WAIT = { timeout: 45_000 };

/** The time of a test that waits for such work more than once. */
export const WORK_TEST = { timeout: 180_000 };

/**
 * The page's answer to one tick of its clock: the request the tick makes reaching the fake
 * conductor or bridge, and the page done with what came back. A fraction of a second on a quiet
 * machine, a few seconds with every core busy. A test moves the clock on only after this: a tick
 * that comes while the last one's request still runs joins that request or is skipped, and asks
 * nothing of its own.
 */
export const TICK_WAIT = { timeout: 15_000 };

/**
 * Whether `err` is playwright's report that the page, its context or the browser closed under a
 * call. Nothing else is taken for it: any other failure of a call still fails the test.
 */
export function isClosedError(err: unknown): boolean {
  return err instanceof Error && /Target page, context or browser has been closed|Target closed|Browser has been closed/.test(err.message);
}
