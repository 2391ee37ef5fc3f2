// The window module ("plugin:window|..."): queries of the main window and the two changes the
// front end is granted (full screen and maximize). Every call names the window by `label`.

import { invoke } from './core';

export interface PhysicalSize {
  width: number;
  height: number;
}

export interface PhysicalPosition {
  x: number;
  y: number;
}

export interface Monitor {
  name: string | null;
  size: PhysicalSize;
  position: PhysicalPosition;
  scaleFactor: number;
  workArea: { size: PhysicalSize; position: PhysicalPosition };
}

export type Theme = 'light' | 'dark';

export class ShellWindow {
  constructor(readonly label: string) {}

  #call<T>(command: string, extra: Record<string, unknown> = {}): Promise<T> {
    return invoke<T>(`plugin:window|${command}`, { label: this.label, ...extra });
  }

  isFullscreen(): Promise<boolean> {
    return this.#call('is_fullscreen');
  }
  setFullscreen(fullscreen: boolean): Promise<null> {
    return this.#call('set_fullscreen', { value: fullscreen });
  }
  isMaximized(): Promise<boolean> {
    return this.#call('is_maximized');
  }
  maximize(): Promise<null> {
    return this.#call('maximize');
  }
  toggleMaximize(): Promise<null> {
    return this.#call('internal_toggle_maximize');
  }
  isMinimized(): Promise<boolean> {
    return this.#call('is_minimized');
  }
  isVisible(): Promise<boolean> {
    return this.#call('is_visible');
  }
  isFocused(): Promise<boolean> {
    return this.#call('is_focused');
  }
  title(): Promise<string> {
    return this.#call('title');
  }
  theme(): Promise<Theme | null> {
    return this.#call('theme');
  }
  scaleFactor(): Promise<number> {
    return this.#call('scale_factor');
  }
  innerSize(): Promise<PhysicalSize> {
    return this.#call('inner_size');
  }
  outerSize(): Promise<PhysicalSize> {
    return this.#call('outer_size');
  }
  innerPosition(): Promise<PhysicalPosition> {
    return this.#call('inner_position');
  }
  outerPosition(): Promise<PhysicalPosition> {
    return this.#call('outer_position');
  }
  currentMonitor(): Promise<Monitor | null> {
    return this.#call('current_monitor');
  }
}

/** The window this page runs in (the shell's metadata names it; "main" by default). */
export function getCurrentWindow(): ShellWindow {
  const label = typeof window !== 'undefined' ? window.__PV_INTERNALS__?.metadata?.currentWindow?.label : undefined;
  return new ShellWindow(label ?? 'main');
}

export function primaryMonitor(): Promise<Monitor | null> {
  return invoke('plugin:window|primary_monitor');
}

export function availableMonitors(): Promise<Monitor[]> {
  return invoke('plugin:window|available_monitors');
}
