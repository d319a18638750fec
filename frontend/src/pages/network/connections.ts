// The ping test and the connections inventory of the Connections tab: the two commands, the
// host rule the program applies, and the texts the tab shows for the replies.

import { invoke } from '../../lib/bridge';

export interface PingResult {
  host: string;
  time: number;
  status: 'success' | 'timeout' | 'error';
}

export interface NetAdapterInfo {
  name: string;
  description: string;
  kind: 'ethernet' | 'wifi' | 'other';
  connected: boolean;
  rx_bps: number;
  tx_bps: number;
  wifi_standard: string | null;
}

export interface UsbCtlInfo {
  name: string;
  kind: 'usb1' | 'usb2' | 'usb3' | 'usb4' | 'unknown';
  version: string | null;
}

export interface UsbDevInfo {
  name: string;
  class: string;
  port: number | null;
  hub: number | null;
}

export interface PcieDevInfo {
  name: string;
  class: string;
  current_gen: number | null;
  current_width: number | null;
  max_gen: number | null;
  max_width: number | null;
}

export interface DisplayConnInfo {
  name: string;
  connection: string;
  active: boolean;
}

/** A null section is a probe that could not read; an empty one found nothing. */
export interface ConnectionsInfo {
  network: NetAdapterInfo[] | null;
  usb_controllers: UsbCtlInfo[] | null;
  usb_devices: UsbDevInfo[] | null;
  pcie: PcieDevInfo[] | null;
  displays: DisplayConnInfo[] | null;
}

export function pingHost(host: string): Promise<PingResult> {
  return invoke<PingResult>('execute_ping_test', { host });
}

export function readConnections(): Promise<ConnectionsInfo> {
  return invoke<ConnectionsInfo>('get_connections_info');
}

/** The program pings only host names and addresses: ASCII letters, digits, ".", "-" and ":", not starting with "-". */
export function isPingableHost(host: string): boolean {
  return /^[A-Za-z0-9.:-]+$/.test(host) && !host.startsWith('-');
}

export function pingText(result: PingResult): string {
  if (result.status === 'success') return `${result.time} ms`;
  if (result.status === 'timeout') return 'No answer within 1 second (timed out).';
  return 'The ping could not be run or its answer could not be read. Check the host name and try again.';
}

/** 1000000000 → "1 Gbit/s", 866700000 → "866.7 Mbit/s". */
export function linkSpeed(bps: number): string {
  if (bps >= 1e9) return `${trimmed(bps / 1e9)} Gbit/s`;
  if (bps >= 1e6) return `${trimmed(bps / 1e6)} Mbit/s`;
  if (bps >= 1e3) return `${trimmed(bps / 1e3)} kbit/s`;
  return `${bps} bit/s`;
}

function trimmed(value: number): string {
  return String(Math.round(value * 10) / 10);
}

export const ADAPTER_KINDS: Record<NetAdapterInfo['kind'], string> = {
  ethernet: 'Ethernet',
  wifi: 'Wi-Fi',
  other: 'Other',
};

export const CONTROLLER_KINDS: Record<UsbCtlInfo['kind'], string> = {
  usb1: 'USB 1.x',
  usb2: 'USB 2.0',
  usb3: 'USB 3.x',
  usb4: 'USB4',
  unknown: 'Unknown',
};

export const CONNECTORS: Record<string, string> = {
  vga: 'VGA',
  analog_tv: 'Analogue TV',
  dvi: 'DVI',
  hdmi: 'HDMI',
  internal: 'Built-in',
  displayport: 'DisplayPort',
  displayport_embedded: 'Embedded DisplayPort',
  miracast: 'Miracast',
  indirect: 'Indirect (virtual)',
  other: 'Other',
  unknown: 'Unknown',
};

/** "Gen 3 of 4, x8 of x16"; the parts the device does not report are left out. */
export function pcieLink(device: PcieDevInfo): string {
  const part = (show: (value: number) => string, current: number | null, max: number | null) => {
    if (current !== null && max !== null)
      return `${show(current)} of ${show(max).replace(/^Gen /, '')}`;
    if (current !== null) return show(current);
    if (max !== null) return `up to ${show(max)}`;
    return null;
  };
  return [
    part((n) => `Gen ${n}`, device.current_gen, device.max_gen),
    part((n) => `x${n}`, device.current_width, device.max_width),
  ]
    .filter((text): text is string => text !== null)
    .join(', ');
}

/** A link running below what the device and slot allow. */
export function pcieBelowMax(device: PcieDevInfo): boolean {
  const below = (current: number | null, max: number | null) =>
    current !== null && max !== null && current < max;
  return below(device.current_gen, device.max_gen) || below(device.current_width, device.max_width);
}

export interface HubGroup {
  hub: number | null;
  devices: UsbDevInfo[];
}

/** Devices grouped by hub (unknown hub last), each group ordered by port (unknown port last). */
export function groupByHub(devices: UsbDevInfo[]): HubGroup[] {
  const last = Number.MAX_SAFE_INTEGER;
  const sorted = [...devices].sort(
    (a, b) => (a.hub ?? last) - (b.hub ?? last) || (a.port ?? last) - (b.port ?? last),
  );
  const groups: HubGroup[] = [];
  for (const device of sorted) {
    const group = groups.at(-1);
    if (group && group.hub === device.hub) group.devices.push(device);
    else groups.push({ hub: device.hub, devices: [device] });
  }
  return groups;
}
