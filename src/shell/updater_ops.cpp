// The updater's shell operations. Each runs on a worker of its own and replies from there, so the
// window thread never waits for the network; download progress goes to the calling window only.

#include "base/thread.h"
#include "records/json_value.h"
#include "records/json_writer.h"
#include "shell/app.h"
#include "shell/updater.h"

namespace od::shell {

namespace {

constexpr std::string_view kProgressEvent = "updater://download-progress";

// Empty arguments are read as an empty object, so they end in the same message as a missing `rid`.
// Text, null and negative numbers fail the kind test. 0 passes, but no offer has it, since ids
// start at 1.
std::expected<std::uint64_t, std::string> rid_arg(std::string_view operation, std::string_view args_json) {
    auto parsed = json::parse(args_json.empty() ? std::string_view("{}") : args_json);
    const json::Value* rid = parsed && parsed->is_object() ? parsed->as_object().find("rid") : nullptr;
    if (!rid || rid->kind() != json::Kind::unsigned_integer) {
        return std::unexpected("invalid args `rid` for command `" + std::string(operation) + "`: expected an integer");
    }
    return rid->as_u64();
}

// A report of 49152 bytes becomes {"event":"Progress","data":{"chunkLength":49152}}. An unknown
// total is written as null, and "Finished" still carries an empty data object, so a reader can
// rely on both keys.
std::string progress_json(const DownloadProgress& p) {
    json::Object o;
    json::Object data;
    switch (p.kind) {
        case DownloadProgress::Kind::started:
            o.insert_or_assign("event", json::Value("Started"));
            data.insert_or_assign("contentLength", p.content_length ? json::Value(*p.content_length) : json::Value());
            break;
        case DownloadProgress::Kind::progress:
            o.insert_or_assign("event", json::Value("Progress"));
            data.insert_or_assign("chunkLength", json::Value(p.chunk_length));
            break;
        case DownloadProgress::Kind::finished: o.insert_or_assign("event", json::Value("Finished")); break;
    }
    o.insert_or_assign("data", json::Value(std::move(data)));
    return json::to_text(json::Value(std::move(o)));
}

}  // namespace

// Each path replies once: refusals and closing reply on the calling thread, the rest from the
// worker.
void run_updater_operation(App& app, PageCall call) {
    const auto updater = app.state<Updater>();
    if (!updater) {
        call.responder->respond(std::unexpected("Shell operation " + call.name + " is not available on this platform"));
        return;
    }
    const std::string name = call.name;
    // Closing does not go through a worker or the busy flag, so it can cancel a download that is
    // under way. An unknown id is answered with null as well.
    if (name == "resources:close") {
        auto rid = rid_arg(name, call.args_json);
        if (!rid) {
            call.responder->respond(std::unexpected(rid.error()));
            return;
        }
        updater->close(*rid);
        call.responder->respond(std::string("null"));
        return;
    }
    // Other names are refused before a thread is started. The worker relies on this: what is
    // neither a check nor an install is treated as a download there.
    if (name != "updater:check" && name != "updater:download" && name != "updater:install" &&
        name != "updater:download_and_install") {
        call.responder->respond(std::unexpected("Shell operation " + name + " is not available on this platform"));
        return;
    }
    // The worker is detached, so it holds the app, the updater and the call by shared pointer or
    // copy until it ends.
    std::shared_ptr<App> self = app.shared_from_this();
    auto work = [self, updater, call]() {
        auto& responder = *call.responder;
        if (call.name == "updater:check") {
            auto offer = updater->check();
            if (!offer) return responder.respond(std::unexpected(offer.error()));
            return responder.respond(Updater::offer_json(*offer));
        }
        auto rid = rid_arg(call.name, call.args_json);
        if (!rid) return responder.respond(std::unexpected(rid.error()));
        if (call.name != "updater:install") {
            const std::string label = call.window_label;
            auto downloaded = updater->download(*rid, [self, label](const DownloadProgress& p) {
                // The callback runs on the worker, so delivery is posted to the desktop. The JSON
                // is made now, because `p` is a reference that may be gone when the posted
                // function runs.
                self->desktop().post(
                    [self, label, payload = progress_json(p)] { self->deliver_to(label, kProgressEvent, payload); });
            });
            if (!downloaded) return responder.respond(std::unexpected(downloaded.error()));
            // "updater:download_and_install" goes on from here to the install with the same id.
            if (call.name == "updater:download") return responder.respond(std::string("null"));
        }
        auto installed = updater->install(*rid);
        if (!installed) return responder.respond(std::unexpected(installed.error()));
        responder.respond(std::string("null"));
        // The installer has started: the program leaves through its exit sequence.
        self->desktop().post([self] { self->desktop().exit(0); });
    };
    // If the thread did not start, `work` never ran, so this is the call's only reply.
    if (auto started = spawn_detached(std::function<void()>(work), ThreadOptions{"updater", 0}); !started) {
        call.responder->respond(std::unexpected(started.error()));
    }
}

}  // namespace od::shell
