// What a page reads from the machine: the last answer, why the last read failed, and whether a read
// is under way. A failed read keeps the last answer, so a page does not empty on a passing error.

import { reasonOf } from './errors';

export class Reading<T> {
  value = $state<T | null>(null);
  error = $state<string | null>(null);
  loading = $state(false);
  #generation = 0;

  constructor(private readonly read: () => Promise<T>) {}

  /** Reads again; an older read that ends later never overwrites a newer one. */
  async load(): Promise<void> {
    const generation = ++this.#generation;
    this.loading = true;
    try {
      const value = await this.read();
      if (generation !== this.#generation) return;
      this.value = value;
      this.error = null;
    } catch (error) {
      if (generation === this.#generation) this.error = reasonOf(error);
    } finally {
      if (generation === this.#generation) this.loading = false;
    }
  }
}
