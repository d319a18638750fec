// A stand-in for kelvix in the supervisor's tests. The supervisor starts it with kelvix's fixed
// arguments, so what it does comes from the file "mode" in its working folder (which the
// supervisor sets to the program's own folder):
//   stream        a sensor record every 20 ms
//   records N     N records, then silence
//   exit          ends at once with code 3
//   junk          blank lines, plain text and malformed records every 20 ms, never a good record
//   sleep         writes nothing
// Each start appends its process id to "launches" and its arguments to "arguments" in that
// folder. Whatever the mode, it ends by itself after a minute, so a failed test leaves nothing
// running for long.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr const char* kRecord =
    R"({"ts_unix_ms":1,"cpu":{"name":"Fake","package_temp_c":42.5,"per_core_temp_c":[40,41.5]},)"
    R"("ram":{"total_bytes":1},"gpus":[{"vendor":"Fake","temp_c":55,"fan_rpm":1200}],"disks":[],)"
    R"("volumes":[],"motherboard":{"fans_rpm":{"CPU":900},"temps_c":{},"voltages_v":{}},)"
    R"("backends":{"ring0":"fake ring0","ring0_active":true,"nvml_active":false,"elevated":true}})";

void line(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 60s;

    std::string mode;
    long count = 0;
    {
        std::ifstream in("mode");
        in >> mode >> count;
    }
    {
        std::ofstream launches("launches", std::ios::app);
        launches << ::getpid() << '\n';
        std::ofstream arguments("arguments", std::ios::app);
        for (int i = 1; i < argc; ++i) arguments << (i > 1 ? " " : "") << argv[i];
        arguments << '\n';
    }

    if (mode == "exit") return 3;
    long written = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (mode == "stream" || (mode == "records" && written < count)) {
            line(kRecord);
            ++written;
        } else if (mode == "junk") {
            line("");
            line("kelvix starting up");
            line("{\"cpu\":");
            line("{\"cpu\":{\"per_core_temp_c\":[null]}}");
        }
        std::this_thread::sleep_for(20ms);
    }
    return 0;
}
