/*
 * Stores command registrations and checks them against the catalogue, and drives blocking-job
 * commands to their reply. Every registration made here ends in add_styled, which refuses bad ones
 * and files the rest in buckets by name length; find searches one such bucket. The last two
 * functions compare in both directions: registered entries against the catalogue, and catalogue
 * names against the table.
 */
#include "commands/table.h"

#include <cstring>

namespace od::commands {

namespace detail {
namespace {

// Parameters are taken by value so that they live in the coroutine frame across the suspension.
// Nothing runs until start() resumes it, and the frame frees itself at the end, so the handle must
// not be used after that.
Detached drive_reply_job(std::function<Reply()> work, Call call, std::shared_ptr<const Handler> keep_alive) {
    (void)keep_alive;  // the body's captures live in the handler
    try {
        // Named, not built inside the co_await (see commands/task.h).
        BlockingAwaiter<std::function<Reply()>, true> awaiter(std::move(work));
        Reply reply = co_await awaiter;
        call.reply(std::move(reply));
    } catch (const JobFailed& failed) {
        call.fail(failed.failure);
    } catch (...) {
        call.fail_with_exception(std::current_exception());
    }
}

}  // namespace

void start_reply_job(std::function<Reply()> work, Call& call, std::shared_ptr<const Handler> keep_alive) {
    // Fetched before the next line moves from call; start() needs it only after that move.
    auto executor = call.executor();
    drive_reply_job(std::move(work), std::move(call), std::move(keep_alive)).start(std::move(executor));
}

}  // namespace detail

std::string_view style_name(BodyStyle style) {
    switch (style) {
        case BodyStyle::sync: return "sync";
        case BodyStyle::job: return "job";
        case BodyStyle::in_task: return "in_task";
        case BodyStyle::task: return "task";
        case BodyStyle::custom: return "custom";
    }
    return "unknown";
}

Added CommandTable::add(std::string_view name, bool synchronous, std::shared_ptr<const Handler> handler) {
    return add_styled(name, BodyStyle::custom, synchronous, std::move(handler));
}

// The checks run before anything is stored, so a refused registration leaves the table unchanged.
Added CommandTable::add_styled(std::string_view name, BodyStyle style, bool synchronous,
                               std::shared_ptr<const Handler> handler) {
    const CatalogueEntry* info = find_in_catalogue(name);
    if (!info) return std::unexpected("`" + std::string(name) + "` is not in the command catalogue");
    // Every kind other than async counts as synchronous, inline included.
    bool catalogue_sync = info->kind != CommandKind::async;
    if (catalogue_sync != synchronous) {
        return std::unexpected("`" + std::string(name) + "` is " +
                               std::string(catalogue_sync ? "a synchronous" : "an asynchronous") +
                               " command in the catalogue");
    }
    if (find(name)) return std::unexpected("`" + std::string(name) + "` is registered twice");
    if (!handler) return std::unexpected("`" + std::string(name) + "` has no handler");
    // Indexing by length relies on catalogue names being no longer than kLongestName.
    // "set_power_plan", 14 characters, goes into bucket 14.
    by_length_[name.size()].push_back(CommandEntry{info, style, synchronous, std::move(handler)});
    ++size_;
    return {};
}

const CommandEntry* CommandTable::find(std::string_view name) const noexcept {
    // Keeps the index below inside by_length_, which has kLongestName + 1 buckets.
    if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
    for (const CommandEntry& entry : by_length_[name.size()]) {
        // Both names have the bucket's length, so comparing name.size() bytes is a full match.
        if (std::memcmp(entry.info->name.data(), name.data(), name.size()) == 0) return &entry;
    }
    return nullptr;
}

// Ordered by name length, then by registration. The pointers refer into the buckets, so a later
// add can invalidate them.
std::vector<const CommandEntry*> CommandTable::entries() const {
    std::vector<const CommandEntry*> out;
    out.reserve(size_);
    for (const auto& bucket : by_length_) {
        for (const auto& entry : bucket) out.push_back(&entry);
    }
    return out;
}

std::vector<std::string> check_against_catalogue(const CommandTable& table) {
    std::vector<std::string> problems;
    for (const CommandEntry* entry : table.entries()) {
        const std::string name(entry->info->name);
        const CatalogueEntry* listed = find_in_catalogue(name);
        if (!listed) {
            problems.push_back(name + ": not in the catalogue");
            continue;
        }
        const bool listed_sync = listed->kind != CommandKind::async;
        if (entry->synchronous != listed_sync) {
            problems.push_back(name + ": registered " + (entry->synchronous ? "synchronous" : "asynchronous") +
                               ", the catalogue says " + std::string(kind_name(listed->kind)));
        }
        // An in-task body fails in its task, never as a failed blocking job.
        if (listed->failure_form == FailureForm::task_panicked && entry->style == BodyStyle::in_task) {
            // Only in_task is reported; task and custom bodies pass, whatever they do.
            problems.push_back(name + ": its work is one blocking job (\"Task panicked\"), but it is registered " +
                               std::string(style_name(entry->style)));
        }
    }
    return problems;
}

// Keeps the catalogue's order; empty when every name is registered.
std::vector<std::string_view> unregistered_names(const CommandTable& table) {
    std::vector<std::string_view> missing;
    for (const CatalogueEntry& entry : catalogue()) {
        if (!table.find(entry.name)) missing.push_back(entry.name);
    }
    return missing;
}

}  // namespace od::commands
