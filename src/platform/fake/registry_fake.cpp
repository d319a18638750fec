/*
 * Runs the in-memory registry on a backend that fails chosen operations and records changes and
 * opens. The backend is handed to the MemoryRegistry base and also kept in backend_, through which
 * the test methods reach its lists. One mutex guards all three lists, and the getters return
 * copies, so a result does not change under the test.
 */
#include "platform/fake/registry_fake.h"

#include "platform/files.h"

namespace od::platform {

class FakeRegistry::Backend : public RegistryBackend {
public:
    // The first matching rule decides, in the order they were added. A rule for path Software\X
    // and value Run matches an event for SOFTWARE\x and run, but not one for another value; a rule
    // without a value name skips that test.
    std::optional<OsError> failure(const RegistryEvent& event) override {
        std::lock_guard lock(mutex_);
        for (const Failure& f : failures_) {
            if (f.op != event.op || f.hive != event.hive) continue;
            if (!winpath::equal_ignore_case(f.path, event.path)) continue;
            if (!f.value_name.empty() && !winpath::equal_ignore_case(f.value_name, event.value_name)) continue;
            return os_error(f.code);
        }
        return std::nullopt;
    }

    std::expected<void, OsError> changed(const RegistryTree&, const RegistryEvent& event) override {
        log(event);
        // Succeeds in every case; scripted errors come only from failure().
        return {};
    }

    std::expected<void, OsError> flush(const RegistryTree&, const RegistryEvent& event) override {
        log(event);
        return {};
    }

    void opened(Hive hive, std::string_view path, RegistryAccess access, RegistryView view, bool created) override {
        std::lock_guard lock(mutex_);
        opens_.push_back(Open{hive, std::string(path), access, view, created});
    }

    void log(const RegistryEvent& event) {
        std::string line(registry_op_name(event.op));
        line += ' ';
        line += hive_short_name(event.hive);
        // An empty path adds no backslash, so the line ends with the hive name.
        if (!event.path.empty()) {
            line += '\\';
            line += event.path;
        }
        if (event.op == RegistryOp::write || event.op == RegistryOp::delete_value) {
            line += " \"" + event.value_name + "\"";
        }
        // A write event without a value pointer is logged without its data.
        if (event.op == RegistryOp::write && event.value != nullptr) line += " " + describe(*event.value);
        std::lock_guard lock(mutex_);
        writes_.push_back(std::move(line));
    }

    mutable std::mutex mutex_;
    std::vector<Failure> failures_;
    std::vector<std::string> writes_;
    std::vector<Open> opens_;
};

FakeRegistry::FakeRegistry() : FakeRegistry(std::make_shared<Backend>()) {}

// The base is initialised before backend_, so it gets a copy of the pointer, and only the member
// may move from it.
FakeRegistry::FakeRegistry(std::shared_ptr<Backend> backend) : MemoryRegistry(backend), backend_(std::move(backend)) {}

void FakeRegistry::fail(RegistryOp op, Hive hive, std::string_view path, std::uint32_t code,
                        std::string_view value_name) {
    std::lock_guard lock(backend_->mutex_);
    backend_->failures_.push_back(Failure{op, hive, std::string(path), std::string(value_name), code});
}

void FakeRegistry::clear_failures() {
    std::lock_guard lock(backend_->mutex_);
    backend_->failures_.clear();
}

std::vector<std::string> FakeRegistry::writes() const {
    std::lock_guard lock(backend_->mutex_);
    return backend_->writes_;
}

void FakeRegistry::clear_writes() {
    std::lock_guard lock(backend_->mutex_);
    backend_->writes_.clear();
}

std::vector<FakeRegistry::Open> FakeRegistry::opens() const {
    std::lock_guard lock(backend_->mutex_);
    return backend_->opens_;
}

}  // namespace od::platform
