#!/usr/bin/python3
"""The real pellwick-viewer on a machine whose WebKitGTK cannot be loaded: in a private mount
namespace libwebkit2gtk-4.1.so.0 is bound over by an empty file, so the web-view runtime guard
finds no runtime. Without a desktop it ends at once; on a desktop (run under xvfb-run) it asks
unless the installation is silent; either way it ends with exit code 1, downloads nothing and
writes its lines to viewer.log. Needs root for the mount namespace: skipped (exit code 77)
without it.

    viewer_runtime_guard_test.py <path to pellwick-viewer>
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

VIEWER = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None
DEADLINE = 90.0  # a sanitized process starting on a loaded machine takes its time
SKIP = 77
TARGET = "pellwick_webview2_guard::windows_impl"
REFUSAL = ("cannot install the web view runtime here: WebKitGTK 4.1 (package libwebkit2gtk-4.1-0) comes from the "
           "system's package manager, and a downloaded installer is never run unverified")


def webkit_library():
    """The file the dynamic loader opens for libwebkit2gtk-4.1.so.0."""
    ldconfig = shutil.which("ldconfig") or "/sbin/ldconfig"
    out = subprocess.run([ldconfig, "-p"], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        name, _, path = line.strip().partition(" => ")
        if name.startswith("libwebkit2gtk-4.1.so.0 ") and "x86-64" in name:
            return os.path.realpath(path)
    return None


def can_make_mount_namespace():
    return os.geteuid() == 0 and subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0


class ProxyWatch:
    """A loopback listener standing in as every proxy: any connection is a download attempt."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.server.settimeout(0.2)
        self.port = self.server.getsockname()[1]
        self.connections = 0
        self.stop = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stop:
            try:
                conn, _ = self.server.accept()
            except socket.timeout:
                continue
            self.connections += 1
            conn.close()

    def close(self):
        self.stop = True
        self.thread.join()
        self.server.close()


def visible_windows(name):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], capture_output=True, text=True)
    return out.stdout.split()


class RuntimeGuard(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pv-guard-")
        self.home = os.path.join(self.dir, "home")
        self.state = os.path.join(self.dir, "state")
        self.config = os.path.join(self.dir, "config")
        self.tmp = os.path.join(self.dir, "tmp")
        for d in (self.home, self.state, self.config, self.tmp):
            os.makedirs(d)
        self.empty = os.path.join(self.dir, "empty.so")
        open(self.empty, "wb").close()
        self.proxy = ProxyWatch()

    def tearDown(self):
        self.proxy.close()
        shutil.rmtree(self.dir)

    def silent(self, level):
        os.makedirs(os.path.join(self.config, "com.pellwick.viewer"))
        with open(os.path.join(self.config, "com.pellwick.viewer", "viewer.conf"), "w") as f:
            f.write(f"InstallUiLevel={level}\n")

    def start(self, desktop):
        env = dict(os.environ, HOME=self.home, XDG_STATE_HOME=self.state, XDG_CONFIG_HOME=self.config,
                   TMPDIR=self.tmp, NO_COLOR="1", PV_LOG="info")
        for proxy in ("http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
            env[proxy] = f"http://127.0.0.1:{self.proxy.port}"
        for name in ("LOCALAPPDATA", "NO_PROXY", "no_proxy") + (() if desktop else ("DISPLAY", "WAYLAND_DISPLAY")):
            env.pop(name, None)
        bind = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'
        return subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", bind, "sh", self.empty,
                                 webkit_library(), VIEWER], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def finish(self, viewer):
        try:
            out, err = viewer.communicate(timeout=DEADLINE)
        finally:
            if viewer.poll() is None:
                viewer.kill()
                viewer.wait()
        # What the viewer said, for every failure below to show (GTK's own complaints go only to
        # standard error).
        said = f"\nthe viewer ended with exit code {viewer.returncode}; its output:\n{err}{out}"
        log_file = os.path.join(self.state, "Pellwick", "viewer.log")
        self.assertTrue(os.path.exists(log_file), "no viewer.log" + said)
        with open(log_file) as f:
            log = f.read()
        # Every line after the start-up line is the guard's, in the file as on standard error.
        lines = [line.split(" ", 1)[1] for line in log.splitlines()]
        self.assertEqual(lines[0].split(" path=")[0], " INFO viewer_app_lib: viewer tracing also writes to file", said)
        self.assertIn(log, err)
        self.assertEqual(out, "")
        self.assertNotIn("running WebView2 bootstrapper", log)
        self.assertEqual(self.proxy.connections, 0, "a download was attempted")
        self.assertEqual(os.listdir(self.tmp), [], "an installer was written")
        self.assertFalse(os.path.exists(os.path.join(self.home, "Library")))
        self.said = said
        return viewer.returncode, [line.strip() for line in lines[1:]]

    def test_without_a_desktop_it_ends_with_exit_code_1_after_its_two_lines(self):
        code, lines = self.finish(self.start(desktop=False))
        self.assertEqual(code, 1, self.said)
        self.assertEqual(lines, [f"WARN {TARGET}: WebView2 runtime not detected silent=false",
                                 f"ERROR {TARGET}: WebView2 runtime missing and no interactive desktop; exiting"],
                         self.said)

    @unittest.skipUnless(os.environ.get("DISPLAY"), "needs a display (run under xvfb-run)")
    def test_silent_on_a_desktop_it_shows_no_dialog_and_refuses_before_downloading(self):
        self.silent(3)
        code, lines = self.finish(self.start(desktop=True))
        self.assertEqual(code, 1, self.said)
        self.assertEqual(lines, [f"WARN {TARGET}: WebView2 runtime not detected silent=true",
                                 f"ERROR {TARGET}: WebView2 auto-install failed error={REFUSAL}"], self.said)

    @unittest.skipUnless(os.environ.get("DISPLAY"), "needs a display (run under xvfb-run)")
    def test_on_a_desktop_it_asks_and_a_declined_dialog_ends_with_exit_code_1(self):
        viewer = self.start(desktop=True)
        windows, ended_first = [], False
        try:
            end = time.monotonic() + DEADLINE
            while not (windows := visible_windows("Pellwick — Component Required")) and time.monotonic() < end:
                if viewer.poll() is not None:
                    ended_first = True
                    break
                time.sleep(0.05)
            if windows:
                subprocess.run(["xdotool", "windowfocus", "--sync", windows[0], "key", "Escape"], check=True)
        finally:
            code, lines = self.finish(viewer)
        self.assertFalse(ended_first, "ended without asking" + self.said)
        self.assertTrue(windows, "no consent dialog" + self.said)
        self.assertEqual(code, 1, self.said)
        self.assertEqual(lines, [f"WARN {TARGET}: WebView2 runtime not detected silent=false",
                                 f"INFO {TARGET}: user declined WebView2 auto-install; exiting"], self.said)


if __name__ == "__main__":
    if VIEWER is None:
        sys.exit("usage: viewer_runtime_guard_test.py <pellwick-viewer>")
    if not can_make_mount_namespace():
        print("SKIP: making libwebkit2gtk-4.1.so.0 unloadable needs a private mount namespace (root and unshare -m)")
        sys.exit(SKIP)
    if webkit_library() is None:
        print("SKIP: libwebkit2gtk-4.1.so.0 is not installed")
        sys.exit(SKIP)
    unittest.main(verbosity=2)
