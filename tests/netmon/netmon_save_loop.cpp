// A save loop for the crash test: loads the monitor's file from the folder given, then counts
// and saves again and again, writing after each finished save the 8-byte total of the bytes it
// now holds to the descriptor given, until it is killed.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands/fake/fake_shell.h"
#include "netmon/netmon_state.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    od::commands::fake::FakeApp app;
    app.set_app_data_dir(std::filesystem::path(argv[1]));
    const int out = std::atoi(argv[2]);
    using od::netmon::UsagePair;
    od::netmon::NetmonState state(od::netmon::MonitorDeps{od::platform::default_process_identity_source(),
                                                          od::platform::default_socket_tables(),
                                                          od::platform::default_clock()});
    if (auto loaded = state.load(app); !loaded) {
        std::fprintf(stderr, "%s\n", loaded.error().c_str());
        return 1;
    }
    {
        // A history large enough that a save takes a while, so kills land inside it.
        std::lock_guard lock(state.usage.mutex);
        for (int app_index = 0; app_index < 100; ++app_index) {
            auto& days = state.usage.value["c:\\app" + std::to_string(app_index) + ".exe"];
            for (int day = 0; day < 100; ++day)
                days.emplace_back("2024-01-" + std::to_string(100 + day), UsagePair{1, 1});
        }
    }
    for (;;) {
        state.record_daily_usage(0, 0, 1000, std::nullopt);
        state.save();
        if (state.persistence_error()) return 3;
        std::uint64_t total = 0;
        {
            std::lock_guard lock(state.usage.mutex);
            for (const auto& [day, pair] : state.usage.value["unattributed"]) total += pair.first;
        }
        if (::write(out, &total, sizeof total) != static_cast<ssize_t>(sizeof total)) return 4;
    }
}
