// The devices page's state without a page: the saved hosts' probe and its timer, and the drag and
// drop of device rows and groups with the requests each drop makes.

import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { DeviceRecord, DisplayGroup, DisplayRow } from './device-rules';
import { GroupDrag, HostProbe, PROBE_MS, type CodesAnswer, type DragLike } from './devices-page.svelte';

describe('the saved hosts probe', () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  function probeWith(codes: string[], token: string | null, answer: () => Promise<CodesAnswer>) {
    const codesExist = vi.fn(async (_token: string, _codes: string[]) => answer());
    return { probe: new HostProbe({ codes: () => codes, token: () => token, codesExist }), codesExist };
  }

  test.each([
    ['no saved codes: nothing is asked, every host is offline', [], 'tok', [], [], true, 0],
    ['no sign-in: nothing is asked and nothing is known yet', ['111'], null, [], [], false, 0],
    ['the answer names the online and the busy codes', ['111', '222'], 'tok', ['111'], ['222'], true, 1]
  ])('%s', async (_name, codes, token, online, busy, probed, calls) => {
    const { probe, codesExist } = probeWith(codes, token, async () => ({ online: ['111'], in_session: ['222'] }));
    await probe.probe();
    expect([...probe.online]).toEqual(online);
    expect([...probe.inSession]).toEqual(busy);
    expect(probe.probed).toBe(probed);
    expect(codesExist).toHaveBeenCalledTimes(calls);
    if (calls) expect(codesExist).toHaveBeenCalledWith('tok', codes);
  });

  test('an answer without lists reads as none online; a failed probe keeps the last answer', async () => {
    let answer: () => Promise<CodesAnswer> = async () => ({ online: ['111'], in_session: ['111'] });
    const { probe } = probeWith(['111'], 'tok', () => answer());
    await probe.probe();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    answer = async () => {
      throw new Error('offline');
    };
    await probe.probe();
    expect([...probe.online]).toEqual(['111']);
    answer = async () => ({ online: 'yes' });
    await probe.probe();
    expect([probe.online.size, probe.inSession.size, probe.probed]).toEqual([0, 0, true]);
  });

  test('the timer probes every ten seconds until stopped', async () => {
    vi.useFakeTimers();
    const { probe, codesExist } = probeWith(['111'], 'tok', async () => ({ online: [] }));
    probe.startTimer();
    await vi.advanceTimersByTimeAsync(PROBE_MS * 2);
    expect(codesExist).toHaveBeenCalledTimes(2);
    probe.stop();
    await vi.advanceTimersByTimeAsync(PROBE_MS * 3);
    expect(codesExist).toHaveBeenCalledTimes(2);
  });
});

describe('dragging devices and groups', () => {
  const device = (id: string, group?: string, at = 0): DeviceRecord => ({
    id,
    display_name: id,
    public_id: id,
    group_memberships: group ? [{ group_id: group, sort_position: at }] : []
  });
  const row = (d: DeviceRecord, draggable = true): DisplayRow => ({ kind: 'device', id: d.id, device: d, draggable });
  const a1 = device('a1', 'A', 0);
  const a2 = device('a2', 'A', 1);
  const b1 = device('b1', 'B', 0);
  const loose = device('u1');
  const groups = (): DisplayGroup[] => [
    { id: '_recent', name: 'Recent', rows: [] },
    { id: 'A', name: 'A', rows: [row(a1), row(a2)] },
    { id: 'B', name: 'B', rows: [row(b1)] },
    { id: null, name: 'Ungrouped', rows: [row(loose)] }
  ];

  function event(clientY = 0, box = { top: 0, height: 20 }): DragLike & { data: string[] } {
    const data: string[] = [];
    return {
      data,
      clientY,
      preventDefault: vi.fn(),
      stopPropagation: vi.fn(),
      dataTransfer: { setData: (_type: string, value: string) => data.push(value) } as unknown as DataTransfer,
      currentTarget: { getBoundingClientRect: () => box } as unknown as EventTarget
    };
  }

  let calls: string[];
  let fail: string | null;
  let canManage: boolean;
  let drag: GroupDrag;

  beforeEach(() => {
    calls = [];
    fail = null;
    canManage = true;
    const request = (name: string) => async (...args: unknown[]) => {
      calls.push(`${name} ${JSON.stringify(args)}`);
      if (fail === name) throw new Error(`${name} refused`);
    };
    drag = new GroupDrag({
      org: () => 'org-1',
      devices: () => [a1, a2, b1, loose],
      canManageGroups: () => canManage,
      refreshDevices: request('refreshDevices'),
      refreshGroups: request('refreshGroups'),
      requests: {
        addDevice: request('add'),
        removeDevice: request('remove'),
        reorderDevices: request('order'),
        reorderGroups: request('groups')
      }
    });
    drag.show(groups());
  });

  const rowIds = (id: string | null) => drag.displayGroups.find((g) => g.id === id)!.rows.map((r) => r.id);
  const group = (id: string | null) => drag.displayGroups.find((g) => g.id === id)!;

  test('a device dropped into another group before a row: the order shows at once and the drop asks for it', async () => {
    const start = event();
    drag.onRowDragStart(start, row(a2), group('A'));
    expect(start.data).toEqual(['a2']);
    drag.onZoneDragOver(event(), group('B'), 'b1');
    expect(rowIds('B')).toEqual(['a2', 'b1']);
    // The dragged row's own element stays in A, hidden.
    expect(rowIds('A')).toEqual(['a1', 'a2']);
    expect(drag.isHidden(group('A'), row(a2))).toBe(true);

    // Lists that come in meanwhile wait for the drop's requests.
    drag.show(groups());
    expect(rowIds('B')).toEqual(['a2', 'b1']);
    const dropped = drag.onZoneDrop(event(), group('B'));
    expect(drag.pendingDrops).toBe(1);
    await dropped;
    expect(calls).toEqual([
      'remove ["org-1","A","a2"]',
      'order ["org-1","A",["a1"]]',
      'add ["org-1","B","a2"]',
      'order ["org-1","B",["a2","b1"]]',
      'refreshDevices []',
      'refreshGroups []'
    ]);
    expect([drag.pendingDrops, drag.dragging, drag.dragError]).toEqual([0, false, null]);
    drag.show(groups());
    expect(rowIds('B')).toEqual(['b1']);
  });

  test('a device dragged out to Ungrouped leaves its group; only the group is asked', async () => {
    drag.onRowDragStart(event(), row(b1), group('B'));
    drag.onZoneDragOver(event(), group(null), null);
    await drag.onZoneDrop(event(), group(null));
    expect(calls.filter((c) => !c.startsWith('refresh'))).toEqual(['remove ["org-1","B","b1"]']);
  });

  test('a refused request shows its error and both lists are fetched again', async () => {
    fail = 'add';
    drag.onRowDragStart(event(), row(a1), group('A'));
    drag.onZoneDragOver(event(), group('B'), null);
    await drag.onZoneDrop(event(), group('B'));
    expect(drag.dragError).toBe('add refused');
    expect(calls.slice(-2)).toEqual(['refreshDevices []', 'refreshGroups []']);
  });

  test('groups are reordered by dragging one over another', async () => {
    drag.onGroupDragStart(event(), group('B'));
    drag.onZoneDragOver(event(), group('A'), null);
    expect(drag.displayGroups.map((g) => g.id)).toEqual(['_recent', 'B', 'A', null]);
    await drag.onZoneDrop(event(), group('A'));
    expect(calls[0]).toBe('groups ["org-1",["B","A"]]');
    // Only the groups are fetched again.
    expect(calls.slice(1)).toEqual(['refreshGroups []']);
  });

  test.each([
    ['without the permission', false, row(a1)],
    ['of a row that is not draggable', true, row(a1, false)]
  ])('no drag starts %s', (_name, permitted, dragged) => {
    canManage = permitted;
    const start = event();
    drag.onRowDragStart(start, dragged, group('A'));
    expect([drag.dragging, start.data]).toEqual([false, []]);
  });

  test('without the permission no group is dragged either', () => {
    canManage = false;
    drag.onGroupDragStart(event(), group('B'));
    expect(drag.dragging).toBe(false);
  });

  test('the recent connections take no drop, and Recent and Ungrouped are not dragged as groups', async () => {
    drag.onRowDragStart(event(), row(a1), group('A'));
    const over = event();
    drag.onZoneDragOver(over, group('_recent'), null);
    await drag.onZoneDrop(over, group('_recent'));
    expect([rowIds('_recent'), calls]).toEqual([[], []]);
    expect(over.preventDefault).not.toHaveBeenCalled();
    drag.onDragEnd();
    drag.onGroupDragStart(event(), group('_recent'));
    drag.onGroupDragStart(event(), group(null));
    expect(drag.dragging).toBe(false);
  });

  test.each([
    ['the upper half of a row: before it', 'a1', 5, 'a1'],
    ['the lower half of a row: before the next', 'a1', 15, 'a2'],
    ['the lower half of the last row: at the end', 'a2', 15, null]
  ])('a drop over %s', (_name, over, y, before) => {
    drag.onRowDragStart(event(), row(b1), group('B'));
    expect(drag.dropBefore(event(y), group('A'), over)).toBe(before);
  });

  test('a group collapses and opens again', () => {
    drag.toggle(group(null));
    drag.toggle(group('A'));
    expect([...drag.collapsed]).toEqual(['_ungrouped', 'A']);
    drag.toggle(group(null));
    expect([...drag.collapsed]).toEqual(['A']);
  });
});
