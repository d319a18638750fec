// Byte counts as people read them, in steps of 1024.

const DECIMAL_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const;

/**
 * The count in the largest of `units` that keeps it at 1 or more: whole bytes, else one decimal
 * ("512 B", "1.5 KB"). Pages that label in KiB or stop at GB pass their own units.
 */
export function formatBytes(bytes: number, units: readonly string[] = DECIMAL_UNITS): string {
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${value} ${units[0]}` : `${value.toFixed(1)} ${units[unit]}`;
}
