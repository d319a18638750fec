// The program commands of the Start-up tab.

import { invoke } from '../../lib/bridge';

/** One start-up entry as scan_autoruns sends it; actions take it back unchanged. */
export interface AutorunEntry {
  id: string;
  origin: string;
  kind: string;
  originPath: string;
  hive: string;
  name: string;
  command: string;
  exePath: string;
  publisher: string;
  exists: boolean;
  startupDurationMs: number | null;
  startupDelayMs: number | null;
  startupMeasuredAt: string | null;
  startupCpuMs: number | null;
  startupCpuWindowMs: number | null;
  startupCpuMeasuredAt: string | null;
  startupDiskBytes: number | null;
  startupMeasurement: unknown;
  startupMeasurementError: string | null;
  status: string;
}

/** The start-up CPU observer's state. */
export interface ObserverStatus {
  enabled: boolean;
  ready: boolean;
  error: string | null;
}

/** [name, enabled, location type] of the simple start-up list. */
export type StartupApp = [string, boolean, string];

export function scanAutoruns(): Promise<AutorunEntry[]> {
  return invoke<AutorunEntry[]>('scan_autoruns');
}

export function setAutorunState(entry: AutorunEntry, enable: boolean): Promise<null> {
  return invoke<null>('set_autorun_state', { entry, enable });
}

/** [deleted, failed] */
export function deleteAutoruns(entries: AutorunEntry[]): Promise<[string[], string[]]> {
  return invoke<[string[], string[]]>('delete_autoruns', { entries });
}

export function getObserverStatus(): Promise<ObserverStatus> {
  return invoke<ObserverStatus>('get_startup_collection_status');
}

export function setObserverEnabled(enabled: boolean): Promise<ObserverStatus> {
  return invoke<ObserverStatus>('set_startup_collection_enabled', { enabled });
}

export function getStartupApps(): Promise<StartupApp[]> {
  return invoke<StartupApp[]>('get_startup_apps');
}

export function setStartupAppStatus(
  name: string,
  enabled: boolean,
  locationType: string,
): Promise<null> {
  return invoke<null>('set_startup_app_status', { name, enabled, locationType });
}
