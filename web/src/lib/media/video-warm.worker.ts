// Asks the decoder check that sets WebKit's video decoding up, off the page's thread. Answers true
// once asked, false where this worker has no WebCodecs or the check failed.

self.onmessage = async (e: MessageEvent<VideoDecoderConfig>) => {
  let asked = false;
  if (typeof VideoDecoder !== 'undefined') {
    try {
      await VideoDecoder.isConfigSupported(e.data);
      asked = true;
    } catch {
      // The page asks itself.
    }
  }
  self.postMessage(asked);
};
