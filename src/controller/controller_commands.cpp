#include "controller/controller_commands.h"

#include "commands/table.h"
#include "controller/calibration.h"
#include "controller/controller_profiles.h"
#include "platform/hid.h"
#include "platform/vjoy.h"
#include "platform/xinput.h"

namespace od::controller {

namespace {

constexpr std::uint32_t kFirstVjoyDevice = 1;
constexpr std::uint32_t kLastVjoyDevice = 16;

std::expected<std::filesystem::path, std::string> profiles_folder(commands::AppHandle& app) {
    auto data = app.app_data_dir();
    if (!data) return std::unexpected(data.error());
    return *data / std::string(kProfilesFolderName);
}

}  // namespace

std::shared_ptr<const ControllerServices> system_controller_services() {
    static const std::shared_ptr<const ControllerServices> services = [] {
        auto made = std::make_shared<ControllerServices>();
        std::shared_ptr<platform::Clock> clock = platform::default_clock();
        made->input =
            std::make_shared<ControllerInput>(platform::default_xinput(), platform::default_hid_devices(), clock);
        made->output = std::make_shared<VirtualController>(platform::default_vjoy(), made->input, clock);
        made->sleeper = clock;
        return made;
    }();
    return services;
}

void stop_virtual_controller() { system_controller_services()->output->stop(); }

commands::Added register_controller_commands(commands::CommandTable& table,
                                             std::shared_ptr<const ControllerServices> services) {
    commands::Added added = table.in_task("controller_list", [services] { return services->input->list(); });
    if (!added) return added;
    added = table.sync(
        "controller_snapshot", {"slot", "profile"},
        [services](std::uint32_t slot, const Profile& profile) { return services->output->snapshot(slot, profile); });
    if (!added) return added;
    added = table.sync("controller_environment", [services] { return services->output->environment(); });
    if (!added) return added;
    added = table.job("controller_stop", [services] {
        services->output->stop();
        return services->output->status();
    });
    if (!added) return added;
    added = table.task("controller_start", {"slot", "device", "profile"},
                       [services](std::uint32_t slot, std::uint32_t device,
                                  Profile profile) -> commands::Task<std::expected<ControllerStatus, std::string>> {
                           if (auto valid = validate_controller_profile(profile); !valid)
                               co_return std::unexpected(valid.error());
                           if (device < kFirstVjoyDevice || device > kLastVjoyDevice) {
                               co_return std::unexpected(std::string("Choose a vJoy device from 1 to 16"));
                           }
                           if (auto state = services->input->read(slot); !state)
                               co_return std::unexpected(state.error());
                           auto work = [services, profile, device, slot] {
                               return services->output->start(profile, device, slot);
                           };
                           co_return co_await commands::job(work);
                       });
    if (!added) return added;
    added = table.job("controller_calibrate", {"slot"}, [services](std::uint32_t slot) {
        return calibrate_controller(*services->output, *services->sleeper, slot);
    });
    if (!added) return added;
    added = table.job("controller_profiles", {"app"},
                      [](commands::AppRef app) -> std::expected<commands::RawJson, std::string> {
                          auto folder = profiles_folder(*app);
                          if (!folder) return std::unexpected(folder.error());
                          auto profiles = list_controller_profiles(*folder);
                          if (!profiles) return std::unexpected(profiles.error());
                          return commands::RawJson{profiles_to_json(*profiles)};
                      });
    if (!added) return added;
    return table.task("controller_save_profile", {"app", "profile"},
                      [](commands::AppRef app, Profile profile) -> commands::Task<std::expected<void, std::string>> {
                          // A profile that fails its rules never reaches the blocking pool.
                          if (auto valid = validate_controller_profile(profile); !valid) {
                              co_return std::unexpected(valid.error());
                          }
                          auto work = [app, profile]() -> std::expected<void, std::string> {
                              auto folder = profiles_folder(*app);
                              if (!folder) return std::unexpected(folder.error());
                              return save_controller_profile(*folder, profile);
                          };
                          co_return co_await commands::job(work);
                      });
}

commands::Added register_controller_commands(commands::CommandTable& table) {
    return register_controller_commands(table, system_controller_services());
}

}  // namespace od::controller
