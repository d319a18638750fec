import { afterEach, describe, expect, it, vi } from 'vitest';
import { AuthLinkCollector } from './authLinks';
import { setBridge, type Bridge } from './bridge';

// A program stand-in with a queue and an event, as the shell keeps them.
function program() {
  const queue: string[] = [];
  const handlers: ((p: unknown) => void)[] = [];
  const calls: string[] = [];
  let failTake = false;
  const bridge: Bridge = {
    invoke: vi.fn(async (cmd: string) => {
      calls.push(cmd);
      if (cmd !== 'take_pending_auth_links') throw new Error('unexpected ' + cmd);
      if (failTake) throw 'Authentication callback queue unavailable';
      return queue.splice(0, queue.length);
    }),
    shell: vi.fn(async () => null),
    listen: vi.fn(async (event: string, h: (p: unknown) => void) => {
      calls.push('listen:' + event);
      handlers.push(h);
      return async () => {
        handlers.splice(handlers.indexOf(h), 1);
      };
    }),
  };
  return {
    bridge,
    calls,
    arrive(url: string) {
      queue.push(url);
      handlers.forEach((h) => h(url));
    },
    breakQueue() {
      failTake = true;
    },
  };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => setBridge(null));

describe('AuthLinkCollector', () => {
  it('listens before it drains what arrived at launch', async () => {
    const p = program();
    setBridge(p.bridge);
    p.arrive('orvanesuite://auth/callback?code=launch');
    const got: string[][] = [];
    await new AuthLinkCollector((l) => got.push(l)).start();
    expect(p.calls.slice(0, 2)).toEqual(['listen:deep-link-auth', 'take_pending_auth_links']);
    expect(got).toEqual([['orvanesuite://auth/callback?code=launch']]);
  });

  it('hands each later link over once, taken from the queue', async () => {
    const p = program();
    setBridge(p.bridge);
    const got: string[] = [];
    await new AuthLinkCollector((l) => got.push(...l)).start();
    p.arrive('orvanesuite://auth/callback?code=1');
    await settle();
    p.arrive('orvanesuite://auth/callback?code=2');
    await settle();
    expect(got).toEqual([
      'orvanesuite://auth/callback?code=1',
      'orvanesuite://auth/callback?code=2',
    ]);
  });

  it('falls back to the event copy when the queue is unavailable', async () => {
    const p = program();
    setBridge(p.bridge);
    const got: string[] = [];
    const c = new AuthLinkCollector((l) => got.push(...l));
    await c.start();
    p.breakQueue();
    p.arrive('orvanesuite://auth/callback?code=3');
    await settle();
    expect(got).toEqual(['orvanesuite://auth/callback?code=3']);
  });

  it('stops listening', async () => {
    const p = program();
    setBridge(p.bridge);
    const got: string[] = [];
    const c = new AuthLinkCollector((l) => got.push(...l));
    await c.start();
    await c.stop();
    p.arrive('orvanesuite://auth/callback?code=4');
    await settle();
    expect(got).toEqual([]);
  });
});
