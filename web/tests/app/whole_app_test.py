#!/usr/bin/python3
"""The whole application as a user lives it, in one start-up of the real window on a desktop of its
own (shell_run_desktop.sh --watcher), driven by WebKitWebDriver (PV_AUTOMATION=1):

  sign in and the devices list; a device's session by conductor ticket showing the test host's
  pattern through WebCodecs (checked in a screenshot of the desktop), pointer and keys reaching the
  host in order, the host's cursor and lock notice, clipboard text and a picture both ways between
  the desktop (xclip) and the host, a file uploaded and one downloaded through the transfer dialog
  (its two panes, this computer and the host, need no save or open dialog), a host folder moved
  here whose hidden file stays on the host with the folder (checked in the host's tree), a chain of
  host folders deeper than the host's recursive listing goes moved here with its deepest file kept on
  the host, the relay cut ("Reconnecting…" with its countdown, then the video again) and the session
  ended; a session whose
  policy forbids file transfer and the clipboard (the Files button disabled with its policy tooltip,
  "Clipboard sync off", the core refusing, nothing crossing); a session by code with WebCodecs taken
  away, showing the same pattern through the native frame server and taking a file list from the
  host's clipboard (the plain name downloaded, unsafe names refused); closing
  the window hides it, the tray's Show brings it back and Quit ends the viewer with exit code 0.

    whole_app_test.py <path to pellwick-viewer> <path to pv-test-peer>

pv-test-peer plays the relay, the host and (with --ticket) the conductor the native side asks for
the ticket; the front end's own conductor calls are answered inside the page. A failed step leaves
a screenshot of the desktop, whole_app-<step>.png, in the working folder.
"""
import base64
import ctypes
import json
import os
import queue
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from gi.repository import Gio, GLib

from webdriver import DEADLINE, start_webdriver
from webdriver import wait_for as wait_for_plain

PEER = os.path.abspath(sys.argv.pop(2)) if len(sys.argv) > 2 else None
VIEWER = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None
CODE = "123456789"
PASSWORD = "pv-e2e-password"
TICKET = "e2e-ticket-1"
EMAIL = "ann.smith@example.com"
TITLE = "^Pellwick Viewer$"
SCREEN = (1280, 800)

# The test pattern: four flat quadrants, so a screenshot can check each one's colour after the
# H.264 (and, for the fallback, the JPEG) round trip.
QUADRANTS = {"top left": (255, 0, 0), "top right": (0, 255, 0), "bottom left": (0, 0, 255),
             "bottom right": (255, 255, 255)}
PATTERN_SIZE = (320, 240)

# Installed once the sign-in page is up: the conductor answered inside the page, and a record of
# the session events the native side sends the page.
PAGE_SETUP = """
const [email, relayAddr, fingerprint] = arguments;
const user = { id: '5a7c2e19-8d34-4f61-b0e2-7c9a1d3f4b55', email, email_verified: true, display_name: 'Ann Smith', phone: null, avatar_url: null,
               totp_enabled: false, can_create_org: true };
const device = { id: '6d1f4a80-2b7e-4e8e-8f0a-3c9d5b7e1c22', display_name: 'Test host', public_id: '111222333', is_online: true, in_session: false,
                 platform: 'linux', host_version: '1.0.0', group_memberships: [] };
const org = '0b9e3d52-54c1-4c39-9a55-4f7c1e0f2a11';
const answers = {
  'POST /auth/login': () => ({ token: 'e2e-token', user, expires_at: new Date(Date.now() + 86400000).toISOString() }),
  'GET /api/v1/orgs': () => [{ id: org, name: 'Acme Support' }],
  [`GET /api/v1/orgs/${org}/me/permissions`]: () => ({ permissions: [] }),
  [`GET /api/v1/orgs/${org}/devices`]: () => [device],
  [`GET /api/v1/orgs/${org}/device-groups`]: () => [],
  [`GET /api/v1/orgs/${org}/policies`]: () => [],
  'POST /api/v1/relays/pick': () => ({ relay_addr: relayAddr, relay: { tls_fingerprint: fingerprint } }),
  'GET /api/v1/relays/pick': () => ({ relay_addr: relayAddr, relay: { tls_fingerprint: fingerprint } })
};
const realFetch = window.fetch.bind(window);
window.__e2eRequests = [];
window.fetch = (input, init = {}) => {
  const url = new URL(typeof input === 'string' ? input : input.url);
  const key = `${init.method || (typeof input === 'string' ? 'GET' : input.method)} ${url.pathname}`;
  window.__e2eRequests.push(key);
  const answer = answers[key];
  if (!answer) return realFetch(input, init);
  return Promise.resolve(new Response(JSON.stringify(answer()),
                                      { status: 200, headers: { 'content-type': 'application/json' } }));
};
window.__e2eEvents = [];
const pv = window.__PV_INTERNALS__;
for (const event of ['multi-session-lifecycle', 'multi-session-event', 'multi-cursor-position-event']) {
  const handler = pv.transformCallback((e) => window.__e2eEvents.push({ event, payload: e.payload }));
  pv.invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler });
}
"""

INVOKE = """
const done = arguments[arguments.length - 1];
window.__PV_INTERNALS__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v }), (e) => done({ err: String(e) }));
"""

# A client-side move, as a link in the page would make it (a page load would start the front end over).
FOLLOW_LINK = """
const a = document.createElement('a');
a.href = arguments[0];
document.body.appendChild(a);
a.click();
a.remove();
"""

CANVAS_RECT = """
const c = document.querySelector('canvas');
if (!c || c.width === 0) return null;
const r = c.getBoundingClientRect();
return { left: r.left, top: r.top, width: r.width, height: r.height, bitmap: [c.width, c.height],
         cursor: c.style.cursor };
"""

CLEAR_CANVAS = """
const c = document.querySelector('canvas');
const ctx = c.getContext('2d');
ctx.fillStyle = '#000';
ctx.fillRect(0, 0, c.width, c.height);
"""


def wait_for(what, predicate, limit=DEADLINE):
    """As webdriver.wait_for; a failure also tells what the page shows."""
    try:
        return wait_for_plain(what, predicate, limit)
    except AssertionError:
        try:
            shown = WholeApplicationTest.driver.text()[:400]
        except Exception:  # the window may be gone; the wait's own failure says enough
            raise AssertionError(f"timed out waiting for {what}") from None
        raise AssertionError(f"timed out waiting for {what}; the page shows {shown!r}") from None


def make_pattern_clip(path, frames=10):
    w, h = PATTERN_SIZE[0] // 2, PATTERN_SIZE[1] // 2
    sources = ";".join(f"color=c=0x{r:02X}{g:02X}{b:02X}:s={w}x{h}:r=10[q{i}]"
                       for i, (r, g, b) in enumerate(QUADRANTS.values()))
    graph = f"{sources};[q0][q1]hstack[top];[q2][q3]hstack[bottom];[top][bottom]vstack[out]"
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-filter_complex", graph, "-map", "[out]",
                    "-frames:v", str(frames), "-c:v", "libx264", "-profile:v", "baseline", "-pix_fmt", "yuv420p",
                    "-x264-params", "aud=1:bframes=0", "-f", "h264", path], check=True)


def make_png(path, colour, size):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                    "-i", f"color=c={colour}:s={size[0]}x{size[1]}", "-frames:v", "1", "-y", path], check=True)


def png_pixels(png):
    """Width, height and RGBA bytes of a PNG, as ImageMagick reads it."""
    size = subprocess.run(["convert", "png:-", "-format", "%w %h", "info:"], input=png, capture_output=True,
                          check=True).stdout.split()
    rgba = subprocess.run(["convert", "png:-", "-depth", "8", "rgba:-"], input=png, capture_output=True,
                          check=True).stdout
    return int(size[0]), int(size[1]), rgba


def desktop_rgb():
    out = subprocess.run(["import", "-window", "root", "-depth", "8", "rgb:-"], capture_output=True, check=True)
    return out.stdout


def window_origin():
    """Where the viewer's window sits on the screen (there is no window manager to move it)."""
    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", TITLE], capture_output=True,
                         text=True).stdout.split()
    if not ids:
        return None
    info = subprocess.run(["xwininfo", "-id", ids[0]], capture_output=True, text=True).stdout
    fields = dict(line.strip().split(":", 1) for line in info.splitlines() if ":" in line)
    return int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"])


def close_window(title):
    """Asks the window to close as a window manager's close button does (WM_DELETE_WINDOW)."""
    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title], capture_output=True,
                         text=True).stdout.split()
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    display = x11.XOpenDisplay(None)
    try:
        for wid in ids:
            ev = Event()
            ev.xclient.type = 33  # ClientMessage
            ev.xclient.window = int(wid)
            ev.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
            ev.xclient.format = 32
            ev.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
            ev.xclient.data[1] = 0  # CurrentTime
            x11.XSendEvent(display, int(wid), 0, 0, ctypes.byref(ev))
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)
    return ids


def visible_windows(title):
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title], capture_output=True,
                          text=True).stdout.split()


def dbus_call(name, path, iface, method, params):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    return bus.call_sync(name, path, iface, method, params, None, Gio.DBusCallFlags.NONE, 5000, None)


def tray_menu():
    """The tray item's owner, menu path and its entries by label."""
    watcher = "org.kde.StatusNotifierWatcher"

    def items():
        try:
            return dbus_call(watcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                             GLib.Variant("(ss)", (watcher, "RegisteredStatusNotifierItems"))).unpack()[0]
        except GLib.Error:
            return []

    owner, _, path = wait_for("the tray item", items)[0].partition("/")
    menu = dbus_call(owner, "/" + path, "org.freedesktop.DBus.Properties", "Get",
                     GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu"))).unpack()[0]
    layout = dbus_call(owner, menu, "com.canonical.dbusmenu", "GetLayout",
                       GLib.Variant("(iias)", (0, -1, []))).unpack()
    return owner, menu, {child[1]["label"]: child[0] for child in layout[1][2]}


def clipboard_diagnostics():
    """The clipboard file-list sync's lines in the viewer's log."""
    for root in (os.environ["HOME"], os.environ.get("TMPDIR", "/tmp")):
        for folder, _, names in os.walk(root):
            if "viewer.log" in names:
                with open(os.path.join(folder, "viewer.log"), encoding="utf-8", errors="replace") as f:
                    return [line.strip()[-200:] for line in f if "clipboardFiles" in line][-12:]
    return ["no viewer.log"]


def close_to(actual, expected, tolerance=48):
    return all(abs(a - e) <= tolerance for a, e in zip(actual, expected))


class Peer:
    """pv-test-peer with its output read on a thread: host inputs in arrival order, commands in."""

    def __init__(self, args):
        self.process = subprocess.Popen([PEER, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        self.info = {}
        while not {"relay_addr", "fingerprint", "conductor_url"} <= self.info.keys():
            line = self.process.stdout.readline()
            if not line:
                raise AssertionError("pv-test-peer ended before printing its addresses")
            key, _, value = line.strip().partition("=")
            self.info[key] = value
        self.lines = queue.Queue()
        self.inputs = []
        self.file_messages = []
        self.host_files = {}
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line)

    def host_inputs(self):
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                return self.inputs
            if line.startswith("host_file="):
                path, _, content = line[len("host_file="):].strip().partition(" ")
                self.host_files[path] = None if content == "missing" else base64.b64decode(content)
            record = json.loads(line) if line.startswith("{") else {}
            if "input" in record:
                self.inputs.append(record["input"])
            if "file_message" in record:
                self.file_messages.append(record["file_message"])

    def host_file(self, path):
        """The bytes of a file in the test host's file tree (None when it has none)."""
        self.host_files.pop(path, "absent")
        self.command(f"file-bytes {path}")
        wait_for_plain(f"the host's answer for {path}", lambda: self.host_inputs() is not None and path in self.host_files)
        return self.host_files[path]

    def host_file_messages(self, kind):
        self.host_inputs()
        return [m for m in self.file_messages if m.get("kind") == kind]

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def stop(self):
        self.process.stdin.close()
        self.process.terminate()
        self.process.wait(timeout=DEADLINE)
        self.reader.join(timeout=DEADLINE)
        self.process.stdout.close()


class WholeApplicationTest(unittest.TestCase):
    """The steps run in their numbered order against one viewer; each needs the ones before it."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        clip = os.path.join(cls.tmp.name, "pattern.h264")
        make_pattern_clip(clip)
        cls.peer = Peer(["--code", CODE, "--password", PASSWORD, "--direct", "none", "--video", clip,
                         "--ticket", TICKET])
        # The viewer runs under a small wrapper so its exit code can be read once it ends.
        cls.exit_file = os.path.join(cls.tmp.name, "viewer.exit")
        cls.wrapper = os.path.join(cls.tmp.name, "viewer.sh")
        with open(cls.wrapper, "w") as f:
            f.write(f"""#!/bin/bash
"{VIEWER}" "$@" &
child=$!
trap 'kill -TERM "$child" 2>/dev/null' TERM INT HUP
while :; do wait "$child"; rc=$?; kill -0 "$child" 2>/dev/null || break; done
echo "$rc" > "{cls.exit_file}"
exit "$rc"
""")
        os.chmod(cls.wrapper, 0o755)
        cls.driver_process, cls.driver = start_webdriver()
        d = cls.driver
        caps = {"capabilities": {"alwaysMatch": {"browserName": "pellwick-viewer", "webkitgtk:browserOptions": {
            "binary": cls.wrapper, "args": ["--conductor", cls.peer.info["conductor_url"]]}}}}
        d.session = d.request("POST", "/session", caps)["value"]["sessionId"]
        cls.ticket_session = None

    @classmethod
    def tearDownClass(cls):
        try:
            cls.driver.request("DELETE", f"/session/{cls.driver.session}", timeout=10)
        except (OSError, AssertionError):
            pass  # the viewer has quit already
        cls.driver_process.terminate()
        cls.driver_process.wait(timeout=DEADLINE)
        cls.peer.stop()
        cls.tmp.cleanup()

    def tearDown(self):
        result = self._outcome.result
        if any(test is self for test, _ in result.errors + result.failures):
            name = self.id().rsplit(".", 1)[-1]
            subprocess.run(["import", "-window", "root", os.path.join(os.getcwd(), f"whole_app-{name}.png")],
                           check=False)

    # ---- helpers ----

    def invoke(self, cmd, args=None):
        return self.driver.run_async(INVOKE, cmd, args or {})

    def events(self, name):
        return [e["payload"] for e in self.driver.run("return window.__e2eEvents") if e["event"] == name]

    def lifecycle(self, session_id):
        return [e["status"] for e in self.events("multi-session-lifecycle") if e["session_id"] == session_id]

    def wait_for_pattern(self, what):
        """The four quadrants of the test pattern at the canvas's place in a desktop screenshot."""
        def seen():
            rect = self.driver.run(CANVAS_RECT)
            origin = window_origin()
            if not rect or rect["width"] < 40 or origin is None:
                return None
            pixels = desktop_rgb()
            found = {}
            for name, (fx, fy) in {"top left": (0.25, 0.25), "top right": (0.75, 0.25),
                                   "bottom left": (0.25, 0.75), "bottom right": (0.75, 0.75)}.items():
                x = origin[0] + int(rect["left"] + rect["width"] * fx)
                y = origin[1] + int(rect["top"] + rect["height"] * fy)
                i = (y * SCREEN[0] + x) * 3
                found[name] = tuple(pixels[i:i + 3])
            return found if all(close_to(found[n], QUADRANTS[n]) for n in QUADRANTS) else None

        return wait_for(what, seen)

    def host_events(self, kinds):
        return [e for e in self.peer.host_inputs() if e.get("kind") in kinds]

    # ---- the steps ----

    def test_1_sign_in_and_the_devices_list(self):
        d = self.driver
        wait_for("the page", lambda: d.s("GET", "/url").startswith("pv://localhost/"))
        wait_for("the sign-in page", lambda: d.path() == "/app/auth" and "Create account" in d.text())
        # The front end runs whole under the shell's content-security policy: what follows needs
        # nothing it refuses, while the page's own eval is refused.
        self.assertEqual(d.run("try { eval('1'); return 'ran'; } catch (e) { return e.name; }"), "EvalError")
        d.run(PAGE_SETUP, EMAIL, self.peer.info["relay_addr"], self.peer.info["fingerprint"])
        d.type("#auth-email", EMAIL)
        d.type("#auth-password", "correct horse")
        d.click("css selector", "button[type=submit]")
        wait_for("the devices page", lambda: d.path() == "/app/devices")
        wait_for("the device in the list", lambda: "Test host" in d.text())
        self.assertIn("GET /api/v1/orgs/0b9e3d52-54c1-4c39-9a55-4f7c1e0f2a11/devices", d.run("return window.__e2eRequests"))

    def test_2_a_device_session_by_ticket_shows_the_pattern_through_webcodecs(self):
        d = self.driver
        self.assertEqual(d.run("return typeof VideoDecoder"), "function")
        d.click("xpath", "//*[contains(text(), 'Test host')]/ancestor::*[.//button[normalize-space()='Connect']][1]"
                         "//button[normalize-space()='Connect']")
        paired = wait_for("pairing", lambda: [e for e in self.events("multi-session-event")
                                              if e.get("status") == "paired"])
        cls = type(self)
        cls.ticket_session = paired[0]["session_id"]
        self.assertEqual(paired[0]["path"], "relay")
        wait_for("connected", lambda: "connected" in self.lifecycle(cls.ticket_session))
        wait_for("the sessions page with the canvas", lambda: d.path() == "/app/sessions" and d.run(CANVAS_RECT))
        self.wait_for_pattern("the test pattern through WebCodecs")
        self.assertEqual(d.run(CANVAS_RECT)["bitmap"], list(PATTERN_SIZE))
        # A decoder error may show for a moment on a slow machine (deltas that came while the decoder
        # was being set up are dropped); the next keyframe must clear it.
        wait_for("no decode error left", lambda: "Decode error" not in d.text())

    def test_3_pointer_and_keys_reach_the_host_in_order(self):
        d = self.driver
        canvas = d.element("canvas")
        d.s("POST", f"/element/{canvas}/click", {})
        keys = [{"type": t, "value": k} for k in "abc" for t in ("keyDown", "keyUp")]
        d.s("POST", "/actions", {"actions": [{"type": "key", "id": "kb", "actions": keys}]})
        kinds = ("MouseButton", "TypeChar")
        wait_for("the click and three characters on the host",
                 lambda: len([e for e in self.host_events(kinds) if e["kind"] == "TypeChar"]) >= 3)
        seen = [(e["kind"], e.get("button"), e.get("pressed"), e.get("text")) for e in self.host_events(kinds)]
        self.assertEqual(seen[:5], [("MouseButton", "left", True, None), ("MouseButton", "left", False, None),
                                    ("TypeChar", None, None, "a"), ("TypeChar", None, None, "b"),
                                    ("TypeChar", None, None, "c")])
        moves = [e for e in self.peer.host_inputs() if e.get("kind") == "MouseMove"]
        for e in moves:
            self.assertTrue(0.0 <= e["x"] <= 1.0 and 0.0 <= e["y"] <= 1.0, e)

    def test_4_the_hosts_cursor_and_lock_notice_show(self):
        d = self.driver
        self.peer.command("cursor-shape 4")
        wait_for("the host's crosshair on the canvas", lambda: d.run(CANVAS_RECT)["cursor"] == "crosshair")
        self.peer.command("cursor-position 0.25 0.75")
        position = wait_for("the host's cursor position", lambda: self.events("multi-cursor-position-event"))
        self.assertEqual((position[-1]["x"], position[-1]["y"], position[-1]["session_id"]),
                         (0.25, 0.75, self.ticket_session))
        self.peer.command("lock 1")
        wait_for("the lock notice", lambda: "Host is locked" in d.text())
        self.peer.command("lock 0")
        wait_for("the lock notice to go", lambda: "Host is locked" not in d.text())

    def test_5_clipboard_text_and_a_picture_both_ways(self):
        # Desktop to host.
        subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=b"from the desktop \xc3\xa9", check=True)
        wait_for("the desktop's text on the host", lambda: [
            e for e in self.host_events(("ClipboardText",)) if e["text"] == "from the desktop \u00e9"])
        local_png = os.path.join(self.tmp.name, "local.png")
        make_png(local_png, "0x3366CC", (7, 5))
        subprocess.run(["xclip", "-selection", "clipboard", "-t", "image/png", "-i", local_png], check=True)
        images = wait_for("the desktop's picture on the host", lambda: self.peer.host_file_messages("ClipboardImage"))
        png = images[-1]["png"]
        sent = bytes(png) if isinstance(png, list) else base64.b64decode(png)
        with open(local_png, "rb") as f:
            self.assertEqual(png_pixels(sent), png_pixels(f.read()))

        # Host to desktop.
        self.peer.command("clipboard-text from the host \u00fc")

        def desktop_clipboard(target):
            out = subprocess.run(["xclip", "-selection", "clipboard", "-t", target, "-o"], capture_output=True)
            return out.stdout if out.returncode == 0 else b""

        wait_for("the host's text on the desktop",
                 lambda: desktop_clipboard("UTF8_STRING") == "from the host \u00fc".encode())
        host_png = os.path.join(self.tmp.name, "host.png")
        make_png(host_png, "0xCC6633", (9, 4))
        self.peer.command(f"clipboard-image {host_png}")
        with open(host_png, "rb") as f:
            expected = png_pixels(f.read())
        wait_for("the host's picture on the desktop", lambda: (lambda png: png and png_pixels(png) == expected)(
            desktop_clipboard("image/png")))

    def test_6_a_file_uploaded_and_one_downloaded_through_the_transfer_dialog(self):
        d = self.driver
        home = os.environ["HOME"]
        upload = os.urandom(300_000)  # several upload chunks
        with open(os.path.join(home, "upload.bin"), "wb") as f:
            f.write(upload)
        # A single chain of folders one deeper than the test host's recursive listing goes (64
        # levels), with a file at its foot: the listing leaves that folder and the file out unsaid.
        chain = "/".join(f"d{i}" for i in range(1, 66))
        deep = f"/home/test/chain/{chain}/deep.txt"
        for path, content in (("/home/test/proj/a.txt", b"moved\n"), ("/home/test/proj/.secret", b"stays\n"),
                              ("/home/test/chain/top.txt", b"top\n"), (deep, b"deep\n")):
            self.peer.command(f"file-put {path} {base64.b64encode(content).decode()}")
        d.click("xpath", "//button[normalize-space()='Files']")
        wait_for("the transfer dialog with both sides", lambda: "File transfer" in d.text() and "upload.bin" in d.text()
                 and "readme.txt" in d.text() and "proj" in d.text())
        panes = d.run("return [...document.querySelectorAll('[data-file-pane]')].map((p) => p.innerText)")
        self.assertEqual(len(panes), 2)
        local = 1 if "upload.bin" in panes[0] else 2
        host = 3 - local
        self.assertIn("readme.txt", panes[host - 1])

        def send(pane, name):
            d.click("xpath", f"(//*[@data-file-pane])[{pane}]//tr[.//span[normalize-space()='{name}']]/td[1]")
            d.click("xpath", f"(//*[@data-file-pane])[{pane}]"
                             "//button[@title='Send the selected item to the other pane']")

        send(local, "upload.bin")
        wait_for("the upload's bytes on the host", lambda: self.peer.host_file("/home/test/upload.bin") == upload)
        send(host, "readme.txt")
        downloaded = os.path.join(home, "readme.txt")

        def local_bytes(path):
            if not os.path.exists(path):
                return None
            with open(path, "rb") as f:
                return f.read()

        wait_for("the download's bytes here", lambda: local_bytes(downloaded) == b"served by pv-test-peer\n")

        # Cut and paste of the host folder "proj": the copy leaves its hidden file out, so the host
        # keeps the folder with that file and gives up only the file that was copied.
        d.click("xpath", f"(//*[@data-file-pane])[{host}]//tr[.//span[normalize-space()='proj']]/td[1]")
        d.send_keys("xpath", f"(//*[@data-file-pane])[{host}]//div[@tabindex='0'][.//table]", "\ue009x")
        d.click("xpath", f"(//*[@data-file-pane])[{local}]//tr[.//span[normalize-space()='upload.bin']]/td[1]")
        d.send_keys("xpath", f"(//*[@data-file-pane])[{local}]//div[@tabindex='0'][.//table]", "\ue009v")
        wait_for("the moved file here", lambda: local_bytes(os.path.join(home, "proj", "a.txt")) == b"moved\n")
        wait_for("what the move kept", lambda: "were not moved: .secret (hidden, not copied)" in d.text())
        wait_for("the copied file gone from the host", lambda: self.peer.host_file("/home/test/proj/a.txt") is None)
        self.assertEqual(self.peer.host_file("/home/test/proj/.secret"), b"stays\n")
        self.assertFalse(os.path.exists(os.path.join(home, "proj", ".secret")))

        # Cut and paste of "chain": every folder the copy made is read again on its own before
        # anything goes, so the file below the listing's depth stays on the host with its folders.
        d.click("xpath", f"(//*[@data-file-pane])[{host}]//tr[.//span[normalize-space()='chain']]/td[1]")
        d.send_keys("xpath", f"(//*[@data-file-pane])[{host}]//div[@tabindex='0'][.//table]", "\ue009x")
        d.click("xpath", f"(//*[@data-file-pane])[{local}]//tr[.//span[normalize-space()='upload.bin']]/td[1]")
        d.send_keys("xpath", f"(//*[@data-file-pane])[{local}]//div[@tabindex='0'][.//table]", "\ue009v")
        wait_for("the chain's top file here", lambda: local_bytes(os.path.join(home, "chain", "top.txt")) == b"top\n")
        wait_for("what the chain's move kept", lambda: f"were not moved: {chain} (not copied)" in d.text())
        wait_for("the chain's top file gone from the host", lambda: self.peer.host_file("/home/test/chain/top.txt") is None)
        self.assertEqual(self.peer.host_file(deep), b"deep\n")
        self.assertTrue(os.path.isdir(os.path.join(home, "chain", *chain.split("/")[:64])))
        self.assertFalse(os.path.exists(os.path.join(home, "chain", *chain.split("/"))))
        d.click("xpath", "//button[span[contains(@class, 'sr-only') and normalize-space()='Close']]")
        wait_for("the dialog to close", lambda: not d.find("css selector", "[data-file-pane]"))

    def test_7_a_relay_cut_shows_reconnecting_then_the_video_again_and_the_session_closes(self):
        d = self.driver
        self.peer.command("cut-relay")
        wait_for("Reconnecting… with its countdown",
                 lambda: "Reconnecting…" in d.text() and "Giving up in" in d.text())
        d.run(CLEAR_CANVAS)
        wait_for("the reconnection", lambda: "Reconnecting…" not in d.text())
        self.wait_for_pattern("the video again after the relay cut")
        statuses = [(e["status"], e.get("reconnect_remaining_secs")) for e in self.events("multi-session-event")
                    if e["session_id"] == self.ticket_session]
        cut = next(i for i, (status, _) in enumerate(statuses) if status == "reconnecting")
        self.assertGreater(statuses[cut][1], 0)
        self.assertIn("paired", [status for status, _ in statuses[cut:]])

        d.click("xpath", "//button[normalize-space()='End session']")
        wait_for("the end of the ticket session", lambda: self.lifecycle(self.ticket_session)[-1] == "disconnected")
        self.assertEqual(self.invoke("multi_list"), {"ok": []})

    def test_7b_a_session_whose_policy_forbids_files_and_clipboard_offers_and_moves_neither(self):
        d = self.driver
        self.peer.command("policy allow_file_transfer=false allow_clipboard=false")
        d.run(FOLLOW_LINK, "/app/devices")
        wait_for("the device in the list", lambda: "Test host" in d.text())
        seen = len(self.events("multi-session-event"))
        d.click("xpath", "//*[contains(text(), 'Test host')]/ancestor::*[.//button[normalize-space()='Connect']][1]"
                         "//button[normalize-space()='Connect']")
        paired = wait_for("pairing under the policy", lambda: [e for e in self.events("multi-session-event")[seen:]
                                                               if e.get("status") == "paired"])
        sid = paired[0]["session_id"]
        connected = [e for e in self.events("multi-session-lifecycle")
                     if e["session_id"] == sid and e["status"] == "connected"]
        self.assertEqual(connected[0]["effective_policy"], {"allow_clipboard": False, "allow_file_transfer": False})
        wait_for("the sessions page", lambda: d.path() == "/app/sessions" and d.run(CANVAS_RECT))

        # The page offers neither.
        files = wait_for("the Files button disabled", lambda: d.run(
            "const b = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Files');"
            "return b && b.disabled ? b.title : null;"))
        self.assertEqual(files, "File transfer disabled by host policy — the administrator has turned file "
                                "transfer off for this device.")
        d.click("xpath", "//button[normalize-space()='View']")
        entry = wait_for("Clipboard sync off in the View menu", lambda: d.run(
            "const e = [...document.querySelectorAll('[role^=menuitem]')]"
            ".find((m) => m.textContent.includes('Clipboard sync off'));"
            "return e ? e.getAttribute('aria-disabled') : null;"))
        self.assertEqual(entry, "true")
        d.s("POST", "/actions", {"actions": [{"type": "key", "id": "esc", "actions": [
            {"type": "keyDown", "value": "\ue00c"}, {"type": "keyUp", "value": "\ue00c"}]}]})

        # And the core refuses what a page might still try; nothing moves either way.
        self.assertEqual(self.invoke("multi_file_op", {"sessionId": sid, "req": {"request_id": 1, "op": {
            "kind": "GetHomeDir"}}}), {"err": "file transfer not allowed by policy"})
        subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=b"kept on the desktop", check=True)
        self.peer.command("clipboard-text kept on the host")
        self.peer.command("lock 1")
        wait_for("the lock notice", lambda: "Host is locked" in d.text())
        self.peer.command("lock 0")
        # Three of the local watcher's ticks.
        time.sleep(1.5)
        self.assertEqual(subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True).stdout,
                         b"kept on the desktop")
        self.assertFalse([e for e in self.host_events(("ClipboardText",)) if e["text"] == "kept on the desktop"])

        d.click("xpath", "//button[normalize-space()='End session']")
        wait_for("the end of the session", lambda: self.lifecycle(sid)[-1] == "disconnected")
        self.peer.command("policy")

    def test_8_a_code_session_without_webcodecs_shows_the_pattern_through_the_native_fallback(self):
        d = self.driver
        d.run(FOLLOW_LINK, "/app/connect-by-code")
        wait_for("the connect-by-code form", lambda: "Connect anonymously" in d.text())
        # WebCodecs taken away, as in a web view without it: the canvas must find the native decoder.
        d.run("delete window.VideoDecoder")
        self.assertEqual(d.run("return typeof VideoDecoder"), "undefined")
        d.type("#code", "123 456 789")
        d.type("#password", PASSWORD)
        d.click("css selector", "button[type=submit]")
        wait_for("the session view", lambda: "Anonymous session" in d.text())
        self.wait_for_pattern("the test pattern through the native frame server")
        code_session = [e for e in self.events("multi-session-event") if e.get("status") == "paired"][-1]["session_id"]
        self.assertNotEqual(code_session, self.ticket_session)

        # A file list on the host's clipboard reaches this page too: the plain name is downloaded into
        # a paste folder of its own and put on the desktop's clipboard; unsafe names are refused.
        # The user's own temporary folder, which no one else can enter.
        private = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"pellwick-{os.geteuid()}")
        paste_root = os.path.join(private, "remote-clipboard")
        # The temporary folder outlives this desktop: folders of earlier runs may be there.
        earlier = set(os.listdir(paste_root)) if os.path.isdir(paste_root) else set()
        self.peer.command('clipboard-files [{"name":"copied.txt","path":"/home/test/copied.txt","size":19},'
                          '{"name":"../escaped.txt","path":"/home/test/copied.txt","size":19},'
                          '{"name":"..","path":"/home/test/copied.txt","size":19}]')

        def pasted():
            if not os.path.isdir(paste_root):
                return None
            for batch in set(os.listdir(paste_root)) - earlier:
                path = os.path.join(paste_root, batch, "copied.txt")
                if os.path.exists(path):
                    with open(path, "rb") as f:
                        if f.read() == b"copied on the host\n":
                            return os.path.join(paste_root, batch)
            return None

        batch = wait_for("the host's file in a paste folder", pasted)
        self.addCleanup(shutil.rmtree, batch, True)
        self.assertEqual(stat.S_IMODE(os.lstat(private).st_mode), 0o700)
        self.assertEqual(os.listdir(batch), ["copied.txt"])
        self.assertFalse(os.path.exists(os.path.join(paste_root, "escaped.txt")))
        try:
            wait_for("the copy on the desktop's clipboard", lambda: subprocess.run(
                ["xclip", "-selection", "clipboard", "-t", "text/uri-list", "-o"], capture_output=True).stdout
                == f"file://{batch}/copied.txt\r\n".encode())
        except AssertionError as e:
            raise AssertionError(f"{e}; the sync said: {clipboard_diagnostics()}") from None

        d.click("xpath", "//header//button[normalize-space()='Disconnect']")
        wait_for("the session's end", lambda: self.lifecycle(code_session)[-1] == "disconnected")
        wait_for("the form again", lambda: "Connect anonymously" in d.text())
        self.assertEqual(self.invoke("multi_list"), {"ok": []})

    def test_9_close_hides_the_window_show_brings_it_back_and_quit_exits_0(self):
        owner, menu, entries = tray_menu()
        self.assertTrue(visible_windows(TITLE))
        self.assertTrue(close_window(TITLE))
        wait_for("the window to hide", lambda: not visible_windows(TITLE))
        self.assertFalse(os.path.exists(self.exit_file), "closing the window ended the viewer")

        def click(label):
            dbus_call(owner, menu, "com.canonical.dbusmenu", "Event",
                      GLib.Variant("(isvu)", (entries[label], "clicked", GLib.Variant("s", ""), 0)))

        click("Show")
        wait_for("the window to come back", lambda: visible_windows(TITLE))
        self.assertEqual(self.driver.path(), "/app/connect-by-code")
        click("Quit Pellwick Viewer")
        def exit_code():
            if not os.path.exists(self.exit_file):
                return None
            with open(self.exit_file) as f:
                return f.read().strip()

        self.assertEqual(wait_for("the viewer's end", exit_code), "0")


if __name__ == "__main__":
    if VIEWER is None or PEER is None:
        sys.exit("usage: whole_app_test.py <pellwick-viewer> <pv-test-peer>")
    unittest.main(verbosity=2, failfast=True)
