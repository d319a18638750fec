// Which controls ask before they change the machine, by the command they call. A change that
// cannot be undone from the same page, or that interrupts the user (a restart, a device or program
// that stops, a connection that drops), asks first; a switch or choice that the same control (or
// its pair beside it) turns back acts on the click and shows how to turn it back. Every command of
// the catalogue is here, so a new one cannot reach a page unsorted; `changeRule.test.ts` holds the
// pages to it.

import type { CommandName } from '../lib/commandNames';
import { UNDONE_ON_TURN_OFF } from '../pages/optimizations/smart';

/** `asks`: only after the user confirms; `acts`: on the click; `reads`: changes nothing. */
export type Rule = 'asks' | 'acts' | 'reads';

type Args = Record<string, unknown>;

const RULES: Record<CommandName, Rule | ((args: Args) => Rule)> = {
  // Power
  set_hibernate: 'acts',
  set_power_plan: 'acts',
  get_power_plans: 'reads',
  set_fast_startup: 'acts',
  set_hybrid_sleep: 'acts',
  set_hybrid_policy: 'acts',
  // The "cores kept unparked" field on the same page sets it back.
  unpark_cores_command: 'acts',
  get_startup_settings: 'reads',
  set_numlock_on_startup: 'acts',
  get_hybrid_power_settings: 'reads',
  get_advanced_power_settings: 'reads',
  create_orvane_pro_plan: 'acts',
  set_advanced_power_setting: 'acts',
  enable_ultimate_performance: 'acts',
  set_clear_pagefile_on_shutdown: 'acts',
  // The adapters' own servers (those of DHCP among them) are not kept.
  apply_dns: 'asks',
  performance_overlay_snapshot: 'reads',
  // Display, region and language
  get_monitors: 'reads',
  get_display_info: 'reads',
  set_display_mode: 'acts',
  set_system_region: 'acts',
  oauth_loopback_stop: 'reads',
  set_system_language: 'asks',
  oauth_loopback_start: 'reads',
  set_run_in_background: 'acts',
  get_run_in_background: 'reads',
  get_all_display_modes: 'reads',
  set_start_with_windows: 'acts',
  get_start_with_windows: 'reads',
  apply_enhanced_privacy: 'asks',
  take_pending_auth_links: 'reads',
  // Assistant: a key removed is gone.
  tessly_ai_get_config: 'reads',
  tessly_ai_set_config: (args) => (args.key === '' ? 'asks' : 'acts'),
  tessly_open_speech_settings: 'reads',
  // Backups and restore points
  open_backup_panel: 'reads',
  get_backups: 'reads',
  start_backup: 'asks',
  delete_backup: 'asks',
  get_local_backups: 'reads',
  delete_local_backup: 'asks',
  restore_local_backup: 'asks',
  restore_system: 'asks',
  get_restore_points: 'reads',
  get_other_snapshots: 'reads',
  get_restore_storage: 'reads',
  // Deleted from its row of the same list.
  create_restore_point: 'acts',
  delete_restore_point: 'asks',
  delete_other_snapshot: 'asks',
  open_system_protection: 'reads',
  // A lower limit deletes the oldest points.
  set_restore_max_storage: 'asks',
  get_restore_max_storage_gb: 'reads',
  delete_oldest_restore_point: 'asks',
  // Optimisations
  set_gaming_mode: 'acts',
  set_pagefile_size: 'acts',
  clear_ram_command: 'asks',
  apply_optimization: 'acts',
  network_fix_command: 'asks',
  realtime_boost_enable: 'acts',
  realtime_boost_disable: 'acts',
  reset_all_optimizations: 'asks',
  get_optimizations_status: 'reads',
  flush_dns: 'asks',
  restart_system: 'asks',
  manage_service: 'acts',
  shutdown_system: 'asks',
  restart_to_bios: 'asks',
  get_trim_status: 'reads',
  restart_safe_mode: 'asks',
  // One-way, but for the few that turning off undoes.
  apply_smart_tweak: (args) => (UNDONE_ON_TURN_OFF.has(String(args.tweakId)) ? 'acts' : 'asks'),
  open_startup_impact: 'reads',
  open_service_manager: 'reads',
  open_network_settings: 'reads',
  set_smart_tweak_state: 'acts',
  process_priority_list: 'reads',
  // Programs
  force_remove_program: 'asks',
  software_updates_scan: 'reads',
  scan_installed_programs: 'reads',
  run_program_uninstaller: 'asks',
  // Stops the page's wait only; the uninstaller runs on.
  cancel_uninstaller_wait: 'reads',
  run_managed_program_uninstaller: 'asks',
  scan_leftovers: 'reads',
  get_folder_size: 'reads',
  delete_leftovers: 'asks',
  // Hardware
  get_cpu_topology: 'reads',
  check_gpu_available: 'reads',
  get_gpu_stats: 'reads',
  get_all_stats: 'reads',
  get_system_stats: 'reads',
  get_network_stats: 'reads',
  execute_ping_test: 'reads',
  get_pawnio_status: 'reads',
  get_sensor_backends: 'reads',
  get_system_fingerprint: 'reads',
  get_extended_sensor_data: 'reads',
  // Input devices
  mouse_poll_read: 'reads',
  mouse_poll_stop: 'reads',
  mouse_poll_start: 'reads',
  controller_snapshot: 'reads',
  set_peripheral_tweak: 'acts',
  controller_environment: 'reads',
  get_peripherals_status: 'reads',
  set_mouse_optimization: 'acts',
  get_peripherals_devices: 'reads',
  set_latency_optimization: 'acts',
  set_keyboard_optimization: 'acts',
  set_controller_optimization: 'acts',
  controller_list: 'reads',
  controller_stop: 'acts',
  // Start-up entries and cleaning
  scan_autoruns: 'reads',
  delete_autoruns: 'asks',
  get_startup_apps: 'reads',
  set_autorun_state: 'acts',
  get_cleanup_sizes: 'reads',
  get_scheduled_tasks: 'reads',
  run_registry_cleaner: 'reads',
  clear_startup_measurements: 'asks',
  // Cleared again beside it.
  import_startup_measurements: 'acts',
  preview_startup_measurements: 'reads',
  // Network
  netopt_repair: 'asks',
  // The adapter drops its connection while it takes the new size.
  netopt_set_mtu: 'asks',
  netopt_mtu_probe: 'reads',
  netopt_auto_game: 'acts',
  netmon_set_policy: 'acts',
  netopt_interfaces: 'reads',
  netopt_bloat_test: 'reads',
  // Blocking cuts the program off the network; the same button unblocks it.
  netmon_set_blocked: (args) => (args.blocked === true ? 'asks' : 'acts'),
  netmon_reset_usage: 'asks',
  get_network_adapters: 'reads',
  netopt_apply_profile: 'asks',
  open_location_settings: 'reads',
  netmon_set_exclude_lan: 'acts',
  netopt_restore_snapshot: 'asks',
  netmon_set_device_limits: 'acts',
  netopt_scan: 'reads',
  get_wifi_bands: 'reads',
  netmon_connections: 'reads',
  get_connections_info: 'reads',
  netopt_residue_audit: 'reads',
  get_physical_adapters: 'reads',
  run_wifi_stability_test: 'reads',
  // Games and streaming
  get_games_status: 'reads',
  get_browsers_status: 'reads',
  // Drops what the game changed since the install; an install is undone by it.
  restore_game_config: 'asks',
  get_launchers_status: 'reads',
  optimize_game_config: 'acts',
  install_obs: 'asks',
  get_obs_settings: 'reads',
  install_streamlabs: 'asks',
  // Closes both streaming programs first.
  apply_obs_settings: 'asks',
  install_obs_plugin: 'asks',
  check_obs_installations: 'reads',
  // Preinstalled applications and process priorities
  scan_bloatware: 'reads',
  remove_bloatware: 'asks',
  process_priority_set: 'acts',
  process_priority_restore: 'acts',
  get_hardware_scores: 'reads',
  // Maintenance
  optimize_drive: 'asks',
  // The reliability monitor only opens a window; the repairs run long and change system files.
  run_maintenance: (args) => (args.tool === 'reliability' ? 'reads' : 'asks'),
  run_smart_cleanup: 'asks',
  fix_registry_issues: 'asks',
  set_startup_app_status: 'acts',
  get_drive_fragmentation: 'reads',
  set_scheduled_task_status: 'acts',
  get_startup_collection_status: 'reads',
  set_startup_collection_enabled: 'acts',
  software_updates_apply: 'asks',
  run_speed_test: 'reads',
  // Switching an adapter off drops its connection; the same switch turns it on again.
  set_adapter_enabled: (args) => (args.enabled === false ? 'asks' : 'acts'),
  // Network monitor
  netmon_stop: 'acts',
  netmon_start: 'acts',
  netmon_status: 'reads',
  // Puts back the user's own last choice as the page opens.
  netmon_reconcile: 'reads',
  netmon_get_usage_range: 'reads',
  // The device restarts and stops responding for a moment.
  polling_apply: 'asks',
  polling_restore: 'asks',
  controller_start: 'acts',
  polling_inventory: 'reads',
  controller_profiles: 'reads',
  controller_calibrate: 'reads',
  controller_save_profile: 'acts',
  restore_browser: 'acts',
  optimize_browser: 'acts',
  repair_launcher_cache: 'acts',
  restore_launcher_cache: 'acts',
  tessly_listen: 'reads',
  tessly_ai_chat: 'reads',
};

/** The rule of one call: what its command and, for a few, its arguments make it. */
export function ruleOf(command: CommandName, args: Args = {}): Rule {
  const rule = RULES[command];
  return typeof rule === 'function' ? rule(args) : rule;
}

/** Whether some call of the command changes the machine: one whose rule depends on its arguments
 *  is there because some of its calls do. */
export function mayChange(command: CommandName): boolean {
  return RULES[command] !== 'reads';
}

/** Every command the rule names, for the check that it names the whole catalogue. */
export const RULED_COMMANDS: readonly string[] = Object.keys(RULES);
