import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import AboutUpdates from './AboutUpdates.svelte';
import { setBridge, type Bridge } from '../../lib/bridge';
import { button } from '../../lib/testBridge';

const OFFER = {
  rid: 4,
  version: '1.6.0',
  currentVersion: '1.5.3',
  date: '2026-12-01T00:00:00Z',
  notes: 'Faster scans',
};

let app: ReturnType<typeof mount> | null = null;

afterEach(() => {
  if (app) unmount(app);
  app = null;
  setBridge(null);
  document.body.innerHTML = '';
});

type Handler = (args: Record<string, unknown>) => Promise<unknown>;

// A program whose shell operations answer from the table; every call is recorded.
function connect(ops: Record<string, Handler>) {
  const calls: [string, Record<string, unknown>][] = [];
  let progress: ((payload: unknown) => void) | null = null;
  const base: Record<string, Handler> = {
    'app:name': async () => 'Orvane Davov',
    'app:version': async () => '1.5.3',
    'path:resolve_directory': async (a) => `/home/ana/${a.path as string}`,
  };
  const bridge: Bridge = {
    invoke: vi.fn(async () => null),
    shell: vi.fn(async (op: string, args: Record<string, unknown> = {}) => {
      calls.push([op, args]);
      const h = ops[op] ?? base[op];
      if (!h) throw new Error(`unexpected ${op}`);
      return h(args);
    }),
    listen: vi.fn(async (event: string, handler: (payload: unknown) => void) => {
      if (event === 'updater://download-progress') progress = handler;
      return async () => {};
    }),
  };
  setBridge(bridge);
  return { calls, emit: (payload: unknown) => progress?.(payload) };
}

async function settle() {
  for (let i = 0; i < 5; i++) await Promise.resolve();
  await new Promise((r) => setTimeout(r, 0));
  flushSync();
}

function render(connected = true) {
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(AboutUpdates, { target, props: { connected } });
  flushSync();
  return target;
}

const byTestId = (t: HTMLElement, id: string) =>
  t.querySelector(`[data-testid=${id}]`)?.textContent?.replace(/\s+/g, ' ').trim();

async function click(t: HTMLElement, label: string) {
  button(t, label).click();
  await settle();
}

describe('About and updates', () => {
  it('shows the name, version and where the logs are', async () => {
    connect({});
    const t = render();
    await settle();
    expect(byTestId(t, 'app-version')).toBe('Orvane Davov version 1.5.3');
    expect(byTestId(t, 'debug-log')).toBe('/home/ana/Documents/orvane_debug.log');
    expect(byTestId(t, 'crash-log')).toBe('/home/ana/Desktop/orvane_crash.log');
  });

  it('says when this is the latest version, and shows a failed check in place', async () => {
    let answer: () => Promise<unknown> = async () => null;
    connect({ 'updater:check': () => answer() });
    const t = render();
    await settle();
    await click(t, 'Check for updates');
    expect(byTestId(t, 'update-result')).toBe('You have the latest version.');

    answer = async () => {
      throw 'The update server could not be reached: Connection refused';
    };
    await click(t, 'Check for updates');
    expect(byTestId(t, 'update-error')).toBe(
      'The update server could not be reached: Connection refused',
    );
    expect(byTestId(t, 'update-result')).toBeUndefined();
  });

  it('downloads with progress, asks before installing and installs the offered version', async () => {
    let finishDownload: () => void = () => {};
    const { calls, emit } = connect({
      'updater:check': async () => OFFER,
      'updater:download': () => new Promise((resolve) => (finishDownload = () => resolve(null))),
      'updater:install': async () => null,
    });
    const t = render();
    await settle();
    await click(t, 'Check for updates');
    const offer = byTestId(t, 'update-result')!;
    expect(offer).toContain('Version 1.6.0 is available');
    expect(offer).toContain('You have 1.5.3');
    expect(offer).toContain('Faster scans');

    await click(t, 'Download');
    emit({ event: 'Started', data: { contentLength: 4 * 1024 * 1024 } });
    emit({ event: 'Progress', data: { chunkLength: 1024 * 1024 } });
    flushSync();
    const bar = t.querySelector('[data-testid=update-progress] progress') as HTMLProgressElement;
    expect(bar.value).toBe(25);
    expect(t.textContent).toContain('25% of 4.0 MB');

    emit({ event: 'Finished', data: {} });
    finishDownload();
    await settle();
    await click(t, 'Install…');
    expect(t.textContent).toContain('Orvane Davov will close so that the installer can run.');
    expect(calls.some(([op]) => op === 'updater:install')).toBe(false);

    await click(t, 'Close and install');
    expect(
      calls.filter(([op]) => op.startsWith('updater:') || op.startsWith('resources:')),
    ).toEqual([
      ['updater:check', {}],
      ['updater:download', { rid: 4 }],
      ['updater:install', { rid: 4 }],
    ]);
  });

  it('"Not now" installs nothing; a refused install is shown in place', async () => {
    const refusal =
      'Installing updates is not available on this system; the verified update was saved to /x/u.bin';
    const { calls } = connect({
      'updater:check': async () => OFFER,
      'updater:download': async () => null,
      'updater:install': async () => {
        throw refusal;
      },
    });
    const t = render();
    await settle();
    await click(t, 'Check for updates');
    await click(t, 'Download');
    await click(t, 'Install…');
    await click(t, 'Not now');
    expect(calls.some(([op]) => op === 'updater:install')).toBe(false);
    await click(t, 'Install…');
    await click(t, 'Close and install');
    expect(byTestId(t, 'update-error')).toBe(refusal);
    expect(button(t, 'Install…')).toBeTruthy();
  });

  it('Cancel closes the download and starts over', async () => {
    let fail: (reason: string) => void = () => {};
    const { calls } = connect({
      'updater:check': async () => OFFER,
      'updater:download': () => new Promise((_, reject) => (fail = reject)),
      'resources:close': async () => {
        fail('The download of the update was cancelled');
        return null;
      },
    });
    const t = render();
    await settle();
    await click(t, 'Check for updates');
    await click(t, 'Download');
    await click(t, 'Cancel');
    expect(calls).toContainEqual(['resources:close', { rid: 4 }]);
    expect(byTestId(t, 'update-notice')).toBe('The download was cancelled.');
    expect(byTestId(t, 'update-error')).toBeUndefined();
    expect(button(t, 'Check for updates')).toBeTruthy();
  });

  it('a refused Cancel can be tried again, and a later failure is not called a cancellation', async () => {
    let fail: (reason: string) => void = () => {};
    connect({
      'updater:check': async () => OFFER,
      'updater:download': () => new Promise((_, reject) => (fail = reject)),
      'resources:close': async () => {
        throw 'The download cannot be closed now';
      },
    });
    const t = render();
    await settle();
    await click(t, 'Check for updates');
    await click(t, 'Download');
    await click(t, 'Cancel');
    expect(byTestId(t, 'update-error')).toBe('The download cannot be closed now');
    expect(button(t, 'Cancel').disabled).toBe(false);
    fail('The connection was reset');
    await settle();
    expect(byTestId(t, 'update-error')).toBe('The connection was reset');
    expect(byTestId(t, 'update-notice')).toBeUndefined();
  });

  it('a download that fails is shown in place and can be tried again', async () => {
    connect({
      'updater:check': async () => OFFER,
      'updater:download': async () => {
        throw 'The update could not be verified and was not installed';
      },
    });
    const t = render();
    await settle();
    await click(t, 'Check for updates');
    await click(t, 'Download');
    expect(byTestId(t, 'update-error')).toBe(
      'The update could not be verified and was not installed',
    );
    expect(button(t, 'Download')).toBeTruthy();
  });

  it('outside the program it calls nothing', async () => {
    const { calls } = connect({});
    const t = render(false);
    await settle();
    expect(calls).toEqual([]);
    expect(t.textContent).toContain(
      'Updates can be checked when this page runs inside Orvane Davov.',
    );
  });
});
