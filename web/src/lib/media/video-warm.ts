// WebKit sets its video decoding up in the web process on the first WebCodecs call: the first
// answer of `VideoDecoder.isConfigSupported` (or a first `configure`) takes the better part of a
// second, holding the thread that asks, and every later one a few milliseconds. Left to the first
// keyframe of the first session, that second was most of the wait between Connect and the first
// picture; the first start of a user's account pays more (GStreamer writes its plugin registry).
// So the check is asked once per page load ahead of time: once the first page has stood a moment,
// while the user signs in, types a code or looks for the device, or at the latest when a session
// starts connecting. It is asked from a worker, so that the page keeps answering meanwhile; the
// set-up it pays is the process's, shared by the page's thread.
//
// Only the check is asked, with the configuration the first session will use: it pays the whole
// cost (a decoder configured afterwards is as quick as a warm one), and it holds no decoder.

import { decoderConfig, H264_CANDIDATES } from './h264';
import VideoWarmWorker from './video-warm.worker?worker&inline';

/** How long the first page stands before the warm-up runs: past its first paint and requests. */
export const WARM_DELAY_MS = 300;

let started = false;

/** Pays the decoder's start-up now unless this page load did already; nothing without WebCodecs. */
export function warmVideoDecoder(): void {
  if (started || typeof VideoDecoder === 'undefined') return;
  started = true;
  const config = decoderConfig(H264_CANDIDATES[0]);
  const onPage = () => {
    VideoDecoder.isConfigSupported(config).catch(() => {
      // The session's own set-up asks again and decides.
    });
  };
  let worker: Worker;
  try {
    worker = new VideoWarmWorker();
  } catch {
    onPage();
    return;
  }
  // The worker answers whether it could ask; where it could not, the page asks itself.
  worker.onmessage = (e: MessageEvent<boolean>) => {
    worker.terminate();
    if (e.data !== true) onPage();
  };
  worker.onerror = () => {
    worker.terminate();
    onPage();
  };
  worker.postMessage(config);
}

/**
 * Runs the warm-up once the page has stood for `WARM_DELAY_MS`; the returned function cancels it
 * (then the first session runs it).
 */
export function warmVideoDecoderSoon(): () => void {
  if (started || typeof VideoDecoder === 'undefined') return () => {};
  const timer = setTimeout(warmVideoDecoder, WARM_DELAY_MS);
  return () => clearTimeout(timer);
}
