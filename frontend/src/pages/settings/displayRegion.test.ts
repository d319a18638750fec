import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import DisplaySection from './DisplaySection.svelte';
import RegionSection from './RegionSection.svelte';
import { currentMode, rateLabel } from './displayApi';
import { setBridge } from '../../lib/bridge';
import { installBridge, button } from '../../lib/testBridge';

type InvokeFn = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

function connect(invoke: InvokeFn) {
  const fn = vi.fn(invoke);
  installBridge({ invoke: fn });
  return fn;
}

let app: ReturnType<typeof mount> | null = null;

async function settle() {
  for (let i = 0; i < 5; i++) {
    await vi.advanceTimersByTimeAsync(0);
    flushSync();
  }
}

async function render(component: typeof DisplaySection | typeof RegionSection) {
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(component, { target, props: { connected: true } });
  flushSync();
  await settle();
  return target;
}

async function click(b: HTMLButtonElement) {
  b.click();
  await settle();
}

function choose(select: HTMLSelectElement, value: string) {
  select.value = value;
  select.dispatchEvent(new Event('change', { bubbles: true }));
  flushSync();
}

const MONITOR = {
  id: '\\\\.\\DISPLAY1',
  name: 'Panel A',
  is_primary: true,
  current_resolution: '1920x1080',
  current_refresh_rate: '59.94Hz',
};
const MODES = [
  { width: 2560, height: 1440, refresh_rate: 143.856 },
  { width: 1920, height: 1080, refresh_rate: null },
];

// A program that lists one monitor; set_display_mode answers from `change`.
function displayProgram(change: (args: Record<string, unknown>) => Promise<unknown>) {
  return connect(async (command, args) => {
    switch (command) {
      case 'get_monitors':
        return [MONITOR];
      case 'get_display_info':
        throw 'wmic.exe is not available on this system';
      case 'get_all_display_modes':
        return MODES;
      case 'set_display_mode':
        return change(args ?? {});
    }
    throw new Error(`unexpected ${command}`);
  });
}

function changes(invoke: ReturnType<typeof connect>) {
  return invoke.mock.calls.filter(([c]) => c === 'set_display_mode').map(([, a]) => a);
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  if (app) unmount(app);
  app = null;
  setBridge(null);
  vi.useRealTimers();
  document.body.innerHTML = '';
});

describe('display texts', () => {
  it('shows rates with at most two decimals and names a missing one', () => {
    expect([143.856, 60, 59.94, null, 0].map(rateLabel)).toEqual([
      '143.86 Hz',
      '60 Hz',
      '59.94 Hz',
      'unknown rate',
      'unknown rate',
    ]);
  });
  it('reads the current mode back from the monitor texts', () => {
    expect(currentMode(MONITOR)).toEqual({ width: 1920, height: 1080, refresh_rate: 59.94 });
    expect(
      currentMode({ ...MONITOR, current_resolution: 'Unknown', current_refresh_rate: 'Unknown' }),
    ).toBeNull();
  });
});

describe('display section', () => {
  it('lists the monitor and shows the summary error beside it', async () => {
    displayProgram(async () => null);
    const target = await render(DisplaySection);
    const card = target.querySelector<HTMLElement>('.monitor')!;
    expect(card.textContent).toContain('Panel A');
    expect(card.textContent).toContain('Primary');
    expect(card.querySelector('[data-testid="refresh"]')!.textContent).toBe('59.94Hz');
    expect(target.querySelector('[data-testid="display-summary-error"]')!.textContent).toBe(
      'wmic.exe is not available on this system',
    );
    const options = [...card.querySelectorAll('option')].map((o) => o.textContent);
    expect(options).toEqual(['2560 × 1440, 143.86 Hz', '1920 × 1080, unknown rate']);
  });

  it('keeps the new mode when the user confirms', async () => {
    const invoke = displayProgram(async () => null);
    const target = await render(DisplaySection);
    await click(button(target, 'Apply'));
    expect(document.body.textContent).toContain('Keep this display mode?');
    expect(document.querySelector('[data-testid="countdown"]')!.textContent).toBe('15');
    await vi.advanceTimersByTimeAsync(5000);
    flushSync();
    expect(document.querySelector('[data-testid="countdown"]')!.textContent).toBe('10');
    await click(button(document.body, 'Keep'));
    await vi.advanceTimersByTimeAsync(20000);
    await settle();
    expect(changes(invoke)).toEqual([
      { deviceId: MONITOR.id, width: 2560, height: 1440, refreshRate: 143.856 },
    ]);
    expect(document.body.textContent).not.toContain('Keep this display mode?');
  });

  it('returns to the previous mode by itself when the time runs out', async () => {
    const invoke = displayProgram(async () => null);
    const target = await render(DisplaySection);
    choose(target.querySelector('select')!, '1');
    await click(button(target, 'Apply'));
    await vi.advanceTimersByTimeAsync(14000);
    flushSync();
    expect(changes(invoke)).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1000);
    await settle();
    expect(changes(invoke)).toEqual([
      { deviceId: MONITOR.id, width: 1920, height: 1080, refreshRate: 0 },
      { deviceId: MONITOR.id, width: 1920, height: 1080, refreshRate: 59.94 },
    ]);
    expect(document.body.textContent).not.toContain('Keep this display mode?');
  });

  it('returns to the previous mode when the page is left before the user kept the new one', async () => {
    const invoke = displayProgram(async () => null);
    const target = await render(DisplaySection);
    await click(button(target, 'Apply'));
    unmount(app!);
    app = null;
    await vi.advanceTimersByTimeAsync(20000);
    expect(changes(invoke)).toEqual([
      { deviceId: MONITOR.id, width: 2560, height: 1440, refreshRate: 143.856 },
      { deviceId: MONITOR.id, width: 1920, height: 1080, refreshRate: 59.94 },
    ]);
  });

  it('shows a failed return and a refused change where the user acted', async () => {
    let call = 0;
    displayProgram(async () => {
      call += 1;
      if (call === 2) throw 'Failed to change display mode. Error code: -2';
      if (call === 3) throw 'Changing the display mode is not available on this system';
      return null;
    });
    const target = await render(DisplaySection);
    await click(button(target, 'Apply'));
    await click(button(document.body, 'Revert'));
    const card = target.querySelector<HTMLElement>('.monitor')!;
    expect(card.querySelector('[role="alert"]')!.textContent?.trim()).toBe(
      'The previous mode could not be restored: Failed to change display mode. Error code: -2',
    );
    await click(button(target, 'Apply'));
    expect(card.querySelector('[role="alert"]')!.textContent?.trim()).toBe(
      'Changing the display mode is not available on this system',
    );
    expect(document.body.textContent).not.toContain('Keep this display mode?');
  });

  it('offers no change for a monitor whose current mode is unknown', async () => {
    connect(async (command) => {
      if (command === 'get_monitors')
        return [{ ...MONITOR, current_resolution: 'Unknown', current_refresh_rate: 'Unknown' }];
      if (command === 'get_display_info')
        return { resolution: '1920x1080', refresh_rate: '60Hz', scaling: '125%' };
      return MODES;
    });
    const target = await render(DisplaySection);
    expect(button(target, 'Apply').disabled).toBe(true);
    expect(target.querySelector('[data-testid="display-summary"]')!.textContent).toContain('125%');
  });
});

describe('region and language section', () => {
  it('sets the region with the culture and its location', async () => {
    const invoke = connect(async () => null);
    const target = await render(RegionSection);
    choose(target.querySelector<HTMLSelectElement>('[data-testid="region"] select')!, 'es-ES');
    await click(button(target, 'Apply region'));
    expect(invoke).toHaveBeenCalledWith('set_system_region', { culture: 'es-ES', geoid: 217 });
  });

  it('asks before replacing the language list and shows the error under it', async () => {
    const invoke = connect(async (command) => {
      if (command === 'set_system_language') throw 'Set-WinUserLanguageList : Access denied.\r\n';
      return null;
    });
    const target = await render(RegionSection);
    choose(target.querySelector<HTMLSelectElement>('[data-testid="language"] select')!, 'de-DE');
    await click(button(target, 'Apply language'));
    expect(target.textContent).toContain('will be replaced by Deutsch (Deutschland) alone');
    expect(invoke).not.toHaveBeenCalled();
    await click(button(target, 'Cancel'));
    expect(invoke).not.toHaveBeenCalled();
    await click(button(target, 'Apply language'));
    await click(button(target, 'Replace the list'));
    expect(invoke).toHaveBeenCalledWith('set_system_language', { langCode: 'de-DE' });
    expect(target.querySelector('[role="alert"]')!.textContent?.trim()).toBe(
      'Set-WinUserLanguageList : Access denied.',
    );
  });
});
