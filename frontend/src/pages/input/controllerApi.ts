// The game-controller commands.

import { invoke } from '../../lib/bridge';

export interface StickProfile {
  center: [number, number];
  deadzone: number;
  outer: number;
  sensitivity: number;
  exponent: number;
  invertY: boolean;
}

export interface Profile {
  id: string;
  name: string;
  left: StickProfile;
  right: StickProfile;
  buttons: number[];
}

export interface ControllerState {
  slot: number;
  packet: number;
  left: [number, number];
  right: [number, number];
  triggers: [number, number];
  buttons: number;
  kind: 'xinput' | 'ps4' | 'ps5';
  name: string;
  bluetooth: boolean;
}

export interface ControllerStatus {
  running: boolean;
  slot: number | null;
  device: number | null;
  error: string | null;
  profile: Profile | null;
}

export interface ControllerSnapshot {
  raw: ControllerState;
  left: [number, number];
  right: [number, number];
  mappedButtons: boolean[];
  output: ControllerStatus;
}

export interface ControllerEnvironment {
  vjoyInstalled: boolean;
  output: ControllerStatus;
}

export interface CenterCalibration {
  center: [number, number];
  deadzone: number;
  peakJitter: number;
  samples: number;
}

export interface StickCalibration {
  left: CenterCalibration;
  right: CenterCalibration;
}

export const controllerList = () => invoke<ControllerState[]>('controller_list');
export const controllerSnapshot = (slot: number, profile: Profile) =>
  invoke<ControllerSnapshot>('controller_snapshot', { slot, profile });
export const controllerEnvironment = () => invoke<ControllerEnvironment>('controller_environment');
export const controllerStart = (slot: number, device: number, profile: Profile) =>
  invoke<ControllerStatus>('controller_start', { slot, device, profile });
export const controllerStop = () => invoke<ControllerStatus>('controller_stop');
export const controllerCalibrate = (slot: number) =>
  invoke<StickCalibration>('controller_calibrate', { slot });
export const controllerProfiles = () => invoke<Profile[]>('controller_profiles');
export const controllerSaveProfile = (profile: Profile) =>
  invoke<null>('controller_save_profile', { profile });
