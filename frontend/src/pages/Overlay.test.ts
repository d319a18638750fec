import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import Overlay from './Overlay.svelte';
import { setBridge } from '../lib/bridge';
import { installBridge, replyTable } from '../lib/testBridge';
import { graphPoints, statusWords, type OverlaySnapshot } from '../lib/overlay';

const snapshot = (over: Partial<OverlaySnapshot> = {}): OverlaySnapshot => ({
  version: 1,
  sampledAt: 0,
  hardware: {
    cpuUsage: null,
    cpuTemperature: null,
    cpuFrequencyMhz: null,
    cpuPowerW: null,
    ramUsedBytes: 0,
    ramTotalBytes: 0,
    gpuName: null,
    gpuUsage: null,
    gpuTemperature: null,
    gpuPowerW: null,
    gpuUsedBytes: null,
    gpuTotalBytes: null,
  },
  target: null,
  frameStatus: 'waiting_for_app',
  frames: {
    fps: null,
    frameTimeMs: null,
    presentToDisplayMs: null,
    pcLatencyMs: null,
    gpuBusyMs: null,
    frameTimesMs: [],
    sampleCount: 0,
  },
  pingTarget: '1.1.1.1',
  pingMs: null,
  pingSampledAt: null,
  ...over,
});

let app: ReturnType<typeof mount> | null = null;

afterEach(() => {
  if (app) unmount(app);
  app = null;
  setBridge(null);
  document.body.innerHTML = '';
});

function connect(first: OverlaySnapshot | Error) {
  let handler: ((payload: unknown) => void) | null = null;
  const bridge = installBridge({
    invoke: replyTable({ performance_overlay_snapshot: first }),
    listen: vi.fn(async (event: string, h: (payload: unknown) => void) => {
      if (event === 'performance-overlay:update') handler = h;
      return async () => {};
    }),
  });
  return { bridge, send: (s: OverlaySnapshot) => handler?.(s) };
}

async function render() {
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(Overlay, { target });
  await new Promise((resolve) => setTimeout(resolve, 0));
  flushSync();
}

const text = (id: string) =>
  document.querySelector(`[data-testid="${id}"]`)?.textContent?.replace(/\s+/g, ' ').trim();

describe('Overlay page', () => {
  it('shows the stored snapshot first, then each published one', async () => {
    const { bridge, send } = connect(snapshot());
    await render();
    expect(bridge.invoke).toHaveBeenCalledWith('performance_overlay_snapshot', {});
    expect(text('status')).toBe('Waiting for a game in the foreground');

    send(
      snapshot({
        target: { pid: 42, name: 'Game.exe' },
        frameStatus: 'ready',
        frames: {
          fps: 143.7,
          frameTimeMs: 6.96,
          presentToDisplayMs: 12.5,
          pcLatencyMs: null,
          gpuBusyMs: 4.2,
          frameTimesMs: [6.9, 7.1, 6.8],
          sampleCount: 287,
        },
        hardware: {
          ...snapshot().hardware,
          cpuUsage: 37.4,
          cpuFrequencyMhz: 4200,
          ramUsedBytes: 8 * 1024 ** 3,
          ramTotalBytes: 16 * 1024 ** 3,
        },
        pingMs: 14,
      }),
    );
    flushSync();
    expect(text('fps')).toBe('144');
    expect(text('target')).toBe('Game.exe');
    expect(text('status')).toBe('Measuring frames');
    expect(text('cpu')).toBe('37 % · 4200 MHz');
    expect(text('ram')).toBe('8.0 / 16.0 GB');
    expect(text('ping')).toBe('14 ms');
    expect(document.body.textContent).toContain('Present to display');
    expect(document.body.textContent).not.toContain('PC latency');
    expect(document.querySelector('polyline')).not.toBeNull();
    expect(document.querySelector('button')).toBeNull();
  });

  it('still follows the event when the command is refused', async () => {
    const { send } = connect(new Error('Overlay snapshot unavailable'));
    await render();
    send(snapshot({ frameStatus: 'backend_hash_mismatch' }));
    flushSync();
    expect(text('status')).toBe('Frame capture tool is not the expected build');
  });
});

describe('overlay helpers', () => {
  it.each([
    ['missing_backend', 'Frame capture tool not found'],
    ['ready_basic', 'Measuring frames (basic timing)'],
    ['something_new', 'something_new'],
  ])('%s', (status, words) => expect(statusWords(status)).toBe(words));

  it('draws nothing for fewer than two frame times and skips unknown ones', () => {
    expect(graphPoints([5], 100, 10)).toBe('');
    expect(graphPoints([10, null, 5], 100, 10)).toBe('0.0,0.0 100.0,5.0');
  });
});
