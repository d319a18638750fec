// The launcher and browser commands of the Games area.

import { invoke } from '../../lib/bridge';

export interface LauncherCache {
  path: string;
  present: boolean;
  backup: boolean;
}

export interface LauncherStatus {
  id: string;
  install_path: string | null;
  running: boolean;
  cache_supported: boolean;
  caches: LauncherCache[];
}

export interface LauncherCacheResult {
  changed: string[];
  retained: string[];
  errors: string[];
}

export interface BrowserTweak {
  id: string;
  applied: boolean;
  machine_override: boolean;
}

export interface BrowserStatus {
  id: string;
  installed: boolean;
  path: string | null;
  running: boolean;
  optimized: boolean;
  has_backup: boolean;
  tweaks: BrowserTweak[];
}

export function getLaunchersStatus(): Promise<LauncherStatus[]> {
  return invoke<LauncherStatus[]>('get_launchers_status');
}

export function repairLauncherCache(launcherId: string): Promise<LauncherCacheResult> {
  return invoke<LauncherCacheResult>('repair_launcher_cache', { launcherId });
}

export function restoreLauncherCache(launcherId: string): Promise<LauncherCacheResult> {
  return invoke<LauncherCacheResult>('restore_launcher_cache', { launcherId });
}

export function getBrowsersStatus(): Promise<BrowserStatus[]> {
  return invoke<BrowserStatus[]>('get_browsers_status');
}

export function optimizeBrowser(browserId: string): Promise<BrowserStatus[]> {
  return invoke<BrowserStatus[]>('optimize_browser', { browserId });
}

export function restoreBrowser(browserId: string): Promise<BrowserStatus[]> {
  return invoke<BrowserStatus[]>('restore_browser', { browserId });
}
