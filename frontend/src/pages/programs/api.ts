// The program commands of the Programs area.

import { invoke } from '../../lib/bridge';

/** One registered program, as scan_installed_programs sends it. */
export interface InstalledProgram {
  key: string;
  displayName: string;
  publisher: string;
  installLocation: string;
  uninstallString: string;
  quietUninstallString: string;
  displayIcon: string;
  installDate: string;
  displayVersion: string;
  estimatedSizeKb: number;
  isOrphaned: boolean;
  noUninstaller: boolean;
}

export interface ManagedUninstallOutcome {
  exitCode: number;
  rebootRequired: boolean;
  restartInitiated: boolean;
  registrationRemoved: boolean;
  canScanLeftovers: boolean;
}

export interface SoftwarePackage {
  id: string;
  name: string;
  installedVersion: string;
  availableVersion: string | null;
  source: string;
  canUpdate: boolean;
}

export interface SoftwareSnapshot {
  ready: boolean;
  code: string;
  provider: string;
  packages: SoftwarePackage[];
  skipped: number;
  warning: string | null;
  scanId: string | null;
}

export interface UpdateResult {
  id: string;
  name: string;
  status: string;
  beforeVersion: string;
  afterVersion: string | null;
  targetVersion: string;
  exitCode: number | null;
  detail: string | null;
}

export function scanInstalledPrograms(): Promise<InstalledProgram[]> {
  return invoke<InstalledProgram[]>('scan_installed_programs');
}

/** Runs the program's own uninstaller; the program sends back exactly what it was shown. */
export function uninstallProgram(p: InstalledProgram): Promise<ManagedUninstallOutcome> {
  return invoke<ManagedUninstallOutcome>('run_managed_program_uninstaller', {
    uninstallString: p.uninstallString,
    quietUninstallString: p.quietUninstallString,
    preferQuiet: true,
    installLocation: p.installLocation,
    verifyKey: p.key,
  });
}

/** Stops waiting; the uninstaller itself keeps running. */
export function stopWaiting(): Promise<null> {
  return invoke<null>('cancel_uninstaller_wait');
}

export function scanSoftwareUpdates(): Promise<SoftwareSnapshot> {
  return invoke<SoftwareSnapshot>('software_updates_scan');
}

export function applySoftwareUpdates(scanId: string, ids: string[]): Promise<UpdateResult[]> {
  return invoke<UpdateResult[]>('software_updates_apply', { scanId, ids });
}
