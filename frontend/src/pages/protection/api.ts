// The system-protection commands: restore points, other shadow copies, shadow-copy storage,
// Windows Backup versions and the program's local backups.

import { invoke } from '../../lib/bridge';

export interface RestorePoint {
  sequence_number: number;
  name: string;
  date: string;
  restore_type: string;
  restore_point_type: number | null;
  event_type: number | null;
  size: string;
  size_bytes: number | null;
}

export interface ShadowCopy {
  created_at_ms: number;
  size_bytes: number;
  shadow_id: string | null;
}

export interface StorageVolume {
  volume: string;
  storage_volume: string;
  drive_letter: string | null;
  storage_drive_letter: string | null;
  used_bytes: number;
  allocated_bytes: number;
  maximum_bytes: number | null;
  unlimited: boolean;
}

export interface RestoreStorage {
  used_bytes: number;
  allocated_bytes: number;
  system_maximum_bytes: number | null;
  volumes: StorageVolume[];
  source: string;
  wmi_storage_error: string | null;
  volume_metadata_error: string | null;
  snapshots: { id: string; volume: string; created_at: string | null; state: number | null }[];
  snapshot_error: string | null;
}

export interface WindowsBackupVersion {
  version: string;
  date: string;
  size: string;
  location: string;
  items: string[];
}

export interface LocalBackup {
  id: string;
  created: string;
  size_bytes: number;
  registry_files: number;
}

export const getRestorePoints = () => invoke<RestorePoint[]>('get_restore_points');
export const getOtherSnapshots = () => invoke<ShadowCopy[]>('get_other_snapshots');
export const createRestorePoint = (description: string) =>
  invoke<null>('create_restore_point', { description });
export const restoreSystem = (sequenceNumber: number) =>
  invoke<null>('restore_system', { sequenceNumber });
export const deleteRestorePoint = (sequenceNumber: number) =>
  invoke<null>('delete_restore_point', { sequenceNumber });
export const deleteOldestRestorePoint = () => invoke<null>('delete_oldest_restore_point');
export const deleteOtherSnapshot = (shadowId: string) =>
  invoke<null>('delete_other_snapshot', { shadowId });
export const openSystemProtection = () => invoke<null>('open_system_protection');

export const getRestoreStorage = () => invoke<RestoreStorage>('get_restore_storage');
export const setRestoreMaxStorage = (gb: number) => invoke<null>('set_restore_max_storage', { gb });

export const getBackups = () => invoke<WindowsBackupVersion[]>('get_backups');
export const deleteBackup = (version: string) => invoke<null>('delete_backup', { version });
export const openBackupPanel = () => invoke<null>('open_backup_panel');

export const getLocalBackups = () => invoke<LocalBackup[]>('get_local_backups');
export const restoreLocalBackup = (id: string) => invoke<string[]>('restore_local_backup', { id });
export const deleteLocalBackup = (id: string) => invoke<null>('delete_local_backup', { id });
