// What the Start-up tab shows of the entries: the table's columns and search, the cost figures
// as bars with their time, and the words of the deletion's confirmation.

import { textMatch, type Column } from '../../components/table';
import type { AutorunEntry } from './startupApi';

/** The table's columns; an unmeasured figure sorts below every measured one. */
export const ENTRY_COLUMNS: readonly Column<AutorunEntry>[] = [
  { id: 'select', title: '' },
  { id: 'name', title: 'Entry', sort: (e) => [e.name, e.origin] },
  { id: 'origin', title: 'Origin', sort: (e) => [e.origin, e.name] },
  { id: 'publisher', title: 'Publisher', sort: (e) => [e.publisher, e.name] },
  { id: 'delay', title: 'Boot delay', sort: (e) => [e.startupDelayMs ?? -1, e.name] },
  {
    id: 'cpu',
    title: 'CPU after sign-in',
    sort: (e) => [e.startupCpuMs ?? -1, e.name],
  },
  { id: 'on', title: 'On', sort: (e) => [e.status, e.name] },
];

/** Whether the entry's name, origin, publisher or command holds the (lower-case) text. */
export function entryMatchesQuery(e: AutorunEntry, query: string): boolean {
  return textMatch(query, e.name, e.origin, e.publisher, e.command);
}

/** A key that tells two listings of the same value apart (live and parked share the id). */
export function entryKey(e: AutorunEntry): string {
  return `${e.id}|${e.status}|${e.command}`;
}

/** "850 ms", "1.2 s", "75 s"; "not measured" when there is no figure (never 0). */
export function formatMs(ms: number | null): string {
  if (ms === null || ms === undefined) return 'not measured';
  if (ms < 1000) return `${ms} ms`;
  if (ms < 10000) return `${(ms / 1000).toFixed(1)} s`;
  return `${Math.round(ms / 1000)} s`;
}

/** When a figure was measured, in the reader's local time; "" without one. */
export function formatMeasuredAt(at: string | null): string {
  if (!at) return '';
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? at : d.toLocaleString();
}

/** Bar width in percent of the largest figure of the list; a present figure shows at least 2 %. */
export function barPercent(value: number | null, largest: number): number {
  if (value === null || largest <= 0) return 0;
  return Math.max(2, Math.min(100, (value / largest) * 100));
}

export function largest(entries: AutorunEntry[], pick: (e: AutorunEntry) => number | null): number {
  return entries.reduce((m, e) => Math.max(m, pick(e) ?? 0), 0);
}

/** What deleting these entries does, for the confirmation. */
export function deletionSummary(entries: AutorunEntry[]): string {
  const values = entries.filter((e) => e.kind === 'registry').length;
  const files = entries.filter((e) => e.kind === 'folder').length;
  const parts: string[] = [];
  if (values > 0) {
    parts.push(
      `${values} registry ${values === 1 ? 'value is' : 'values are'} exported to a backup folder under the local backups and then deleted`,
    );
  }
  if (files > 0) {
    parts.push(`${files} start-up ${files === 1 ? 'file goes' : 'files go'} to the Recycle Bin`);
  }
  return parts.join('; ') + '.';
}
