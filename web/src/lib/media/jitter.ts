// The audio schedule's lead over the playback clock: small while blocks arrive in time, larger
// after every underrun, so playback neither stutters on a jittery path nor lags on a clean one.

export const LEAD_INITIAL = 0.18;
export const LEAD_MIN = 0.12;
export const LEAD_MAX = 0.6;
/** Added to the lead at every underrun. */
export const LEAD_STEP_UP = 0.08;
/** Taken off the lead after more than `IN_TIME_BLOCKS` blocks in a row arrived in time. */
export const LEAD_STEP_DOWN = 0.01;
export const IN_TIME_BLOCKS = 1500;
/** A block whose start lies further ahead than lead + this margin is dropped. */
export const AHEAD_MARGIN = 0.25;
/** A start closer to the clock than this counts as late. */
export const LATE_THRESHOLD = 0.005;

/** Lead arithmetic sums float steps; rounding to microseconds keeps the bounds exact. */
function roundLead(v: number): number {
  return Math.round(v * 1e6) / 1e6;
}

/** Where the next block goes on the context's clock (seconds). */
export class JitterSchedule {
  /** Seconds on the context's clock; 0 = nothing scheduled yet. */
  nextStart = 0;
  lead = LEAD_INITIAL;
  inTime = 0;

  /**
   * The start time for a block of `duration` seconds at clock time `now`, or null when the
   * schedule already runs too far ahead and the block is dropped.
   */
  place(now: number, duration: number): number | null {
    if (this.nextStart < now + LATE_THRESHOLD) {
      this.inTime = 0;
      this.lead = roundLead(Math.min(LEAD_MAX, this.lead + LEAD_STEP_UP));
      this.nextStart = now + this.lead;
    } else {
      if (this.nextStart > now + this.lead + AHEAD_MARGIN) return null;
      this.inTime += 1;
      if (this.inTime > IN_TIME_BLOCKS && this.lead > LEAD_MIN) {
        this.lead = roundLead(Math.max(LEAD_MIN, this.lead - LEAD_STEP_DOWN));
        this.inTime = 0;
      }
    }
    const start = this.nextStart;
    this.nextStart += duration;
    return start;
  }

  reset(): void {
    this.nextStart = 0;
    this.lead = LEAD_INITIAL;
    this.inTime = 0;
  }
}
