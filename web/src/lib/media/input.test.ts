import { describe, expect, test } from 'vitest';
import type { InputEvent } from '$lib/native/records';
import { InputCapture, isMacPlatform, keyForCode, type KeyLike } from './input';

interface Rig {
  cap: InputCapture;
  sent: InputEvent[];
  prevented: string[];
  state: { active: boolean; blocked: boolean; textFocused: boolean };
}

function rig(isMac = false): Rig {
  const sent: InputEvent[] = [];
  const state = { active: true, blocked: false, textFocused: false };
  const cap = new InputCapture({
    send: (e) => sent.push(e),
    isMac,
    isActive: () => state.active,
    isBlocked: () => state.blocked,
    isTextFocused: () => state.textFocused,
    pictureRect: () => ({ left: 100, top: 50, width: 200, height: 100 })
  });
  return { cap, sent, prevented: [], state };
}

type Mods = Partial<Pick<KeyLike, 'shiftKey' | 'ctrlKey' | 'altKey' | 'metaKey' | 'repeat'>>;

function key(r: Rig, type: 'keydown' | 'keyup', code: string, keyText: string, mods: Mods = {}): void {
  r.cap.key({
    type,
    code,
    key: keyText,
    shiftKey: false,
    ctrlKey: false,
    altKey: false,
    metaKey: false,
    repeat: false,
    ...mods,
    preventDefault: () => r.prevented.push(`${type}:${code}`)
  });
}

function mouse(r: Rig, kind: 'mouseDown' | 'mouseUp' | 'mouseMove' | 'contextMenu', button: number, clientX = 200, clientY = 100) {
  let prevented = false;
  r.cap[kind]({ clientX, clientY, button, preventDefault: () => (prevented = true) });
  return prevented;
}

const none = { shift: false, ctrl: false, alt: false, meta: false };
const k = (key: string, pressed: boolean, mods: Partial<typeof none> = {}, repeat = false): InputEvent => ({
  kind: 'Key',
  key,
  pressed,
  mods: { ...none, ...mods },
  repeat
});

describe('key table', () => {
  test.each([
    ['KeyA', 'KeyA'],
    ['Digit0', 'Digit0'],
    ['F12', 'F12'],
    ['Backquote', 'Backquote'],
    ['MetaRight', 'MetaRight'],
    ['NumpadEnter', null],
    ['Numpad5', null],
    ['F13', null],
    ['PrintScreen', null],
    ['IntlBackslash', null],
    ['ContextMenu', null],
    ['', null]
  ])('%s -> %s', (code, expected) => expect(keyForCode(code)).toBe(expected));

  test.each([
    ['MacIntel', '', true],
    ['', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', true],
    ['Linux x86_64', 'Mozilla/5.0 (Macintosh)', false],
    ['Win32', '', false]
  ])('platform %j, agent %j -> mac %s', (p, ua, mac) => expect(isMacPlatform(p, ua)).toBe(mac));
});

describe('key sequences', () => {
  test('Shift+A types the character and Shift is released by the reconcile step and by its own key-up', () => {
    const r = rig();
    key(r, 'keydown', 'ShiftLeft', 'Shift', { shiftKey: true });
    key(r, 'keydown', 'KeyA', 'A', { shiftKey: true });
    key(r, 'keyup', 'KeyA', 'A', { shiftKey: true });
    key(r, 'keyup', 'ShiftLeft', 'Shift');
    expect(r.sent).toEqual([
      k('ShiftLeft', true, { shift: true }),
      { kind: 'TypeChar', text: 'A' },
      k('KeyA', false, { shift: true }),
      k('ShiftLeft', false),
      k('ShiftLeft', false)
    ]);
    expect(r.cap.heldKeys.size).toBe(0);
  });

  test('Ctrl+C goes as keys with ctrl', () => {
    const r = rig();
    key(r, 'keydown', 'ControlLeft', 'Control', { ctrlKey: true });
    key(r, 'keydown', 'KeyC', 'c', { ctrlKey: true });
    key(r, 'keyup', 'KeyC', 'c', { ctrlKey: true });
    key(r, 'keyup', 'ControlLeft', 'Control');
    expect(r.sent).toEqual([
      k('ControlLeft', true, { ctrl: true }),
      k('KeyC', true, { ctrl: true }),
      k('KeyC', false, { ctrl: true }),
      k('ControlLeft', false)
    ]);
    expect(r.prevented).toEqual(['keydown:ControlLeft', 'keydown:KeyC', 'keyup:KeyC', 'keyup:ControlLeft']);
  });

  test('on a Mac, Command+C reaches the host as Control+C', () => {
    const r = rig(true);
    key(r, 'keydown', 'MetaLeft', 'Meta', { metaKey: true });
    key(r, 'keydown', 'KeyC', 'c', { metaKey: true });
    key(r, 'keyup', 'KeyC', 'c', { metaKey: true });
    key(r, 'keyup', 'MetaLeft', 'Meta');
    expect(r.sent).toEqual([
      k('ControlLeft', true, { ctrl: true }),
      k('KeyC', true, { ctrl: true }),
      k('KeyC', false, { ctrl: true }),
      k('ControlLeft', false)
    ]);
    expect(r.cap.heldKeys.size).toBe(0);
  });

  test('on a Mac, Command alone is a tap of Meta on its side; a repeat adds nothing', () => {
    const r = rig(true);
    key(r, 'keydown', 'MetaRight', 'Meta', { metaKey: true });
    key(r, 'keydown', 'MetaRight', 'Meta', { metaKey: true, repeat: true });
    key(r, 'keyup', 'MetaRight', 'Meta');
    expect(r.sent).toEqual([k('MetaRight', true), k('MetaRight', false)]);
  });

  test('on a Mac, Command+Shift+4 stays local and lets go of what Shift promoted', () => {
    const r = rig(true);
    key(r, 'keydown', 'MetaLeft', 'Meta', { metaKey: true });
    key(r, 'keydown', 'ShiftLeft', 'Shift', { metaKey: true, shiftKey: true });
    key(r, 'keydown', 'Digit4', '$', { metaKey: true, shiftKey: true });
    expect(r.sent).toEqual([
      k('ControlLeft', true, { ctrl: true }),
      k('ShiftLeft', true, { shift: true, ctrl: true }),
      k('ControlLeft', false),
      k('ShiftLeft', false)
    ]);
    expect(r.prevented).not.toContain('keydown:Digit4');
  });

  test('on a Mac, a click while Command is down is a Control click; Command-up releases Control', () => {
    const r = rig(true);
    key(r, 'keydown', 'MetaLeft', 'Meta', { metaKey: true });
    mouse(r, 'mouseDown', 0);
    mouse(r, 'mouseUp', 0);
    key(r, 'keyup', 'MetaLeft', 'Meta');
    expect(r.sent).toEqual([
      k('ControlLeft', true, { ctrl: true }),
      { kind: 'MouseButton', button: 'left', pressed: true, x: 0.5, y: 0.5 },
      { kind: 'MouseButton', button: 'left', pressed: false, x: 0.5, y: 0.5 },
      k('ControlLeft', false)
    ]);
  });

  test('on a Mac, a Command whose key-up was lost is dropped at the next key without meta', () => {
    const r = rig(true);
    key(r, 'keydown', 'MetaLeft', 'Meta', { metaKey: true });
    key(r, 'keydown', 'KeyV', 'v', { metaKey: true });
    key(r, 'keyup', 'KeyV', 'v', { metaKey: true });
    key(r, 'keydown', 'KeyX', 'x');
    expect(r.sent.slice(-2)).toEqual([k('ControlLeft', false), { kind: 'TypeChar', text: 'x' }]);
  });

  test('elsewhere, the meta key goes as itself', () => {
    const r = rig(false);
    key(r, 'keydown', 'MetaLeft', 'Meta', { metaKey: true });
    key(r, 'keydown', 'KeyC', 'c', { metaKey: true });
    expect(r.sent).toEqual([k('MetaLeft', true, { meta: true }), k('KeyC', true, { meta: true })]);
  });

  test.each([
    // code, key text, what is sent on key-down
    ['NumpadEnter', 'Enter', []],
    ['Numpad7', '7', [{ kind: 'TypeChar', text: '7' }]],
    ['Space', ' ', [{ kind: 'TypeChar', text: ' ' }]],
    ['Enter', 'Enter', [k('Enter', true)]],
    ['F13', 'F13', []],
    ['KeyE', 'é', [{ kind: 'TypeChar', text: 'é' }]],
    ['KeyE', '😀', [{ kind: 'TypeChar', text: '😀' }]]
  ] as [string, string, InputEvent[]][])('%s (%j) sends %j', (code, text, expected) => {
    const r = rig();
    key(r, 'keydown', code, text);
    expect(r.sent).toEqual(expected);
    expect(r.prevented.length).toBe(expected.length);
  });

  test('a key repeat types the character again and sends repeat for table keys', () => {
    const r = rig();
    key(r, 'keydown', 'KeyA', 'a');
    key(r, 'keydown', 'KeyA', 'a', { repeat: true });
    key(r, 'keydown', 'ArrowUp', 'ArrowUp');
    key(r, 'keydown', 'ArrowUp', 'ArrowUp', { repeat: true });
    expect(r.sent).toEqual([
      { kind: 'TypeChar', text: 'a' },
      { kind: 'TypeChar', text: 'a' },
      k('ArrowUp', true),
      k('ArrowUp', true, {}, true)
    ]);
  });

  test('keys go nowhere for an inactive session, a blocked canvas or a focused text field', () => {
    for (const change of ['active', 'blocked', 'textFocused'] as const) {
      const r = rig();
      if (change === 'active') r.state.active = false;
      else r.state[change] = true;
      key(r, 'keydown', 'KeyA', 'a');
      key(r, 'keydown', 'Enter', 'Enter');
      expect(r.sent, change).toEqual([]);
      expect(r.prevented, change).toEqual([]);
    }
  });
});

describe('pointer', () => {
  test.each([
    [100, 50, 0, 0],
    [300, 150, 1, 1],
    [200, 75, 0.5, 0.25],
    [0, 500, 0, 1]
  ])('client (%d, %d) is (%d, %d) of the picture', (cx, cy, x, y) => {
    const r = rig();
    mouse(r, 'mouseMove', 0, cx, cy);
    expect(r.sent).toEqual([{ kind: 'MouseMove', x, y }]);
  });

  test('buttons map by number; unknown ones are ignored; back and forward keep the page from navigating', () => {
    const r = rig();
    expect(mouse(r, 'mouseDown', 0)).toBe(false);
    expect(mouse(r, 'mouseDown', 3)).toBe(true);
    expect(mouse(r, 'mouseDown', 7)).toBe(false);
    expect(r.sent.map((e) => (e.kind === 'MouseButton' ? e.button : e.kind))).toEqual(['left', 'back']);
  });

  test('a button pressed on the canvas and let go outside it is let go on the host at the edge', () => {
    const r = rig();
    mouse(r, 'mouseDown', 2, 150, 100);
    mouse(r, 'mouseUp', 2, 900, 20);
    expect(r.sent).toEqual([
      { kind: 'MouseButton', button: 'right', pressed: true, x: 0.25, y: 0.5 },
      { kind: 'MouseButton', button: 'right', pressed: false, x: 1, y: 0 }
    ]);
    expect(r.cap.heldButtons.size).toBe(0);
  });

  test('a release of a button pressed elsewhere sends nothing', () => {
    const r = rig();
    mouse(r, 'mouseUp', 0);
    expect(r.sent).toEqual([]);
  });

  test('the context menu is kept from showing and releases the held buttons', () => {
    const r = rig();
    mouse(r, 'mouseDown', 0, 100, 50);
    mouse(r, 'mouseDown', 2, 100, 50);
    expect(mouse(r, 'contextMenu', 2, 300, 150)).toBe(true);
    expect(r.sent.slice(2)).toEqual([
      { kind: 'MouseButton', button: 'left', pressed: false, x: 1, y: 1 },
      { kind: 'MouseButton', button: 'right', pressed: false, x: 1, y: 1 }
    ]);
  });

  test('a blocked canvas sends nothing and leaves the context menu alone', () => {
    const r = rig();
    r.state.blocked = true;
    mouse(r, 'mouseMove', 0);
    mouse(r, 'mouseDown', 0);
    expect(mouse(r, 'contextMenu', 2)).toBe(false);
    r.cap.wheel({ clientX: 0, clientY: 0, deltaX: 0, deltaY: 10, deltaMode: 0, preventDefault: () => {} });
    expect(r.sent).toEqual([]);
  });

  test.each([
    // mac, delta mode, deltas in, deltas out
    [true, 0, [0, 10], [0, 30]],
    [true, 0, [-49, 60], [-147, 60]],
    [true, 1, [0, 3], [0, 3]],
    [false, 0, [5, -10], [5, -10]]
  ])('wheel on mac=%s mode %d: %j -> %j', (mac, mode, [dx, dy], [ex, ey]) => {
    const r = rig(mac);
    let prevented = false;
    r.cap.wheel({ clientX: 200, clientY: 100, deltaX: dx!, deltaY: dy!, deltaMode: mode, preventDefault: () => (prevented = true) });
    expect(r.sent).toEqual([{ kind: 'MouseScroll', dx: ex, dy: ey, x: 0.5, y: 0.5 }]);
    expect(prevented).toBe(true);
  });
});

describe('release of held input', () => {
  test('lets go of buttons at the last position and keys with no modifiers', () => {
    const r = rig();
    mouse(r, 'mouseDown', 1, 150, 75);
    key(r, 'keydown', 'ControlLeft', 'Control', { ctrlKey: true });
    key(r, 'keydown', 'AltRight', 'Alt', { ctrlKey: true, altKey: true });
    r.sent.length = 0;
    r.cap.releaseHeld();
    expect(r.sent).toEqual([
      { kind: 'MouseButton', button: 'middle', pressed: false, x: 0.25, y: 0.25 },
      k('ControlLeft', false),
      k('AltRight', false)
    ]);
    r.sent.length = 0;
    r.cap.releaseHeld();
    expect(r.sent).toEqual([]);
  });
});
