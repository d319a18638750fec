#include "base/thread.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "base/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cxxabi.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>
#endif

namespace od {

namespace detail {

namespace {

struct StartBlock {
    std::function<void()> body;
    std::string name;
};

void run_start_block(StartBlock* raw);

#ifdef _WIN32

std::string os_error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD len =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string message;
    if (len > 0 && buffer != nullptr) {
        message = std::string(text::trim_end(text::from_wide({buffer, len})));
    }
    if (buffer != nullptr) LocalFree(buffer);
    if (message.empty()) message = "Unknown error";
    return message + " (os error " + std::to_string(code) + ")";
}

void set_current_thread_name(const std::string& name) {
    // Looked up at run time: older systems lack it, and it is only a debugging aid.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return;
    auto fn = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
    if (fn == nullptr) return;
    fn(GetCurrentThread(), text::to_wide(name).c_str());
}

DWORD WINAPI thread_entry(void* param) {
    run_start_block(static_cast<StartBlock*>(param));
    return 0;
}

#else

std::string os_error_text(int code) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not be in buffer.
    const char* message = strerror_r(code, buffer, sizeof buffer);
    return std::string(message) + " (os error " + std::to_string(code) + ")";
}

void set_current_thread_name(const std::string& name) {
    // The kernel keeps 15 bytes; cut at a character boundary.
    pthread_setname_np(pthread_self(), std::string(text::utf8_prefix(name, 15)).c_str());
}

void* thread_entry(void* param) {
    run_start_block(static_cast<StartBlock*>(param));
    return nullptr;
}

#endif

void run_start_block(StartBlock* raw) {
    std::unique_ptr<StartBlock> block(raw);
    if (!block->name.empty()) set_current_thread_name(block->name);
    // The bodies handed in here are already guarded; this only keeps a stray exception from
    // taking the whole process down.
    try {
        block->body();
#ifndef _WIN32
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must finish unwinding
#endif
    } catch (...) {}
}

}  // namespace

NativeThread::NativeThread(NativeThread&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

NativeThread& NativeThread::operator=(NativeThread&& other) noexcept {
    if (this != &other) {
        detach();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

NativeThread::~NativeThread() { detach(); }

#ifdef _WIN32

void NativeThread::join() {
    if (!handle_) return;
    WaitForSingleObject(static_cast<HANDLE>(handle_), INFINITE);
    CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

void NativeThread::detach() {
    if (!handle_) return;
    CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

std::expected<NativeThread, std::string> NativeThread::start(std::function<void()> body, const ThreadOptions& options,
                                                             bool detached) {
    auto block = std::make_unique<StartBlock>(StartBlock{std::move(body), options.name});
    // As a reservation the size is the whole stack, not just its first commit.
    const DWORD flags = options.stack_size != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0;
    HANDLE handle = CreateThread(nullptr, options.stack_size, &thread_entry, block.get(), flags, nullptr);
    if (handle == nullptr) return std::unexpected("Could not start a thread: " + os_error_text(GetLastError()));
    block.release();
    NativeThread thread;
    thread.handle_ = handle;
    if (detached) thread.detach();
    return thread;
}

#else

void NativeThread::join() {
    if (!handle_) return;
    auto* id = static_cast<pthread_t*>(handle_);
    pthread_join(*id, nullptr);
    delete id;
    handle_ = nullptr;
}

void NativeThread::detach() {
    if (!handle_) return;
    auto* id = static_cast<pthread_t*>(handle_);
    pthread_detach(*id);
    delete id;
    handle_ = nullptr;
}

std::expected<NativeThread, std::string> NativeThread::start(std::function<void()> body, const ThreadOptions& options,
                                                             bool detached) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0)
        return std::unexpected("Could not start a thread: " + os_error_text(rc));
    struct AttrGuard {
        pthread_attr_t* attr;
        ~AttrGuard() { pthread_attr_destroy(attr); }
    } attr_guard{&attr};

    if (options.stack_size != 0) {
        std::size_t size = std::max<std::size_t>(options.stack_size, PTHREAD_STACK_MIN);
        const long page = sysconf(_SC_PAGESIZE);
        if (page > 0) {
            const auto p = static_cast<std::size_t>(page);
            if (size > SIZE_MAX - p)
                return std::unexpected(std::string("Could not start a thread: the stack size is too large"));
            size = (size + p - 1) / p * p;
        }
        if (int rc = pthread_attr_setstacksize(&attr, size); rc != 0)
            return std::unexpected("Could not start a thread: " + os_error_text(rc));
    }
    if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);

    auto block = std::make_unique<StartBlock>(StartBlock{std::move(body), options.name});
    auto id = std::make_unique<pthread_t>();
    if (int rc = pthread_create(id.get(), &attr, &thread_entry, block.get()); rc != 0)
        return std::unexpected("Could not start a thread: " + os_error_text(rc));
    block.release();
    NativeThread thread;
    if (!detached) thread.handle_ = id.release();
    return thread;
}

#endif

std::optional<PanicInfo> run_guarded(const std::function<void()>& body, const std::source_location& where) {
    try {
        body();
        return std::nullopt;
#ifndef _WIN32
    } catch (abi::__forced_unwind&) {
        throw;
#endif
    } catch (...) {
        return report_exception(std::current_exception(), where);
    }
}

}  // namespace detail

std::expected<void, std::string> spawn_detached(std::function<void()> body, ThreadOptions options,
                                                std::source_location where) {
    auto thread = detail::NativeThread::start(
        [body = std::move(body), where] { (void)detail::run_guarded(body, where); }, options, true);
    if (!thread) return std::unexpected(std::move(thread.error()));
    return {};
}

}  // namespace od
