import { describe, expect, it } from 'vitest';
import { describeLiveReadings, type SensorServiceStatus } from './sensors';

const base: SensorServiceStatus = {
  ring0: '',
  ring0_active: false,
  nvml_active: false,
  elevated: false,
  streaming: false,
  last_update_ms: null,
  respawns: 0,
};
const now = new Date(2026, 0, 5, 14, 3, 21, 500);

describe('describeLiveReadings', () => {
  it.each([
    ['no answer yet', null, 'unknown', '—', 'Checking whether the sensors report…'],
    ['a reply of another shape', ['x'], 'unknown', '—', 'Checking whether the sensors report…'],
    [
      'no reading yet',
      base,
      'stopped',
      'Not streaming',
      'No readings from the sensor program yet.',
    ],
    [
      'no reading after restarts',
      { ...base, respawns: 3 },
      'stopped',
      'Not streaming',
      'No readings from the sensor program yet. The sensor program was restarted 3 times.',
    ],
    [
      'a fresh reading',
      { ...base, streaming: true, last_update_ms: 1500 },
      'streaming',
      'Streaming',
      'Last update at 14:03:20 (1 s ago).',
    ],
    [
      'a reading under a second old, after one restart',
      { ...base, streaming: true, last_update_ms: 400, respawns: 1 },
      'streaming',
      'Streaming',
      'Last update at 14:03:21 (just now). The sensor program was restarted once.',
    ],
    [
      'a stale reading',
      { ...base, streaming: false, last_update_ms: 8001 },
      'stopped',
      'Not streaming',
      'The sensor program stopped reporting. Last update at 14:03:13 (8 s ago).',
    ],
    [
      'a reading of long ago',
      { ...base, streaming: false, last_update_ms: 3 * 3600 * 1000 },
      'stopped',
      'Not streaming',
      'The sensor program stopped reporting. Last update at 11:03:21 (3 h ago).',
    ],
    [
      'not started, with the reason',
      { ...base, not_started: 'Install Orvane Davov in a folder only administrators can change.' },
      'stopped',
      'Not started',
      'Install Orvane Davov in a folder only administrators can change.',
    ],
  ])('%s', (_name, status, state, value, hint) => {
    expect(describeLiveReadings(status, now)).toEqual({ state, value, hint });
  });
});
