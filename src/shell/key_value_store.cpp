/*
 * Keeps named JSON objects in memory and mirrors each to a file of its name. Every access goes
 * through open(), which checks the name and reads the file on first use; after that the copy in
 * memory is what callers see until reload() replaces it. Changes are made in that copy and then
 * written whole by save(). One mutex guards the folder and all stores, and since it is not
 * recursive, no method may call a public one while holding it.
 */
#include "shell/key_value_store.h"

#include "platform/files.h"
#include "records/json_writer.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace od::shell {

// Stores already in memory stay as they are; their next save goes to the new folder.
void KeyValueStores::set_folder(std::filesystem::path folder) {
    std::lock_guard lock(mutex_);
    folder_ = std::move(folder);
}

// Only ASCII letters, digits and three signs pass, so a name holds no path separator, and the rule
// on leading dots refuses "..". "settings.json" passes; "a/b" and ".a" do not.
bool KeyValueStores::valid_name(std::string_view name) {
    // A trailing dot is dropped by Windows, so "a." would be the file of store "a".
    if (name.empty() || name.size() > 128 || name.front() == '.' || name.back() == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return !platform::winpath::is_device_name(name);
}

// Reads without touching stores_; the caller must hold the mutex. Only a missing file counts as
// empty. Any other failure is an error, so that a damaged store is not taken for an empty one and
// overwritten by the next save.
std::expected<json::Object, std::string> KeyValueStores::read_file(const std::string& name) const {
    if (!folder_) return std::unexpected("the application data folder is unknown");
    auto text = platform::read_file_capped(*folder_ / name, platform::kSettingsFileCap);
    if (!text && text.error().not_found()) return json::Object{};  // a store not written yet is empty
    if (!text) return std::unexpected("store " + name + " cannot be read: " + text.error().text());
    auto value = json::parse(*text);
    if (!value) return std::unexpected("store " + name + " is damaged: " + value.error());
    if (!value->is_object()) return std::unexpected("store " + name + " is damaged: not a JSON object");
    return value->as_object();
}

// The caller must hold the mutex, also while it uses the returned pointer. Map nodes do not move,
// so opening other stores leaves the pointer valid. A failed read is not remembered, and the next
// call tries the file again.
std::expected<json::Object*, std::string> KeyValueStores::open(const std::string& name) {
    if (!valid_name(name)) return std::unexpected("invalid store name: " + name);
    if (auto it = stores_.find(name); it != stores_.end()) return &it->second;
    auto object = read_file(name);
    if (!object) return std::unexpected(object.error());
    return &stores_.emplace(name, std::move(*object)).first->second;
}

std::expected<void, std::string> KeyValueStores::load(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto store = open(name);
    if (!store) return std::unexpected(store.error());
    return {};
}

std::expected<json::Value, std::string> KeyValueStores::get(const std::string& name, const std::string& key) {
    std::lock_guard lock(mutex_);
    auto store = open(name);
    if (!store) return std::unexpected(store.error());
    const json::Value* v = (*store)->find(key);
    // A missing key is no error; it gives a default-made value.
    return v ? *v : json::Value();
}

std::expected<void, std::string> KeyValueStores::set(const std::string& name, const std::string& key,
                                                     json::Value value) {
    {
        // The inner block frees the mutex before save() locks it again; holding it across the call
        // would deadlock. If the save fails, the new value stays in memory.
        std::lock_guard lock(mutex_);
        auto store = open(name);
        if (!store) return std::unexpected(store.error());
        (*store)->insert_or_assign(key, std::move(value));
    }
    return save(name);
}

std::expected<bool, std::string> KeyValueStores::erase(const std::string& name, const std::string& key) {
    bool removed = false;
    {
        std::lock_guard lock(mutex_);
        auto store = open(name);
        if (!store) return std::unexpected(store.error());
        removed = (*store)->erase(key);
    }
    // Removing a key that was not there changes nothing, so the file is not written and the result
    // is false.
    if (removed) {
        if (auto saved = save(name); !saved) return std::unexpected(saved.error());
    }
    return removed;
}

std::expected<void, std::string> KeyValueStores::clear(const std::string& name) {
    {
        std::lock_guard lock(mutex_);
        auto store = open(name);
        if (!store) return std::unexpected(store.error());
        **store = json::Object{};
    }
    return save(name);
}

std::expected<json::Object, std::string> KeyValueStores::entries(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto store = open(name);
    if (!store) return std::unexpected(store.error());
    return **store;
}

// The file is read before the copy in memory is replaced, so a failed read leaves the store as it
// was.
std::expected<void, std::string> KeyValueStores::reload(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (!valid_name(name)) return std::unexpected("invalid store name: " + name);
    auto object = read_file(name);
    if (!object) return std::unexpected(object.error());
    stores_[name] = std::move(*object);
    return {};
}

std::expected<void, std::string> KeyValueStores::save(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto store = open(name);
    if (!store) return std::unexpected(store.error());
    std::error_code ec;
    // The folder is known here, because open() succeeds only for a store read from one. An error
    // in making it is left to the write below, which then fails and reports it.
    std::filesystem::create_directories(*folder_, ec);
    // The temporary sibling's name begins with a dot, which no store name does, so saving one
    // store never overwrites another.
    auto written =
        platform::write_file_atomic(*folder_ / name, json::to_text(json::Value(**store), json::Style::pretty));
    if (!written) return std::unexpected("cannot write store " + name + ": " + written.error().text());
    return {};
}

}  // namespace od::shell
