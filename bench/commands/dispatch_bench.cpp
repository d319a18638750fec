// The dispatch path of a small command: name match, argument taking and the reply.
//
//   BM_DispatchSync      a synchronous command, timed from the window thread's invoke() until
//                        the responder has the reply (includes the hand-over to the command
//                        thread and back);
//   BM_DispatchSyncCold  the same after the command thread has gone to sleep;
//   BM_DispatchAsync     the same for an asynchronous command whose body runs in its task;
//   BM_DispatchJob       the same for an asynchronous command whose body is a blocking job;
//   BM_Pipelined*        64 calls at a time, then their replies: per-call cost under load;
//   BM_WindowThreadCost  invoke() alone: what the window thread spends per call;
//   BM_EntryOnly         the entry's own work on one thread (argument taking, body, reply
//                        text), without any thread hand-over;
//   BM_MatchOnly         the name match alone, for a known and an unknown name.
// Run with --benchmark_repetitions=10 --benchmark_report_aggregates_only=true for the median.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"

namespace {

using namespace od::commands;

class SignalResponder final : public Responder {
public:
    explicit SignalResponder(std::atomic<int>& done) : done_(done) {}
    void respond(Reply reply) override {
        if (!reply || reply->empty()) std::abort();
        done_.fetch_add(1, std::memory_order_release);
    }

private:
    std::atomic<int>& done_;
};

CommandTable small_table() {
    CommandTable table;
    (void)table.sync("set_hybrid_policy", {"policy"}, [](std::uint32_t policy) { return policy + 1; });
    (void)table.in_task("get_pawnio_status", {"policy"}, [](std::uint32_t policy) { return policy + 1; });
    (void)table.job("get_folder_size", {"path"}, [](std::string path) { return path.size(); });
    return table;
}

void round_trip(benchmark::State& state, std::string_view command, std::string payload) {
    Dispatcher dispatcher(small_table());
    auto app = std::shared_ptr<AppHandle>();
    std::atomic<int> done{0};
    auto responder = std::make_shared<SignalResponder>(done);
    int sent = 0;
    for (auto _ : state) {
        Invocation call{std::string(command), Payload{Payload::Kind::json, payload}, {}, app, responder};
        if (!dispatcher.invoke(std::move(call))) std::abort();
        ++sent;
        while (done.load(std::memory_order_acquire) != sent) {}
    }
}

// One call after the pools have gone to sleep (a page call after the user paused): the round
// trip includes waking the command thread. The caller sleeps until the reply, as the window
// thread's event loop does; a caller that spins instead competes with the command thread for
// the core and makes the figure several times worse than it is.
class WakingResponder final : public Responder {
public:
    void respond(Reply reply) override {
        if (!reply) std::abort();
        std::lock_guard lock(mutex_);
        ++done_;
        cv_.notify_one();
    }
    void wait_for(int count) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return done_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int done_ = 0;
};

void BM_DispatchSyncCold(benchmark::State& state) {
    Dispatcher dispatcher(small_table());
    auto responder = std::make_shared<WakingResponder>();
    int sent = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        Invocation call{"set_hybrid_policy", Payload{Payload::Kind::json, R"({"policy":5})"}, {}, nullptr, responder};
        auto start = std::chrono::steady_clock::now();
        if (!dispatcher.invoke(std::move(call))) std::abort();
        responder->wait_for(++sent);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

void BM_DispatchSync(benchmark::State& state) { round_trip(state, "set_hybrid_policy", R"({"policy":5})"); }
void BM_DispatchAsync(benchmark::State& state) { round_trip(state, "get_pawnio_status", R"({"policy":5})"); }
void BM_DispatchJob(benchmark::State& state) { round_trip(state, "get_folder_size", R"({"path":"C:\\Users"})"); }

// Calls issued back to back in batches of 64, then all replies awaited: the cost per call when
// the pools are busy, without one wake-up per call.
void pipelined(benchmark::State& state, std::string_view command, std::string payload) {
    constexpr int kBatch = 64;
    Dispatcher dispatcher(small_table());
    auto app = std::shared_ptr<AppHandle>();
    std::atomic<int> done{0};
    auto responder = std::make_shared<SignalResponder>(done);
    int sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            Invocation call{std::string(command), Payload{Payload::Kind::json, payload}, {}, app, responder};
            if (!dispatcher.invoke(std::move(call))) std::abort();
        }
        sent += kBatch;
        while (done.load(std::memory_order_acquire) != sent) {}
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["per_call_ns"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PipelinedSync(benchmark::State& state) { pipelined(state, "set_hybrid_policy", R"({"policy":5})"); }
void BM_PipelinedAsync(benchmark::State& state) { pipelined(state, "get_pawnio_status", R"({"policy":5})"); }
void BM_PipelinedJob(benchmark::State& state) { pipelined(state, "get_folder_size", R"({"path":"C:\\Users"})"); }

// What the window thread itself spends per call: invoke() alone, 64 calls per timed batch, the
// replies awaited outside the timing.
void window_thread_cost(benchmark::State& state, const char* command) {
    constexpr int kBatch = 64;
    Dispatcher dispatcher(small_table());
    std::atomic<int> done{0};
    auto responder = std::make_shared<SignalResponder>(done);
    int sent = 0;
    std::vector<Invocation> calls;
    for (auto _ : state) {
        state.PauseTiming();
        calls.clear();
        for (int i = 0; i < kBatch; ++i) {
            calls.push_back(
                Invocation{command, Payload{Payload::Kind::json, R"({"policy":5})"}, {}, nullptr, responder});
        }
        state.ResumeTiming();
        for (auto& call : calls) {
            if (!dispatcher.invoke(std::move(call))) std::abort();
        }
        state.PauseTiming();
        sent += kBatch;
        while (done.load(std::memory_order_acquire) != sent) {}
        state.ResumeTiming();
    }
    state.counters["per_call_ns"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_WindowThreadCostSync(benchmark::State& state) { window_thread_cost(state, "set_hybrid_policy"); }
void BM_WindowThreadCostAsync(benchmark::State& state) { window_thread_cost(state, "get_pawnio_status"); }

void BM_EntryOnly(benchmark::State& state) {
    CommandTable table = small_table();
    Runtime runtime(RuntimeOptions{.task_threads = 1});
    auto states = std::make_shared<StateRegistry>();
    std::atomic<int> done{0};
    auto responder = std::make_shared<SignalResponder>(done);
    for (auto _ : state) {
        Invocation invocation{
            "set_hybrid_policy", Payload{Payload::Kind::json, R"({"policy":5})"}, {}, nullptr, responder};
        const CommandEntry* entry = table.find(invocation.command);
        Call call(std::move(invocation), *entry->info, next_job_id(), runtime.executor(), states);
        entry->handler->run(call);
    }
    if (done.load() != static_cast<int>(state.iterations())) std::abort();
}

void BM_MatchOnly(benchmark::State& state) {
    CommandTable table = small_table();
    const std::string known = "set_hybrid_policy";
    const std::string unknown = "set_hybrid_polic_";
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.find(known));
        benchmark::DoNotOptimize(table.find(unknown));
    }
}

BENCHMARK(BM_DispatchSync)->UseRealTime();
BENCHMARK(BM_DispatchSyncCold)->UseManualTime()->Iterations(1000);
BENCHMARK(BM_DispatchAsync)->UseRealTime();
BENCHMARK(BM_DispatchJob)->UseRealTime();
BENCHMARK(BM_PipelinedSync)->UseRealTime();
BENCHMARK(BM_PipelinedAsync)->UseRealTime();
BENCHMARK(BM_PipelinedJob)->UseRealTime();
BENCHMARK(BM_WindowThreadCostSync)->UseRealTime();
BENCHMARK(BM_WindowThreadCostAsync)->UseRealTime();
BENCHMARK(BM_EntryOnly);
BENCHMARK(BM_MatchOnly);

}  // namespace

BENCHMARK_MAIN();
