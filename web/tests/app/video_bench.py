#!/usr/bin/python3
"""The real window's video under load, one run, each figure printed beside its limit (never
asserted): the time from start to an interactive sign-in page; Connect on the devices page (a
conductor ticket) and on the connect-by-code page to the first picture painted, against a test host
that answers a keyframe request at once, both as the first session of a freshly started viewer
and as the next session of the same one. WebKit sets its video decoding up on the first WebCodecs
call of a web process, and the first of a user's account also writes GStreamer's plugin registry
(the reference decode below writes it too, which hid the cost from a bench that measured after it):
each fresh start is made as a new user's, without that registry, and Connect is pressed as soon as
the page shows it. Then a 1080p H.264 stream at 60 frames a second from the test
host through WebCodecs, the same at 720p through the native frame server, and the application's CPU
and memory while it shows them. The web process's CPU per shown frame is set against GStreamer's
`avdec_h264` (the decoder WebKitGTK uses) decoding the same clip alone in the same run. The web view
runs as the product ships it: the desktop runner's switch that turns WebKit's compositing off for
the tests is taken away here. Run on a desktop of its own:

    shell_run_desktop.sh --watcher python3 video_bench.py <pellwick-viewer> <pv-test-peer> [seconds] [starts]

(or `ninja -C <build> app_video_bench`); `starts` fresh starts for each first-session figure (1).
The clips are made here with ffmpeg: a test pattern with
the frame's number (0..255) written as eight black or white boxes along its top, which the page
reads back after each draw, so each painted frame is matched with the host's send time of it.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from webdriver import start_webdriver, wait_for

PEER = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
VIEWER = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else None
SECONDS = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
STARTS = int(sys.argv[4]) if len(sys.argv) > 4 else 1
WARM_UP = 3.0
FPS = 60
CLIP_FRAMES = 256
CODE = "123456789"
PASSWORD = "pv-bench-password"
TICKET = "bench-ticket-1"
EMAIL = "ann.smith@example.com"

# Our budget for each figure.
LIMITS = {
    "start to sign-in page (s)": 3.0,
    "Connect to first picture, ticket (s)": 1.0,
    "Connect to first picture, code (s)": 1.0,
    # The page's answer to signing in: the devices list shown.
    "sign-in to the devices list (s)": 1.0,
    "Connect to first picture, ticket, first after start (s)": 1.0,
    "Connect to first picture, code, first after start (s)": 1.0,
    "web process CPU per shown frame / avdec_h264 alone": 2.0,
    # Past a second behind with a backlog the page skips to a fresh keyframe.
    "send to paint max (ms)": 1000.0,
    "skips to a keyframe": 0,
    "frames shown per second (WebCodecs, 1080p60)": FPS,
    "frames shown per second (native, 720p60)": 30,
    "send to paint median (ms)": 50.0,
    "send to paint p95 (ms)": 100.0,
    "native send to paint median (ms)": 100.0,
    "native send to paint p95 (ms)": 200.0,
}

# The page records, for every draw on the session canvas, the frame number read from the boxes and
# the time; the conductor is answered inside the page (sign-in, the organisation and its one device),
# the relay pick with the bench host of the moment.
PAGE_SETUP = """
window.__benchRelay = arguments;
if (!window.__benchInstalled) {
  window.__benchInstalled = true;
  const user = { id: '5a7c2e19-8d34-4f61-b0e2-7c9a1d3f4b55', email: arguments[2], email_verified: true,
                 display_name: 'Ann Smith', phone: null, avatar_url: null, totp_enabled: false, can_create_org: true };
  const device = { id: '6d1f4a80-2b7e-4e8e-8f0a-3c9d5b7e1c22', display_name: 'Test host', public_id: '111222333',
                   is_online: true, in_session: false, platform: 'linux', host_version: '1.0.0', group_memberships: [] };
  const org = '0b9e3d52-54c1-4c39-9a55-4f7c1e0f2a11';
  const pick = () => {
    const [relay_addr, tls_fingerprint] = window.__benchRelay;
    return { relay_addr, relay: { tls_fingerprint } };
  };
  const answers = {
    'POST /auth/login': () => ({ token: 'bench-token', user, expires_at: new Date(Date.now() + 86400000).toISOString() }),
    'POST /auth/logout': () => ({}),
    'GET /api/v1/orgs': () => [{ id: org, name: 'Acme Support' }],
    [`GET /api/v1/orgs/${org}/me/permissions`]: () => ({ permissions: [] }),
    [`GET /api/v1/orgs/${org}/devices`]: () => [device],
    [`GET /api/v1/orgs/${org}/device-groups`]: () => [],
    [`GET /api/v1/orgs/${org}/policies`]: () => [],
    'POST /api/v1/relays/pick': pick,
    'GET /api/v1/relays/pick': pick
  };
  const realFetch = window.fetch.bind(window);
  window.fetch = (input, init = {}) => {
    const url = new URL(typeof input === 'string' ? input : input.url);
    const answer = answers[`${init.method || (typeof input === 'string' ? 'GET' : input.method)} ${url.pathname}`];
    if (!answer) return realFetch(input, init);
    return Promise.resolve(new Response(JSON.stringify(answer()),
                                        { status: 200, headers: { 'content-type': 'application/json' } }));
  };
  window.__paints = [];
  // The page's decoder checks, [start, end]: the first one of a web process carries WebKit's set-up.
  window.__checks = [];
  if (typeof VideoDecoder !== 'undefined') {
    const check = VideoDecoder.isConfigSupported.bind(VideoDecoder);
    VideoDecoder.isConfigSupported = (config) => {
      const entry = [performance.timeOrigin + performance.now(), null];
      window.__checks.push(entry);
      return check(config).finally(() => (entry[1] = performance.timeOrigin + performance.now()));
    };
  }
  // The time of the last click (Connect, or the code form's submit): Connect to first picture.
  document.addEventListener('click', () => (window.__clickAt = performance.timeOrigin + performance.now()), true);
  // Skips to a fresh keyframe of a decoder that fell behind, as the page logs them.
  window.__skips = 0;
  const info = console.info.bind(console);
  console.info = (...args) => {
    if (String(args[0]).includes('skipping to a keyframe')) window.__skips += 1;
    info(...args);
  };
  // When each chunk reaches the decoder, by its time stamp: splits the delay into the way to the
  // page and the decoder's own.
  window.__chunks = new Map();
  if (typeof EncodedVideoChunk !== 'undefined') {
    const RealChunk = window.EncodedVideoChunk;
    window.EncodedVideoChunk = class extends RealChunk {
      constructor(init) {
        super(init);
        window.__chunks.set(init.timestamp, performance.timeOrigin + performance.now());
      }
    };
  }
  const proto = CanvasRenderingContext2D.prototype;
  const draw = proto.drawImage;
  proto.drawImage = function (...args) {
    const out = draw.apply(this, args);
    const c = this.canvas;
    if (c.isConnected && c.width >= 640) {
      const at = performance.timeOrigin + performance.now();
      // A decoded frame carries the host's send time as its time stamp (microseconds); a picture
      // of the frame server is known by the number in its boxes, read back only then.
      if (typeof VideoFrame !== 'undefined' && args[0] instanceof VideoFrame) {
        window.__paints.push([-1, at, args[0].timestamp]);
      } else {
        const row = this.getImageData(0, Math.floor(c.height / 32), c.width, 1).data;
        let n = 0;
        for (let k = 0; k < 8; k++) {
          const x = Math.floor((k * c.width) / 8 + c.width / 16);
          if (row[x * 4] + row[x * 4 + 1] + row[x * 4 + 2] > 384) n |= 1 << k;
        }
        window.__paints.push([n, at, null]);
      }
    }
    return out;
  };
}
"""


def make_clip(path, width, height, frames=CLIP_FRAMES):
    box_w, box_h = width // 8, height // 16
    boxes = ",".join(f"drawbox=x={k * box_w}:y=0:w={box_w}:h={box_h}:color=white:t=fill:"
                     f"enable='mod(floor(n/{2 ** k}),2)'" for k in range(8))
    graph = (f"testsrc2=size={width}x{height}:rate={FPS},drawbox=x=0:y=0:w={width}:h={box_h}:color=black:t=fill,"
             f"{boxes}")
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", graph,
                    "-frames:v", str(frames), "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                    "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-b:v", "6M",
                    "-x264-params", f"aud=1:bframes=0:keyint={frames}:min-keyint={frames}:scenecut=0",
                    "-f", "h264", path], check=True)


def reference_decode(clip, frames=CLIP_FRAMES, copies=4):
    """CPU seconds per frame of GStreamer's avdec_h264 decoding `clip` alone: the least of three runs
    of the clip played `copies` times over, less the least of three of it played once, over the
    frames between. The pipeline's start-up (about 90 ms here, a sixth of the whole over 256 frames)
    is not decoding and is left out. The stream is put in a Matroska file first: its demuxer hands
    the decoder whole frames, as a parser would."""
    with open(clip, "rb") as f:
        stream = f.read()

    def cpu_of(h264):
        mkv = h264 + ".mkv"
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-framerate", str(FPS), "-f", "h264",
                        "-i", h264, "-c", "copy", mkv], check=True)
        runs = []
        for _ in range(3):
            before = os.times()
            subprocess.run(["gst-launch-1.0", "-q", "filesrc", f"location={mkv}", "!", "matroskademux", "!",
                            "avdec_h264", "!", "fakesink", "sync=false"], check=True, stdout=subprocess.DEVNULL)
            after = os.times()
            runs.append((after.children_user - before.children_user)
                        + (after.children_system - before.children_system))
        return min(runs)

    # Each copy starts with the clip's keyframe, so the longer stream decodes as the clip does.
    repeated = clip + f".x{copies}"
    with open(repeated, "wb") as f:
        f.write(stream * copies)
    return (cpu_of(repeated) - cpu_of(clip)) / ((copies - 1) * frames)


class Peer:
    def __init__(self, clip, ticket=None, peer=None, stdin=subprocess.DEVNULL):
        extra = ["--ticket", ticket] if ticket else []
        self.process = subprocess.Popen([peer or PEER, "--code", CODE, "--password", PASSWORD, "--direct", "none",
                                         "--video", clip, "--fps", str(FPS), *extra],
                                        stdin=stdin, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        self.info = {}
        wanted = {"relay_addr", "fingerprint"} | ({"conductor_url"} if ticket else set())
        while not wanted <= self.info.keys():
            key, _, value = self.process.stdout.readline().strip().partition("=")
            self.info[key] = value
        self.sends = []  # (frame number, send time in ms since the epoch)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            if line.startswith("sent="):
                index, at = line[5:].split()
                self.sends.append((int(index), int(at) / 1000.0))
            else:
                self.other_line(line)

    def other_line(self, line):
        """A line of the host's other than a send (a subclass reads the ones it asked for)."""

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)
        self.reader.join(timeout=30)


def process_tree(root):
    """pid -> name for every process below `root`."""
    parents, names = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        parents[int(entry)] = int(stat[stat.rindex(")") + 2:].split()[1])
        names[int(entry)] = name
    tree, frontier = {}, [root]
    while frontier:
        pid = frontier.pop()
        for child, parent in parents.items():
            if parent == pid and child not in tree:
                tree[child] = names[child]
                frontier.append(child)
    return tree


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def roles(tree):
    found = {}
    for pid, name in tree.items():
        if name == "pellwick-viewer":
            found["UI"] = pid
        elif name.startswith("WebKitWebProces"):
            found["web"] = pid
        elif name.startswith("WebKitNetworkPr"):
            found["network"] = pid
    return found


def row(name, value, limit, unit="", higher_is_better=False):
    ratio = value / limit if limit else float("nan")
    if higher_is_better:
        verdict = "within" if value >= limit else "UNDER"
    else:
        verdict = "within" if value <= limit else "OVER"
    # Figures below one (a rate's share of another) keep three decimals.
    digits = 3 if abs(limit) < 1 else 1
    print(f"{name:<52} {value:10.{digits}f}{unit:<4} limit {limit:8.{digits}f}{unit:<4} ratio {ratio:6.2f}  {verdict}")


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def measure(driver, peer, tree_root, label, reference=None):
    """Shows one host's stream for WARM_UP + SECONDS; prints its figures. `reference`: CPU seconds
    per frame of the reference decoder for this clip."""
    d = driver
    d.run("window.__paints = []")
    wait_for(f"{label}: the first painted frame", lambda: d.run("return window.__paints.length") > 0)
    time.sleep(WARM_UP)
    procs = roles(process_tree(tree_root))
    ticks0 = {role: cpu_ticks(pid) for role, pid in procs.items()}
    start_ms = time.time() * 1000.0
    paints_before = d.run("return window.__paints.length")
    skips_before = d.run("return window.__skips")
    time.sleep(SECONDS)
    end_ms = time.time() * 1000.0
    ticks1 = {role: cpu_ticks(pid) for role, pid in procs.items()}
    skips = d.run("return window.__skips") - skips_before
    rss = {role: rss_mb(pid) for role, pid in procs.items()}
    paints = d.run("return window.__paints")[paints_before:]
    chunks = dict(d.run("return Array.from(window.__chunks.entries())") or [])
    paints = [(n, t, sent_us) for n, t, sent_us in paints if start_ms <= t <= end_ms]
    # The host's send lines are read by a thread of their own: until it has read past the window's
    # end, the newest sends are missing and a picture of one of them would be matched with the send
    # of the same number one clip earlier.
    wait_for(f"{label}: the host's sends up to the window's end",
             lambda: peer.sends and peer.sends[-1][1] >= end_ms, limit=10)
    sends = [(n, t) for n, t in list(peer.sends) if t <= end_ms]
    sent_in_window = [s for s in sends if start_ms <= s[1] <= end_ms]

    # A paint is matched with its send by the time stamp the frame carries where there is one
    # (WebCodecs), else by the number in its boxes: the latest send of that number before the paint.
    by_time = {round(at * 1000): (n, at) for n, at in sends}
    latencies, matched = [], set()
    for n, t, sent_us in paints:
        if sent_us is not None:
            best = by_time.get(sent_us)
        else:
            candidates = [s for s in sends if s[0] == n and s[1] <= t]
            best = max(candidates, key=lambda s: s[1]) if candidates else None
        if best:
            latencies.append((t, t - best[1]))
            matched.add(best)
    shown_per_s = len(paints) / (SECONDS)
    # Skipped: sent between the first and the last frame painted in the window, never painted.
    # Waiting: sent before the window's end after the last frame painted (the backlog left).
    painted_sends = sorted(matched, key=lambda s: s[1])
    if painted_sends:
        first, last = painted_sends[0][1], painted_sends[-1][1]
        dropped = len([s for s in sends if first <= s[1] <= last and s not in matched])
        waiting = len([s for s in sends if s[1] > last])
    else:
        dropped = waiting = len(sent_in_window)
    values = [lat for _, lat in latencies]
    print(f"\n{label}: {len(sent_in_window)} frames sent, {len(paints)} painted in {SECONDS:.0f} s, "
          f"load average {os.getloadavg()[0]:.1f}")
    if not values:
        print("  no painted frame could be matched to a send")
        return
    # How the delay moves over the window: a start-up backlog that drains shows as falling values,
    # a stream the viewer cannot keep up with as rising ones, and skips to a keyframe as a saw-tooth
    # that the per-second maximum shows and a median would hide.
    seconds = {}
    for t, lat in latencies:
        seconds.setdefault(int((t - start_ms) // 1000), []).append(lat)
    print("  send to paint median / max per second (ms):",
          " ".join(f"{statistics.median(v):.0f}/{max(v):.0f}" for _, v in sorted(seconds.items())))
    native = "native" in label
    prefix = "native " if native else ""
    row(f"frames shown per second ({label})", shown_per_s,
        LIMITS[f"frames shown per second ({label})"], "/s", higher_is_better=True)
    row("frames dropped (sent, never painted)", dropped, max(1.0, 0.01 * len(sent_in_window)) if not native
        else max(1.0, 0.5 * len(sent_in_window)))
    row("frames waiting at the end (sent, not yet painted)", waiting, FPS * LIMITS[f"{prefix}send to paint p95 (ms)"]
        / 1000.0)
    row(f"{prefix}send to paint median (ms)", statistics.median(values), LIMITS[f"{prefix}send to paint median (ms)"],
        "ms")
    row(f"{prefix}send to paint p95 (ms)", percentile(values, 95), LIMITS[f"{prefix}send to paint p95 (ms)"], "ms")
    to_page, in_decoder = [], []
    for _, t, sent_us in paints:
        if sent_us is not None and sent_us in chunks:
            to_page.append(chunks[sent_us] - sent_us / 1000.0)
            in_decoder.append(t - chunks[sent_us])
    if to_page:
        print(f"  of which send to decoder input median {statistics.median(to_page):.1f} ms, "
              f"decoder input to paint median {statistics.median(in_decoder):.1f} ms")
    row("send to paint max (ms)", max(values), LIMITS["send to paint max (ms)"], "ms")
    if not native:
        row("skips to a keyframe", skips, LIMITS["skips to a keyframe"])
    cpu_seconds = {role: (ticks1[role] - ticks0[role]) / os.sysconf("SC_CLK_TCK") for role in ticks0}
    for role in ("UI", "web", "network"):
        if role in procs:
            row(f"CPU, {role} process (% of one core)", 100.0 * cpu_seconds[role] / SECONDS, 100.0, "%")
            if role == "web" and reference and paints:
                per_frame = cpu_seconds[role] / len(paints)
                print(f"  web process CPU per shown frame {1000 * per_frame:.2f} ms, avdec_h264 alone "
                      f"{1000 * reference:.2f} ms")
                row("web process CPU per shown frame / avdec_h264 alone", per_frame / reference,
                    LIMITS["web process CPU per shown frame / avdec_h264 alone"], "x")
            row(f"memory, {role} process (RSS MB)", rss[role], {"UI": 400.0, "web": 800.0, "network": 200.0}[role],
                "MB")


def connect_to_picture(driver, label):
    """Seconds from the last click in the page to the first picture painted on the session canvas,
    printed with the page's first decoder check after the click (when it started, how long it took)."""
    d = driver
    wait_for(f"{label}: the first picture", lambda: d.run("return window.__paints.length") > 0)
    first, clicked, checks = d.run("return [window.__paints[0][1], window.__clickAt, window.__checks]")
    seconds = (first - clicked) / 1000.0
    row(f"Connect to first picture, {label} (s)", seconds, LIMITS[f"Connect to first picture, {label} (s)"], "s")
    checks = [c for c in checks if c[0] >= clicked and c[1] is not None]
    if checks:
        print(f"  the page's decoder check {checks[0][0] - clicked:.0f} ms after the click, "
              f"answered in {checks[0][1] - checks[0][0]:.0f} ms")
    return seconds


def sign_in(driver, peer):
    d = driver
    d.run(PAGE_SETUP, peer.info["relay_addr"], peer.info["fingerprint"], EMAIL)
    # A start after a sign-out shows the last address again.
    for field, text in (("#auth-email", EMAIL), ("#auth-password", "correct horse")):
        d.s("POST", f"/element/{d.element(field)}/clear", {})
        d.type(field, text)
    d.run("""window.__listAt = null;
             const look = () => document.body.innerText.includes('Test host')
               ? (window.__listAt = performance.timeOrigin + performance.now()) : setTimeout(look, 5);
             setTimeout(look, 5);""")
    d.click("css selector", "button[type=submit]")
    wait_for("the device on the devices page", lambda: d.path() == "/app/devices" and "Test host" in d.text())
    listed, clicked = wait_for("the devices list's time",
                               lambda: d.run("return window.__listAt && [window.__listAt, window.__clickAt]"))
    seconds = (listed - clicked) / 1000.0
    row("sign-in to the devices list (s)", seconds, LIMITS["sign-in to the devices list (s)"], "s")
    return seconds


NATIVE_TOKEN = """
const done = arguments[arguments.length - 1];
window.__PV_INTERNALS__.invoke('auth_state', {}).then((s) => done(s.token ?? null), (e) => done('error: ' + e));
"""


def sign_out(driver):
    """So that the next start shows the sign-in page again."""
    d = driver
    d.click("xpath", "//button[@aria-label='Sign out']")
    wait_for("the sign-in page again", lambda: d.path() == "/app/auth")
    wait_for("the native side to forget the token", lambda: d.run_async(NATIVE_TOKEN) is None)


def open_ticket_session(driver, label):
    """Connect on the devices page: a session by conductor ticket; seconds to its first picture."""
    d = driver
    if d.path() != "/app/devices":
        # As a link in the page moves (a page load would start the front end over).
        d.run("const a = document.createElement('a'); a.href = '/app/devices'; document.body.appendChild(a); "
              "a.click(); a.remove();")
        wait_for("the devices page", lambda: d.path() == "/app/devices" and "Test host" in d.text())
    d.run("window.__paints = []")
    d.click("xpath", "//*[contains(text(), 'Test host')]/ancestor::*[.//button[normalize-space()='Connect']][1]"
                     "//button[normalize-space()='Connect']")
    return connect_to_picture(d, label)


def close_ticket_session(driver):
    d = driver
    d.click("css selector", "button[title='End session']")
    wait_for("no canvas", lambda: not d.find("css selector", "canvas"))


def open_code_session(driver, peer, label=None):
    """The connect-by-code form filled and sent; with a label, seconds to the first picture."""
    d = driver
    d.run(PAGE_SETUP, peer.info["relay_addr"], peer.info["fingerprint"], EMAIL)
    for field, text in (("#code", "123 456 789"), ("#password", PASSWORD)):
        d.s("POST", f"/element/{d.element(field)}/clear", {})
        d.type(field, text)
    d.run("window.__paints = []")
    d.click("css selector", "button[type=submit]")
    wait_for("the session view", lambda: "Anonymous session" in d.text())
    return connect_to_picture(d, label) if label else None


def close_code_session(driver):
    d = driver
    d.click("css selector", "header button")
    wait_for("the form again", lambda: "Connect anonymously" in d.text())


def start_viewer(driver, conductor_url):
    """A fresh start of the viewer (a web process of its own) as a new user's, with no GStreamer
    registry yet; seconds to an interactive sign-in page."""
    d = driver
    # Only in the throwaway home of the desktop runner, never in a real one.
    if os.environ.get("PV_TEST_HERE") and os.environ.get("XDG_CACHE_HOME"):
        shutil.rmtree(os.path.join(os.environ["XDG_CACHE_HOME"], "gstreamer-1.0"), ignore_errors=True)
    caps = {"capabilities": {"alwaysMatch": {"browserName": "pellwick-viewer", "webkitgtk:browserOptions": {
        "binary": VIEWER, "args": ["--conductor", conductor_url]}}}}
    started = time.monotonic()
    d.session = d.request("POST", "/session", caps)["value"]["sessionId"]
    wait_for("the sign-in page", lambda: d.path() == "/app/auth" and d.find("css selector", "#auth-email"),
             limit=60)
    return time.monotonic() - started


def quit_viewer(driver, driver_pid):
    """Ends the viewer and waits until its processes are gone, so that the next start is a new one."""
    driver.request("DELETE", f"/session/{driver.session}", timeout=30)
    driver.session = None
    wait_for("the viewer's end", lambda: not roles(process_tree(driver_pid)), limit=30)


def spread(name, values):
    if len(values) > 1:
        print(f"  {name}: median {statistics.median(values):.2f}, least {min(values):.2f}, most {max(values):.2f} "
              f"over {len(values)}")


def main():
    tmp = tempfile.TemporaryDirectory()
    clip_1080 = os.path.join(tmp.name, "1080p60.h264")
    clip_720 = os.path.join(tmp.name, "720p60.h264")
    make_clip(clip_1080, 1920, 1080)
    make_clip(clip_720, 1280, 720)
    reference = reference_decode(clip_1080)
    peers = [Peer(clip_1080, ticket=TICKET), Peer(clip_720)]
    # The web view as shipped: the desktop runner turns WebKit's compositing off for the tests.
    os.environ.pop("WEBKIT_DISABLE_COMPOSITING_MODE", None)
    driver_process, d = start_webdriver()
    conductor_url = peers[0].info["conductor_url"]
    try:
        print(f"Pellwick Viewer, one run: {FPS} fps streams, {SECONDS:.0f} s measured after {WARM_UP:.0f} s; "
              f"{os.cpu_count()} cores ({len(os.sched_getaffinity(0))} for this run), "
              f"load average {os.getloadavg()[0]:.1f} at start; {STARTS} fresh start(s) for each first session")
        figures = {"start": [], "sign-in": [], "ticket first": [], "code first": [], "ticket": [], "code": []}
        for run in range(STARTS):
            last = run == STARTS - 1
            # A ticket session, the first of a fresh start, then the next one of the same viewer.
            figures["start"].append(start_viewer(d, conductor_url))
            row("start to sign-in page (s)", figures["start"][-1], LIMITS["start to sign-in page (s)"], "s")
            if run == 0:
                procs = roles(process_tree(driver_process.pid))
                for role in ("UI", "web"):
                    if role in procs:
                        print(f"{'memory at the sign-in page, ' + role + ' (RSS MB)':<52} "
                              f"{rss_mb(procs[role]):10.1f}MB")
            figures["sign-in"].append(sign_in(d, peers[0]))
            figures["ticket first"].append(open_ticket_session(d, "ticket, first after start"))
            close_ticket_session(d)
            figures["ticket"].append(open_ticket_session(d, "ticket"))
            close_ticket_session(d)
            sign_out(d)
            quit_viewer(d, driver_process.pid)

            # A code session, the first of a fresh start: the sign-in page's link to the form.
            figures["start"].append(start_viewer(d, conductor_url))
            row("start to sign-in page (s)", figures["start"][-1], LIMITS["start to sign-in page (s)"], "s")
            d.run(PAGE_SETUP, peers[0].info["relay_addr"], peers[0].info["fingerprint"], EMAIL)
            d.click("css selector", "a[href='/app/connect-by-code']")
            wait_for("the connect-by-code form", lambda: "Connect anonymously" in d.text())
            figures["code first"].append(open_code_session(d, peers[0], "code, first after start"))
            close_code_session(d)
            figures["code"].append(open_code_session(d, peers[0], "code"))
            close_code_session(d)
            if not last:
                quit_viewer(d, driver_process.pid)
        for name, values in figures.items():
            spread(name, values)

        open_code_session(d, peers[0])
        measure(d, peers[0], driver_process.pid, "WebCodecs, 1080p60", reference)
        close_code_session(d)

        d.run("delete window.VideoDecoder")
        open_code_session(d, peers[1])
        measure(d, peers[1], driver_process.pid, "native, 720p60")
        close_code_session(d)
    finally:
        try:
            if d.session:
                d.request("DELETE", f"/session/{d.session}", timeout=10)
        except (OSError, AssertionError):
            pass
        driver_process.terminate()
        driver_process.wait(timeout=30)
        for p in peers:
            p.stop()
        tmp.cleanup()


if __name__ == "__main__":
    if VIEWER is None or PEER is None:
        sys.exit("usage: video_bench.py <pellwick-viewer> <pv-test-peer> [seconds]")
    main()
