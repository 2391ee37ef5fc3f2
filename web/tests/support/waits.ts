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
 * Whether `err` is playwright's report that the page, its context or the browser closed under a
 * call. Nothing else is taken for it: any other failure of a call still fails the test.
 */
export function isClosedError(err: unknown): boolean {
  return err instanceof Error && /Target page, context or browser has been closed|Target closed|Browser has been closed/.test(err.message);
}
