import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import BrowsersTab from './BrowsersTab.svelte';
import LaunchersTab from './LaunchersTab.svelte';
import type { BrowserStatus, LauncherStatus } from './api';
import { resetRenames, restoreRenames } from './games';
import { CommandError, setBridge } from '../../lib/bridge';
import { handlerTable, installBridge, settleRounds, type Handler } from '../../lib/testBridge';

const WEB = 'C:\\Users\\ann\\AppData\\Local\\EpicGamesLauncher\\Saved\\webcache';
const WEB2 = WEB + '_4147';

const launcher = (id: string, over: Partial<LauncherStatus> = {}): LauncherStatus => ({
  id,
  install_path: null,
  running: false,
  cache_supported: id === 'epic' || id === 'ubisoft',
  caches: [],
  ...over,
});

const epic = (over: Partial<LauncherStatus> = {}) =>
  launcher('epic', {
    install_path: 'C:\\Program Files\\Epic Games\\Launcher',
    caches: [
      { path: WEB, present: true, backup: false },
      { path: WEB2, present: true, backup: true },
    ],
    ...over,
  });

const browser = (id: string, over: Partial<BrowserStatus> = {}): BrowserStatus => ({
  id,
  installed: true,
  path: `C:\\Program Files\\${id}\\${id}.exe`,
  running: false,
  optimized: false,
  has_backup: false,
  tweaks: [{ id: 'BackgroundModeEnabled', applied: false, machine_override: false }],
  ...over,
});

let app: ReturnType<typeof mount> | null = null;

async function render(
  component: typeof LaunchersTab | typeof BrowsersTab,
  handlers: Record<string, Handler>,
) {
  const invoke = handlerTable(handlers);
  installBridge({ invoke });
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(component, { target, props: { connected: true } });
  await settleRounds();
  return { target, invoke };
}

function card(target: HTMLElement, kind: string, id: string) {
  return target.querySelector<HTMLElement>(`[data-testid=${kind}][data-id=${id}]`)!;
}

function button(scope: HTMLElement, label: string) {
  return [...scope.querySelectorAll<HTMLButtonElement>('button')].find(
    (b) => b.textContent?.trim() === label,
  )!;
}

async function click(scope: HTMLElement, label: string) {
  button(scope, label).click();
  flushSync();
  await settleRounds();
}

afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = '';
  setBridge(null);
});

describe('cache renames', () => {
  it('lists what a reset and a restore rename, and nothing else', () => {
    const caches = epic().caches;
    expect(resetRenames(caches)).toEqual([{ from: WEB, to: WEB + '.orvane-launcher-backup' }]);
    expect(restoreRenames(caches)).toEqual([
      { from: WEB2, to: WEB2 + '.orvane-after-repair-<time of the restore>' },
      { from: WEB2 + '.orvane-launcher-backup', to: WEB2 },
    ]);
    expect(restoreRenames([{ path: WEB, present: false, backup: true }])).toEqual([
      { from: WEB + '.orvane-launcher-backup', to: WEB },
    ]);
  });
});

describe('launchers tab', () => {
  it('lists the renames, resets on the click, keeps the reply on its card and reads the list again', async () => {
    let reads = 0;
    const { target, invoke } = await render(LaunchersTab, {
      get_launchers_status: () => {
        reads++;
        return [launcher('steam', { install_path: 'C:\\Steam', running: true }), epic()];
      },
      repair_launcher_cache: () => ({
        changed: [WEB],
        retained: [WEB + '.orvane-launcher-backup'],
        errors: [`${WEB2}: A backup already exists; restore it first`],
      }),
    });
    const steam = card(target, 'launcher', 'steam');
    expect(steam.textContent).toContain('C:\\Steam');
    expect(steam.querySelector('button')).toBeNull();
    const card0 = card(target, 'launcher', 'epic');
    expect(card0.querySelectorAll('[data-testid=cache]').length).toBe(2);
    const renames = card0.querySelector('[data-testid=renames]')!.textContent!;
    expect(renames).toContain(`Reset: ${WEB} → ${WEB}.orvane-launcher-backup`);
    expect(renames).not.toContain(`Reset: ${WEB2} →`);
    expect(renames).toContain(`Put back: ${WEB2}.orvane-launcher-backup → ${WEB2}`);
    await click(card0, 'Reset web cache');
    expect(card0.querySelector('[role=alertdialog]')).toBeNull();
    expect(invoke).toHaveBeenCalledWith('repair_launcher_cache', { launcherId: 'epic' });
    expect(reads).toBe(2);
    const result = card(target, 'launcher', 'epic').querySelector('[data-testid=result]')!;
    expect(result.textContent).toContain('A backup already exists; restore it first');
    expect(result.textContent).toContain(WEB + '.orvane-launcher-backup');
    // A folder that could not be renamed makes the outcome a failure, said as one.
    expect(result.getAttribute('role')).toBe('alert');
  });

  it('disables the cache buttons with the reason while the launcher runs, and shows refusals', async () => {
    const { target } = await render(LaunchersTab, {
      get_launchers_status: () => [
        epic({ running: true }),
        launcher('ubisoft', { install_path: 'C:\\Ubi' }),
      ],
      restore_launcher_cache: () => {
        throw new CommandError('restore_launcher_cache', 'No cache backup was found');
      },
    });
    const running = card(target, 'launcher', 'epic');
    expect(button(running, 'Reset web cache').disabled).toBe(true);
    expect(button(running, 'Put the previous cache back').disabled).toBe(true);
    expect(running.querySelector('[data-testid=blocked]')!.textContent).toContain(
      'Exit Epic Games Launcher',
    );
    const ubisoft = card(target, 'launcher', 'ubisoft');
    await click(ubisoft, 'Put the previous cache back');
    expect(
      card(target, 'launcher', 'ubisoft').querySelector('[role=alert]')!.textContent,
    ).toContain('No cache backup was found');
  });
});

describe('browsers tab', () => {
  it('shows each tweak in words with the machine-wide override, turns it off on the click, and a returned list replaces the cards', async () => {
    const { target, invoke } = await render(BrowsersTab, {
      get_browsers_status: () => [
        browser('chrome', { running: true }),
        browser('edge', {
          tweaks: [
            { id: 'BackgroundModeEnabled', applied: true, machine_override: true },
            { id: 'StartupBoostEnabled', applied: false, machine_override: false },
          ],
        }),
        browser('brave', { installed: false, path: null, running: true }),
      ],
      optimize_browser: () => [
        browser('chrome', {
          running: true,
          optimized: true,
          has_backup: true,
          tweaks: [{ id: 'BackgroundModeEnabled', applied: true, machine_override: false }],
        }),
        browser('edge'),
      ],
    });
    const edge = card(target, 'browser', 'edge');
    expect(edge.textContent).toContain(
      'Keeps running in the background after its last window closes',
    );
    expect(edge.textContent).toContain('set for the whole computer');
    expect(edge.textContent).toContain('startup boost');
    const brave = card(target, 'browser', 'brave');
    expect(brave.textContent).toContain('Not installed');
    expect(button(brave, 'Turn off background running').disabled).toBe(true);
    const chrome = card(target, 'browser', 'chrome');
    expect(button(chrome, 'Restore my previous settings').disabled).toBe(true);
    await click(chrome, 'Turn off background running');
    expect(chrome.querySelector('[role=alertdialog]')).toBeNull();
    expect(invoke).toHaveBeenCalledWith('optimize_browser', { browserId: 'chrome' });
    expect(target.querySelectorAll('[data-testid=browser]').length).toBe(2);
    const after = card(target, 'browser', 'chrome');
    expect(after.textContent).toContain('Turned off');
    expect(after.querySelector('[role=status]')!.textContent).toContain(
      '"Restore my previous settings" puts back what was there. The browser takes the change at its next start.',
    );
    expect(button(after, 'Restore my previous settings').disabled).toBe(false);
  });

  it('keeps a refusal on its card', async () => {
    const { target } = await render(BrowsersTab, {
      get_browsers_status: () => [browser('firefox', { has_backup: true })],
      restore_browser: () => {
        throw new CommandError(
          'restore_browser',
          'Restore incomplete: BackgroundAppUpdate: Access is denied. (os error 5)',
        );
      },
    });
    const firefox = card(target, 'browser', 'firefox');
    await click(firefox, 'Restore my previous settings');
    expect(card(target, 'browser', 'firefox').querySelector('[role=alert]')!.textContent).toContain(
      'Restore incomplete: BackgroundAppUpdate',
    );
  });
});
