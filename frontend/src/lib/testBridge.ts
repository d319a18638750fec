// Scripted bridges for the page tests: every page reaches the program through the bridge, so a
// test installs one whose answers it chooses. Also the look-ups the page tests share.
import { vi } from 'vitest';
import { flushSync } from 'svelte';
import { setBridge, type Bridge } from './bridge';
import { COMMAND_NAMES, type CommandName } from './commandNames';

type Args = Record<string, unknown>;
export type Handler = (args: Args) => unknown;

// Installs a bridge made of the given parts; a part not given answers null (invoke, shell) or
// never calls back (listen).
export function installBridge(parts: Partial<Bridge> = {}): Bridge {
  const bridge: Bridge = {
    invoke: vi.fn(async () => null),
    shell: vi.fn(async () => null),
    listen: vi.fn(async () => async () => {}),
    ...parts,
  };
  setBridge(bridge);
  return bridge;
}

const KNOWN = new Set<string>(COMMAND_NAMES);

export function isCommandName(name: string): name is CommandName {
  return KNOWN.has(name);
}

// A table of commands that names one the program does not have fails the test at once, so that a
// page test never answers a call the real program would refuse.
function checked<T extends object>(table: T): T {
  const unknown = Object.keys(table).filter((name) => !isCommandName(name));
  if (unknown.length > 0) throw new Error(`not commands of the program: ${unknown.join(', ')}`);
  return table;
}

// An invoke that answers each command from a table of replies, throwing a reply that is an Error
// and failing on a command the table does not name.
export function replyTable(replies: Partial<Record<CommandName, unknown>>) {
  checked(replies);
  return vi.fn(async (command: string, _args?: Args) => {
    if (!(command in replies)) throw new Error(`unexpected ${command}`);
    const reply = replies[command as CommandName];
    if (reply instanceof Error) throw reply;
    return reply;
  });
}

// An invoke that hands each command's arguments to its handler, failing on a command without one.
export function handlerTable(handlers: Partial<Record<CommandName, Handler>>) {
  checked(handlers);
  return vi.fn(async (command: string, args?: Args) => {
    const handler = handlers[command as CommandName];
    if (!handler) throw new Error(`unexpected ${command}`);
    return handler(args ?? {});
  });
}

// Lets pending replies arrive and the components redraw, a few rounds deep.
export async function settleRounds(rounds = 3) {
  for (let i = 0; i < rounds; i++) {
    await new Promise((r) => setTimeout(r, 0));
    flushSync();
  }
}

// The button whose text, trimmed, is the label; fails the test when there is none.
export function button(scope: ParentNode, label: string): HTMLButtonElement {
  const found = [...scope.querySelectorAll('button')].find((b) => b.textContent?.trim() === label);
  if (!found) throw new Error(`no button ${label}`);
  return found;
}
