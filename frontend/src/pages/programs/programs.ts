// What the Programs area shows, as plain functions of the program's replies.
import { arrange, textMatch, type Column } from '../../components/table';
import { formatBytes as formatByteCount } from '../../lib/bytes';
import type {
  AppxPackage,
  InstalledProgram,
  LeftoverItem,
  ManagedUninstallOutcome,
  SoftwareSnapshot,
  UpdateResult,
} from './api';

export type SortKey = 'name' | 'publisher' | 'size' | 'date';

/** The installed-programs table's columns; ties fall to the name. */
export const PROGRAM_COLUMNS: readonly Column<InstalledProgram>[] = [
  { id: 'name', title: 'Name', sort: (p) => [p.displayName, p.key] },
  { id: 'publisher', title: 'Publisher', sort: (p) => [p.publisher, p.displayName] },
  { id: 'version', title: 'Version' },
  { id: 'size', title: 'Size', sort: (p) => [p.estimatedSizeKb, p.displayName], numeric: true },
  { id: 'date', title: 'Installed', sort: (p) => [p.installDate, p.displayName] },
  { id: 'actions', title: '' },
];

/** Whether the program's name, publisher or version holds the (lower-case) text. */
export function programMatches(p: InstalledProgram, needle: string): boolean {
  return textMatch(needle, p.displayName, p.publisher, p.displayVersion);
}

/** The programs whose name, publisher or version holds the text (any case), sorted. */
export function visiblePrograms(
  programs: readonly InstalledProgram[],
  search: string,
  sort: SortKey,
  descending: boolean,
): InstalledProgram[] {
  return arrange(programs, PROGRAM_COLUMNS, { column: sort, descending }, search, programMatches);
}

/** "1.4 GB", "820 MB", "12 KB"; empty when the program reports no size. */
export function formatSize(kb: number): string {
  if (!kb) return '';
  if (kb >= 1024 * 1024) return `${(kb / (1024 * 1024)).toFixed(1)} GB`;
  if (kb >= 1024) return `${Math.round(kb / 1024)} MB`;
  return `${kb} KB`;
}

/** "20240131" as "2024-01-31"; anything else as it is. */
export function formatInstallDate(text: string): string {
  const m = /^(\d{4})(\d{2})(\d{2})$/.exec(text.trim());
  return m ? `${m[1]}-${m[2]}-${m[3]}` : text;
}

/** The outcome of an uninstall in plain words. */
export function describeOutcome(name: string, o: ManagedUninstallOutcome): string {
  if (o.restartInitiated) {
    return `${name}: the uninstaller finished and is restarting Windows to complete the removal.`;
  }
  if (o.rebootRequired) {
    return `${name}: the uninstaller finished. Windows needs a restart to complete the removal; leftovers can be checked after the restart.`;
  }
  if (!o.registrationRemoved) {
    return `${name}: the uninstaller finished, but the program is still registered. It may have been kept, or its removal finishes later.`;
  }
  return `${name} was removed.`;
}

/** Why the update list is empty or partial, in plain words; null when there is nothing to say. */
export function describeSnapshot(s: SoftwareSnapshot): string | null {
  if (!s.ready) {
    if (s.code === 'WINGET_UNAVAILABLE')
      return 'No package manager was found on this system, so updates cannot be checked.';
    return `The update check failed: ${s.code}`;
  }
  if (s.warning === 'CLI_CORRELATED_PACKAGES_ONLY') {
    return `${s.skipped} offered update(s) could not be matched to an installed program with certainty and are not shown.`;
  }
  if (s.warning === 'MODULE_UNAVAILABLE_USING_CLI')
    return 'The list was read with the package manager\u2019s command-line tool.';
  return null;
}

const STATUS_TEXT: Record<string, string> = {
  updated: 'Updated',
  reboot_required: 'Updated; restart Windows to finish',
  unverified: 'Installer finished; new version not confirmed',
  changed: 'Changed since the check; check again',
  failed: 'Update failed',
  not_attempted: 'Not attempted',
};

export function describeUpdate(r: UpdateResult): string {
  const head = STATUS_TEXT[r.status] ?? r.status;
  const version = r.status === 'updated' && r.afterVersion ? ` to ${r.afterVersion}` : '';
  return r.detail ? `${head}${version} (${r.detail})` : `${head}${version}`;
}

// ---- Leftovers and preinstalled applications ---------------------------------------------------

export const KIND_TITLES: Record<string, string> = {
  folder: 'Folder',
  file: 'File',
  registry: 'Registry key',
  'registry-value': 'Registry value',
  task: 'Scheduled task',
  service: 'Service',
};

const KIND_ORDER = ['folder', 'file', 'registry', 'registry-value', 'task', 'service'];

/** Where a value stands in a fixed order; one the order does not name comes after all. */
const rankIn = (order: readonly string[], value: string) => order.indexOf(value) + 1 || 99;

const kindRank = (kind: string) => rankIn(KIND_ORDER, kind);

const IMPACT_ORDER = ['low', 'medium', 'high'];

/** An application's impact as a rank from low to high, so that it sorts by size, not by spelling. */
export const impactRank = (impact: string) => rankIn(IMPACT_ORDER, impact);

/** The leftovers table's columns: by kind in a fixed order of kinds, the certain items first
 *  within a kind; folders also by the size measured so far. */
export function leftoverColumns(sizeOf: (i: LeftoverItem) => number): Column<LeftoverItem>[] {
  return [
    { id: 'pick', title: '' },
    { id: 'item', title: 'Item', sort: (i) => leftoverLabel(i) },
    {
      id: 'kind',
      title: 'Kind',
      sort: (i) => [kindRank(i.kind), i.confidence === 'strong' ? 0 : 1],
    },
    { id: 'confidence', title: 'Certainty', sort: (i) => (i.confidence === 'strong' ? 0 : 1) },
    { id: 'size', title: 'Size', numeric: true, sort: (i) => sizeOf(i) },
  ];
}

/** Whether the item's place or the reason it was found holds the (lower-case) text. */
export function leftoverMatches(i: LeftoverItem, needle: string): boolean {
  return textMatch(needle, leftoverLabel(i), i.detail, KIND_TITLES[i.kind]);
}

/** What identifies an item on the page. */
export function leftoverId(i: LeftoverItem): string {
  return `${i.kind}|${i.path}|${i.value}`;
}

/** Where an item is, as the user reads it. */
export function leftoverLabel(i: LeftoverItem): string {
  return i.kind === 'registry-value' ? `${i.path} \u2192 ${i.value}` : i.path;
}

/** "—" for nothing measured, else B, KB, MB or GB. */
export function formatBytes(bytes: number): string {
  if (!bytes) return '\u2014';
  // Leftover files are mostly small: kilobytes read better whole.
  if (bytes >= 1024 && bytes < 1024 ** 2) return `${Math.round(bytes / 1024)} KB`;
  return formatByteCount(bytes, ['B', 'KB', 'MB', 'GB']);
}

/** The names ticked at first: the curated rows that are safe and meant to be preselected. */
export function preselectedApps(rows: readonly AppxPackage[]): Set<string> {
  return new Set(rows.filter((r) => r.safe_to_remove && r.pre_selected).map((r) => r.name));
}
