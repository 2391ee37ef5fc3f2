import { describe, expect, test } from 'vitest';
import {
  accountDeleteReady,
  attachEach,
  bulkKey,
  categoryLabel,
  createUserReady,
  descriptionText,
  devicesToOfferMember,
  editSetDirty,
  filterByNameOrDescription,
  filterMembers,
  groupCatalogue,
  groupDirty,
  loadRolesAndGroups,
  memberChoiceLabel,
  memberStatusTone,
  mergeMemberDevices,
  orgDeleteReady,
  rolesToOfferMember,
  subjectLabel,
  temporaryPassword,
  toggleInSet,
  type Rec,
  type Translate
} from './org-rules';

const DICT: Record<string, string> = {
  'permissions.categories.admin': 'Administration',
  'permissions.descriptions.users_manage': 'Invite, suspend, and remove users'
};
const translate: Translate = (key, fallback) => DICT[key] ?? fallback;

describe('permission catalogue', () => {
  const catalogue = [
    { id: 'p1', name: 'sessions.connect', category: 'session', description: 'connect' },
    { id: 'p2', name: 'users.manage', category: 'admin', description: 'server text' },
    { id: 'p3', name: 'devices.rename', category: 'device', description: '' },
    { id: 'p4', name: 'org.manage', category: 'admin', description: 'org' },
    { id: 'p5', name: 'custom.thing', category: 'Zebra', description: 'z' }
  ];

  test('blocks are ordered by category text, entries keep catalogue order within a block', () => {
    const blocks = groupCatalogue(catalogue, 'en');
    expect(blocks.map((b) => b.category)).toEqual(['admin', 'device', 'session', 'Zebra']);
    expect(blocks[0]!.entries.map((e) => e.id)).toEqual(['p2', 'p4']);
  });

  test.each([
    ['a dictionary category', 'admin', 'Administration'],
    ['an unknown category shows raw', 'Zebra', 'Zebra']
  ])('category label: %s', (_, category, label) => {
    expect(categoryLabel(category, translate)).toBe(label);
  });

  test.each([
    ['dots become underscores in the key', 'users.manage', 'server text', 'Invite, suspend, and remove users'],
    ['missing key: the conductor text', 'custom.thing', 'z', 'z'],
    ['missing key and empty text: no line', 'devices.rename', '', '']
  ])('description: %s', (_, name, description, shown) => {
    expect(descriptionText({ id: 'x', name, category: 'c', description }, translate)).toBe(shown);
  });
});

describe('filters and labels', () => {
  const members = [
    { user_id: 'u1', email: 'ann@acme.io', display_name: 'Ann Lee' },
    { user_id: 'u2', email: 'BOB@acme.io', display_name: null }
  ];

  test.each([
    ['', ['u1', 'u2']],
    ['   ', ['u1', 'u2']],
    [' LEE ', ['u1']],
    ['bob@', ['u2']],
    ['zzz', []]
  ])('members searched by %j', (search, ids) => {
    expect(filterMembers(members, search).map((m) => m.user_id)).toEqual(ids);
  });

  test('groups and roles are searched by name or description, a null description counting as empty', () => {
    const items = [
      { id: 'g1', name: 'Helpdesk', description: null },
      { id: 'g2', name: 'Ops', description: 'Night SHIFT' }
    ];
    expect(filterByNameOrDescription(items, 'shift').map((g) => g.id)).toEqual(['g2']);
    expect(filterByNameOrDescription(items, 'help').map((g) => g.id)).toEqual(['g1']);
    expect(filterByNameOrDescription(items, 'null')).toEqual([]);
  });

  test.each([
    ['active', 'active'],
    ['pending', 'waiting'],
    ['invited', 'waiting'],
    ['suspended', 'other'],
    [undefined, 'other']
  ])('status %s is shown as %s', (status, tone) => {
    expect(memberStatusTone(status)).toBe(tone);
  });

  test('a member choice reads "name (e-mail)" or the e-mail alone', () => {
    expect(memberChoiceLabel(members[0]!)).toBe('Ann Lee (ann@acme.io)');
    expect(memberChoiceLabel(members[1]!)).toBe('BOB@acme.io');
  });

  test.each([
    ['a member found by id shows the e-mail', { subject_type: 'user', subject_id: 'u1' }, 'ann@acme.io'],
    ['an unknown member shows the id', { subject_type: 'user', subject_id: 'u9' }, 'u9'],
    ['a group shows its name', { subject_type: 'user_group', subject_id: 'g1' }, 'Helpdesk'],
    ['an unknown group shows the id', { subject_type: 'user_group', subject_id: 'g9' }, 'g9'],
    ['another subject type shows the id', { subject_type: 'device', subject_id: 'd1' }, 'd1']
  ])('assignment subject: %s', (_, assignment, label) => {
    expect(subjectLabel(assignment, members, [{ id: 'g1', name: 'Helpdesk' }])).toBe(label);
  });
});

describe('what the member pickers offer', () => {
  test('a role held only through a group is still offered for direct assignment', () => {
    const roles = [{ id: 'r1' }, { id: 'r2' }, { id: 'r3' }];
    const assignments = [
      { role_id: 'r1', via: 'direct' },
      { role_id: 'r2', via: 'group', via_group_name: 'Ops' }
    ];
    expect(rolesToOfferMember(roles, assignments).map((r) => r.id)).toEqual(['r2', 'r3']);
  });

  test('a device reached only through a group is still offered for a direct grant', () => {
    const devices = [{ id: 'd1' }, { id: 'd2' }];
    const rows = [
      { device_id: 'd1', subject_type: 'user', grant_id: 'gr1' },
      { device_id: 'd2', subject_type: 'user_group', grant_id: 'gr2', via_group_name: 'Ops' }
    ];
    expect(devicesToOfferMember(devices, rows).map((d) => d.id)).toEqual(['d2']);
  });

  test('access rows merge per device: direct grant, group names, sorted by name', () => {
    const rows = [
      { device_id: 'd2', display_name: 'Zulu', platform: 'linux', status: 'on', subject_type: 'user_group', grant_id: 'g-a', via_group_name: 'Ops' },
      { device_id: 'd1', display_name: 'alpha', platform: 'windows', status: 'on', subject_type: 'user_group', grant_id: 'g-b', via_group_name: 'Helpdesk' },
      { device_id: 'd1', display_name: 'alpha (2nd row)', platform: 'x', status: 'x', subject_type: 'user', grant_id: 'g-c' },
      { device_id: 'd2', display_name: 'Zulu', subject_type: 'user_group', grant_id: 'g-d', via_group_name: null }
    ];
    expect(mergeMemberDevices(rows, 'en')).toEqual([
      { device_id: 'd1', display_name: 'alpha', platform: 'windows', status: 'on', directGrantId: 'g-c', viaGroups: ['Helpdesk'] },
      { device_id: 'd2', display_name: 'Zulu', platform: 'linux', status: 'on', directGrantId: null, viaGroups: ['Ops'] }
    ]);
  });
});

describe('bulk load of roles and groups', () => {
  test('roles arrive first; a failed request leaves that member or group out', async () => {
    const members = [{ user_id: 'u1' }, { user_id: 'u2' }];
    const groups = [
      { id: 'g1', name: 'Ops' },
      { id: 'g2', name: 'Broken' },
      { id: 'g3', name: 'Helpdesk' }
    ];
    const events: string[] = [];
    let rolesSeen: Record<string, Rec[]> = {};
    const result = await loadRolesAndGroups(members, groups, {
      roleAssignments: async (user) => {
        events.push(`roles ${user}`);
        if (user === 'u2') throw new Error('nope');
        return [{ role_id: 'r1' }];
      },
      groupMembers: async (group) => {
        events.push(`group ${group}`);
        if (group === 'g2') throw new Error('nope');
        return group === 'g1' ? [{ user_id: 'u1' }, { user_id: 'u2' }] : [{ user_id: 'u1' }];
      },
      onRoles: (roles) => {
        rolesSeen = roles;
        events.push('roles set');
      }
    });
    expect(events.indexOf('roles set')).toBe(2);
    expect(rolesSeen).toEqual({ u1: [{ role_id: 'r1' }] });
    expect(Object.keys(result).sort()).toEqual(['u1', 'u2']);
    expect(result.u1!.map((g) => g.id)).toEqual(['g1', 'g3']);
    expect(result.u2!.map((g) => g.id)).toEqual(['g1']);
  });

  test('the key changes with the organisation, a member or a group', () => {
    const k = bulkKey('o1', [{ user_id: 'u1' }], [{ id: 'g1' }]);
    expect(k).toBe('o1|u1|g1');
    expect(new Set([k, bulkKey('o2', [{ user_id: 'u1' }], [{ id: 'g1' }]), bulkKey('o1', [], [{ id: 'g1' }]), bulkKey('o1', [{ user_id: 'u1' }], [])]).size).toBe(4);
  });
});

describe('role permission edit set', () => {
  test('ticking keeps insertion order and unticking the same id returns to clean', () => {
    const loaded = ['p1', 'p2'];
    let set = [...loaded];
    set = toggleInSet(set, 'p9', true);
    expect(set).toEqual(['p1', 'p2', 'p9']);
    expect(editSetDirty(set, loaded)).toBe(true);
    set = toggleInSet(set, 'p9', false);
    expect(editSetDirty(set, loaded)).toBe(false);
    expect(toggleInSet(set, 'p1', true)).toEqual(['p1', 'p2']);
  });

  test.each([
    [['p2', 'p1'], ['p1', 'p2'], false],
    [['p1'], ['p1', 'p2'], true],
    [['p1', 'p3'], ['p1', 'p2'], true],
    [[], [], false]
  ])('%j against loaded %j: dirty %s', (set, loaded, dirty) => {
    expect(editSetDirty(set, loaded)).toBe(dirty);
  });
});

describe('typed confirmations and new accounts', () => {
  test.each([
    ['exact name with a password', 'pw', 'Acme Ltd', true],
    ['other letter case', 'pw', 'acme ltd', false],
    ['trailing space', 'pw', 'Acme Ltd ', false],
    ['no password', '', 'Acme Ltd', false]
  ])('organisation deletion: %s', (_, password, typed, ready) => {
    expect(orgDeleteReady(password, typed, 'Acme Ltd')).toBe(ready);
  });

  test.each([
    ['  Ann@ACME.io ', true],
    ['ann@acme.io', true],
    ['ann@acme', false],
    ['', false]
  ])('account deletion typed %j: %s', (typed, ready) => {
    expect(accountDeleteReady(typed, 'ann@acme.io')).toBe(ready);
  });

  test.each([
    ['a@b.c', '123456789', false],
    ['a@b.c', '1234567890', true],
    ['   ', '1234567890', false]
  ])('create user %j with %j: %s', (email, password, ready) => {
    expect(createUserReady(email, password)).toBe(ready);
  });

  test('a temporary password is 16 letters and digits, "+" and "/" replaced', () => {
    // 0xfb 0xff 0xbf encodes to "+/+/"; eight zero bytes to "A…".
    const bytes = new Uint8Array([0xfb, 0xff, 0xbf, 0xfb, 0xff, 0xbf, 0, 0, 0, 0, 0, 0]);
    expect(temporaryPassword(bytes)).toBe('ABABABABAAAAAAAA');
    const random = temporaryPassword(crypto.getRandomValues(new Uint8Array(12)));
    expect(random).toMatch(/^[A-Za-z0-9]{16}$/);
  });
});

describe('group edits and attaching roles', () => {
  test.each([
    ['spaces around the name only', '  Ops  ', 'Night', false],
    ['a new name', 'Ops 2', 'Night', true],
    ['description cleared', 'Ops', '', true]
  ])('dirty: %s', (_, name, description, dirty) => {
    expect(groupDirty(name, description, { name: 'Ops', description: 'Night' })).toBe(dirty);
  });

  test('a null description equals an empty one', () => {
    expect(groupDirty('Ops', '  ', { name: 'Ops', description: null })).toBe(false);
  });

  test('roles go one after another; a failure becomes a line and the rest still go', async () => {
    const sent: string[] = [];
    let inFlight = 0;
    const failures = await attachEach(
      ['r1', 'r2', 'r3'],
      async (id) => {
        inFlight += 1;
        expect(inFlight).toBe(1);
        await Promise.resolve();
        sent.push(id);
        inFlight -= 1;
        if (id === 'r2') throw new Error('already assigned');
      },
      (id) => (id === 'r2' ? 'Auditor' : id),
      (err) => (err as Error).message
    );
    expect(sent).toEqual(['r1', 'r2', 'r3']);
    expect(failures).toEqual(['Auditor: already assigned']);
  });
});
