// The kernel network provider through a real-time ETW session of our own name. The session is
// visible to the whole machine while it lives, so a start first ends one that a crashed run left.

#include <windows.h>
// The trace headers need the types of windows.h first.
#include <evntcons.h>
#include <evntrace.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "base/text.h"
#include "platform/kernel_trace.h"

namespace od::platform {
namespace {

// Microsoft-Windows-Kernel-Network.
constexpr GUID kKernelNetworkProvider = {0x7DD42A49, 0x5329, 0x4832, {0x8D, 0xFD, 0x43, 0xD9, 0x79, 0x15, 0x3A, 0x88}};

constexpr ULONG kPropertiesSize = 1024;
constexpr ULONG kLoggerNameOffset = 120;
constexpr ULONG kTracedGuid = 0x00020000;    // WNODE_FLAG_TRACED_GUID
constexpr ULONG kRealTimeMode = 0x00000100;  // EVENT_TRACE_REAL_TIME_MODE
constexpr ULONG kConsumerMode = 0x10000100;  // PROCESS_TRACE_MODE_REAL_TIME | _EVENT_RECORD
constexpr ULONG kControlStop = 1;            // EVENT_TRACE_CONTROL_STOP
constexpr ULONG kEnableProvider = 1;         // EVENT_CONTROL_CODE_ENABLE_PROVIDER
constexpr ULONG kDisableProvider = 0;        // EVENT_CONTROL_CODE_DISABLE_PROVIDER
constexpr UCHAR kLevelVerbose = 5;
constexpr TRACEHANDLE kInvalidTrace = static_cast<TRACEHANDLE>(~0ULL);

static_assert(sizeof(EVENT_TRACE_PROPERTIES) <= kLoggerNameOffset, "the name follows the properties");

const std::wstring& session_name() {
    static const std::wstring name = text::to_wide(kNetworkTraceSessionName);
    return name;
}

// A zero-filled 1024-byte properties block with the session name at offset 120.
struct PropertiesBlock {
    alignas(8) unsigned char bytes[kPropertiesSize]{};

    explicit PropertiesBlock(bool for_start) {
        auto* p = properties();
        p->Wnode.BufferSize = kPropertiesSize;
        p->Wnode.Flags = kTracedGuid;
        p->LoggerNameOffset = kLoggerNameOffset;
        if (for_start) {
            p->Wnode.ClientContext = 2;  // system time stamps
            p->LogFileMode = kRealTimeMode;
            p->FlushTimer = 1;
        }
        const auto& name = session_name();
        std::memcpy(bytes + kLoggerNameOffset, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    }
    EVENT_TRACE_PROPERTIES* properties() { return reinterpret_cast<EVENT_TRACE_PROPERTIES*>(bytes); }
};

class EtwSession final : public NetworkTraceSession {
public:
    explicit EtwSession(NetworkTraceCallback on_event) : on_event_(std::move(on_event)) {}
    ~EtwSession() override { stop(); }

    // The steps after a stale session was ended; an empty text is success.
    std::string open(const std::shared_ptr<EtwSession>& self) {
        PropertiesBlock block(true);
        TRACEHANDLE session = 0;
        if (StartTraceW(&session, session_name().c_str(), block.properties()) != ERROR_SUCCESS)
            return "ETW StartTraceW failed (needs administrator)";
        {
            std::lock_guard lock(mutex_);
            session_ = session;
        }
        if (EnableTraceEx2(session, &kKernelNetworkProvider, kEnableProvider, kLevelVerbose, ~0ULL, 0, 0, nullptr) !=
            ERROR_SUCCESS) {
            stop_session_only(session, block);
            return "ETW EnableTraceEx2 failed";
        }
        EVENT_TRACE_LOGFILEW logfile;
        std::memset(&logfile, 0, sizeof logfile);
        logfile.LoggerName = const_cast<LPWSTR>(session_name().c_str());
        logfile.ProcessTraceMode = kConsumerMode;
        logfile.EventRecordCallback = &EtwSession::on_record;
        logfile.Context = self.get();
        const TRACEHANDLE trace = OpenTraceW(&logfile);
        if (trace == 0 || trace == kInvalidTrace) {
            stop_session_only(session, block);
            return "ETW OpenTraceW failed";
        }
        std::lock_guard lock(mutex_);
        trace_ = trace;
        return {};
    }

    std::uint32_t process() override {
        TRACEHANDLE trace = 0;
        {
            std::lock_guard lock(mutex_);
            if (!trace_) return ERROR_SUCCESS;
            trace = *trace_;
        }
        return static_cast<std::uint32_t>(ProcessTrace(&trace, 1, nullptr, nullptr));
    }

    void stop() override {
        TRACEHANDLE session = 0;
        {
            std::lock_guard lock(mutex_);
            session = session_;
            session_ = 0;
        }
        if (session == 0) return;
        PropertiesBlock block(false);
        EnableTraceEx2(session, &kKernelNetworkProvider, kDisableProvider, 0, 0, 0, 0, nullptr);
        ControlTraceW(session, session_name().c_str(), block.properties(), kControlStop);
        std::optional<TRACEHANDLE> trace;
        {
            std::lock_guard lock(mutex_);
            trace.swap(trace_);
        }
        if (trace) CloseTrace(*trace);
    }

private:
    void stop_session_only(TRACEHANDLE session, PropertiesBlock& block) {
        ControlTraceW(session, session_name().c_str(), block.properties(), kControlStop);
        std::lock_guard lock(mutex_);
        session_ = 0;
    }

    static void WINAPI on_record(PEVENT_RECORD record) {
        auto* self = static_cast<EtwSession*>(record->UserContext);
        if (!self || !self->on_event_) return;
        NetworkTraceEvent event;
        event.task = record->EventHeader.EventDescriptor.Task;
        event.id = record->EventHeader.EventDescriptor.Id;
        event.timestamp = static_cast<std::uint64_t>(record->EventHeader.TimeStamp.QuadPart);
        event.user_data = std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(record->UserData),
                                                        record->UserData ? record->UserDataLength : 0);
        self->on_event_(event);
    }

    NetworkTraceCallback on_event_;
    std::mutex mutex_;
    TRACEHANDLE session_ = 0;
    std::optional<TRACEHANDLE> trace_;
};

class EtwTrace final : public NetworkTrace {
public:
    std::expected<std::shared_ptr<NetworkTraceSession>, std::string> start(NetworkTraceCallback on_event) override {
        {
            PropertiesBlock stale(true);
            ControlTraceW(0, session_name().c_str(), stale.properties(), kControlStop);
        }
        auto session = std::make_shared<EtwSession>(std::move(on_event));
        if (auto reason = session->open(session); !reason.empty()) return std::unexpected(reason);
        return session;
    }
};

}  // namespace

std::unique_ptr<NetworkTrace> default_network_trace() { return std::make_unique<EtwTrace>(); }

}  // namespace od::platform
