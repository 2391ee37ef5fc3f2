// The one request function of the conductor client, its error type and the unauthorized-handler
// slot through which a rejected sign-in token ends the sign-in everywhere at once.

import { CONDUCTOR_ORIGIN } from '$lib/config';

export type HttpMethod = 'GET' | 'POST' | 'PATCH' | 'PUT' | 'DELETE';

/** First argument of every operation; callers build it at call time as `{ bearer: authStore.token }`. */
export interface RequestOptions {
  /** An origin used instead of the built-in conductor origin for this call. */
  baseUrl?: string;
  /** The sign-in token; calls without one go unauthenticated. */
  bearer?: string | null;
}

/** A conductor answer outside 200-299: its status and the conductor's own `error` text. */
export class ApiError extends Error {
  readonly status: number;

  constructor(status: number, message: string) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

/**
 * A conductor request that failed before any answer came (no route, refused, name not found,
 * certificate refused): the platform's own message, and the host that could not be reached.
 */
export class ConductorUnreachableError extends Error {
  readonly host: string;

  constructor(host: string, message: string) {
    super(message);
    this.name = 'ConductorUnreachableError';
    this.host = host;
  }
}

export type UnauthorizedHandler = (reason: string | null) => void;

let unauthorizedHandler: UnauthorizedHandler | null = null;

/** Stores the handler called with the conductor's reason when a call carrying the token gets 401. */
export function setUnauthorizedHandler(handler: UnauthorizedHandler | null): void {
  unauthorizedHandler = handler;
}

export function getUnauthorizedHandler(): UnauthorizedHandler | null {
  return unauthorizedHandler;
}

/** The conductor's host as the sign-in page shows it: the origin without "http://" or "https://". */
export function hostOfOrigin(origin: string): string {
  return origin.replace(/^https?:\/\//i, '');
}

export const CONDUCTOR_HOST: string = hostOfOrigin(CONDUCTOR_ORIGIN);

export function urlFor(options: RequestOptions, path: string): string {
  return (options.baseUrl ?? CONDUCTOR_ORIGIN) + path;
}

/**
 * A path segment from a conductor-issued identifier. Identifiers are opaque to us, so every one is
 * percent-encoded: a "/" or "?" inside one must not reach another resource.
 */
export function seg(value: string | number): string {
  return encodeURIComponent(String(value));
}

/** The message and reason of an error answer: the body's `error` and `reason`, when it is JSON. */
async function readFailure(response: Response): Promise<{ message: string; reason: string | null }> {
  const fallback = `HTTP ${response.status}`;
  let body: unknown;
  try {
    body = await response.json();
  } catch {
    return { message: fallback, reason: null };
  }
  const record = body !== null && typeof body === 'object' ? (body as Record<string, unknown>) : {};
  const error = record.error;
  const reason = record.reason;
  return {
    message: error === undefined || error === null ? fallback : String(error),
    reason: typeof reason === 'string' ? reason : null
  };
}

function hasBearer(options: RequestOptions): options is RequestOptions & { bearer: string } {
  return typeof options.bearer === 'string' && options.bearer !== '';
}

/**
 * One conductor call. Resolves with the decoded JSON answer (nothing for 204); rejects with
 * `ApiError` for an answer outside 200-299 and with `ConductorUnreachableError` (the platform's
 * own message) when the request itself fails.
 */
export async function apiRequest<T = unknown>(
  method: HttpMethod,
  path: string,
  options: RequestOptions,
  body?: unknown
): Promise<T> {
  const headers: Record<string, string> = {
    'Content-Type': 'application/json',
    'X-PV-Client-Class': 'viewer'
  };
  if (hasBearer(options)) headers.Authorization = `Bearer ${options.bearer}`;
  const init: RequestInit = { method, headers };
  if (body !== undefined && body !== null) init.body = JSON.stringify(body);

  const url = urlFor(options, path);
  let response: Response;
  try {
    response = await fetch(url, init);
  } catch (err) {
    throw new ConductorUnreachableError(
      hostOfOrigin(options.baseUrl ?? CONDUCTOR_ORIGIN),
      err instanceof Error ? err.message : String(err)
    );
  }
  if (!response.ok) {
    const { message, reason } = await readFailure(response);
    if (response.status === 401 && hasBearer(options)) unauthorizedHandler?.(reason);
    throw new ApiError(response.status, message);
  }
  if (response.status === 204) return undefined as T;
  return (await response.json()) as T;
}

/** An optional text as the conductor takes it: trimmed, and null when nothing is left. */
export function optionalText(value: string | null | undefined): string | null {
  if (value === null || value === undefined) return null;
  const trimmed = value.trim();
  return trimmed === '' ? null : trimmed;
}
