// Work that the page does as a row of calls, one per item (each category of a cleanup, each
// finding of the registry cleaner): which item runs, how many are done, how long it has run, and
// a stop. A call that has started runs to its end, so the stop takes effect before the next one.

import { ElapsedSeconds } from '../lib/elapsed.svelte';

export class StepRun<Item> {
  running = $state(false);
  current = $state<Item | null>(null);
  done = $state(0);
  total = $state(0);
  stopping = $state(false);
  readonly elapsed = new ElapsedSeconds();

  get percent(): number {
    return this.total > 0 ? (this.done / this.total) * 100 : 0;
  }

  /** Whether the last run ended before its last item. */
  get stopped(): boolean {
    return this.done < this.total;
  }

  /** Runs `step` for each item in turn, unless a run is under way; a step reports its own
   *  outcome, and one that throws ends the run. */
  async run(items: readonly Item[], step: (item: Item) => Promise<void>): Promise<void> {
    if (this.running) return;
    this.running = true;
    this.stopping = false;
    this.done = 0;
    this.total = items.length;
    this.elapsed.start();
    try {
      for (const item of items) {
        if (this.stopping) break;
        this.current = item;
        await step(item);
        this.done += 1;
      }
    } finally {
      this.current = null;
      this.running = false;
      this.stopping = false;
      this.elapsed.stop();
    }
  }

  /** Skips the items not yet begun. */
  stop(): void {
    if (this.running) this.stopping = true;
  }
}
