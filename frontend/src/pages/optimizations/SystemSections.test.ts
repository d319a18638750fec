import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import Optimizations from './Optimizations.svelte';
import ScanBadge from './ScanBadge.svelte';
import { STATUS_SCAN_KEY, StatusScan } from './statusScan.svelte';
import { setBridge } from '../../lib/bridge';
import { installBridge, button } from '../../lib/testBridge';

const settle = () => new Promise((r) => setTimeout(r, 0));

// Every test renders the whole page; on a busy build machine that alone can take seconds.
vi.setConfig({ testTimeout: 30_000 });

type Answers = Record<string, (args: Record<string, unknown> | undefined) => unknown>;

const defaults: Answers = {
  get_optimizations_status: () => ({ g4: true, g1: false, global_gaming_mode: false }),
  get_trim_status: () => ({ trim_enabled: true, has_ssd: true }),
};

function connect(answers: Answers = {}) {
  const all = { ...defaults, ...answers };
  const fn = vi.fn(async (command: string, args?: Record<string, unknown>) => {
    const answer = all[command];
    if (!answer) return null;
    return answer(args);
  });
  installBridge({ invoke: fn });
  return fn;
}

let app: ReturnType<typeof mount> | null = null;

async function render(connected = true) {
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(Optimizations, { target, props: { connected } });
  flushSync();
  await settle();
  flushSync();
  return target;
}

function part(target: HTMLElement, selector: string): HTMLElement {
  const found = target.querySelector<HTMLElement>(selector);
  if (!found) throw new Error(`nothing at ${selector}`);
  return found;
}

async function click(b: HTMLButtonElement) {
  b.click();
  flushSync();
  await settle();
  flushSync();
}

const calls = (invoke: ReturnType<typeof connect>, name: string) =>
  invoke.mock.calls.filter(([command]) => command === name);

afterEach(() => {
  if (app) unmount(app);
  app = null;
  setBridge(null);
  document.body.innerHTML = '';
});

describe('status of each optimisation', () => {
  it('shows Checking… during one scan, then each row’s state, and scans again on Refresh', async () => {
    let finish: (v: unknown) => void = () => {};
    const invoke = connect({
      get_optimizations_status: () => new Promise((resolve) => (finish = resolve)),
    });
    const target = await render();
    const g4 = part(target, '[data-id="gaming:g4"]');
    expect(g4.querySelector('[data-testid=status]')?.textContent).toBe('Checking…');
    finish({ g4: true, g1: false });
    await settle();
    flushSync();
    expect(g4.querySelector('[data-testid=status]')?.textContent).toBe('In effect');
    expect(
      part(target, '[data-id="gaming:g1"]').querySelector('[data-testid=status]')?.textContent,
    ).toBe('Not in effect');
    expect(calls(invoke, 'get_optimizations_status')).toHaveLength(1);

    await click(button(target, 'Refresh'));
    expect(calls(invoke, 'get_optimizations_status')).toHaveLength(2);
  });

  it('scans again after a change', async () => {
    const invoke = connect({
      apply_optimization: () => ({ success: true, message: 'Applied g1 successfully' }),
    });
    const target = await render();
    await click(button(part(target, '[data-id="gaming:g1"]'), 'Apply'));
    expect(calls(invoke, 'get_optimizations_status')).toHaveLength(2);
  });

  it('scans nothing outside the program', async () => {
    const invoke = connect();
    const target = await render(false);
    expect(invoke).not.toHaveBeenCalled();
    expect(target.querySelector('[data-testid=status]')).toBeNull();
  });
});

describe('service states', () => {
  it.each([
    ['Spooler', 'Enabled'],
    ['Fax', 'Disabled or not installed'],
  ])('labels %s as %s', (id, text) => {
    const scan = new StatusScan();
    scan.states = { Spooler: true, Fax: false };
    const target = document.body.appendChild(document.createElement('div'));
    app = mount(ScanBadge, {
      target,
      props: { id, kind: 'service' },
      context: new Map([[STATUS_SCAN_KEY, scan]]),
    });
    flushSync();
    expect(target.textContent?.trim()).toBe(text);
  });
});

describe('gaming mode', () => {
  it('lists its members, shows progress while switching and reads the new state', async () => {
    let finish: (v: unknown) => void = () => {};
    let on = false;
    const invoke = connect({
      set_gaming_mode: () => new Promise((resolve) => (finish = resolve)),
      get_optimizations_status: () => ({ global_gaming_mode: on }),
    });
    const target = await render();
    const card = part(target, '[data-testid=gaming-mode]');
    expect(card.querySelectorAll('ul li')).toHaveLength(13);
    expect(card.querySelector('[data-testid=status]')?.textContent).toBe('Not in effect');

    button(card, 'Turn on').click();
    flushSync();
    expect(invoke).toHaveBeenLastCalledWith('set_gaming_mode', { enable: true });
    expect(card.querySelector('[role=status]')?.textContent).toContain('Switching gaming mode on');
    expect(button(card, 'Turn off').disabled).toBe(true);

    on = true;
    finish(null);
    await settle();
    flushSync();
    await settle();
    flushSync();
    expect(card.querySelector('[role=status]')?.textContent).not.toContain('Switching');
    expect(card.querySelector('[data-testid=status]')?.textContent).toBe('In effect');

    await click(button(card, 'Turn off'));
    expect(calls(invoke, 'set_gaming_mode').at(-1)).toEqual(['set_gaming_mode', { enable: false }]);
    finish(null);
    await settle();
    flushSync();
    expect(invoke).toHaveBeenLastCalledWith('get_optimizations_status', {});
  });
});

describe('realtime boost and quick repairs', () => {
  it('lists what boost applied, and says when nothing could be', async () => {
    let reply = {
      success: true,
      message: 'Power limit set to 350.00 W | GPU Preemption disabled | PCIe power saving disabled',
    };
    connect({ realtime_boost_enable: () => reply });
    const target = await render();
    const card = part(target, '[data-testid=realtime-boost]');
    await click(button(card, 'Enable'));
    const applied = card.querySelectorAll('[role=status] li');
    expect([...applied].map((li) => li.textContent)).toEqual([
      'Power limit set to 350.00 W',
      'GPU Preemption disabled',
      'PCIe power saving disabled',
    ]);

    reply = {
      success: false,
      message: 'Realtime Boost could not apply any setting: Access is denied.',
    };
    await click(button(card, 'Enable'));
    expect(card.querySelector('[role=alert]')?.textContent?.trim()).toBe(
      'Realtime Boost could not apply any setting: Access is denied.',
    );
  });

  it('asks, then resets the network with a restart note and reports a memory failure', async () => {
    const invoke = connect({
      network_fix_command: () => ({ success: true, message: 'Network stack reset successfully' }),
      clear_ram_command: () => ({
        success: false,
        message: 'Failed to execute powershell: not available',
      }),
    });
    const target = await render();
    const card = part(target, '[data-testid=quick-repairs]');
    await click(button(card, 'Reset network'));
    expect(invoke).not.toHaveBeenCalledWith('network_fix_command', {});
    expect(card.querySelector('[role=alertdialog]')?.textContent).toContain('The connection drops');
    await click(button(card.querySelector<HTMLElement>('[role=alertdialog]')!, 'Reset network'));
    expect(invoke).toHaveBeenLastCalledWith('network_fix_command', {});
    expect(card.querySelector('[role=status]')?.textContent?.trim()).toBe(
      'Network stack reset successfully Restart Windows for it to take full effect.',
    );
    await click(button(card, 'Free memory'));
    expect(invoke).not.toHaveBeenCalledWith('clear_ram_command', {});
    await click(button(card.querySelector<HTMLElement>('[role=alertdialog]')!, 'Free memory'));
    expect(card.querySelector('[role=alert]')?.textContent?.trim()).toBe(
      'Failed to execute powershell: not available',
    );
  });
});

describe('storage', () => {
  it.each([
    [{ trim_enabled: true, has_ssd: true }, 'TRIM is on for the system drive.'],
    [{ trim_enabled: false, has_ssd: true }, 'TRIM is off for the system drive.'],
    [
      { trim_enabled: false, has_ssd: false },
      'The system drive is not a solid-state drive; TRIM does not apply.',
    ],
  ])('shows TRIM for %j', async (status, text) => {
    connect({ get_trim_status: () => status });
    const target = await render();
    expect(part(target, '[data-testid=trim-status]').textContent?.trim()).toBe(`Storage ${text}`);
  });
});

describe('reset', () => {
  it('warns what is reverted, sends nothing on Cancel, and scans again after a reset', async () => {
    const invoke = connect({ reset_all_optimizations: () => null });
    const target = await render();
    const card = part(target, '[data-testid=reset-all]');
    await click(button(card, 'Reset all optimisations'));
    const question = part(card, '[role=alertdialog]').textContent ?? '';
    expect(question).toContain('Only gaming mode and the power plan are reverted');
    expect(question).toContain('stays applied');
    await click(button(card, 'Cancel'));
    expect(calls(invoke, 'reset_all_optimizations')).toHaveLength(0);

    await click(button(card, 'Reset all optimisations'));
    await click(button(card, 'Reset'));
    expect(calls(invoke, 'reset_all_optimizations')).toHaveLength(1);
    expect(calls(invoke, 'get_optimizations_status')).toHaveLength(2);
  });

  it("shows the power plan's error", async () => {
    connect({
      reset_all_optimizations: () => {
        throw 'Command failed: Invalid Parameters';
      },
    });
    const target = await render();
    const card = part(target, '[data-testid=reset-all]');
    await click(button(card, 'Reset all optimisations'));
    await click(button(card, 'Reset'));
    expect(card.querySelector('[role=alert]')?.textContent?.trim()).toBe(
      'Command failed: Invalid Parameters',
    );
  });
});

describe('system actions', () => {
  it.each([
    ['Restart', 'restart_system'],
    ['Shut down', 'shutdown_system'],
    ['Restart to firmware set-up', 'restart_to_bios'],
    ['Restart to start-up options', 'restart_safe_mode'],
  ])('%s runs only after its confirmation', async (label, command) => {
    const invoke = connect();
    const target = await render();
    const card = part(target, '[data-testid=system-actions]');
    await click(button(card, label));
    expect(calls(invoke, command)).toHaveLength(0);
    const dialog = part(card, '[role=alertdialog]');
    expect(dialog.textContent).toContain('5 seconds later');
    await click(button(dialog, label));
    expect(calls(invoke, command)).toEqual([[command, {}]]);
    expect(card.querySelector('[role=status]')?.textContent).toContain('5 seconds');
  });

  it('shows why the firmware restart is refused', async () => {
    connect({
      restart_to_bios: () => {
        throw 'Restart to BIOS not supported here (exit 1)';
      },
    });
    const target = await render();
    const card = part(target, '[data-testid=system-actions]');
    await click(button(card, 'Restart to firmware set-up'));
    await click(button(part(card, '[role=alertdialog]'), 'Restart to firmware set-up'));
    expect(card.querySelector('[role=alert]')?.textContent?.trim()).toBe(
      'Restart to BIOS not supported here (exit 1)',
    );
  });

  it('opens the Windows tools at once; an empty refusal still reads as a reason', async () => {
    const invoke = connect({
      open_startup_impact: () => {
        throw '';
      },
    });
    const target = await render();
    const card = part(target, '[data-testid=system-actions]');
    await click(button(card, 'Services console'));
    await click(button(card, 'Network connections'));
    expect(calls(invoke, 'open_service_manager')).toHaveLength(1);
    expect(calls(invoke, 'open_network_settings')).toHaveLength(1);
    await click(button(card, 'Task Manager'));
    expect(card.querySelector('[role=alert]')?.textContent).toBe('Windows gave no reason');
  });
});
