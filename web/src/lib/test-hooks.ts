// Page-wide objects that the browser tests may reach, in builds made for them only (the release
// build compiles this away).

export function exposeForTests(name: string, value: unknown): void {
  if (!__PV_TEST_HOOKS__ || typeof window === 'undefined') return;
  const w = window as unknown as { __PV_TEST_HOOKS__?: Record<string, unknown> };
  w.__PV_TEST_HOOKS__ ??= {};
  w.__PV_TEST_HOOKS__[name] = value;
}
