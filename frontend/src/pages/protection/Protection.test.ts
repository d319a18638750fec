import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import Protection from './Protection.svelte';
import type { LocalBackup, RestorePoint, RestoreStorage, StorageVolume } from './api';
import { formatBytes, limitQuestion, parseLimit, plainFailure, storageBar } from './protection';
import { CommandError, setBridge } from '../../lib/bridge';
import { installBridge, handlerTable, type Handler } from '../../lib/testBridge';

const settle = () => new Promise((r) => setTimeout(r, 0));

function connect(handlers: Record<string, Handler>) {
  const invoke = handlerTable(handlers);
  installBridge({ invoke });
  return invoke;
}

const fail = (command: string, text: string) => () => {
  throw new CommandError(command, text);
};

const point = (n: number, over: Partial<RestorePoint> = {}): RestorePoint => ({
  sequence_number: n,
  name: `Point ${n}`,
  date: '2024-01-05 10:30:00',
  restore_type: 'settings',
  restore_point_type: 12,
  event_type: 100,
  size: 'Unknown',
  size_bytes: null,
  ...over,
});

const volume = (over: Partial<StorageVolume> = {}): StorageVolume => ({
  volume: '\\\\?\\Volume{1}\\',
  storage_volume: '\\\\?\\Volume{1}\\',
  drive_letter: 'C:',
  storage_drive_letter: 'C:',
  used_bytes: 1024 ** 3,
  allocated_bytes: 2 * 1024 ** 3,
  maximum_bytes: 4 * 1024 ** 3,
  unlimited: false,
  ...over,
});

const STORAGE: RestoreStorage = {
  used_bytes: 1024 ** 3,
  allocated_bytes: 2 * 1024 ** 3,
  system_maximum_bytes: 4 * 1024 ** 3,
  volumes: [volume()],
  source: 'wmi',
  wmi_storage_error: null,
  volume_metadata_error: null,
  snapshots: [],
  snapshot_error: null,
};

const LOCAL: LocalBackup[] = [
  { id: '20240105-103000', created: '2024-01-05T10:30:00', size_bytes: 2048, registry_files: 2 },
];

// What the Linux stand-in answers: the Windows sections fail with the commands' own texts.
const LINUX: Record<string, Handler> = {
  get_restore_points: fail(
    'get_restore_points',
    'SystemRestore WMI: HRESULT Call failed with: 0x8004100E',
  ),
  get_other_snapshots: fail(
    'get_other_snapshots',
    'SystemRestore WMI: HRESULT Call failed with: 0x8004100E',
  ),
  get_restore_storage: fail(
    'get_restore_storage',
    'Win32_ShadowStorage: HRESULT Call failed with: 0x80041010; VSS fallback: powershell.exe is not available on this system',
  ),
  get_backups: fail('get_backups', 'wbadmin.exe is not available on this system'),
  get_local_backups: () => LOCAL,
};

let app: ReturnType<typeof mount> | null = null;

async function render() {
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(Protection, { target, props: { connected: true } });
  flushSync();
  await settle();
  flushSync();
  return target;
}

async function click(target: HTMLElement, selector: string) {
  target.querySelector<HTMLButtonElement>(selector)!.click();
  flushSync();
  await settle();
  flushSync();
}

const text = (target: HTMLElement, id: string) =>
  target.querySelector(`[data-testid=${id}]`)?.textContent?.trim();

afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = '';
  setBridge(null);
});

describe('protection helpers', () => {
  it('turns the COM failure texts into plain words, keeping the code', () => {
    const cases: [string, string][] = [
      [
        'SystemRestore inventory: HRESULT Call failed with: 0x80041010',
        'Windows on this PC has no System Restore to read (error 0x80041010)',
      ],
      [
        'SystemRestore WMI: HRESULT Call failed with: 0x80070005',
        'Windows refused to let the program read it (error 0x80070005)',
      ],
      [
        'HRESULT Call failed with: 0x8007000E',
        'Windows could not answer the request (error 0x8007000E)',
      ],
      [
        'wbadmin.exe is not available on this system',
        'wbadmin.exe is not available on this system',
      ],
    ];
    for (const [given, shown] of cases) expect(plainFailure(given)).toBe(shown);
  });

  it('formats sizes, bars and the limit form', () => {
    expect([
      formatBytes(null),
      formatBytes(0),
      formatBytes(1536),
      formatBytes(3 * 1024 ** 3),
    ]).toEqual(['Unknown', '0 B', '1.5 KB', '3.0 GB']);
    expect(storageBar(volume())).toEqual({
      label: 'C:',
      usedPct: 25,
      allocatedPct: 50,
      limit: '4.0 GB',
    });
    expect(
      storageBar(volume({ unlimited: true, maximum_bytes: null, drive_letter: null })),
    ).toEqual({
      label: '\\\\?\\Volume{1}\\',
      usedPct: 50,
      allocatedPct: 100,
      limit: 'No limit',
    });
    expect(parseLimit(' 12 ')).toEqual({ gb: 12 });
    for (const bad of ['0', '1025', '1.5', '-3', 'x', ''])
      expect('error' in parseLimit(bad)).toBe(true);
    expect(limitQuestion(5, 1024 ** 3)).toContain('1.0 GB is used now');
    expect(limitQuestion(5, 0)).toContain(
      'Windows deletes the oldest restore points that do not fit',
    );
  });
});

describe('protection page', () => {
  it('shows the commands own failure texts and the local backups', async () => {
    connect(LINUX);
    const target = await render();
    expect(text(target, 'failure-points')).toBe(
      'Windows on this PC has no System Restore to read (error 0x8004100E)',
    );
    expect(text(target, 'failure-storage')).toContain('VSS fallback');
    expect(text(target, 'failure-backups')).toBe('wbadmin.exe is not available on this system');
    expect(target.querySelector('[data-testid=local-table] tbody tr')?.textContent).toContain(
      '2024-01-05T10:30:00',
    );
  });

  it('draws every row of lists whose keys repeat', async () => {
    connect({
      ...LINUX,
      get_restore_points: () => [point(3), point(3, { name: 'Again' })],
      get_other_snapshots: () => [
        { created_at_ms: 1_700_000_000_000, size_bytes: 1024, shadow_id: '{a}' },
        { created_at_ms: 1_700_000_000_000, size_bytes: 2048, shadow_id: '{b}' },
      ],
    });
    const target = await render();
    const rows = (id: string) => target.querySelectorAll(`[data-testid=${id}-table] tbody tr`);
    expect(rows('points')).toHaveLength(2);
    expect([...rows('snapshots')].map((r) => r.children[2].textContent)).toEqual(['{a}', '{b}']);
  });

  it('creates a point with a working state and the reply in place', async () => {
    let finish: (v: null) => void = () => {};
    const invoke = connect({
      ...LINUX,
      get_restore_points: () => [point(3, { size_bytes: 2048 })],
      create_restore_point: () => new Promise((r) => (finish = r)),
    });
    const target = await render();
    expect(target.querySelector('[data-testid=points-table] tbody tr')?.textContent).toContain(
      '2.0 KB',
    );
    const input = target.querySelector<HTMLInputElement>('[data-testid=description]')!;
    input.value = 'Before drivers';
    input.dispatchEvent(new Event('input'));
    target.querySelector<HTMLFormElement>('form.create')!.requestSubmit();
    flushSync();
    await settle();
    flushSync();
    expect(text(target, 'working-points')).toContain('Windows is working');
    expect(invoke).toHaveBeenCalledWith('create_restore_point', { description: 'Before drivers' });
    finish(null);
    await settle();
    await settle();
    flushSync();
    expect(text(target, 'reply-points')).toBe('Windows created the restore point.');
  });

  it('restores and deletes only after a confirmation', async () => {
    const invoke = connect({
      ...LINUX,
      get_restore_points: () => [point(3)],
      restore_system: fail('restore_system', 'Restore point 3 no longer exists; refresh the list'),
      delete_restore_point: () => null,
    });
    const target = await render();
    await click(target, '[data-testid=restore-3]');
    expect(text(target, 'confirm-points')).toContain('Windows restarts at once');
    expect(invoke).not.toHaveBeenCalledWith('restore_system', expect.anything());
    await click(target, '[data-testid=confirm-yes]');
    expect(invoke).toHaveBeenCalledWith('restore_system', { sequenceNumber: 3 });
    expect(text(target, 'reply-points')).toBe('Restore point 3 no longer exists; refresh the list');
    await click(target, '[data-testid=delete-point-3]');
    await click(target, '[data-testid=confirm-yes]');
    expect(invoke).toHaveBeenCalledWith('delete_restore_point', { sequenceNumber: 3 });
  });

  it('checks the limit and confirms it with the used size', async () => {
    const invoke = connect({
      ...LINUX,
      get_restore_storage: () => STORAGE,
      set_restore_max_storage: () => null,
    });
    const target = await render();
    expect(target.querySelectorAll('[data-testid=storage-bar]').length).toBe(1);
    const input = target.querySelector<HTMLInputElement>('[data-testid=limit]')!;
    input.value = '2000';
    input.dispatchEvent(new Event('input'));
    target.querySelector<HTMLFormElement>('form.limit')!.requestSubmit();
    flushSync();
    expect(text(target, 'limit-error')).toContain('between 1 and 1024');
    input.value = '8';
    input.dispatchEvent(new Event('input'));
    target.querySelector<HTMLFormElement>('form.limit')!.requestSubmit();
    flushSync();
    expect(text(target, 'confirm-storage')).toContain('1.0 GB is used now');
    await click(target, '[data-testid=confirm-yes]');
    expect(invoke).toHaveBeenCalledWith('set_restore_max_storage', { gb: 8 });
  });

  it('restores a local backup after listing its exports and deletes to the Recycle Bin', async () => {
    const invoke = connect({
      ...LINUX,
      restore_local_backup: () => [
        'C:\\ProgramData\\OrvaneZuzud\\leftover-backups\\20240105-103000\\reg-001.reg: denied',
      ],
      delete_local_backup: () => null,
    });
    const target = await render();
    await click(target, '[data-testid=restore-local-20240105-103000]');
    expect(text(target, 'confirm-local')).toContain('2 registry exports');
    await click(target, '[data-testid=confirm-yes]');
    expect(invoke).toHaveBeenCalledWith('restore_local_backup', { id: '20240105-103000' });
    expect(text(target, 'reply-local')).toContain('reg-001.reg: denied');
    // An export that was not imported is a failure, said as one.
    expect(target.querySelector('[data-testid=reply-local]')!.getAttribute('role')).toBe('alert');
    await click(target, '[data-testid=delete-local-20240105-103000]');
    expect(text(target, 'confirm-local')).toContain('Recycle Bin');
    await click(target, '[data-testid=confirm-yes]');
    expect(invoke).toHaveBeenCalledWith('delete_local_backup', { id: '20240105-103000' });
  });
});
