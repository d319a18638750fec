import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import Optimizations from './Optimizations.svelte';
import { NETWORK, PRIVACY, STORAGE } from './catalogue';
import { SMART_GROUPS } from './smart';
import { SERVICE_GROUPS } from './services';
import { setBridge } from '../../lib/bridge';
import { installBridge, button } from '../../lib/testBridge';

// The page reads what is in effect when it opens; these tests watch only what a tab itself calls.
const PAGE_READS = ['get_optimizations_status', 'get_trim_status'];
const tabCalls = (invoke: { mock: { calls: unknown[][] } }) =>
  invoke.mock.calls.filter(([command]) => !PAGE_READS.includes(command as string));

const settle = () => new Promise((r) => setTimeout(r, 0));

type InvokeFn = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

function connect(invoke: InvokeFn) {
  const fn = vi.fn(invoke);
  installBridge({ invoke: fn });
  return fn;
}

let app: ReturnType<typeof mount> | null = null;

function render(connected = true, tab?: string) {
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(Optimizations, { target, props: { connected } });
  flushSync();
  if (tab) {
    const found = [...target.querySelectorAll<HTMLElement>('[role=tab]')].find(
      (t) => t.textContent?.trim() === tab,
    );
    if (!found) throw new Error(`no tab ${tab}`);
    found.click();
    flushSync();
  }
  return target;
}

function row(target: HTMLElement, testid: string, id: string): HTMLElement {
  const found = target.querySelector<HTMLElement>(`[data-testid=${testid}][data-id="${id}"]`);
  if (!found) throw new Error(`no ${testid} ${id}`);
  return found;
}

async function click(b: HTMLButtonElement) {
  b.click();
  flushSync();
  await settle();
  flushSync();
}

afterEach(() => {
  if (app) unmount(app);
  app = null;
  setBridge(null);
  document.body.innerHTML = '';
});

describe('network, privacy and storage sections', () => {
  it('list the ids the program knows, with one TRIM row that needs an SSD', () => {
    expect(NETWORK.map((o) => o.id)).toEqual(['n0', 'n5', 'n8', 'n9', 'n11', 'n12']);
    expect(PRIVACY.map((o) => o.id)).toEqual(['pr1', 'pr2', 'pr3', 'pr4', 'pr5']);
    expect(STORAGE.map((o) => o.id)).toEqual([
      's6',
      's9',
      's10',
      's11',
      'st1',
      'st2',
      'st3',
      'st4',
      'st5',
      'st6',
    ]);
    const target = render();
    expect(target.querySelector('[data-id="storage:trim"]')).toBeNull();
    expect(row(target, 'optimization', 'storage:s6').textContent).toContain(
      'Needs a solid-state system drive',
    );
  });

  it('sends the storage category and shows the SSD refusal in the row', async () => {
    const invoke = connect(async () => {
      throw '[s6] No SSD detected: TRIM only applies to solid state drives';
    });
    const target = render();
    await click(button(row(target, 'optimization', 'storage:s6'), 'Apply'));
    expect(invoke).toHaveBeenCalledWith('apply_optimization', {
      category: 'storage',
      id: 's6',
      active: true,
    });
    expect(
      row(target, 'optimization', 'storage:s6').querySelector('[role=alert]')?.textContent,
    ).toBe('No SSD detected: TRIM only applies to solid state drives');
  });

  it('flushes the DNS cache from the network section once asked', async () => {
    const invoke = connect(async () => ({
      success: true,
      message: 'DNS cache flushed successfully',
      needs_reboot: false,
    }));
    const target = render();
    const flush = target.querySelector<HTMLElement>('[data-testid=flush-dns]')!;
    expect(flush.closest('section')?.querySelector('h2')?.textContent).toBe('Network');
    await click(button(flush, 'Flush DNS cache'));
    expect(tabCalls(invoke)).toEqual([]);
    await click(button(flush.querySelector<HTMLElement>('[role=alertdialog]')!, 'Flush'));
    expect(invoke).toHaveBeenCalledWith('flush_dns', {});
    expect(flush.querySelector('[role=status]')?.textContent?.trim()).toBe(
      'DNS cache flushed successfully',
    );
  });

  it('says Windows gave no reason for an empty rejection', async () => {
    connect(async () => {
      throw '';
    });
    const target = render();
    const flush = target.querySelector<HTMLElement>('[data-testid=flush-dns]')!;
    await click(button(flush, 'Flush DNS cache'));
    await click(button(flush.querySelector<HTMLElement>('[role=alertdialog]')!, 'Flush'));
    expect(flush.querySelector('[role=alert]')?.textContent?.trim()).toBe('Windows gave no reason');
  });
});

describe('smart mode tab', () => {
  it('lists the 42 tweaks in groups', () => {
    const ids = SMART_GROUPS.flatMap((g) => g.tweaks.map((t) => t.id));
    expect(ids).toHaveLength(42);
    expect(new Set(ids).size).toBe(42);
    const target = render(true, 'Smart mode');
    expect(target.querySelectorAll('[data-testid=smart-tweak]')).toHaveLength(42);
    expect(target.querySelectorAll('[data-testid=optimization]')).toHaveLength(0);
  });

  it.each([
    [true, 'Applied tweak sys2 Restart Windows for it to take effect.'],
    [false, 'Applied tweak sys2'],
  ])('applies and shows the restart notice when asked (%s)', async (reboot, text) => {
    const invoke = connect(async () => ({
      success: true,
      message: 'Applied tweak sys2',
      needs_reboot: reboot,
    }));
    const target = render(true, 'Smart mode');
    const sys2 = row(target, 'smart-tweak', 'sys2');
    await click(button(sys2, 'Apply'));
    expect(tabCalls(invoke)).toEqual([]);
    await click(button(sys2.querySelector<HTMLElement>('[role=alertdialog]')!, 'Apply'));
    expect(invoke).toHaveBeenCalledWith('apply_smart_tweak', { tweakId: 'sys2' });
    expect(sys2.querySelector('[role=status]')?.textContent?.trim()).toBe(text);
  });

  it('asks before a one-way Apply, not before one that Turn off undoes, and turns off on the click', async () => {
    const invoke = connect(async (command) =>
      command === 'apply_smart_tweak'
        ? { success: true, message: 'Applied.', needs_reboot: false }
        : null,
    );
    const target = render(true, 'Smart mode');
    const st4 = row(target, 'smart-tweak', 'st4');
    await click(button(st4, 'Apply'));
    expect(tabCalls(invoke)).toEqual([]);
    const dialog = st4.querySelector('[role=alertdialog]')!;
    expect(dialog.textContent).toContain('turning it off only marks it as off');
    await click(button(dialog as HTMLElement, 'Cancel'));
    expect(st4.querySelector('[role=alertdialog]')).toBeNull();
    expect(tabCalls(invoke)).toEqual([]);

    await click(button(st4, 'Turn off'));
    expect(st4.querySelector('[role=alertdialog]')).toBeNull();
    expect(invoke).toHaveBeenCalledWith('set_smart_tweak_state', { tweakId: 'st4', active: false });
    expect(st4.textContent).toContain('Marked as off. Windows keeps the change.');

    // Turning HPET fine-tuning off undoes it, so its Apply acts on the click too.
    const p5 = row(target, 'smart-tweak', 'p5');
    await click(button(p5, 'Apply'));
    expect(p5.querySelector('[role=alertdialog]')).toBeNull();
    expect(invoke).toHaveBeenCalledWith('apply_smart_tweak', { tweakId: 'p5' });
    expect(p5.textContent).toContain('Turn off undoes it.');
    await click(button(p5, 'Turn off'));
    expect(p5.textContent).toContain('Turned off and undone.');
  });

  it("shows the step's error in the tweak's row", async () => {
    connect(async () => {
      throw 'No USB devices expose a supported enhanced power management setting.';
    });
    const target = render(true, 'Smart mode');
    const l2 = row(target, 'smart-tweak', 'l2');
    await click(button(l2, 'Apply'));
    await click(button(l2.querySelector<HTMLElement>('[role=alertdialog]')!, 'Apply'));
    expect(l2.querySelector('[role=alert]')?.textContent?.trim()).toBe(
      'No USB devices expose a supported enhanced power management setting.',
    );
  });
});

describe('services tab', () => {
  it('lists the 61 services and 13 per-user templates', () => {
    const all = SERVICE_GROUPS.flatMap((g) => g.services);
    expect(all.filter((s) => !s.perUser)).toHaveLength(61);
    expect(all.filter((s) => s.perUser)).toHaveLength(13);
    const target = render(true, 'Services');
    expect(target.querySelectorAll('[data-testid=service]')).toHaveLength(74);
  });

  it('finds a service by its name or group and sorts the enabled ones first', async () => {
    connect(async () => ({ Spooler: true, Fax: false }));
    const target = render(true, 'Services');
    await settle();
    flushSync();
    const ids = () =>
      [...target.querySelectorAll('[data-testid=service]')].map((r) => r.getAttribute('data-id'));
    const search = target.querySelector<HTMLInputElement>('input[type=search]')!;
    search.value = 'SPOOL';
    search.dispatchEvent(new Event('input'));
    flushSync();
    expect(ids()).toEqual(['Spooler']);
    search.value = '';
    search.dispatchEvent(new Event('input'));
    flushSync();
    const state = [...target.querySelectorAll('th button')].find((b) =>
      b.textContent?.startsWith('State'),
    ) as HTMLButtonElement;
    await click(state);
    expect(ids().slice(0, 2)).toEqual(['Spooler', 'Fax']);
    expect(ids()).toHaveLength(74);
  });

  it('starts, stops, enables and disables on the click with the chosen start mode, and says the way back', async () => {
    const invoke = connect(async (_c, args) => ({
      success: true,
      message: `Service ${String(args?.serviceId)} ${String(args?.action)}.`,
      needs_reboot: false,
    }));
    const target = render(true, 'Services');
    const spooler = row(target, 'service', 'Spooler');
    const select = spooler.querySelector('select')!;
    const cases: [string, string, Record<string, string>, string][] = [
      [
        'Stop',
        'Manual',
        { action: 'stop' },
        'this stops working: All printing. Start turns it back on.',
      ],
      ['Start', 'Manual', { action: 'start', startupType: 'Manual' }, 'Stop turns it off again.'],
      [
        'Enable',
        'Automatic',
        { action: 'enable', startupType: 'Automatic' },
        'Disable turns it off again.',
      ],
      [
        'Disable',
        'Manual',
        { action: 'disable' },
        'this stops working: All printing. Enable turns it back on.',
      ],
    ];
    for (const [label, mode, call, said] of cases) {
      select.value = mode;
      select.dispatchEvent(new Event('change', { bubbles: true }));
      flushSync();
      await click(button(spooler, label));
      expect(spooler.querySelector('[role=alertdialog]')).toBeNull();
      expect(tabCalls(invoke).at(-1)).toEqual([
        'manage_service',
        { serviceId: 'Spooler', ...call },
      ]);
      const reply = spooler.querySelector('[role=status]')?.textContent?.trim();
      expect(reply).toContain(`Service Spooler ${call.action}.`);
      expect(reply).toContain(said);
    }
  });

  it("shows Windows' refusal in the row, or a plain sentence when it gave none", async () => {
    let reason = "Service 'Fax' not found on this system";
    connect(async () => {
      throw reason;
    });
    const target = render(true, 'Services');
    const fax = row(target, 'service', 'Fax');
    const stop = () => click(button(fax, 'Stop'));
    await stop();
    expect(fax.querySelector('[role=alert]')?.textContent?.trim()).toBe(reason);
    reason = '';
    await stop();
    expect(fax.querySelector('[role=alert]')?.textContent?.trim()).toBe('Windows gave no reason');
  });

  it('offers nothing to press outside the program', () => {
    const target = render(false, 'Services');
    // Only the table's headings (which sort) can be pressed.
    for (const b of target.querySelectorAll<HTMLButtonElement>('tbody button'))
      expect(b.disabled).toBe(true);
  });
});

describe('states on the smart mode and services tabs', () => {
  it('shows each row what the scan read, none where the scan leaves a tweak out, and reads again after an action', async () => {
    let scans = 0;
    let spoolerOn = true;
    const invoke = connect(async (command) => {
      if (command === 'get_optimizations_status') {
        scans++;
        return { sm_p1: true, sm_p2: false, Spooler: spoolerOn, Fax: false };
      }
      if (command === 'manage_service') {
        spoolerOn = false;
        return { success: true, message: 'Stopped', needs_reboot: false };
      }
      return { success: true, message: 'Applied', needs_reboot: false };
    });
    const target = render(true);
    await settle();
    (target.querySelector('[data-testid=tab-smart]') as HTMLElement).click();
    flushSync();
    const badge = (r: HTMLElement) => r.querySelector('[data-testid=status]')?.textContent?.trim();
    expect(badge(row(target, 'smart-tweak', 'p1'))).toBe('In effect');
    expect(badge(row(target, 'smart-tweak', 'p2'))).toBe('Not in effect');
    expect(badge(row(target, 'smart-tweak', 'sys20'))).toBeUndefined();
    expect(badge(row(target, 'smart-tweak', 'sys21'))).toBeUndefined();

    const before = scans;
    const p1 = row(target, 'smart-tweak', 'p1');
    await click(button(p1, 'Apply'));
    await click(button(p1.querySelector<HTMLElement>('[role=alertdialog]')!, 'Apply'));
    await settle();
    expect(scans).toBe(before + 1);

    (target.querySelector('[data-testid=tab-services]') as HTMLElement).click();
    flushSync();
    const spooler = row(target, 'service', 'Spooler');
    expect(badge(spooler)).toBe('Enabled');
    expect(badge(row(target, 'service', 'Fax'))).toBe('Disabled or not installed');
    await click(button(spooler, 'Stop'));
    await settle();
    flushSync();
    expect(invoke).toHaveBeenCalledWith('manage_service', { serviceId: 'Spooler', action: 'stop' });
    expect(badge(spooler)).toBe('Disabled or not installed');
  });
});
