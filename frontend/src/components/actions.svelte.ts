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

/** The state a switch on the machine was moved to. The box goes back at once to what the machine
 *  holds and moves only when a read says the change took: a refused change leaves the value it
 *  is drawn from as it was, so nothing else would put the box back. */
export function switchWanted(event: Event, holds: boolean): boolean {
  const box = event.currentTarget as HTMLInputElement;
  const wanted = box.checked;
  box.checked = holds;
  return wanted;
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

/** What a control asks before it runs, when several controls share one question and one reply
 *  line (a section's tools, a table's rows). */
export interface Question {
  text: string;
  /** What the work touches, listed under the text (the folders it renames, say). */
  lines?: string[];
  confirmLabel: string;
  danger?: boolean;
  work: () => Promise<string | Reply>;
  /** Runs after the work whatever its outcome, e.g. to read the machine again. */
  after?: () => unknown;
}

/** One question and one reply line shared by several controls; the last one asked is the one
 *  waiting. Shown by `ActionSlot`. */
export class SharedAction extends ActionState {
  question = $state<Question | null>(null);

  /** Puts the question, replacing any other that was waiting. */
  put(question: Question): void {
    this.question = question;
    this.ask();
  }

  override cancel(): void {
    super.cancel();
    this.question = null;
  }

  /** Runs the waiting question's work; nothing when none waits or one runs. */
  async confirm(): Promise<boolean> {
    const q = this.question;
    if (!q || this.busy) return false;
    this.question = null;
    const ok = await this.run(q.work);
    await q.after?.();
    return ok;
  }

  /** Runs work that needs no question, on the same reply line. */
  async now(work: () => Promise<string | Reply>, after?: () => unknown): Promise<boolean> {
    this.cancel();
    const ok = await this.run(work);
    await after?.();
    return ok;
  }
}

/** A `SharedAction` for each card of a list, by key, made when first asked for and kept while the
 *  list is read again, so that a card's reply outlives the read that follows it. */
export class CardActions {
  #by = new Map<string, SharedAction>();

  of(key: string): SharedAction {
    let action = this.#by.get(key);
    if (!action) this.#by.set(key, (action = new SharedAction()));
    return action;
  }

  /** Whether the action of any of these cards is working. */
  busyAmong(keys: readonly string[]): boolean {
    return keys.map((k) => this.of(k)).some((a) => a.busy);
  }
}
