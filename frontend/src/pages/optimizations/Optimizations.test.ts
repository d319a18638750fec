import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import Optimizations from './Optimizations.svelte';
import { GAMING, NETWORK, PRIVACY, STORAGE, SYSTEM } from './catalogue';
import { checkPagefileSizes } from './pagefile';
import { setBridge } from '../../lib/bridge';
import { installBridge, button } from '../../lib/testBridge';

const settle = () => new Promise((r) => setTimeout(r, 0));

// Every test renders the whole page; on a busy build machine that alone can take seconds.
vi.setConfig({ testTimeout: 30_000 });

type InvokeFn = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

// The page reads the status scan and the TRIM state by itself; those reads are answered apart,
// so each test's spy sees only the calls its own actions make.
const READS: Record<string, unknown> = {
  get_optimizations_status: {},
  get_trim_status: { trim_enabled: false, has_ssd: false },
};

function connect(invoke: InvokeFn) {
  const fn = vi.fn(invoke);
  installBridge({
    invoke: (command, args) =>
      command in READS ? Promise.resolve(READS[command]) : fn(command, args),
  });
  return fn;
}

let app: ReturnType<typeof mount> | null = null;

function render(connected = true) {
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(Optimizations, { target, props: { connected } });
  flushSync();
  return target;
}

function row(target: HTMLElement, key: string): HTMLElement {
  const found = target.querySelector<HTMLElement>(`[data-id="${key}"]`);
  if (!found) throw new Error(`no row ${key}`);
  return found;
}

async function click(b: HTMLButtonElement) {
  b.click();
  flushSync();
  await settle();
  flushSync();
}

function type(input: HTMLInputElement, value: string) {
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

afterEach(() => {
  if (app) unmount(app);
  app = null;
  setBridge(null);
  document.body.innerHTML = '';
});

describe('optimisation catalogue', () => {
  it('lists every gaming and system id the program knows, in its order', () => {
    expect(GAMING.map((o) => o.id)).toEqual([
      'g1',
      'g3',
      'g4',
      'g5',
      'g6',
      'g7',
      'g8',
      'p4',
      'sys2',
      'g_ram_reserve',
      'g_nvidia_refresh',
    ]);
    expect(SYSTEM.map((o) => o.id)).toEqual([
      'p4',
      'sys1',
      'sys3',
      'sys4',
      'sys5',
      'sys6',
      'sys7',
      'sys9',
      'sys10',
      'sys_bgapps',
    ]);
    for (const o of [...GAMING, ...SYSTEM]) {
      expect(o.change.length).toBeGreaterThan(0);
      expect(o.revert.length).toBeGreaterThan(0);
    }
  });

  it('shows what each entry changes and whether it needs a restart', () => {
    const target = render();
    expect(target.querySelectorAll('[data-testid=optimization]')).toHaveLength(
      GAMING.length + SYSTEM.length + NETWORK.length + PRIVACY.length + STORAGE.length,
    );
    const g1 = row(target, 'gaming:g1');
    expect(g1.textContent).toContain('Platform clock');
    expect(g1.textContent).toContain('Needs a restart');
    expect(row(target, 'gaming:g4').textContent).toContain('Takes effect right away');
    expect(row(target, 'system:sys1').textContent).toContain('dark theme');
  });
});

describe('apply and revert', () => {
  it('sends the category, id and direction and shows the reply in that row', async () => {
    const invoke = connect(async (_c, args) => ({
      success: true,
      message: `Applied ${String(args?.id)} successfully`,
    }));
    const target = render();

    await click(button(row(target, 'gaming:g4'), 'Apply'));
    expect(invoke).toHaveBeenLastCalledWith('apply_optimization', {
      category: 'gaming',
      id: 'g4',
      active: true,
    });
    expect(row(target, 'gaming:g4').querySelector('[role=status]')?.textContent).toBe(
      'Background game capture applied.',
    );

    await click(button(row(target, 'system:p4'), 'Revert'));
    expect(invoke).toHaveBeenLastCalledWith('apply_optimization', {
      category: 'system',
      id: 'p4',
      active: false,
    });
    expect(row(target, 'system:p4').textContent).toContain(
      'Hardware-accelerated GPU scheduling reverted. Restart Windows for it to take effect.',
    );
    // The gaming row of the same id keeps its own reply.
    expect(row(target, 'gaming:p4').querySelector('.reply')).toBeNull();
  });

  it("shows the program's reason when it refuses", async () => {
    connect(async () => {
      throw '[g_nvidia_refresh] NVIDIA driver settings are unavailable on this PC.';
    });
    const target = render();
    await click(button(row(target, 'gaming:g_nvidia_refresh'), 'Apply'));
    const alert = row(target, 'gaming:g_nvidia_refresh').querySelector('[role=alert]');
    expect(alert?.textContent).toBe('NVIDIA driver settings are unavailable on this PC.');
  });

  it('says when what is in effect could not be read, and why', async () => {
    installBridge({
      invoke: async (command) => {
        if (command === 'get_optimizations_status') throw new Error('Access is denied.');
        return READS[command];
      },
    });
    const target = render();
    await settle();
    flushSync();
    expect(target.querySelector('[data-testid=status-scan-failed]')?.textContent).toContain(
      'What is in effect could not be read: Access is denied.',
    );
  });

  it('keeps the buttons of a row disabled while its call runs', async () => {
    let finish: (v: unknown) => void = () => {};
    connect(() => new Promise((resolve) => (finish = resolve)));
    const target = render();
    const g5 = row(target, 'gaming:g5');
    button(g5, 'Apply').click();
    flushSync();
    expect(button(g5, 'Apply').disabled).toBe(true);
    expect(button(g5, 'Revert').disabled).toBe(true);
    expect(button(row(target, 'gaming:g6'), 'Apply').disabled).toBe(false);
    finish({ success: true, message: 'Applied g5 successfully' });
    await settle();
    flushSync();
    expect(button(g5, 'Apply').disabled).toBe(false);
    expect(g5.textContent).toContain('Mouse acceleration applied.');
  });

  it('offers nothing to press outside the program', () => {
    const target = render(false);
    expect(target.textContent).toContain('when this page runs inside Orvane Davov');
    for (const b of target.querySelectorAll<HTMLButtonElement>('button:not([role=tab])'))
      expect(b.disabled).toBe(true);
  });
});

describe('page file', () => {
  it.each([
    ['', '4096', 'Enter the minimum size in MB.'],
    ['1024', '', 'Enter the maximum size in MB.'],
    ['0', '4096', 'Page file sizes must be at least 1 MB.'],
    ['1024', '0', 'Page file sizes must be at least 1 MB.'],
    ['1.5', '4096', 'The minimum size must be a whole number of MB.'],
    ['-1', '4096', 'The minimum size must be a whole number of MB.'],
    ['1024', '4294967296', 'The maximum size can be at most 4294967295 MB.'],
    [
      '8192',
      '4096',
      'The minimum (8192 MB) is larger than the maximum (4096 MB). Lower the minimum or raise the maximum.',
    ],
  ])('refuses %j to %j before sending anything', async (min, max, message) => {
    const invoke = connect(async () => null);
    const target = render();
    const form = target.querySelector<HTMLElement>('[data-testid=pagefile]')!;
    type(form.querySelector('input[name=minMb]')!, min);
    type(form.querySelector('input[name=maxMb]')!, max);
    await click(button(form, 'Set sizes'));
    expect(invoke).not.toHaveBeenCalled();
    expect(form.querySelector('[role=alert]')?.textContent).toBe(message);
  });

  it('sends valid sizes and confirms in the form', async () => {
    const invoke = connect(async () => null);
    const target = render();
    const form = target.querySelector<HTMLElement>('[data-testid=pagefile]')!;
    type(form.querySelector('input[name=minMb]')!, ' 4096 ');
    type(form.querySelector('input[name=maxMb]')!, '4096');
    await click(button(form, 'Set sizes'));
    expect(invoke).toHaveBeenCalledWith('set_pagefile_size', { minMb: 4096, maxMb: 4096 });
    expect(form.querySelector('[role=status]')?.textContent).toBe(
      'The page file is set to 4096–4096 MB. Restart Windows for it to take effect.',
    );
  });

  it('gives the page file back to Windows with no sizes', async () => {
    const invoke = connect(async () => null);
    const target = render();
    const form = target.querySelector<HTMLElement>('[data-testid=pagefile]')!;
    await click(button(form, 'Let Windows manage it'));
    expect(invoke).toHaveBeenCalledWith('set_pagefile_size', {});
    expect(form.textContent).toContain('Windows manages the page file again.');
  });

  it("shows the program's error text in the form", async () => {
    connect(async () => {
      throw 'Command failed: Set-CimInstance : Access denied';
    });
    const target = render();
    const form = target.querySelector<HTMLElement>('[data-testid=pagefile]')!;
    type(form.querySelector('input[name=minMb]')!, '1024');
    type(form.querySelector('input[name=maxMb]')!, '2048');
    await click(button(form, 'Set sizes'));
    expect(form.querySelector('[role=alert]')?.textContent).toBe(
      'Command failed: Set-CimInstance : Access denied',
    );
  });

  it('checks the largest and smallest sizes exactly', () => {
    expect(checkPagefileSizes('1', '4294967295')).toEqual({
      ok: true,
      minMb: 1,
      maxMb: 4294967295,
    });
    expect(checkPagefileSizes('1e3', '2000').ok).toBe(false);
  });
});
