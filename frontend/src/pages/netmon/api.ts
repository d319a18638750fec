// The network monitor's commands (replies keyed as the program sends them).

import { invoke } from '../../lib/bridge';

export interface Policy {
  priority: number;
  recv_limit: number;
  send_limit: number;
  recv_delay: number;
  send_delay: number;
  blocked: boolean;
  skipped: boolean;
  pinned: boolean;
}

export interface DevicePolicy {
  recv_limit: number;
  send_limit: number;
}

export interface ProcessUsage {
  identity: string;
  active: boolean;
  pid: number;
  name: string;
  path: string;
  recv_total: number;
  send_total: number;
  recv_today: number;
  send_today: number;
  policy: Policy;
  /** A run counted here ran as another account (a service, another user): the rule is not applied to it. */
  other_account: boolean;
}

export interface NetmonStatus {
  running: boolean;
  paused: boolean;
  error: string | null;
  mode: string;
  etw_active: boolean;
  totals: [number, number];
  today: [number, number];
  stats: {
    captured: number;
    reinjected: number;
    blocked_drops: number;
    unknown_flow: number;
    send_fail: number;
  };
  shaper: { queued: number; queued_bytes: number; shaped_drops: number; high_active: boolean };
  processes: ProcessUsage[];
  policies: Record<string, Policy>;
  device: DevicePolicy;
  exclude_lan: boolean;
}

export interface DailyUsage {
  date: string;
  recv: number;
  send: number;
}

export interface UsageRange {
  path: string;
  name: string;
  days: DailyUsage[];
  total: number;
}

export interface UsageHistory {
  dates: string[];
  apps: UsageRange[];
}

export interface ConnectionRow {
  proto: string;
  local: string;
  remote: string;
  state: string;
  pid: number;
  name: string;
}

export const getStatus = () => invoke<NetmonStatus>('netmon_status');
export const getUsageRange = (days: number) =>
  invoke<UsageHistory>('netmon_get_usage_range', { days });
export const getConnections = () => invoke<ConnectionRow[]>('netmon_connections');
export const setPolicy = (path: string, policy: Policy) =>
  invoke<null>('netmon_set_policy', { path, policy });
export const setBlocked = (path: string, blocked: boolean) =>
  invoke<null>('netmon_set_blocked', { path, blocked });
export const resetUsage = () => invoke<null>('netmon_reset_usage');
export const setExcludeLan = (exclude: boolean) =>
  invoke<null>('netmon_set_exclude_lan', { exclude });
export const setDeviceLimits = (recvLimit: number, sendLimit: number) =>
  invoke<null>('netmon_set_device_limits', { recvLimit, sendLimit });
export const startMonitor = () => invoke<NetmonStatus>('netmon_start');
export const stopMonitor = () => invoke<NetmonStatus>('netmon_stop');
export const reconcileMonitor = () => invoke<NetmonStatus>('netmon_reconcile');
