#pragma once
// One turn of the assistant's conversation: the pages send the whole conversation, the program
// adds the user's key and model, posts one chat-completion request over HTTPS and gives back the
// first answer's text and the service's token count. Nothing of the conversation is kept.
//
//   tessly_ai_chat {messages}   job; ChatReply or an error text
//
// The service's host is a build setting (OD_CHAT_SERVICE_HOST); a build without one answers
// "http client: no chat service is configured in this build" before any traffic. The address and
// any extra certificate authority reach the chat only through the code that builds its
// ChatService (tests give their loopback server there), never from a page or the environment.
// Request headers and bodies, the key and the answer are never logged.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/tessly_config.h"
#include "base/text.h"
#include "platform/http.h"
#include "records/record.h"

namespace od::assistant {

inline constexpr std::string_view kChatPath = "/api/coding/paas/v4/chat/completions";
// The largest answer body read from the chat service; a larger one fails the turn as too large.
inline constexpr std::uint64_t kMaxChatBodyBytes = 1024 * 1024;

inline constexpr std::string_view kNoChatService = "http client: no chat service is configured in this build";
inline constexpr std::chrono::milliseconds kChatTimeLimit{90'000};

struct ChatMessage {
    std::string role;
    std::string content;
    friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

constexpr auto describe(json::tag<ChatMessage>) {
    using json::field;
    return json::record<ChatMessage>("ChatMessage", field("role", &ChatMessage::role),
                                     field("content", &ChatMessage::content));
}

struct ChatReply {
    std::string reply;
    std::uint64_t total_tokens = 0;
    friend bool operator==(const ChatReply&, const ChatReply&) = default;
};

constexpr auto describe(json::tag<ChatReply>) {
    using json::field;
    return json::record<ChatReply>("ChatReply", field("reply", &ChatReply::reply),
                                   field("total_tokens", &ChatReply::total_tokens));
}

// Where and how chat turns go.
struct ChatService {
    // The full https address of the completions path; nullopt when the build names no service.
    std::optional<std::string> endpoint;
    // Builds the client for one turn; null when it cannot be built.
    std::function<std::unique_ptr<platform::HttpClient>()> make_client;
    // One limit for the whole exchange: connecting, sending, waiting and reading.
    std::chrono::milliseconds time_limit = kChatTimeLimit;
};

// The service this build names, on the system's HTTP client.
ChatService build_chat_service();

// Error texts quote the answer's body cut on a character boundary, as the other readers do.
using text::collect_chars;

// The answer's bytes as text by the charset of its Content-Type: UTF-8 by default, ISO-8859-1
// (Latin-1) and windows-1252 decoded, anything else read as UTF-8; invalid sequences replaced.
std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type);

// The compact request body, keys sorted at every level.
std::string chat_request_body(const std::vector<ChatMessage>& messages, std::string_view model);

// One turn with the given settings (the key, model and switch as loaded).
std::expected<ChatReply, std::string> send_chat(const StoredConfig& config, const std::vector<ChatMessage>& messages,
                                                const ChatService& service);

// The body of tessly_ai_chat: load the settings, then send_chat.
std::expected<ChatReply, std::string> chat(commands::AppHandle& app, const platform::DataProtection& protection,
                                           const std::vector<ChatMessage>& messages, const ChatService& service);

}  // namespace od::assistant
