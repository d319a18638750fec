// How the processor panel words and draws the program's topology reply.

import type { CpuTopology } from './api';

export type CoreKind = 'performance' | 'efficiency' | 'unknown';

export interface LogicalProcessor {
  index: number;
  kind: CoreKind;
}

const KINDS: Record<string, CoreKind> = { P: 'performance', E: 'efficiency' };

/** "16E" -> { index: 16, kind: 'efficiency' }; anything but P or E after the index is unknown. */
export function parseEntry(entry: string, position: number): LogicalProcessor {
  const match = /^(\d+)(.*)$/.exec(entry);
  if (!match) return { index: position, kind: 'unknown' };
  return { index: Number(match[1]), kind: KINDS[match[2]] ?? 'unknown' };
}

export function logicalProcessors(topology: CpuTopology): LogicalProcessor[] {
  return topology.per_logical_processor.map(parseEntry);
}

export const KIND_LABELS: Record<CoreKind, string> = {
  performance: 'Performance core',
  efficiency: 'Efficiency core',
  unknown: 'Type not reported',
};

/** The way the program learnt the core types, in plain words. */
export function describeMethod(method: string): string {
  switch (method) {
    case 'cpuid-0x1a+glpi':
      return 'This processor has performance cores and efficiency cores, as it reports itself.';
    case 'cpuid-0x1a (uniform)':
      return 'This processor reports one kind of core throughout.';
    case 'non-intel-or-masked':
      return 'This processor does not report core types';
    case 'glpi-failed':
      return 'Windows did not say how the logical processors group into cores.';
    default:
      return 'The core types could not be determined.';
  }
}

function plural(count: number, one: string, many: string): string {
  return `${count} ${count === 1 ? one : many}`;
}

/** "6 performance cores, 8 efficiency cores, 20 logical processors". */
export function describeCounts(topology: CpuTopology): string {
  const parts: string[] = [];
  if (topology.p_cores > 0)
    parts.push(plural(topology.p_cores, 'performance core', 'performance cores'));
  if (topology.e_cores > 0)
    parts.push(plural(topology.e_cores, 'efficiency core', 'efficiency cores'));
  parts.push(plural(topology.total_logical_processors, 'logical processor', 'logical processors'));
  return parts.join(', ');
}

export function describeNvml(present: boolean): string {
  return present
    ? "NVIDIA's management library is present: graphics readings come from the driver."
    : "NVIDIA's management library is not present: graphics readings come from the sensor program.";
}
