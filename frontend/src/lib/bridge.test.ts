import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  BridgeUnavailableError,
  CommandError,
  invoke,
  listen,
  setBridge,
  shell,
  type Bridge,
} from './bridge';

function fakeBridge(overrides: Partial<Bridge> = {}): Bridge {
  return {
    invoke: vi.fn(async () => null),
    shell: vi.fn(async () => null),
    listen: vi.fn(async () => async () => {}),
    ...overrides,
  };
}

afterEach(() => {
  setBridge(null);
  delete window.__ORVANE__;
});

describe('invoke', () => {
  it('passes the name and arguments and resolves with the reply', async () => {
    const b = fakeBridge({ invoke: vi.fn(async () => ['a', 'b']) });
    setBridge(b);
    await expect(invoke<string[]>('take_pending_auth_links', { x: 1 })).resolves.toEqual([
      'a',
      'b',
    ]);
    expect(b.invoke).toHaveBeenCalledWith('take_pending_auth_links', { x: 1 });
  });

  it('turns an error text into a CommandError that names the command', async () => {
    setBridge(
      fakeBridge({
        invoke: vi.fn(async () => Promise.reject('Authentication callback queue unavailable')),
      }),
    );
    const err = await invoke('take_pending_auth_links').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(CommandError);
    expect((err as CommandError).message).toBe('Authentication callback queue unavailable');
    expect((err as CommandError).command).toBe('take_pending_auth_links');
  });

  it('uses the bridge that the shell injected', async () => {
    window.__ORVANE__ = fakeBridge({ invoke: vi.fn(async () => true) });
    await expect(invoke<boolean>('get_run_in_background')).resolves.toBe(true);
  });

  it('fails plainly outside the program', async () => {
    await expect(invoke('get_run_in_background')).rejects.toBeInstanceOf(BridgeUnavailableError);
  });
});

describe('shell and listen', () => {
  it('refusals of shell operations reach the caller', async () => {
    setBridge(
      fakeBridge({
        shell: vi.fn(async () => Promise.reject('Command window:hide not allowed by ACL')),
      }),
    );
    await expect(shell('window:hide')).rejects.toThrow('Command window:hide not allowed by ACL');
  });

  it('hands event payloads to the handler and returns the stop function', async () => {
    let deliver: (p: unknown) => void = () => {};
    const stop = vi.fn(async () => {});
    setBridge(
      fakeBridge({
        listen: vi.fn(async (_e: string, h: (p: unknown) => void) => {
          deliver = h;
          return stop;
        }),
      }),
    );
    const seen: string[] = [];
    const unlisten = await listen<string>('deep-link-auth', (url) => seen.push(url));
    deliver('orvanesuite://auth/callback?code=1');
    await unlisten();
    expect(seen).toEqual(['orvanesuite://auth/callback?code=1']);
    expect(stop).toHaveBeenCalledOnce();
  });
});
