#!/usr/bin/python3
"""The viewer as `cmake --install` lays it out under a prefix of its own, started with its build
folder out of reach (as root, a private mount namespace puts an empty folder over it; in every case
the processes are checked to have mapped nothing from it): the page loads, a file written through
the bridge's binary path (the installed web-process module) arrives, the log lands in the state
folder under HOME and no Library folder appears. Run on a desktop of its own (shell_run_desktop.sh).

    viewer_install_test.py <cmake> <build folder>
"""
import configparser
import functools
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "web", "tests", "app"))
import webdriver  # noqa: E402
from webdriver import start_webdriver  # noqa: E402

DEADLINE = 90.0  # a sanitized viewer starting on a loaded machine takes its time
wait_for = functools.partial(webdriver.wait_for, limit=DEADLINE)
CMAKE = BUILD = PREFIX = None


def processes():
    """pid -> (parent pid, executable path or None, command line)."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().split(b"\0")[0].decode(errors="replace")
            try:
                exe = os.readlink(f"/proc/{entry}/exe")
            except OSError:
                exe = None
            found[int(entry)] = (ppid, exe, cmdline)
        except (OSError, IndexError, ValueError):
            continue
    return found


def mapped_files(pid):
    with open(f"/proc/{pid}/maps") as f:
        return {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}


class InstalledViewer(unittest.TestCase):
    def test_the_installed_viewer_runs_from_its_prefix(self):
        viewer = os.path.join(PREFIX, "bin", "pellwick-viewer")
        shell_module = glob.glob(os.path.join(PREFIX, "lib*", "**", "pellwick-viewer", "libpellwick-viewer-shell.so"),
                                 recursive=True)
        self.assertEqual(len(shell_module), 1, "the window shell's module")
        module_dir = os.path.dirname(shell_module[0])
        bridge_module = os.path.join(module_dir, "web-extensions", "libpellwick-viewer-bridge.so")
        self.assertTrue(os.path.isfile(bridge_module))
        self.assertEqual(os.listdir(os.path.dirname(bridge_module)), ["libpellwick-viewer-bridge.so"])

        desktop = configparser.ConfigParser(interpolation=None)
        desktop.optionxform = str
        desktop.read(os.path.join(PREFIX, "share", "applications", "com.pellwick.viewer.desktop"))
        entry = desktop["Desktop Entry"]
        self.assertEqual((entry["Type"], entry["Name"], entry["Exec"], entry["Icon"]),
                         ("Application", "Pellwick Viewer", "pellwick-viewer", "com.pellwick.viewer"))
        icons = os.path.join(PREFIX, "share", "icons", "hicolor")
        with open(os.path.join(icons, "256x256", "apps", "com.pellwick.viewer.png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        with open(os.path.join(icons, "scalable", "apps", "com.pellwick.viewer.svg")) as f:
            self.assertTrue(f.read().startswith("<svg"))

        home = os.environ["HOME"]
        env = dict(os.environ, PV_AUTOMATION="1")
        for name in ("LOCALAPPDATA", "XDG_STATE_HOME", "WEBKIT_DISABLE_COMPOSITING_MODE"):
            env.pop(name, None)
        driver_process, driver = start_webdriver(env)
        try:
            caps = {"capabilities": {"alwaysMatch": {"browserName": "pellwick-viewer",
                                                     "webkitgtk:browserOptions": {"binary": viewer, "args": []}}}}
            driver.session = driver.request("POST", "/session", caps)["value"]["sessionId"]
            try:
                wait_for("the page", lambda: driver.s("GET", "/url").startswith("pv://localhost/"))
                wait_for("the bridge", lambda: driver.run("return typeof window.__PV_INTERNALS__") == "object")

                target = os.path.join(home, "arrived.bin")
                script = ("const done = arguments[arguments.length - 1];"
                          "const bytes = new Uint8Array(70000);"
                          "for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 13 + 5) & 255;"
                          "window.__PV_INTERNALS__.invoke('plugin:fs|write_file', bytes, {headers: {path: arguments[0]}})"
                          ".then(() => done('ok'), (e) => done('error: ' + e));")
                self.assertEqual(driver.run_async(script, target), "ok")
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), bytes((i * 13 + 5) & 255 for i in range(70000)))
                # The build's public environment module is embedded, and is empty.
                env_module = ("const done = arguments[arguments.length - 1];"
                              "import('/_app/env.js').then((m) => done(JSON.stringify(m.env)), (e) => done(String(e)));")
                self.assertEqual(driver.run_async(env_module), "{}")

                # The viewer and its web process run from the prefix alone: the installed modules are
                # mapped, and nothing from the build folder.
                procs = processes()
                pids = [pid for pid, (_, exe, _) in procs.items() if exe == viewer]
                self.assertEqual(len(pids), 1)
                web = [pid for pid, (ppid, _, cmd) in procs.items()
                       if ppid == pids[0] and cmd.endswith("WebKitWebProcess")]
                self.assertTrue(web, "the web process")
                self.assertIn(shell_module[0], mapped_files(pids[0]))
                self.assertIn(bridge_module, set().union(*(mapped_files(pid) for pid in web)))
                for pid in pids + web:
                    self.assertEqual([f for f in mapped_files(pid) if f.startswith(BUILD + "/")], [])
            finally:
                driver.s("DELETE", "")
        finally:
            driver_process.terminate()
            driver_process.wait(timeout=DEADLINE)

        log = os.path.join(home, ".local", "state", "Pellwick", "viewer.log")
        with open(log) as f:
            self.assertIn(f"viewer tracing also writes to file path={log}\n", f.read())
        self.assertFalse(os.path.exists(os.path.join(home, "Library")))


def out_of_reach():
    """Inside a private mount namespace, an empty folder over the build folder; False without one."""
    if os.environ.get("PV_BUILD_HIDDEN") == "1":
        return True
    if os.geteuid() != 0 or subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        print("note: no private mount namespace (needs root); checking only what the processes map")
        return False
    hide = 'mount -t tmpfs pv-hidden "$1" && shift && exec "$@"'
    env = dict(os.environ, PV_BUILD_HIDDEN="1")
    rc = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", hide, "sh", BUILD, sys.executable,
                         os.path.abspath(__file__), CMAKE, BUILD, PREFIX], env=env).returncode
    sys.exit(rc)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: viewer_install_test.py <cmake> <build folder>")
    CMAKE, BUILD = sys.argv[1], os.path.realpath(sys.argv[2])
    if len(sys.argv) > 3:  # inside the namespace: installed already
        PREFIX = sys.argv[3]
        del sys.argv[1:4]
        if os.listdir(BUILD):
            sys.exit("the build folder is still reachable")
        unittest.main(verbosity=2)
    del sys.argv[1:3]
    PREFIX = tempfile.mkdtemp(prefix="pv-install-")
    try:
        subprocess.run([CMAKE, "--install", BUILD, "--prefix", PREFIX], check=True, stdout=subprocess.DEVNULL)
        if not out_of_reach():
            unittest.main(verbosity=2)
    finally:
        shutil.rmtree(PREFIX, ignore_errors=True)
