// The page side of the window shell's bridge (src/shell/page/bridge.js) against a fake message
// handler, in a fresh global each test. Run with: node --test shell_bridge_page.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const scriptPath =
  process.env.PV_BRIDGE_JS ?? fileURLToPath(new URL('../src/shell/page/bridge.js', import.meta.url));
const source = readFileSync(scriptPath, 'utf8');

// A page with the script injected. Values the page would make itself (array buffers, errors) are
// made inside its realm with vm.runInContext, as instanceof checks there see only that realm's
// classes. `reply(message)` answers each posted message as WebKit hands the shell's answer to the
// page: a reply text ("o…", "e…", "b…") comes as the message's rejection with an Error of the page
// whose message is the text (the shell sends it as the reply's error message); undefined is no
// reply at all (WebKit then resolves with undefined); a thrown error is WebKit's own refusal.
// `binary`, when given, stands in for the web-process module's __pvBinaryCall.
function page(reply = () => 'onull', { handler = true, binary } = {}) {
  const posted = [];
  const window = {};
  let context;
  // The web-process module's function, when the test gives one.
  if (binary) window.__pvBinaryCall = binary;
  if (handler) {
    window.webkit = {
      messageHandlers: {
        pv: {
          postMessage(message) {
            posted.push(message);
            let text;
            try {
              text = reply(message);
            } catch (e) {
              return Promise.reject(e);
            }
            if (text === undefined) return Promise.resolve(undefined);
            const PageError = vm.runInContext('Error', context);
            return Promise.reject(new PageError(text));
          },
        },
      },
    };
  }
  window.window = window;
  context = vm.createContext(window);
  vm.runInContext(source, context);
  // The values the page script made live in the page's realm; this realm's ones are handed in.
  return { window, posted, internals: window.__PV_INTERNALS__, context };
}

test('invoke posts the command with its arguments as JSON text and resolves with the parsed result', async () => {
  const p = page(() => 'o{"logged_in":false,"email":null}');
  const result = await p.internals.invoke('auth_state', { a: 1, nested: { b: [true, null] } });
  assert.deepEqual({ ...result }, { logged_in: false, email: null });
  assert.equal(p.posted.length, 1);
  assert.equal(p.posted[0].cmd, 'auth_state');
  assert.equal(p.posted[0].args, '{"a":1,"nested":{"b":[true,null]}}');
  assert.equal(p.posted[0].headers, '{}');
  assert.equal(p.posted[0].raw, undefined);
});

test('absent arguments are an empty object and a null result is null', async () => {
  const p = page(() => 'onull');
  assert.equal(await p.internals.invoke('multi_list'), null);
  assert.equal(p.posted[0].args, '{}');
});

test('an error reply rejects with the plain text, not an Error', async () => {
  const p = page(() => 'eCommand plugin:window|minimize not allowed by ACL');
  await assert.rejects(p.internals.invoke('plugin:window|minimize'), (e) => {
    assert.equal(typeof e, 'string');
    assert.equal(e, 'Command plugin:window|minimize not allowed by ACL');
    return true;
  });
});

test('a refused post, a missing or malformed reply and a missing handler reject with a text', async () => {
  const refusing = page(() => {
    const refusal = new Error('The object does not support the operation or argument.');
    refusal.name = 'InvalidAccessError';
    throw refusal;
  });
  await assert.rejects(refusing.internals.invoke('x'),
    (e) => e === 'The object does not support the operation or argument.');
  await assert.rejects(page(() => undefined).internals.invoke('x'),
    (e) => e === 'malformed reply from the window shell');
  await assert.rejects(page(() => 'o{not json').internals.invoke('x'), (e) => typeof e === 'string');
  const outside = page(undefined, { handler: false });
  await assert.rejects(outside.internals.invoke('x'), (e) => e === 'the window shell bridge is not available');
});

test('arguments that cannot be JSON reject before anything is posted', async () => {
  const p = page();
  const cyclic = {};
  cyclic.self = cyclic;
  await assert.rejects(p.internals.invoke('x', cyclic), (e) => typeof e === 'string' && e.length > 0);
  await assert.rejects(p.internals.invoke('x', { n: 1n }), (e) => typeof e === 'string');
  assert.equal(p.posted.length, 0);
});

test('a channel argument goes as its reference text', async () => {
  const p = page();
  const id = p.internals.transformCallback(() => {});
  const channel = { id, toJSON: () => `__CHANNEL__:${id}` };
  await p.internals.invoke('multi_open', { sessionId: 's', onVideo: channel });
  assert.equal(p.posted[0].args, `{"sessionId":"s","onVideo":"__CHANNEL__:${id}"}`);
});

test('binary arguments go as base64 with the headers beside them', async () => {
  const p = page(() => 'onull');
  p.window.btoa = btoa;
  const buffer = new Uint8Array([9, 0, 128, 255, 4, 9]).buffer;
  await p.internals.invoke('plugin:fs|write', new Uint8Array(buffer, 1, 4), { headers: { rid: 7 } });
  const pageBuffer = vm.runInContext('new Uint8Array([5, 6]).buffer', p.context);
  await p.internals.invoke('plugin:fs|write', pageBuffer, { headers: [['rid', '8']] });
  const headers = new Map([['rid', 9]]);
  await p.internals.invoke('plugin:fs|write', new DataView(new Uint8Array([7]).buffer), { headers });
  await p.internals.invoke('plugin:fs|write_file', new Uint8Array(70000).fill(200), {
    headers: { path: '/tmp/a.bin', options: { append: true }, absent: undefined },
  });
  assert.equal(p.posted[0].raw64, 'AID/BA==');
  assert.equal(p.posted[0].headers, '{"rid":"7"}');
  assert.equal(p.posted[0].args, undefined);
  assert.equal(p.posted[0].raw, undefined);
  assert.equal(p.posted[1].raw64, 'BQY=');
  assert.equal(p.posted[1].headers, '{"rid":"8"}');
  assert.equal(p.posted[2].raw64, 'Bw==');
  assert.equal(p.posted[2].headers, '{"rid":"9"}');
  assert.equal(p.posted[3].raw64, Buffer.alloc(70000, 200).toString('base64'));
  assert.equal(p.posted[3].headers, '{"path":"/tmp/a.bin","options":"{\\"append\\":true}"}');
});

test('a bytes answer ("b" + base64) resolves with an ArrayBuffer of those bytes', async () => {
  const p = page(() => 'bAP8H');
  p.window.atob = atob;
  const got = await p.internals.invoke('plugin:fs|read', { rid: 1, len: 3 });
  assert.equal(Object.prototype.toString.call(got), '[object ArrayBuffer]');
  assert.deepEqual([...new Uint8Array(got)], [0, 255, 7]);
});

test('with the binary path, calls with bytes take it and the rest stay on the messages', async () => {
  const calls = [];
  let p;
  const binary = (cmd, args, headers, bytes) => {
    calls.push({ cmd, args, headers, bytes: bytes === null ? null : [...bytes] });
    if (cmd === 'plugin:fs|read') return Promise.resolve(vm.runInContext('new Uint8Array([0, 255, 7]).buffer', p.context));
    if (cmd === 'plugin:fs|read_file') return Promise.resolve('eforbidden path: /etc/shadow');
    if (cmd === 'plugin:fs|write_file') return Promise.reject(new Error('the page has gone'));
    return Promise.resolve('o3');
  };
  p = page(() => 'otrue', { binary });
  // The module's function is the bridge's alone: gone from the page's globals.
  assert.equal(Object.prototype.hasOwnProperty.call(p.window, '__pvBinaryCall'), false);

  const buffer = new Uint8Array([9, 1, 2, 3, 9]).buffer;
  assert.equal(await p.internals.invoke('plugin:fs|write', new Uint8Array(buffer, 1, 3), { headers: { rid: 7 } }), 3);
  const read = await p.internals.invoke('plugin:fs|read', { rid: 7, len: 3 });
  assert.equal(Object.prototype.toString.call(read), '[object ArrayBuffer]');
  assert.deepEqual([...new Uint8Array(read)], [0, 255, 7]);
  await assert.rejects(p.internals.invoke('plugin:fs|read_file', { path: '/etc/shadow' }),
    (e) => e === 'forbidden path: /etc/shadow');
  await assert.rejects(p.internals.invoke('plugin:fs|write_file', new Uint8Array([1]), { headers: { path: '/tmp/x' } }),
    (e) => e === 'the page has gone');
  assert.equal(await p.internals.invoke('plugin:fs|exists', { path: '/tmp/x' }), true);

  assert.deepEqual(calls, [
    { cmd: 'plugin:fs|write', args: '', headers: '{"rid":"7"}', bytes: [1, 2, 3] },
    { cmd: 'plugin:fs|read', args: '{"rid":7,"len":3}', headers: '{}', bytes: null },
    { cmd: 'plugin:fs|read_file', args: '{"path":"/etc/shadow"}', headers: '{}', bytes: null },
    { cmd: 'plugin:fs|write_file', args: '', headers: '{"path":"/tmp/x"}', bytes: [1] },
  ]);
  assert.deepEqual(p.posted.map((m) => m.cmd), ['plugin:fs|exists']);
});

test('arguments whose bytes are a typed array send those bytes beside the rest, on either path', async () => {
  const calls = [];
  const binary = (cmd, args, headers, bytes) => {
    calls.push({ cmd, args, headers, bytes: bytes === null ? null : [...bytes] });
    return Promise.resolve('onull');
  };
  const withModule = page(() => 'onull', { binary });
  const without = page(() => 'onull');
  without.window.btoa = btoa;
  for (const p of [withModule, without]) {
    const all = vm.runInContext('new Uint8Array([9, 1, 2, 255, 9])', p.context);
    await p.internals.invoke('multi_file_upload_chunk', { sessionId: 's', transferId: 2, offset: 5, bytes: all.subarray(1, 4) });
    await p.internals.invoke('multi_file_upload_chunk', { sessionId: 's', transferId: 2, offset: 8, bytes: new Uint8Array(0) });
    // A plain array of numbers is JSON like any other argument.
    await p.internals.invoke('multi_file_upload_chunk', { sessionId: 's', transferId: 2, offset: 8, bytes: [7] });
  }
  assert.deepEqual(calls, [
    { cmd: 'multi_file_upload_chunk', args: '{"sessionId":"s","transferId":2,"offset":5}', headers: '{}', bytes: [1, 2, 255] },
    { cmd: 'multi_file_upload_chunk', args: '{"sessionId":"s","transferId":2,"offset":8}', headers: '{}', bytes: [] },
  ]);
  // Posted from the page's realm: compared as plain data.
  const plain = (v) => JSON.parse(JSON.stringify(v));
  assert.deepEqual(plain(withModule.posted), [
    { cmd: 'multi_file_upload_chunk', args: '{"sessionId":"s","transferId":2,"offset":8,"bytes":[7]}', headers: '{}' },
  ]);
  assert.deepEqual(plain(without.posted), [
    { cmd: 'multi_file_upload_chunk', args: '{"sessionId":"s","transferId":2,"offset":5}', raw64: 'AQL/', headers: '{}' },
    { cmd: 'multi_file_upload_chunk', args: '{"sessionId":"s","transferId":2,"offset":8}', raw64: '', headers: '{}' },
    { cmd: 'multi_file_upload_chunk', args: '{"sessionId":"s","transferId":2,"offset":8,"bytes":[7]}', headers: '{}' },
  ]);
});

test('callbacks run by id, once-callbacks only once, and unknown or removed ids are ignored', () => {
  const p = page();
  const seen = [];
  const a = p.internals.transformCallback((d) => seen.push(['a', d]));
  const b = p.internals.transformCallback((d) => seen.push(['b', d]), true);
  assert.notEqual(a, b);
  p.internals.runCallback(a, 1);
  p.internals.runCallback(b, 2);
  p.internals.runCallback(b, 3);
  p.internals.runCallback(a, 4);
  p.internals.unregisterCallback(a);
  p.internals.runCallback(a, 5);
  p.internals.runCallback(12345, 6);
  assert.deepEqual(seen, [
    ['a', 1],
    ['b', 2],
    ['a', 4],
  ]);
});

test('the native side runs its delivery scripts through runCallback, each in its own try', () => {
  const p = page();
  const seen = [];
  const ok = p.internals.transformCallback((d) => seen.push(d.index));
  const throws = p.internals.transformCallback(() => {
    throw new Error('handler failed');
  });
  p.window.console = { error: (e) => seen.push(`error: ${e.message}`) };
  const script =
    '(function(r){' +
    `try{r(${ok},{"index":0,"message":1})}catch(e){console.error(e)}` +
    `try{r(${throws},{"index":0,"message":1})}catch(e){console.error(e)}` +
    `try{r(${ok},{"index":1,"end":true})}catch(e){console.error(e)}` +
    '})(window.__PV_INTERNALS__.runCallback);';
  vm.runInContext(script, p.context);
  assert.deepEqual(seen, [0, 'error: handler failed', 1]);
});

test('the interface object is fixed, carries the metadata and survives a second injection', () => {
  const p = page();
  const first = p.internals;
  assert.deepEqual(JSON.parse(JSON.stringify(first.metadata)), {
    currentWindow: { label: 'main' },
    currentWebview: { windowLabel: 'main', label: 'main' },
  });
  assert.throws(() => vm.runInContext('"use strict"; window.__PV_INTERNALS__ = {}', p.context));
  assert.throws(() => vm.runInContext('"use strict"; window.__PV_INTERNALS__.invoke = null', p.context));
  vm.runInContext(source, p.context);
  assert.equal(p.window.__PV_INTERNALS__, first);
  assert.equal(Object.keys(p.window).includes('__PV_INTERNALS__'), false);
});
