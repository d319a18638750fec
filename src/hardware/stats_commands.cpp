/*
 * Turns live readings into JSON text for the pages' commands. The handlers read through one shared
 * StatsServices, fixed at registration, and wrap the serialized result as RawJson. The system,
 * network and combined readers pass a failed collection on as the command's error, while the
 * graphics command answers with a new reading instead. The short overload fills the services with
 * the program's own and hands them to the other.
 */
#include "hardware/stats_commands.h"

#include <utility>

#include "base/text.h"
#include "platform/process.h"

namespace od::hardware {

PawnioStatus pawnio_status(platform::Registry& registry, const platform::FileMetadataSource& files) {
    PawnioStatus status;
    // Set before the early return, so the page gets the download link even when nothing is
    // installed.
    status.download_url = std::string(kPawnioDownloadUrl);
    auto location = platform::read_string(registry, platform::Hive::local_machine, kPawnioKey, "InstallLocation");
    if (!location || text::trim(*location).empty()) return status;
    const auto folder = files.followed_metadata(platform::path_from_utf8(*location));
    // A plain file at that path, or a folder that is gone, leaves the status as not installed.
    if (folder && folder->is_directory) {
        status.installed = true;
        status.install_location = std::move(*location);
    }
    return status;
}

commands::Added register_stats_commands(commands::CommandTable& table, StatsServices services) {
    // Handlers run after this call returns, so each copies this pointer to keep the services
    // alive; slot is a raw pointer inside them and must outlive the handlers.
    auto s = std::make_shared<const StatsServices>(std::move(services));
    // The whole list is built before the loop's first check: if the second registration fails, the
    // four after it are still attempted, and the first error in list order is returned.
    for (auto added : {
             table.job("get_all_stats",
                       [s]() -> std::expected<commands::RawJson, std::string> {
                           auto all = read_all_stats(*s->slot);
                           if (!all) return std::unexpected(all.error());
                           return commands::RawJson{all_stats_json(*all)};
                       }),
             table.job("get_system_stats",
                       [s]() -> std::expected<commands::RawJson, std::string> {
                           auto system = read_system_stats(*s->slot);
                           if (!system) return std::unexpected(system.error());
                           return commands::RawJson{system_stats_json(*system)};
                       }),
             table.job("get_network_stats",
                       [s]() -> std::expected<commands::RawJson, std::string> {
                           auto network = read_network_stats(*s->slot);
                           if (!network) return std::unexpected(network.error());
                           return commands::RawJson{network_stats_json(*network)};
                       }),
             table.task("get_gpu_stats",
                        [s]() -> commands::Task<commands::RawJson> {
                            auto work = [s] { return read_gpu_stats(*s->slot, *s->nvml, s->gpu); };
                            auto result = co_await commands::blocking(work);
                            // A job that failed outright is read again here, never rejected.
                            GpuStats stats = result ? std::move(*result) : fresh_gpu_stats(*s->nvml, s->gpu);
                            co_return commands::RawJson{gpu_stats_json(stats)};
                        }),
             table.job("get_extended_sensor_data",
                       [s] { return commands::RawJson{extended_sensor_json(extended_sensor_data(s->sensors()))}; }),
             table.in_task(
                 "get_pawnio_status",
                 [s] { return commands::RawJson{pawnio_status_json(pawnio_status(*s->registry, *s->files))}; }),
         }) {
        if (!added) return added;
    }
    return {};
}

commands::Added register_stats_commands(commands::CommandTable& table) {
    StatsServices services;
    services.slot = &system_state();
    services.nvml = program_nvml_loader();
    services.gpu = program_gpu_sources();
    // Runs per request, so each answer uses the snapshot current at that moment, not the one at
    // registration.
    services.sensors = [] { return latest_sensor_snapshot(); };
    services.registry = std::shared_ptr<platform::Registry>(platform::default_registry());
    services.files = std::shared_ptr<platform::FileMetadataSource>(platform::default_file_metadata());
    return register_stats_commands(table, std::move(services));
}

}  // namespace od::hardware
