import { describe, expect, test } from 'vitest';
import {
  buildDisplayGroups,
  filterAdminDevices,
  formatCode,
  formatSize,
  groupZoneChanges,
  heartbeatAge,
  hostState,
  oversizedLogoKb,
  percentOf,
  platformName,
  relativeWhen,
  sessionDuration,
  sidecarJson,
  updaterBadge,
  versionCellBadge,
  versionProgress,
  devicesRefreshPeriod,
  type DeviceRecord
} from './device-rules';

const names = { recent: 'Recent connections', ungrouped: 'Ungrouped' };

function dev(id: string, extra: Partial<DeviceRecord> = {}): DeviceRecord {
  return { id, display_name: id.toUpperCase(), public_id: '123456789', ...extra };
}

describe('display groups', () => {
  test('groups in conductor order, rows by sort position, a device in two groups twice, saved hosts last', () => {
    const devices = [
      dev('a', { group_memberships: [{ group_id: 'g1', sort_position: 2 }, { group_id: 'g2', sort_position: 0 }] }),
      dev('b', { group_memberships: [{ group_id: 'g1', sort_position: 1 }] }),
      dev('c'),
      dev('d', { group_memberships: [{ group_id: 'gone', sort_position: 0 }] })
    ];
    const groups = buildDisplayGroups(
      devices,
      [
        { id: 'g2', name: 'Two' },
        { id: 'g1', name: 'One' }
      ],
      [{ id: 'h1', label: 'Home', code: '111222333', description: null, created_at: '' }],
      names
    );
    expect(groups.map((g) => [g.id, g.rows.map((r) => r.id)])).toEqual([
      ['g2', ['d:a:g2']],
      ['g1', ['d:b:g1', 'd:a:g1']],
      [null, ['d:c', 's:h1']]
    ]);
  });

  test('recent holds the first five connected devices of the list, undraggable, and only when there are any', () => {
    const devices = Array.from({ length: 7 }, (_, i) =>
      dev(`x${i}`, { last_connected_at: i === 1 ? null : '2026-01-01T00:00:00Z' })
    );
    const groups = buildDisplayGroups(devices, [], [], names);
    expect(groups[0]!.id).toBe('_recent');
    expect(groups[0]!.rows.map((r) => r.id)).toEqual(['r:x0', 'r:x2', 'r:x3', 'r:x4', 'r:x5']);
    expect(groups[0]!.rows.every((r) => !r.draggable)).toBe(true);
    expect(buildDisplayGroups([dev('a')], [], [], names).map((g) => g.id)).toEqual([null]);
  });

  test('a zone change adds newcomers, removes leavers and orders the zone', () => {
    const devices = [
      dev('a', { group_memberships: [{ group_id: 'g', sort_position: 0 }] }),
      dev('b', { group_memberships: [{ group_id: 'g', sort_position: 1 }] }),
      dev('c')
    ];
    expect(groupZoneChanges('g', ['c', 'a'], devices)).toEqual({ add: ['c'], remove: ['b'], order: ['c', 'a'] });
    expect(groupZoneChanges('g', [], devices)).toEqual({ add: [], remove: ['a', 'b'], order: null });
  });
});

describe('formats', () => {
  const now = Date.parse('2026-03-10T12:00:00Z');
  test.each([
    [null, null],
    ['not a time', null],
    ['2026-03-10T11:59:30Z', 'just now'],
    ['2026-03-10T11:15:00Z', '45m ago'],
    ['2026-03-10T02:00:00Z', '10h ago'],
    ['2026-03-01T12:00:00Z', '9d ago']
  ])('last connected %s -> %s', (iso, want) => {
    expect(relativeWhen(iso, now)).toBe(want);
  });

  test('codes, sizes, percentages, durations and platforms', () => {
    expect(formatCode('123456789')).toBe('123 456 789');
    expect(formatCode('12345')).toBe('12345');
    expect([formatSize(1023), formatSize(1536), formatSize(5 * 1048576 + 104858)]).toEqual(['1023 B', '2 KB', '5.1 MB']);
    expect([percentOf(5, 0), percentOf(1, 3), percentOf(9, 4)]).toEqual([0, 33, 100]);
    expect([heartbeatAge(-3), heartbeatAge(59.4), heartbeatAge(150), heartbeatAge(7200), heartbeatAge(200000)]).toEqual([
      '0s',
      '59s',
      '2m',
      '2h',
      '2d'
    ]);
    expect([sessionDuration(42_000), sessionDuration(125_000), sessionDuration(3_780_000)]).toEqual(['42s', '2m 5s', '1h 3m']);
    expect(['windows', 'darwin', 'macos', 'linux', 'beos', null].map(platformName)).toEqual([
      'Windows',
      'macOS',
      'macOS',
      'Linux',
      'beos',
      '—'
    ]);
  });

  test('the logo limit: 614400 bytes is 600 KB too many, 524288 is taken', () => {
    expect(oversizedLogoKb(614400)).toBe(600);
    expect(oversizedLogoKb(524288)).toBeNull();
  });

  test('the sidecar is three keys on their own lines in order', () => {
    expect(sidecarJson('https://c.example', 'O', 'T')).toBe(
      '{\n  "conductor_url": "https://c.example",\n  "organization_id": "O",\n  "install_token": "T"\n}'
    );
  });
});

describe('updater badge and version cell', () => {
  test.each([
    [null, null],
    [{ updater_service_running: false, rollback_attempted: true }, 'stopped'],
    [{ rollback_attempted: true }, 'rollback'],
    [{ last_check_result: 'check-failed: dns' }, null],
    [{ last_check_result: 'failed: GET https://x' }, null],
    [{ last_check_result: 'failed: non-2xx from manifest 500' }, null],
    [{ last_check_result: 'failed: signature', pending_install_version: '2.0' }, 'fail'],
    [{ pending_install_version: '2.0' }, 'pending'],
    [{ last_check_result: 'ok' }, null]
  ])('%j -> %s', (status, kind) => {
    expect(updaterBadge(status)?.kind ?? null).toBe(kind);
  });

  test('the rollback tooltip names the target or "?"', () => {
    expect(updaterBadge({ rollback_attempted: true })?.values).toEqual({ target: '?' });
  });

  test('the cell shows badges in admin mode only, never "stopped", never while updating', () => {
    const failed = dev('a', { updater_status: { last_check_result: 'failed: x' } });
    expect(versionCellBadge(failed, 'user', false)).toBeNull();
    expect(versionCellBadge(failed, 'admin', false)?.kind).toBe('fail');
    expect(versionCellBadge(failed, 'admin', true)).toBeNull();
    expect(versionCellBadge({ ...failed, update_in_progress: true }, 'admin', false)).toBeNull();
    expect(versionCellBadge(dev('b', { updater_status: { updater_service_running: false } }), 'admin', false)).toBeNull();
  });

  test('progress text by precedence', () => {
    expect(versionProgress(dev('a', { update_in_progress: true, updater_status: { lifecycle_state: 'installing' } }), false)?.key).toBe(
      'devices.updater_lifecycle_installing'
    );
    expect(versionProgress(dev('a', { update_in_progress: true, update_pending_version: '3.1' }), false)).toEqual({
      key: 'devices.updating_to',
      values: { version: '3.1' }
    });
    expect(versionProgress(dev('a', { update_in_progress: true }), false)?.key).toBe('devices.updating');
    expect(versionProgress(dev('a'), true)?.key).toBe('devices.requesting_update');
    expect(versionProgress(dev('a', { updater_status: { lifecycle_state: 'idle' } }), false)).toBeNull();
  });
});

describe('administration', () => {
  const now = Date.parse('2026-03-10T12:00:00Z');
  test('host state: online, fresh heartbeat, or 91 s old and offline', () => {
    expect(hostState({ is_online: true }, now)).toBe('connected');
    expect(hostState({ last_seen_at: '2026-03-10T11:58:30Z' }, now)).toBe('issue');
    expect(hostState({ last_seen_at: '2026-03-10T11:58:29Z' }, now)).toBe('disconnected');
    expect(hostState({}, now)).toBe('disconnected');
  });

  test('both roll-up filters keep only devices with both problems; search covers name, ids and platform', () => {
    const both = dev('both', { encoder_diag: { needs_attention: true }, updater_status: { rollback_attempted: true } });
    const enc = dev('enc', { encoder_diag: { needs_attention: true } });
    const upd = dev('upd', { updater_status: { last_check_result: 'failed: x' }, platform: 'Linux' });
    const list = [both, enc, upd];
    expect(filterAdminDevices(list, '', true, true).map((d) => d.id)).toEqual(['both']);
    expect(filterAdminDevices(list, '', false, true).map((d) => d.id)).toEqual(['both', 'upd']);
    expect(filterAdminDevices(list, ' linux ', false, false).map((d) => d.id)).toEqual(['upd']);
    expect(filterAdminDevices(list, 'ENC', false, false).map((d) => d.id)).toEqual(['enc']);
  });

  test('refresh periods', () => {
    expect(devicesRefreshPeriod([dev('a')])).toBeNull();
    expect(devicesRefreshPeriod([dev('a', { update_available: true })])).toBe(20000);
    expect(devicesRefreshPeriod([dev('a', { update_available: true }), dev('b', { policy_sync_pending: true })])).toBe(5000);
  });
});
