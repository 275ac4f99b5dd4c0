// A 2D context stand-in that records what a renderer draws: every text with
// the fill colour, font and alignment in force, every filled rectangle, and
// stroke colours. Text widths are `charWidth` per character.

export interface TextCall {
  text: string;
  x: number;
  y: number;
  fillStyle: string;
  font: string;
  textAlign: string;
  textBaseline: string;
}

export interface RectCall {
  x: number;
  y: number;
  w: number;
  h: number;
  fillStyle: string;
}

interface State {
  fillStyle: string;
  strokeStyle: string;
  font: string;
  textAlign: string;
  textBaseline: string;
  lineWidth: number;
  lineCap: string;
  lineJoin: string;
}

export class RecordingContext {
  texts: TextCall[] = [];
  rects: RectCall[] = [];
  strokes: string[] = [];
  transforms: number[][] = [];
  private state: State = {
    fillStyle: "#000000",
    strokeStyle: "#000000",
    font: "10px sans-serif",
    textAlign: "start",
    textBaseline: "alphabetic",
    lineWidth: 1,
    lineCap: "butt",
    lineJoin: "miter",
  };
  private stack: State[] = [];

  constructor(readonly charWidth = 8) {}

  get fillStyle(): string {
    return this.state.fillStyle;
  }
  set fillStyle(v: string) {
    this.state.fillStyle = v;
  }
  get strokeStyle(): string {
    return this.state.strokeStyle;
  }
  set strokeStyle(v: string) {
    this.state.strokeStyle = v;
  }
  get font(): string {
    return this.state.font;
  }
  set font(v: string) {
    this.state.font = v;
  }
  get textAlign(): string {
    return this.state.textAlign;
  }
  set textAlign(v: string) {
    this.state.textAlign = v;
  }
  get textBaseline(): string {
    return this.state.textBaseline;
  }
  set textBaseline(v: string) {
    this.state.textBaseline = v;
  }
  get lineWidth(): number {
    return this.state.lineWidth;
  }
  set lineWidth(v: number) {
    this.state.lineWidth = v;
  }
  get lineCap(): string {
    return this.state.lineCap;
  }
  set lineCap(v: string) {
    this.state.lineCap = v;
  }
  get lineJoin(): string {
    return this.state.lineJoin;
  }
  set lineJoin(v: string) {
    this.state.lineJoin = v;
  }

  fillText(text: string, x: number, y: number): void {
    const s = this.state;
    this.texts.push({
      text,
      x,
      y,
      fillStyle: s.fillStyle,
      font: s.font,
      textAlign: s.textAlign,
      textBaseline: s.textBaseline,
    });
  }
  fillRect(x: number, y: number, w: number, h: number): void {
    this.rects.push({ x, y, w, h, fillStyle: this.state.fillStyle });
  }
  measureText(text: string): { width: number } {
    return { width: text.length * this.charWidth };
  }
  save(): void {
    this.stack.push({ ...this.state });
  }
  restore(): void {
    const s = this.stack.pop();
    if (s) this.state = s;
  }
  setTransform(a: number, b: number, c: number, d: number, e: number, f: number): void {
    this.transforms.push([a, b, c, d, e, f]);
  }
  stroke(): void {
    this.strokes.push(this.state.strokeStyle);
  }
  translate(): void {}
  scale(): void {}
  beginPath(): void {}
  rect(): void {}
  clip(): void {}
  arc(): void {}
  moveTo(): void {}
  lineTo(): void {}

  /** The texts drawn with their baseline at y (one table row's main line). */
  textsAt(y: number): TextCall[] {
    return this.texts.filter((t) => t.y === y);
  }

  reset(): void {
    this.texts = [];
    this.rects = [];
    this.strokes = [];
  }
}

/** A canvas stand-in whose 2D context is `ctx` (or none). */
export function recordingCanvas(ctx: RecordingContext | null = new RecordingContext()) {
  return {
    width: 0,
    height: 0,
    style: { width: "", height: "" },
    getContext: () => ctx as unknown as CanvasRenderingContext2D | null,
  };
}
