// Reading the largest admissible CPU table (about 4 MiB, 20,000 rows, quoted paths, grouped
// decimal-comma numbers) and previewing two of them, against Python's csv module reading the same
// bytes into rows. The target: the reader takes at most half of Python's time.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "maintenance/startup_measurements.h"

namespace {

std::string grouped(unsigned long long whole, unsigned fraction) {
    std::string digits = std::to_string(whole);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back('.');
        out.push_back(digits[i]);
    }
    return out + "," + std::to_string(fraction);
}

// Semicolon-delimited with decimal commas, the form a German-language export takes; every row
// is padded with the extra columns an export carries until the table is just under 4 MiB.
std::string largest_table(bool disk) {
    std::string text = disk ? "Process;Size [Sum];Count;IO Time (ms) [Sum];Disk Service Time (ms) [Sum]\n"
                            : "New Process;CPU Usage (ms) [Sum];Count;% Weight;Ready (ms) [Sum]\n";
    const std::size_t per_row = (od::maintenance::kMaxCsvBytes - text.size()) / od::maintenance::kMaxCsvDataRows;
    for (unsigned i = 0; i < od::maintenance::kMaxCsvDataRows; ++i) {
        std::string row = "\"C:\\Program Files\\Vendor " + std::to_string(i % 97) + "\\Application Suite\\bin\\app" +
                          std::to_string(i) + ".exe (" + std::to_string(1000 + i) + ")\";";
        row += disk ? "\"" + std::to_string(1048576ull * (i % 13) + i) + "\""
                    : "\"" + grouped(1000ull * i + 7, i % 1000) + "\"";
        row += ";\"" + std::to_string(i % 50) + "\";\"" + grouped(i % 5000, 25) + "\";\"";
        const std::size_t pad = per_row > row.size() + 3 ? per_row - row.size() - 3 : 0;
        row += grouped(i, 5).substr(0, 0) + std::string(pad, '0') + "\"\n";
        text += row;
    }
    return text;
}

const std::string& cpu_table() {
    static const std::string text = largest_table(false);
    return text;
}
const std::string& disk_table() {
    static const std::string text = largest_table(true);
    return text;
}

void BM_ReadLargestCpuTable(benchmark::State& state) {
    const std::string& text = cpu_table();
    if (text.size() > od::maintenance::kMaxCsvBytes) throw std::logic_error("table above the limit");
    for (auto _ : state) {
        auto rows = od::maintenance::parse_measurement_csv(text, ';', ',', od::maintenance::CsvTable::cpu);
        if (!rows || rows->rows.size() != od::maintenance::kMaxCsvDataRows) throw std::logic_error("read failed");
        benchmark::DoNotOptimize(rows);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadLargestCpuTable)->Unit(benchmark::kMillisecond);

void BM_PreviewTwoLargestTables(benchmark::State& state) {
    const od::maintenance::CsvInput input{cpu_table(), disk_table(), ";", ","};
    for (auto _ : state) {
        auto preview = od::maintenance::preview_startup_measurements(input);
        if (!preview || preview->rows.size() != od::maintenance::kMaxCsvDataRows)
            throw std::logic_error("preview failed");
        benchmark::DoNotOptimize(preview);
    }
}
BENCHMARK(BM_PreviewTwoLargestTables)->Unit(benchmark::kMillisecond);

// Python's csv module reading the same bytes into rows; the child times only its reading loop
// (the best of five, in processor time like the CPU column of the others) and prints the seconds.
void BM_PythonCsvReaderSameBytes(benchmark::State& state) {
    const auto path = std::filesystem::temp_directory_path() / "orvane-measurement-bench.csv";
    std::ofstream(path, std::ios::binary) << cpu_table();
    const std::string command =
        "python3 -c \"import csv, io, sys, time\n"
        "text = open(sys.argv[1], encoding='utf-8', newline='').read()\n"
        "best = None\n"
        "for _ in range(5):\n"
        "    start = time.process_time()\n"
        "    rows = list(csv.reader(io.StringIO(text, newline=''), delimiter=';'))\n"
        "    took = time.process_time() - start\n"
        "    best = took if best is None or took < best else best\n"
        "assert len(rows) == 20001\n"
        "print(best)\" '" +
        path.string() + "'";
    for (auto _ : state) {
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) throw std::runtime_error("python3 did not start");
        char line[64] = {};
        const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
        if (::pclose(pipe) != 0 || !got) {
            state.SkipWithError("python3 failed");
            break;
        }
        state.SetIterationTime(std::stod(line));
    }
    std::filesystem::remove(path);
}
BENCHMARK(BM_PythonCsvReaderSameBytes)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
