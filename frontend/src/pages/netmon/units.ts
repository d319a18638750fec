// Rates, sizes and rules as the page shows and edits them. Limits travel as bytes per second;
// the user types whole numbers of KB/s (1,024 bytes) or Mbit/s (125,000 bytes).

import { formatBytes } from '../../lib/bytes';
import type { Policy } from './api';

export type RateUnit = 'KB/s' | 'Mbit/s';
export const UNIT_BYTES: Record<RateUnit, number> = { 'KB/s': 1024, 'Mbit/s': 125_000 };

export const ZERO_POLICY: Policy = {
  priority: 0,
  recv_limit: 0,
  send_limit: 0,
  recv_delay: 0,
  send_delay: 0,
  blocked: false,
  skipped: false,
  pinned: false,
};

/** A whole number typed by the user, or null when the text is anything else. */
export function wholeNumber(text: string): number | null {
  const trimmed = text.trim();
  if (trimmed === '') return 0;
  if (!/^\d+$/.test(trimmed)) return null;
  const value = Number(trimmed);
  return Number.isSafeInteger(value) ? value : null;
}

/** Bytes per second for a typed rate, or null when the text is not a whole number. */
export function toBytesPerSecond(text: string, unit: RateUnit): number | null {
  const value = wholeNumber(text);
  if (value === null) return null;
  const bytes = value * UNIT_BYTES[unit];
  return Number.isSafeInteger(bytes) ? bytes : null;
}

/** A stored limit in the unit that shows it as a whole number, preferring Mbit/s. */
export function fromBytesPerSecond(bytes: number): { text: string; unit: RateUnit } {
  if (bytes === 0) return { text: '', unit: 'KB/s' };
  if (bytes % UNIT_BYTES['Mbit/s'] === 0)
    return { text: String(bytes / UNIT_BYTES['Mbit/s']), unit: 'Mbit/s' };
  return { text: String(Math.round(bytes / UNIT_BYTES['KB/s'])), unit: 'KB/s' };
}

export type PriorityChoice = 'background' | 'normal' | 'high';
export const priorityChoice = (p: number): PriorityChoice =>
  p < 0 ? 'background' : p > 0 ? 'high' : 'normal';
export const PRIORITY_VALUE: Record<PriorityChoice, number> = {
  background: -1,
  normal: 0,
  high: 1,
};

/** A short description of a rule for the program table. */
export function ruleSummary(policy: Policy): string {
  const parts: string[] = [];
  if (policy.blocked) parts.push('blocked');
  if (policy.skipped) parts.push('left alone');
  if (policy.recv_limit) parts.push(`down ≤ ${formatBytes(policy.recv_limit)}/s`);
  if (policy.send_limit) parts.push(`up ≤ ${formatBytes(policy.send_limit)}/s`);
  if (policy.recv_delay) parts.push(`+${policy.recv_delay} ms down`);
  if (policy.send_delay) parts.push(`+${policy.send_delay} ms up`);
  if (policy.priority !== 0) parts.push(`${priorityChoice(policy.priority)} priority`);
  if (policy.pinned) parts.push('pinned');
  return parts.length ? parts.join(', ') : 'none';
}

/** Whether a policy key names a folder: it ends in a path separator. */
export const isFolderKey = (key: string) => key.endsWith('\\') || key.endsWith('/');
