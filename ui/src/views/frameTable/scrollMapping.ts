// Browsers cap the height of a scrollable element (a few tens of millions of
// pixels), so tall tables scroll a shorter spacer and map its position onto
// the real ("virtual") content offset.

/** Content heights above this are compressed. */
export const SCROLL_COMPRESSION_THRESHOLD = 33_000_000;
/** Height of the compressed scroll range (or the viewport when that is taller). */
export const COMPRESSED_SCROLL_HEIGHT = 250_000;

export interface ScrollMapping {
  enabled: boolean;
  /** Height of the spacer inside the scroll element. */
  scrollContentHeight: number;
  /** Scroll position of the element → virtual content offset. */
  actualToVirtual(actual: number): number;
  /** Virtual content offset → scroll position of the element. */
  virtualToActual(virtual: number): number;
}

const clamp = (v: number, lo: number, hi: number) => (v < lo ? lo : v > hi ? hi : v);

/** The mapping for `contentHeight` pixels of content in a viewport `viewportHeight` high. */
export function makeScrollMapping(contentHeight: number, viewportHeight: number): ScrollMapping {
  const n = Math.max(0, contentHeight - viewportHeight);
  if (contentHeight <= SCROLL_COMPRESSION_THRESHOLD) {
    return {
      enabled: false,
      scrollContentHeight: contentHeight,
      actualToVirtual: (p) => p,
      virtualToActual: (v) => v,
    };
  }
  const s = Math.max(viewportHeight, COMPRESSED_SCROLL_HEIGHT);
  const a = Math.max(1, s - viewportHeight);
  return {
    enabled: true,
    scrollContentHeight: s,
    actualToVirtual: (p) => (n === 0 ? 0 : clamp((p / a) * n, 0, n)),
    virtualToActual: (v) => (n === 0 ? 0 : clamp((v / n) * a, 0, a)),
  };
}
