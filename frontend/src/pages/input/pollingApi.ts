// The USB polling-rate and mouse measurement commands.

import { invoke } from '../../lib/bridge';

export interface PollingDevice {
  deviceId: string;
  name: string;
  kinds: string[];
  driverKey: string | null;
  reason: string;
  connected: boolean;
  supported: boolean;
  rates: number[];
  effectiveHz: number[];
  requestedHz: number | null;
  restoreAvailable: boolean;
}

export interface PollingOperation {
  state: 'applied' | 'restored';
  deviceId: string;
  requestedHz?: number;
  effectiveHz?: number;
  reconnect?: boolean;
}

export interface PollingInventory {
  driverReady: boolean;
  driverReason: string;
  devices: PollingDevice[];
  operation: PollingOperation | null;
}

export interface MousePollReading {
  moving_ms: number;
  intervals: number;
  devices: number;
}

export const pollingInventory = () => invoke<PollingInventory>('polling_inventory');
export const pollingApply = (deviceId: string, rateHz: number, recoveryConfirmed: boolean) =>
  invoke<PollingInventory>('polling_apply', { deviceId, rateHz, recoveryConfirmed });
export const pollingRestore = (deviceId: string) =>
  invoke<PollingInventory>('polling_restore', { deviceId });
export const mousePollStart = () => invoke<null>('mouse_poll_start');
export const mousePollStop = () => invoke<null>('mouse_poll_stop');
export const mousePollRead = () => invoke<MousePollReading>('mouse_poll_read');
