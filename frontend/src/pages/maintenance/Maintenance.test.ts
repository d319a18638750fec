import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import Maintenance from './Maintenance.svelte';
import {
  barWidths,
  groupFindings,
  isManagedTask,
  sizeBytes,
  typedDriveLetter,
  volumesOf,
} from './maintenance';
import { setBridge } from '../../lib/bridge';
import { LOG_WINDOW } from './repairLog.svelte';
import { button, installBridge, handlerTable, type Handler } from '../../lib/testBridge';

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  flushSync();
};

function connect(handlers: Record<string, Handler>) {
  const listeners = new Map<string, (payload: unknown) => void>();
  const invoke = handlerTable(handlers);
  installBridge({
    invoke,
    listen: vi.fn(async (event: string, handler: (payload: unknown) => void) => {
      listeners.set(event, handler);
      return async () => {
        listeners.delete(event);
      };
    }),
  });
  const emit = (event: string, payload: unknown) => listeners.get(event)?.(payload);
  return { invoke, emit, listeners };
}

let app: ReturnType<typeof mount> | null = null;

async function render(tab?: string) {
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(Maintenance, { target, props: { connected: true } });
  await settle();
  if (tab) await click(target, `[data-testid=tab-${tab}]`);
  return target;
}

async function click(target: HTMLElement, selector: string) {
  const el = target.querySelector<HTMLElement>(selector);
  if (!el) throw new Error(`no ${selector}`);
  el.click();
  await settle();
}

const text = (target: HTMLElement, id: string) =>
  target.querySelector(`[data-testid=${id}]`)?.textContent?.replace(/\s+/g, ' ').trim();

afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = '';
  setBridge(null);
});

describe('maintenance helpers', () => {
  it('reads size texts in English and Spanish', () => {
    expect(sizeBytes('1.50 KB')).toBe(1536);
    expect(sizeBytes('1,50 KB')).toBe(1536);
    expect(sizeBytes('2,048.00 MB')).toBe(2048 * 1024 ** 2);
    expect(sizeBytes('2.048,00 MB')).toBe(2048 * 1024 ** 2);
    expect(sizeBytes('0 B')).toBe(0);
    expect(sizeBytes('En RAM')).toBeNull();
    expect(sizeBytes('12')).toBeNull();
    expect(barWidths({ a: '1.00 MB', b: '512.00 KB', c: 'En RAM' })).toEqual({
      a: 100,
      b: 50,
      c: 0,
    });
  });

  it('groups findings, reads volumes and knows the observer task', () => {
    const groups = groupFindings([
      'startup|HKCU|Software\\Run::X',
      '[HKLM] Tool',
      'software|HKLM|Software\\Uninstall\\A',
      'weird|HKCU|K',
    ]);
    expect(groups.map(([c, f]) => [c, f.length])).toEqual([
      ['software', 1],
      ['startup', 1],
      ['other', 2],
    ]);
    expect(groups[1][1][0].place).toBe('HKCU\\Software\\Run → X');
    expect(
      volumesOf({
        storage: [
          { id: 'drive-0', name: 'Drive Local Disk (C:)', disk_type: 'NVMe' },
          { id: 'drive-1', name: 'Drive Data (d:)', disk_type: 'HDD' },
          // A colon in the label or the model is not the drive.
          { id: 'drive-2', name: 'Drive Backup: 2024 (E:)', disk_type: 'USB/External' },
          { id: 'drive-3', name: 'Vendor X: 1TB (F:)', disk_type: 'SSD' },
          { id: 'drive-4', name: 'Drive P: stale ()', disk_type: 'SSD' },
          { id: 'drive-5', name: 'Drive Copy (C:)', disk_type: 'SSD' },
        ],
      }),
    ).toEqual([
      { letter: 'C', name: 'Drive Local Disk (C:)', ssd: true },
      { letter: 'D', name: 'Drive Data (d:)', ssd: false },
      { letter: 'E', name: 'Drive Backup: 2024 (E:)', ssd: null },
      { letter: 'F', name: 'Vendor X: 1TB (F:)', ssd: true },
    ]);
    expect(
      ['C', 'd', 'e:', ' F: ', 'CD', '', '1', ':', 'C:\\', "C'", 'É'].map(typedDriveLetter),
    ).toEqual(['C', 'D', 'E', 'F', null, null, null, null, null, null, null]);
    expect(volumesOf(null)).toEqual([]);
    expect(isManagedTask('Orvane Startup CPU S-1-5-21-1')).toBe(true);
    expect(isManagedTask('Orvane Startup')).toBe(false);
  });
});

describe('cleanup tab', () => {
  it('warns first, cleans one category per call and measures again', async () => {
    let measured = 0;
    const { invoke } = connect({
      get_cleanup_sizes: () => {
        measured += 1;
        return {
          temp: measured === 1 ? '1.50 KB' : '0 B',
          browser: '3.00 KB',
          dns_cache: 'En RAM',
        };
      },
      run_smart_cleanup: (a) => {
        const [id] = a.options as string[];
        if (id === 'recycle_bin')
          return 'Cleanup ran with some warnings: Emptying the Recycle Bin is not available';
        return 'Cleanup completed successfully.';
      },
    });
    const target = await render('cleanup');
    expect(text(target, 'cleanup-warning')).toContain('deletes the chosen files for good');
    expect(text(target, 'size-temp')).toBe('1.50 KB');
    for (const id of ['recycle_bin', 'temp']) {
      target.querySelector<HTMLInputElement>(`li[data-id=${id}] input`)!.click();
    }
    flushSync();
    await click(target, '[data-testid=cleanup-start]');
    expect(invoke.mock.calls.filter(([c]) => c === 'run_smart_cleanup')).toHaveLength(0);
    await click(target, '[data-testid=cleanup-confirm]');
    const calls = invoke.mock.calls.filter(([c]) => c === 'run_smart_cleanup').map(([, a]) => a);
    expect(calls).toEqual([{ options: ['temp'] }, { options: ['recycle_bin'] }]);
    expect(text(target, 'cleanup-done')).toBe('2 of 2 done');
    expect(text(target, 'cleanup-results')).toContain(
      'Recycle Bin: Cleanup ran with some warnings',
    );
    expect(text(target, 'size-temp')).toBe('0 B');
  });
  it('stops before the next category, never in the middle of one', async () => {
    const finishers: (() => void)[] = [];
    const { invoke } = connect({
      get_cleanup_sizes: () => ({}),
      run_smart_cleanup: () =>
        new Promise<string>((r) => finishers.push(() => r('Cleanup completed successfully.'))),
    });
    const target = await render('cleanup');
    for (const id of ['temp', 'browser', 'thumbnails']) {
      target.querySelector<HTMLInputElement>(`li[data-id=${id}] input`)!.click();
    }
    flushSync();
    await click(target, '[data-testid=cleanup-start]');
    await click(target, '[data-testid=cleanup-confirm]');
    const progress = target.querySelector<HTMLElement>('[data-testid=cleanup-running]')!;
    expect(progress.textContent).toContain('0 of 3 done');
    [...progress.querySelectorAll('button')].find((b) => b.textContent?.includes('Stop'))!.click();
    finishers[0]();
    await settle();
    expect(invoke.mock.calls.filter(([c]) => c === 'run_smart_cleanup')).toHaveLength(1);
    expect(text(target, 'cleanup-done')).toBe('Stopped: 1 of 3 done');
    expect(target.querySelector('[data-testid=cleanup-running]')).toBeNull();
  });
});

describe('repair tab', () => {
  it('shows progress and the log from events, one run at a time', async () => {
    let finish: (v: string) => void = () => {};
    const { emit } = connect({
      get_cleanup_sizes: () => ({}),
      run_maintenance: () => new Promise<string>((r) => (finish = r)),
    });
    const target = await render('repair');
    await click(target, '[data-testid=run-sfc]');
    await click(target, '[data-testid=sfc-confirm]');
    expect(target.querySelector<HTMLButtonElement>('[data-testid=run-dism]')!.disabled).toBe(true);
    emit('maintenance-output', 'Beginning system scan.');
    emit('dism-progress', 45);
    emit('maintenance-output', 'Verification 45% complete? no');
    flushSync();
    expect(
      target.querySelector<HTMLProgressElement>('[data-testid=repair-progress] progress')!.value,
    ).toBe(45);
    expect(text(target, 'repair-progress')).toContain('Checking the system files');
    expect(text(target, 'repair-log')).toBe('Beginning system scan. Verification 45% complete? no');
    finish('SFC scan completed.');
    await settle();
    expect(text(target, 'repair-reply')).toBe('SFC scan completed.');
    expect(target.querySelector<HTMLButtonElement>('[data-testid=run-dism]')!.disabled).toBe(false);
  });

  it('keeps a bounded window of the latest lines of a long run', async () => {
    let finish: (v: string) => void = () => {};
    const { emit } = connect({
      get_cleanup_sizes: () => ({}),
      run_maintenance: () => new Promise<string>((r) => (finish = r)),
    });
    const target = await render('repair');
    await click(target, '[data-testid=run-dism]');
    await click(target, '[data-testid=dism-confirm]');
    for (let i = 1; i <= 10_000; i++) emit('maintenance-output', `line ${i}`);
    flushSync();
    const shown = target.querySelector('[data-testid=repair-log]')!.textContent!.trim().split('\n');
    expect(shown.length).toBe(LOG_WINDOW);
    expect(shown[0]).toBe(`line ${10_001 - LOG_WINDOW}`);
    expect(shown.at(-1)).toBe('line 10000');
    expect(text(target, 'repair-log-dropped')).toContain(`${10_000 - LOG_WINDOW} earlier lines`);
    finish('done');
    await settle();
  });

  it('runs the image repair and the file check only after a confirmation', async () => {
    const { invoke } = connect({
      get_cleanup_sizes: () => ({}),
      run_maintenance: (a) => `${String(a.tool)} done`,
    });
    const target = await render('repair');
    for (const [tool, words] of [
      ['dism', 'cannot be stopped once it runs. Repair it?'],
      ['sfc', 'cannot be stopped once it runs. Check them?'],
    ]) {
      await click(target, `[data-testid=run-${tool}]`);
      expect(target.querySelector('[role=alertdialog]')!.textContent).toContain(words);
      expect(invoke.mock.calls.some(([c]) => c === 'run_maintenance')).toBe(false);
      button(target.querySelector('[role=alertdialog]')!, 'Cancel').click();
      await settle();
    }
    await click(target, '[data-testid=run-dism]');
    await click(target, '[data-testid=dism-confirm]');
    expect(invoke).toHaveBeenCalledWith('run_maintenance', { tool: 'dism' });
    expect(text(target, 'repair-reply')).toBe('dism done');
  });

  it('schedules the disk check only after a confirmation and says why it failed', async () => {
    const { invoke } = connect({
      get_cleanup_sizes: () => ({}),
      run_maintenance: () => {
        throw new Error('Could not schedule the disk check: access denied');
      },
    });
    const target = await render('repair');
    await click(target, '[data-testid=run-chkdsk]');
    expect(invoke.mock.calls.some(([c]) => c === 'run_maintenance')).toBe(false);
    await click(target, '[data-testid=chkdsk-confirm]');
    expect(invoke).toHaveBeenCalledWith('run_maintenance', { tool: 'chkdsk' });
    expect(text(target, 'repair-reply')).toBe('Could not schedule the disk check: access denied');
  });
});

describe('drives tab', () => {
  it('falls back to a letter and kind, optimises after confirmation and analyses again', async () => {
    let fragmented = 12;
    const { invoke } = connect({
      get_cleanup_sizes: () => ({}),
      get_system_stats: () => {
        throw new Error('The system figures could not be read');
      },
      get_drive_fragmentation: () => fragmented,
      optimize_drive: (a) => {
        fragmented = 0;
        return `Drive ${a.driveLetter} optimization completed successfully.`;
      },
    });
    const target = await render('drives');
    expect(target.querySelector('[data-testid=drive-letter]')).not.toBeNull();
    await click(target, '[data-testid=analyse]');
    expect(text(target, 'fragmentation')).toBe('12% fragmented');
    await click(target, '[data-testid=optimise]');
    await click(target, '[data-testid=optimise-confirm]');
    expect(invoke).toHaveBeenCalledWith('optimize_drive', { driveLetter: 'C', isSsd: false });
    expect(text(target, 'drive-message')).toBe('Drive C optimization completed successfully.');
    expect(text(target, 'fragmentation')).toBe('0% fragmented');
  });

  it('takes the volumes and their kinds from the system information', async () => {
    const { invoke } = connect({
      get_cleanup_sizes: () => ({}),
      get_system_stats: () => ({
        storage: [{ id: 'drive-0', name: 'Drive System (C:)', disk_type: 'SSD' }],
      }),
      optimize_drive: () => 'Drive C optimization completed successfully.',
      get_drive_fragmentation: () => 0,
    });
    const target = await render('drives');
    expect(target.querySelector('[data-testid=drive-select]')).not.toBeNull();
    expect(text(target, 'drive-kind-known')).toBe('Solid-state drive');
    await click(target, '[data-testid=optimise]');
    await click(target, '[data-testid=optimise-confirm]');
    expect(invoke).toHaveBeenCalledWith('optimize_drive', { driveLetter: 'C', isSsd: true });
  });

  it('sends the letter of the chosen volume, never a colon of its label', async () => {
    const { invoke } = connect({
      get_cleanup_sizes: () => ({}),
      get_system_stats: () => ({
        storage: [
          { id: 'drive-0', name: 'Drive System (C:)', disk_type: 'SSD' },
          { id: 'drive-1', name: 'Drive Backup: 2024 (E:)', disk_type: 'HDD' },
        ],
      }),
      optimize_drive: () => 'Drive E optimization completed successfully.',
      get_drive_fragmentation: () => 4,
    });
    const target = await render('drives');
    const select = target.querySelector<HTMLSelectElement>('[data-testid=drive-select]')!;
    expect([...select.options].map((o) => o.value)).toEqual(['C', 'E']);
    select.value = 'E';
    select.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    await click(target, '[data-testid=analyse]');
    await click(target, '[data-testid=optimise]');
    await click(target, '[data-testid=optimise-confirm]');
    expect(invoke).toHaveBeenCalledWith('get_drive_fragmentation', { driveLetter: 'E' });
    expect(invoke).toHaveBeenCalledWith('optimize_drive', { driveLetter: 'E', isSsd: false });
    expect(
      invoke.mock.calls.some(([, a]) => (a as { driveLetter?: string })?.driveLetter === 'P'),
    ).toBe(false);
  });

  it('refuses a typed letter that is not one drive before anything is sent', async () => {
    const { invoke } = connect({
      get_cleanup_sizes: () => ({}),
      get_system_stats: () => ({ storage: [] }),
      optimize_drive: () => 'Drive D optimization completed successfully.',
      get_drive_fragmentation: () => 0,
    });
    const target = await render('drives');
    const input = target.querySelector<HTMLInputElement>('[data-testid=drive-letter]')!;
    const type = async (value: string) => {
      input.value = value;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      await settle();
    };
    for (const bad of ['CD', '', '1', ':']) {
      await type(bad);
      expect(target.querySelector('[data-testid=drive-letter-refused]'), bad).not.toBeNull();
      expect(target.querySelector<HTMLButtonElement>('[data-testid=analyse]')!.disabled, bad).toBe(
        true,
      );
      expect(target.querySelector<HTMLButtonElement>('[data-testid=optimise]')!.disabled, bad).toBe(
        true,
      );
    }
    await type('d:');
    expect(target.querySelector('[data-testid=drive-letter-refused]')).toBeNull();
    await click(target, '[data-testid=analyse]');
    await click(target, '[data-testid=optimise]');
    await click(target, '[data-testid=optimise-confirm]');
    const sent = invoke.mock.calls
      .filter(([c]) => c === 'get_drive_fragmentation' || c === 'optimize_drive')
      .map(([, a]) => (a as { driveLetter: string }).driveLetter);
    expect(sent).toEqual(['D', 'D', 'D']);
  });
});

describe('registry tab', () => {
  it('removes the chosen findings one call each, after the no-backup warning', async () => {
    const lines = ['software|HKLM|Software\\Uninstall\\A', 'startup|HKCU|Software\\Run::B'];
    const { invoke } = connect({
      get_cleanup_sizes: () => ({}),
      run_registry_cleaner: () => lines,
      fix_registry_issues: (a) => ((a.entries as string[])[0] === lines[0] ? 1 : 0),
    });
    const target = await render('registry');
    await click(target, '[data-testid=registry-scan]');
    for (const box of target.querySelectorAll<HTMLInputElement>('li input[type=checkbox]'))
      box.click();
    flushSync();
    await click(target, '[data-testid=registry-fix]');
    expect(target.querySelector('[role=alertdialog]')!.textContent).toContain('No backup is kept');
    await click(target, '[data-testid=registry-confirm]');
    const calls = invoke.mock.calls.filter(([c]) => c === 'fix_registry_issues').map(([, a]) => a);
    expect(calls).toEqual([{ entries: [lines[0]] }, { entries: [lines[1]] }]);
    expect(text(target, 'registry-outcomes')).toContain('Removed: ' + lines[0]);
    expect(text(target, 'registry-outcomes')).toContain('Not removed');
  });
});

describe('scheduled tasks tab', () => {
  it('switches a task and marks the observer task as managed elsewhere', async () => {
    let state = 'Ready';
    const { invoke } = connect({
      get_cleanup_sizes: () => ({}),
      get_scheduled_tasks: () => [
        ['Updater', '\\', state],
        ['Orvane Startup CPU S-1-5-21-7', '\\', 'Ready'],
      ],
      set_scheduled_task_status: (a) => {
        state = a.enabled ? 'Ready' : 'Disabled';
        return null;
      },
    });
    const target = await render('tasks');
    const observer = target.querySelector<HTMLElement>('li[data-name^="Orvane Startup CPU"]')!;
    expect(observer.querySelector<HTMLInputElement>('input')!.disabled).toBe(true);
    expect(observer.textContent).toContain('Managed on the Start-up tab');
    await click(target, 'li[data-name=Updater] input');
    expect(invoke).toHaveBeenCalledWith('set_scheduled_task_status', {
      taskName: 'Updater',
      taskPath: '\\',
      enabled: false,
    });
    expect(target.querySelector<HTMLInputElement>('li[data-name=Updater] input')!.checked).toBe(
      false,
    );
  });

  it('puts the switch back when the change is refused', async () => {
    connect({
      get_cleanup_sizes: () => ({}),
      get_scheduled_tasks: () => [['Updater', '\\', 'Ready']],
      set_scheduled_task_status: () => {
        throw new Error('Access is denied.');
      },
    });
    const target = await render('tasks');
    await click(target, 'li[data-name=Updater] input');
    expect(target.querySelector<HTMLInputElement>('li[data-name=Updater] input')!.checked).toBe(
      true,
    );
    const reply = target.querySelector('li[data-name=Updater] [role=alert]')!;
    expect(reply.textContent?.trim()).toBe('Access is denied.');
  });
});
