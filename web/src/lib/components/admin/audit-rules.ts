// The audit log page's rules: the filter form and the query it sends, and the cell formats of an
// event row. Pure, so the tables of cases run without a browser.

import type { AuditFilter } from '$lib/api/conductor';
import type { BadgeVariant } from '$lib/components/ui';

export const AUDIT_WINDOW_MS = 604_800_000;
export const DEFAULT_LIMIT = 100;
export const MAX_LIMIT = 500;

export type AuditKind = 'all' | 'session' | 'auth';

/** The filter panel as typed: texts, as the fields hold them. */
export interface AuditFilterForm {
  from: string;
  until: string;
  kind: AuditKind;
  org: string;
  user: string;
  limit: string;
}

const pad = (n: number) => String(n).padStart(2, '0');

/** A moment as a date-and-time field shows it: local time to the minute ("2026-03-01T09:05"). */
export function localMinute(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

/** A date-and-time field's text read as local time, in ISO 8601 UTC; null when empty or not a date. */
export function localToIso(text: string): string | null {
  const trimmed = text.trim();
  if (trimmed === '') return null;
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(trimmed);
  if (!m) return null;
  const [y, mo, d, h, mi, s] = m.slice(1).map((v) => Number(v ?? 0)) as [number, number, number, number, number, number];
  const date = new Date(y, mo - 1, d, h, mi, s);
  // Date rolls "02-30" over into March: such a text is not a date.
  if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d || date.getHours() !== h) return null;
  return date.toISOString();
}

/** Max rows as sent: 1 to 500; empty, zero or not a number counts as 100. */
export function clampLimit(text: string): number {
  const n = Math.trunc(Number(text.trim()));
  if (text.trim() === '' || !Number.isFinite(n) || n === 0) return DEFAULT_LIMIT;
  return Math.min(MAX_LIMIT, Math.max(1, n));
}

export function initialFilter(openedAt: number): AuditFilterForm {
  return {
    from: localMinute(openedAt - AUDIT_WINDOW_MS),
    until: localMinute(openedAt),
    kind: 'all',
    org: '',
    user: '',
    limit: String(DEFAULT_LIMIT)
  };
}

export function auditFilterOf(form: AuditFilterForm): AuditFilter {
  const filter: AuditFilter = { limit: clampLimit(form.limit) };
  const since = localToIso(form.from);
  const until = localToIso(form.until);
  if (since) filter.since = since;
  if (until) filter.until = until;
  if (form.kind !== 'all') filter.kind = form.kind;
  if (form.org !== '') filter.org_id = form.org;
  if (form.user.trim() !== '') filter.user_id = form.user.trim();
  return filter;
}

// ---- Cells ----

export interface AuditEvent {
  recorded_at?: string | null;
  kind?: string | null;
  auth_event?: string | null;
  ok?: boolean | null;
  user_email?: string | null;
  device_display_name?: string | null;
  device_public_id?: string | null;
  ip_addr?: string | null;
  organization_name?: string | null;
  duration_ms?: number | null;
  bytes_forwarded?: number | null;
}

export const DASH = '—';

const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);
const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

/** "59s", "1m 0s", "1h 2m"; "—" without a duration. */
export function formatDuration(ms: unknown): string {
  const value = num(ms);
  if (value === null) return DASH;
  const s = Math.floor(value / 1000);
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m ${s % 60}s`;
  return `${Math.floor(m / 60)}h ${m % 60}m`;
}

/** "1023 B", "1.0 KB", "1.5 MB", "3.00 GB"; "—" without a count. */
export function formatBytes(bytes: unknown): string {
  const n = num(bytes);
  if (n === null) return DASH;
  if (n < 1024) return `${n} B`;
  if (n < 1024 ** 2) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1024 ** 3) return `${(n / 1024 ** 2).toFixed(1)} MB`;
  return `${(n / 1024 ** 3).toFixed(2)} GB`;
}

/** The device as "Name (public id)", or whichever of the two is there, else the address, else "—". */
export function eventTarget(e: AuditEvent): string {
  const name = text(e.device_display_name);
  const id = text(e.device_public_id);
  if (name && id) return `${name} (${id})`;
  return name ?? id ?? text(e.ip_addr) ?? DASH;
}

export interface EventBadge {
  /** Dictionary key of the label; null shows `raw` as it is. */
  key: string | null;
  /** What to show when the key is missing. */
  raw: string;
  variant: BadgeVariant;
}

export function eventBadge(e: AuditEvent): EventBadge {
  const kind = text(e.kind) ?? '';
  const variant: BadgeVariant =
    kind === 'session_ended'
      ? 'default'
      : kind === 'session_started'
        ? 'success'
        : kind === 'auth' && e.ok === false
          ? 'destructive'
          : 'outline';
  if (kind === 'session_started' || kind === 'session_ended') return { key: `audit.kind_${kind}`, raw: kind, variant };
  const auth = text(e.auth_event);
  if (auth) return { key: `audit.auth_event_${auth}`, raw: auth, variant };
  return { key: null, raw: kind, variant };
}

/** The recorded time in the platform's format; the raw text when it is not a date. */
export function formatWhen(recordedAt: unknown, locale?: string): string {
  const raw = text(recordedAt);
  if (!raw) return DASH;
  const d = new Date(raw);
  return Number.isNaN(d.getTime()) ? raw : d.toLocaleString(locale);
}
