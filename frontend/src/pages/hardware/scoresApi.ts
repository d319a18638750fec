// The commands of the game-readiness panel and the "This PC" card, and their wording.

import { invoke } from '../../lib/bridge';

/** The reply of get_hardware_scores. */
export interface GameCheck {
  can_run: boolean;
  low_fps: number;
  med_fps: number;
  high_fps: number;
  ultra_fps: number;
  user_gpu: string;
  user_cpu: string;
  user_ram_gb: string;
  user_gpu_score: number;
  user_cpu_score: number;
  matched_gpu: string | null;
  matched_cpu: string | null;
  game_name: string;
  is_laptop: boolean;
  resolution: string;
  bottleneck: string;
  recommended_preset: string;
  confidence: string;
}

/** The reply of get_system_fingerprint: fifteen texts. */
export interface SystemFingerprint {
  hwid: string;
  machine_name: string;
  os_version: string;
  cpu: string;
  ram_gb: string;
  gpu: string;
  app_version: string;
  screen_resolution: string;
  system_language: string;
  windows_edition: string;
  gaming_apps: string;
  monitor_count: string;
  disk_free_gb: string;
  disk_total_gb: string;
  antivirus: string;
}

let fingerprint: Promise<SystemFingerprint> | null = null;

/**
 * The fingerprint, asked once for the panel and the card together: it takes nine PowerShell
 * starts to answer. A failed answer is forgotten so that the next visit asks again.
 */
export function systemFingerprint(): Promise<SystemFingerprint> {
  if (!fingerprint) {
    fingerprint = invoke<SystemFingerprint>('get_system_fingerprint');
    fingerprint.catch(() => {
      fingerprint = null;
    });
  }
  return fingerprint;
}

/** Forgets the fingerprint (tests, and a fresh page). */
export function forgetFingerprint(): void {
  fingerprint = null;
}

/** The memory text as the program reads it: a decimal comma ("15,9") becomes a point. */
export function ramForCheck(text: string): string {
  return text.trim().replace(',', '.');
}

export function getHardwareScores(
  gpuName: string,
  cpuName: string,
  ramGb: string,
): Promise<GameCheck> {
  return invoke<GameCheck>('get_hardware_scores', { gpuName, cpuName, ramGb: ramForCheck(ramGb) });
}

/** How a part was scored, in words. */
export function describeMatch(matched: string | null): string {
  if (matched === null) return 'not in the list: a typical score for its kind';
  if (matched.includes('(laptop ~')) return 'laptop version, scaled';
  if (matched.includes('(gen scaled)') || matched.includes('(interpolated)')) {
    return 'estimated from similar models';
  }
  return 'found in the list';
}

const LIMITS: Record<string, string> = {
  GPU: 'the graphics adapter',
  CPU: 'the processor',
  RAM: 'the memory',
  VRAM: 'the video memory',
  Balanced: 'nothing in particular: processor and graphics are balanced',
};

export function describeBottleneck(bottleneck: string): string {
  return LIMITS[bottleneck] ?? bottleneck;
}

/** Fingerprint rows of the "This PC" card, in reading order. */
export const FINGERPRINT_ROWS: [keyof SystemFingerprint, string][] = [
  ['machine_name', 'Computer name'],
  ['os_version', 'Windows version'],
  ['windows_edition', 'Edition'],
  ['cpu', 'Processor'],
  ['gpu', 'Graphics'],
  ['ram_gb', 'Memory (GB)'],
  ['screen_resolution', 'Screen'],
  ['monitor_count', 'Monitors'],
  ['system_language', 'Language'],
  ['disk_free_gb', 'System drive free (GB)'],
  ['disk_total_gb', 'System drive size (GB)'],
  ['antivirus', 'Antivirus'],
  ['gaming_apps', 'Gaming programs'],
  ['app_version', 'Orvane Davov version'],
  ['hwid', 'Machine identifier'],
];
