// Number forms of the live figures.

export const fixed = (value: number | null | undefined, digits = 1) =>
  value == null || !Number.isFinite(value) ? '–' : value.toFixed(digits);

/** Bytes as decimal gigabytes. */
export const gigabytes = (bytes: number) => `${(bytes / 1e9).toFixed(2)} GB`;

export function duration(seconds: number): string {
  const days = Math.floor(seconds / 86400);
  const hours = Math.floor((seconds % 86400) / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  return days > 0 ? `${days} d ${hours} h ${minutes} min` : `${hours} h ${minutes} min`;
}

/** The entries of a reading map, by name. */
export function entries<T>(map: Record<string, T>): [string, T][] {
  return Object.entries(map).sort(([a], [b]) => a.localeCompare(b));
}
