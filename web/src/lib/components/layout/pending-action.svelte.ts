// One action a page or dialog runs on a press: `running` while it runs (the control shows it and
// refuses a second press), and the text of its failure in `error`. A page that shows its failures
// in one place passes `report`, which hears null when the action starts and the failure's text when
// it fails.

import { errorText } from '$lib/native/bridge';

export class PendingAction {
  running = $state(false);
  error = $state<string | null>(null);
  readonly #report: ((text: string | null) => void) | undefined;

  constructor(report?: (text: string | null) => void) {
    this.#report = report;
  }

  /** Runs `action` unless it is already running; resolves whether it ran and succeeded. */
  async run(action: () => Promise<unknown>): Promise<boolean> {
    if (this.running) return false;
    this.running = true;
    this.#set(null);
    try {
      await action();
      return true;
    } catch (err) {
      this.#set(errorText(err));
      return false;
    } finally {
      this.running = false;
    }
  }

  #set(text: string | null): void {
    this.error = text;
    this.#report?.(text);
  }
}
