// The typed client of the program's call path. The desktop shell injects `window.__ORVANE__` into
// the program's own pages before any page script runs; everything the pages ask of the program
// goes through it: named commands (`invoke`), shell operations (`shell`) and events (`listen`).

import type { CommandName } from './commandNames';

export type { CommandName };

export type Unlisten = () => Promise<void>;

export interface Bridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  shell(operation: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __ORVANE__?: Bridge;
  }
}

/** A call that the program answered with an error text. */
export class CommandError extends Error {
  constructor(
    readonly command: string,
    message: string,
  ) {
    super(message);
    this.name = 'CommandError';
  }
}

/** The page runs outside the program (a plain browser, a test without a bridge). */
export class BridgeUnavailableError extends Error {
  constructor() {
    super('The program is not connected to this page.');
    this.name = 'BridgeUnavailableError';
  }
}

let override: Bridge | null = null;

/** Replaces the injected bridge (tests). `null` goes back to the injected one. */
export function setBridge(bridge: Bridge | null): void {
  override = bridge;
}

export function bridge(): Bridge | null {
  return override ?? (typeof window !== 'undefined' ? (window.__ORVANE__ ?? null) : null);
}

export function isConnected(): boolean {
  return bridge() !== null;
}

function required(): Bridge {
  const b = bridge();
  if (!b) throw new BridgeUnavailableError();
  return b;
}

function asError(command: string, reason: unknown): Error {
  if (reason instanceof Error) return reason;
  return new CommandError(command, typeof reason === 'string' ? reason : JSON.stringify(reason));
}

/** Calls a program command, one the catalogue names; resolves with its JSON reply, rejects with a
 *  CommandError. */
export async function invoke<T>(
  command: CommandName,
  args: Record<string, unknown> = {},
): Promise<T> {
  const b = required();
  try {
    return (await b.invoke(command, args)) as T;
  } catch (reason) {
    throw asError(command, reason);
  }
}

/** Calls a shell operation ("window:minimize", "store:get", ...) granted to this window. */
export async function shell<T>(operation: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = required();
  try {
    return (await b.shell(operation, args)) as T;
  } catch (reason) {
    throw asError(operation, reason);
  }
}

/** Listens to a program event; the returned function stops listening. */
export async function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return required().listen(event, (payload) => handler(payload as T));
}
