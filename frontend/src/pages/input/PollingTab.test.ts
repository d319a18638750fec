import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import PollingTab from './PollingTab.svelte';
import type { PollingInventory } from './pollingApi';
import { driverText, measuredRate, reasonText } from './polling';
import { CommandError } from '../../lib/bridge';
import { installBridge, handlerTable, type Handler } from '../../lib/testBridge';
import { pollingDevice as device } from './input.samples';

const settle = () => new Promise((r) => setTimeout(r, 0));

const INVENTORY: PollingInventory = {
  driverReady: true,
  driverReason: '',
  devices: [
    device({}),
    device({
      deviceId: 'USB\\VID_1A2C&PID_0E24\\1-2',
      name: 'Combo',
      kinds: ['keyboard', 'mouse'],
      reason: 'shared_input_device',
      supported: false,
      rates: [],
      restoreAvailable: true,
    }),
  ],
  operation: null,
};

function connect(handlers: Record<string, Handler>) {
  const invoke = handlerTable(handlers);
  installBridge({ invoke });
  return invoke;
}

let app: ReturnType<typeof mount> | null = null;

async function render(connected = true) {
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(PollingTab, { target, props: { connected } });
  flushSync();
  await settle();
  await settle();
  flushSync();
  return target;
}

async function act(fn: () => void) {
  fn();
  flushSync();
  await settle();
  await settle();
  flushSync();
}

const byTest = (target: HTMLElement, id: string) => [
  ...target.querySelectorAll<HTMLElement>(`[data-testid=${id}]`),
];

afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = '';
  vi.useRealTimers();
});

describe('polling words', () => {
  it('says what the driver and each reason mean', () => {
    expect(driverText({ driverReady: false, driverReason: 'driver_missing' })).toMatch(
      /not installed/,
    );
    expect(driverText({ driverReady: false, driverReason: 'driver_untrusted' })).toMatch(
      /not the verified/,
    );
    expect(reasonText('')).toBe('Can be changed');
    expect(reasonText('not_full_speed')).toBe('Only full-speed USB devices can be changed.');
    expect(reasonText('something_new')).toBe('something_new');
  });

  it('measures the rate between two readings', () => {
    expect(measuredRate(null, { moving_ms: 0, intervals: 0, devices: 0 })).toBeNull();
    expect(measuredRate(null, { moving_ms: 100, intervals: 100, devices: 1 })).toBe(1000);
    expect(
      measuredRate(
        { moving_ms: 100, intervals: 100, devices: 1 },
        { moving_ms: 300, intervals: 125, devices: 1 },
      ),
    ).toBe(125);
    expect(
      measuredRate(
        { moving_ms: 100, intervals: 100, devices: 1 },
        { moving_ms: 100, intervals: 100, devices: 1 },
      ),
    ).toBeNull();
  });
});

describe('polling tab', () => {
  it('lists the devices and offers apply only on supported rows', async () => {
    connect({ polling_inventory: () => INVENTORY });
    const target = await render();
    expect(byTest(target, 'driver-state')[0].textContent).toMatch(/installed and verified/);
    expect(byTest(target, 'polling-row')).toHaveLength(2);
    expect(byTest(target, 'polling-reason').map((r) => r.textContent)).toEqual([
      'Can be changed',
      'One device carries several kinds of input.',
    ]);
    expect(byTest(target, 'apply')).toHaveLength(1);
    expect(byTest(target, 'restore')).toHaveLength(1);
  });

  it('applies only after the recovery box and the restart confirmation', async () => {
    const applied: PollingInventory = {
      ...INVENTORY,
      operation: {
        state: 'applied',
        deviceId: INVENTORY.devices[0].deviceId,
        requestedHz: 500,
        effectiveHz: 500,
      },
    };
    const invoke = connect({ polling_inventory: () => INVENTORY, polling_apply: () => applied });
    const target = await render();
    const apply = byTest(target, 'apply')[0] as HTMLButtonElement;
    expect(apply.disabled).toBe(true);
    const select = byTest(target, 'rate-choice')[0] as HTMLSelectElement;
    await act(() => {
      select.value = '500';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await act(() => (byTest(target, 'recovery-box')[0] as HTMLInputElement).click());
    expect(apply.disabled).toBe(false);
    await act(() => apply.click());
    expect(byTest(target, 'polling-confirm')[0].textContent).toMatch(/will restart/);
    expect(invoke).not.toHaveBeenCalledWith('polling_apply', expect.anything());
    await act(() => byTest(target, 'polling-confirm-yes')[0].click());
    expect(invoke).toHaveBeenCalledWith('polling_apply', {
      deviceId: INVENTORY.devices[0].deviceId,
      rateHz: 500,
      recoveryConfirmed: true,
    });
    expect(byTest(target, 'row-reply')[0].textContent).toMatch(/Set to 500 Hz/);
  });

  it('shows a failed restore on its row', async () => {
    connect({
      polling_inventory: () => INVENTORY,
      polling_restore: () => {
        throw new CommandError('polling_restore', 'No Orvane USB change is available to restore.');
      },
    });
    const target = await render();
    await act(() => byTest(target, 'restore')[0].click());
    await act(() => byTest(target, 'polling-confirm-yes')[0].click());
    expect(byTest(target, 'row-reply')[0].textContent).toMatch(/No Orvane USB change/);
  });

  it('measures a mouse every half second and stops', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    let reads = 0;
    const invoke = connect({
      polling_inventory: () => ({ ...INVENTORY, devices: [] }),
      mouse_poll_start: () => null,
      mouse_poll_stop: () => null,
      mouse_poll_read: () => {
        reads += 1;
        return { moving_ms: reads * 100, intervals: reads * 100, devices: 2 };
      },
    });
    const target = await render();
    expect(byTest(target, 'polling-empty')).toHaveLength(1);
    await act(() => byTest(target, 'measure-start')[0].click());
    await act(() => vi.advanceTimersByTime(1000));
    expect(reads).toBe(2);
    expect(byTest(target, 'measure-summary')[0].textContent).toMatch(
      /1000 Hz on average · 2\s+mice/,
    );
    await act(() => byTest(target, 'measure-stop')[0].click());
    expect(invoke).toHaveBeenCalledWith('mouse_poll_stop', {});
    await act(() => vi.advanceTimersByTime(2000));
    expect(reads).toBe(2);
  });
});
