// What the machine answers about its start-up entries, for the tests of the maintenance pages.
import type { AutorunEntry } from './startupApi';

/** An enabled Run key entry of the user's whose program is there, never measured. */
export function autorunEntry(over: Partial<AutorunEntry> = {}): AutorunEntry {
  return {
    id: 'HKCU\\Run|A',
    origin: 'HKCU\\Run',
    kind: 'registry',
    originPath: 'HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run',
    hive: 'HKCU',
    name: 'A',
    command: '"C:\\A\\a.exe"',
    exePath: 'C:\\A\\a.exe',
    publisher: 'Acme',
    exists: true,
    startupDurationMs: null,
    startupDelayMs: null,
    startupMeasuredAt: null,
    startupCpuMs: null,
    startupCpuWindowMs: null,
    startupCpuMeasuredAt: null,
    startupDiskBytes: null,
    startupMeasurement: null,
    startupMeasurementError: null,
    status: 'enabled',
    ...over,
  };
}
