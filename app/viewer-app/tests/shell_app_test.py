#!/usr/bin/python3
"""The real pellwick-viewer executable on a desktop of its own (run through shell_run_desktop.sh
--watcher): the tray menu over the StatusNotifier protocol with Quit ending the process with exit
code 0, and WebKitWebDriver driving the window (PV_AUTOMATION=1).

    shell_app_test.py <path to pellwick-viewer>
"""
import base64
import functools
import os
import struct
import subprocess
import sys
import unittest

from gi.repository import Gio, GLib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "web", "tests", "app"))
import webdriver  # noqa: E402
from webdriver import start_webdriver  # noqa: E402

VIEWER = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None
DEADLINE = 90.0  # a sanitized viewer starting on a loaded machine takes its time
wait_for = functools.partial(webdriver.wait_for, limit=DEADLINE)


def bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(name, path, iface, method, params, reply=None):
    return bus().call_sync(name, path, iface, method, params, reply, Gio.DBusCallFlags.NONE, 5000, None)


def prop(name, path, iface, key):
    return call(name, path, "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (iface, key))).unpack()[0]


def registered_items():
    try:
        return prop("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                    "RegisteredStatusNotifierItems")
    except GLib.Error:
        return []


def visible_windows(title):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title], capture_output=True, text=True)
    return out.stdout.split()


def start_viewer(extra_env=None):
    env = dict(os.environ)
    env.update(extra_env or {})
    return subprocess.Popen([VIEWER], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class TrayTest(unittest.TestCase):
    def test_a_left_click_toggles_the_window_the_menu_hides_shows_and_quit_ends_with_exit_code_0(self):
        viewer = start_viewer()
        try:
            item = wait_for("the tray item", lambda: registered_items())[0]
            owner, path = item.split("/", 1)
            path = "/" + path
            sni = "org.kde.StatusNotifierItem"
            self.assertEqual(prop(owner, path, sni, "Id"), "viewer-app-tray")
            self.assertEqual(prop(owner, path, sni, "Title"), "Pellwick Viewer")
            self.assertEqual(prop(owner, path, sni, "ToolTip")[2], "Pellwick Viewer")
            menu = prop(owner, path, sni, "Menu")
            layout = call(owner, menu, "com.canonical.dbusmenu", "GetLayout",
                          GLib.Variant("(iias)", (0, -1, []))).unpack()
            entries = {child[1]["label"]: child[0] for child in layout[1][2] if child[1].get("visible", True)}
            self.assertEqual(list(entries), ["Show", "Hide", "Quit Pellwick Viewer"])
            wait_for("the window", lambda: visible_windows("^Pellwick Viewer$"))

            def click(label):
                call(owner, menu, "com.canonical.dbusmenu", "Event",
                     GLib.Variant("(isvu)", (entries[label], "clicked", GLib.Variant("s", ""), 0)))

            # A left click on the icon, as the panel reports it, toggles the window.
            def activate():
                call(owner, path, sni, "Activate", GLib.Variant("(ii)", (0, 0)))

            activate()
            wait_for("a left click to hide the window", lambda: not visible_windows("^Pellwick Viewer$"))
            activate()
            wait_for("a left click to show the window", lambda: visible_windows("^Pellwick Viewer$"))

            click("Hide")
            wait_for("the window to hide", lambda: not visible_windows("^Pellwick Viewer$"))
            click("Show")
            wait_for("the window to come back", lambda: visible_windows("^Pellwick Viewer$"))
            self.assertIsNone(viewer.poll())
            click("Quit Pellwick Viewer")
            self.assertEqual(viewer.wait(timeout=DEADLINE), 0)
        finally:
            if viewer.poll() is None:
                viewer.kill()
                viewer.wait()


class WebDriverTest(unittest.TestCase):
    def setUp(self):
        # WebDriver's screenshots come from the compositor: it must be on for this test (the viewer
        # turns it off where GL is the software rasteriser, as under Xvfb).
        env = dict(os.environ, PV_AUTOMATION="1", PV_WEB_COMPOSITING="on")
        env.pop("WEBKIT_DISABLE_COMPOSITING_MODE", None)
        self.driver_process, self.driver = start_webdriver(env)

    def tearDown(self):
        self.driver_process.terminate()
        self.driver_process.wait(timeout=DEADLINE)

    def invoke(self, session, cmd, args=None):
        script = ("const done = arguments[arguments.length - 1];"
                  "window.__PV_INTERNALS__.invoke(arguments[0], arguments[1])"
                  ".then((v) => done({ok: v}), (e) => done({err: e}));")
        return self.driver.request("POST", f"/session/{session}/execute/async",
                                   {"script": script, "args": [cmd, args or {}]})["value"]

    def test_webdriver_drives_the_real_window(self):
        caps = {"capabilities": {"alwaysMatch": {"browserName": "pellwick-viewer",
                                                 "webkitgtk:browserOptions": {"binary": VIEWER, "args": []}}}}
        session = self.driver.request("POST", "/session", caps)["value"]["sessionId"]
        try:
            wait_for("the page", lambda: self.driver.request("GET", f"/session/{session}/url")["value"]
                     .startswith("pv://localhost/"))
            wait_for("the bridge", lambda: self.driver.request(
                "POST", f"/session/{session}/execute/sync",
                {"script": "return typeof window.__PV_INTERNALS__", "args": []})["value"] == "object")

            info = self.invoke(session, "native_ws_info")["ok"]
            self.assertGreater(info["port"], 0)
            self.assertEqual(len(info["token"]), 36)
            self.assertEqual(self.invoke(session, "plugin:window|minimize"),
                             {"err": "Command plugin:window|minimize not allowed by ACL"})
            self.assertEqual(self.invoke(session, "plugin:app|version"), {"ok": "0.7.1"})
            self.assertEqual(self.invoke(session, "multi_list"), {"ok": []})

            shot = base64.b64decode(self.driver.request("GET", f"/session/{session}/screenshot")["value"])
            self.assertEqual(shot[:8], b"\x89PNG\r\n\x1a\n")
            width, height = struct.unpack(">II", shot[16:24])
            self.assertEqual((width, height), (1280, 800))
        finally:
            self.driver.request("DELETE", f"/session/{session}")


if __name__ == "__main__":
    if VIEWER is None:
        sys.exit("usage: shell_app_test.py <pellwick-viewer>")
    unittest.main(verbosity=2)
