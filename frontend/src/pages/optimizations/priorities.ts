// The process-priority commands and the forms of their replies.

import type { Column } from '../../components/table';
import { invoke } from '../../lib/bridge';

export type Priority = 'low' | 'below_normal' | 'normal' | 'above_normal' | 'high';

export const PRIORITIES: { value: Priority; label: string }[] = [
  { value: 'low', label: 'Low' },
  { value: 'below_normal', label: 'Below normal' },
  { value: 'normal', label: 'Normal' },
  { value: 'above_normal', label: 'Above normal' },
  { value: 'high', label: 'High' },
];

export function priorityLabel(priority: Priority | null, raw: number | null = null): string {
  if (priority) return PRIORITIES.find((p) => p.value === priority)?.label ?? priority;
  if (raw === 256) return 'Real-time';
  return raw === null ? '—' : `Other (${raw})`;
}

export interface LiveEntry {
  pid: number;
  createdAt: string | null;
  name: string;
  path: string | null;
  priority: Priority | null;
  priorityRaw: number | null;
  blockedReason: string | null;
  persistent: Priority | null;
}

export interface PriorityRule {
  executable: string;
  priority: Priority | null;
  externallyChanged: boolean;
}

export interface PriorityList {
  processes: LiveEntry[];
  rules: PriorityRule[];
}

export interface PriorityRestore {
  snapshot: PriorityList;
  warnings: string[];
}

export const RESTARTED = 'The process restarted. Refresh the list before applying a priority';

export function listPriorities(): Promise<PriorityList> {
  return invoke<PriorityList>('process_priority_list');
}

export function setPriority(
  pid: number,
  createdAt: string,
  priority: Priority,
  persistent: boolean,
): Promise<PriorityList> {
  return invoke<PriorityList>('process_priority_set', { pid, createdAt, priority, persistent });
}

export function restorePriority(executable: string): Promise<PriorityRestore> {
  return invoke<PriorityRestore>('process_priority_restore', { executable });
}

/** Rows whose name, path or id contain the search text (any case). */
export function matches(entry: LiveEntry, search: string): boolean {
  const needle = search.trim().toLowerCase();
  if (!needle) return true;
  return (
    entry.name.toLowerCase().includes(needle) ||
    (entry.path ?? '').toLowerCase().includes(needle) ||
    String(entry.pid) === needle
  );
}

/** The process table's columns. */
export const PROCESS_COLUMNS: readonly Column<LiveEntry>[] = [
  { id: 'name', title: 'Name', sort: (e) => [e.name, e.pid] },
  { id: 'pid', title: 'PID', sort: (e) => e.pid, numeric: true },
  { id: 'priority', title: 'Priority', sort: (e) => [e.priorityRaw ?? -1, e.name] },
  {
    id: 'rule',
    title: 'Lasting rule',
    sort: (e) => [e.persistent ? priorityRank(e.persistent) : -1, e.name],
  },
  { id: 'path', title: 'Path', sort: (e) => [e.path ?? '', e.name] },
  { id: 'change', title: 'Change' },
];

function priorityRank(priority: Priority): number {
  return PRIORITIES.findIndex((p) => p.value === priority);
}
