// The rules that keep many open sessions affordable: which quality a session gets when it leaves or
// returns to the front, how automatic quality steps from the once-a-second network samples, and when
// an unattended session is warned and closed. Pure functions; the session store applies them.

import type { Quality } from '$lib/native/records';

export const TIER_ORDER: readonly Quality[] = ['low', 'medium', 'high'];
/** From this many sessions, one leaving the front at manual "high" drops to "low". */
export const LOW_QUALITY_TAB_THRESHOLD = 3;
/** From this many sessions, one left in the background is paused after BACKGROUND_PAUSE_MS. */
export const PAUSE_TAB_THRESHOLD = 6;
export const BACKGROUND_PAUSE_MS = 120_000;
export const IDLE_CLOSE_MS = 600_000;
export const IDLE_WARNING_MS = 60_000;
export const IDLE_TICK_MS = 1000;

export type QualitySetting = 'auto' | Quality;

/** Per-session memory of automatic quality. */
export interface AutoQualityState {
  /** Running low-water mark of the round-trip time, ms; creeps up by 1 per sample. */
  baseline: number;
  /** Good samples in a row (reset by a bad one). */
  good: number;
  /** Bad samples, forgiven one per neutral sample. */
  bad: number;
}

/** The baseline follows a falling round-trip time at once and a rising one by 1 ms per sample. */
export function nextBaseline(baseline: number, rtt: number): number {
  return Math.min(rtt, baseline + 1);
}

export type SampleKind = 'bad' | 'good' | 'neutral';

/** Bad is tested first: heavy loss or a round trip well above the baseline. */
export function classifySample(baseline: number, rtt: number, lossPct: number): SampleKind {
  if (lossPct > 2 || rtt > baseline * 1.5 + 40) return 'bad';
  if (lossPct < 0.5 && rtt < baseline * 1.25 + 25) return 'good';
  return 'neutral';
}

function tierIndex(tier: string | undefined): number {
  const i = TIER_ORDER.indexOf((tier ?? 'high') as Quality);
  return i < 0 ? TIER_ORDER.length - 1 : i;
}

/**
 * One sample of a session on automatic quality: the new state and the tier it should be at. Two bad
 * samples in a row step down, eight good ones step up; a neutral sample forgives one bad one.
 */
export function autoQualitySample(
  state: AutoQualityState | undefined,
  autoTier: string | undefined,
  rtt: number,
  lossPct: number
): { state: AutoQualityState; tier: Quality } {
  const prev = state ?? { baseline: rtt, good: 0, bad: 0 };
  let { good, bad } = prev;
  const baseline = nextBaseline(prev.baseline, rtt);
  let index = tierIndex(autoTier);
  switch (classifySample(baseline, rtt, lossPct)) {
    case 'bad':
      bad += 1;
      good = 0;
      if (bad >= 2 && index > 0) {
        index -= 1;
        bad = 0;
      }
      break;
    case 'good':
      good += 1;
      bad = 0;
      if (good >= 8 && index < TIER_ORDER.length - 1) {
        index += 1;
        good = 0;
      }
      break;
    case 'neutral':
      bad = Math.max(0, bad - 1);
      break;
  }
  return { state: { baseline, good, bad }, tier: TIER_ORDER[index]! };
}

/** A missing quality counts as manual "high" (the host's default). */
function isHigh(quality: QualitySetting | undefined): boolean {
  return (quality ?? 'high') === 'high';
}

/** Leaving the front with `count` sessions open: drop a manual "high" to "low"? */
export function lowersOnLeave(count: number, quality: QualitySetting | undefined): boolean {
  return count >= LOW_QUALITY_TAB_THRESHOLD && isHigh(quality);
}

/** Leaving the front with `count` sessions open: arm the background pause? */
export function pausesInBackground(count: number): boolean {
  return count >= PAUSE_TAB_THRESHOLD;
}

export type ForegroundCommand =
  | { kind: 'set_paused'; paused: false }
  | { kind: 'set_quality'; quality: 'high' }
  | { kind: 'force_keyframe' };

/** What a connected session returning to the front sends, in order. */
export function foregroundCommands(
  pausedByBackground: boolean | undefined,
  quality: QualitySetting | undefined
): ForegroundCommand[] {
  const out: ForegroundCommand[] = [];
  if (pausedByBackground) out.push({ kind: 'set_paused', paused: false });
  if (!isHigh(quality) && quality !== 'auto') out.push({ kind: 'set_quality', quality: 'high' });
  // A paused stream restarts with a keyframe of its own; a running one needs one asked for.
  if (!pausedByBackground) out.push({ kind: 'force_keyframe' });
  return out;
}

/** The idle watch's view of one session at a tick. */
export interface IdleInput {
  /** Connected and shown in a tab: the only sessions the idle watch looks at. */
  watched: boolean;
  lastActivity: number | undefined;
  warningSeconds: number | undefined;
}

export interface IdleOutcome {
  lastActivity: number | undefined;
  warningSeconds: number | undefined;
  close: boolean;
}

/** One idle tick for one session at `now` (ms since the epoch). */
export function idleStep({ watched, lastActivity, warningSeconds }: IdleInput, now: number): IdleOutcome {
  if (!watched) return { lastActivity, warningSeconds: undefined, close: false };
  const last = lastActivity ?? now;
  const elapsed = now - last;
  if (elapsed >= IDLE_CLOSE_MS) return { lastActivity: undefined, warningSeconds, close: true };
  if (elapsed >= IDLE_CLOSE_MS - IDLE_WARNING_MS) {
    return { lastActivity: last, warningSeconds: Math.ceil((IDLE_CLOSE_MS - elapsed) / 1000), close: false };
  }
  return { lastActivity: last, warningSeconds: undefined, close: false };
}
