// The network test commands of the Tests tab and its two server settings, which live in the
// pages' store "network.json" where the program reads them when a test starts.

import { invoke, listen, shell, type Unlisten } from '../../lib/bridge';

export const SETTINGS_STORE = 'network.json';
export const SPEED_ORIGIN_KEY = 'speedTestOrigin';
export const BLOAT_SERVER_KEY = 'bloatServer';

export interface SpeedTestResult {
  download_mbps: number;
  upload_mbps: number;
  status: string;
}

export interface SpeedProgress {
  current_mbps: number;
  stage: 'download' | 'upload';
  progress: number;
}

export interface BloatTest {
  idle_ms: number;
  loaded_ms: number;
  delta_ms: number;
  bloat: boolean;
  down_rate_bps: number;
  suggested_cap_kbps: number | null;
}

export interface MtuProbe {
  max_payload: number;
  max_mtu: number;
  current_mtu: number;
  suggestion: 'lower' | 'fine';
  iface: string;
  probe_token: string;
}

export interface ResidueAudit {
  lsp_outside_system: string[];
  proxy_enabled: boolean;
  proxy_server: string;
}

/** How long a probe authorises a change, as the program counts it. */
export const PROBE_LIFETIME_S = 120;

/**
 * The program accepts only "https://host" or "https://host:port" (a trailing "/" aside): no
 * user, path, query or fragment. Gives the origin, or null.
 */
export function httpsOrigin(text: string): string | null {
  const trimmed = text.trim();
  if (!/^https:\/\//i.test(trimmed)) return null;
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return null;
  }
  if (url.protocol !== 'https:' || !url.hostname || url.username || url.password) return null;
  if (url.pathname !== '/' || url.search || url.hash || /[?#]/.test(trimmed)) return null;
  return url.origin;
}

export async function loadServer(key: string): Promise<string> {
  const value = await shell<unknown>('store:get', { path: SETTINGS_STORE, key });
  return typeof value === 'string' ? value : '';
}

export function saveServer(key: string, origin: string): Promise<null> {
  return shell<null>('store:set', { path: SETTINGS_STORE, key, value: origin });
}

export const runSpeedTest = () => invoke<SpeedTestResult>('run_speed_test');
export const onSpeedProgress = (handler: (p: SpeedProgress) => void): Promise<Unlisten> =>
  listen<SpeedProgress>('speed-progress', handler);
export const runBloatTest = () => invoke<BloatTest>('netopt_bloat_test');
export const listInterfaces = () => invoke<[string, number][]>('netopt_interfaces');
export const probeMtu = () => invoke<MtuProbe>('netopt_mtu_probe');
export const setMtu = (iface: string, mtu: number, probeToken: string) =>
  invoke<null>('netopt_set_mtu', { iface, mtu, probeToken });
export const auditResidue = () => invoke<ResidueAudit>('netopt_residue_audit');
