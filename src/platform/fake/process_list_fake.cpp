/*
 * Answers listing, opening, priority and ending calls from a table of processes that tests fill by
 * hand, with one mutex over the table, the request logs and the scripts. Rows are shared pointers,
 * and an opened process shares its row, so a class set through it shows in class_of, and it can
 * still be asked after the row has left the table. The list-wide failure_ stops list, snapshot,
 * hold_folder and both ending calls; open looks at the row's own open_error instead. Opened
 * processes and held folders keep a plain reference to the list, so the list must outlive them.
 */
#include "platform/fake/process_list_fake.h"

#include <algorithm>
#include <utility>

namespace od::platform {

// Each query takes the owner's mutex and looks at its own scripted error before giving the value,
// so a test can make one query fail while the others on the same process still work.
class FakeProcessList::Opened final : public OpenedProcess {
public:
    Opened(FakeProcessList& owner, std::shared_ptr<Process> process, bool write)
        : owner_(owner), process_(std::move(process)), write_(write) {}

    std::expected<bool, OsError> is_critical() override {
        std::lock_guard lock(owner_.mutex_);
        if (process_->critical_error) return std::unexpected(*process_->critical_error);
        return process_->critical;
    }
    std::expected<std::string, OsError> image_path() override {
        std::lock_guard lock(owner_.mutex_);
        if (process_->image_error) return std::unexpected(*process_->image_error);
        return process_->image.string();
    }
    std::expected<std::uint64_t, OsError> creation_time() override {
        std::lock_guard lock(owner_.mutex_);
        if (process_->times_error) return std::unexpected(*process_->times_error);
        return process_->created_at;
    }
    std::expected<std::uint32_t, OsError> priority_class() override {
        std::lock_guard lock(owner_.mutex_);
        if (process_->class_error) return std::unexpected(*process_->class_error);
        return process_->priority_class;
    }
    // The checks run in a fixed order: write access, then the next scripted step, then the change.
    // With steps {refuse} and {lands_as 64}, a first call fails and leaves the class alone, a
    // second asking for 128 stores 64, and a third asking for 128 finds no step and stores 128.
    std::expected<void, OsError> set_priority_class(std::uint32_t value) override {
        SetRequest request{process_->pid, value};
        std::function<void(const SetRequest&)> hook;
        {
            std::lock_guard lock(owner_.mutex_);
            // Checked before a step is taken, so a call through a read-only handle does not use up
            // the script.
            if (!write_) return std::unexpected(OsError{kErrorAccessDenied, "Access is denied."});
            SetStep step;
            if (!process_->set_steps.empty()) {
                // Moved out first, because the erase destroys the front element. With no steps
                // left, the default step has neither a refusal nor a lands_as.
                step = std::move(process_->set_steps.front());
                process_->set_steps.erase(process_->set_steps.begin());
            }
            // A refused step is already consumed here, but the class, the log of sets and the hook
            // are left untouched.
            if (step.refuse) return std::unexpected(*step.refuse);
            process_->priority_class = step.lands_as.value_or(value);
            // The log keeps the value asked for, even when lands_as stored another one.
            owner_.sets_.push_back(request);
            // Copied under the lock and called after it is released: the mutex is not recursive,
            // so a hook that called class_of or set_own_pid while it was held would lock it twice.
            hook = owner_.on_set_;
        }
        if (hook) hook(request);
        return {};
    }

private:
    FakeProcessList& owner_;
    std::shared_ptr<Process> process_;
    bool write_;
};

FakeProcessList& FakeProcessList::add(std::uint32_t pid, std::filesystem::path image) {
    Process process;
    process.pid = pid;
    process.image = std::move(image);
    return add(std::move(process));
}

// Ids are not checked for duplicates. With two rows of one id, class_of and open use the one added
// first, while remove takes out both.
FakeProcessList& FakeProcessList::add(Process process) {
    std::lock_guard lock(mutex_);
    processes_.push_back(std::make_shared<Process>(std::move(process)));
    return *this;
}

void FakeProcessList::remove(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    std::erase_if(processes_, [&](const auto& p) { return p->pid == pid; });
}

void FakeProcessList::fail_with(std::optional<OsError> error) {
    std::lock_guard lock(mutex_);
    // A call does not use the failure up; it stays in force until this is set again.
    failure_ = std::move(error);
}

void FakeProcessList::set_own_pid(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    own_pid_ = pid;
}

void FakeProcessList::on_set(std::function<void(const SetRequest&)> hook) {
    std::lock_guard lock(mutex_);
    on_set_ = std::move(hook);
}

namespace {

// Takes no lock itself, so callers must hold the list's mutex while it reads the rows.
std::vector<RunningProcess> as_running(const std::vector<std::shared_ptr<FakeProcessList::Process>>& processes) {
    std::vector<RunningProcess> out;
    for (const auto& p : processes) out.push_back(RunningProcess{p->pid, p->image});
    return out;
}

}  // namespace

// Ignores failure_, unlike list, so a test can still see the table while calls are scripted to
// fail.
std::vector<RunningProcess> FakeProcessList::running() const {
    std::lock_guard lock(mutex_);
    return as_running(processes_);
}

std::vector<FakeProcessList::EndRequest> FakeProcessList::end_requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<FakeProcessList::SetRequest> FakeProcessList::set_requests() const {
    std::lock_guard lock(mutex_);
    return sets_;
}

std::optional<std::uint32_t> FakeProcessList::class_of(std::uint32_t pid) const {
    std::lock_guard lock(mutex_);
    for (const auto& p : processes_) {
        if (p->pid == pid) return p->priority_class;
    }
    return std::nullopt;
}

std::expected<std::vector<RunningProcess>, OsError> FakeProcessList::list() {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    return as_running(processes_);
}

std::expected<std::vector<std::uint32_t>, OsError> FakeProcessList::end_leftovers(const std::filesystem::path& image,
                                                                                  std::uint32_t exit_code) {
    std::lock_guard lock(mutex_);
    // Recorded before the failure check, so a call that fails still appears in end_requests.
    requests_.push_back(EndRequest{image, exit_code});
    if (failure_) return std::unexpected(*failure_);
    // Normalising makes a/./b and a/x/../b both equal a/b. Letter case is not folded here, unlike
    // in the folder comparison further down.
    const auto wanted = image.lexically_normal();
    std::vector<std::uint32_t> ended;
    std::erase_if(processes_, [&](const auto& p) {
        if (p->image.lexically_normal() != wanted || !p->same_user || p->parent_running) return false;
        ended.push_back(p->pid);
        return true;
    });
    return ended;
}

namespace {

std::vector<std::string> lowered_parts(const std::filesystem::path& path) {
    std::string text = path.string();
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (c == '\\' || c == '/') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    // The last part has no slash after it to push it.
    if (!part.empty()) parts.push_back(part);
    return parts;
}

}  // namespace

class FakeProcessList::Held final : public HeldFolder {
public:
    Held(FakeProcessList& owner, std::filesystem::path folder) : owner_(owner), folder_(std::move(folder)) {}
    std::filesystem::path final_path() const override { return folder_; }
    bool is(const std::filesystem::path& path) const override { return lowered_parts(path) == lowered_parts(folder_); }
    std::expected<std::vector<std::uint32_t>, OsError> end_inside(std::uint32_t exit_code) override {
        return owner_.end_lexically_in(folder_, exit_code);
    }
    // The nullopt becomes a successful answer that holds no writer, not an error.
    std::expected<std::optional<std::string>, OsError> other_writer() const override { return std::nullopt; }

private:
    FakeProcessList& owner_;
    std::filesystem::path folder_;
};

std::expected<std::unique_ptr<HeldFolder>, OsError> FakeProcessList::hold_folder(const std::filesystem::path& folder) {
    {
        std::lock_guard lock(mutex_);
        if (failure_) {
            // A hold has no exit code, so 0 is logged. A hold that succeeds logs nothing until
            // end_inside is called.
            folder_requests_.push_back(EndRequest{folder, 0});
            return std::unexpected(*failure_);
        }
    }
    return std::make_unique<Held>(*this, folder);
}

std::expected<std::vector<std::uint32_t>, OsError> FakeProcessList::end_lexically_in(
    const std::filesystem::path& folder, std::uint32_t exit_code) {
    std::lock_guard lock(mutex_);
    folder_requests_.push_back(EndRequest{folder, exit_code});
    if (failure_) return std::unexpected(*failure_);
    const auto wanted = lowered_parts(folder);
    std::vector<std::uint32_t> ended;
    std::erase_if(processes_, [&](const auto& p) {
        const auto parts = lowered_parts(p->image);
        // An image must have more parts than the folder and begin with all of them. For c:\app,
        // c:\app\x.exe is ended, while c:\app itself is too short and c:\apple\x.exe differs in
        // its second part. The size test must come before std::equal, which reads as many parts of
        // the image as the folder has. An empty folder has no parts and so matches each image that
        // has one. The same_user and parent_running flags play no role here.
        if (p->pid == own_pid_ || parts.size() <= wanted.size() ||
            !std::equal(wanted.begin(), wanted.end(), parts.begin())) {
            return false;
        }
        ended.push_back(p->pid);
        return true;
    });
    return ended;
}

std::vector<FakeProcessList::EndRequest> FakeProcessList::folder_requests() const {
    std::lock_guard lock(mutex_);
    return folder_requests_;
}

FakeProcessList& FakeProcessList::add_names(std::initializer_list<std::string_view> names) {
    std::uint32_t pid = 50000;
    {
        // Held only to read the size, since add takes the same mutex in the loop. With 3 rows in
        // the table the first name gets id 50003.
        std::lock_guard lock(mutex_);
        pid += static_cast<std::uint32_t>(processes_.size());
    }
    for (const auto name : names) {
        Process process;
        process.pid = pid++;
        process.image = std::string(name);
        process.name = std::string(name);
        add(std::move(process));
    }
    return *this;
}

std::expected<std::vector<ProcessEntry>, OsError> FakeProcessList::snapshot(std::size_t limit) {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    std::vector<ProcessEntry> out;
    for (const auto& p : processes_) {
        // Reaching the limit is not an error: the caller gets the first rows up to it, and a limit
        // of 0 gives an empty list.
        if (out.size() >= limit) break;
        // The image is named the Windows way in most tests, so either slash ends a folder.
        const std::string image = p->image.string();
        // In C:\a\b.exe the last slash is at 4, so the name starts at 5. Without a slash the whole
        // text is the name.
        const auto slash = image.find_last_of("\\/");
        out.push_back(
            ProcessEntry{p->pid, p->name.empty() ? image.substr(slash == std::string::npos ? 0 : slash + 1) : p->name});
    }
    return out;
}

std::expected<std::unique_ptr<OpenedProcess>, OsError> FakeProcessList::open(std::uint32_t pid, bool write) {
    std::lock_guard lock(mutex_);
    for (const auto& p : processes_) {
        if (p->pid != pid) continue;
        if (p->open_error) return std::unexpected(*p->open_error);
        return std::make_unique<Opened>(*this, p, write);
    }
    // Also the answer for an id that was removed, as Windows gives for an id that no process has.
    return std::unexpected(OsError{kErrorInvalidParameter, "The parameter is incorrect."});
}

std::uint32_t FakeProcessList::own_pid() const {
    std::lock_guard lock(mutex_);
    return own_pid_;
}

}  // namespace od::platform
