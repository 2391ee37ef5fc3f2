#!/usr/bin/python3
"""The real window shows a test host's video and sends input to it: a code session from the
connect-by-code page pairs with pv-test-peer, which sends a short H.264 clip made here with ffmpeg;
the page's canvas decodes it with the web view's WebCodecs and draws it, and a click and a key on
the canvas reach the test host. Run on a desktop of its own (shell_run_desktop.sh --watcher);
WebKitWebDriver drives the window (PV_AUTOMATION=1).

    session_video_test.py <path to pellwick-viewer> <path to pv-test-peer>
"""
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import unittest

from webdriver import DEADLINE, start_webdriver, wait_for

PEER = os.path.abspath(sys.argv.pop(2)) if len(sys.argv) > 2 else None
VIEWER = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None
CODE = "123456789"
PASSWORD = "pv-e2e-password"
WIDTH, HEIGHT = 320, 240





# The relay pick answered inside the page with the test relay (the page's only conductor call).
PAGE_SETUP = """
const [relayAddr, fingerprint] = arguments;
const realFetch = window.fetch.bind(window);
window.fetch = (input, init) => {
  const url = typeof input === 'string' ? input : input.url;
  if (new URL(url).pathname === '/api/v1/relays/pick') {
    const body = JSON.stringify({ relay_addr: relayAddr, relay: { tls_fingerprint: fingerprint } });
    return Promise.resolve(new Response(body, { status: 200, headers: { 'content-type': 'application/json' } }));
  }
  return realFetch(input, init);
};
"""

CANVAS_STATE = """
const c = document.querySelector('canvas');
if (!c) return null;
const px = c.getContext('2d').getImageData(c.width >> 1, c.height >> 1, 1, 1).data;
return { width: c.width, height: c.height, alpha: px[3] };
"""


def make_clip(path):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                    "-i", f"testsrc=size={WIDTH}x{HEIGHT}:rate=10", "-frames:v", "10", "-c:v", "libx264",
                    "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-x264-params", "aud=1:bframes=0",
                    "-f", "h264", path], check=True)


class SessionVideoTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        clip = os.path.join(self.tmp.name, "clip.h264")
        make_clip(clip)
        self.peer = subprocess.Popen([PEER, "--code", CODE, "--password", PASSWORD, "--direct", "none",
                                      "--video", clip],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = queue.Queue()
        info = {}
        while len(info) < 2:
            line = self.peer.stdout.readline()
            if not line:
                self.fail("pv-test-peer ended before printing its address")
            key, _, value = line.strip().partition("=")
            if key in ("relay_addr", "fingerprint"):
                info[key] = value
        self.relay_addr, self.fingerprint = info["relay_addr"], info["fingerprint"]
        self.reader = threading.Thread(target=self.read_peer, daemon=True)
        self.reader.start()
        self.inputs = []

        self.driver_process, self.driver = start_webdriver()

    def read_peer(self):
        for line in self.peer.stdout:
            self.lines.put(line)

    def tearDown(self):
        self.driver_process.terminate()
        self.driver_process.wait(timeout=DEADLINE)
        self.peer.terminate()
        self.peer.wait(timeout=DEADLINE)
        self.reader.join(timeout=DEADLINE)
        self.peer.stdout.close()
        self.tmp.cleanup()

    def host_inputs(self):
        """Every input event the test host has received so far."""
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                return self.inputs
            if line.startswith("{") and '"input"' in line:
                self.inputs.append(json.loads(line)["input"])

    def test_the_canvas_shows_the_host_video_and_sends_input(self):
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

            wait_for("the session view", lambda: "Anonymous session" in d.text())
            state = wait_for("a decoded picture on the canvas",
                             lambda: (lambda s: s if s and s["width"] == WIDTH else None)(d.run(CANVAS_STATE)))
            self.assertEqual((state["width"], state["height"]), (WIDTH, HEIGHT))
            self.assertEqual(state["alpha"], 255)
            self.assertNotIn("Decode error", d.text())

            canvas = d.element("canvas")
            d.s("POST", f"/element/{canvas}/click", {})
            # The press and the release are two sends: wait until the host has read both.
            buttons = wait_for("the click on the host", lambda: (lambda b: b if len(b) >= 2 else None)([
                e for e in self.host_inputs() if e.get("kind") == "MouseButton"]))
            self.assertEqual([(e["button"], e["pressed"]) for e in buttons[:2]], [("left", True), ("left", False)])
            for e in buttons[:2]:
                self.assertTrue(0.0 <= e["x"] <= 1.0 and 0.0 <= e["y"] <= 1.0, e)

            d.s("POST", "/actions", {"actions": [{"type": "key", "id": "kb", "actions": [
                {"type": "keyDown", "value": "q"}, {"type": "keyUp", "value": "q"}]}]})
            wait_for("the typed character on the host", lambda: [
                e for e in self.host_inputs() if e.get("kind") == "TypeChar" and e.get("text") == "q"])
        finally:
            d.request("DELETE", f"/session/{d.session}")


if __name__ == "__main__":
    if VIEWER is None or PEER is None:
        sys.exit("usage: session_video_test.py <pellwick-viewer> <pv-test-peer>")
    unittest.main(verbosity=2)
