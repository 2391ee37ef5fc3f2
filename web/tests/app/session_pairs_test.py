#!/usr/bin/python3
"""A session opened from the real window's connect-by-code page pairs with the loopback test relay
and host (pv-test-peer). Run on a desktop of its own (shell_run_desktop.sh --watcher); WebKitWebDriver drives
the window (PV_AUTOMATION=1).

    session_pairs_test.py <path to pellwick-viewer> <path to pv-test-peer>

The page's only conductor call here, the relay pick, is answered inside the page with the test
relay's address and fingerprint; everything after it is the application's own road: the session
store, the bridge, multi_open, the relay, pairing, and the events back to the page.
"""
import os
import subprocess
import sys
import unittest

from webdriver import DEADLINE, start_webdriver, wait_for

PEER = os.path.abspath(sys.argv.pop(2)) if len(sys.argv) > 2 else None
VIEWER = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None
CODE = "123456789"
PASSWORD = "pv-e2e-password"





# Installed in the page before the form is used: the relay pick answered with the test relay, and a
# record of the session events the native side emits.
PAGE_SETUP = """
const [relayAddr, fingerprint] = arguments;
const realFetch = window.fetch.bind(window);
window.__e2eRequests = [];
window.fetch = (input, init) => {
  const url = typeof input === 'string' ? input : input.url;
  window.__e2eRequests.push(url);
  if (new URL(url).pathname === '/api/v1/relays/pick') {
    const body = JSON.stringify({ relay_addr: relayAddr, relay: { tls_fingerprint: fingerprint } });
    return Promise.resolve(new Response(body, { status: 200, headers: { 'content-type': 'application/json' } }));
  }
  return realFetch(input, init);
};
window.__e2eEvents = [];
const pv = window.__PV_INTERNALS__;
for (const event of ['multi-session-lifecycle', 'multi-session-event', 'multi-host-info-event']) {
  const handler = pv.transformCallback((e) => window.__e2eEvents.push({ event, payload: e.payload }));
  pv.invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler });
}
"""


class SessionFromPageTest(unittest.TestCase):
    def setUp(self):
        self.peer = subprocess.Popen([PEER, "--code", CODE, "--password", PASSWORD, "--direct", "none"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        info = {}
        while len(info) < 2:
            line = self.peer.stdout.readline()
            if not line:
                self.fail("pv-test-peer ended before printing its address")
            key, _, value = line.strip().partition("=")
            if key in ("relay_addr", "fingerprint"):
                info[key] = value
        self.relay_addr, self.fingerprint = info["relay_addr"], info["fingerprint"]

        self.driver_process, self.driver = start_webdriver()

    def tearDown(self):
        self.driver_process.terminate()
        self.driver_process.wait(timeout=DEADLINE)
        self.peer.terminate()
        self.peer.wait(timeout=DEADLINE)
        self.peer.stdout.close()

    def events(self, name):
        return [e["payload"] for e in self.driver.run("return window.__e2eEvents") if e["event"] == name]

    def test_a_code_session_from_the_page_pairs_with_the_test_host(self):
        d = self.driver
        caps = {"capabilities": {"alwaysMatch": {"browserName": "pellwick-viewer",
                                                 "webkitgtk:browserOptions": {"binary": VIEWER, "args": []}}}}
        d.session = d.request("POST", "/session", caps)["value"]["sessionId"]
        try:
            wait_for("the page", lambda: d.s("GET", "/url").startswith("pv://localhost/"))
            d.s("POST", "/url", {"url": "pv://localhost/app/connect-by-code"})
            wait_for("the connect-by-code form", lambda: "Connect anonymously" in d.text())
            d.run(PAGE_SETUP, self.relay_addr, self.fingerprint)

            d.s("POST", f"/element/{d.element('#code')}/value", {"text": "123 456 789"})
            d.s("POST", f"/element/{d.element('#password')}/value", {"text": PASSWORD})
            d.s("POST", f"/element/{d.element('button[type=submit]')}/click", {})

            paired = wait_for("pairing", lambda: [e for e in self.events("multi-session-event")
                                                  if e.get("status") == "paired"])
            self.assertEqual(paired[0]["path"], "relay")
            session_id = paired[0]["session_id"]
            wait_for("the session view", lambda: "Anonymous session" in d.text())
            lifecycle = [e["status"] for e in self.events("multi-session-lifecycle") if e["session_id"] == session_id]
            self.assertIn("connected", lifecycle)
            self.assertNotIn("error", lifecycle)
            self.assertEqual([e["os"] for e in self.events("multi-host-info-event")][:1], ["Linux"])
            self.assertTrue(any(u.endswith("/api/v1/relays/pick") for u in d.run("return window.__e2eRequests")))

            d.s("POST", f"/element/{d.element('header button')}/click", {})
            wait_for("the session's end", lambda: self.events("multi-session-lifecycle")[-1]["status"] == "disconnected")
            wait_for("the form again", lambda: "Connect anonymously" in d.text())
        finally:
            d.request("DELETE", f"/session/{d.session}")


if __name__ == "__main__":
    if VIEWER is None or PEER is None:
        sys.exit("usage: session_pairs_test.py <pellwick-viewer> <pv-test-peer>")
    unittest.main(verbosity=2)
