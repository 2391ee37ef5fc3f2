// The H.264 decoder configurations the page asks WebCodecs for, in the order it tries them; apart
// from the session canvas, so that what only needs these does not load the canvas's video code.

export const H264_CANDIDATES = ['avc1.42E01E', 'avc1.42E028', 'avc1.64001F', 'avc1.640028'] as const;

export function decoderConfig(codec: string): VideoDecoderConfig {
  return { codec, hardwareAcceleration: 'prefer-hardware', optimizeForLatency: true };
}
