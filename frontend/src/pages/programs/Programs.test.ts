import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import Programs from './Programs.svelte';
import type {
  AppxPackage,
  InstalledProgram,
  LeftoverItem,
  ManagedUninstallOutcome,
  SoftwareSnapshot,
  UpdateResult,
} from './api';
import {
  describeOutcome,
  describeUpdate,
  formatBytes,
  formatSize,
  leftoverColumns,
  leftoverMatches,
  preselectedApps,
  visiblePrograms,
} from './programs';
import { arrange } from '../../components/table';
import { button, installBridge, handlerTable, type Handler } from '../../lib/testBridge';

const settle = () => new Promise((r) => setTimeout(r, 0));

function program(over: Partial<InstalledProgram>): InstalledProgram {
  return {
    key: 'HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\X',
    displayName: 'X',
    publisher: '',
    installLocation: '',
    uninstallString: '"C:\\X\\unins.exe"',
    quietUninstallString: '',
    displayIcon: '',
    installDate: '',
    displayVersion: '',
    estimatedSizeKb: 0,
    isOrphaned: false,
    noUninstaller: false,
    ...over,
  };
}

/** What an update of one package from version 1 answers. */
const updated = (id: string, to = '2'): UpdateResult => ({
  id,
  name: id,
  status: 'updated',
  beforeVersion: '1',
  afterVersion: to,
  targetVersion: to,
  exitCode: 0,
  detail: null,
});

const LIST = [
  program({
    key: 'HKLM\\A',
    displayName: 'Alpha Editor',
    publisher: 'Acme',
    estimatedSizeKb: 2048,
    installDate: '20240131',
  }),
  program({
    key: 'HKLM\\B',
    displayName: 'beta tool',
    publisher: 'Zed',
    isOrphaned: true,
    estimatedSizeKb: 10,
  }),
  program({
    key: 'HKCU\\C',
    displayName: 'Gamma',
    publisher: 'Acme',
    uninstallString: '',
    noUninstaller: true,
  }),
];

function connect(handlers: Record<string, Handler>) {
  const invoke = handlerTable(handlers);
  installBridge({ invoke });
  return invoke;
}

let app: ReturnType<typeof mount> | null = null;

async function render(connected = true) {
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(Programs, { target, props: { connected } });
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

const rows = (target: HTMLElement) =>
  [...target.querySelectorAll<HTMLElement>('[data-testid=programs-table] tbody tr')].map(
    (r) => r.dataset.key,
  );
const text = (target: HTMLElement, id: string) =>
  target.querySelector(`[data-testid=${id}]`)?.textContent?.trim();

afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = '';
  vi.useRealTimers();
});

describe('program list helpers', () => {
  it('filters by name, publisher or version and sorts either way', () => {
    expect(visiblePrograms(LIST, '', 'name', false).map((p) => p.key)).toEqual([
      'HKLM\\A',
      'HKLM\\B',
      'HKCU\\C',
    ]);
    expect(visiblePrograms(LIST, '', 'name', true).map((p) => p.key)).toEqual([
      'HKCU\\C',
      'HKLM\\B',
      'HKLM\\A',
    ]);
    expect(visiblePrograms(LIST, 'ACME', 'size', true).map((p) => p.key)).toEqual([
      'HKLM\\A',
      'HKCU\\C',
    ]);
    expect(visiblePrograms(LIST, '  zed ', 'name', false).map((p) => p.key)).toEqual(['HKLM\\B']);
  });

  it('formats sizes, outcomes and update results', () => {
    expect([formatSize(0), formatSize(12), formatSize(2048), formatSize(3 * 1024 * 1024)]).toEqual([
      '',
      '12 KB',
      '2 MB',
      '3.0 GB',
    ]);
    const o = (over: Partial<ManagedUninstallOutcome>): ManagedUninstallOutcome => ({
      exitCode: 0,
      rebootRequired: false,
      restartInitiated: false,
      registrationRemoved: true,
      canScanLeftovers: true,
      ...over,
    });
    expect(describeOutcome('X', o({}))).toBe('X was removed.');
    expect(describeOutcome('X', o({ rebootRequired: true }))).toContain('needs a restart');
    expect(describeOutcome('X', o({ rebootRequired: true, restartInitiated: true }))).toContain(
      'restarting Windows',
    );
    expect(describeOutcome('X', o({ registrationRemoved: false }))).toContain('still registered');
    const r = updated('A');
    expect(describeUpdate(r)).toBe('Updated to 2');
    expect(describeUpdate({ ...r, status: 'changed', detail: 'PACKAGE_CHANGED_RESCAN' })).toBe(
      'Changed since the check; check again (PACKAGE_CHANGED_RESCAN)',
    );
  });
});

describe('installed programs', () => {
  it('lists programs with their badges, searches and sorts', async () => {
    connect({ scan_installed_programs: () => LIST });
    const target = await render();
    expect(rows(target)).toEqual(['HKLM\\A', 'HKLM\\B', 'HKCU\\C']);
    expect(target.querySelectorAll('[data-testid=badge-orphaned]').length).toBe(1);
    expect(target.querySelectorAll('[data-testid=badge-no-uninstaller]').length).toBe(1);
    const gamma = target.querySelector<HTMLElement>('tr[data-key="HKCU\\\\C"]')!;
    expect(gamma.querySelector<HTMLButtonElement>('[data-testid=uninstall]')!.disabled).toBe(true);

    const search = target.querySelector<HTMLInputElement>('input[type=search]')!;
    search.value = 'beta';
    search.dispatchEvent(new Event('input'));
    flushSync();
    expect(rows(target)).toEqual(['HKLM\\B']);
    expect(text(target, 'table-count')).toBe('1 of 3');
  });

  it('shows why the list failed', async () => {
    connect({
      scan_installed_programs: () => {
        throw new Error(
          'program scan failed to run: powershell.exe is not available on this system',
        );
      },
    });
    const target = await render();
    expect(text(target, 'programs-error')).toBe(
      'The installed programs could not be listed: program scan failed to run: powershell.exe is not available on this system',
    );
  });

  it('uninstalls after confirmation, waits, and tells the outcome', async () => {
    let finish: (o: ManagedUninstallOutcome) => void = () => {};
    const invoke = connect({
      scan_installed_programs: () => LIST,
      run_managed_program_uninstaller: () => new Promise((r) => (finish = r)),
    });
    const target = await render();
    await click(target, 'tr[data-key="HKLM\\\\A"] [data-testid=uninstall]');
    expect(text(target, 'uninstall-confirm')).toContain('Alpha Editor');
    expect(invoke).toHaveBeenCalledTimes(1);
    await click(target, '[data-testid=confirm-uninstall]');
    expect(invoke).toHaveBeenCalledWith('run_managed_program_uninstaller', {
      uninstallString: LIST[0].uninstallString,
      quietUninstallString: '',
      preferQuiet: true,
      installLocation: '',
      verifyKey: 'HKLM\\A',
    });
    expect(text(target, 'uninstall-waiting')).toContain('Alpha Editor');
    expect(
      target.querySelector('[data-testid=uninstall-waiting] [aria-label="elapsed time"]')
        ?.textContent,
    ).toBe('0:00');
    finish({
      exitCode: 3010,
      rebootRequired: true,
      restartInitiated: false,
      registrationRemoved: true,
      canScanLeftovers: false,
    });
    await settle();
    flushSync();
    await settle();
    flushSync();
    expect(target.querySelector('[data-testid=uninstall-waiting]')).toBeNull();
    expect(text(target, 'uninstall-outcome')).toContain('needs a restart');
    expect(invoke.mock.calls.filter(([c]) => c === 'scan_installed_programs').length).toBe(2);
  });

  it('stops waiting while the uninstaller keeps running', async () => {
    let fail: (e: Error) => void = () => {};
    const invoke = connect({
      scan_installed_programs: () => LIST,
      run_managed_program_uninstaller: () => new Promise((_, reject) => (fail = reject)),
      cancel_uninstaller_wait: () => {
        fail(
          new Error(
            'Waiting stopped. The uninstaller may still be running; no leftovers were deleted.',
          ),
        );
        return null;
      },
    });
    const target = await render();
    await click(target, 'tr[data-key="HKLM\\\\B"] [data-testid=uninstall]');
    await click(target, '[data-testid=confirm-uninstall]');
    button(target.querySelector('[data-testid=uninstall-waiting]')!, 'Stop waiting').click();
    await settle();
    flushSync();
    await settle();
    flushSync();
    expect(invoke).toHaveBeenCalledWith('cancel_uninstaller_wait', {});
    expect(text(target, 'uninstall-outcome')).toBe(
      'Waiting stopped. The uninstaller may still be running; no leftovers were deleted.',
    );
  });
});

describe('software updates', () => {
  const SNAPSHOT: SoftwareSnapshot = {
    ready: true,
    code: 'OK',
    provider: 'winget_cli',
    packages: [
      {
        id: 'A.One',
        name: 'One',
        installedVersion: '1',
        availableVersion: '2',
        source: 'winget',
        canUpdate: true,
      },
      {
        id: 'B.Two',
        name: 'Two',
        installedVersion: '5',
        availableVersion: null,
        source: 'winget',
        canUpdate: false,
      },
      {
        id: 'C.Three',
        name: 'Three',
        installedVersion: '1',
        availableVersion: '1.1',
        source: 'winget',
        canUpdate: true,
      },
    ],
    skipped: 1,
    warning: 'CLI_CORRELATED_PACKAGES_ONLY',
    scanId: 's1',
  };

  it('checks, then updates one package per call and shows each result', async () => {
    const invoke = connect({
      software_updates_scan: () => SNAPSHOT,
      software_updates_apply: (args) => {
        const [id] = args.ids as string[];
        if (id === 'C.Three') throw new Error('The update list is out of date; scan again');
        return [updated(id)];
      },
    });
    const target = await render();
    await click(target, '[data-testid=tab-updates]');
    await click(target, '[data-testid=scan-updates]');
    expect(
      [...target.querySelectorAll<HTMLElement>('[data-testid=updates-table] tbody tr')].map(
        (r) => r.dataset.id,
      ),
    ).toEqual(['A.One', 'C.Three']);
    expect(text(target, 'updates-note')).toContain('1 offered update(s)');
    await click(target, '[data-testid=update-all]');
    expect(invoke.mock.calls.some(([c]) => c === 'software_updates_apply')).toBe(false);
    await click(target, '[data-testid=update-all-confirm]');
    await settle();
    flushSync();
    const applies = invoke.mock.calls
      .filter(([c]) => c === 'software_updates_apply')
      .map(([, a]) => a);
    expect(applies).toEqual([
      { scanId: 's1', ids: ['A.One'] },
      { scanId: 's1', ids: ['C.Three'] },
    ]);
    const results = [...target.querySelectorAll('[data-testid=update-result]')].map((c) =>
      c.textContent?.trim(),
    );
    expect(results).toEqual(['Updated to 2', 'The update list is out of date; scan again']);
    const search = target.querySelector<HTMLInputElement>('input[aria-label="Search updates"]')!;
    search.value = 'THR';
    search.dispatchEvent(new Event('input'));
    flushSync();
    expect(
      [...target.querySelectorAll<HTMLElement>('[data-testid=updates-table] tbody tr')].map(
        (r) => r.dataset.id,
      ),
    ).toEqual(['C.Three']);
  });

  it('asks before updating one package, naming it and its versions', async () => {
    const invoke = connect({
      software_updates_scan: () => SNAPSHOT,
      software_updates_apply: (args) => (args.ids as string[]).map((id) => updated(id)),
    });
    const target = await render();
    await click(target, '[data-testid=tab-updates]');
    await click(target, '[data-testid=scan-updates]');
    await click(target, '[data-testid=update-one]');
    const applies = () => invoke.mock.calls.filter(([c]) => c === 'software_updates_apply');
    expect(applies()).toEqual([]);
    expect(text(target, 'update-one-question')).toContain('Update One from 1 to 2?');
    await click(target, '[data-testid=update-one-confirm]');
    await settle();
    expect(applies().map(([, a]) => a)).toEqual([{ scanId: 's1', ids: ['A.One'] }]);
  });

  it('draws a package installed twice, asks first and updates only the rows shown, each Id once', async () => {
    const pkg = (id: string, installedVersion: string) => ({
      id,
      name: id,
      installedVersion,
      availableVersion: '9',
      source: 'winget',
      canUpdate: true,
    });
    const invoke = connect({
      software_updates_scan: () => ({
        ...SNAPSHOT,
        packages: [
          pkg('Same.App', '1'),
          pkg('Same.App', '2'),
          pkg('Same.App', '2'),
          pkg('Other', '1'),
        ],
      }),
      software_updates_apply: (args) => [updated((args.ids as string[])[0], '9')],
    });
    const target = await render();
    await click(target, '[data-testid=tab-updates]');
    await click(target, '[data-testid=scan-updates]');
    const rows = () =>
      [...target.querySelectorAll<HTMLElement>('[data-testid=updates-table] tbody tr')].map(
        (r) => `${r.dataset.id} ${r.dataset.version}`,
      );
    expect(rows()).toEqual(['Other 1', 'Same.App 1', 'Same.App 2', 'Same.App 2']);
    expect(target.querySelector('[data-testid=scan-updates]')!.textContent?.trim()).toBe(
      'Check for updates',
    );

    const search = target.querySelector<HTMLInputElement>('input[aria-label="Search updates"]')!;
    search.value = 'same';
    search.dispatchEvent(new Event('input'));
    flushSync();
    const all = target.querySelector<HTMLButtonElement>('[data-testid=update-all]')!;
    expect(all.textContent?.trim()).toBe('Update all (3)');
    all.focus();
    await click(target, '[data-testid=update-all]');
    expect(target.querySelector('[data-testid=update-all-question]')!.textContent).toContain(
      'Update these 3 programs?',
    );
    await click(target, '[data-testid=update-all-confirm]');
    await settle();
    const applies = invoke.mock.calls.filter(([c]) => c === 'software_updates_apply');
    expect(applies.map(([, a]) => a)).toEqual([{ scanId: 's1', ids: ['Same.App'] }]);
    const results = [...target.querySelectorAll('[data-testid=update-result]')].map((c) =>
      c.textContent?.trim(),
    );
    expect(results).toEqual(['Updated to 9', 'Updated to 9', 'Updated to 9']);
    // The question gave the focus back to the button that asked it.
    expect(document.activeElement).toBe(target.querySelector('[data-testid=update-all]'));
  });

  it('explains a machine without a package manager and a failed check', async () => {
    connect({
      software_updates_scan: () => ({
        ...SNAPSHOT,
        ready: false,
        code: 'WINGET_UNAVAILABLE',
        provider: 'none',
        packages: [],
        warning: null,
      }),
    });
    const target = await render();
    await click(target, '[data-testid=tab-updates]');
    await click(target, '[data-testid=scan-updates]');
    expect(text(target, 'updates-note')).toBe(
      'No package manager was found on this system, so updates cannot be checked.',
    );
    unmount(app!);
    app = null;
    document.body.innerHTML = '';
    connect({
      software_updates_scan: () => {
        throw new Error(
          'Software update scan failed: powershell.exe is not available on this system',
        );
      },
    });
    const again = await render();
    await click(again, '[data-testid=tab-updates]');
    await click(again, '[data-testid=scan-updates]');
    expect(text(again, 'updates-error')).toBe(
      'Software update scan failed: powershell.exe is not available on this system',
    );
  });
});

const item = (over: Partial<LeftoverItem>): LeftoverItem => ({
  kind: 'folder',
  path: 'C:\\Users\\ana\\AppData\\Local\\Alpha',
  detail: 'why',
  confidence: 'weak',
  value: '',
  ...over,
});

const SCAN = {
  items: [
    item({ kind: 'registry', path: 'HKCU\\Software\\Acme\\Alpha', confidence: 'strong' }),
    item({ confidence: 'strong' }),
    item({ path: 'C:\\ProgramData\\Alpha' }),
    item({ kind: 'registry-value', path: 'HKCU\\Run', value: 'Alpha' }),
  ],
  scanMs: 12,
  warnings: ['3 folders or entries could not be read'],
  partial: false,
};

const removed: ManagedUninstallOutcome = {
  exitCode: 0,
  rebootRequired: false,
  restartInitiated: false,
  registrationRemoved: true,
  canScanLeftovers: true,
};

describe('leftovers', () => {
  it('groups by kind with the certain ones first, and formats sizes', () => {
    const byKind = arrange(
      SCAN.items,
      leftoverColumns(() => 0),
      { column: 'kind', descending: false },
      '',
    );
    expect(byKind.map((i) => i.kind)).toEqual(['folder', 'folder', 'registry', 'registry-value']);
    expect(byKind[0].confidence).toBe('strong');
    expect(SCAN.items.filter((i) => leftoverMatches(i, 'hkcu\\run \u2192 alpha'))).toEqual([
      SCAN.items[3],
    ]);
    expect([
      formatBytes(0),
      formatBytes(512),
      formatBytes(2048),
      formatBytes(5 * 1024 ** 3),
    ]).toEqual(['\u2014', '512 B', '2 KB', '5.0 GB']);
  });

  it('scans after an uninstall, preselects the certain items and removes after confirmation', async () => {
    const invoke = connect({
      scan_installed_programs: () => LIST,
      run_managed_program_uninstaller: () => removed,
      scan_leftovers: () => SCAN,
      get_folder_size: (a) => (String(a.path).includes('Local') ? 4096 : 0),
      delete_leftovers: () => ({
        deleted: ['a', 'b'],
        failed: [],
        backupDir: 'C:\\B\\20261217-190000',
      }),
    });
    const target = await render();
    await click(target, 'tr[data-key="HKLM\\\\A"] [data-testid=uninstall]');
    await click(target, '[data-testid=confirm-uninstall]');
    await click(target, '[data-testid=scan-leftovers]');
    await click(target, '[data-testid=leftovers-scan]');
    expect(invoke).toHaveBeenCalledWith('scan_leftovers', {
      request: {
        name: 'Alpha Editor',
        programKey: 'HKLM\\A',
        publisher: 'Acme',
        installLocation: '',
        uninstallString: LIST[0].uninstallString,
        displayIcon: '',
        mode: 'normal',
      },
    });
    expect(text(target, 'leftovers-warning')).toBe('3 folders or entries could not be read');
    const sizes = [
      ...target.querySelectorAll('tr[data-kind=folder] [data-testid=leftover-size]'),
    ].map((c) => c.textContent?.trim());
    expect(sizes).toEqual(['4 KB', '\u2014']);
    const checked = [
      ...target.querySelectorAll<HTMLInputElement>('[data-testid=leftovers] input[type=checkbox]'),
    ]
      .filter((c) => c.checked)
      .map((c) => c.getAttribute('aria-label'));
    expect(checked).toEqual([
      'Remove C:\\Users\\ana\\AppData\\Local\\Alpha',
      'Remove HKCU\\Software\\Acme\\Alpha',
    ]);

    await click(target, '[data-testid=leftovers-remove]');
    expect(text(target, 'leftovers-confirm')).toContain('These 2 items will be removed');
    expect(invoke.mock.calls.some(([c]) => c === 'delete_leftovers')).toBe(false);
    await click(target, '[data-testid=leftovers-confirm-remove]');
    expect(invoke).toHaveBeenCalledWith('delete_leftovers', {
      items: [SCAN.items[0], SCAN.items[1]],
      installLocation: '',
    });
    expect(text(target, 'leftovers-result')).toContain('2 removed, 0 not removed.');
    expect(text(target, 'leftovers-result')).toContain('20261217-190000');
  });

  it('opens the leftovers of another program empty, never with the findings of the first', async () => {
    const withFolder = [LIST[0], { ...LIST[1], installLocation: 'C:\\Apps\\Beta' }, LIST[2]];
    connect({
      scan_installed_programs: () => withFolder,
      run_managed_program_uninstaller: () => removed,
      scan_leftovers: () => SCAN,
      get_folder_size: () => 0,
      force_remove_program: () => ({
        killedProcesses: 0,
        deleted: [],
        failed: [],
        backupDir: '',
        remaining: [item({ path: 'C:\\Apps\\Beta\\cache' })],
      }),
    });
    const target = await render();
    await click(target, 'tr[data-key="HKLM\\\\A"] [data-testid=uninstall]');
    await click(target, '[data-testid=confirm-uninstall]');
    await click(target, '[data-testid=scan-leftovers]');
    await click(target, '[data-testid=leftovers-scan]');
    const panel = () => target.querySelector<HTMLElement>('[data-testid=leftovers]')!;
    expect(panel().querySelectorAll('input[type=checkbox]:checked').length).toBe(2);

    await click(target, 'tr[data-key="HKLM\\\\B"] [data-testid=force-remove]');
    await click(target, '[data-testid=confirm-force]');
    await click(target, '[data-testid=review-remaining]');
    expect(panel().querySelector('h3')?.textContent).toBe('Leftovers of beta tool');
    // Alpha's findings, still ticked, would be removed under Beta's name.
    expect(panel().querySelectorAll('tbody tr').length).toBe(0);
    expect(button(panel(), 'Scan')).toBeTruthy();
  });

  it('shows a warning the scan gives twice, twice', async () => {
    connect({
      scan_installed_programs: () => LIST,
      run_managed_program_uninstaller: () => removed,
      scan_leftovers: () => ({ ...SCAN, warnings: ['Access denied', 'Access denied'] }),
      get_folder_size: () => 0,
    });
    const target = await render();
    await click(target, 'tr[data-key="HKLM\\\\A"] [data-testid=uninstall]');
    await click(target, '[data-testid=confirm-uninstall]');
    await click(target, '[data-testid=scan-leftovers]');
    await click(target, '[data-testid=leftovers-scan]');
    expect(target.querySelectorAll('[data-testid=leftovers-warning]')).toHaveLength(2);
  });

  it('shows the failure text of a scan that cannot run', async () => {
    connect({
      scan_installed_programs: () => LIST,
      run_managed_program_uninstaller: () => removed,
      scan_leftovers: () => {
        throw new Error(
          'program scan failed to run: powershell.exe is not available on this system',
        );
      },
    });
    const target = await render();
    await click(target, 'tr[data-key="HKLM\\\\A"] [data-testid=uninstall]');
    await click(target, '[data-testid=confirm-uninstall]');
    await click(target, '[data-testid=scan-leftovers]');
    await click(target, '[data-testid=leftovers-scan]');
    expect(text(target, 'leftovers-error')).toBe(
      'The scan failed: program scan failed to run: powershell.exe is not available on this system',
    );
  });

  it('forces a removal only after saying which processes stop', async () => {
    const withFolder = [{ ...LIST[0], installLocation: 'C:\\Apps\\Alpha' }, LIST[1], LIST[2]];
    const invoke = connect({
      scan_installed_programs: () => withFolder,
      force_remove_program: () => ({
        killedProcesses: 2,
        deleted: ['folder C:\\Apps\\Alpha'],
        failed: [],
        backupDir: 'C:\\B',
        remaining: [item({})],
      }),
    });
    const target = await render();
    const beta = target.querySelector<HTMLElement>('tr[data-key="HKLM\\\\B"]')!;
    expect(beta.querySelector<HTMLButtonElement>('[data-testid=force-remove]')!.disabled).toBe(
      true,
    );
    await click(target, 'tr[data-key="HKLM\\\\A"] [data-testid=force-remove]');
    expect(text(target, 'force-confirm')).toContain('C:\\Apps\\Alpha');
    expect(invoke.mock.calls.some(([c]) => c === 'force_remove_program')).toBe(false);
    await click(target, '[data-testid=confirm-force]');
    expect(invoke).toHaveBeenCalledWith('force_remove_program', {
      request: expect.objectContaining({
        programKey: 'HKLM\\A',
        installLocation: 'C:\\Apps\\Alpha',
      }),
    });
    expect(text(target, 'force-result')?.replace(/\s+/g, ' ')).toContain(
      '2 process(es) stopped, 1 item(s) removed',
    );
    expect(text(target, 'force-result')).toContain('1 more item(s)');
  });
});

const app_ = (over: Partial<AppxPackage>): AppxPackage => ({
  name: 'Vendor.App',
  package_full_name: 'Vendor.App_1',
  install_location: '',
  origin: 'user',
  display_name: 'Vendor.App',
  publisher: '',
  category: 'other',
  impact: 'unknown',
  description_en: '',
  description_es: '',
  safe_to_remove: false,
  pre_selected: false,
  related_services: [],
  uninstall_string: '',
  quiet_uninstall_string: '',
  ...over,
});

const APPS = [
  app_({
    name: 'Microsoft.BingWeather',
    origin: 'curated',
    display_name: 'Weather',
    category: 'microsoft',
    impact: 'low',
    description_en: 'Weather forecasts from Microsoft.',
    safe_to_remove: true,
    pre_selected: true,
  }),
  app_({
    name: 'Microsoft.GamingApp',
    display_name: 'Xbox app',
    origin: 'curated',
    safe_to_remove: true,
  }),
  app_({}),
];

// Removes the ticked applications through the question, and lets the list be read again.
async function removeTicked(target: HTMLElement) {
  await click(target, '[data-testid=preinstalled-remove]');
  await click(target, '[data-testid=preinstalled-confirm-remove]');
  await settle();
  flushSync();
}

describe('preinstalled applications', () => {
  it('ticks only the safe, preselected rows', () => {
    expect([...preselectedApps(APPS)]).toEqual(['Microsoft.BingWeather']);
    expect([...preselectedApps([app_({ pre_selected: true })])]).toEqual([]);
  });

  it('lists, removes the selected after confirmation and says what to reinstall', async () => {
    const invoke = connect({
      scan_installed_programs: () => LIST,
      scan_bloatware: () => APPS,
      remove_bloatware: () => ['Microsoft.GamingApp'],
    });
    const target = await render();
    await click(target, '[data-testid=tab-preinstalled]');
    expect(target.querySelectorAll('[data-testid=preinstalled-table] tbody tr').length).toBe(3);
    expect(target.querySelectorAll('[data-testid=badge-safe]').length).toBe(2);
    expect(text(target, 'preinstalled-table')).toContain('Weather forecasts from Microsoft.');
    const xbox = target.querySelector<HTMLInputElement>(
      'tr[data-name="Microsoft.GamingApp"] input',
    )!;
    xbox.click();
    flushSync();
    await click(target, '[data-testid=preinstalled-remove]');
    expect(text(target, 'preinstalled-confirm')).toContain('Remove these 2 applications');
    await click(target, '[data-testid=preinstalled-confirm-remove]');
    expect(invoke).toHaveBeenCalledWith('remove_bloatware', {
      appNames: ['Microsoft.BingWeather', 'Microsoft.GamingApp'],
    });
    expect(text(target, 'preinstalled-outcome')).toContain('1 removed, 1 not removed');
    // One that was not removed makes the outcome a failure.
    expect(target.querySelector('[data-testid=preinstalled-outcome]')!.getAttribute('role')).toBe(
      'alert',
    );
    expect(text(target, 'preinstalled-reinstall')?.replace(/\s+/g, ' ')).toContain(
      'Microsoft Store: Weather.',
    );
  });
  it('draws an application listed twice and removes it once', async () => {
    const invoke = connect({
      scan_installed_programs: () => LIST,
      scan_bloatware: () => [...APPS, APPS.find((a) => a.name === 'Microsoft.BingWeather')!],
      remove_bloatware: () => [],
    });
    const target = await render();
    await click(target, '[data-testid=tab-preinstalled]');
    expect(target.querySelectorAll('[data-testid=preinstalled-table] tbody tr').length).toBe(4);
    await click(target, '[data-testid=preinstalled-remove]');
    expect(text(target, 'preinstalled-confirm')).toContain('Remove these 1 applications');
    await click(target, '[data-testid=preinstalled-confirm-remove]');
    expect(invoke).toHaveBeenCalledWith('remove_bloatware', {
      appNames: ['Microsoft.BingWeather'],
    });
  });

  it('sorts by impact from low to high, the unknown ones last', async () => {
    const impacts = ['high', 'unknown', 'low', 'medium'];
    connect({
      scan_installed_programs: () => LIST,
      scan_bloatware: () => impacts.map((impact) => app_({ name: impact, impact })),
    });
    const target = await render();
    await click(target, '[data-testid=tab-preinstalled]');
    const table = target.querySelector<HTMLElement>('[data-testid=preinstalled-table]')!;
    button(table, 'Impact').click();
    flushSync();
    const order = () =>
      [...table.querySelectorAll<HTMLElement>('tbody tr')].map((r) => r.dataset.name);
    expect(order()).toEqual(['low', 'medium', 'high', 'unknown']);
    button(table, 'Impact▲').click();
    flushSync();
    expect(order()).toEqual(['unknown', 'high', 'medium', 'low']);
  });

  it('says what to reinstall only for the removal it answers', async () => {
    let refuse = false;
    connect({
      scan_installed_programs: () => LIST,
      scan_bloatware: () => APPS,
      remove_bloatware: () => {
        if (refuse) throw new Error('Access is denied.');
        return [];
      },
    });
    const target = await render();
    await click(target, '[data-testid=tab-preinstalled]');
    await removeTicked(target);
    expect(text(target, 'preinstalled-reinstall')).toContain('Weather');
    refuse = true;
    await removeTicked(target);
    const outcome = target.querySelector('[role=alert]')!;
    expect(outcome.textContent?.trim()).toBe('Access is denied.');
  });

  it('keeps the list when the removal is refused, with the reason as an alert', async () => {
    connect({
      scan_installed_programs: () => LIST,
      scan_bloatware: () => APPS,
      remove_bloatware: () => {
        throw new Error('Access is denied.');
      },
    });
    const target = await render();
    await click(target, '[data-testid=tab-preinstalled]');
    await removeTicked(target);
    const outcome = target.querySelector('[data-testid=preinstalled-outcome]')!;
    expect(outcome.getAttribute('role')).toBe('alert');
    expect(outcome.textContent?.trim()).toBe('Access is denied.');
    expect(target.querySelectorAll('[data-testid=preinstalled-table] tbody tr').length).toBe(3);
  });
});
