// The members page's loads without a page: the bulk of roles and groups and when it runs again,
// and the selected member's permissions and activity, asked once each.

import { beforeEach, describe, expect, test, vi } from 'vitest';
import { MembersData, type MembersSources } from './members-page.svelte';

const members = [{ user_id: 'u1' }, { user_id: 'u2' }];
const groups = [{ id: 'g1', name: 'Ops' }];

let asked: string[];
let sources: MembersSources;
let data: MembersData;
/** The permission answers wait for this. */
let hold: Promise<void>;

beforeEach(() => {
  asked = [];
  hold = Promise.resolve();
  sources = {
    roleAssignments: async (org, user) => (asked.push(`roles ${org} ${user}`), [{ role_id: `r-${user}` }]),
    groupMembers: async (org, group) => (asked.push(`group ${org} ${group}`), [{ user_id: 'u2' }]),
    effectivePermissions: async (org, user) => {
      asked.push(`effective ${org} ${user}`);
      await hold;
      return ['devices.view', 7];
    },
    signInActivity: async (org, user) => {
      asked.push(`activity ${org} ${user}`);
      throw new Error('forbidden');
    }
  };
  data = new MembersData(sources);
});

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('the bulk of roles and groups', () => {
  test('loads every member and group once per lists; a reload or other lists load again', async () => {
    data.bulkFor('o1', members, groups);
    expect(data.bulkLoading).toBe(true);
    await vi.waitFor(() => expect(data.bulkLoading).toBe(false));
    expect(data.rolesByMember).toEqual({ u1: [{ role_id: 'r-u1' }], u2: [{ role_id: 'r-u2' }] });
    expect(Object.keys(data.groupsByMember)).toEqual(['u2']);
    expect(asked).toHaveLength(3);

    data.bulkFor('o1', members, groups);
    await settle();
    expect(asked).toHaveLength(3);

    const round = data.bulkRound;
    data.bulkReload();
    expect(data.bulkRound).toBe(round + 1);
    data.bulkFor('o1', members, groups);
    data.bulkFor('o1', members.slice(0, 1), groups);
    await vi.waitFor(() => expect(data.bulkLoading).toBe(false));
    expect(asked).toHaveLength(3 + 3 + 2);
  });

  test('empty lists ask nothing', async () => {
    data.bulkFor('o1', [], []);
    await settle();
    expect([asked, data.bulkLoading]).toEqual([[], false]);
  });
});

describe("the selected member's permissions and activity", () => {
  test('each is asked once, also while the answer is on its way; a failed one is known as null', async () => {
    let open!: () => void;
    hold = new Promise<void>((r) => (open = r));
    data.loadMember('o1', 'u1', true);
    data.loadMember('o1', 'u1', true);
    expect(asked).toEqual(['effective o1 u1', 'activity o1 u1']);
    open();
    await vi.waitFor(() => expect(data.effective).toEqual({ u1: ['devices.view', '7'] }));
    expect(data.activity).toEqual({ u1: null });
    data.loadMember('o1', 'u1', true);
    await settle();
    expect(asked).toHaveLength(2);
  });

  test('without the right to read it the activity is not asked for', async () => {
    data.loadMember('o1', 'u2', false);
    await vi.waitFor(() => expect('u2' in data.effective).toBe(true));
    expect(asked).toEqual(['effective o1 u2']);
    expect(data.activity).toEqual({});
  });

  test('a refresh forgets what was loaded: the next look asks again', async () => {
    data.loadMember('o1', 'u1', true);
    await vi.waitFor(() => expect('u1' in data.activity).toBe(true));
    data.forget();
    expect([data.effective, data.activity]).toEqual([{}, {}]);
    data.loadMember('o1', 'u1', true);
    await vi.waitFor(() => expect('u1' in data.activity).toBe(true));
    expect(asked).toHaveLength(4);
  });
});
