#pragma once
// The assistant's settings: the user's key for the chat service, the model, the daily limit the
// pages enforce and the on/off switch, kept in "tessly-ai.json" in the application data folder
// and read afresh by every command and chat turn.
//
// The key never leaves this module towards the pages (PublicConfig has no key) and never stands
// in the file in the clear: it is sealed for the current user (platform/data_protection.h) and
// written as Base64. A plain key in an older file is still read and sealed at the next save; a
// sealed key that will not open (another user's or machine's file) counts as no key. Nothing of
// the key, its sealed form or the reader's messages about the file (they quote its values) is
// logged or put in an error text.
//
//   tessly_ai_get_config {}                                  sync; PublicConfig
//   tessly_ai_set_config {key?, model?, dailyLimit?, enabled?}  sync; PublicConfig or an error

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/app_handle.h"
#include "platform/data_protection.h"
#include "records/record.h"

namespace od::assistant {

inline constexpr std::string_view kConfigFileName = "tessly-ai.json";
inline constexpr std::string_view kDefaultModel = "glm-5.3-flash";
inline constexpr std::uint32_t kDefaultDailyLimit = 40;
inline constexpr std::uint32_t kMaxDailyLimit = 500;
inline constexpr std::string_view kKeyControlCharacters =
    "The key contains line breaks or control characters; paste it again";

struct StoredConfig {
    std::string key;
    std::string model = std::string(kDefaultModel);
    std::uint32_t daily_limit = kDefaultDailyLimit;
    bool enabled = true;
    friend bool operator==(const StoredConfig&, const StoredConfig&) = default;
};

constexpr auto describe(json::tag<StoredConfig>) {
    using json::field;
    return json::record<StoredConfig>(
        "StoredConfig", field("key", &StoredConfig::key), field("model", &StoredConfig::model),
        field("daily_limit", &StoredConfig::daily_limit), field("enabled", &StoredConfig::enabled));
}

struct PublicConfig {
    bool configured = false;
    std::string model;
    std::uint32_t daily_limit = 0;
    bool enabled = true;
    friend bool operator==(const PublicConfig&, const PublicConfig&) = default;
};

constexpr auto describe(json::tag<PublicConfig>) {
    using json::field;
    return json::record<PublicConfig>(
        "PublicConfig", field("configured", &PublicConfig::configured), field("model", &PublicConfig::model),
        field("daily_limit", &PublicConfig::daily_limit), field("enabled", &PublicConfig::enabled));
}

struct ConfigChanges {
    std::optional<std::string> key;
    std::optional<std::string> model;
    std::optional<std::uint32_t> daily_limit;
    std::optional<bool> enabled;
};

// Whether the key holds something besides white space.
bool key_is_set(std::string_view key);
// Whether the text holds a control character (C0, DEL, C1) or a line or paragraph separator:
// such a key could never be a valid header value and could split one.
bool has_control_characters(std::string_view text);

// <app data>/tessly-ai.json, or "no app data dir: " and the shell's reason.
std::expected<std::filesystem::path, std::string> config_path(commands::AppHandle& app);

// The settings in a file's text, the key unsealed; the reader's error otherwise (for tests only:
// it may quote the file's values).
std::expected<StoredConfig, std::string> parse_config(std::string_view text,
                                                      const platform::DataProtection& protection);
// The file's text: pretty, keys in order, the key sealed and in Base64, no final newline.
std::expected<std::string, platform::OsError> config_text(const StoredConfig& config,
                                                          const platform::DataProtection& protection);

// The stored settings, or the defaults when the file cannot be found, read or parsed.
StoredConfig load_config(commands::AppHandle& app, const platform::DataProtection& protection);
PublicConfig public_config(const StoredConfig& config);

// The body of tessly_ai_set_config: changes applied to the loaded settings and saved atomically.
std::expected<PublicConfig, std::string> set_config(commands::AppHandle& app,
                                                    const platform::DataProtection& protection,
                                                    const ConfigChanges& changes);

}  // namespace od::assistant
