#pragma once
// The key-value stores that the pages keep for their own settings: JSON objects, each in a file
// of its own in the program's application-data folder, written pretty and replaced atomically after
// every change.

#include "records/json_value.h"

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace od::shell {

class KeyValueStores {
public:
    void set_folder(std::filesystem::path folder);

    // A store's name is a plain file name ("settings.json"): letters, digits, ".", "-" and "_",
    // neither starting nor ending with "."; anything that could leave the folder is refused, and so
    // are the names Windows keeps for devices (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with any
    // extension, in any case).
    static bool valid_name(std::string_view name);

    std::expected<void, std::string> load(const std::string& name);  // reads the file once
    std::expected<json::Value, std::string> get(const std::string& name, const std::string& key);
    std::expected<void, std::string> set(const std::string& name, const std::string& key, json::Value value);
    std::expected<bool, std::string> erase(const std::string& name, const std::string& key);
    std::expected<void, std::string> clear(const std::string& name);
    std::expected<json::Object, std::string> entries(const std::string& name);
    std::expected<void, std::string> reload(const std::string& name);  // drops changes not on disk
    std::expected<void, std::string> save(const std::string& name);

private:
    std::expected<json::Object*, std::string> open(const std::string& name);
    std::expected<json::Object, std::string> read_file(const std::string& name) const;

    std::mutex mutex_;
    std::optional<std::filesystem::path> folder_;
    std::map<std::string, json::Object> stores_;
};

}  // namespace od::shell
