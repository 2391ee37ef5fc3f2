// Where the session's picture goes inside the canvas's box: as large as fits, aspect kept, centred.

/** The outer box's padding on each side; the picture never touches the edge. */
export const FIT_PADDING = 16;

export interface PictureArea {
  /** Pixels, or null for "auto" (the aspect ratio alone sizes the area). */
  width: number | null;
  height: number | null;
  /** CSS aspect-ratio text, "16 / 9" before the first picture. */
  aspectRatio: string;
}

export function fitPicture(
  containerWidth: number,
  containerHeight: number,
  pictureWidth: number,
  pictureHeight: number,
  aspectRatio: string
): PictureArea {
  const auto: PictureArea = { width: null, height: null, aspectRatio };
  if (containerWidth <= 0 || containerHeight <= 0 || pictureWidth <= 0 || pictureHeight <= 0) return auto;
  const availW = Math.max(0, containerWidth - 2 * FIT_PADDING);
  const availH = Math.max(0, containerHeight - 2 * FIT_PADDING);
  if (availW === 0 || availH === 0) return auto;
  const ratio = pictureWidth / pictureHeight;
  if (availW / availH > ratio) return { width: availH * ratio, height: availH, aspectRatio };
  return { width: availW, height: availW / ratio, aspectRatio };
}
