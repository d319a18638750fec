// The filter step of a scene collection (parse, change the microphone's filters, write the pretty
// sorted form) on a generated collection of about 20 MB, against the JSON reader parsing the same
// text plus the writer writing the tree, in the same run. Target: at most 3x.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "games/obs_settings.h"
#include "records/json_value.h"
#include "records/json_writer.h"

#include "support/ratio_run.h"

namespace {

// Sources with nested settings, filters and hotkeys, as a large collection holds them.
const std::string& collection() {
    static const std::string text = [] {
        std::string s = R"({"AuxAudioDevice1":{"filters":[{"enabled":true,"id":"gain_filter","name":"Gain",)"
                        R"("settings":{"db":3.5}}],"id":"wasapi_input_capture","name":"Mic/Aux",)"
                        R"("settings":{"device_id":"default"},"volume":1.0},"current_scene":"Scene","sources":[)";
        for (int i = 0; s.size() < 20u * 1024 * 1024; ++i) {
            if (i > 0) s += ',';
            const std::string n = std::to_string(i);
            s += R"({"name":"Source )" + n + R"(","id":"image_source","uuid":"0f1e2d3c-)" + n +
                 R"(","enabled":true,"muted":false,"volume":0.75,"sync":-)" + n +
                 R"(,"settings":{"file":"C:\\Users\\ann\\Pictures\\overlay_)" + n +
                 R"(.png","unload":false,"linear_alpha":true,"items":[{"pos":{"x":12.5,"y":)" + n +
                 R"(},"scale":{"x":1.0,"y":1.0},"rot":0.0,"visible":true}]},)"
                 R"("filters":[{"id":"color_filter","settings":{"opacity":0.9}}],"hotkeys":{"libobs.show":[],)"
                 R"("libobs.hide":[]},"private_settings":{}})";
        }
        s += "]}";
        return s;
    }();
    return text;
}

void BM_FilterStep(benchmark::State& state) {
    const std::string& text = collection();
    for (auto _ : state) {
        auto edit = od::games::edit_scene_collection(text, true, true);
        benchmark::DoNotOptimize(edit.text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FilterStep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ParseAndWrite(benchmark::State& state) {
    const std::string& text = collection();
    for (auto _ : state) {
        auto tree = od::json::parse(text);
        std::string out = od::json::to_text(*tree, od::json::Style::compact);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAndWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    od::bench::TimeKeepingReporter reporter("median");
    return od::bench::run_ratio_benchmarks(argc, argv, 3, reporter, {}, [](const auto& r) {
        char label[96];
        std::snprintf(label, sizeof label, "collection of %.1f MB: filter step / parse and write",
                      static_cast<double>(collection().size()) / (1024.0 * 1024.0));
        r.print_ratio("BM_FilterStep", "BM_ParseAndWrite", label, 3.0);
    });
}
