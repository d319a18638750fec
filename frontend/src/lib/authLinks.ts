// Collects sign-in callbacks from both roads: the event sent as each one arrives, and the queue
// that keeps those which arrived while no page listened. The event only says that something
// arrived; the queue is then drained, so a link is handed to the page once even when it came by
// both roads.

import { onAuthLink, takePendingAuthLinks } from './commands';
import type { Unlisten } from './bridge';

export interface AuthLinkSink {
  (links: string[]): void;
}

export class AuthLinkCollector {
  private unlisten: Unlisten | null = null;
  private draining: Promise<void> | null = null;
  private again = false;

  constructor(private readonly sink: AuthLinkSink) {}

  /** Listens first, then drains what queued up before, so nothing falls between the two. */
  async start(): Promise<void> {
    this.unlisten = await onAuthLink((url) => {
      // Without the queue (it failed) the event's own copy is all there is.
      this.drain().catch(() => this.sink([url]));
    });
    await this.drain();
  }

  async stop(): Promise<void> {
    const u = this.unlisten;
    this.unlisten = null;
    if (u) await u();
  }

  /** One drain at a time; an event during a drain schedules one more. */
  drain(): Promise<void> {
    if (this.draining) {
      this.again = true;
      return this.draining;
    }
    this.draining = (async () => {
      do {
        this.again = false;
        const links = await takePendingAuthLinks();
        if (links.length > 0) this.sink(links);
      } while (this.again);
    })().finally(() => {
      this.draining = null;
    });
    return this.draining;
  }
}
