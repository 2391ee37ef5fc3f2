#!/usr/bin/python3
"""Big file transfers through the real window while a 1080p60 picture streams, one run, each figure
printed beside its limit (never asserted): a 100 MiB upload and a 100 MiB download through the
transfer dialog against the test host, their MiB/s beside the QUIC stream's own loopback rate
measured by quic_bench in the same run, the UI and web processes' CPU, the frames shown per second
during each transfer beside the rate sent, and the UI process's anonymous memory before, at its
highest during, and after each transfer. Both files are checked byte for byte. Run on a desktop
of its own:

    shell_run_desktop.sh --watcher python3 transfer_bench.py <pellwick-viewer> <pv-test-peer> <quic_bench> [MiB]
        [download-first]

(or `ninja -C <build> app_transfer_bench`). The upload is the process's first transfer and the
download its second; with `download-first` the download goes first, to see its cold figures.
"""
import base64
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

VIEWER = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else None
PEER = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
QUIC_BENCH = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
MIB = int(sys.argv[4]) if len(sys.argv) > 4 else 100
DOWNLOAD_FIRST = len(sys.argv) > 5 and sys.argv[5] == "download-first"
# The video bench reads its own arguments when it is imported: it gets the two it shares.
sys.argv = sys.argv[:3]

import video_bench  # noqa: E402
from video_bench import FPS, TICKET, cpu_ticks, make_clip, process_tree, roles, row  # noqa: E402
from webdriver import start_webdriver, wait_for  # noqa: E402
SIZE = MIB << 20
VIDEO_ALONE_SECONDS = 8.0
# A transfer that runs longer than this is cut short and its figures printed as they stand.
TRANSFER_LIMIT_S = 600.0

# The page hears the host's upload acknowledgements as a listener of its own: the highest offset
# the host has written tells when the upload is whole.
LISTEN_ACKS = """
const bridge = window.__PV_INTERNALS__;
window.__writtenThrough = 0;
const handler = bridge.transformCallback((e) => {
  const p = e.payload;
  if (p && p.written_through > window.__writtenThrough) window.__writtenThrough = p.written_through;
});
return bridge.invoke('plugin:event|listen',
                     { event: 'multi-file-transfer-ack-event', target: { kind: 'Any' }, handler });
"""


class Peer(video_bench.Peer):
    """The test host streaming the clip, with its commands on standard input."""

    def __init__(self, clip):
        self.files = {}
        self.file_seen = threading.Condition()
        super().__init__(clip, ticket=TICKET, peer=PEER, stdin=subprocess.PIPE)

    def other_line(self, line):
        if line.startswith("host_file="):
            path, _, content = line[len("host_file="):].strip().partition(" ")
            with self.file_seen:
                self.files[path] = None if content == "missing" else base64.b64decode(content)
                self.file_seen.notify_all()

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def file(self, path):
        with self.file_seen:
            self.files.pop(path, None)
            self.command(f"file-bytes {path}")
            self.file_seen.wait_for(lambda: path in self.files, timeout=120)
            return self.files.get(path)

    def stop(self):
        self.process.stdin.close()
        super().stop()


def quic_rate():
    """The QUIC stream's own loopback MiB/s, from quic_bench in this run."""
    out = subprocess.run([QUIC_BENCH, "--benchmark_filter=Quic"], capture_output=True, text=True, check=True,
                         env=dict(os.environ, PV_BENCH_QUIC_BYTES=str(256 << 20))).stdout
    for line in out.splitlines():
        if "BM_QuicOneStreamLoopback" in line and "MiB_per_s=" in line:
            value = line.split("MiB_per_s=")[1].split()[0]
            scale = {"k": 1e3, "M": 1e6, "G": 1e9}.get(value[-1], 1.0)
            return float(value.rstrip("kMG")) * scale
    raise AssertionError("quic_bench printed no rate:\n" + out)


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def anon_mib(pid):
    return status_kb(pid, "RssAnon") / 1024.0


class Window:
    """CPU, frames painted and the UI's anonymous memory over a stretch of time. With PV_BENCH_PERF
    set to a folder, each process is profiled with perf meanwhile (<folder>/<label>-<role>.data)."""

    def __init__(self, driver, procs, label=None):
        self.d, self.procs = driver, procs
        self.perf = []
        folder = os.environ.get("PV_BENCH_PERF")
        if folder and label:
            for role, pid in procs.items():
                self.perf.append(subprocess.Popen(["perf", "record", "-F", "499", "-g", "-o",
                                                   os.path.join(folder, f"{label}-{role}.data"), "-p", str(pid)],
                                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        self.ticks = {role: cpu_ticks(pid) for role, pid in procs.items()}
        self.paints = driver.run("return window.__paints.length")
        self.started = time.monotonic()
        self.peak_anon = anon_mib(procs["UI"])
        self.stop = threading.Event()
        self.sampler = threading.Thread(target=self._sample, daemon=True)
        self.sampler.start()

    def _sample(self):
        while not self.stop.wait(0.2):
            try:
                self.peak_anon = max(self.peak_anon, anon_mib(self.procs["UI"]))
            except OSError:
                return

    def end(self):
        self.stop.set()
        self.sampler.join()
        for p in self.perf:
            p.send_signal(signal.SIGINT)
            p.wait(timeout=60)
        seconds = time.monotonic() - self.started
        cpu = {role: (cpu_ticks(pid) - self.ticks[role]) / os.sysconf("SC_CLK_TCK") / seconds
               for role, pid in self.procs.items()}
        fps = (self.d.run("return window.__paints.length") - self.paints) / seconds
        return seconds, cpu, fps


def report(label, seconds, cpu, fps, quic, moved=SIZE):
    rate = moved / (1 << 20) / seconds
    print(f"\n{label}: {moved / (1 << 20):.0f} MiB in {seconds:.1f} s, load average {os.getloadavg()[0]:.1f}")
    row(f"{label} MiB/s / QUIC stream MiB/s", rate / quic, 0.1, "x", higher_is_better=True)
    print(f"  {label} {rate:.1f} MiB/s, QUIC stream alone {quic:.0f} MiB/s")
    row(f"frames shown per second during the {label}", fps, FPS, "/s", higher_is_better=True)
    for role in ("UI", "web"):
        row(f"CPU, {role} process during the {label} (% of one core)", 100.0 * cpu[role], 100.0, "%")


def open_files_dialog(d, want):
    d.click("xpath", "//button[normalize-space()='Files']")
    wait_for("the transfer dialog with both sides", lambda: "File transfer" in d.text() and all(
        w in d.text() for w in want))
    panes = d.run("return [...document.querySelectorAll('[data-file-pane]')].map((p) => p.innerText)")
    local = 1 if want[0] in panes[0] else 2
    return local, 3 - local


def send(d, pane, name):
    d.click("xpath", f"(//*[@data-file-pane])[{pane}]//tr[.//span[normalize-space()='{name}']]/td[1]")
    d.click("xpath", f"(//*[@data-file-pane])[{pane}]//button[@title='Send the selected item to the other pane']")


def main():
    tmp = tempfile.TemporaryDirectory()
    clip = os.path.join(tmp.name, "1080p60.h264")
    make_clip(clip, 1920, 1080)
    quic = quic_rate()
    home = os.environ["HOME"]
    upload = os.urandom(SIZE)
    with open(os.path.join(home, "up.bin"), "wb") as f:
        f.write(upload)
    download = os.urandom(SIZE)
    peer = Peer(clip)
    peer.command(f"file-put /home/test/down.bin {base64.b64encode(download).decode()}")
    os.environ.pop("WEBKIT_DISABLE_COMPOSITING_MODE", None)
    driver_process, d = start_webdriver()
    try:
        video_bench.start_viewer(d, peer.info["conductor_url"])
        print(f"Pellwick Viewer transfers, one run: {MIB} MiB each way, "
              f"{'download' if DOWNLOAD_FIRST else 'upload'} first, a {FPS} fps 1080p stream; "
              f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f} at start")
        video_bench.sign_in(d, peer)
        video_bench.open_ticket_session(d, "ticket")
        procs = {role: pid for role, pid in roles(process_tree(driver_process.pid)).items() if role in ("UI", "web")}
        time.sleep(3)
        alone = Window(d, procs)
        time.sleep(VIDEO_ALONE_SECONDS)
        _, cpu_alone, fps_alone = alone.end()
        print(f"\nvideo alone: {fps_alone:.1f} frames shown per second, CPU UI {100 * cpu_alone['UI']:.0f} %, "
              f"web {100 * cpu_alone['web']:.0f} %")
        anon_before = anon_mib(procs["UI"])

        d.run_async("const done = arguments[arguments.length - 1];"
                    + "(async () => {" + LISTEN_ACKS + "})().then(() => done(true), (e) => done(String(e)))")
        local, host = open_files_dialog(d, ["up.bin", "down.bin"])

        def run_upload():
            up = Window(d, procs, "upload")
            send(d, local, "up.bin")
            deadline = time.monotonic() + TRANSFER_LIMIT_S
            while d.run("return window.__writtenThrough") < SIZE and time.monotonic() < deadline:
                time.sleep(0.1)
            up_s, up_cpu, up_fps = up.end()
            report("upload", up_s, up_cpu, up_fps, quic, d.run("return window.__writtenThrough"))
            print(f"  upload byte-equal on the host: {peer.file('/home/test/up.bin') == upload}")
            return up

        def run_download():
            target = os.path.join(home, "down.bin")
            down = Window(d, procs, "download")
            send(d, host, "down.bin")
            deadline = time.monotonic() + TRANSFER_LIMIT_S
            while not (os.path.exists(target) and os.path.getsize(target) == SIZE) and time.monotonic() < deadline:
                time.sleep(0.05)
            down_s, down_cpu, down_fps = down.end()
            got = 0
            for name in ("down.bin", "down.bin.partial"):
                if os.path.exists(os.path.join(home, name)):
                    got = max(got, os.path.getsize(os.path.join(home, name)))
            report("download", down_s, down_cpu, down_fps, quic, got)
            with open(target, "rb") if os.path.exists(target) else open(os.devnull, "rb") as f:
                print(f"  download byte-equal here: {f.read() == download}")
            return down

        first, second = (run_download, run_upload) if DOWNLOAD_FIRST else (run_upload, run_download)
        first_window = first()
        time.sleep(5)
        anon_after_first = anon_mib(procs["UI"])
        second_window = second()
        time.sleep(5)
        anon_after = anon_mib(procs["UI"])
        first_label, second_label = ("download", "upload") if DOWNLOAD_FIRST else ("upload", "download")

        print(f"\nUI process anonymous memory (MiB): before {anon_before:.1f}, highest during the {first_label} "
              f"{first_window.peak_anon:.1f}, 5 s after it {anon_after_first:.1f}, highest during the {second_label} "
              f"{second_window.peak_anon:.1f}, 5 s after it {anon_after:.1f}")
        row(f"UI anonymous memory after the {first_label} - before (MiB)", anon_after_first - anon_before, 8.0, "MiB")
        row("UI anonymous memory after both - before (MiB)", anon_after - anon_before, 8.0, "MiB")
        print(f"(frames shown per second with the video alone: {fps_alone:.1f} of {FPS} sent)")
    finally:
        try:
            d.request("DELETE", f"/session/{d.session}", timeout=10)
        except (OSError, AssertionError):
            pass
        driver_process.terminate()
        driver_process.wait(timeout=30)
        peer.stop()
        tmp.cleanup()


if __name__ == "__main__":
    if VIEWER is None or PEER is None or QUIC_BENCH is None:
        sys.exit("usage: transfer_bench.py <pellwick-viewer> <pv-test-peer> <quic_bench> [MiB] [download-first]")
    main()
