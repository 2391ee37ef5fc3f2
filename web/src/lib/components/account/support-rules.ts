// The support requests page's rules: the two sections, the status badge and the age of a request.

import type { BadgeVariant } from '$lib/components/ui';

export const RECENT_LIMIT = 50;
export const SUPPORT_POLL_MS = 10_000;

export interface SupportRequest {
  id: string;
  device_id: string;
  device_name?: string | null;
  device_public_id?: string | null;
  message?: string | null;
  status: string;
  created_at?: string | null;
  updated_at?: string | null;
}

/** Pending requests, and the first 50 of the others; both in the order received. */
export function splitRequests<T extends { status: string }>(list: readonly T[]): { pending: T[]; recent: T[] } {
  const pending = list.filter((r) => r.status === 'pending');
  const recent = list.filter((r) => r.status !== 'pending').slice(0, RECENT_LIMIT);
  return { pending, recent };
}

const STATUS_BADGES: Record<string, { key: string; variant: BadgeVariant }> = {
  pending: { key: 'support.status_pending', variant: 'warning' },
  acknowledged: { key: 'support.status_acknowledged', variant: 'primary' },
  resolved: { key: 'support.status_resolved', variant: 'success' },
  cancelled: { key: 'support.status_cancelled', variant: 'default' }
};

/** The badge of a status; one this page does not know shows its own text in the default style. */
export function statusBadge(status: string): { key: string | null; variant: BadgeVariant } {
  return STATUS_BADGES[status] ?? { key: null, variant: 'default' };
}

export interface AgeText {
  key: string;
  n?: number;
}

/** "just now", "{n}m ago", "{n}h ago" or "{n}d ago" for the time since `at`. */
export function ageText(now: number, at: string | null | undefined): AgeText {
  const d = now - Date.parse(at ?? '');
  if (!Number.isFinite(d) || d < 60_000) return { key: 'support.time_just_now' };
  if (d < 3_600_000) return { key: 'support.time_min_ago', n: Math.floor(d / 60_000) };
  if (d < 86_400_000) return { key: 'support.time_hour_ago', n: Math.floor(d / 3_600_000) };
  return { key: 'support.time_day_ago', n: Math.floor(d / 86_400_000) };
}
