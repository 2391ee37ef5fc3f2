import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { ApiError, apiRequest, ConductorUnreachableError, hostOfOrigin, setUnauthorizedHandler } from './client';
import { auditApi, auditQuery, authApi, deploymentsApi, devicesApi, groupsApi, orgsApi, rolesApi, sessionsApi } from './conductor';
import { filenameFromDisposition } from './download';

const ORIGIN = __CONDUCTOR_ORIGIN__;

interface Sent {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: unknown;
}

let sent: Sent[];
let answer: () => Response | Promise<Response>;

beforeEach(() => {
  sent = [];
  answer = () => new Response(JSON.stringify({ ok: true }), { status: 200 });
  vi.stubGlobal('fetch', async (url: string, init: RequestInit = {}) => {
    sent.push({
      url,
      method: init.method ?? 'GET',
      headers: { ...(init.headers as Record<string, string>) },
      body: init.body === undefined ? undefined : JSON.parse(init.body as string)
    });
    return answer();
  });
});

afterEach(() => {
  vi.unstubAllGlobals();
  setUnauthorizedHandler(null);
});

const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status });

describe('apiRequest', () => {
  test('sends the client headers on every call, the bearer only when there is a token, and no body for null', async () => {
    await apiRequest('GET', '/api/v1/orgs', {});
    await apiRequest('POST', '/auth/logout', { bearer: 'tok' }, null);
    await apiRequest('DELETE', '/x', { bearer: '' });
    expect(sent.map((s) => [s.url, s.method, s.headers, s.body])).toEqual([
      [`${ORIGIN}/api/v1/orgs`, 'GET', { 'Content-Type': 'application/json', 'X-PV-Client-Class': 'viewer' }, undefined],
      [
        `${ORIGIN}/auth/logout`,
        'POST',
        { 'Content-Type': 'application/json', 'X-PV-Client-Class': 'viewer', Authorization: 'Bearer tok' },
        undefined
      ],
      [`${ORIGIN}/x`, 'DELETE', { 'Content-Type': 'application/json', 'X-PV-Client-Class': 'viewer' }, undefined]
    ]);
  });

  test('baseUrl replaces the origin; a 204 resolves with nothing', async () => {
    answer = () => new Response(null, { status: 204 });
    await expect(apiRequest('POST', '/p', { baseUrl: 'http://127.0.0.1:9' }, { a: 1 })).resolves.toBeUndefined();
    expect(sent[0]).toMatchObject({ url: 'http://127.0.0.1:9/p', body: { a: 1 } });
  });

  test.each([
    { status: 404, body: { error: 'device not found' }, message: 'device not found' },
    { status: 404, body: undefined, message: 'HTTP 404' },
    { status: 500, body: { error: null }, message: 'HTTP 500' },
    { status: 409, body: { other: 1 }, message: 'HTTP 409' },
    { status: 400, body: 'plain text', message: 'HTTP 400' },
    { status: 302, body: { error: 'moved' }, message: 'moved' }
  ])('$status $body → ApiError "$message"', async ({ status, body, message }) => {
    answer = () =>
      body === undefined
        ? new Response(null, { status })
        : new Response(typeof body === 'string' ? body : JSON.stringify(body), { status });
    const err = await apiRequest('GET', '/x', { bearer: 't' }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err).toMatchObject({ status, message });
  });

  test.each([
    { bearer: 'tok', body: { error: 'token revoked', reason: 'superseded' }, calls: [['superseded']] },
    { bearer: 'tok', body: undefined, calls: [[null]] },
    { bearer: 'tok', body: { error: 'expired' }, calls: [[null]] },
    { bearer: undefined, body: { error: 'wrong password', reason: 'x' }, calls: [] },
    { bearer: '', body: { error: 'wrong password' }, calls: [] }
  ])('401 with bearer $bearer calls the handler $calls', async ({ bearer, body, calls }) => {
    const handler = vi.fn();
    setUnauthorizedHandler(handler);
    answer = () => (body ? json(401, body) : new Response('', { status: 401 }));
    const err = await apiRequest('POST', '/auth/login', { bearer }).catch((e: unknown) => e);
    expect(err).toMatchObject({ status: 401 });
    expect(handler.mock.calls).toEqual(calls);
  });

  test('a failed request rejects with the platform message and the host it could not reach, and signs nobody out; a non-JSON success rejects', async () => {
    const handler = vi.fn();
    setUnauthorizedHandler(handler);
    answer = () => {
      throw new TypeError('Load failed');
    };
    const failed = await apiRequest('GET', '/x', { bearer: 't' }).catch((e: unknown) => e);
    expect(failed).toBeInstanceOf(ConductorUnreachableError);
    expect(failed).toMatchObject({ message: 'Load failed', host: hostOfOrigin(ORIGIN) });
    const elsewhere = await apiRequest('GET', '/x', { baseUrl: 'https://c2.example:8443' }).catch((e: unknown) => e);
    expect(elsewhere).toMatchObject({ message: 'Load failed', host: 'c2.example:8443' });
    answer = () => new Response('<html>', { status: 200 });
    const err = await apiRequest('GET', '/x', {}).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(SyntaxError);
    expect(handler).not.toHaveBeenCalled();
  });
});

describe('operations', () => {
  test('path parameters are percent-encoded and go in path order', async () => {
    await devicesApi.update({ bearer: 't' }, 'org/1', 'dev?x=1#y', { display_name: 'PC' });
    await rolesApi.revokeAssignment({}, 'o 1', '../r', 'a%b');
    await orgsApi.myPermissions({}, 'o1');
    expect(sent.map((s) => `${s.method} ${s.url.slice(ORIGIN.length)}`)).toEqual([
      'PATCH /api/v1/orgs/org%2F1/devices/dev%3Fx%3D1%23y',
      'DELETE /api/v1/orgs/o%201/roles/..%2Fr/assignments/a%25b',
      'GET /api/v1/orgs/o1/me/permissions'
    ]);
    expect(sent[0]!.body).toEqual({ display_name: 'PC' });
  });

  test('limits and optional texts: trimmed, null when empty', async () => {
    await sessionsApi.recent({}, 'o');
    await sessionsApi.recentForDevice({}, 'o', 'd', 10);
    await rolesApi.listAuthAudit({}, 'o', 'u');
    await rolesApi.listAuthAudit({}, 'o', 'u', 50);
    await groupsApi.createUserGroup({}, 'o', { name: ' Ops ', description: '   ' });
    await rolesApi.create({}, 'o', { name: 'Help', description: ' first line ' });
    await authApi.updateProfile({}, { display_name: '  Ann ', phone: '' });
    expect(sent.map((s) => s.url.slice(ORIGIN.length))).toEqual([
      '/api/v1/orgs/o/sessions/recent?limit=50',
      '/api/v1/orgs/o/devices/d/sessions?limit=10',
      '/api/v1/orgs/o/users/u/auth-audit',
      '/api/v1/orgs/o/users/u/auth-audit?limit=50',
      '/api/v1/orgs/o/user-groups',
      '/api/v1/orgs/o/roles',
      '/api/v1/me'
    ]);
    expect(sent.slice(4).map((s) => s.body)).toEqual([
      { name: 'Ops', description: null },
      { name: 'Help', description: 'first line' },
      { display_name: 'Ann', phone: null }
    ]);
  });

  test.each([
    [{}, ''],
    [{ kind: 'all' }, ''],
    [{ limit: 0 }, '?limit=0'],
    [
      { limit: 100, user_id: 'u', org_id: 'o', kind: 'login', until: '2026-01-02', since: '2026-01-01T00:00:00Z' },
      '?since=2026-01-01T00%3A00%3A00Z&until=2026-01-02&kind=login&org_id=o&user_id=u&limit=100'
    ],
    [{ since: '', kind: 'a b&c' }, '?kind=a+b%26c']
  ])('audit filter %j → %s', (filter, query) => {
    expect(auditQuery(filter)).toBe(query);
  });

  test.each([
    ['https://conductor.example.com', 'conductor.example.com'],
    ['http://127.0.0.1:18091', '127.0.0.1:18091'],
    ['HTTPS://A.example', 'A.example']
  ])('host of %s is %s', (origin, host) => {
    expect(hostOfOrigin(origin)).toBe(host);
  });
});

describe('installer bundle download', () => {
  const stream = (chunks: number[][]) =>
    new ReadableStream<Uint8Array>({
      start(c) {
        for (const chunk of chunks) c.enqueue(Uint8Array.from(chunk));
        c.close();
      }
    });

  test('streams with progress, names the file from content-disposition, sends only the bearer', async () => {
    answer = () =>
      new Response(stream([[1, 2], [], [3, 4, 5]]), {
        status: 200,
        headers: { 'content-disposition': 'attachment; filename="host setup.zip"; x="y"', 'content-length': '5' }
      });
    const progress: [number, number][] = [];
    const file = await deploymentsApi.installerBundleStreaming({ bearer: 'tok' }, 'o', 'd/1', undefined, {
      onProgress: (r, t) => progress.push([r, t])
    });
    expect(file.filename).toBe('host setup.zip');
    expect([...file.bytes]).toEqual([1, 2, 3, 4, 5]);
    expect(progress).toEqual([
      [2, 5],
      [5, 5]
    ]);
    expect(sent[0]).toMatchObject({
      url: `${ORIGIN}/api/v1/orgs/o/deployments/d%2F1/installer-bundle?platform=windows`,
      headers: { Authorization: 'Bearer tok' }
    });
    expect(Object.keys(sent[0]!.headers)).toEqual(['Authorization']);
  });

  test('the audit export goes with the bearer header and the list query, never a token in the address', async () => {
    answer = () => new Response('when,kind\n', { status: 200, headers: { 'content-disposition': 'attachment; filename="audit.csv"' } });
    const file = await auditApi.csvDownload({ bearer: 'tok' }, { kind: 'login', limit: 10 });
    expect(file.filename).toBe('audit.csv');
    expect(new TextDecoder().decode(file.bytes)).toBe('when,kind\n');
    expect(sent[0]).toMatchObject({
      url: `${ORIGIN}/api/v1/admin/audit-log.csv?kind=login&limit=10`,
      headers: { Authorization: 'Bearer tok' }
    });
    expect(sent[0]!.url).not.toContain('tok');
  });

  test('without headers: the platform fallback name and a total of 0', async () => {
    answer = () => new Response(stream([[9], [8]]), { status: 200 });
    const progress: [number, number][] = [];
    const file = await deploymentsApi.installerBundleStreaming({}, 'o', 'd', 'darwin-aarch64', {
      onProgress: (r, t) => progress.push([r, t])
    });
    expect(file.filename).toBe('pellwick-host-darwin-aarch64.zip');
    expect(progress).toEqual([
      [1, 0],
      [2, 0]
    ]);
  });

  test('a 401 is an ApiError with the body message and never calls the unauthorized handler', async () => {
    const handler = vi.fn();
    setUnauthorizedHandler(handler);
    answer = () => json(401, { error: 'expired', reason: 'superseded' });
    await expect(deploymentsApi.installerBundleStreaming({ bearer: 't' }, 'o', 'd')).rejects.toMatchObject({
      status: 401,
      message: 'expired'
    });
    answer = () => new Response('nope', { status: 500 });
    await expect(deploymentsApi.installerBundleStreaming({ bearer: 't' }, 'o', 'd')).rejects.toMatchObject({
      message: 'HTTP 500'
    });
    expect(handler).not.toHaveBeenCalled();
  });

  test.each([
    [null, null],
    ['attachment', null],
    ['attachment; filename=bare.zip', null],
    ['attachment; filename=""', null],
    ['attachment; filename="a.zip"; filename="b.zip"', 'a.zip']
  ])('content-disposition %j → %j', (header, name) => {
    expect(filenameFromDisposition(header)).toBe(name);
  });
});
