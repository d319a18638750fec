#include "assistant/tessly_config.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/log.h"
#include "base/text.h"
#include "platform/files.h"

namespace od::assistant {
namespace {

constexpr std::string_view kLogTarget = "orvanesuite::tessly_ai";

std::string trimmed(std::string_view text) { return std::string(od::text::trim(text)); }

// The key as the file holds it: a sealed blob in Base64 opens to the key; a blob that will not
// open (another user's or machine's) is no key at all, since sending its Base64 as the key would
// only hand a sealed secret to the service; anything else is a key written in plain text.
std::string open_key(const std::string& stored, const platform::DataProtection& protection) {
    if (stored.empty()) return {};
    auto bytes = od::text::base64_decode(stored);
    if (!bytes || !protection.is_blob(*bytes)) return stored;
    auto opened = protection.unprotect(*bytes);
    if (!opened) {
        od::log::warn(kLogTarget, "the stored key cannot be opened by this user; it counts as not set");
        return {};
    }
    return std::move(*opened);
}

}  // namespace

bool key_is_set(std::string_view key) { return !od::text::trim(key).empty(); }

bool has_control_characters(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return true;
        if (c == 0xc2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;  // C1 controls
        }
        if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
            auto last = static_cast<unsigned char>(text[i + 2]);
            if (last == 0xa8 || last == 0xa9) return true;  // line and paragraph separators
        }
    }
    return false;
}

std::expected<std::filesystem::path, std::string> config_path(commands::AppHandle& app) {
    auto dir = app.app_data_dir();
    if (!dir) return std::unexpected("no app data dir: " + dir.error());
    return *dir / std::string(kConfigFileName);
}

std::expected<StoredConfig, std::string> parse_config(std::string_view text,
                                                      const platform::DataProtection& protection) {
    auto config = json::from_text<StoredConfig>(text);
    if (!config) return std::unexpected(std::move(config.error()));
    config->key = open_key(config->key, protection);
    return config;
}

std::expected<std::string, platform::OsError> config_text(const StoredConfig& config,
                                                          const platform::DataProtection& protection) {
    StoredConfig written = config;
    if (!config.key.empty()) {
        auto sealed = protection.protect(config.key);
        if (!sealed) return std::unexpected(sealed.error());
        written.key = od::text::base64_encode(*sealed);
    }
    return json::to_json(written, json::Style::pretty);
}

StoredConfig load_config(commands::AppHandle& app, const platform::DataProtection& protection) {
    auto path = config_path(app);
    if (!path) return {};
    // The user's folder: a link, pipe or huge file in the settings' place reads as no settings.
    auto bytes = platform::read_file_capped(*path, platform::kSettingsFileCap);
    if (!bytes || !od::text::is_valid_utf8(*bytes)) return {};
    auto config = parse_config(*bytes, protection);
    if (!config) {
        // The reader's message is left out on purpose: it quotes the file's values.
        od::log::warn(kLogTarget, "the assistant's settings file cannot be read; the defaults apply");
        return {};
    }
    return std::move(*config);
}

PublicConfig public_config(const StoredConfig& config) {
    return PublicConfig{key_is_set(config.key), config.model, config.daily_limit, config.enabled};
}

std::expected<PublicConfig, std::string> set_config(commands::AppHandle& app,
                                                    const platform::DataProtection& protection,
                                                    const ConfigChanges& changes) {
    StoredConfig config = load_config(app, protection);
    if (changes.key) {
        std::string key = trimmed(*changes.key);
        if (has_control_characters(key)) return std::unexpected(std::string(kKeyControlCharacters));
        config.key = std::move(key);
    }
    if (changes.model) {
        config.model = trimmed(*changes.model);
        if (config.model.empty()) config.model = std::string(kDefaultModel);
    }
    if (changes.daily_limit) config.daily_limit = std::clamp(*changes.daily_limit, 1u, kMaxDailyLimit);
    if (changes.enabled) config.enabled = *changes.enabled;

    auto path = config_path(app);
    if (!path) return std::unexpected(std::move(path.error()));
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return std::unexpected("mkdir failed: " + platform::os_error_from(ec).text());
    auto text = config_text(config, protection);
    if (!text) return std::unexpected("write failed: " + text.error().text());
    // Atomically: a save cut short must never leave a torn file, which would read as no settings
    // and lose the key.
    if (auto written = platform::write_file_atomic(*path, *text); !written) {
        return std::unexpected("write failed: " + written.error().text());
    }
    return public_config(config);
}

}  // namespace od::assistant
