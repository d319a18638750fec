import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount, type Component } from 'svelte';
import { COMMAND_NAMES, type CommandName } from '../lib/commandNames';
import { installBridge, isCommandName } from '../lib/testBridge';
import { RULED_COMMANDS, mayChange, ruleOf } from './changeRule';
import { SCENES, type Scene } from './changeRule.scenes';

// Every page source as text, to find the commands it can call.
const SOURCES = import.meta.glob<string>(
  ['/src/pages/**/*.ts', '/src/pages/**/*.svelte', '/src/lib/*.ts', '!/src/**/*.test.ts'],
  { query: '?raw', import: 'default', eager: true },
);

/** The machine-changing commands the pages name, with the files that name them. */
function changingCommandsOfPages(): Map<CommandName, string[]> {
  const found = new Map<CommandName, string[]>();
  for (const [file, text] of Object.entries(SOURCES)) {
    if (file.endsWith('/commandNames.ts')) continue;
    for (const [, name] of text.matchAll(/'([a-z0-9_]+)'/g)) {
      if (!isCommandName(name) || !mayChange(name)) continue;
      const files = found.get(name) ?? [];
      if (!files.includes(file)) found.set(name, [...files, file]);
    }
  }
  return found;
}

interface Call {
  command: CommandName;
  args: Record<string, unknown>;
  /** Made after the user confirmed a question, before any other control was used. */
  confirmed: boolean;
}

let mounted: ReturnType<typeof mount> | null = null;
let target: HTMLElement | null = null;
let calls: Call[] = [];
let confirming = false;

afterEach(() => {
  if (mounted) unmount(mounted);
  mounted = null;
  target?.remove();
  target = null;
});

async function settle(rounds = 6) {
  for (let i = 0; i < rounds; i++) {
    await new Promise((r) => setTimeout(r, 0));
    flushSync();
  }
}

async function render(scene: Scene): Promise<HTMLElement> {
  if (mounted) unmount(mounted);
  target?.remove();
  calls = [];
  confirming = false;
  installBridge({
    invoke: async (command, args = {}) => {
      if (!isCommandName(command)) throw new Error(`unexpected ${command}`);
      calls.push({ command, args, confirmed: confirming });
      const answer = scene.replies[command] ?? DONE[command];
      if (answer === undefined) throw new Error(`${command} is not answered in this run.`);
      const value = typeof answer === 'function' ? answer(args) : answer;
      if (value instanceof Error) throw value;
      return structuredClone(value);
    },
  });
  target = document.body.appendChild(document.createElement('div'));
  mounted = mount(scene.component as Component<Record<string, unknown>>, {
    target,
    props: scene.props ?? { connected: true },
  });
  flushSync();
  await settle();
  return target;
}

/** What the user can use on the page that is not part of a question: the buttons, boxes and
 *  choices, each by what it says under the heading before it, the first of those that say the
 *  same, as the rows of a list do. A choice is told by its options rather than its name, which
 *  names its row. */
function controls(root: HTMLElement): Map<string, HTMLElement> {
  const found = new Map<string, HTMLElement>();
  // A row's own heading (a name in a list) does not set its controls apart.
  const headings = [...root.querySelectorAll<HTMLElement>('h1, h2, h3, h4')].filter(
    (h) => !h.closest('li, tr'),
  );
  for (const el of root.querySelectorAll<HTMLElement>('button, input[type=checkbox], select')) {
    if (el.closest('[role=alertdialog]') || el.getAttribute('role') === 'tab') continue;
    if ((el as HTMLButtonElement).disabled) continue;
    const label =
      (el instanceof HTMLSelectElement ? [...el.options].map((o) => o.text).join('|') : null) ??
      el.getAttribute('aria-label') ??
      (el instanceof HTMLButtonElement ? el.textContent : el.closest('label')?.textContent) ??
      el.getAttribute('name') ??
      '';
    const under = headings.filter(
      (h) => h.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING,
    );
    const heading = under.length ? under[under.length - 1].textContent : '';
    const words = (t: string | null | undefined) => (t ?? '').replace(/\s+/g, ' ').trim();
    const testid = el.dataset.testid ? `[${el.dataset.testid}] ` : '';
    const key = `${words(heading)} / ${el.tagName.toLowerCase()} ${testid}${words(label)}`;
    if (!found.has(key)) found.set(key, el);
  }
  return found;
}

function use(el: HTMLElement) {
  if (el instanceof HTMLSelectElement) {
    const other = [...el.options].find((o) => !o.selected && !o.disabled);
    if (!other) return false;
    el.value = other.value;
    el.dispatchEvent(new Event('change', { bubbles: true }));
    el.dispatchEvent(new Event('input', { bubbles: true }));
  } else el.click();
  return true;
}

const changing = (list: Call[]) => list.filter((c) => ruleOf(c.command, c.args) !== 'reads');

interface Finding {
  control: string;
  fault: string;
}

/** Uses each control of the scene on a fresh page, answers every question it puts with its
 *  confirm button, and says where a control breaks the rule. A control that changes nothing by
 *  itself (a read that lists rows, a box that picks them) is followed by each control it brings
 *  or turns on, three steps deep. Also gives what the controls called. */
async function crawl(scene: Scene): Promise<{ findings: Finding[]; reached: Set<CommandName> }> {
  const findings: Finding[] = [];
  const reached = new Set<CommandName>();
  const seen = new Set<string>();

  async function open(): Promise<HTMLElement> {
    const root = await render(scene);
    scene.prepare?.(root);
    await settle();
    return root;
  }

  async function visit(path: string[]): Promise<void> {
    const root = await open();
    for (const step of path.slice(0, -1)) {
      const el = controls(root).get(step);
      if (!el) return;
      use(el);
      await settle();
    }
    const key = path[path.length - 1];
    const el = controls(root).get(key);
    if (!el) return;
    const before = new Set(controls(root).keys());
    calls = [];
    if (!use(el)) return;
    await settle();
    const control = path.join(' → ');
    let asked = false;
    for (let depth = 0; depth < 3; depth++) {
      const question = root.querySelector<HTMLElement>('[role=alertdialog]');
      if (!question) break;
      asked = true;
      const start = calls.length;
      confirming = true;
      question.querySelector<HTMLButtonElement>('button')!.click();
      await settle();
      confirming = false;
      const after = changing(calls.slice(start));
      if (after.length > 0 && after.every((c) => ruleOf(c.command, c.args) === 'acts'))
        findings.push({
          control,
          fault: `asks before ${after.map((c) => c.command).join(', ')}, which acts on the click`,
        });
    }
    const made = changing(calls);
    for (const call of made) {
      reached.add(call.command);
      if (ruleOf(call.command, call.args) === 'asks' && !call.confirmed)
        findings.push({ control, fault: `calls ${call.command} without asking first` });
    }
    if (asked || made.length > 0 || path.length >= 3) return;
    const brought = [...controls(root).keys()].filter((k) => !before.has(k) && !seen.has(k));
    for (const next of brought) seen.add(next);
    for (const next of brought) await visit([...path, next]);
  }

  const keys = [...controls(await open()).keys()];
  for (const key of keys) seen.add(key);
  for (const key of keys) await visit([key]);
  return { findings, reached };
}

// Controls the crawl cannot use, by the command they call, with why: each is checked by its page's
// own test.
const NOT_CRAWLED: Partial<Record<CommandName, string>> = {
  import_startup_measurements: 'its Import button shows only once the user has picked two files',
};

// What a change answers when the scene does not say, in the forms the pages read.
const DONE: Partial<Record<CommandName, unknown>> = Object.fromEntries(
  COMMAND_NAMES.filter((c) => mayChange(c)).map((c) => [c, { success: true, message: 'Done.' }]),
);

describe('the rule of which changes ask first', () => {
  it('sorts every command of the catalogue', () => {
    expect([...RULED_COMMANDS].sort()).toEqual([...COMMAND_NAMES]);
  });

  const reachedByAll = new Set<CommandName>();

  describe.each(SCENES.map((s) => [s.name, s] as const))('%s', (_name, scene) => {
    // A page is opened once for each of its controls: a long one takes seconds on a loaded
    // two-core machine, well past the page tests' usual limit.
    it('has every control that changes the machine follow it', { timeout: 180_000 }, async () => {
      const { findings, reached } = await crawl(scene);
      for (const c of reached) reachedByAll.add(c);
      expect(findings).toEqual([]);
    });
  });

  it('reaches, through the pages’ controls, every machine-changing command they name', () => {
    const named = changingCommandsOfPages();
    const missed = [...named.keys()].filter((c) => !reachedByAll.has(c) && !(c in NOT_CRAWLED));
    expect(missed.map((c) => `${c} (${named.get(c)!.join(', ')})`)).toEqual([]);
    const stale = Object.keys(NOT_CRAWLED).filter(
      (c) => !named.has(c as CommandName) || reachedByAll.has(c as CommandName),
    );
    expect(stale).toEqual([]);
  });
});
