// What the protection page computes from the replies: sizes, the storage bars and the limit form.

import type { StorageVolume } from './api';
import { formatBytes as formatByteCount } from '../../lib/bytes';

/** Bytes for people: "0 B", "512 B", "1.5 KB" ... "2.0 TB". */
export function formatBytes(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined) return 'Unknown';
  return formatByteCount(bytes);
}

export function formatTime(ms: number): string {
  return new Date(ms).toLocaleString();
}

export interface StorageBar {
  label: string;
  usedPct: number;
  allocatedPct: number;
  limit: string;
}

/** One bar per volume: used and allocated as shares of the limit (of the allocation when unlimited). */
export function storageBar(volume: StorageVolume): StorageBar {
  const whole = volume.unlimited
    ? Math.max(volume.allocated_bytes, 1)
    : Math.max(volume.maximum_bytes ?? 0, volume.allocated_bytes, 1);
  const pct = (n: number) => Math.min(100, Math.round((n / whole) * 1000) / 10);
  return {
    label: volume.drive_letter ?? volume.volume,
    usedPct: pct(volume.used_bytes),
    allocatedPct: pct(volume.allocated_bytes),
    limit: volume.unlimited ? 'No limit' : formatBytes(volume.maximum_bytes),
  };
}

/** The limit field: a whole number of GB from 1 to 1024, or why not. */
export function parseLimit(text: string): { gb: number } | { error: string } {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return { error: 'Enter a whole number of GB.' };
  const gb = Number(trimmed);
  if (gb < 1 || gb > 1024) return { error: 'The limit must be between 1 and 1024 GB.' };
  return { gb };
}

/** The confirmation of a new limit: what is used now and what Windows does with the rest. */
export function limitQuestion(gb: number, usedBytes: number): string {
  return (
    `Limit shadow-copy storage on the system drive to ${gb} GB? ${formatBytes(usedBytes)} is used now; ` +
    'Windows deletes the oldest restore points that do not fit.'
  );
}

// What the WMI codes the restore and shadow-copy reads meet mean; anything else keeps its code.
const WMI_CODES: [string, string][] = [
  ['80041010', 'Windows on this PC has no System Restore to read'],
  ['8004100E', 'Windows on this PC has no System Restore to read'],
  ['80041003', 'Windows refused to let the program read it'],
  ['80070005', 'Windows refused to let the program read it'],
  ['80070422', 'the service Windows needs for it is disabled'],
];

/** A read's failure in plain words: the COM text "<what>: HRESULT Call failed with: 0x…" becomes
 *  what the code means, with the code kept for support. */
export function plainFailure(text: string): string {
  return text.replace(
    /(?:[\w ]+: )?HRESULT Call failed with: 0x([0-9A-F]{8})/gi,
    (_all, code: string) => {
      const known = WMI_CODES.find(([c]) => c === code.toUpperCase())?.[1];
      const meaning = known ?? 'Windows could not answer the request';
      return `${meaning} (error 0x${code.toUpperCase()})`;
    },
  );
}
