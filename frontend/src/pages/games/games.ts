// Names and sentences of the launcher and browser cards, and the renames a cache reset or
// restore will make, so the confirmation shows them before anything moves.

import type { BrowserStatus, LauncherCache, LauncherStatus } from './api';

export const LAUNCHER_NAMES: Record<string, string> = {
  steam: 'Steam',
  epic: 'Epic Games Launcher',
  rockstar: 'Rockstar Games Launcher',
  gog: 'GOG Galaxy',
  battlenet: 'Battle.net',
  ubisoft: 'Ubisoft Connect',
  ea: 'EA app',
};

export const BROWSER_NAMES: Record<string, string> = {
  chrome: 'Google Chrome',
  brave: 'Brave',
  firefox: 'Mozilla Firefox',
  edge: 'Microsoft Edge',
};

/** Each policy value in plain words: what the browser does while the value is not set. */
export const TWEAK_WORDS: Record<string, string> = {
  BackgroundModeEnabled: 'Keeps running in the background after its last window closes',
  StartupBoostEnabled: 'Starts its processes early when you sign in (startup boost)',
  BackgroundAppUpdate: 'Updates itself in the background while it is closed',
};

export const BACKUP_SUFFIX = '.orvane-launcher-backup';
export const RECOVERY_SUFFIX = '.orvane-after-repair-';

export interface Rename {
  from: string;
  to: string;
}

/** The folders a reset renames: each cache in place that has no backup yet. */
export function resetRenames(caches: LauncherCache[]): Rename[] {
  return caches
    .filter((c) => c.present && !c.backup)
    .map((c) => ({ from: c.path, to: c.path + BACKUP_SUFFIX }));
}

/** The folders a restore renames: a cache rebuilt since is kept aside, then the backup goes back. */
export function restoreRenames(caches: LauncherCache[]): Rename[] {
  const renames: Rename[] = [];
  for (const c of caches.filter((cache) => cache.backup)) {
    if (c.present)
      renames.push({ from: c.path, to: `${c.path}${RECOVERY_SUFFIX}<time of the restore>` });
    renames.push({ from: c.path + BACKUP_SUFFIX, to: c.path });
  }
  return renames;
}

/** Why the cache buttons are off, or null when they may be used. */
export function cacheBlocked(launcher: LauncherStatus): string | null {
  if (launcher.running) {
    return `Exit ${LAUNCHER_NAMES[launcher.id] ?? launcher.id} and its tray icon first: its cache is in use while it runs.`;
  }
  return null;
}

export function launcherName(id: string): string {
  return LAUNCHER_NAMES[id] ?? id;
}

export function browserName(id: string): string {
  return BROWSER_NAMES[id] ?? id;
}

export function tweakWords(id: string): string {
  return TWEAK_WORDS[id] ?? id;
}

/** Whether the browser has anything to restore or to change. */
export function browserActions(browser: BrowserStatus): { canApply: boolean; canRestore: boolean } {
  return { canApply: browser.installed, canRestore: browser.has_backup };
}
