// Words for the polling page: driver readiness, reasons, rates and the measured report rate.

import type { MousePollReading, PollingInventory } from './pollingApi';

export const APPLY_LIMIT_SECONDS = 35;
export const READ_PERIOD_MS = 500;

export function driverText(
  inventory: Pick<PollingInventory, 'driverReady' | 'driverReason'>,
): string {
  if (inventory.driverReady) return 'The polling driver is installed and verified.';
  if (inventory.driverReason === 'driver_untrusted')
    return 'The polling driver on this system is not the verified build, so rates cannot be changed.';
  return 'The polling driver is not installed, so rates cannot be changed.';
}

const REASONS: Record<string, string> = {
  not_direct_usb_hid: 'Part of a composite device; its rate cannot be set on its own.',
  software_key_unavailable: 'The device has no settings key for its rate.',
  software_key_shared: 'Its settings key is shared with another device.',
  shared_input_device: 'One device carries several kinds of input.',
  topology_unavailable: 'Its USB port could not be read.',
  not_full_speed: 'Only full-speed USB devices can be changed.',
  no_interrupt_input: 'The device has no input endpoint to change.',
  recovery_only: 'Not found now; its saved settings can be restored.',
};

export function reasonText(reason: string): string {
  if (reason === '') return 'Can be changed';
  return REASONS[reason] ?? reason;
}

export function ratesText(rates: number[]): string {
  return rates.length === 0 ? '–' : rates.map((r) => `${r} Hz`).join(', ');
}

export function kindsText(kinds: string[]): string {
  return kinds.join(', ');
}

/** The report rate between two readings: intervals per second of movement, or nothing. */
export function measuredRate(
  previous: MousePollReading | null,
  next: MousePollReading,
): number | null {
  const intervals = next.intervals - (previous?.intervals ?? 0);
  const ms = next.moving_ms - (previous?.moving_ms ?? 0);
  if (intervals <= 0 || ms <= 0) return null;
  return (intervals * 1000) / ms;
}

/** The overall rate of a reading. */
export function averageRate(reading: MousePollReading): number | null {
  return measuredRate(null, reading);
}
