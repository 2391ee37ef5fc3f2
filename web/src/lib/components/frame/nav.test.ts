import { describe, expect, test } from 'vitest';
import {
  isActivePath,
  profileLabel,
  profileTooltip,
  readCollapsed,
  sessionsBadge,
  transfersBadge,
  visibleSections
} from './nav';

describe('sections by permission', () => {
  const headings = (names: string[]) => visibleSections((n) => names.includes(n)).map((s) => s.headingKey);

  test.each([
    [[], ['nav.home']],
    [['org.manage'], ['nav.home', 'nav.organization']],
    [['users.manage', 'groups.manage'], ['nav.home', 'nav.users_section']],
    [['policies.manage'], ['nav.home', 'nav.deployment_section']],
    [['deployments.manage'], ['nav.home', 'nav.deployment_section']],
    [['audit.view', 'org.delete'], ['nav.home', 'nav.admin_section']],
    [
      ['audit.view', 'users.manage', 'org.manage', 'deployments.manage', 'policies.manage'],
      ['nav.home', 'nav.organization', 'nav.users_section', 'nav.deployment_section', 'nav.admin_section']
    ]
  ])('%j → %j', (names, expected) => {
    expect(headings(names)).toEqual(expected);
  });

  test('either deployment permission shows both of its entries', () => {
    const [, deployment] = visibleSections((n) => n === 'policies.manage');
    expect(deployment!.entries.map((e) => e.href)).toEqual(['/app/admin/deployments', '/app/admin/policies']);
  });
});

test.each([
  ['/app/devices', '/app/devices', true],
  ['/app/devices/', '/app/devices', false],
  ['/app/devices/x', '/app/devices', false],
  ['/app', '/app/devices', false]
])('path %s highlights %s: %s', (path, href, active) => {
  expect(isActivePath(path, href)).toBe(active);
});

describe('badges', () => {
  test.each([
    [[], { count: 0, warning: false }],
    [[{ state: 'running' }, { state: 'starting' }, { state: 'done' }, { state: 'failed' }], { count: 2, warning: false }],
    [[{ state: 'running' }, { state: 'paused' }, { state: 'cancelled' }], { count: 2, warning: true }]
  ])('transfers %j → %j', (list, badge) => {
    expect(transfersBadge(list)).toEqual(badge);
  });

  test('sessions count those that connected at least once', () => {
    expect(sessionsBadge([{ everConnected: true }, { everConnected: false }, {}, { everConnected: true }])).toEqual({
      count: 2,
      warning: false
    });
  });
});

describe('profile link', () => {
  test.each([
    [{ display_name: 'Ann Smith', email: 'ann@x.io' }, 'Ann Smith', 'Ann Smith'],
    [{ display_name: null, email: 'ann.smith@x.io' }, 'ann.smith', 'ann.smith@x.io'],
    [{ display_name: '', email: 'a@b@c' }, 'a', 'a@b@c'],
    [{ email: '@x.io' }, 'Profile', '@x.io'],
    [null, 'Profile', 'Profile']
  ])('%j → label %s, tooltip %s', (user, label, tooltip) => {
    expect(profileLabel(user, 'Profile')).toBe(label);
    expect(profileTooltip(user, 'Profile')).toBe(tooltip);
  });
});

test.each([
  ['true', true],
  ['TRUE', false],
  ['1', false],
  ['false', false],
  [null, false]
])('stored collapsed %j → %s', (stored, collapsed) => {
  expect(readCollapsed({ getItem: () => stored })).toBe(collapsed);
});

test('a failing storage leaves the sidebar expanded', () => {
  expect(
    readCollapsed({
      getItem: () => {
        throw new Error('denied');
      }
    })
  ).toBe(false);
  expect(readCollapsed(null)).toBe(false);
});
