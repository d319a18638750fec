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

// ---- Leftovers, forced removal and preinstalled applications ----------------------------------

/** What a leftover scan is asked about; built from the registered program. */
export interface LeftoverScanRequest {
  name: string;
  programKey: string;
  publisher: string;
  installLocation: string;
  uninstallString: string;
  displayIcon: string;
  mode: string;
}

export interface LeftoverItem {
  kind: string;
  path: string;
  detail: string;
  confidence: string;
  value: string;
}

export interface LeftoverScanResult {
  items: LeftoverItem[];
  scanMs: number;
  warnings: string[];
  partial: boolean;
}

export interface LeftoverDeleteResult {
  deleted: string[];
  failed: string[];
  backupDir: string;
}

export interface ForceRemoveResult {
  killedProcesses: number;
  deleted: string[];
  failed: string[];
  backupDir: string;
  remaining: LeftoverItem[];
}

export interface AppxPackage {
  name: string;
  package_full_name: string;
  install_location: string;
  origin: string;
  display_name: string;
  publisher: string;
  category: string;
  impact: string;
  description_en: string;
  description_es: string;
  safe_to_remove: boolean;
  pre_selected: boolean;
  related_services: string[];
  uninstall_string: string;
  quiet_uninstall_string: string;
}

export function leftoverRequest(p: InstalledProgram, deep = false): LeftoverScanRequest {
  return {
    name: p.displayName,
    programKey: p.key,
    publisher: p.publisher,
    installLocation: p.installLocation,
    uninstallString: p.uninstallString,
    displayIcon: p.displayIcon,
    mode: deep ? 'deep' : 'normal',
  };
}

export function scanLeftovers(request: LeftoverScanRequest): Promise<LeftoverScanResult> {
  return invoke<LeftoverScanResult>('scan_leftovers', { request });
}

/** Deletes items of the latest scan; the program takes its own remembered copies. */
export function deleteLeftovers(
  items: LeftoverItem[],
  installLocation: string,
): Promise<LeftoverDeleteResult> {
  return invoke<LeftoverDeleteResult>('delete_leftovers', { items, installLocation });
}

export function folderSize(path: string): Promise<number> {
  return invoke<number>('get_folder_size', { path });
}

export function forceRemoveProgram(request: LeftoverScanRequest): Promise<ForceRemoveResult> {
  return invoke<ForceRemoveResult>('force_remove_program', { request });
}

export function scanPreinstalled(): Promise<AppxPackage[]> {
  return invoke<AppxPackage[]>('scan_bloatware');
}

export function removePreinstalled(appNames: string[]): Promise<string[]> {
  return invoke<string[]>('remove_bloatware', { appNames });
}
