// The one confirmation dialog of the front end: the administration pages ask it before every
// removal, revocation and deletion and wait for the answer. At most one request is pending; a new
// one answers the old with false.

import { errorText } from '$lib/native/bridge';
import { exposeForTests } from '$lib/test-hooks';

export interface ConfirmRequest {
  message: string;
  title?: string;
  confirmLabel?: string;
  cancelLabel?: string;
  /** The confirm button in the destructive style; default true. */
  destructive?: boolean;
}

class ConfirmDialogState {
  open = $state(false);
  message = $state('');
  title = $state<string | undefined>(undefined);
  confirmLabel = $state<string | undefined>(undefined);
  cancelLabel = $state<string | undefined>(undefined);
  destructive = $state(true);
  #resolve: ((answer: boolean) => void) | null = null;

  /** Opens the dialog; resolves true when confirmed, false when cancelled or superseded. */
  request(options: ConfirmRequest): Promise<boolean> {
    this.#answer(false);
    this.message = options.message;
    this.title = options.title;
    this.confirmLabel = options.confirmLabel;
    this.cancelLabel = options.cancelLabel;
    this.destructive = options.destructive ?? true;
    this.open = true;
    return new Promise((resolve) => (this.#resolve = resolve));
  }

  confirm(): void {
    this.open = false;
    this.#answer(true);
  }

  cancel(): void {
    this.open = false;
    this.#answer(false);
  }

  #answer(value: boolean): void {
    const resolve = this.#resolve;
    this.#resolve = null;
    resolve?.(value);
  }
}

export const confirmDialog = new ConfirmDialogState();
exposeForTests('confirmDialog', confirmDialog);

/**
 * Asks `message` and, once confirmed, runs `action`; its failure goes to `report` as text.
 * Resolves true only when the action ran and succeeded.
 */
export async function confirmThenRun(
  message: string,
  action: () => Promise<unknown>,
  report: (text: string) => void
): Promise<boolean> {
  if (!(await confirmDialog.request({ message }))) return false;
  try {
    await action();
    return true;
  } catch (err) {
    report(errorText(err));
    return false;
  }
}
