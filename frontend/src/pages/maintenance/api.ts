// The program commands of the Maintenance area's tools.

import { invoke, listen, type Unlisten } from '../../lib/bridge';

export type Tool = 'dism' | 'sfc' | 'chkdsk' | 'reliability';

export const getCleanupSizes = () => invoke<Record<string, string>>('get_cleanup_sizes');
export const runSmartCleanup = (options: string[]) =>
  invoke<string>('run_smart_cleanup', { options });

export const getDriveFragmentation = (driveLetter: string) =>
  invoke<number>('get_drive_fragmentation', { driveLetter });
export const optimizeDrive = (driveLetter: string, isSsd: boolean) =>
  invoke<string>('optimize_drive', { driveLetter, isSsd });
/** The system's figures, whose storage list names the volumes and their kind. */
export const getSystemStats = () => invoke<unknown>('get_system_stats');

export const runMaintenance = (tool: Tool) => invoke<string>('run_maintenance', { tool });
export const onProgress = (handler: (percent: number) => void): Promise<Unlisten> =>
  listen('dism-progress', (p) => handler(Number(p)));
export const onOutput = (handler: (line: string) => void): Promise<Unlisten> =>
  listen('maintenance-output', (p) => handler(String(p)));

export const runRegistryCleaner = () => invoke<string[]>('run_registry_cleaner');
export const fixRegistryIssues = (entries: string[]) =>
  invoke<number>('fix_registry_issues', { entries });

/** [name, folder path, state] */
export type TaskRow = [string, string, string];
export const getScheduledTasks = () => invoke<TaskRow[]>('get_scheduled_tasks');
export const setScheduledTaskStatus = (taskName: string, taskPath: string, enabled: boolean) =>
  invoke<null>('set_scheduled_task_status', { taskName, taskPath, enabled });
