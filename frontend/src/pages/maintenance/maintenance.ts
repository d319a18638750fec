// What the Maintenance tabs show, apart from the calls: category names, size texts as numbers,
// findings by category, drive lists and the task that the Start-up tab manages.

/** The cleanup categories in the order the page lists them. */
export const CLEANUP_CATEGORIES: readonly { id: string; title: string }[] = [
  { id: 'temp', title: 'Temporary files' },
  { id: 'browser', title: 'Browser caches' },
  { id: 'prefetch', title: 'Prefetch data' },
  { id: 'inettemp', title: 'Temporary Internet files' },
  { id: 'log_files', title: 'Log files' },
  { id: 'dns_cache', title: 'DNS cache' },
  { id: 'thumbnails', title: 'Thumbnail cache' },
  { id: 'event_logs', title: 'Event logs' },
  { id: 'font_cache', title: 'Font cache' },
  { id: 'recycle_bin', title: 'Recycle Bin' },
  { id: 'crash_dumps', title: 'Crash dumps' },
  { id: 'steam_cache', title: 'Steam download cache' },
  { id: 'update_cache', title: 'Windows Update downloads' },
  { id: 'shader_cache', title: 'Shader caches' },
  { id: 'recent_files', title: 'Recent files list' },
  { id: 'empty_folders', title: 'Empty folders' },
  { id: 'directx_cache', title: 'DirectX shader cache' },
  { id: 'old_installers', title: 'Old installer patches' },
  { id: 'error_reporting', title: 'Error reports' },
  { id: 'delivery_optimization', title: 'Delivery Optimization files' },
];

const UNITS: Record<string, number> = { B: 1, KB: 1024, MB: 1024 ** 2, GB: 1024 ** 3 };

/**
 * Bytes from a size text such as "1,234.50 MB" (English) or "1.234,50 MB" (Spanish); null for
 * texts that are no size ("En RAM", a folder count).
 */
export function sizeBytes(text: string | undefined): number | null {
  const m = /^([\d.,\s\u00a0\u202f]+)\s*(B|KB|MB|GB)$/.exec((text ?? '').trim());
  if (!m) return null;
  let digits = m[1].replace(/[\s\u00a0\u202f]/g, '');
  // The decimal separator is the last of "." and "," followed by exactly two digits.
  const last = Math.max(digits.lastIndexOf('.'), digits.lastIndexOf(','));
  if (last >= 0 && digits.length - last - 1 === 2) {
    digits = digits.slice(0, last).replace(/[.,]/g, '') + '.' + digits.slice(last + 1);
  } else {
    digits = digits.replace(/[.,]/g, '');
  }
  const value = Number(digits);
  return Number.isFinite(value) ? value * UNITS[m[2]] : null;
}

/** Each category's share of the largest estimate, 0 to 100. */
export function barWidths(sizes: Record<string, string>): Record<string, number> {
  const bytes = Object.fromEntries(Object.entries(sizes).map(([k, v]) => [k, sizeBytes(v) ?? 0]));
  const top = Math.max(0, ...Object.values(bytes));
  return Object.fromEntries(
    Object.entries(bytes).map(([k, b]) => [k, top > 0 ? Math.round((b / top) * 100) : 0]),
  );
}

export const FINDING_CATEGORIES: Record<string, string> = {
  software: 'Programs that are gone',
  dll: 'Shared libraries',
  system: 'System references',
  startup: 'Start-up entries',
  com: 'Components',
  other: 'Other entries',
};

export interface Finding {
  line: string;
  category: string;
  place: string;
}

/** A finding line "category|hive|key[::value]" for the list. */
export function parseFinding(line: string): Finding {
  const parts = line.split('|');
  if (parts.length >= 3) {
    const category = parts[0] in FINDING_CATEGORIES ? parts[0] : 'other';
    return {
      line,
      category,
      place: `${parts[1]}\\${parts.slice(2).join('|').replace('::', ' → ')}`,
    };
  }
  return { line, category: 'other', place: line };
}

export function groupFindings(lines: string[]): [string, Finding[]][] {
  const groups = new Map<string, Finding[]>();
  for (const f of lines.map(parseFinding)) {
    groups.set(f.category, [...(groups.get(f.category) ?? []), f]);
  }
  return Object.keys(FINDING_CATEGORIES)
    .filter((c) => groups.has(c))
    .map((c) => [c, groups.get(c)!]);
}

export interface Volume {
  /** the bare upper-case letter, from the "(X:)" that closes the volume's name */
  letter: string;
  name: string;
  /** true: re-trim (SSD, NVMe); false: defragment (HDD); null: the user says which */
  ssd: boolean | null;
}

/** The bare letter of a typed drive ("d", "D:"), upper-cased; null for anything else. */
export function typedDriveLetter(text: string): string | null {
  const m = /^([A-Za-z]):?$/.exec(text.trim());
  return m ? m[1].toUpperCase() : null;
}

/** The volumes of get_system_stats' storage list; empty when it has none. */
export function volumesOf(info: unknown): Volume[] {
  const storage = (info as { storage?: unknown } | null)?.storage;
  if (!Array.isArray(storage)) return [];
  const seen = new Set<string>();
  const volumes: Volume[] = [];
  for (const d of storage as Record<string, unknown>[]) {
    // The drive key closes the name ("Drive Backup: 2024 (E:)"); a colon inside the label or
    // the model is not a drive.
    const m = /\(([A-Za-z]):\)$/.exec(String(d?.name ?? ''));
    if (!m) continue;
    const letter = m[1].toUpperCase();
    if (seen.has(letter)) continue;
    seen.add(letter);
    const kind = String(d.disk_type ?? '').toLowerCase();
    const ssd = kind === 'ssd' || kind === 'nvme' ? true : kind === 'hdd' ? false : null;
    volumes.push({ letter, name: String(d.name ?? letter + ':'), ssd });
  }
  return volumes;
}

/** The start-up cost observer's task, which the Start-up tab switches (kCollectorTaskNamePrefix). */
export const OBSERVER_TASK_PREFIX = 'Orvane Startup CPU ';

export const isManagedTask = (name: string) => name.startsWith(OBSERVER_TASK_PREFIX);
