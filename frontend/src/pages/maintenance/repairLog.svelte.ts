// The repair tools' output, as a window of the most recent lines: a long run (sfc and dism write
// thousands) must neither grow the page without end nor redraw every line for each new one.

export const LOG_WINDOW = 500;

export class RepairLog {
  /** The kept lines, oldest first, each with its number in the run so redraws are by line. */
  lines = $state.raw<{ n: number; text: string }[]>([]);
  /** How many earlier lines fell out of the window. */
  dropped = $state(0);
  #next = 0;

  constructor(private readonly limit = LOG_WINDOW) {}

  push(text: string): void {
    const kept = this.lines.length >= this.limit ? this.lines.slice(1) : this.lines.slice();
    if (kept.length < this.lines.length) this.dropped++;
    kept.push({ n: this.#next++, text });
    this.lines = kept;
  }

  clear(): void {
    this.lines = [];
    this.dropped = 0;
    this.#next = 0;
  }
}
