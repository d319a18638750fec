// The power commands of the program and what the Power section needs to show and send them.

import { invoke, type CommandName } from '../../lib/bridge';

export interface PowerPlan {
  id: string;
  name: string;
  is_active: boolean;
  cpu_min: number;
  cpu_max: number;
  boost: boolean;
  sleep_timeout: number;
}

export interface AdvancedPowerSettings {
  processor_min: number;
  processor_max: number;
  pcie_link_state: number;
  disk_timeout: number;
  display_timeout: number;
  sleep_timeout: number;
  usb_selective_suspend: boolean;
  wireless_power_mode: number;
  core_parking_min: number;
}

export interface HybridPowerSettings {
  scheduling_policy: number;
  p_core_boost: number;
  e_core_max: number;
  p_core_max: number;
  is_supported: boolean;
}

export interface StartupSettings {
  fast_startup: boolean;
  hibernate: boolean;
  hybrid_sleep: boolean;
  clear_pagefile_on_shutdown: boolean;
  numlock_on_startup: boolean;
}

export const getPowerPlans = () => invoke<PowerPlan[]>('get_power_plans');
export const setPowerPlan = (guid: string) => invoke<null>('set_power_plan', { guid });
export const createProPlan = () => invoke<string>('create_orvane_pro_plan');
export const enableUltimate = () => invoke<null>('enable_ultimate_performance');
export const getAdvanced = () => invoke<AdvancedPowerSettings>('get_advanced_power_settings');
export const getHybrid = () => invoke<HybridPowerSettings>('get_hybrid_power_settings');
export const setHybridPolicy = (policy: number) => invoke<null>('set_hybrid_policy', { policy });
export const unparkCores = () => invoke<null>('unpark_cores_command');
export const getStartup = () => invoke<StartupSettings>('get_startup_settings');

export interface Choice {
  value: number;
  label: string;
}

/** One setting of the active plan: how it is shown and where powercfg keeps it. */
export interface AdvancedField {
  key: keyof AdvancedPowerSettings;
  label: string;
  sub: string;
  set: string;
  /** percent and minutes are typed; choices are picked */
  kind: 'percent' | 'minutes' | 'choice' | 'switch';
  choices?: Choice[];
}

export const ADVANCED_FIELDS: AdvancedField[] = [
  {
    key: 'processor_min',
    label: 'Minimum processor state (%)',
    sub: 'SUB_PROCESSOR',
    set: 'PROCTHROTTLEMIN',
    kind: 'percent',
  },
  {
    key: 'processor_max',
    label: 'Maximum processor state (%)',
    sub: 'SUB_PROCESSOR',
    set: 'PROCTHROTTLEMAX',
    kind: 'percent',
  },
  {
    key: 'core_parking_min',
    label: 'Cores kept unparked, at least (%)',
    sub: 'SUB_PROCESSOR',
    set: 'CPMINCORES',
    kind: 'percent',
  },
  {
    key: 'pcie_link_state',
    label: 'PCI Express link power saving',
    sub: 'SUB_PCIEXPRESS',
    set: 'ASPM',
    kind: 'choice',
    choices: [
      { value: 0, label: 'Off' },
      { value: 1, label: 'Moderate power savings' },
      { value: 2, label: 'Maximum power savings' },
    ],
  },
  {
    key: 'wireless_power_mode',
    label: 'Wireless adapter power saving',
    sub: '19cbb8fa-5279-450e-9fac-8a3d5fedd0c1',
    set: '12bbebe6-58d6-4636-95bb-3217ef867c1a',
    kind: 'choice',
    choices: [
      { value: 0, label: 'Maximum performance' },
      { value: 1, label: 'Low power saving' },
      { value: 2, label: 'Medium power saving' },
      { value: 3, label: 'Maximum power saving' },
    ],
  },
  {
    key: 'usb_selective_suspend',
    label: 'USB selective suspend',
    sub: '2a737441-1930-4402-8d77-b2bebba308a3',
    set: '48e6b7a6-50f5-4782-a5d4-53bb8f07e226',
    kind: 'switch',
  },
  {
    key: 'display_timeout',
    label: 'Turn off the display after (minutes, 0 = never)',
    sub: 'SUB_VIDEO',
    set: 'VIDEOIDLE',
    kind: 'minutes',
  },
  {
    key: 'disk_timeout',
    label: 'Turn off hard disks after (minutes, 0 = never)',
    sub: 'SUB_DISK',
    set: 'DISKIDLE',
    kind: 'minutes',
  },
  {
    key: 'sleep_timeout',
    label: 'Sleep after (minutes, 0 = never)',
    sub: 'SUB_SLEEP',
    set: 'STANDBYIDLE',
    kind: 'minutes',
  },
];

export const SCHEDULING_POLICIES: Choice[] = [
  { value: 0, label: 'All processors' },
  { value: 1, label: 'Performance cores' },
  { value: 2, label: 'Prefer performance cores' },
  { value: 3, label: 'Efficient cores' },
  { value: 4, label: 'Prefer efficient cores' },
  { value: 5, label: 'Automatic' },
];

/** The largest number of minutes whose seconds still fit the 32-bit value powercfg takes. */
const MAX_MINUTES = Math.floor(0xffffffff / 60);

/**
 * The value to send for a field, or why the text cannot be sent. Minutes go out as seconds, the
 * unit powercfg takes; switches as 1 or 0.
 */
export function valueToSend(
  field: AdvancedField,
  input: string | number | boolean,
): { ok: true; value: number } | { ok: false; message: string } {
  if (field.kind === 'switch') return { ok: true, value: input ? 1 : 0 };
  if (field.kind === 'choice') return { ok: true, value: Number(input) };
  const text = String(input).trim();
  if (!/^\d+$/.test(text)) return { ok: false, message: 'Enter a whole number.' };
  const n = Number(text);
  if (field.kind === 'percent') {
    return n <= 100
      ? { ok: true, value: n }
      : { ok: false, message: 'Enter a percentage from 0 to 100.' };
  }
  return n <= MAX_MINUTES
    ? { ok: true, value: n * 60 }
    : { ok: false, message: `Enter at most ${MAX_MINUTES} minutes.` };
}

export function setAdvanced(field: AdvancedField, value: number): Promise<null> {
  return invoke<null>('set_advanced_power_setting', { sub: field.sub, set: field.set, value });
}

/** The five start-up switches and their commands. */
export const STARTUP_SWITCHES: {
  key: keyof StartupSettings;
  label: string;
  command: CommandName;
}[] = [
  { key: 'fast_startup', label: 'Fast start-up', command: 'set_fast_startup' },
  { key: 'hibernate', label: 'Hibernation', command: 'set_hibernate' },
  { key: 'hybrid_sleep', label: 'Hybrid sleep', command: 'set_hybrid_sleep' },
  {
    key: 'clear_pagefile_on_shutdown',
    label: 'Clear the page file at shutdown',
    command: 'set_clear_pagefile_on_shutdown',
  },
  { key: 'numlock_on_startup', label: 'NumLock on at sign-in', command: 'set_numlock_on_startup' },
];

export function setStartup(command: CommandName, enabled: boolean): Promise<null> {
  return invoke<null>(command, { enabled });
}

/** "Never" for 0, else minutes. */
export function minutesText(minutes: number): string {
  return minutes === 0 ? 'Never' : `${minutes} min`;
}
