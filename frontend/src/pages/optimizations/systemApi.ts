// The program commands of the status scan, gaming mode, realtime boost, quick repairs, reset and
// system actions.

import { invoke } from '../../lib/bridge';
import type { StatusMessage } from './api';

/** Whether each optimisation, smart-mode tweak and listed service is in effect, by id. */
export function getOptimizationsStatus(): Promise<Record<string, boolean>> {
  return invoke<Record<string, boolean>>('get_optimizations_status');
}

export function setGamingMode(enable: boolean): Promise<null> {
  return invoke<null>('set_gaming_mode', { enable });
}

/** The message lists what was applied, separated by " | ". */
export function realtimeBoostEnable(): Promise<StatusMessage> {
  return invoke<StatusMessage>('realtime_boost_enable');
}

export function realtimeBoostDisable(): Promise<StatusMessage> {
  return invoke<StatusMessage>('realtime_boost_disable');
}

export function networkFix(): Promise<StatusMessage> {
  return invoke<StatusMessage>('network_fix_command');
}

export function clearRam(): Promise<StatusMessage> {
  return invoke<StatusMessage>('clear_ram_command');
}

export function resetAllOptimizations(): Promise<null> {
  return invoke<null>('reset_all_optimizations');
}

export interface TrimStatus {
  trim_enabled: boolean;
  has_ssd: boolean;
}

export function getTrimStatus(): Promise<TrimStatus> {
  return invoke<TrimStatus>('get_trim_status');
}

export type SystemAction =
  | 'restart_system'
  | 'shutdown_system'
  | 'restart_to_bios'
  | 'restart_safe_mode'
  | 'open_startup_impact'
  | 'open_service_manager'
  | 'open_network_settings';

export function runSystemAction(action: SystemAction): Promise<null> {
  return invoke<null>(action);
}
