#!/usr/bin/python3
"""Signing in, switching organisation and signing out in the real window. Run on a desktop of its
own (shell_run_desktop.sh); WebKitWebDriver drives the window (PV_AUTOMATION=1).

    sign_in_test.py <path to pellwick-viewer>

The conductor is answered inside the page (the front end calls it with its own fetch); everything
else is the application's: the sign-in page, the hand-over of the token to the native side through
sync_auth_token, the frame with its organisation switcher and permissions, and the sign-out.
"""
import os
import sys
import unittest

from webdriver import DEADLINE, start_webdriver, wait_for

VIEWER = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None
EMAIL = "ann.smith@example.com"





# The conductor, answered inside the page: two organisations with different permissions.
CONDUCTOR = """
const [email] = arguments;
const realFetch = window.fetch.bind(window);
window.__e2eRequests = [];
const user = { id: 'u1', email, email_verified: true, display_name: 'Ann Smith', phone: null, avatar_url: null,
               totp_enabled: false, can_create_org: true };
const answers = {
  'POST /auth/login': () => ({ token: 'e2e-token', user, expires_at: new Date(Date.now() + 86400000).toISOString() }),
  'GET /api/v1/orgs': () => [{ id: 'o1', name: 'Acme Support' }, { id: 'o2', name: 'Beta Labs' }],
  'GET /api/v1/orgs/o1/me/permissions': () => ({ permissions: ['users.manage'] }),
  'GET /api/v1/orgs/o2/me/permissions': () => ({ permissions: ['audit.view'] }),
  'POST /auth/logout': () => null
};
window.fetch = (input, init = {}) => {
  const url = new URL(typeof input === 'string' ? input : input.url);
  const key = `${init.method || 'GET'} ${url.pathname}`;
  const auth = (init.headers || {}).Authorization || null;
  window.__e2eRequests.push({ key, auth, body: init.body ? JSON.parse(init.body) : null });
  const answer = answers[key];
  if (!answer) return realFetch(input, init);
  const body = answer();
  return Promise.resolve(body === null ? new Response(null, { status: 204 })
    : new Response(JSON.stringify(body), { status: 200, headers: { 'content-type': 'application/json' } }));
};
"""

# The conductor built into the executable (the build's PV_BUILTIN_CONDUCTOR_URL; nothing answers there).
BUILTIN_CONDUCTOR = os.environ.get("PV_BUILTIN_CONDUCTOR_URL", "https://conductor.pellwick.invalid")

# The web view's own message for a request that gets no answer.
PLATFORM_FETCH_ERROR = """
const [url] = arguments;
const done = arguments[arguments.length - 1];
fetch(url, { method: 'POST' }).then(() => done(''), (e) => done(e.message));
"""

NATIVE_TOKEN = """
const done = arguments[arguments.length - 1];
window.__PV_INTERNALS__.invoke('auth_state', {}).then((s) => done(s.token ?? null), (e) => done('error: ' + e));
"""


class SignInTest(unittest.TestCase):
    def setUp(self):
        self.driver_process, self.driver = start_webdriver()

    def tearDown(self):
        self.driver_process.terminate()
        self.driver_process.wait(timeout=DEADLINE)

    def requests(self, key):
        return [r for r in self.driver.run("return window.__e2eRequests") if r["key"] == key]

    def test_sign_in_switch_organisation_and_sign_out(self):
        d = self.driver
        caps = {"capabilities": {"alwaysMatch": {"browserName": "pellwick-viewer",
                                                 "webkitgtk:browserOptions": {"binary": VIEWER, "args": []}}}}
        d.session = d.request("POST", "/session", caps)["value"]["sessionId"]
        try:
            wait_for("the page", lambda: d.s("GET", "/url").startswith("pv://localhost/"))
            # The start as the front end expects it: the bare origin, which redirects a signed-out user.
            d.s("POST", "/url", {"url": "pv://localhost/"})
            try:
                wait_for("the sign-in page", lambda: d.path() == "/app/auth" and "Create account" in d.text())
            except AssertionError:
                raise AssertionError(f"no sign-in page: at {d.path()!r} showing {d.text()[:400]!r}") from None
            # Before the conductor answers: the built-in one cannot be reached, and the page names it with
            # the web view's own words for the failed request.
            d.type("#auth-email", EMAIL)
            d.type("#auth-password", "correct horse")
            d.click("css selector", "button[type=submit]")
            alert = wait_for("the unreachable conductor's message",
                             lambda: d.run("return document.querySelector('[role=alert]')?.textContent ?? ''"))
            host = d.run("return new URL(arguments[0]).host", BUILTIN_CONDUCTOR)
            platform = d.run_async(PLATFORM_FETCH_ERROR, BUILTIN_CONDUCTOR + "/auth/login")
            self.assertTrue(platform)
            self.assertEqual(alert.strip(), f"Cannot reach the conductor at {host}: {platform}")
            self.assertEqual(d.path(), "/app/auth")

            d.run(CONDUCTOR, EMAIL)
            for field in ("#auth-email", "#auth-password"):
                d.s("POST", f"/element/{d.element('css selector', field)}/clear", {})
            d.type("#auth-email", EMAIL)
            d.type("#auth-password", "correct horse")
            d.click("css selector", "button[type=submit]")

            wait_for("the devices page", lambda: d.path() == "/app/devices")
            wait_for("the Users section of Acme Support", lambda: "Users" in d.text() and "Acme Support" in d.text())
            self.assertEqual(self.requests("POST /auth/login")[0]["body"], {"email": EMAIL, "password": "correct horse"})
            self.assertEqual(d.run_async(NATIVE_TOKEN), "e2e-token")
            self.assertEqual(d.run("return localStorage.getItem('pv-admin-active-org')"), "o1")
            self.assertNotIn("e2e-token", d.run("return JSON.stringify({ ...localStorage })"))

            d.click("xpath", "//button[contains(., 'Acme Support')]")
            d.click("xpath", "//*[@role='menuitem'][contains(., 'Beta Labs')]")
            wait_for("the Admin section of Beta Labs", lambda: "Audit log" in d.text())
            wait_for("the Users section to go", lambda: "Users" not in d.text())
            self.assertEqual(d.run("return localStorage.getItem('pv-admin-active-org')"), "o2")
            permission_loads = self.requests("GET /api/v1/orgs/o2/me/permissions")
            self.assertEqual([r["auth"] for r in permission_loads], ["Bearer e2e-token"])

            d.click("xpath", "//button[@aria-label='Sign out']")
            wait_for("the sign-in page again", lambda: d.path() == "/app/auth")
            self.assertEqual([r["auth"] for r in self.requests("POST /auth/logout")], ["Bearer e2e-token"])
            wait_for("the native side to forget the token", lambda: d.run_async(NATIVE_TOKEN) is None)
            self.assertIsNone(d.run("return localStorage.getItem('pv-admin-meta')"))
        finally:
            d.request("DELETE", f"/session/{d.session}")


if __name__ == "__main__":
    if VIEWER is None:
        sys.exit("usage: sign_in_test.py <pellwick-viewer>")
    unittest.main(verbosity=2)
