// A stand-in for the conductor in the browser tests: requests to the conductor origin built into
// the test build are intercepted in the browser, logged, and answered from a table of scripted
// answers. Nothing listens on the network.

import type { BrowserContext, Route } from 'playwright-core';
import { isClosedError } from './waits';

export interface ConductorRequest {
  method: string;
  /** The path without the query. */
  path: string;
  query: Record<string, string>;
  authorization: string | null;
  /** The JSON body, or the text when it is not JSON, or null. */
  body: unknown;
}

export interface ConductorAnswer {
  status?: number;
  body?: unknown;
  headers?: Record<string, string>;
  /** Answer after this many milliseconds (wall clock). */
  delayMs?: number;
}

type Responder = ConductorAnswer | ((request: ConductorRequest) => ConductorAnswer);

const CORS_HEADERS = {
  'access-control-allow-origin': '*',
  'access-control-allow-headers': 'authorization, content-type',
  'access-control-allow-methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
  'access-control-expose-headers': 'content-disposition, content-length'
};

export class FakeConductor {
  readonly origin: string;
  readonly requests: ConductorRequest[] = [];
  #routes: { method: string; path: string | RegExp; responder: Responder }[] = [];

  constructor(origin: string) {
    this.origin = origin.replace(/\/+$/, '');
  }

  /**
   * Scripts the answer to `method` `path` (an exact path or a pattern over it). Later scripts of
   * the same request take precedence, so a test can change an answer midway.
   */
  on(method: string, path: string | RegExp, responder: Responder): this {
    this.#routes.unshift({ method: method.toUpperCase(), path, responder });
    return this;
  }

  requestsTo(method: string, path: string | RegExp): ConductorRequest[] {
    return this.requests.filter((r) => r.method === method.toUpperCase() && matches(path, r.path));
  }

  async waitForRequest(method: string, path: string | RegExp, timeoutMs = 5000): Promise<ConductorRequest> {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const hit = this.requestsTo(method, path)[0];
      if (hit) return hit;
      if (Date.now() > deadline) throw new Error(`no ${method} ${String(path)} within ${timeoutMs} ms`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  async install(context: BrowserContext): Promise<void> {
    await context.route(`${this.origin}/**`, (route) => this.handle(route));
  }

  /**
   * Answers one intercepted request. A request still in flight when its page or context closes
   * (a test that ends while the page polls) has nobody left to answer: that is no failure.
   */
  async handle(route: Route): Promise<void> {
    try {
      await this.#answer(route);
    } catch (err) {
      if (!isClosedError(err)) throw err;
    }
  }

  async #answer(route: Route): Promise<void> {
    const req = route.request();
    if (req.method() === 'OPTIONS') {
      await route.fulfill({ status: 204, headers: CORS_HEADERS });
      return;
    }
    const url = new URL(req.url());
    const raw = req.postData();
    let body: unknown = null;
    if (raw !== null) {
      try {
        body = JSON.parse(raw);
      } catch {
        body = raw;
      }
    }
    const request: ConductorRequest = {
      method: req.method(),
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      authorization: (await req.allHeaders())['authorization'] ?? null,
      body
    };
    this.requests.push(request);
    const route_ = this.#routes.find((r) => r.method === request.method && matches(r.path, request.path));
    const answer: ConductorAnswer = route_
      ? typeof route_.responder === 'function'
        ? route_.responder(request)
        : route_.responder
      : { status: 404, body: { error: `no scripted answer for ${request.method} ${request.path}` } };
    if (answer.delayMs) await new Promise((r) => setTimeout(r, answer.delayMs));
    const isText = typeof answer.body === 'string';
    await route.fulfill({
      status: answer.status ?? 200,
      headers: {
        ...CORS_HEADERS,
        'content-type': isText ? 'text/plain' : 'application/json',
        ...answer.headers
      },
      body: answer.body === undefined ? '' : isText ? (answer.body as string) : JSON.stringify(answer.body)
    });
  }
}

function matches(pattern: string | RegExp, path: string): boolean {
  return typeof pattern === 'string' ? pattern === path : pattern.test(path);
}
