// What the machine answers about its mice and game pads, for the tests of the input pages.
import type { ControllerState, ControllerStatus } from './controllerApi';
import type { PollingDevice } from './pollingApi';

/** A mouse whose rate the driver can set, with what is not given as a plain one has it. */
export function pollingDevice(over: Partial<PollingDevice> = {}): PollingDevice {
  return {
    deviceId: 'USB\\VID_046D&PID_C077\\5&1',
    name: 'Gaming Mouse',
    kinds: ['mouse'],
    driverKey: '{745a17a0-74d3-11d0-b6fe-00a0c90f57da}\\0003',
    reason: '',
    connected: true,
    supported: true,
    rates: [125, 250, 500, 1000],
    effectiveHz: [125],
    requestedHz: null,
    restoreAvailable: false,
    ...over,
  };
}

/** A pad at rest in the first slot. */
export function padState(over: Partial<ControllerState> = {}): ControllerState {
  return {
    slot: 0,
    packet: 1,
    left: [0, 0],
    right: [0, 0],
    triggers: [0, 0],
    buttons: 0,
    kind: 'xinput',
    name: 'Xbox / XInput',
    bluetooth: false,
    ...over,
  };
}

/** The virtual pad's output while it is not running. */
export const IDLE_OUTPUT: ControllerStatus = {
  running: false,
  slot: null,
  device: null,
  error: null,
  profile: null,
};
