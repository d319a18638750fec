// Live rates from successive status polls: the program sends running counters only, so a rate is
// the growth between two polls over the time between them.

import type { NetmonStatus } from './api';

export interface RatePoint {
  packets: number; // per second
  bytes: number; // per second, both directions
}

export interface RateState {
  at: number; // ms
  captured: number;
  bytes: number;
  perProgram: Map<string, number>;
  points: RatePoint[];
  programRates: Map<string, number>;
}

export const RATE_POINTS = 60;

const programBytes = (status: NetmonStatus) =>
  new Map(status.processes.map((p) => [p.identity, p.recv_total + p.send_total]));

// Counters that fell (a restart of the program) give no rate for that step rather than a negative one.
const grown = (now: number, before: number) => (now >= before ? now - before : 0);

export function nextRates(previous: RateState | null, status: NetmonStatus, at: number): RateState {
  const captured = status.stats.captured;
  const bytes = status.totals[0] + status.totals[1];
  const perProgram = programBytes(status);
  if (!previous || at <= previous.at) {
    return {
      at,
      captured,
      bytes,
      perProgram,
      points: previous?.points ?? [],
      programRates: new Map(),
    };
  }
  const seconds = (at - previous.at) / 1000;
  const point = {
    packets: grown(captured, previous.captured) / seconds,
    bytes: grown(bytes, previous.bytes) / seconds,
  };
  const programRates = new Map<string, number>();
  for (const [identity, total] of perProgram) {
    programRates.set(identity, grown(total, previous.perProgram.get(identity) ?? total) / seconds);
  }
  return {
    at,
    captured,
    bytes,
    perProgram,
    points: [...previous.points, point].slice(-RATE_POINTS),
    programRates,
  };
}

// The SVG polyline of a series scaled into a width × height box (the largest value at the top).
export function sparkline(values: number[], width: number, height: number): string {
  if (values.length === 0) return '';
  const top = Math.max(...values, 1);
  const step = values.length > 1 ? width / (values.length - 1) : 0;
  return values
    .map((v, i) => `${(i * step).toFixed(1)},${(height - (v / top) * height).toFixed(1)}`)
    .join(' ');
}

// The status's error text in its parts: an observe-only capture's note and a failed save come
// together, each its own line.
export function errorParts(error: string | null): string[] {
  return (error ?? '')
    .split('; ')
    .map((p) => p.trim())
    .filter((p, i, all) => p !== '' && all.indexOf(p) === i);
}

// What a start's error means for the user, beside the program's own text.
export function plainWords(error: string): string | null {
  const known: [string, string][] = [
    ['Driver access denied', 'Restart the program as administrator to watch traffic.'],
    ['not found', 'The monitor’s driver files are missing: reinstall the program.'],
    ['ARM64', 'This edition of Windows cannot load the monitor’s driver.'],
    ['signature', 'Windows refused the monitor’s driver because of its signature.'],
    [
      'incompatible WinDivert',
      'Another program (often a VPN) holds an older driver: close it, then start again.',
    ],
    ['receive failed', 'The monitor stopped after a driver error: start it again.'],
    [
      'only observed here',
      'On this system the monitor only watches: rules are counted, not applied.',
    ],
    ['only unattributed', 'Traffic is counted for the computer as a whole, not per program.'],
  ];
  const found = known.find(([part]) => error.includes(part));
  return found ? found[1] : null;
}
