// The state behind every control that changes the machine: asked, working, then one reply.
// `ActionState` serves one control; `RowActions` serves a list whose rows each have their own.

import { reasonOf } from './errors';

export interface Reply {
  ok: boolean;
  text: string;
  /** Items the outcome lists under its text (what was applied, say). */
  lines?: string[];
}

function asReply(outcome: string | Reply): Reply {
  return typeof outcome === 'string' ? { ok: true, text: outcome } : outcome;
}

/** One control's confirmation, busy flag and last reply. */
export class ActionState {
  asking = $state(false);
  busy = $state(false);
  reply = $state<Reply | null>(null);

  ask(): void {
    this.asking = true;
    this.reply = null;
  }

  cancel(): void {
    this.asking = false;
  }

  /** Runs the work; its text (or its own reply, where the program answers with a failure rather
   *  than refusing), or the reason it was refused, becomes the reply. A second run while one is
   *  working is ignored. Resolves with whether the work succeeded. */
  async run(work: () => Promise<string | Reply>): Promise<boolean> {
    if (this.busy) return false;
    this.asking = false;
    this.busy = true;
    this.reply = null;
    try {
      this.reply = asReply(await work());
      return this.reply.ok;
    } catch (error) {
      this.reply = { ok: false, text: reasonOf(error) };
      return false;
    } finally {
      this.busy = false;
    }
  }
}

/** The same for the rows of a list, each row by its key; one row at a time asks to confirm. */
export class RowActions {
  busy = $state<Record<string, boolean>>({});
  replies = $state<Record<string, Reply>>({});
  asking = $state<string | null>(null);

  ask(key: string): void {
    this.asking = key;
    delete this.replies[key];
  }

  cancel(): void {
    this.asking = null;
  }

  async run(key: string, work: () => Promise<string | Reply>): Promise<boolean> {
    if (this.busy[key]) return false;
    if (this.asking === key) this.asking = null;
    this.busy[key] = true;
    delete this.replies[key];
    try {
      const reply = asReply(await work());
      this.replies[key] = reply;
      return reply.ok;
    } catch (error) {
      this.replies[key] = { ok: false, text: reasonOf(error) };
      return false;
    } finally {
      this.busy[key] = false;
    }
  }
}
