#!/usr/bin/python3
"""Ways of putting a decoded 1080p frame on the screen, measured against each other in the real
window, one run, figures printed (never asserted). The page decodes the same H.264 clip over and
over with WebCodecs and hands each frame to one candidate:

  none        closes the frame undrawn (the decode alone, the floor of every other figure)
  convert     draws it on a 16x9 canvas outside the page: WebKit converts the whole frame to RGB
              before any draw, so this is the decode and that conversion, and nothing painted
  drawImage   draws it on a 2D canvas (what the session canvas does)
  opaque      the same on a 2D canvas made with { alpha: false }
  desync      the same on a 2D canvas made with { alpha: false, desynchronized: true }
  fit         the same on a 2D canvas the size the picture is shown at, scaled in the draw rather
              than when the page is painted
  copyTo      copies it as RGBA into one reused buffer and puts that on a 2D canvas (WebKitGTK
              2.50 ignores the format and copies the decoder's planes: the picture is wrong, the
              figure only bounds what a copy costs)
  webgl       uploads it as a texture of a WebGL canvas and draws one quad
  planes      copies its I420 planes into one reused buffer, uploads them as three textures of a
              WebGL canvas and converts them to RGB in a shader
  bitmap      makes an ImageBitmap of it first, then draws that

and the web process's CPU per frame of each is set against GStreamer's avdec_h264 decoding the same
clip alone in the same run. The chunks go to the decoder at 60 a second, as a live session sends
them, so that each frame drawn is painted to the screen once (a page that draws faster than the
screen updates is painted once for several draws, and would look cheaper than a session is). Run on a desktop of its own, once per compositing mode:

    PV_WEB_COMPOSITING=off shell_run_desktop.sh --watcher python3 present_candidates.py <pellwick-viewer>

(or `ninja app_present_candidates`).
"""
import base64
import os
import sys
import tempfile
import time

from webdriver import start_webdriver, wait_for

sys.path.insert(0, os.path.dirname(__file__))
from video_bench import cpu_ticks, make_clip, process_tree, reference_decode, roles  # noqa: E402

VIEWER = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else None
# One second of the bench's 1080p60 pattern, decoded eight times over.
CLIP_FRAMES = 60
FRAMES = 8 * CLIP_FRAMES
CANDIDATES = ["none", "convert", "drawImage", "opaque", "desync", "fit", "copyTo", "planes", "webgl", "bitmap"]
# PV_CANDIDATES="none drawImage" measures those alone.
CANDIDATES = os.environ.get("PV_CANDIDATES", "").split() or CANDIDATES

# Sets the candidate up on a canvas of the page's size and decodes the clip (Annex B, split into
# access units at each access unit delimiter) until `frames` frames came out; resolves with what
# happened in window.__result. Every frame is released as soon as the candidate is done with it.
RUN = """
const [candidate, frames] = arguments;
const done = (result) => (window.__result = result);
(async () => {
  const bytes = Uint8Array.from(atob(window.__clip), (c) => c.charCodeAt(0));
  const units = [];
  let start = 0;
  for (let i = 4; i + 4 < bytes.length; i++) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 0 && bytes[i + 3] === 1 && (bytes[i + 4] & 0x1f) === 9) {
      units.push(bytes.subarray(start, i));
      start = i;
    }
  }
  units.push(bytes.subarray(start));
  document.body.innerHTML = '';
  const canvas = document.createElement('canvas');
  canvas.width = 1920;
  canvas.height = 1080;
  canvas.style.cssText = 'position:fixed;inset:0;width:100vw;height:100vh;object-fit:contain;background:#000';
  document.body.appendChild(canvas);
  // A program in use that draws one quad over the whole canvas with this fragment shader, which
  // reads the texture coordinate t.
  const quadProgram = (gl, fragment) => {
    const shader = (type, text) => {
      const s = gl.createShader(type);
      gl.shaderSource(s, text);
      gl.compileShader(s);
      return s;
    };
    const program = gl.createProgram();
    gl.attachShader(program, shader(gl.VERTEX_SHADER,
      'attribute vec2 p; varying vec2 t; void main() { t = vec2(p.x * 0.5 + 0.5, 0.5 - p.y * 0.5); gl_Position = vec4(p, 0.0, 1.0); }'));
    gl.attachShader(program, shader(gl.FRAGMENT_SHADER, fragment));
    gl.linkProgram(program);
    gl.useProgram(program);
    gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
    gl.enableVertexAttribArray(0);
    gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
    return program;
  };
  let draw = (frame) => {};
  const options = { opaque: { alpha: false }, desync: { alpha: false, desynchronized: true } };
  if (candidate === 'convert') {
    const small = document.createElement('canvas');
    small.width = 16;
    small.height = 9;
    const ctx = small.getContext('2d');
    ctx.imageSmoothingEnabled = false;
    draw = (frame) => ctx.drawImage(frame, 0, 0, 16, 9);
  } else if (candidate === 'fit') {
    const scale = Math.min(1, canvas.clientWidth * devicePixelRatio / 1920, canvas.clientHeight * devicePixelRatio / 1080);
    canvas.width = Math.round(1920 * scale);
    canvas.height = Math.round(1080 * scale);
    const ctx = canvas.getContext('2d');
    draw = (frame) => ctx.drawImage(frame, 0, 0, canvas.width, canvas.height);
  } else if (candidate === 'drawImage' || candidate in options) {
    const ctx = canvas.getContext('2d', options[candidate] ?? {});
    draw = (frame) => ctx.drawImage(frame, 0, 0, frame.displayWidth, frame.displayHeight);
  } else if (candidate === 'bitmap') {
    const ctx = canvas.getContext('2d');
    draw = async (frame) => {
      const bitmap = await createImageBitmap(frame);
      ctx.drawImage(bitmap, 0, 0);
      bitmap.close();
    };
  } else if (candidate === 'copyTo') {
    const ctx = canvas.getContext('2d');
    let image = null;
    draw = async (frame) => {
      if (!image) image = new ImageData(frame.displayWidth, frame.displayHeight);
      await frame.copyTo(image.data, { format: 'RGBA' });
      ctx.putImageData(image, 0, 0);
    };
  } else if (candidate === 'planes') {
    const gl = canvas.getContext('webgl');
    if (!gl) return done({ error: 'no WebGL context' });
    const program = quadProgram(gl,
      'precision mediump float; varying vec2 t; uniform sampler2D y, u, v; void main() {' +
      ' float Y = 1.1643 * (texture2D(y, t).r - 0.0625); float U = texture2D(u, t).r - 0.5; float V = texture2D(v, t).r - 0.5;' +
      ' gl_FragColor = vec4(Y + 1.5958 * V, Y - 0.39173 * U - 0.8129 * V, Y + 2.017 * U, 1.0); }');
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    const textures = ['y', 'u', 'v'].map((name, i) => {
      const t = gl.createTexture();
      gl.activeTexture(gl.TEXTURE0 + i);
      gl.bindTexture(gl.TEXTURE_2D, t);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
      gl.uniform1i(gl.getUniformLocation(program, name), i);
      return t;
    });
    gl.viewport(0, 0, 1920, 1080);
    let buffer = null;
    draw = async (frame) => {
      const w = frame.codedWidth, h = frame.codedHeight;
      buffer ??= new Uint8Array(frame.allocationSize());
      const layout = await frame.copyTo(buffer);
      const sizes = [[w, h], [w >> 1, h >> 1], [w >> 1, h >> 1]];
      layout.forEach((plane, i) => {
        gl.activeTexture(gl.TEXTURE0 + i);
        gl.texImage2D(gl.TEXTURE_2D, 0, gl.LUMINANCE, plane.stride, sizes[i][1], 0, gl.LUMINANCE, gl.UNSIGNED_BYTE,
                      buffer.subarray(plane.offset, plane.offset + plane.stride * sizes[i][1]));
      });
      gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    };
  } else if (candidate === 'webgl') {
    const gl = canvas.getContext('webgl');
    if (!gl) return done({ error: 'no WebGL context' });
    quadProgram(gl, 'precision mediump float; varying vec2 t; uniform sampler2D s; void main() { gl_FragColor = texture2D(s, t); }');
    gl.bindTexture(gl.TEXTURE_2D, gl.createTexture());
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    gl.viewport(0, 0, 1920, 1080);
    draw = (frame) => {
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, frame);
      gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    };
  }
  let out = 0, failed = null, pending = Promise.resolve();
  const decoder = new VideoDecoder({
    output: (frame) => {
      pending = pending.then(async () => {
        try { await draw(frame); } catch (e) { failed ??= String(e); }
        frame.close();
        out += 1;
      });
    },
    error: (e) => (failed ??= String(e))
  });
  decoder.configure({ codec: 'avc1.42E028', hardwareAcceleration: 'prefer-hardware', optimizeForLatency: true });
  const began = performance.now();
  for (let n = 0; n < frames && !failed; n++) {
    const due = began + (n * 1000) / 60;
    if (due > performance.now()) await new Promise((r) => setTimeout(r, due - performance.now()));
    decoder.decode(new EncodedVideoChunk({ type: n % units.length === 0 ? 'key' : 'delta', timestamp: n * 16667,
                                           data: units[n % units.length] }));
    // A candidate slower than the stream falls behind by a few chunks at most, as a live stream would.
    while (n - out > 4 && !failed) await new Promise((r) => setTimeout(r, 1));
  }
  await decoder.flush().catch(() => {});
  await pending;
  decoder.close();
  done({ frames: out, seconds: (performance.now() - began) / 1000, error: failed });
})().catch((e) => done({ error: String(e) }));
"""


def minor_faults(pid):
    """The process's minor page faults so far: a big buffer mapped and zeroed afresh shows here."""
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[7])


def finished(d, candidate, limit=180.0):
    """The run's result; a page that is gone (its process ended) fails at once."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        result = d.run("return window.__result")
        if result:
            return result
        time.sleep(0.2)
    raise AssertionError(f"{candidate}: no end of the run in {limit:.0f} s")


def main():
    tmp = tempfile.TemporaryDirectory()
    clip = os.path.join(tmp.name, "1080p60.h264")
    make_clip(clip, 1920, 1080, CLIP_FRAMES)
    reference = reference_decode(clip, CLIP_FRAMES, copies=8)
    with open(clip, "rb") as f:
        clip_b64 = base64.b64encode(f.read()).decode()
    # The viewer's own choice, or PV_WEB_COMPOSITING's, not the desktop runner's switch.
    os.environ.pop("WEBKIT_DISABLE_COMPOSITING_MODE", None)
    driver_process, d = start_webdriver()
    print(f"presentation candidates, {FRAMES} frames of 1080p each, each in a viewer of its own; compositing "
          f"{os.environ.get('PV_WEB_COMPOSITING', 'as the viewer chooses')}; load average "
          f"{os.getloadavg()[0]:.1f}; avdec_h264 alone {1000 * reference:.2f} ms a frame")
    try:
        for candidate in CANDIDATES:
            caps = {"capabilities": {"alwaysMatch": {"browserName": "pellwick-viewer",
                                                     "webkitgtk:browserOptions": {"binary": VIEWER, "args": []}}}}
            d.session = d.request("POST", "/session", caps)["value"]["sessionId"]
            try:
                wait_for("the page", lambda: d.path().startswith("/app/"), limit=60)
                # The clip goes to the page in pieces: WebDriver carries small arguments better than
                # one of megabytes.
                d.run("window.__clip = ''")
                for at in range(0, len(clip_b64), 256 * 1024):
                    d.run("window.__clip += arguments[0]", clip_b64[at:at + 256 * 1024])
                web = roles(process_tree(driver_process.pid))["web"]
                before = cpu_ticks(web)
                faults_before = minor_faults(web)
                # Started, then polled: WebDriver's asynchronous scripts failed ("unknown error")
                # on runs of seconds with a WebGL canvas.
                d.run("window.__result = null")
                d.run(RUN, candidate, FRAMES)
                result = finished(d, candidate)
                cpu = (cpu_ticks(web) - before) / os.sysconf("SC_CLK_TCK")
                faults = minor_faults(web) - faults_before
            except AssertionError as e:
                print(f"  {candidate:<10} failed: {e}")
                continue
            finally:
                try:
                    d.request("DELETE", f"/session/{d.session}", timeout=10)
                except (OSError, AssertionError):
                    pass
            if result.get("error") or not result.get("frames"):
                print(f"  {candidate:<10} failed: {result.get('error')}")
                continue
            per_frame = cpu / result["frames"]
            print(f"  {candidate:<10} {result['frames']:4d} frames in {result['seconds']:5.1f} s, "
                  f"{result['frames'] / result['seconds']:5.1f}/s; web process {1000 * per_frame:6.2f} ms CPU a frame, "
                  f"{per_frame / reference:5.1f}x avdec_h264 alone, {faults / result['frames']:6.0f} minor faults a frame")
    finally:
        driver_process.terminate()
        driver_process.wait(timeout=30)
        tmp.cleanup()


if __name__ == "__main__":
    if VIEWER is None:
        sys.exit("usage: present_candidates.py <pellwick-viewer>")
    main()
