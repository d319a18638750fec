// The program commands this page calls.

import { invoke } from '../../lib/bridge';

/** The reply of get_cpu_topology (keys as the program sends them). */
export interface CpuTopology {
  e_cores: number;
  has_hybrid: boolean;
  method: string;
  p_cores: number;
  /** One entry per logical processor: its index followed by P, E or ?, e.g. "0P", "16E", "3?". */
  per_logical_processor: string[];
  total_logical_processors: number;
}

export function getCpuTopology(): Promise<CpuTopology> {
  return invoke<CpuTopology>('get_cpu_topology');
}

/** Whether NVIDIA's management library (NVML) is present and starts. */
export function checkGpuAvailable(): Promise<boolean> {
  return invoke<boolean>('check_gpu_available');
}
