// The commands of the Adapters and Wi-Fi tabs (replies keyed as the program sends them), the DNS
// presets and the address rule the program applies to a custom pair.

import { invoke } from '../../lib/bridge';

export interface PhysicalAdapter {
  name: string;
  description: string;
  if_index: number;
  kind: 'ethernet' | 'wifi';
  enabled: boolean;
  connected: boolean;
  link_mbps: number;
  gateway: string;
  carries_internet: boolean;
}

export interface NetworkAdapterInfo {
  name: string;
  adapter_type: string;
  status: string;
  ip: string;
  subnet_mask: string;
  dns_servers: string[];
  gateway: string;
  dhcp_enabled: boolean;
  speed: number;
  signal: number;
}

export interface ActionResult {
  success: boolean;
  message: string;
  needs_reboot: boolean;
}

export interface WifiLink {
  interface: string;
  ssid: string;
  bssid: string;
  band: string;
  channel: number;
  radio: string;
  signal: number;
  rssi: number | null;
  rx_mbps: number;
  tx_mbps: number;
  connected: boolean;
}

export interface BandSummary {
  band: string;
  connected: boolean;
  best_signal: number | null;
  best_channel: number | null;
  same_ssid_count: number;
  networks_visible: number;
}

export interface WifiBands {
  has_wifi: boolean;
  service_stopped: boolean;
  location_blocked: boolean;
  link: WifiLink | null;
  bands: BandSummary[];
}

export interface WifiStability {
  band: string;
  ssid: string;
  channel: number;
  gateway: string;
  sent: number;
  received: number;
  avg_ms: number;
  min_ms: number;
  max_ms: number;
  jitter_ms: number;
  loss_pct: number;
  signal_min: number;
  signal_max: number;
  signal_avg: number;
  roamed: boolean;
  dropped: boolean;
  wired_same_gateway: boolean;
  duration_s: number;
}

/** The reply that asks for the user's word before the internet connection goes. */
export const CONFIRM_DISCONNECT = 'CONFIRM_DISCONNECT';

export interface DnsPreset {
  id: string;
  title: string;
  primary: string;
  secondary: string;
}

/** The program picks the preset by the primary address alone. */
export const DNS_PRESETS: DnsPreset[] = [
  { id: 'dns_google', title: 'Google', primary: '8.8.8.8', secondary: '8.8.4.4' },
  { id: 'dns_cloudflare', title: 'Cloudflare', primary: '1.1.1.1', secondary: '1.0.0.1' },
  { id: 'dns_opendns', title: 'OpenDNS', primary: '208.67.222.222', secondary: '208.67.220.220' },
  { id: 'dns_nextdns', title: 'NextDNS', primary: '45.90.28.0', secondary: '45.90.30.0' },
];

export const DNS_IDS = [...DNS_PRESETS.map((p) => p.id), 'dns_custom'];

/** The active preset id from the optimisation status, or null when none is recorded. */
export function activeDnsPreset(status: Record<string, boolean>): string | null {
  return DNS_IDS.find((id) => status[id] === true) ?? null;
}

function isIpv4(text: string): boolean {
  const parts = text.split('.');
  return (
    parts.length === 4 && parts.every((p) => /^(0|[1-9][0-9]{0,2})$/.test(p) && Number(p) <= 255)
  );
}

function isIpv6(text: string): boolean {
  if (text.length < 2 || text.length > 45) return false;
  const halves = text.split('::');
  if (halves.length > 2) return false;
  const groups = (half: string): string[] | null => (half === '' ? [] : half.split(':'));
  const sides = halves.map(groups);
  if (sides.some((s) => s === null)) return false;
  const all = sides.flat() as string[];
  let count = 0;
  for (let i = 0; i < all.length; i++) {
    const g = all[i];
    const last = i === all.length - 1;
    if (last && g.includes('.')) {
      if (!isIpv4(g)) return false;
      count += 2;
    } else if (/^[0-9a-fA-F]{1,4}$/.test(g)) {
      count += 1;
    } else {
      return false;
    }
  }
  return halves.length === 2 ? count <= 7 : count === 8;
}

/** IPv4 dotted decimal or IPv6 in standard form; no blanks, zone or prefix: the program's rule. */
export function isIpAddress(text: string): boolean {
  return isIpv4(text) || isIpv6(text);
}

export const listPhysicalAdapters = () => invoke<PhysicalAdapter[]>('get_physical_adapters');
export const setAdapterEnabled = (ifIndex: number, enabled: boolean, confirmDisconnect: boolean) =>
  invoke<PhysicalAdapter[]>('set_adapter_enabled', { ifIndex, enabled, confirmDisconnect });
export const listAdapterConfigs = () => invoke<NetworkAdapterInfo[]>('get_network_adapters');
export const applyDns = (primary: string, secondary: string) =>
  invoke<ActionResult>('apply_dns', { primary, secondary });
export const optimizationStatus = () => invoke<Record<string, boolean>>('get_optimizations_status');
export const getWifiBands = () => invoke<WifiBands>('get_wifi_bands');
export const openLocationSettings = () => invoke<null>('open_location_settings');
export const runWifiStabilityTest = () => invoke<WifiStability>('run_wifi_stability_test');
