// The performance overlay's record and the plain words of its frame status.

export interface OverlayMetrics {
  cpuUsage: number | null;
  cpuTemperature: number | null;
  cpuFrequencyMhz: number | null;
  cpuPowerW: number | null;
  ramUsedBytes: number;
  ramTotalBytes: number;
  gpuName: string | null;
  gpuUsage: number | null;
  gpuTemperature: number | null;
  gpuPowerW: number | null;
  gpuUsedBytes: number | null;
  gpuTotalBytes: number | null;
}

export interface FrameStats {
  fps: number | null;
  frameTimeMs: number | null;
  presentToDisplayMs: number | null;
  pcLatencyMs: number | null;
  gpuBusyMs: number | null;
  frameTimesMs: (number | null)[];
  sampleCount: number;
}

export interface OverlaySnapshot {
  version: number;
  sampledAt: number;
  hardware: OverlayMetrics;
  target: { pid: number; name: string } | null;
  frameStatus: string;
  frames: FrameStats;
  pingTarget: string;
  pingMs: number | null;
  pingSampledAt: number | null;
}

export const OVERLAY_EVENT = 'performance-overlay:update';
export const OVERLAY_COMMAND = 'performance_overlay_snapshot';

const STATUS_WORDS: Record<string, string> = {
  waiting_for_app: 'Waiting for a game in the foreground',
  collecting: 'Starting frame capture',
  waiting_for_frames: 'Waiting for frames',
  ready: 'Measuring frames',
  ready_basic: 'Measuring frames (basic timing)',
  capture_unavailable: 'Frame capture is not available for this application',
  missing_backend: 'Frame capture tool not found',
  backend_hash_mismatch: 'Frame capture tool is not the expected build',
  backend_verification_failed: 'Frame capture tool could not be checked',
};

export function statusWords(status: string): string {
  return STATUS_WORDS[status] ?? status;
}

const GIB = 1024 ** 3;

export function gib(bytes: number): string {
  return (bytes / GIB).toFixed(1);
}

export function fixed(value: number | null, digits = 0): string | null {
  return value === null || !Number.isFinite(value) ? null : value.toFixed(digits);
}

/** SVG polyline points of the frame times, newest on the right, scaled to the largest time. */
export function graphPoints(times: (number | null)[], width: number, height: number): string {
  const values = times.filter((t): t is number => t !== null && Number.isFinite(t));
  if (values.length < 2) return '';
  const top = Math.max(...values, 1);
  const step = width / (values.length - 1);
  return values
    .map((t, i) => `${(i * step).toFixed(1)},${(height - (t / top) * height).toFixed(1)}`)
    .join(' ');
}

/** The figures that are known, joined with " · "; "–" when none is. */
export function joinKnown(parts: (string | null)[]): string {
  const known = parts.filter((p): p is string => p !== null);
  return known.length ? known.join(' · ') : '–';
}

export function cpuLine(hw: OverlayMetrics): string {
  const usage = fixed(hw.cpuUsage);
  const temp = fixed(hw.cpuTemperature);
  const mhz = fixed(hw.cpuFrequencyMhz);
  const watts = fixed(hw.cpuPowerW);
  return joinKnown([
    usage && `${usage} %`,
    temp && `${temp} °C`,
    mhz && `${mhz} MHz`,
    watts && `${watts} W`,
  ]);
}

export function gpuLine(hw: OverlayMetrics): string {
  const usage = fixed(hw.gpuUsage);
  const temp = fixed(hw.gpuTemperature);
  const watts = fixed(hw.gpuPowerW);
  const memory =
    hw.gpuUsedBytes !== null && hw.gpuTotalBytes !== null
      ? `${gib(hw.gpuUsedBytes)} / ${gib(hw.gpuTotalBytes)} GB`
      : null;
  return joinKnown([usage && `${usage} %`, temp && `${temp} °C`, watts && `${watts} W`, memory]);
}
