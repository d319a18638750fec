// One status scan shared by every row of the optimisations page: rows read their id from it, and
// anything that changes the system asks it to read the machine again.

import { getContext, setContext } from 'svelte';
import { getOptimizationsStatus } from './systemApi';
import { reasonOf } from '../../components/errors';

export class StatusScan {
  states = $state<Record<string, boolean> | null>(null);
  checking = $state(false);
  failed = $state(false);
  /** Why the last scan failed. */
  reason = $state<string | null>(null);
  #generation = 0;

  /** Reads the machine again; an older scan that ends later never overwrites a newer one. */
  async refresh(): Promise<void> {
    const generation = ++this.#generation;
    this.checking = true;
    try {
      const states = await getOptimizationsStatus();
      if (generation !== this.#generation) return;
      this.states = states;
      this.failed = false;
      this.reason = null;
    } catch (error) {
      if (generation !== this.#generation) return;
      this.failed = true;
      this.reason = reasonOf(error);
    } finally {
      if (generation === this.#generation) this.checking = false;
    }
  }

  /** The id's state; undefined while checking or when the scan did not report it. */
  state(id: string): boolean | undefined {
    if (this.checking || !this.states) return undefined;
    return this.states[id];
  }
}

/** Where the page's scan sits in the component context. */
export const STATUS_SCAN_KEY = Symbol('optimization-status');

export function provideStatusScan(scan: StatusScan): StatusScan {
  setContext(STATUS_SCAN_KEY, scan);
  return scan;
}

/** The page's scan, or null where a component is used outside the page. */
export function statusScan(): StatusScan | null {
  return getContext<StatusScan | undefined>(STATUS_SCAN_KEY) ?? null;
}
