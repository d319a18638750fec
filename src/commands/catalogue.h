#pragma once
// The catalogue: every command the pages may call, with how it runs and how it reports a job
// that failed. Feature modules register bodies for these names (commands/table.h); the table
// refuses names that are not listed here, so the two cannot drift apart.

#include <cstddef>
#include <span>
#include <string_view>

namespace od::commands {

enum class CommandKind {
    sync,         // body on the command thread, one call at a time in arrival order
    inline_sync,  // the same, for the commands the dispatcher used to answer itself
    async,        // a task on the task pool; blocking work goes to the blocking pool
};

// What the page receives when a command's job panics or is cancelled, or when the command's own
// code fails outside a job.
enum class FailureForm {
    task_panicked,  // the fixed text "Task panicked"; the panic's text is dropped
    description,    // "task <id> panicked with message \"...\"", "task <id> panicked",
                    // "task <id> was cancelled"
    join_error,     // "join error: " followed by the description
};

struct CatalogueEntry {
    std::string_view name;
    CommandKind kind;
    FailureForm failure_form;
};

inline constexpr std::size_t kCatalogueSize = 186;
// Every name is between these lengths; anything shorter or longer is refused without a lookup.
inline constexpr std::size_t kShortestName = 9;
inline constexpr std::size_t kLongestName = 31;

std::span<const CatalogueEntry> catalogue();

// Exact byte comparison: no trimming, case folding, prefixes or aliases. nullptr when absent.
const CatalogueEntry* find_in_catalogue(std::string_view name) noexcept;

std::string_view kind_name(CommandKind kind);

}  // namespace od::commands
