// The last minutes of live figures, kept on the page for its charts: one sample per reading, the
// oldest dropped once the window is full.

import type { AllStats } from './liveApi';

/** Five minutes of readings every two seconds. */
export const HISTORY_LENGTH = 150;

export interface Sample {
  /** Unix seconds, when the page received the reading. */
  t: number;
  cpu: number;
  perCore: (number | null)[];
  memoryGiB: number;
  /** Megabits per second. */
  down: number;
  up: number;
  /** MiB/s over every volume. */
  read: number;
  write: number;
}

export function sampleOf(stats: AllStats, t: number): Sample {
  let read = 0;
  let write = 0;
  for (const disk of stats.system.storage) {
    read += disk.read_speed;
    write += disk.write_speed;
  }
  return {
    t,
    cpu: stats.system.cpu.usage,
    perCore: [...stats.system.cpu.core_usages],
    memoryGiB: stats.system.ram.used,
    down: stats.network.download_speed,
    up: stats.network.upload_speed,
    read,
    write,
  };
}

export function append(history: Sample[], sample: Sample, limit = HISTORY_LENGTH): Sample[] {
  const next = [...history, sample];
  return next.length > limit ? next.slice(next.length - limit) : next;
}

type Pick = (s: Sample) => number | null;

/** uPlot's aligned data: the times, then one array per picked figure. */
export function aligned(history: Sample[], ...picks: Pick[]): (number | null)[][] {
  return [history.map((s) => s.t), ...picks.map((p) => history.map(p))];
}

/** One array per logical processor, as many as the latest sample has. */
export function perCoreAligned(history: Sample[]): (number | null)[][] {
  const cores = history.length ? history[history.length - 1].perCore.length : 0;
  const picks: Pick[] = [];
  for (let i = 0; i < cores; i++) picks.push((s) => s.perCore[i] ?? null);
  return aligned(history, ...picks);
}
