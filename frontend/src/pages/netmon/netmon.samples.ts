// What the monitor answers about its state, for the tests of the network monitor page.
import type { NetmonStatus } from './api';

/** A stopped monitor that has counted some traffic, with no processes or rules. */
export function netmonStatus(over: Partial<NetmonStatus> = {}): NetmonStatus {
  return {
    running: false,
    paused: false,
    error: null,
    mode: 'table',
    etw_active: false,
    totals: [3000, 1000],
    today: [2048, 0],
    stats: { captured: 0, reinjected: 0, blocked_drops: 0, unknown_flow: 0, send_fail: 0 },
    shaper: { queued: 0, queued_bytes: 0, shaped_drops: 0, high_active: false },
    processes: [],
    policies: {},
    device: { recv_limit: 0, send_limit: 0 },
    exclude_lan: false,
    ...over,
  };
}
