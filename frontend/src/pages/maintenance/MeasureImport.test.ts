import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import MeasureImport from './MeasureImport.svelte';
import type { AutorunEntry } from './startupApi';
import type { CsvPreview, MeasuredProcess } from './measurementApi';
import { candidates, formatBytes, formatCpu, offsetText, recordedAt, ZONES } from './measurement';
import { installBridge, handlerTable, type Handler } from '../../lib/testBridge';
import { autorunEntry } from './maintenance.samples';

const settle = () => new Promise((r) => setTimeout(r, 0));

const entry = (over: Partial<AutorunEntry>) =>
  autorunEntry({
    id: 'HKCU\\Run|Tool',
    name: 'Tool',
    command: '"C:\\Apps\\Tool.exe"',
    exePath: 'C:\\Apps\\Tool.exe',
    publisher: '',
    ...over,
  });

const ENTRIES = [
  entry({ id: 'HKCU\\Run|Other', name: 'Other', exePath: 'C:\\Other\\other.exe' }),
  entry({}),
  entry({ id: 'HKCU\\Run|Shell', name: 'Shell', exePath: '' }),
];

function row(over: Partial<MeasuredProcess>): MeasuredProcess {
  return {
    key: 'tool.exe|88',
    process: 'C:\\Apps\\Tool.exe (88)',
    imageName: 'Tool.exe',
    imagePath: 'C:\\Apps\\Tool.exe',
    pid: 88,
    cpuMs: 400,
    diskBytes: 2048,
    ...over,
  };
}

const PREVIEW: CsvPreview = {
  rows: [
    row({}),
    row({
      key: 'x.exe|9',
      process: 'x.exe (9)',
      imageName: 'x.exe',
      imagePath: null,
      pid: 9,
      diskBytes: null,
    }),
  ],
  skippedRows: 3,
};

function connect(handlers: Record<string, Handler>) {
  const invoke = handlerTable(handlers);
  installBridge({ invoke });
  return invoke;
}

let app: ReturnType<typeof mount> | null = null;

async function render(connected = true, entries: AutorunEntry[] | null = ENTRIES) {
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(MeasureImport, { target, props: { connected, entries } });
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

const one = (target: HTMLElement, id: string) =>
  target.querySelector<HTMLElement>(`[data-testid=${id}]`)!;
const all = (target: HTMLElement, id: string) => [
  ...target.querySelectorAll<HTMLElement>(`[data-testid=${id}]`),
];

function type(el: HTMLElement, value: string) {
  (el as HTMLInputElement).value = value;
  el.dispatchEvent(new Event('input', { bubbles: true }));
  el.dispatchEvent(new Event('change', { bubbles: true }));
}

afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = '';
});

describe('start-up cost helpers', () => {
  it('offers matching executables first and skips entries without one', () => {
    expect(candidates(row({}), ENTRIES).map((e) => e.name)).toEqual(['Tool', 'Other']);
    expect(candidates(row({ imagePath: 'D:\\Tool.exe' }), ENTRIES).map((e) => e.name)).toEqual([
      'Other',
      'Tool',
    ]);
  });

  it('builds the recording date with its zone and words the figures', () => {
    expect(recordedAt('2024-05-01', '08:30', '+02:00')).toBe('2024-05-01T08:30:00+02:00');
    expect(recordedAt('2024-05-01', '08:30:15', '-03:30')).toBe('2024-05-01T08:30:15-03:30');
    expect(recordedAt('', '08:30', '+00:00')).toBe('');
    expect([offsetText(0), offsetText(-570), offsetText(345)]).toEqual([
      '+00:00',
      '-09:30',
      '+05:45',
    ]);
    expect(ZONES[0]).toBe('-12:00');
    expect(ZONES.at(-1)).toBe('+14:00');
    expect([formatCpu(null), formatCpu(12.75), formatCpu(1500)]).toEqual(['—', '12.8 ms', '1.5 s']);
    expect([formatBytes(512), formatBytes(1536), formatBytes(3 * 1024 * 1024)]).toEqual([
      '512 B',
      '1.5 KiB',
      '3.0 MiB',
    ]);
  });
});

describe('Measure start-up cost', () => {
  it('asks for the program when not connected', async () => {
    const target = await render(false);
    expect(target.textContent).toContain('runs inside Orvane Davov');
    expect(all(target, 'preview')).toHaveLength(0);
  });

  it('shows the reader error under the inputs', async () => {
    const invoke = connect({
      preview_startup_measurements: () => {
        throw new Error('CSV needs a header and at least one process row');
      },
    });
    const target = await render();
    await act(() => one(target, 'preview').click());
    expect(one(target, 'preview-error').textContent).toBe(
      'CSV needs a header and at least one process row',
    );
    expect(invoke).toHaveBeenCalledWith('preview_startup_measurements', {
      csv: { cpuCsv: '', diskCsv: '', delimiter: 'tab', decimalSeparator: '.' },
    });
  });

  it('previews, assigns, imports and clears', async () => {
    const invoke = connect({
      preview_startup_measurements: () => PREVIEW,
      import_startup_measurements: () => 1,
      clear_startup_measurements: () => null,
    });
    const target = await render();
    type(one(target, 'cpu-csv'), 'Process;CPU Usage (ms) [Sum]\nC:\\Apps\\Tool.exe (88);400');
    type(one(target, 'disk-csv'), 'Process;Size\nC:\\Apps\\Tool.exe (88);2048');
    type(one(target, 'delimiter'), ';');
    type(one(target, 'decimal'), ',');
    await act(() => one(target, 'preview').click());

    expect(one(target, 'skipped').textContent).toContain('3 skipped rows');
    expect(all(target, 'row-cpu').map((c) => c.textContent?.trim())).toEqual(['400 ms', '400 ms']);
    expect(all(target, 'row-disk').map((c) => c.textContent?.trim())).toEqual(['2.0 KiB', '—']);
    const selects = all(target, 'assign') as HTMLSelectElement[];
    expect([...selects[0].options].map((o) => o.value)).toEqual([
      '',
      'HKCU\\Run|Tool',
      'HKCU\\Run|Other',
    ]);
    expect((one(target, 'import') as HTMLButtonElement).disabled).toBe(true);

    await act(() => type(selects[0], 'HKCU\\Run|Tool'));
    type(one(target, 'trace-date'), '2024-05-01');
    type(one(target, 'trace-time'), '08:30');
    type(one(target, 'trace-zone'), '+02:00');
    type(one(target, 'trace-label'), 'Cold boot');
    type(one(target, 'interval-start'), '5');
    type(one(target, 'interval-end'), '95.5');
    (one(target, 'confirm-trace') as HTMLInputElement).click();
    (one(target, 'confirm-units') as HTMLInputElement).click();
    await act(() => one(target, 'import').click());

    expect(invoke).toHaveBeenCalledWith('import_startup_measurements', {
      request: {
        csv: {
          cpuCsv: 'Process;CPU Usage (ms) [Sum]\nC:\\Apps\\Tool.exe (88);400',
          diskCsv: 'Process;Size\nC:\\Apps\\Tool.exe (88);2048',
          delimiter: ';',
          decimalSeparator: ',',
        },
        bindings: [{ processKey: 'tool.exe|88', entryId: 'HKCU\\Run|Tool' }],
        recordedAt: '2024-05-01T08:30:00+02:00',
        traceLabel: 'Cold boot',
        intervalStartSeconds: 5,
        intervalEndSeconds: 95.5,
        confirmedSameTraceAndWindow: true,
        confirmedProcessIdentityAndUnits: true,
      },
    });
    expect(one(target, 'import-outcome').textContent?.trim()).toBe('Saved 1 entry');

    await act(() => one(target, 'clear').click());
    expect(one(target, 'clear-confirm').textContent).toContain('deleted for good');
    expect(invoke).not.toHaveBeenCalledWith('clear_startup_measurements', {});
    await act(() => one(target, 'clear-yes').click());
    expect(invoke).toHaveBeenCalledWith('clear_startup_measurements', {});
    expect(one(target, 'clear-outcome').textContent).toContain('removed');
  });

  it('reads no new preview while an import runs, so the import keeps its place to answer', async () => {
    let finish: (saved: number) => void = () => {};
    connect({
      preview_startup_measurements: () => PREVIEW,
      import_startup_measurements: () => new Promise((r) => (finish = r)),
    });
    const target = await render();
    await act(() => one(target, 'preview').click());
    await act(() => type(all(target, 'assign')[0], 'HKCU\\Run|Tool'));
    await act(() => one(target, 'import').click());
    expect(target.querySelector('[role=status]')?.textContent).toContain('Importing…');
    expect((one(target, 'preview') as HTMLButtonElement).disabled).toBe(true);
    await act(() => finish(1));
    expect(one(target, 'import-outcome').textContent?.trim()).toBe('Saved 1 entry');
    expect((one(target, 'preview') as HTMLButtonElement).disabled).toBe(false);
  });

  it('answers an import error in place', async () => {
    connect({
      preview_startup_measurements: () => PREVIEW,
      import_startup_measurements: () => {
        throw new Error('Startup entry changed; refresh and import again');
      },
    });
    const target = await render();
    await act(() => one(target, 'preview').click());
    await act(() => type(all(target, 'assign')[0], 'HKCU\\Run|Tool'));
    await act(() => one(target, 'import').click());
    expect(one(target, 'import-outcome').textContent?.trim()).toBe(
      'Startup entry changed; refresh and import again',
    );
    expect(one(target, 'import-outcome').className).toContain('error');
  });
});
