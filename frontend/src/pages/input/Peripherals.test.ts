import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import PeripheralsTab from './PeripheralsTab.svelte';
import TweaksTab from './TweaksTab.svelte';
import type { PeripheralDevice, PeripheralGroups, TweakStates } from './peripheralsApi';
import { THEMES, batteryText, connectionText } from './peripherals';
import { CommandError } from '../../lib/bridge';
import {
  button,
  installBridge,
  handlerTable,
  settleRounds,
  type Handler,
} from '../../lib/testBridge';

const TWEAK_IDS = THEMES.flatMap((t) => t.tweaks.map((x) => x.id));

function device(over: Partial<PeripheralDevice>): PeripheralDevice {
  return {
    kind: 'mouse',
    name: 'Logitech G Pro X Superlight',
    manufacturer: 'Logitech',
    vid: '046d',
    pid: 'c539',
    connection: 'USB',
    connected: true,
    battery_percent: -1,
    is_wireless: false,
    ...over,
  };
}

function states(on: string[] = []): TweakStates {
  const s: Record<string, boolean | number> = {};
  for (const id of TWEAK_IDS) s[id] = on.includes(id);
  return {
    ...s,
    mouse_sensitivity_val: 10,
    mouse_queue_val: 100,
    keyboard_delay_val: 1,
    keyboard_speed_val: 31,
    keyboard_queue_val: 100,
    mouse_optimized: false,
    keyboard_optimized: false,
    controller_optimized: false,
    system_optimized: on.includes('disable_hags'),
    active_count: on.length,
    total_count: 6,
  } as TweakStates;
}

let app: ReturnType<typeof mount> | null = null;

async function render(
  component: typeof PeripheralsTab | typeof TweaksTab,
  handlers: Record<string, Handler>,
) {
  const invoke = handlerTable(handlers);
  installBridge({ invoke });
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(component, { target, props: { connected: true } });
  await settleRounds(4);
  return { target, invoke };
}

const byTest = (target: HTMLElement, id: string) => [
  ...target.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`),
];

async function toggle(input: HTMLInputElement, checked: boolean) {
  input.checked = checked;
  input.dispatchEvent(new Event('change', { bubbles: true }));
  await settleRounds(4);
}

afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = '';
});

describe('peripherals tab', () => {
  it('shows the four groups with battery gauges and refreshes', async () => {
    const groups: PeripheralGroups = {
      mouse: [device({ is_wireless: true, battery_percent: 72 })],
      keyboard: [
        device({
          kind: 'keyboard',
          name: 'AT keyboard',
          manufacturer: '',
          vid: '',
          pid: '',
          connection: 'PS/2',
        }),
      ],
      controller: [],
      audio: [],
    };
    let calls = 0;
    const { target } = await render(PeripheralsTab, {
      get_peripherals_devices: () => {
        calls++;
        return groups;
      },
    });
    expect(byTest(target, 'group-mouse')[0].textContent).toContain('Logitech G Pro X Superlight');
    expect(byTest(target, 'group-mouse')[0].textContent).toContain('USB, wireless');
    expect(byTest(target, 'battery')).toHaveLength(1);
    expect((byTest(target, 'battery')[0] as HTMLMeterElement).value).toBe(72);
    expect(byTest(target, 'group-keyboard')[0].textContent).toContain('No battery reading');
    expect(byTest(target, 'group-controller')[0].textContent).toContain('None found.');
    button(target, 'Refresh').click();
    await settleRounds(3);
    expect(calls).toBe(2);
  });

  it('words connections and batteries', () => {
    expect(connectionText(device({ connection: 'Bluetooth', is_wireless: true }))).toBe(
      'Bluetooth',
    );
    expect(batteryText(device({ battery_percent: 0 }))).toBe('Battery 0%');
  });
});

describe('tweaks tab', () => {
  it('shows every tweak with its live state, the groups and the count', async () => {
    const { target } = await render(TweaksTab, {
      get_peripherals_status: () => states(['mouse_hover', 'disable_hags']),
    });
    expect(TWEAK_IDS).toHaveLength(33);
    expect(new Set(TWEAK_IDS).size).toBe(33);
    expect(byTest(target, 'tweak-row')).toHaveLength(33);
    expect((byTest(target, 'tweak-mouse_hover')[0] as HTMLInputElement).checked).toBe(true);
    expect((byTest(target, 'tweak-mouse_accel')[0] as HTMLInputElement).checked).toBe(false);
    expect((byTest(target, 'group-set_latency_optimization')[0] as HTMLInputElement).checked).toBe(
      true,
    );
    expect(byTest(target, 'active-count')[0].textContent).toBe('2 of 6 active');
    expect(target.textContent).toContain('Takes effect after a restart.');
  });

  it('switches a tweak, shows its reply and reads the states again', async () => {
    let on: string[] = [];
    const { target, invoke } = await render(TweaksTab, {
      get_peripherals_status: () => states(on),
      set_peripheral_tweak: ({ tweak, enable }) => {
        if (enable) on = [...on, tweak as string];
        return `${tweak}:${enable ? 'on' : 'off'}`;
      },
    });
    await toggle(byTest(target, 'tweak-instant_menus')[0] as HTMLInputElement, true);
    expect(invoke).toHaveBeenCalledWith('set_peripheral_tweak', {
      tweak: 'instant_menus',
      enable: true,
    });
    expect(byTest(target, 'reply-instant_menus')[0].textContent?.trim()).toBe('Turned on.');
    expect(invoke.mock.calls.filter((c) => c[0] === 'get_peripherals_status')).toHaveLength(2);
    expect((byTest(target, 'tweak-instant_menus')[0] as HTMLInputElement).checked).toBe(true);
  });

  it('shows the sentence of a change that could not be made', async () => {
    const { target } = await render(TweaksTab, {
      get_peripherals_status: () => states(),
      set_peripheral_tweak: () => {
        throw new CommandError(
          'set_peripheral_tweak',
          'Could not change game_mode: reg exited with code 1',
        );
      },
      set_mouse_optimization: () => {
        throw new CommandError('set_mouse_optimization', 'Could not change mouse_queue: denied');
      },
    });
    await toggle(byTest(target, 'tweak-game_mode')[0] as HTMLInputElement, true);
    const reply = byTest(target, 'reply-game_mode')[0];
    expect(reply.textContent?.trim()).toBe('Could not change game_mode: reg exited with code 1');
    expect(reply.classList.contains('error')).toBe(true);
    expect((byTest(target, 'tweak-game_mode')[0] as HTMLInputElement).checked).toBe(false);
    await toggle(byTest(target, 'group-set_mouse_optimization')[0] as HTMLInputElement, true);
    expect(byTest(target, 'reply-set_mouse_optimization')[0].textContent?.trim()).toBe(
      'Could not change mouse_queue: denied',
    );
  });

  it('disables the Windows key or SysMain on the click and says what it takes away', async () => {
    const { target, invoke } = await render(TweaksTab, {
      get_peripherals_status: () => states(),
      set_peripheral_tweak: ({ tweak }) => `${tweak}:on`,
    });
    const cases: [string, string][] = [
      ['disable_winkey', 'Both Windows keys stop working for every user after the next restart'],
      ['disable_sysmain', 'turn this off to start it again'],
    ];
    for (const [id, said] of cases) {
      await toggle(byTest(target, `tweak-${id}`)[0] as HTMLInputElement, true);
      await settleRounds(4);
      expect(target.querySelector('[role=alertdialog]')).toBeNull();
      expect(invoke).toHaveBeenCalledWith('set_peripheral_tweak', { tweak: id, enable: true });
      const reply = byTest(target, `reply-${id}`)[0].textContent?.trim();
      expect(reply).toContain('Turned on.');
      expect(reply).toContain(said);
    }
  });
});
