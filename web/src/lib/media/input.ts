// The local mouse and keyboard turned into a session's input events: pointer positions as
// fractions of the shown picture, buttons, the wheel, typed characters and physical keys with
// their modifiers, with the Command key of a Mac viewer reaching the host as Control.
//
// One `InputCapture` per session canvas, driven by the page's event loop. The handlers take plain
// event shapes so the rules can be exercised without a browser; `attach` wires them to the DOM.

import { KEY_CODES } from '$lib/native/records';
import type { InputEvent, KeyModifiers, MouseButtonKind } from '$lib/native/records';

// The keys a canvas sends: the host's key codes without Print Screen, which the canvas's table leaves
// out, and the catch-all.
const TABLE_KEYS: ReadonlySet<string> = new Set(
  KEY_CODES.filter((code) => code !== 'PrintScreen' && code !== 'Unknown')
);

/**
 * The host's key name for a physical key code, or null when the key has no entry (keypad keys,
 * F13 and above, Print Screen, media keys...): such keys are neither sent nor kept from the page.
 */
export function keyForCode(code: string): string | null {
  return TABLE_KEYS.has(code) ? code : null;
}

const BUTTONS: readonly MouseButtonKind[] = ['left', 'middle', 'right', 'back', 'forward'];

/** The host's name for a DOM mouse button number, or null for numbers beyond the fifth button. */
export function buttonForNumber(button: number): MouseButtonKind | null {
  return BUTTONS[button] ?? null;
}

/** True when the text of `navigator.platform` (or the user agent when that is empty) names a Mac. */
export function isMacPlatform(platform: string, userAgent: string): boolean {
  return (platform || userAgent).toLowerCase().includes('mac');
}

const NO_MODS: KeyModifiers = { shift: false, ctrl: false, alt: false, meta: false };

const MAC_SCREENSHOT_DIGITS: ReadonlySet<string> = new Set(['Digit3', 'Digit4', 'Digit5', 'Digit6']);

/** A Mac's wheel reports small pixel steps; these are scaled up to feel like the host's own wheel. */
const MAC_SMALL_DELTA = 50;
const MAC_DELTA_FACTOR = 3;
const DOM_DELTA_PIXEL = 0;

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface PointerLike {
  clientX: number;
  clientY: number;
  button: number;
  preventDefault(): void;
}

export interface WheelLike {
  clientX: number;
  clientY: number;
  deltaX: number;
  deltaY: number;
  deltaMode: number;
  preventDefault(): void;
}

export interface KeyLike {
  type: string;
  code: string;
  key: string;
  shiftKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  repeat: boolean;
  preventDefault(): void;
}

export interface InputEnv {
  /** Hands one event to the session (not awaited; the store drops it without control). */
  send(event: InputEvent): void;
  isMac: boolean;
  /** Whether this canvas's session is the active one (keys go only there). */
  isActive(): boolean;
  /** True while a dialog over the canvas (the file transfer dialog) takes the input. */
  isBlocked(): boolean;
  /** True while focus is in a text field of the page. */
  isTextFocused(): boolean;
  /** The shown picture's rectangle in client coordinates. */
  pictureRect(): Rect;
}

type Side = 'Left' | 'Right';

function clamp01(v: number): number {
  if (!Number.isFinite(v)) return 0;
  return Math.min(1, Math.max(0, v));
}

export class InputCapture {
  readonly #env: InputEnv;
  readonly #heldButtons = new Set<MouseButtonKind>();
  readonly #heldKeys = new Set<string>();
  #lastX = 0.5;
  #lastY = 0.5;
  /** Mac viewers: a Command key is down and nothing has been sent for it yet. */
  #commandPending: Side | null = null;
  /** Mac viewers: the pending Command was sent as a Control press. */
  #commandPromoted = false;

  constructor(env: InputEnv) {
    this.#env = env;
  }

  get heldButtons(): ReadonlySet<string> {
    return this.#heldButtons;
  }

  get heldKeys(): ReadonlySet<string> {
    return this.#heldKeys;
  }

  #position(clientX: number, clientY: number): { x: number; y: number } {
    const r = this.#env.pictureRect();
    const x = clamp01((clientX - r.left) / r.width);
    const y = clamp01((clientY - r.top) / r.height);
    this.#lastX = x;
    this.#lastY = y;
    return { x, y };
  }

  #sendKey(key: string, pressed: boolean, mods: KeyModifiers, repeat = false): void {
    this.#env.send({ kind: 'Key', key, pressed, mods, repeat });
  }

  #releaseKey(key: string): void {
    if (!this.#heldKeys.delete(key)) return;
    this.#sendKey(key, false, NO_MODS);
  }

  #promoteCommand(): void {
    if (this.#commandPending === null || this.#commandPromoted) return;
    this.#commandPromoted = true;
    const control = `Control${this.#commandPending}`;
    this.#heldKeys.add(control);
    this.#sendKey(control, true, { shift: false, ctrl: true, alt: false, meta: false });
  }

  /** Lets go of every button and key this canvas holds down on the host. */
  releaseHeld(): void {
    this.#commandPending = null;
    this.#commandPromoted = false;
    for (const button of this.#heldButtons) {
      this.#env.send({ kind: 'MouseButton', button, pressed: false, x: this.#lastX, y: this.#lastY });
    }
    this.#heldButtons.clear();
    for (const key of this.#heldKeys) this.#sendKey(key, false, NO_MODS);
    this.#heldKeys.clear();
  }

  mouseMove(e: PointerLike): void {
    if (this.#env.isBlocked()) return;
    this.#env.send({ kind: 'MouseMove', ...this.#position(e.clientX, e.clientY) });
  }

  mouseDown(e: PointerLike): void {
    if (this.#env.isBlocked()) return;
    const button = buttonForNumber(e.button);
    if (!button) return;
    if (button === 'back' || button === 'forward') e.preventDefault();
    if (this.#env.isMac) this.#promoteCommand();
    this.#heldButtons.add(button);
    this.#env.send({ kind: 'MouseButton', button, pressed: true, ...this.#position(e.clientX, e.clientY) });
  }

  /**
   * A release anywhere in the window: a button pressed on the canvas and let go outside it is let
   * go on the host too (at the nearest edge of the picture); one pressed elsewhere is not sent.
   */
  mouseUp(e: PointerLike): void {
    if (this.#env.isBlocked()) return;
    const button = buttonForNumber(e.button);
    if (!button) return;
    if (button === 'back' || button === 'forward') e.preventDefault();
    if (!this.#heldButtons.delete(button)) return;
    this.#env.send({ kind: 'MouseButton', button, pressed: false, ...this.#position(e.clientX, e.clientY) });
  }

  wheel(e: WheelLike): void {
    if (this.#env.isBlocked()) return;
    e.preventDefault();
    let dx = e.deltaX;
    let dy = e.deltaY;
    if (this.#env.isMac && e.deltaMode === DOM_DELTA_PIXEL) {
      const scale = (d: number) => (d !== 0 && Math.abs(d) < MAC_SMALL_DELTA ? d * MAC_DELTA_FACTOR : d);
      dx = scale(dx);
      dy = scale(dy);
    }
    this.#env.send({ kind: 'MouseScroll', dx, dy, ...this.#position(e.clientX, e.clientY) });
  }

  /** Some systems send the context menu instead of the button's release. */
  contextMenu(e: PointerLike): void {
    if (this.#env.isBlocked()) return;
    e.preventDefault();
    const { x, y } = this.#position(e.clientX, e.clientY);
    for (const button of this.#heldButtons) this.#env.send({ kind: 'MouseButton', button, pressed: false, x, y });
    this.#heldButtons.clear();
  }

  key(e: KeyLike): void {
    const env = this.#env;
    if (!env.isActive() || env.isBlocked() || env.isTextFocused()) return;
    const down = e.type === 'keydown';
    const isMetaCode = e.code === 'MetaLeft' || e.code === 'MetaRight';

    // The browser's modifier state wins over keys we think are still held.
    if (env.isMac && !isMetaCode && this.#commandPending !== null && !e.metaKey) {
      if (this.#commandPromoted) this.#releaseKey(`Control${this.#commandPending}`);
      this.#commandPending = null;
      this.#commandPromoted = false;
    }
    if (!e.shiftKey) {
      this.#releaseKey('ShiftLeft');
      this.#releaseKey('ShiftRight');
    }
    if (!e.altKey) {
      this.#releaseKey('AltLeft');
      this.#releaseKey('AltRight');
    }

    // The local system's screenshot shortcuts stay local.
    if (env.isMac && down && e.metaKey && e.shiftKey && MAC_SCREENSHOT_DIGITS.has(e.code)) {
      this.releaseHeld();
      return;
    }

    if (down && !e.ctrlKey && !e.altKey && !e.metaKey && Array.from(e.key).length === 1) {
      e.preventDefault();
      env.send({ kind: 'TypeChar', text: e.key });
      return;
    }

    const key = keyForCode(e.code);
    if (key === null) return;
    let ctrl = e.ctrlKey;
    let meta = e.metaKey;

    if (env.isMac && isMetaCode) {
      e.preventDefault();
      if (down) {
        if (e.repeat) return;
        this.#commandPending = e.code === 'MetaRight' ? 'Right' : 'Left';
        this.#commandPromoted = false;
        return;
      }
      const side = this.#commandPending;
      if (side !== null) {
        if (this.#commandPromoted) {
          this.#heldKeys.delete(`Control${side}`);
          this.#sendKey(`Control${side}`, false, NO_MODS);
        } else {
          this.#sendKey(`Meta${side}`, true, NO_MODS);
          this.#sendKey(`Meta${side}`, false, NO_MODS);
        }
      }
      this.#commandPending = null;
      this.#commandPromoted = false;
      return;
    }

    if (env.isMac && this.#commandPending !== null) {
      this.#promoteCommand();
      ctrl = true;
      meta = false;
    } else if (env.isMac && e.metaKey) {
      ctrl = true;
      meta = false;
    }

    e.preventDefault();
    if (down) this.#heldKeys.add(key);
    else this.#heldKeys.delete(key);
    this.#sendKey(key, down, { shift: e.shiftKey, ctrl, alt: e.altKey, meta }, e.repeat);
  }

  /** Wires the handlers to the canvas and the window; returns the step that removes them. */
  attach(canvas: HTMLElement, win: Window): () => void {
    const move = (e: MouseEvent) => this.mouseMove(e);
    const down = (e: MouseEvent) => this.mouseDown(e);
    const up = (e: MouseEvent) => this.mouseUp(e);
    const wheel = (e: WheelEvent) => this.wheel(e);
    const menu = (e: MouseEvent) => this.contextMenu(e);
    const key = (e: KeyboardEvent) => this.key(e);
    canvas.addEventListener('mousemove', move);
    canvas.addEventListener('mousedown', down);
    canvas.addEventListener('wheel', wheel, { passive: false });
    canvas.addEventListener('contextmenu', menu);
    win.addEventListener('mouseup', up);
    win.addEventListener('keydown', key);
    win.addEventListener('keyup', key);
    return () => {
      canvas.removeEventListener('mousemove', move);
      canvas.removeEventListener('mousedown', down);
      canvas.removeEventListener('wheel', wheel);
      canvas.removeEventListener('contextmenu', menu);
      win.removeEventListener('mouseup', up);
      win.removeEventListener('keydown', key);
      win.removeEventListener('keyup', key);
    };
  }
}
