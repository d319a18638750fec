// What the start-up cost import shows and sends: the entries offered for a process (matching
// executables first), the recording date with its zone, and the figures' words.

import { formatBytes as formatByteCount } from '../../lib/bytes';
import type { AutorunEntry } from './startupApi';
import type { MeasuredProcess } from './measurementApi';

const asciiLower = (s: string) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());

/** The file name of an executable path, either separator. */
export function fileName(path: string): string {
  const i = Math.max(path.lastIndexOf('\\'), path.lastIndexOf('/'));
  return i < 0 ? path : path.slice(i + 1);
}

/** Whether an entry runs the process's image, compared the way the import compares it. */
export function entryMatches(row: MeasuredProcess, entry: AutorunEntry): boolean {
  if (asciiLower(fileName(entry.exePath)) !== asciiLower(row.imageName)) return false;
  return row.imagePath === null || asciiLower(row.imagePath) === asciiLower(entry.exePath);
}

/** The entries a process may be assigned to: those that run its image first, then the rest. */
export function candidates(row: MeasuredProcess, entries: AutorunEntry[]): AutorunEntry[] {
  const usable = entries.filter((e) => e.exePath !== '');
  return [
    ...usable.filter((e) => entryMatches(row, e)),
    ...usable.filter((e) => !entryMatches(row, e)),
  ];
}

/** "+02:00" for 120 minutes east of UTC. */
export function offsetText(minutes: number): string {
  const sign = minutes < 0 ? '-' : '+';
  const m = Math.abs(minutes);
  return `${sign}${String(Math.floor(m / 60)).padStart(2, '0')}:${String(m % 60).padStart(2, '0')}`;
}

/** The zones offered, whole and the usual half and three-quarter hours, -12:00 to +14:00. */
export const ZONES: string[] = (() => {
  const extra = [-570, -210, 210, 270, 330, 345, 390, 525, 570, 630, 765, 825];
  const minutes = [...Array.from({ length: 27 }, (_, i) => (i - 12) * 60), ...extra];
  return minutes.sort((a, b) => a - b).map(offsetText);
})();

/** The reader's own zone now, as offered in ZONES. */
export function localZone(date = new Date()): string {
  return offsetText(-date.getTimezoneOffset());
}

/** "2024-05-01T08:30:00+02:00" from the date and time fields and a zone; "" while incomplete. */
export function recordedAt(date: string, time: string, zone: string): string {
  if (!/^\d{4}-\d{2}-\d{2}$/.test(date) || !/^\d{2}:\d{2}(:\d{2})?$/.test(time)) return '';
  return `${date}T${time.length === 5 ? `${time}:00` : time}${zone}`;
}

/** "12.5 ms", "1.2 s"; "—" without a figure. */
export function formatCpu(ms: number | null): string {
  if (ms === null) return '—';
  if (ms < 1000) return `${Math.round(ms * 10) / 10} ms`;
  return `${(ms / 1000).toFixed(1)} s`;
}

/** "512 B", "1.5 KiB", "3.0 MiB"; "—" without a figure. */
export function formatBytes(bytes: number | null): string {
  if (bytes === null) return '—';
  return formatByteCount(bytes, ['B', 'KiB', 'MiB', 'GiB']);
}
