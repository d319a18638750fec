// The live statistics commands of the hardware page and their replies (keys as the program sends
// them).

import { invoke } from '../../lib/bridge';

// The sensor program's state is the overview's too: one reply type, one call.
export { getSensorBackends, type SensorServiceStatus } from '../../lib/sensors';

export interface CpuStats {
  usage: number;
  temperature: number;
  /** GHz. */
  frequency: number;
  cores: number;
  brand: string;
  physical_cores: number;
  threads: number;
  core_temps: (number | null)[];
  core_usages: (number | null)[];
  /** GHz per logical processor. */
  core_frequencies: (number | null)[];
  parked_cores: boolean[];
  voltage: number;
  soc_voltage: number;
  package_power: number;
  core_power: number;
  vrm_temp: number;
  has_hybrid: boolean;
  p_core_count: number;
  e_core_count: number;
  core_types: string[];
}

export interface MemoryStats {
  /** GiB. */
  used: number;
  /** GiB. */
  total: number;
  percentage: number;
  /** MHz. */
  frequency: number;
  type: string;
}

export interface ProcessInfo {
  pid: number;
  name: string;
  /** Percent of one processor. */
  cpu_usage: number;
  /** MiB. */
  memory: number;
}

export interface DiskInfo {
  id: string;
  name: string;
  disk_type: string;
  /** Decimal GB. */
  total_space: number;
  used_space: number;
  temperature: number;
  health: number | null;
  health_status: string;
  /** MiB/s. */
  read_speed: number;
  write_speed: number;
}

export interface RamSlot {
  slot: string;
  capacity_gb: number;
  speed_mhz: number;
  manufacturer: string;
  part_number: string;
  rank: string;
}

export interface MotherboardInfo {
  name: string;
  manufacturer: string;
  model: string;
  chipset: string;
  bios_version: string;
  bios_vendor: string;
  bios_date: string;
  serial_number: string;
  cpu_socket: string;
  temperature: number;
  chipset_temp: number;
  vrm_temp: number;
  power_consumption: number;
  voltages: Record<string, number | null>;
  fan_speeds: Record<string, number>;
  all_temps: Record<string, number | null>;
  ram_slots: RamSlot[];
  tpm_version: string;
  tpm_enabled: boolean;
  secure_boot: boolean;
  uefi_mode: boolean;
  lhm_available: boolean;
}

export interface SystemStats {
  cpu: CpuStats;
  ram: MemoryStats;
  processes: ProcessInfo[];
  storage: DiskInfo[];
  motherboard: MotherboardInfo;
  /** Seconds. */
  uptime: number;
}

export interface GpuStats {
  name: string;
  usage: number;
  temperature: number;
  hotspot_temperature: number;
  memory_used: number;
  memory_total: number;
  memory_percentage: number;
  core_clock: number;
  memory_clock: number;
  power_usage: number;
  power_limit: number;
  /** Percent from NVIDIA's library, turns per minute from the sensor sidecar. */
  fan_speed: number;
  available: boolean;
  vendor: string;
  error: string | null;
}

export interface InterfaceStats {
  name: string;
  mac: string;
  /** Megabits received since the interface's counters started (not a rate). */
  download_speed: number;
  /** Megabits sent since the interface's counters started (not a rate). */
  upload_speed: number;
}

export interface NetworkStats {
  /** Megabits per second. */
  download_speed: number;
  upload_speed: number;
  /** Bytes. */
  total_download: number;
  total_upload: number;
  interfaces: InterfaceStats[];
}

export interface AllStats {
  system: SystemStats;
  gpu: GpuStats;
  network: NetworkStats;
  timestamp: number;
}

export interface ExtendedSensorData {
  lhm_available: boolean;
  /** Turns per minute. */
  fan_speeds: Record<string, number>;
  voltages: Record<string, number | null>;
  ssd_temps: Record<string, number | null>;
  mobo_all_temps: Record<string, number | null>;
  cpu_package_power: number;
  cpu_core_power: number;
  cpu_soc_voltage: number;
  chipset_temp: number;
  vrm_temp: number;
  gpu_hotspot: number;
  gpu_fan_rpm: number;
  gpu_power: number;
}

export interface PawnioStatus {
  installed: boolean;
  install_location: string | null;
  download_url: string;
}

export const getAllStats = () => invoke<AllStats>('get_all_stats');
export const getExtendedSensorData = () => invoke<ExtendedSensorData>('get_extended_sensor_data');
export const getPawnioStatus = () => invoke<PawnioStatus>('get_pawnio_status');
