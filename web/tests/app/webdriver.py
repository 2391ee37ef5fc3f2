"""What the real-window tests share: bounded waits, a free loopback port, and a small WebDriver
client over WebKitWebDriver (the application allows automation with PV_AUTOMATION=1)."""
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request

DEADLINE = 60.0


def wait_for(what, predicate, limit=DEADLINE):
    """Polls until predicate() is truthy; its value, or a failure naming what was awaited."""
    end = time.monotonic() + limit
    error = None
    while time.monotonic() < end:
        try:
            value = predicate()
        except AssertionError as e:
            # A script run while the page navigates can fail once; only a failure that lasts counts.
            error, value = e, None
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}" + (f" (last error: {error})" if error else ""))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def request(self, method, path, body=None, timeout=DEADLINE):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            # WebDriver says why in the body ("stale element reference", "element click intercepted").
            raise AssertionError(f"WebDriver {method} {path}: {e.code} {e.read()[:400]!r}") from None

    def s(self, method, path, body=None):
        return self.request(method, f"/session/{self.session}{path}", body)["value"]

    def run(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def run_async(self, script, *args):
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)})

    def find(self, using, value):
        found = self.s("POST", "/elements", {"using": using, "value": value})
        return [next(iter(f.values())) for f in found]

    def element(self, using, value=None):
        """The first element found, waiting for one; a single argument is a CSS selector."""
        if value is None:
            using, value = "css selector", using
        return wait_for(f"{using} {value}", lambda: (self.find(using, value) or [None])[0])

    def click(self, using, value):
        self.s("POST", f"/element/{self.element(using, value)}/click", {})

    def send_keys(self, using, value, text):
        """Keys typed into an element; a modifier key (as "\\ue009", Control) is held to the end."""
        self.s("POST", f"/element/{self.element(using, value)}/value", {"text": text})

    def type(self, css, text):
        self.s("POST", f"/element/{self.element('css selector', css)}/value", {"text": text})

    def text(self):
        return self.run("return document.body ? document.body.innerText : ''")

    def path(self):
        return self.run("return location.pathname")


def listens_on(pid, port):
    """Whether process `pid` holds a listening TCP socket on `port` (read from /proc)."""
    inodes = set()
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = [line.split() for line in f.readlines()[1:]]
        except OSError:
            continue
        # Columns: local address:port (hex), state (0A: listening) and the socket's inode.
        if any(r[3] == "0A" and int(r[1].rsplit(":", 1)[1], 16) == port and r[9] in inodes for r in rows):
            return True
    return False


def start_webdriver(env=None):
    """Starts WebKitWebDriver on a free port (in `env`, by default this process's environment with
    automation allowed); its process and a client once it says it is ready.

    The port is free when chosen, but another test started beside this one may take it before the
    driver listens: the driver then ends at once, and is started again on another port. Only the
    driver this call started counts as ready, never another one answering on the same port."""
    if env is None:
        env = dict(os.environ, PV_AUTOMATION="1")
    for _ in range(5):
        port = free_port()
        process = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        driver = WebDriver(port)

        def up():
            if process.poll() is not None:
                return "ended"
            if not listens_on(process.pid, port):
                return False
            try:
                return driver.request("GET", "/status", timeout=2)["value"]["ready"] and "ready"
            except OSError:
                return False

        if wait_for("WebKitWebDriver", up) == "ready":
            return process, driver
    raise AssertionError("WebKitWebDriver could not listen on a free port")
