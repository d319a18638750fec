// The network tuning commands this page calls (replies keyed as the program sends them).

import { invoke } from '../../lib/bridge';

export interface NetoptCheck {
  id: string;
  ok: boolean;
  current: string;
  optimal: string;
  weight: number;
}

export interface NetoptScan {
  items: NetoptCheck[];
  score: number;
  active_profile: string;
  auto_game: boolean;
  can_apply: boolean;
}

export interface NetoptProfileResult {
  applied: string[];
  profile: string;
  snapshot_saved: boolean;
}

export interface RepairResult {
  actions: string[];
  reboot_required: boolean;
}

export type ProfileName = 'gaming' | 'streaming' | 'throughput' | 'default';

export function scanNetwork(): Promise<NetoptScan> {
  return invoke<NetoptScan>('netopt_scan');
}

export function applyProfile(profile: ProfileName): Promise<NetoptProfileResult> {
  return invoke<NetoptProfileResult>('netopt_apply_profile', { profile });
}

export function restoreNetworkBackup(): Promise<NetoptProfileResult> {
  return invoke<NetoptProfileResult>('netopt_restore_snapshot');
}

export function repairNetwork(doWinsock: boolean, doIpReset: boolean): Promise<RepairResult> {
  return invoke<RepairResult>('netopt_repair', { doWinsock, doIpReset });
}

export function setAutoGame(enable: boolean): Promise<null> {
  return invoke<null>('netopt_auto_game', { enable });
}
