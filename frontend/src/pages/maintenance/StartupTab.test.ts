import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import StartupTab from './StartupTab.svelte';
import type { AutorunEntry } from './startupApi';
import { barPercent, deletionSummary, formatMs } from './startup';
import { installBridge, handlerTable, type Handler } from '../../lib/testBridge';
import { autorunEntry as entry } from './maintenance.samples';

const settle = () => new Promise((r) => setTimeout(r, 0));

const LIST: AutorunEntry[] = [
  entry({
    startupDelayMs: 1200,
    startupMeasuredAt: '2026-01-01T08:00:00.0000000Z',
    startupCpuMs: 0,
  }),
  entry({ id: 'HKCU\\Run|B', name: 'B', exists: false, status: 'disabled' }),
  entry({
    id: 'Startup (user)|Notes.lnk',
    origin: 'Startup (user)',
    kind: 'folder',
    hive: '',
    name: 'Notes.lnk',
    command: 'C:\\Users\\u\\Startup\\Notes.lnk',
  }),
];

function connect(handlers: Record<string, Handler>) {
  const invoke = handlerTable(handlers);
  installBridge({ invoke });
  return invoke;
}

const base: Record<string, Handler> = {
  scan_autoruns: () => LIST,
  get_startup_collection_status: () => ({ enabled: true, ready: true, error: null }),
  get_startup_apps: () => [
    ['OneDrive', true, 'HKCU'],
    ['Spotify', false, 'HKCU-Synth'],
  ],
};

let app: ReturnType<typeof mount> | null = null;

async function render(connected = true) {
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(StartupTab, { target, props: { connected } });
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
});

describe('start-up helpers', () => {
  it('words absent figures', () => {
    expect([formatMs(null), formatMs(0), formatMs(850), formatMs(1234), formatMs(75000)]).toEqual([
      'not measured',
      '0 ms',
      '850 ms',
      '1.2 s',
      '75 s',
    ]);
    expect([barPercent(null, 10), barPercent(0, 10), barPercent(5, 10), barPercent(5, 0)]).toEqual([
      0, 2, 50, 0,
    ]);
    expect(deletionSummary(LIST)).toBe(
      '2 registry values are exported to a backup folder under the local backups and then deleted; 1 start-up file goes to the Recycle Bin.',
    );
  });
});

describe('Start-up tab', () => {
  it('lists entries with their origin, marks and figures', async () => {
    connect(base);
    const target = await render();
    expect(byTest(target, 'autoruns-table')).toHaveLength(1);
    expect(target.querySelector('tr[data-id="Startup (user)|Notes.lnk"]')!.textContent).toContain(
      'Startup (user)',
    );
    expect(byTest(target, 'missing')).toHaveLength(1);
    const delays = byTest(target, 'delay').map((d) =>
      d.querySelector('.value')?.textContent?.trim(),
    );
    expect(delays).toEqual(['1.2 s', 'not measured', 'not measured']);
    const cpu = byTest(target, 'cpu').map((d) => d.querySelector('.value')?.textContent?.trim());
    expect(byTest(target, 'delay')[0].querySelector('.when')?.textContent).toBe(
      new Date('2026-01-01T08:00:00.0000000Z').toLocaleString(),
    );
    expect(cpu).toEqual(['0 ms', 'not measured', 'not measured']);
    const switches = byTest(target, 'entry-switch') as HTMLInputElement[];
    expect(switches.map((s) => s.checked)).toEqual([true, false, true]);
    expect(byTest(target, 'observer-state')[0].textContent).toContain('Ready');
    expect((byTest(target, 'app-switch') as HTMLInputElement[]).map((s) => s.checked)).toEqual([
      true,
      false,
    ]);
  });

  it('searches the entries and sorts them by their cost', async () => {
    connect(base);
    const target = await render();
    const ids = () =>
      [...target.querySelectorAll('tbody tr')].map((r) => r.getAttribute('data-id'));
    const search = target.querySelector<HTMLInputElement>('input[type=search]')!;
    await act(() => {
      search.value = 'notes';
      search.dispatchEvent(new Event('input'));
    });
    expect(ids()).toEqual(['Startup (user)|Notes.lnk']);
    await act(() => {
      search.value = '';
      search.dispatchEvent(new Event('input'));
    });
    const heading = [...target.querySelectorAll('th button')].find((b) =>
      b.textContent?.startsWith('Boot delay'),
    ) as HTMLButtonElement;
    await act(() => heading.click());
    await act(() => heading.click());
    // The measured delay first, then the unmeasured ones.
    expect(ids()).toEqual(['HKCU\\Run|A', 'Startup (user)|Notes.lnk', 'HKCU\\Run|B']);
    await act(() => heading.click());
    expect(ids()[2]).toBe('HKCU\\Run|A');
  });

  it('switches an entry, scans again, and answers a refusal in its row', async () => {
    const invoke = connect({
      ...base,
      set_autorun_state: (args) => {
        if ((args.entry as AutorunEntry).name === 'B')
          throw new Error('source key not found: HKCU\\SOFTWARE\\Orvane');
        return null;
      },
    });
    const target = await render();
    const switches = byTest(target, 'entry-switch');
    await act(() => switches[0].click());
    expect(invoke).toHaveBeenCalledWith('set_autorun_state', { entry: LIST[0], enable: false });
    expect(invoke.mock.calls.filter((c) => c[0] === 'scan_autoruns')).toHaveLength(2);
    await act(() => byTest(target, 'entry-switch')[1].click());
    expect(invoke).toHaveBeenCalledWith('set_autorun_state', { entry: LIST[1], enable: true });
    expect(byTest(target, 'row-error').map((e) => e.textContent)).toEqual([
      'source key not found: HKCU\\SOFTWARE\\Orvane',
    ]);
  });

  it('deletes the selected entries after a confirmation and shows both lists', async () => {
    const invoke = connect({
      ...base,
      // The same text twice in each list: two entries of one name.
      delete_autoruns: () => [
        ['HKCU\\Run|A', 'HKCU\\Run|A'],
        [
          'C:\\Users\\u\\Startup\\Notes.lnk — could not send to Recycle Bin',
          'C:\\Users\\u\\Startup\\Notes.lnk — could not send to Recycle Bin',
        ],
      ],
    });
    const target = await render();
    const boxes = [...target.querySelectorAll<HTMLInputElement>('input[aria-label^="Select"]')];
    await act(() => boxes[0].click());
    await act(() => boxes[2].click());
    await act(() => byTest(target, 'delete-selected')[0].click());
    expect(byTest(target, 'delete-confirm')[0].textContent).toContain(
      '1 registry value is exported to a backup folder under the local backups and then deleted; 1 start-up file goes to the Recycle Bin.',
    );
    expect(invoke.mock.calls.some((c) => c[0] === 'delete_autoruns')).toBe(false);
    await act(() => byTest(target, 'delete-confirm-yes')[0].click());
    expect(invoke).toHaveBeenCalledWith('delete_autoruns', { entries: [LIST[0], LIST[2]] });
    expect(byTest(target, 'deleted-list')[0].textContent).toContain('HKCU\\Run|A');
    expect(byTest(target, 'failed-list')[0].textContent).toContain('could not send to Recycle Bin');
    expect(byTest(target, 'deleted-list')[0].querySelectorAll('li')).toHaveLength(2);
    expect(byTest(target, 'failed-list')[0].querySelectorAll('li')).toHaveLength(2);
  });

  it('switches the observer and the start-up apps', async () => {
    const invoke = connect({
      ...base,
      set_startup_collection_enabled: (args) => ({
        enabled: args.enabled,
        ready: false,
        error: null,
      }),
      set_startup_app_status: () => {
        throw new Error('Requested registry access is not allowed.');
      },
    });
    const target = await render();
    await act(() => byTest(target, 'observer-switch')[0].click());
    expect(invoke).toHaveBeenCalledWith('set_startup_collection_enabled', { enabled: false });
    expect(byTest(target, 'observer-state')[0].textContent).toContain('Off');
    await act(() => byTest(target, 'app-switch')[1].click());
    expect(invoke).toHaveBeenCalledWith('set_startup_app_status', {
      name: 'Spotify',
      enabled: true,
      locationType: 'HKCU-Synth',
    });
    expect(target.textContent).toContain('Requested registry access is not allowed.');
  });

  it('switches the entry of the hive it was clicked in when both hives hold the name', async () => {
    const invoke = connect({
      ...base,
      get_startup_apps: () => [
        ['Helper', true, 'HKCU'],
        ['Helper', true, 'HKLM'],
      ],
      set_startup_app_status: () => null,
    });
    const target = await render();
    expect(byTest(target, 'app-switch')).toHaveLength(2);
    await act(() => byTest(target, 'app-switch')[1].click());
    expect(invoke).toHaveBeenCalledWith('set_startup_app_status', {
      name: 'Helper',
      enabled: false,
      locationType: 'HKLM',
    });
    expect(target.textContent?.match(/Switched off\./g)).toHaveLength(1);
  });

  it('shows the scan failure and an observer error', async () => {
    connect({
      ...base,
      scan_autoruns: () => {
        throw new Error(
          'autorun scan failed to run: powershell.exe is not available on this system',
        );
      },
      get_startup_collection_status: () => ({
        enabled: true,
        ready: false,
        error: 'Startup CPU observation is not configured yet',
      }),
    });
    const target = await render();
    expect(byTest(target, 'autoruns-error')[0].textContent).toBe(
      'autorun scan failed to run: powershell.exe is not available on this system',
    );
    expect(byTest(target, 'observer-error')[0].textContent).toBe(
      'Startup CPU observation is not configured yet',
    );
    // Wanted but not registered: nothing observes, so the box is not ticked.
    const box = byTest(target, 'observer-switch')[0] as HTMLInputElement;
    expect(box.checked).toBe(false);
    expect(byTest(target, 'observer-state')[0].textContent).toContain('Not observing');
  });
});
