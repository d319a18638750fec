/*
 * Runs the kelvix sidecar as a supervised child process and turns the lines it prints into
 * readings and a status for the rest of the program. On the supervisor thread, run() finds and
 * checks the program file, then loops: attempt() launches a child, puts it in the child slot,
 * gives its output to a reader thread and stays in watch() until that run is over. The reader
 * parses lines into the store, from which other threads take converted copies. Whoever moves the
 * child out of its slot under the lock is the one who ends it. The store is emptied between runs,
 * because the silence rule relies on a record belonging to the current child.
 */
#include "hardware/kelvix.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/panic.h"
#include "base/text.h"
#include "base/thread.h"

namespace od::hardware {

namespace {

using std::chrono::nanoseconds;

// An absent reading stays absent; turning it into 0 would show up as a real measurement.
std::optional<float> single(const std::optional<double>& v) {
    if (!v) return std::nullopt;
    return static_cast<float>(*v);
}

std::vector<float> singles(const std::vector<double>& values) {
    std::vector<float> out;
    out.reserve(values.size());
    for (double v : values) out.push_back(static_cast<float>(v));
    return out;
}

std::unordered_map<std::string, float> singles(const std::unordered_map<std::string, double>& values) {
    std::unordered_map<std::string, float> out;
    out.reserve(values.size());
    for (const auto& [name, v] : values) out.emplace(name, static_cast<float>(v));
    return out;
}

std::string shown(const std::filesystem::path& path) {
    return platform::program_display_name(platform::ProgramPath{path});
}

void warn(std::string_view text) { log::warn(kelvix_log_target, text); }

std::string not_started_text(const platform::HeldFileError& error, const std::filesystem::path& folder) {
    using Kind = platform::HeldFileError::Kind;
    if (error.kind == Kind::unprotected) return platform::unprotected_folder_text(folder);
    if (error.kind == Kind::mismatch)
        return "The sensor program " + shown(folder / std::string(sidecar_file_name())) +
               " is not the one this build ships, so it is not started. " +
               std::string(platform::kProtectedFolderAdvice);
    // Every remaining kind ends here, so a kind added later still gives a text, with the check's
    // own words at its end.
    return "The sensor program could not be checked, so it is not started: " + error.text;
}
void info(std::string_view text) { log::info(kelvix_log_target, text); }

// Ends a child taken out of the slot: terminate, wait, release. Failures change nothing.
void end_child(std::unique_ptr<platform::ChildProcess> child) {
    // An empty pointer is accepted, so callers can pass on whatever the slot held without testing
    // it.
    if (!child) return;
    (void)child->kill();
    (void)child->wait();
}

}  // namespace

// ---- Readings and status ---------------------------------------------------------------------

SensorReadings readings_of(const SensorSnapshot& record) {
    SensorReadings r;
    const TCpu& cpu = record.cpu;
    r.core_temps_c = singles(cpu.per_core_temp_c.empty() ? cpu.ccd_temp_c : cpu.per_core_temp_c);
    r.disks.reserve(record.disks.size());
    for (const TDisk& d : record.disks) {
        r.disks.push_back(SensorDiskReading{d.model, d.volumes, d.health_status, single(d.temperature_c),
                                            single(d.health_percent), d.power_on_hours});
    }
    r.package_temp_c = single(cpu.package_temp_c);
    r.vcore_v = single(cpu.vcore_v);
    r.vsoc_v = single(cpu.vsoc_v);
    r.package_power_w = single(cpu.package_power_w);
    r.core_power_w = single(cpu.core_power_w);
    const TMobo& board = record.motherboard;
    r.vrm_temp_c = single(board.vrm_temp_c);
    r.system_temp_c = single(board.system_temp_c);
    r.chipset_temp_c = single(board.chipset_temp_c);
    if (!record.gpus.empty()) {
        const TGpu& gpu = record.gpus.front();
        r.gpu_temp_c = single(gpu.temp_c);
        r.gpu_hotspot_c = single(gpu.hotspot_c);
        r.gpu_usage_percent = single(gpu.usage_percent);
        r.gpu_vram_temp_c = single(gpu.vram_temp_c);
        r.gpu_fan_rpm = gpu.fan_rpm;
        r.gpu_power_w = single(gpu.power_w);
    }
    r.board_temps_c = singles(board.temps_c);
    r.board_voltages_v = singles(board.voltages_v);
    r.board_fans_rpm = board.fans_rpm;
    r.ring0_active = record.backends.ring0_active;
    r.nvml_active = record.backends.nvml_active;
    return r;
}

bool is_fresh(nanoseconds age) { return age <= nanoseconds(sensor_record_freshness); }

std::uint64_t age_in_ms(nanoseconds age) {
    // Without this test a negative age would wrap to a huge number in the unsigned result. An age
    // of 1,999,999 ns gives 1.
    if (age.count() <= 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
}

// ---- The record store ------------------------------------------------------------------------

SensorStore::SensorStore(std::shared_ptr<platform::Clock> clock) : clock_(std::move(clock)) {}

void SensorStore::store(SensorSnapshot record) {
    // The arrival is taken before the lock, so time spent waiting for the lock counts towards the
    // record's age.
    const auto arrived = clock_->now();
    auto guard = slot_.lock();
    // With the lock unusable the record is dropped and the reader thread carries on.
    if (!guard) return;
    **guard = Stored{std::move(record), arrived};
}

// Removes the record only; the restart count and the not-started text outlive it.
void SensorStore::clear() {
    auto guard = slot_.lock();
    if (!guard) return;
    (*guard)->reset();
}

std::optional<nanoseconds> SensorStore::age() {
    auto guard = slot_.lock();
    if (!guard || !**guard) return std::nullopt;
    return clock_->now() - (**guard)->arrived;
}

std::optional<SensorReadings> SensorStore::latest() {
    auto guard = slot_.lock();
    if (!guard || !**guard) return std::nullopt;
    // One star reaches the lock's guard, two the optional, three the record itself. The reference
    // is good only while the guard lives, so the conversion below has to finish before returning.
    const Stored& stored = ***guard;
    if (!is_fresh(clock_->now() - stored.arrived)) return std::nullopt;
    return readings_of(stored.record);
}

void SensorStore::set_not_started(std::string why) {
    auto guard = not_started_.lock();
    if (guard) **guard = std::move(why);
}

SensorServiceStatus SensorStore::status() {
    std::string not_started;
    // The guard lives only for this statement, so this lock is released before the slot's lock is
    // taken and the two never nest.
    if (auto why = not_started_.lock(); why) not_started = **why;
    auto guard = slot_.lock();
    if (!guard) return SensorServiceStatus{};
    SensorServiceStatus s;
    s.respawns = respawns();
    s.not_started = std::move(not_started);
    // Without a record only the restart count and the not-started text are filled; streaming stays
    // false and the age stays null.
    if (!**guard) return s;
    const Stored& stored = ***guard;
    const nanoseconds age = clock_->now() - stored.arrived;
    const TBackends& b = stored.record.backends;
    // These come from the last record even when it is too old for latest(): a record 12 s old
    // still reports its backends, with streaming false and last_update_ms 12000.
    s.ring0 = b.ring0;
    s.ring0_active = b.ring0_active;
    s.nvml_active = b.nvml_active;
    s.elevated = b.elevated;
    s.streaming = is_fresh(age);
    s.last_update_ms = age_in_ms(age);
    return s;
}

std::shared_ptr<SensorStore> sensor_store() {
    // Never destroyed: detached threads may still use it while the process ends.
    static auto* store = new std::shared_ptr<SensorStore>(
        std::make_shared<SensorStore>(std::shared_ptr<platform::Clock>(platform::default_clock())));
    return *store;
}

std::optional<SensorReadings> latest_sensor_snapshot() { return sensor_store()->latest(); }

SensorServiceStatus sensor_backend_status() { return sensor_store()->status(); }

// ---- Rules -----------------------------------------------------------------------------------

std::string_view sidecar_file_name() {
    // Static because the function returns a view: a local string would be gone before the caller
    // could read it.
    static const std::string name = "kelvix" + std::string(platform::kProgramFileSuffix);
    return name;
}

std::optional<std::filesystem::path> locate_sidecar(const std::filesystem::path& resource_dir) {
    const std::filesystem::path name{std::string(sidecar_file_name())};
    for (const auto& candidate :
         {resource_dir / "resources" / "kelvix" / name, resource_dir / "kelvix" / name, resource_dir / name}) {
        std::error_code ec;
        // With the error code passed in, a place that cannot be queried does not throw; it counts
        // as not existing and the next candidate is tried.
        if (std::filesystem::exists(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

bool sidecar_is_silent(std::optional<nanoseconds> record_age, nanoseconds since_launch, const SidecarTiming& timing) {
    // Once there is a record, only its age counts and the launch time is ignored. With the default
    // limits a record exactly 20 s old is not yet silent, while a child without a record is left
    // alone up to and including 45 s.
    if (record_age) return *record_age > timing.silence_limit;
    return since_launch > timing.first_record_limit;
}

// Works out the wait before the next launch from how long the last run held. Starting from 0,
// short runs give the counts 1, 2, 3, 4 with waits of 2, 4, 8 and 16 s; the counts 5 to 10 keep 16
// s, and the count 11 gives up without a wait.
RestartStep next_restart(nanoseconds run_length, std::uint32_t failures, const SidecarTiming& timing) {
    RestartStep step;
    if (run_length < timing.short_run) {
        step.failures = failures + 1;
        if (step.failures > sidecar_failure_limit) {
            step.give_up = true;
            return step;
        }
    } else {
        // A long run forgets earlier failures, but the count becomes 1 and not 0, so the wait is 2
        // s again.
        step.failures = 1;
    }
    // The cap of 4 on the exponent keeps the wait at 16 s at most and the shift well inside the
    // integer's width.
    step.wait_seconds = 1u << std::min<std::uint32_t>(step.failures, 4);
    return step;
}

// ---- The supervisor --------------------------------------------------------------------------

SidecarEnvironment default_sidecar_environment() {
    SidecarEnvironment env;
    env.clock = std::shared_ptr<platform::Clock>(platform::default_clock());
    env.store = sensor_store();
    env.processes = std::shared_ptr<platform::ProcessList>(platform::default_process_list());
    env.runner_for = [](const std::filesystem::path& folder) {
        platform::ProcessRunnerConfig config;
        // The runner is given this one folder, so the caller must pass the folder the checked file
        // is in.
        config.allowed_folders.push_back(folder);
        return std::shared_ptr<platform::ProcessRunner>(platform::make_process_runner(std::move(config)));
    };
    // The digest is copied here, when the environment is built. It has to be recorded before
    // sidecar_supervisor() is first called, since a later recording does not reach a supervisor
    // that already exists.
    env.sidecar_rule = platform::FileRule{true, true, recorded_sidecar_digest()};
    return env;
}

namespace {
PoisonMutex<std::optional<platform::FileDigest>>& sidecar_digest_slot() {
    static auto* slot = new PoisonMutex<std::optional<platform::FileDigest>>();
    return *slot;
}
}  // namespace

void record_sidecar_digest(std::optional<platform::FileDigest> digest) {
    if (auto slot = sidecar_digest_slot().lock(); slot) **slot = std::move(digest);
}

std::optional<platform::FileDigest> recorded_sidecar_digest() {
    auto slot = sidecar_digest_slot().lock();
    // An unusable lock gives the same answer as a digest that was never recorded.
    if (!slot) return std::nullopt;
    return **slot;
}

SidecarSupervisor::SidecarSupervisor(SidecarEnvironment environment) : env_(std::move(environment)) {}

std::expected<void, std::string> SidecarSupervisor::start(std::filesystem::path resource_dir) {
    // The exchange tests and sets in one step, so of two threads calling at once only one goes on
    // to create the supervisor thread.
    if (started_.exchange(true)) return {};
    // The thread is detached, so it carries its own share of the supervisor and keeps it alive.
    // This requires the supervisor to be owned by a shared_ptr.
    auto self = shared_from_this();
    return spawn_detached([self, dir = std::move(resource_dir)] { self->run(dir); });
}

std::optional<std::uint32_t> SidecarSupervisor::child_pid() {
    auto slot = child_.lock();
    if (!slot || !**slot) return std::nullopt;
    return (**slot)->pid();
}

// Moving the child out leaves the slot empty, so a second call finds nothing to end. The lock is
// held until the child has been waited for, so other users of the slot block for that time.
void SidecarSupervisor::kill_child() {
    auto slot = child_.lock();
    if (slot) end_child(std::move(**slot));
}

void SidecarSupervisor::stop() {
    // The flag must be set before the slot is emptied. In the other order a child launched in
    // between could pass the check in attempt() and run on until the next tick of watch().
    stop_.exchange(true);
    {
        auto slot = child_.lock();
        if (slot && **slot) {
            std::unique_ptr<platform::ChildProcess> child = std::move(**slot);
            info("[kelvix] stopping sidecar (pid " + std::to_string(child->pid()) + ")");
            end_child(std::move(child));
        }
    }
    // A child launched while the slot was being emptied is ended by the supervisor itself, which
    // checks the stop flag once the child is in the slot.
}

void SidecarSupervisor::end_leftovers(const std::filesystem::path& exe) {
    if (!env_.processes) return;
    // Only our own sidecar file, found by process id, and only processes of this user whose
    // parent has ended: ending every process named kelvix.exe would reach other users' and
    // other installations' programs, and a kelvix started by hand has a parent that runs.
    const auto ended = env_.processes->end_leftovers(exe, 1);
    if (!ended) return;
    for (const std::uint32_t pid : *ended) info("[kelvix] ended a leftover sidecar (pid " + std::to_string(pid) + ")");
}

void SidecarSupervisor::read_stream(std::unique_ptr<platform::LineReader> output) {
    if (!output) return;
    // Blocks in read_line() and finishes when the child's output does, so each reader thread ends
    // with its child without needing the stop flag.
    while (auto line = output->read_line()) {
        const std::string_view text = od::text::trim(*line);
        if (text.empty() || text.front() != '{') continue;
        auto record = parse_sensor_snapshot(text);
        if (!record) {
            // The flag belongs to the supervisor and not to one child, so the message appears once
            // over all restarts. A bad line leaves the stored record and its arrival as they were;
            // a child that writes nothing but bad lines therefore ends up silent.
            if (!parse_error_logged_.exchange(true)) {
                log::error(kelvix_log_target, "[kelvix] snapshot parse failed (logged once): " + record.error());
            }
            continue;
        }
        env_.store->store(std::move(*record));
    }
}

void SidecarSupervisor::watch(platform::Clock::Monotonic launched_at) {
    platform::Clock& clock = *env_.clock;
    for (;;) {
        // The sleep comes first, so a stop or an ended child is noticed up to one tick late, 500
        // ms by default.
        clock.sleep_for(env_.timing.tick);
        if (stopping()) {
            kill_child();
            return;
        }
        {
            auto slot = child_.lock();
            if (!slot || !**slot) return;  // someone else took the child
            auto ended = (**slot)->try_wait();
            if (!ended || ended->has_value()) {
                // Ended by itself (or cannot be asked): release it without terminating.
                (**slot).reset();
                return;
            }
        }
        // The slot is released before the store is looked at: the two locks are never held
        // together.
        const auto age = env_.store->age();
        // Checked once per tick: with the defaults, a record 19.8 s old passes and is found silent
        // at the next tick, at about 20.3 s.
        if (sidecar_is_silent(age, clock.now() - launched_at, env_.timing)) {
            warn("[kelvix] sidecar alive but silent — killing for respawn");
            kill_child();
            return;
        }
    }
}

// Reports no outcome. run() judges an attempt by its duration alone, so a launch that fails at
// once counts as a short run just like an early crash.
void SidecarSupervisor::attempt(platform::ProcessRunner& runner, const platform::HeldFile& held) {
    const std::filesystem::path exe = held.load_path();
    platform::ProcessRequest request;
    request.program = platform::ProgramPath{exe};
    // The checked file itself (Linux); on Windows the hold keeps the path on it.
    request.open_program_file = held.file->native();
    request.args = sidecar_arguments();
    request.working_dir = exe.parent_path();
    request.out = platform::Output::capture;
    // Nobody reads the error output; captured, it could fill its pipe and block the child.
    request.err = platform::Output::discard;

    auto spawned = runner.spawn_piped(request);
    std::unique_ptr<platform::LineReader> output;
    std::string failure;
    if (!spawned) {
        failure = spawned.error().text();
    } else if (!(output = (*spawned)->take_stdout())) {
        failure = "no piped stdout";
        // Nobody could read it: it is not left running.
        end_child(std::move(*spawned));
    }
    if (!failure.empty()) {
        warn("[kelvix] sidecar failed to launch (" + shown(exe) + "): " + failure);
        return;
    }

    std::unique_ptr<platform::ChildProcess> child = std::move(*spawned);
    info("[kelvix] sidecar started (pid " + std::to_string(child->pid()) + "): " + shown(exe));
    {
        auto slot = child_.lock();
        if (slot) {
            // A child still held here is released, not terminated.
            **slot = std::move(child);
        } else {
            // With the slot unusable, neither stop() nor watch() could reach this child, so it is
            // ended here.
            end_child(std::move(child));
            return;
        }
    }
    // Catches a stop() that found the slot still empty while this child was being launched.
    if (stopping()) {
        kill_child();
        return;
    }
    auto self = shared_from_this();
    auto reader = spawn_detached([self, out = std::move(output)]() mutable { self->read_stream(std::move(out)); });
    // Without a reader the child's output pipe would fill up, so the child is ended before the
    // fatal error is raised.
    if (!reader) {
        kill_child();
        od::panic("failed to spawn thread");
    }
    watch(env_.clock->now());
    warn("[kelvix] sidecar exited (stream closed)");
}

void SidecarSupervisor::run(const std::filesystem::path& resource_dir) {
    const auto exe = locate_sidecar(resource_dir);
    if (!exe) {
        warn("[kelvix] kelvix.exe not found under " + shown(resource_dir) + " — deep sensors unavailable");
        return;
    }
    // Held for as long as the supervisor runs: every restart starts the file that was checked.
    auto held = platform::hold_checked_file(*exe, env_.sidecar_rule);
    if (!held) {
        warn("[kelvix] sidecar not started: " + held.error().text);
        // Only a refused file gets a reason for the page; a file that is not found, above, is only
        // logged.
        env_.store->set_not_started(not_started_text(held.error(), exe->parent_path()));
        return;
    }
    if (stopping()) return;
    // Done once, before the first launch and outside the loop; children of this supervisor are
    // ended through the slot instead.
    end_leftovers(held->load_path());
    const auto runner = env_.runner_for(held->folder->final_path());
    platform::Clock& clock = *env_.clock;
    std::uint32_t failures = 0;
    for (;;) {
        if (stopping()) return;
        // The run length spans launch, run and cleanup. With the defaults, a child that never
        // writes a record is ended after about 45 s, which is under the 60 s of a short run, so it
        // counts as a failure.
        const auto attempt_start = clock.now();
        attempt(*runner, *held);

        // A new child starts with an empty store, so its first-record grace applies again.
        env_.store->clear();
        // Usually finds the slot already emptied by watch(); it makes sure that no child is left
        // when the next one is launched.
        kill_child();
        if (stopping()) return;

        const RestartStep step = next_restart(clock.now() - attempt_start, failures, env_.timing);
        if (step.give_up) {
            log::error(kelvix_log_target, "[kelvix] giving up after " + std::to_string(sidecar_failure_limit) +
                                              " consecutive failures — deep sensors will read N/A for this session");
            return;
        }
        failures = step.failures;
        env_.store->count_respawn();
        info("[kelvix] restarting sidecar in " + std::to_string(step.wait_seconds) + "s (attempt " +
             std::to_string(failures) + "/" + std::to_string(sidecar_failure_limit) + ")");
        // stop() does not cut this wait short, so the flag is tested again right after it, before
        // anything is launched.
        clock.sleep_for(env_.timing.second * step.wait_seconds);
        if (stopping()) return;
    }
}

std::shared_ptr<SidecarSupervisor> sidecar_supervisor() {
    // Never destroyed: its threads may still run while the process ends.
    static auto* supervisor =
        new std::shared_ptr<SidecarSupervisor>(std::make_shared<SidecarSupervisor>(default_sidecar_environment()));
    return *supervisor;
}

void start_sidecar_supervisor(std::filesystem::path resource_dir) {
    if (!sidecar_supervisor()->start(std::move(resource_dir))) od::panic("failed to spawn thread");
}

void stop_sidecar() { sidecar_supervisor()->stop(); }

}  // namespace od::hardware
