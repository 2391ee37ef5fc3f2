// The members page's own state: every member's roles and groups, loaded in bulk whenever the lists
// of members or groups change (or a change asks for it), and the selected member's effective
// permissions and sign-in activity, each loaded once (null after a failure) until a refresh forgets
// them. One object per showing of the page; the page gives it the conductor's calls.

import { bulkKey, loadRolesAndGroups, type Rec } from './org-rules';

export interface MembersSources {
  roleAssignments: (org: string, user: string) => Promise<Rec[]>;
  groupMembers: (org: string, group: string) => Promise<Rec[]>;
  effectivePermissions: (org: string, user: string) => Promise<unknown>;
  signInActivity: (org: string, user: string) => Promise<unknown>;
}

export class MembersData {
  rolesByMember = $state.raw<Record<string, Rec[]>>({});
  groupsByMember = $state.raw<Record<string, Rec[]>>({});
  bulkLoading = $state(false);
  /** Bumped by a bulk reload, which must run even when the lists stay the same. */
  bulkRound = $state(0);
  effective = $state.raw<Record<string, string[] | null>>({});
  activity = $state.raw<Record<string, Rec[] | null>>({});

  readonly #sources: MembersSources;
  #recordedBulkKey: string | null = null;
  // Loads already asked for, so a re-run of the computation does not ask twice.
  #asked: Record<string, true> = {};

  constructor(sources: MembersSources) {
    this.#sources = sources;
  }

  /** Loads the roles and groups of `members` unless these lists were loaded last. */
  bulkFor(org: string, members: Rec[], groups: Rec[]): void {
    const key = bulkKey(org, members, groups);
    if (key === this.#recordedBulkKey || (members.length === 0 && groups.length === 0)) return;
    this.#recordedBulkKey = key;
    void this.#runBulk(org, members, groups);
  }

  async #runBulk(org: string, members: Rec[], groups: Rec[]): Promise<void> {
    this.bulkLoading = true;
    try {
      this.groupsByMember = await loadRolesAndGroups(members, groups, {
        roleAssignments: (user) => this.#sources.roleAssignments(org, user),
        groupMembers: (group) => this.#sources.groupMembers(org, group),
        onRoles: (map) => (this.rolesByMember = map)
      });
    } finally {
      this.bulkLoading = false;
    }
  }

  /** The next `bulkFor` loads again, even for the same lists. */
  bulkReload(): void {
    this.#recordedBulkKey = null;
    this.bulkRound += 1;
  }

  /** Asks for what is not known of `user` yet (the activity only `withActivity`). */
  loadMember(org: string, user: string, withActivity: boolean): void {
    if (!(user in this.effective) && !this.#asked[`e|${user}`]) {
      this.#asked[`e|${user}`] = true;
      void this.loadEffective(org, user).finally(() => delete this.#asked[`e|${user}`]);
    }
    if (withActivity && !(user in this.activity) && !this.#asked[`a|${user}`]) {
      this.#asked[`a|${user}`] = true;
      void this.#loadActivity(org, user).finally(() => delete this.#asked[`a|${user}`]);
    }
  }

  async loadEffective(org: string, user: string): Promise<void> {
    let value: string[] | null;
    try {
      const answer: unknown = await this.#sources.effectivePermissions(org, user);
      value = Array.isArray(answer) ? answer.map(String) : null;
    } catch {
      value = null;
    }
    this.effective = { ...this.effective, [user]: value };
  }

  async #loadActivity(org: string, user: string): Promise<void> {
    let value: Rec[] | null;
    try {
      const answer = await this.#sources.signInActivity(org, user);
      value = Array.isArray(answer) ? (answer as Rec[]) : null;
    } catch {
      value = null;
    }
    this.activity = { ...this.activity, [user]: value };
  }

  /** A refresh of the page: everything is loaded again as it is next asked for. */
  forget(): void {
    this.#recordedBulkKey = null;
    this.#asked = {};
    this.effective = {};
    this.activity = {};
  }
}
