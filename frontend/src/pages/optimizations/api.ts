// The program commands this page calls.

import type { Reply } from '../../components/actions.svelte';
import { invoke } from '../../lib/bridge';
import type { Category } from './catalogue';

export interface StatusMessage {
  success: boolean;
  message: string;
}

/** A command's own success or failure as the kit's reply; `after` is added to a success. */
export function replyOf(result: StatusMessage, after = ''): Reply {
  return { ok: result.success, text: result.message + (result.success ? after : '') };
}

/** Applies (active) or reverts one optimisation; rejects with the program's reason. */
export function applyOptimization(
  category: Category,
  id: string,
  active: boolean,
): Promise<StatusMessage> {
  return invoke<StatusMessage>('apply_optimization', { category, id, active });
}

/** Both sizes: a fixed page file; no sizes: Windows manages it. */
export function setPagefileSize(sizes: { minMb: number; maxMb: number } | null): Promise<null> {
  return invoke<null>('set_pagefile_size', sizes ? { minMb: sizes.minMb, maxMb: sizes.maxMb } : {});
}

export interface ActionResult {
  success: boolean;
  message: string;
  needs_reboot: boolean;
}

/** Applies one smart-mode tweak. */
export function applySmartTweak(tweakId: string): Promise<ActionResult> {
  return invoke<ActionResult>('apply_smart_tweak', { tweakId });
}

/** Records a smart-mode tweak as on or off (undoing only the HPET and NVIDIA tweaks). */
export function setSmartTweakState(tweakId: string, active: boolean): Promise<null> {
  return invoke<null>('set_smart_tweak_state', { tweakId, active });
}

export type ServiceAction = 'start' | 'stop' | 'enable' | 'disable';

/** Starts, stops, enables or disables one Windows service. */
export function manageService(
  serviceId: string,
  action: ServiceAction,
  startupType?: 'Automatic' | 'Manual',
): Promise<ActionResult> {
  return invoke<ActionResult>(
    'manage_service',
    startupType ? { serviceId, action, startupType } : { serviceId, action },
  );
}

/** Empties the DNS resolver cache. */
export function flushDns(): Promise<ActionResult> {
  return invoke<ActionResult>('flush_dns', {});
}
