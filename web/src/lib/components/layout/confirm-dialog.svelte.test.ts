import { describe, expect, test, vi } from 'vitest';
import { confirmDialog, confirmThenRun } from './confirm-dialog.svelte';

describe('confirmThenRun', () => {
  test('runs nothing when the question is cancelled', async () => {
    const action = vi.fn(async () => {});
    const report = vi.fn();
    const done = confirmThenRun('Remove Ada?', action, report);
    expect(confirmDialog.open).toBe(true);
    expect(confirmDialog.message).toBe('Remove Ada?');
    confirmDialog.cancel();
    expect(await done).toBe(false);
    expect(action).not.toHaveBeenCalled();
    expect(report).not.toHaveBeenCalled();
  });

  test('runs the action once confirmed and reports nothing when it succeeds', async () => {
    const action = vi.fn(async () => {});
    const report = vi.fn();
    const done = confirmThenRun('Remove Ada?', action, report);
    confirmDialog.confirm();
    expect(await done).toBe(true);
    expect(action).toHaveBeenCalledTimes(1);
    expect(report).not.toHaveBeenCalled();
  });

  test("a failed action is reported as its message's text", async () => {
    const report = vi.fn();
    const done = confirmThenRun('Revoke?', () => Promise.reject(new Error('403 forbidden')), report);
    confirmDialog.confirm();
    expect(await done).toBe(false);
    expect(report).toHaveBeenCalledWith('403 forbidden');
  });

  test('a second question answers the first with no, so only the second runs', async () => {
    const first = vi.fn(async () => {});
    const second = vi.fn(async () => {});
    const one = confirmThenRun('First?', first, () => {});
    const two = confirmThenRun('Second?', second, () => {});
    confirmDialog.confirm();
    expect(await one).toBe(false);
    expect(await two).toBe(true);
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
  });
});
