// Whether the sensor program (kelvix) is delivering live readings, as the program reports it.

import { invoke } from './bridge';

/** The reply of get_sensor_backends. */
export interface SensorServiceStatus {
  ring0: string;
  ring0_active: boolean;
  nvml_active: boolean;
  elevated: boolean;
  /** The latest reading arrived at most 8 seconds ago. */
  streaming: boolean;
  /** How long ago the latest reading arrived; null before the first one. */
  last_update_ms: number | null;
  /** How often the program had to start the sensor program again. */
  respawns: number;
  /** Why the program did not start the sensor program at all; empty when it did. */
  not_started?: string;
}

export function getSensorBackends(): Promise<SensorServiceStatus> {
  return invoke<SensorServiceStatus>('get_sensor_backends');
}

/** How often the overview asks. */
export const SENSOR_POLL_MS = 2000;

export interface LiveReadingsView {
  state: 'unknown' | 'streaming' | 'stopped';
  value: string;
  hint: string;
}

function isStatus(value: unknown): value is SensorServiceStatus {
  if (typeof value !== 'object' || value === null) return false;
  const s = value as Record<string, unknown>;
  return (
    typeof s.streaming === 'boolean' &&
    (s.last_update_ms === null || typeof s.last_update_ms === 'number') &&
    typeof s.respawns === 'number'
  );
}

function clockTime(at: Date): string {
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())}`;
}

function ago(ms: number): string {
  if (ms < 1000) return 'just now';
  const seconds = Math.floor(ms / 1000);
  if (seconds < 120) return `${seconds} s ago`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 120) return `${minutes} min ago`;
  return `${Math.floor(minutes / 60)} h ago`;
}

function restarts(n: number): string {
  if (n <= 0) return '';
  return n === 1
    ? ' The sensor program was restarted once.'
    : ` The sensor program was restarted ${n} times.`;
}

/** What the overview card says for a status (null: no answer yet), asked at `now`. */
export function describeLiveReadings(status: unknown, now: Date): LiveReadingsView {
  if (!isStatus(status)) {
    return { state: 'unknown', value: '—', hint: 'Checking whether the sensors report…' };
  }
  if (status.not_started) {
    return { state: 'stopped', value: 'Not started', hint: status.not_started };
  }
  if (status.last_update_ms === null) {
    return {
      state: 'stopped',
      value: 'Not streaming',
      hint: `No readings from the sensor program yet.${restarts(status.respawns)}`,
    };
  }
  const when = clockTime(new Date(now.getTime() - status.last_update_ms));
  if (status.streaming) {
    return {
      state: 'streaming',
      value: 'Streaming',
      hint: `Last update at ${when} (${ago(status.last_update_ms)}).${restarts(status.respawns)}`,
    };
  }
  return {
    state: 'stopped',
    value: 'Not streaming',
    hint: `The sensor program stopped reporting. Last update at ${when} (${ago(status.last_update_ms)}).${restarts(status.respawns)}`,
  };
}
