/*
 * Holds the fixed table of commands and answers questions about it. A row ties a command's name to
 * the way it is run and to the form its failed job takes; Call keeps a pointer to its row and
 * hands the failure form to JobFailure when it has to report one. The table is constexpr with
 * static storage, so the span and pointers given out stay valid for the whole run, and concurrent
 * lookups need no lock. Rows are grouped by feature, not sorted by name, so lookup is a linear
 * scan behind a quick length test.
 */
#include "commands/catalogue.h"

#include <algorithm>
#include <array>

namespace od::commands {
namespace {

// Grouped by feature. Commands whose failed job is answered with something of their own (a
// substitute result or a prefixed text) still carry a form: it is used when their task fails
// outside the job.
constexpr std::array<CatalogueEntry, kCatalogueSize> kEntries{{
    // Power-setting commands
    {"set_hibernate", CommandKind::sync, FailureForm::description},
    {"set_power_plan", CommandKind::sync, FailureForm::description},
    {"get_power_plans", CommandKind::sync, FailureForm::description},
    {"set_fast_startup", CommandKind::sync, FailureForm::description},
    {"set_hybrid_sleep", CommandKind::sync, FailureForm::description},
    {"set_hybrid_policy", CommandKind::sync, FailureForm::description},
    {"unpark_cores_command", CommandKind::sync, FailureForm::description},
    {"get_startup_settings", CommandKind::sync, FailureForm::description},
    {"set_numlock_on_startup", CommandKind::sync, FailureForm::description},
    {"get_hybrid_power_settings", CommandKind::sync, FailureForm::description},
    {"get_advanced_power_settings", CommandKind::sync, FailureForm::description},
    {"create_orvane_pro_plan", CommandKind::inline_sync, FailureForm::description},
    {"set_advanced_power_setting", CommandKind::inline_sync, FailureForm::description},
    {"enable_ultimate_performance", CommandKind::inline_sync, FailureForm::description},
    {"set_clear_pagefile_on_shutdown", CommandKind::inline_sync, FailureForm::description},
    // DNS preset and overlay snapshot commands
    {"apply_dns", CommandKind::inline_sync, FailureForm::description},
    {"performance_overlay_snapshot", CommandKind::inline_sync, FailureForm::description},
    // Shell-setting and sign-in commands
    {"get_monitors", CommandKind::sync, FailureForm::description},
    {"get_display_info", CommandKind::sync, FailureForm::description},
    {"set_display_mode", CommandKind::sync, FailureForm::description},
    {"set_system_region", CommandKind::sync, FailureForm::description},
    {"oauth_loopback_stop", CommandKind::sync, FailureForm::description},
    {"set_system_language", CommandKind::sync, FailureForm::description},
    {"oauth_loopback_start", CommandKind::sync, FailureForm::description},
    {"set_run_in_background", CommandKind::sync, FailureForm::description},
    {"get_run_in_background", CommandKind::sync, FailureForm::description},
    {"get_all_display_modes", CommandKind::sync, FailureForm::description},
    {"set_start_with_windows", CommandKind::sync, FailureForm::description},
    {"get_start_with_windows", CommandKind::sync, FailureForm::description},
    {"apply_enhanced_privacy", CommandKind::sync, FailureForm::description},
    {"take_pending_auth_links", CommandKind::sync, FailureForm::description},
    // Assistant-setting commands
    {"tessly_ai_get_config", CommandKind::sync, FailureForm::description},
    {"tessly_ai_set_config", CommandKind::sync, FailureForm::description},
    {"tessly_open_speech_settings", CommandKind::sync, FailureForm::description},
    // Backup commands
    {"open_backup_panel", CommandKind::sync, FailureForm::description},
    {"get_backups", CommandKind::async, FailureForm::task_panicked},
    {"start_backup", CommandKind::async, FailureForm::task_panicked},
    {"delete_backup", CommandKind::async, FailureForm::task_panicked},
    {"get_local_backups", CommandKind::async, FailureForm::description},
    {"delete_local_backup", CommandKind::async, FailureForm::description},
    {"restore_local_backup", CommandKind::async, FailureForm::description},
    // Restore-point and shadow-storage commands
    {"restore_system", CommandKind::async, FailureForm::task_panicked},
    {"get_restore_points", CommandKind::async, FailureForm::task_panicked},
    {"get_other_snapshots", CommandKind::async, FailureForm::task_panicked},
    {"get_restore_storage", CommandKind::async, FailureForm::description},
    {"create_restore_point", CommandKind::async, FailureForm::task_panicked},
    {"delete_restore_point", CommandKind::async, FailureForm::task_panicked},
    {"delete_other_snapshot", CommandKind::async, FailureForm::task_panicked},
    {"open_system_protection", CommandKind::async, FailureForm::description},
    {"set_restore_max_storage", CommandKind::async, FailureForm::task_panicked},
    {"get_restore_max_storage_gb", CommandKind::async, FailureForm::task_panicked},
    {"delete_oldest_restore_point", CommandKind::async, FailureForm::task_panicked},
    // Optimisation commands
    {"set_gaming_mode", CommandKind::async, FailureForm::description},
    {"set_pagefile_size", CommandKind::async, FailureForm::description},
    {"clear_ram_command", CommandKind::async, FailureForm::task_panicked},
    {"apply_optimization", CommandKind::async, FailureForm::task_panicked},
    {"network_fix_command", CommandKind::async, FailureForm::task_panicked},
    {"realtime_boost_enable", CommandKind::async, FailureForm::task_panicked},
    {"realtime_boost_disable", CommandKind::async, FailureForm::task_panicked},
    {"reset_all_optimizations", CommandKind::async, FailureForm::description},
    {"get_optimizations_status", CommandKind::async, FailureForm::task_panicked},
    // System-action, service and smart-tweak commands
    {"flush_dns", CommandKind::sync, FailureForm::description},
    {"restart_system", CommandKind::sync, FailureForm::description},
    {"manage_service", CommandKind::sync, FailureForm::description},
    {"shutdown_system", CommandKind::sync, FailureForm::description},
    {"restart_to_bios", CommandKind::sync, FailureForm::description},
    {"get_trim_status", CommandKind::sync, FailureForm::description},
    {"restart_safe_mode", CommandKind::sync, FailureForm::description},
    {"apply_smart_tweak", CommandKind::sync, FailureForm::description},
    {"open_startup_impact", CommandKind::sync, FailureForm::description},
    {"open_service_manager", CommandKind::sync, FailureForm::description},
    {"open_network_settings", CommandKind::sync, FailureForm::description},
    {"set_smart_tweak_state", CommandKind::sync, FailureForm::description},
    {"process_priority_list", CommandKind::async, FailureForm::description},
    // Installed-program and uninstall commands
    {"force_remove_program", CommandKind::async, FailureForm::task_panicked},
    {"software_updates_scan", CommandKind::async, FailureForm::description},
    {"scan_installed_programs", CommandKind::async, FailureForm::task_panicked},
    {"run_program_uninstaller", CommandKind::async, FailureForm::task_panicked},
    {"cancel_uninstaller_wait", CommandKind::async, FailureForm::description},
    {"run_managed_program_uninstaller", CommandKind::async, FailureForm::task_panicked},
    // Leftover and folder-size commands
    {"scan_leftovers", CommandKind::async, FailureForm::description},
    {"get_folder_size", CommandKind::async, FailureForm::description},  // replaces a failed job by its own result
    {"delete_leftovers", CommandKind::async, FailureForm::description},
    // Hardware, statistics and sensor commands
    {"get_cpu_topology", CommandKind::sync, FailureForm::description},
    {"check_gpu_available", CommandKind::sync, FailureForm::description},
    {"get_gpu_stats", CommandKind::async, FailureForm::description},  // replaces a failed job by its own result
    {"get_all_stats", CommandKind::async, FailureForm::description},
    {"get_system_stats", CommandKind::async, FailureForm::description},
    {"get_network_stats", CommandKind::async, FailureForm::description},
    {"execute_ping_test", CommandKind::async, FailureForm::description},  // replaces a failed job by its own result
    {"get_pawnio_status", CommandKind::async, FailureForm::description},
    {"get_sensor_backends", CommandKind::async, FailureForm::description},
    {"get_system_fingerprint", CommandKind::async, FailureForm::task_panicked},
    {"get_extended_sensor_data", CommandKind::async, FailureForm::task_panicked},
    // Input-device commands
    {"mouse_poll_read", CommandKind::sync, FailureForm::description},
    {"mouse_poll_stop", CommandKind::sync, FailureForm::description},
    {"mouse_poll_start", CommandKind::sync, FailureForm::description},
    {"controller_snapshot", CommandKind::sync, FailureForm::description},
    {"set_peripheral_tweak", CommandKind::sync, FailureForm::description},
    {"controller_environment", CommandKind::sync, FailureForm::description},
    {"get_peripherals_status", CommandKind::sync, FailureForm::description},
    {"set_mouse_optimization", CommandKind::sync, FailureForm::description},
    {"get_peripherals_devices", CommandKind::sync, FailureForm::description},
    {"set_latency_optimization", CommandKind::sync, FailureForm::description},
    {"set_keyboard_optimization", CommandKind::sync, FailureForm::description},
    {"set_controller_optimization", CommandKind::sync, FailureForm::description},
    {"controller_list", CommandKind::async, FailureForm::description},
    {"controller_stop", CommandKind::async, FailureForm::description},
    // Start-up and autorun commands
    {"scan_autoruns", CommandKind::async, FailureForm::task_panicked},
    {"delete_autoruns", CommandKind::async, FailureForm::task_panicked},
    {"get_startup_apps", CommandKind::async, FailureForm::description},
    {"set_autorun_state", CommandKind::async, FailureForm::task_panicked},
    {"get_cleanup_sizes", CommandKind::async, FailureForm::description},
    {"get_scheduled_tasks", CommandKind::async, FailureForm::description},
    {"run_registry_cleaner", CommandKind::async, FailureForm::description},
    {"clear_startup_measurements", CommandKind::async, FailureForm::description},
    {"import_startup_measurements", CommandKind::async, FailureForm::description},
    {"preview_startup_measurements", CommandKind::async, FailureForm::description},
    // Network commands
    {"netopt_repair", CommandKind::sync, FailureForm::description},
    {"netopt_set_mtu", CommandKind::sync, FailureForm::description},
    {"netopt_mtu_probe", CommandKind::sync, FailureForm::description},
    {"netopt_auto_game", CommandKind::sync, FailureForm::description},
    {"netmon_set_policy", CommandKind::sync, FailureForm::description},
    {"netopt_interfaces", CommandKind::sync, FailureForm::description},
    {"netopt_bloat_test", CommandKind::sync, FailureForm::description},
    {"netmon_set_blocked", CommandKind::sync, FailureForm::description},
    {"netmon_reset_usage", CommandKind::sync, FailureForm::description},
    {"get_network_adapters", CommandKind::sync, FailureForm::description},
    {"netopt_apply_profile", CommandKind::sync, FailureForm::description},
    {"open_location_settings", CommandKind::sync, FailureForm::description},
    {"netmon_set_exclude_lan", CommandKind::sync, FailureForm::description},
    {"netopt_restore_snapshot", CommandKind::sync, FailureForm::description},
    {"netmon_set_device_limits", CommandKind::sync, FailureForm::description},
    {"netopt_scan", CommandKind::async, FailureForm::description},
    {"get_wifi_bands", CommandKind::async, FailureForm::description},
    {"netmon_connections", CommandKind::async, FailureForm::description},
    {"get_connections_info", CommandKind::async, FailureForm::description},
    {"netopt_residue_audit", CommandKind::async, FailureForm::description},
    {"get_physical_adapters", CommandKind::async, FailureForm::description},
    {"run_wifi_stability_test", CommandKind::async, FailureForm::description},
    // Game-configuration, launcher and browser commands
    {"get_games_status", CommandKind::async, FailureForm::task_panicked},
    {"get_browsers_status", CommandKind::async, FailureForm::description},
    {"restore_game_config", CommandKind::async, FailureForm::task_panicked},
    {"get_launchers_status", CommandKind::async, FailureForm::description},  // replaces a failed job by its own result
    {"optimize_game_config", CommandKind::async, FailureForm::task_panicked},
    // Streaming-software commands
    {"install_obs", CommandKind::async, FailureForm::task_panicked},
    {"get_obs_settings", CommandKind::async, FailureForm::description},
    {"install_streamlabs", CommandKind::async, FailureForm::task_panicked},
    {"apply_obs_settings", CommandKind::async, FailureForm::description},
    {"install_obs_plugin", CommandKind::async, FailureForm::task_panicked},
    {"check_obs_installations", CommandKind::async, FailureForm::task_panicked},
    // Preinstalled-application commands
    {"scan_bloatware", CommandKind::async, FailureForm::task_panicked},
    {"remove_bloatware", CommandKind::async, FailureForm::task_panicked},
    // Other system-tweak commands
    {"process_priority_set", CommandKind::async, FailureForm::description},
    {"process_priority_restore", CommandKind::async, FailureForm::description},
    // Other hardware commands
    {"get_hardware_scores", CommandKind::async, FailureForm::description},
    // Other maintenance and start-up commands
    {"optimize_drive", CommandKind::async, FailureForm::description},
    {"run_maintenance", CommandKind::async, FailureForm::description},
    {"run_smart_cleanup", CommandKind::async, FailureForm::description},
    {"fix_registry_issues", CommandKind::async, FailureForm::description},
    {"set_startup_app_status", CommandKind::async, FailureForm::description},
    {"get_drive_fragmentation", CommandKind::async, FailureForm::task_panicked},
    {"set_scheduled_task_status", CommandKind::async, FailureForm::description},
    {"get_startup_collection_status", CommandKind::async, FailureForm::description},
    {"set_startup_collection_enabled", CommandKind::async, FailureForm::description},
    // Other program commands
    {"software_updates_apply", CommandKind::async, FailureForm::description},
    // Other network-tuning commands
    {"run_speed_test", CommandKind::async, FailureForm::description},
    {"set_adapter_enabled", CommandKind::async, FailureForm::description},
    // Network-monitor commands
    {"netmon_stop", CommandKind::async, FailureForm::description},
    {"netmon_start", CommandKind::async, FailureForm::description},
    {"netmon_status", CommandKind::async, FailureForm::description},
    {"netmon_reconcile", CommandKind::async, FailureForm::description},
    {"netmon_get_usage_range", CommandKind::async, FailureForm::description},
    // Other input-device commands
    {"polling_apply", CommandKind::async, FailureForm::description},
    {"polling_restore", CommandKind::async, FailureForm::description},
    {"controller_start", CommandKind::async, FailureForm::description},
    {"polling_inventory", CommandKind::async, FailureForm::description},
    {"controller_profiles", CommandKind::async, FailureForm::description},
    {"controller_calibrate", CommandKind::async, FailureForm::description},
    {"controller_save_profile", CommandKind::async, FailureForm::description},
    // Other games and streaming commands
    {"restore_browser", CommandKind::async, FailureForm::description},
    {"optimize_browser", CommandKind::async, FailureForm::description},
    {"repair_launcher_cache", CommandKind::async, FailureForm::description},
    {"restore_launcher_cache", CommandKind::async, FailureForm::description},
    // Assistant commands
    {"tessly_listen", CommandKind::async, FailureForm::join_error},
    {"tessly_ai_chat", CommandKind::async, FailureForm::join_error},
}};

}  // namespace

// A view of the table itself, in table order and without a copy. Its length is kCatalogueSize, so
// that constant has to change together with the rows: one row too many does not compile, while one
// too few compiles and leaves a value-initialised entry at the end of this span.
std::span<const CatalogueEntry> catalogue() { return kEntries; }

// Gives the row whose name matches exactly, byte for byte and case included, or nullptr when there
// is none: "scan_leftovers" finds its row, "Scan_Leftovers" does not. The caller has to test for
// null before building a Call, whose constructor takes the entry by reference. The pointer refers
// into the static table, so it must not be freed and may be kept.
const CatalogueEntry* find_in_catalogue(std::string_view name) noexcept {
    // Turns away names of impossible length without touching the table. The shortest names in it,
    // apply_dns and flush_dns, have 9 characters and the longest, run_managed_program_uninstaller,
    // has 31, so the lower bound may not exceed 9 nor the upper one fall below 31. When a row with
    // a shorter or longer name is added, the bounds must follow: otherwise catalogue() would list
    // the command while this lookup would never find it.
    if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
    // Compares from the first row on and stops at the first match: "get_monitors" is the 18th row,
    // found after 17 mismatches, while an unknown name of admissible length is compared with the
    // whole table. A binary search would need the rows sorted by name. Names have to be unique,
    // since a second row with the same name would never be reached and its kind and failure form
    // would have no effect.
    auto it = std::find_if(kEntries.begin(), kEntries.end(), [&](const CatalogueEntry& e) { return e.name == name; });
    // The end test has to come first, because the end iterator may not be dereferenced. &* turns
    // the iterator into a plain pointer, which works also where the library's array iterator is a
    // class.
    return it == kEntries.end() ? nullptr : &*it;
}

// The returned views refer to string literals, so they stay valid however long the caller keeps
// them. For the rows of flush_dns, apply_dns and get_backups the results are "sync", "inline" and
// "async".
std::string_view kind_name(CommandKind kind) {
    switch (kind) {
        case CommandKind::sync: return "sync";
        // The one text that differs from its enumerator: code comparing or searching for this kind
        // by text must use "inline", not "inline_sync".
        case CommandKind::inline_sync: return "inline";
        case CommandKind::async: return "async";
    }
    // Reached when the value matches no case above, such as an integer cast to the enumeration.
    // The switch has no default label, so a compiler that warns about unhandled enumerators can
    // point here when a kind is added; without a case of its own, the new kind would read
    // "unknown".
    return "unknown";
}

}  // namespace od::commands
