/*
 * Plays the shell for command tests and keeps a record of what happened. A call first reserves a
 * numbered slot in the shared Book, then goes to the handler with a responder that knows this
 * number. The reply, from whichever thread it comes, fills the slot and wakes the waiting test.
 * The Book's mutex guards slots, order, counts and rejections, while FakeApp and FakeWindow each
 * lock their own state. The query methods return copies, so a test can inspect them while commands
 * are still running.
 */
#include "commands/fake/fake_shell.h"

namespace od::commands::fake {

// ---- FakeWindow ------------------------------------------------------------------------------

std::expected<void, std::string> FakeWindow::show() {
    std::lock_guard lock(mutex_);
    visible_ = true;
    return {};
}

std::expected<void, std::string> FakeWindow::hide() {
    std::lock_guard lock(mutex_);
    visible_ = false;
    return {};
}

std::expected<void, std::string> FakeWindow::set_focus() {
    std::lock_guard lock(mutex_);
    ++focus_requests_;
    return {};
}

bool FakeWindow::visible() const {
    std::lock_guard lock(mutex_);
    return visible_;
}

int FakeWindow::focus_requests() const {
    std::lock_guard lock(mutex_);
    return focus_requests_;
}

// ---- FakeApp ---------------------------------------------------------------------------------

FakeApp::FakeApp() {
    add_window("main");
    add_window("performance-overlay");
}

std::expected<void, std::string> FakeApp::emit(std::string_view event, std::string_view payload_json) {
    std::lock_guard lock(mutex_);
    // A set failure returns before the event is stored, so events() holds successful sends only.
    if (emit_failure_) return std::unexpected(*emit_failure_);
    events_.push_back(
        RecordedEvent{std::string(event), std::string(payload_json), std::this_thread::get_id(), std::string()});
    return {};
}

std::expected<void, std::string> FakeApp::emit_to(std::string_view label, std::string_view event,
                                                  std::string_view payload_json) {
    std::lock_guard lock(mutex_);
    if (emit_failure_) return std::unexpected(*emit_failure_);
    events_.push_back(
        RecordedEvent{std::string(event), std::string(payload_json), std::this_thread::get_id(), std::string(label)});
    return {};
}

std::expected<std::shared_ptr<Window>, std::string> FakeApp::window(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected("window not found");
    // The caller shares ownership, so a window it already holds stays usable after remove_window()
    // or a replacement under the same label.
    return std::shared_ptr<Window>(it->second);
}

namespace {
// Called with the FakeApp mutex held; the path is copied out before the caller's lock ends.
std::expected<std::filesystem::path, std::string> folder(const std::optional<std::filesystem::path>& dir) {
    if (!dir) return std::unexpected("unknown path");
    return *dir;
}
}  // namespace

std::expected<std::filesystem::path, std::string> FakeApp::resource_dir() {
    std::lock_guard lock(mutex_);
    return folder(resource_dir_);
}

std::expected<std::filesystem::path, std::string> FakeApp::app_data_dir() {
    std::lock_guard lock(mutex_);
    return folder(app_data_dir_);
}

std::expected<std::filesystem::path, std::string> FakeApp::app_local_data_dir() {
    std::lock_guard lock(mutex_);
    return folder(app_local_data_dir_);
}

std::shared_ptr<FakeWindow> FakeApp::add_window(std::string label) {
    auto window = std::make_shared<FakeWindow>(label);
    std::lock_guard lock(mutex_);
    // An existing label gets the new window, so later lookups no longer find the old one or its
    // focus count.
    windows_.insert_or_assign(std::move(label), window);
    return window;
}

void FakeApp::remove_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    // The map's transparent comparison lets find() take the view directly. An unknown label is
    // simply ignored.
    auto it = windows_.find(label);
    if (it != windows_.end()) windows_.erase(it);
}

void FakeApp::set_resource_dir(std::optional<std::filesystem::path> dir) {
    std::lock_guard lock(mutex_);
    resource_dir_ = std::move(dir);
}

void FakeApp::set_app_data_dir(std::optional<std::filesystem::path> dir) {
    std::lock_guard lock(mutex_);
    app_data_dir_ = std::move(dir);
}

void FakeApp::set_app_local_data_dir(std::optional<std::filesystem::path> dir) {
    std::lock_guard lock(mutex_);
    app_local_data_dir_ = std::move(dir);
}

// Affects emit_to() as well as emit(), and lasts until it is called again with nullopt.
void FakeApp::fail_emits_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    emit_failure_ = std::move(text);
}

std::vector<RecordedEvent> FakeApp::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<RecordedEvent> FakeApp::events_named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_) {
        if (e.name == name) out.push_back(e);
    }
    return out;
}

// ---- FakeShell -------------------------------------------------------------------------------

// Shared with the responders, which may outlive the shell in a test that ends early.
struct FakeShell::Book {
    mutable std::mutex mutex;
    std::condition_variable replied;
    std::vector<Slot> slots;
    std::vector<std::string> rejections;
    std::vector<std::size_t> order;
    std::size_t replies = 0;
};

// Answers one call by writing into its slot. It holds the slot's number instead of a pointer,
// because the slots vector may move its elements when a later call is added.
class FakeShell::Responder final : public od::commands::Responder {
public:
    Responder(std::shared_ptr<Book> book, std::size_t number) : book_(std::move(book)), number_(number) {}

    void respond(Reply reply) override {
        std::lock_guard lock(book_->mutex);
        Slot& slot = book_->slots[number_];
        // Counted before the duplicate check, so two uses give respond_count() 2 while replies()
        // grows by 1 and the first reply stays.
        ++slot.responds;
        if (slot.reply) return;  // a second use is ignored, as the real shell does
        slot.reply = std::move(reply);
        slot.thread = std::this_thread::get_id();
        book_->order.push_back(number_);
        ++book_->replies;
        // Wakes all waiters because they wait for different things: one for a certain call,
        // another for a total count.
        book_->replied.notify_all();
    }

private:
    std::shared_ptr<Book> book_;
    std::size_t number_;
};

FakeShell::FakeShell(InvokeHandler handler)
    : handler_(std::move(handler)),
      app_(std::make_shared<FakeApp>()),
      book_(std::make_shared<Book>()),
      window_thread_(std::this_thread::get_id()) {}

FakeShell::~FakeShell() = default;

// The common path of JSON and byte calls. It runs the handler on the caller's own thread and
// returns as soon as the handler does, without waiting for a reply.
std::optional<std::size_t> FakeShell::dispatch(std::string_view command, Payload payload, CallOrigin origin) {
    std::size_t number;
    {
        // The slot must exist before the handler runs, since a pool thread may reply before the
        // handler returns. With two slots present, the new call gets number 2.
        std::lock_guard lock(book_->mutex);
        number = book_->slots.size();
        book_->slots.push_back(Slot{std::string(command), std::nullopt, 0, std::nullopt});
    }
    Invocation invocation{
        std::string(command),
        std::move(payload),
        CallingView{std::move(origin.window), origin.only_view},
        app_,
        std::make_shared<Responder>(book_, number),
    };
    // The Book's mutex must be free here: a call cancelled because the runtime is closed replies
    // on this very thread, and respond() takes the same mutex.
    if (handler_(std::move(invocation))) return number;
    std::lock_guard lock(book_->mutex);
    // The declined call keeps its empty slot, so calls() counts it and the next call's number
    // skips it.
    book_->rejections.push_back(command_not_found_text(command));
    return std::nullopt;
}

std::optional<std::size_t> FakeShell::call(std::string_view command, std::string payload_json, CallOrigin origin) {
    return dispatch(command, Payload{Payload::Kind::json, std::move(payload_json)}, std::move(origin));
}

std::optional<std::size_t> FakeShell::call_bytes(std::string_view command, std::string bytes, CallOrigin origin) {
    return dispatch(command, Payload{Payload::Kind::bytes, std::move(bytes)}, std::move(origin));
}

std::optional<Reply> FakeShell::wait_reply(std::size_t number, std::chrono::milliseconds limit) {
    std::unique_lock lock(book_->mutex);
    if (number >= book_->slots.size()) return std::nullopt;
    // The predicate is tested before sleeping, so a reply that has already arrived returns at
    // once. The wait's result is not needed: after a timeout the slot's reply is still nullopt.
    book_->replied.wait_for(lock, limit, [&] { return book_->slots[number].reply.has_value(); });
    return book_->slots[number].reply;
}

Reply FakeShell::wait_after_call(std::string_view command, std::optional<std::size_t> number) {
    // Both problems come back as error replies with different texts: a declined name gives the
    // shell's rejection, a timeout the fake's own message.
    if (!number) return std::unexpected(command_not_found_text(command));
    auto reply = wait_reply(*number);
    if (!reply) return std::unexpected("fake shell: no reply arrived");
    return *reply;
}

Reply FakeShell::call_and_wait(std::string_view command, std::string payload_json, CallOrigin origin) {
    return wait_after_call(command, call(command, std::move(payload_json), std::move(origin)));
}

Reply FakeShell::call_bytes_and_wait(std::string_view command, std::string bytes, CallOrigin origin) {
    return wait_after_call(command, call_bytes(command, std::move(bytes), std::move(origin)));
}

bool FakeShell::wait_for_replies(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(book_->mutex);
    // Counts first replies over the shell's whole life, not since this call: after 3 earlier
    // replies, waiting for 2 more needs a count of 5.
    return book_->replied.wait_for(lock, limit, [&] { return book_->replies >= count; });
}

std::size_t FakeShell::respond_count(std::size_t number) const {
    std::lock_guard lock(book_->mutex);
    // An unknown number gives 0, the same as a call not answered yet.
    return number < book_->slots.size() ? book_->slots[number].responds : 0;
}

std::optional<std::thread::id> FakeShell::reply_thread(std::size_t number) const {
    std::lock_guard lock(book_->mutex);
    if (number >= book_->slots.size()) return std::nullopt;
    // Also nullopt while the call has no reply, because respond() sets the thread together with
    // the reply.
    return book_->slots[number].thread;
}

std::size_t FakeShell::calls() const {
    std::lock_guard lock(book_->mutex);
    return book_->slots.size();
}

std::size_t FakeShell::replies() const {
    std::lock_guard lock(book_->mutex);
    return book_->replies;
}

std::vector<std::size_t> FakeShell::reply_order() const {
    std::lock_guard lock(book_->mutex);
    // Holds numbers in order of reply: if call 1 replies before call 0, this is {1, 0}. Unanswered
    // calls are absent.
    return book_->order;
}

std::vector<std::string> FakeShell::rejections() const {
    std::lock_guard lock(book_->mutex);
    return book_->rejections;
}

}  // namespace od::commands::fake
