// Whole seconds since a long step began, for steps whose tool reports no progress.

export class ElapsedSeconds {
  seconds = $state(0);
  #timer: ReturnType<typeof setInterval> | null = null;

  /** `limit` holds the count at a step's time limit, where the page shows a bounded bar. */
  constructor(private readonly limit = Infinity) {}

  /** Counts again from 0. */
  start(): void {
    this.stop();
    this.seconds = 0;
    this.#timer = setInterval(() => (this.seconds = Math.min(this.seconds + 1, this.limit)), 1000);
  }

  /** Stops counting and keeps the last figure; safe to call when not counting. */
  stop(): void {
    if (this.#timer) clearInterval(this.#timer);
    this.#timer = null;
  }
}
