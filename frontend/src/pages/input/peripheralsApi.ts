// The peripheral inventory, the tweak catalogue and the four tweak groups.

import { invoke } from '../../lib/bridge';

export interface PeripheralDevice {
  kind: 'mouse' | 'keyboard' | 'controller' | 'audio';
  name: string;
  manufacturer: string;
  vid: string;
  pid: string;
  connection: string;
  connected: boolean;
  battery_percent: number;
  is_wireless: boolean;
}

export interface PeripheralGroups {
  mouse: PeripheralDevice[];
  keyboard: PeripheralDevice[];
  controller: PeripheralDevice[];
  audio: PeripheralDevice[];
}

// The 33 tweak flags by id, then the current values, the group flags and the counts.
export type TweakStates = Record<string, boolean | number> & {
  mouse_sensitivity_val: number;
  mouse_queue_val: number;
  keyboard_delay_val: number;
  keyboard_speed_val: number;
  keyboard_queue_val: number;
  mouse_optimized: boolean;
  keyboard_optimized: boolean;
  controller_optimized: boolean;
  system_optimized: boolean;
  active_count: number;
  total_count: number;
};

export type GroupCommand =
  | 'set_mouse_optimization'
  | 'set_keyboard_optimization'
  | 'set_controller_optimization'
  | 'set_latency_optimization';

export const getPeripheralsDevices = () => invoke<PeripheralGroups>('get_peripherals_devices');
export const getPeripheralsStatus = () => invoke<TweakStates>('get_peripherals_status');
export const setPeripheralTweak = (tweak: string, enable: boolean) =>
  invoke<string>('set_peripheral_tweak', { tweak, enable });
export const setTweakGroup = (command: GroupCommand, enable: boolean) =>
  invoke<string>(command, { enable });
