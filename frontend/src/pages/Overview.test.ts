import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import Overview from './Overview.svelte';
import { setBridge, type Bridge } from '../lib/bridge';
import { SENSOR_POLL_MS, type SensorServiceStatus } from '../lib/sensors';

const status = (over: Partial<SensorServiceStatus>): SensorServiceStatus => ({
  ring0: '',
  ring0_active: false,
  nvml_active: false,
  elevated: true,
  streaming: false,
  last_update_ms: null,
  respawns: 0,
  ...over,
});

let app: ReturnType<typeof mount> | null = null;

afterEach(() => {
  if (app) unmount(app);
  app = null;
  setBridge(null);
  vi.useRealTimers();
  document.body.innerHTML = '';
});

function connect(replies: SensorServiceStatus[]) {
  const invoke = vi.fn(async (command: string) => {
    if (command !== 'get_sensor_backends') throw new Error(`unexpected ${command}`);
    return replies.length > 1 ? replies.shift() : replies[0];
  });
  const bridge: Bridge = {
    invoke,
    shell: vi.fn(async () => 'x'),
    listen: vi.fn(async () => async () => {}),
  };
  setBridge(bridge);
  return invoke;
}

async function settle() {
  await vi.advanceTimersByTimeAsync(0);
  flushSync();
}

function render(connected: boolean) {
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(Overview, { target, props: { connected } });
  flushSync();
  return target;
}

const text = (target: HTMLElement, id: string) =>
  target.querySelector(`[data-testid=${id}]`)?.textContent?.trim();

describe('Overview live readings', () => {
  it('shows that readings stream, with the time of the last update, and follows the program', async () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date(2026, 0, 5, 9, 30, 10));
    const invoke = connect([
      status({ streaming: true, last_update_ms: 1200 }),
      status({ streaming: false, last_update_ms: 9000, respawns: 1 }),
    ]);
    const target = render(true);
    await settle();
    expect(text(target, 'live-readings')).toBe('Streaming');
    expect(target.querySelector('[data-testid=live-readings]')?.getAttribute('data-state')).toBe(
      'streaming',
    );
    expect(text(target, 'live-readings-hint')).toBe('Last update at 09:30:08 (1 s ago).');

    await vi.advanceTimersByTimeAsync(SENSOR_POLL_MS);
    flushSync();
    expect(invoke).toHaveBeenCalledTimes(2);
    expect(text(target, 'live-readings')).toBe('Not streaming');
    expect(text(target, 'live-readings-hint')).toBe(
      'The sensor program stopped reporting. Last update at 09:30:03 (9 s ago). The sensor program was restarted once.',
    );

    unmount(app!);
    app = null;
    await vi.advanceTimersByTimeAsync(5 * SENSOR_POLL_MS);
    expect(invoke).toHaveBeenCalledTimes(2);
  });

  it('says so when no reading has come yet', async () => {
    vi.useFakeTimers();
    connect([status({})]);
    const target = render(true);
    await settle();
    expect(text(target, 'live-readings')).toBe('Not streaming');
    expect(text(target, 'live-readings-hint')).toBe('No readings from the sensor program yet.');
  });

  it('asks nothing outside the program', () => {
    const invoke = connect([status({})]);
    const target = render(false);
    expect(invoke).not.toHaveBeenCalled();
    expect(target.querySelector('[data-testid=live-readings]')).toBeNull();
  });
});
