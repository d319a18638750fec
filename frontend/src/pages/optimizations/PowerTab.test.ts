import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import PowerTab from './PowerTab.svelte';
import Optimizations from './Optimizations.svelte';
import { ADVANCED_FIELDS, valueToSend, type AdvancedField } from './power';
import { setBridge } from '../../lib/bridge';
import { installBridge, settleRounds, button } from '../../lib/testBridge';
import { ADVANCED_POWER as ADVANCED, STARTUP_SETTINGS as STARTUP } from './optimizations.samples';

const settle = () => settleRounds(4);

// The page reads what is in effect when it opens; these tests watch only what a tab itself calls.
const PAGE_READS = ['get_optimizations_status', 'get_trim_status'];
const tabCalls = (invoke: { mock: { calls: unknown[][] } }) =>
  invoke.mock.calls.filter(([command]) => !PAGE_READS.includes(command as string));

const PLANS = [
  {
    id: '381b4222-f694-41f0-9685-ff5bb260df2e',
    name: 'Balanced',
    is_active: true,
    cpu_min: 5,
    cpu_max: 100,
    boost: true,
    sleep_timeout: 30,
  },
  {
    id: 'a1841308-3541-4fab-bc81-f71556f20b4a',
    name: 'Power saver',
    is_active: false,
    cpu_min: 5,
    cpu_max: 70,
    boost: false,
    sleep_timeout: 0,
  },
];

type Handler = (command: string, args?: Record<string, unknown>) => unknown;

/** A program that answers the readings and lets the test decide about everything else. */
function connect(hybridSupported: boolean, other: Handler = () => null) {
  const state = {
    plans: structuredClone(PLANS),
    advanced: { ...ADVANCED },
    startup: { ...STARTUP },
  };
  const invoke = vi.fn(async (command: string, args?: Record<string, unknown>) => {
    switch (command) {
      case 'get_power_plans':
        return state.plans;
      case 'get_advanced_power_settings':
        return state.advanced;
      case 'get_hybrid_power_settings':
        return {
          scheduling_policy: hybridSupported ? 2 : 0,
          p_core_boost: 1,
          e_core_max: 100,
          p_core_max: 100,
          is_supported: hybridSupported,
        };
      case 'get_startup_settings':
        return state.startup;
      default:
        return other(command, args);
    }
  });
  installBridge({ invoke });
  return { invoke, state };
}

let app: ReturnType<typeof mount> | null = null;

async function render(connected = true) {
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(PowerTab, { target, props: { connected } });
  flushSync();
  await settle();
  return target;
}

const field = (target: HTMLElement, key: string) =>
  target.querySelector<HTMLElement>(`[data-field="${key}"]`)!;

afterEach(() => {
  if (app) unmount(app);
  app = null;
  setBridge(null);
  document.body.innerHTML = '';
});

describe('power plans', () => {
  it('lists the plans with their values and activates one, then reads them back', async () => {
    const { invoke, state } = connect(false, (command, args) => {
      if (command === 'set_power_plan') {
        state.plans = state.plans.map((p) => ({ ...p, is_active: p.id === args?.guid }));
      }
      return null;
    });
    const target = await render();
    const rows = target.querySelectorAll('tbody tr');
    expect(rows).toHaveLength(2);
    expect(rows[0].textContent).toContain('Balanced');
    expect(rows[0].textContent).toContain('Active');
    expect(rows[1].textContent).toContain('70%');
    expect(rows[1].textContent).toContain('Never');
    expect(rows[0].querySelector('button')).toBeNull();

    button(rows[1], 'Activate').click();
    await settle();
    expect(invoke).toHaveBeenCalledWith('set_power_plan', {
      guid: 'a1841308-3541-4fab-bc81-f71556f20b4a',
    });
    expect(target.querySelector('[role=status]')?.textContent?.trim()).toBe(
      'Power saver is now the active plan. Activate Balanced to go back.',
    );
    const after = target.querySelectorAll('tbody tr');
    expect(after[1].textContent).toContain('Active');
    expect(after[0].querySelector('button')?.textContent?.trim()).toBe('Activate');
  });

  it('says why no plan was read and offers the default settings for reference only', async () => {
    const { state } = connect(false);
    state.plans = [];
    const target = await render();
    expect(target.querySelector('[data-testid=power-defaults]')?.textContent).toContain(
      'these are the Windows defaults',
    );
    const settings = field(target, 'processor_min');
    expect(settings.querySelector('button')).toBeNull();
    expect(settings.querySelector<HTMLInputElement>('input')!.disabled).toBe(true);
    expect([...target.querySelectorAll('button')].map((b) => b.textContent?.trim())).not.toContain(
      'Unpark all cores',
    );
  });

  it('shows progress while powercfg runs and the reason when a plan cannot be made', async () => {
    let fail: (reason: unknown) => void = () => {};
    connect(false, (command) =>
      command === 'create_orvane_pro_plan' ? new Promise((_, reject) => (fail = reject)) : null,
    );
    const target = await render();
    button(target, 'Create Orvane PRO Plan').click();
    flushSync();
    expect(target.textContent).toContain('Running powercfg…');
    expect(button(target, 'Switch to Ultimate Performance').disabled).toBe(true);
    fail('Windows did not retain CPMINCORES for the imported plan');
    await settle();
    expect(target.querySelector('[role=alert]')?.textContent?.trim()).toBe(
      'Windows did not retain CPMINCORES for the imported plan',
    );
    expect(button(target, 'Switch to Ultimate Performance').disabled).toBe(false);
  });
});

describe('active plan settings', () => {
  it('sends minutes as seconds and choices by their index, each reply at its field', async () => {
    const { invoke } = connect(false);
    const target = await render();
    const display = field(target, 'display_timeout');
    const input = display.querySelector('input')!;
    expect(input.value).toBe('10');
    input.value = '15';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    button(display, 'Apply').click();
    await settle();
    expect(invoke).toHaveBeenCalledWith('set_advanced_power_setting', {
      sub: 'SUB_VIDEO',
      set: 'VIDEOIDLE',
      value: 900,
    });
    expect(display.querySelector('[role=status]')?.textContent?.trim()).toBe('Applied.');
    expect(field(target, 'disk_timeout').querySelector('.reply')).toBeNull();

    const pcie = field(target, 'pcie_link_state');
    const select = pcie.querySelector('select')!;
    expect(select.selectedOptions[0].textContent).toBe('Moderate power savings');
    select.value = '2';
    select.dispatchEvent(new Event('change', { bubbles: true }));
    button(pcie, 'Apply').click();
    await settle();
    expect(invoke).toHaveBeenLastCalledWith('get_hybrid_power_settings', {});
    expect(invoke).toHaveBeenCalledWith('set_advanced_power_setting', {
      sub: 'SUB_PCIEXPRESS',
      set: 'ASPM',
      value: 2,
    });
  });

  it('refuses a value before sending it', async () => {
    const { invoke } = connect(false);
    const target = await render();
    const min = field(target, 'processor_min');
    const input = min.querySelector('input')!;
    input.value = '101';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    button(min, 'Apply').click();
    await settle();
    expect(min.querySelector('[role=alert]')?.textContent?.trim()).toBe(
      'Enter a percentage from 0 to 100.',
    );
    expect(invoke).not.toHaveBeenCalledWith('set_advanced_power_setting', expect.anything());
  });

  it('shows the hybrid section only where the processor has it', async () => {
    connect(false);
    let target = await render();
    expect(target.querySelector('[data-testid=hybrid]')).toBeNull();
    unmount(app!);
    const { invoke } = connect(true);
    target = await render();
    const hybrid = target.querySelector<HTMLElement>('[data-testid=hybrid]')!;
    expect(hybrid.querySelector('select')!.value).toBe('2');
    button(hybrid, 'Apply').click();
    await settle();
    expect(invoke).toHaveBeenCalledWith('set_hybrid_policy', { policy: 2 });
  });

  it('unparks the cores and shows the Spanish verification text when Windows kept parking', async () => {
    connect(false, () => {
      throw 'Core parking quedó en 50% (esperado 100%). ¿La app se ejecuta como administrador?';
    });
    const target = await render();
    button(target, 'Unpark all cores').click();
    await settle();
    expect(target.querySelector('[role=alert]')?.textContent).toContain(
      'Core parking quedó en 50%',
    );
  });
});

describe('start-up switches', () => {
  it('switches one and reads the five back', async () => {
    const { invoke, state } = connect(false, (command, args) => {
      if (command === 'set_hibernate')
        state.startup = { ...state.startup, hibernate: !!args?.enabled };
      return null;
    });
    const target = await render();
    const row = target.querySelector<HTMLElement>('[data-switch=hibernate]')!;
    const box = row.querySelector<HTMLInputElement>('input')!;
    expect(box.checked).toBe(false);
    expect(
      target.querySelector<HTMLInputElement>('[data-switch=numlock_on_startup] input')!.checked,
    ).toBe(true);
    box.click();
    await settle();
    expect(invoke).toHaveBeenCalledWith('set_hibernate', { enabled: true });
    expect(row.querySelector('[role=status]')?.textContent?.trim()).toBe('Switched on.');
    expect(row.querySelector<HTMLInputElement>('input')!.checked).toBe(true);
  });

  it('puts a refused switch back and says why', async () => {
    connect(false, () => {
      throw 'powercfg /hibernate on: Access is denied.';
    });
    const target = await render();
    const row = target.querySelector<HTMLElement>('[data-switch=hibernate]')!;
    row.querySelector<HTMLInputElement>('input')!.click();
    await settle();
    expect(row.querySelector('[role=alert]')?.textContent?.trim()).toBe(
      'powercfg /hibernate on: Access is denied.',
    );
    expect(row.querySelector<HTMLInputElement>('input')!.checked).toBe(false);
  });
});

describe('the Power tab of the optimisations page', () => {
  it('reads the power settings only once the tab is opened', async () => {
    const { invoke } = connect(false);
    const target = document.body.appendChild(document.createElement('div'));
    app = mount(Optimizations, { target, props: { connected: true } });
    await settle();
    expect(tabCalls(invoke)).toEqual([]);
    const tab = [...target.querySelectorAll('[role=tab]')].find(
      (t) => t.textContent?.trim() === 'Power',
    );
    (tab as HTMLButtonElement).click();
    await settle();
    expect(invoke).toHaveBeenCalledWith('get_power_plans', {});
    expect(target.querySelector('[data-testid=power]')).not.toBeNull();
    expect(target.querySelector('[data-testid=pagefile]')).toBeNull();
  });
});

describe('outside the program', () => {
  it('reads nothing and offers nothing to press', async () => {
    const { invoke } = connect(false);
    const target = await render(false);
    expect(invoke).not.toHaveBeenCalled();
    expect(target.textContent).toContain('Power plans show inside Orvane Davov.');
    for (const b of target.querySelectorAll('button')) expect(b.disabled).toBe(true);
  });
});

describe('values to send', () => {
  const byKey = (key: string) => ADVANCED_FIELDS.find((f) => f.key === key) as AdvancedField;
  it.each([
    ['display_timeout', '0', { ok: true, value: 0 }],
    ['display_timeout', ' 5 ', { ok: true, value: 300 }],
    ['sleep_timeout', '71582788', { ok: true, value: 4294967280 }],
    ['sleep_timeout', '71582789', { ok: false, message: 'Enter at most 71582788 minutes.' }],
    ['processor_max', '100', { ok: true, value: 100 }],
    ['processor_max', '1.5', { ok: false, message: 'Enter a whole number.' }],
    ['processor_max', '-1', { ok: false, message: 'Enter a whole number.' }],
    ['usb_selective_suspend', false, { ok: true, value: 0 }],
    ['wireless_power_mode', '3', { ok: true, value: 3 }],
  ])('%s with %j', (key, input, expected) => {
    expect(valueToSend(byKey(key), input)).toEqual(expected);
  });
});
