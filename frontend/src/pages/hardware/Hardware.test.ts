import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import Hardware from './Hardware.svelte';
import type { CpuTopology } from './api';
import { describeCounts, describeMethod, parseEntry } from './topology';
import { setBridge } from '../../lib/bridge';
import { installBridge, replyTable } from '../../lib/testBridge';

const settle = () => new Promise((r) => setTimeout(r, 0));

const HYBRID: CpuTopology = {
  e_cores: 2,
  has_hybrid: true,
  method: 'cpuid-0x1a+glpi',
  p_cores: 1,
  per_logical_processor: ['0P', '1P', '2?', '3E', '4E'],
  total_logical_processors: 5,
};

const AMD: CpuTopology = {
  e_cores: 0,
  has_hybrid: false,
  method: 'non-intel-or-masked',
  p_cores: 0,
  per_logical_processor: ['0?', '1?', '2?', '3?'],
  total_logical_processors: 4,
};

function connect(replies: Record<string, unknown>) {
  const invoke = replyTable(replies);
  installBridge({ invoke });
  return invoke;
}

let app: ReturnType<typeof mount> | null = null;

async function render(connected = true) {
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(Hardware, { target, props: { connected } });
  flushSync();
  await settle();
  flushSync();
  return target;
}

const text = (target: HTMLElement, id: string) =>
  target.querySelector(`[data-testid=${id}]`)?.textContent?.trim();

function cells(target: HTMLElement) {
  return [...target.querySelectorAll<HTMLElement>('[data-testid=topology-grid] li')].map(
    (li) =>
      `${li.querySelector('.index')?.textContent}${li.querySelector('.letter')?.textContent}:${li.dataset.kind}`,
  );
}

afterEach(() => {
  if (app) unmount(app);
  app = null;
  setBridge(null);
  document.body.innerHTML = '';
});

describe('hardware page, processor panel', () => {
  it('draws each logical processor marked P, E or unknown, with the counts and the method', async () => {
    const invoke = connect({ get_cpu_topology: HYBRID, check_gpu_available: true });
    const target = await render();
    expect(target.querySelector('h1')?.textContent).toBe('Hardware');
    expect(cells(target)).toEqual([
      '0P:performance',
      '1P:performance',
      '2?:unknown',
      '3E:efficiency',
      '4E:efficiency',
    ]);
    expect(text(target, 'topology-counts')).toBe(
      '1 performance core, 2 efficiency cores, 5 logical processors',
    );
    expect(text(target, 'topology-method')).toBe(
      'This processor has performance cores and efficiency cores, as it reports itself.',
    );
    expect(text(target, 'nvml')).toBe(
      "NVIDIA's management library is present: graphics readings come from the driver.",
    );
    expect(invoke.mock.calls.map((c) => c[0]).sort()).toEqual([
      'check_gpu_available',
      'get_all_stats',
      'get_cpu_topology',
      'get_system_fingerprint',
    ]);
  });

  it('says plainly when the processor does not report core types, and that NVML is absent', async () => {
    connect({ get_cpu_topology: AMD, check_gpu_available: false });
    const target = await render();
    expect(text(target, 'topology-method')).toBe('This processor does not report core types');
    expect(text(target, 'topology-counts')).toBe('4 logical processors');
    expect(cells(target)).toEqual(['0?:unknown', '1?:unknown', '2?:unknown', '3?:unknown']);
    expect(target.querySelector('[data-testid=nvml]')?.getAttribute('data-present')).toBe('false');
    expect(text(target, 'nvml')).toContain('is not present');
  });

  it('shows the error text when the layout cannot be read, and still the NVML answer', async () => {
    connect({ get_cpu_topology: new Error('boom'), check_gpu_available: true });
    const target = await render();
    expect(text(target, 'topology-error')).toBe("The processor's layout could not be read: boom");
    expect(target.querySelector('[data-testid=topology-grid]')).toBeNull();
    expect(text(target, 'nvml')).toContain('is present');
  });

  it('asks nothing outside the program', async () => {
    const invoke = connect({});
    const target = await render(false);
    expect(invoke).not.toHaveBeenCalled();
    expect(target.textContent).toContain('when this page runs inside Orvane Davov');
  });
});

describe('topology wording', () => {
  it('names every method in plain words', () => {
    expect(describeMethod('cpuid-0x1a (uniform)')).toBe(
      'This processor reports one kind of core throughout.',
    );
    expect(describeMethod('glpi-failed')).toBe(
      'Windows did not say how the logical processors group into cores.',
    );
    expect(describeMethod('something new')).toBe('The core types could not be determined.');
  });

  it('reads entries by their index, whatever their position', () => {
    expect(parseEntry('16E', 0)).toEqual({ index: 16, kind: 'efficiency' });
    expect(parseEntry('3?', 3)).toEqual({ index: 3, kind: 'unknown' });
    expect(parseEntry('x', 7)).toEqual({ index: 7, kind: 'unknown' });
    expect(describeCounts({ ...AMD, total_logical_processors: 1 })).toBe('1 logical processor');
    expect(describeCounts({ ...AMD, total_logical_processors: 0 })).toBe('0 logical processors');
  });
});
