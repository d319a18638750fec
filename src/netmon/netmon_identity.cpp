// Process ids to runs of programs, through handles held open in the identity cache so that a
// reused id is never mistaken for the process that had it before.

#include "netmon/netmon_state.h"

namespace od::netmon {
namespace {

constexpr std::size_t kIdentityCacheLimit = 4096;

bool valid_at(const platform::ProcessTimes& t, std::optional<std::uint64_t> at) {
    if (!at) return t.exited == 0;
    return t.created <= *at && (t.exited == 0 || t.exited >= *at);
}

}  // namespace

std::optional<ProcessIdentity> NetmonState::process_identity(std::uint32_t pid, std::optional<std::uint64_t> at) {
    if (pid == 0) return std::nullopt;
    std::lock_guard lock(identity_cache.mutex);
    auto& cache = identity_cache.value;
    if (auto it = cache.find(pid); it != cache.end()) {
        auto times = it->second.handle->times();
        if (times && valid_at(*times, at)) {
            return ProcessIdentity{it->second.created, it->second.path, it->second.this_user};
        }
    }
    auto opened = deps.identities->open(pid);
    if (!opened) return std::nullopt;
    std::unique_ptr<platform::IdentityHandle> handle = std::move(*opened);
    auto times = handle->times();
    auto path = handle->image_path();
    if (!times || !path || !valid_at(*times, at)) return std::nullopt;
    // An owner that cannot be read (a protected process) is not the user's.
    const auto this_user = handle->runs_as_this_user();
    ProcessIdentity identity{times->created, application_key(*path), this_user.value_or(false)};

    if (cache.size() >= kIdentityCacheLimit && !cache.contains(pid)) {
        std::erase_if(cache, [](auto& entry) {
            auto t = entry.second.handle->times();
            return !t || t->exited != 0;
        });
        if (cache.size() >= kIdentityCacheLimit) return identity;
    }
    cache[pid] = IdentityEntry{identity.path, std::move(handle), identity.created, identity.this_user};
    return identity;
}

std::string NetmonState::process_display_name(std::uint32_t pid) {
    if (auto identity = process_identity(pid)) return file_name_of(identity->path);
    if (pid == 0 || pid == 4) return "System";
    return "pid:" + std::to_string(pid);
}

void NetmonState::clear_identity_cache() {
    std::lock_guard lock(identity_cache.mutex);
    identity_cache.value.clear();
}

}  // namespace od::netmon
