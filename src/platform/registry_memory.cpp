#include "platform/registry_memory.h"

#include <algorithm>

#include "platform/files.h"

namespace od::platform {

namespace {

constexpr Hive kHiveOrder[4] = {Hive::classes_root, Hive::current_user, Hive::local_machine, Hive::users};

std::size_t hive_index(Hive hive) {
    for (std::size_t i = 0; i < 4; ++i) {
        if (kHiveOrder[i] == hive) return i;
    }
    return 0;
}

struct ParsedPath {
    std::vector<std::string> names;   // as given
    std::vector<std::string> folded;  // for look-ups
};

std::expected<ParsedPath, OsError> parse_path(Hive hive, std::string_view path, RegistryView view) {
    ParsedPath parsed;
    if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
    if (!path.empty()) {
        std::size_t start = 0;
        while (true) {
            std::size_t end = path.find('\\', start);
            std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
            if (part.empty()) return std::unexpected(os_error(kErrorBadPathname));
            parsed.names.emplace_back(part);
            parsed.folded.push_back(winpath::fold_case(part));
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }
    // 32-bit programs see HKLM\SOFTWARE\WOW6432Node as HKLM\SOFTWARE.
    if (view == RegistryView::view32 && hive == Hive::local_machine && !parsed.folded.empty() &&
        parsed.folded[0] == "SOFTWARE" && (parsed.folded.size() < 2 || parsed.folded[1] != "WOW6432NODE")) {
        parsed.names.insert(parsed.names.begin() + 1, "WOW6432Node");
        parsed.folded.insert(parsed.folded.begin() + 1, "WOW6432NODE");
    }
    return parsed;
}

std::string join_names(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) {
        if (!out.empty()) out += '\\';
        out += n;
    }
    return out;
}

NamedRegValue* find_value(RegistryNode& node, std::string_view name) {
    const std::string folded = winpath::fold_case(name);
    for (NamedRegValue& v : node.values) {
        if (v.name == name || winpath::fold_case(v.name) == folded) return &v;
    }
    return nullptr;
}

}  // namespace

RegistryNode* RegistryNode::find_subkey(std::string_view folded_name) {
    auto it = std::lower_bound(subkeys.begin(), subkeys.end(), folded_name,
                               [](const RegistryNode& n, std::string_view f) { return n.folded < f; });
    return it != subkeys.end() && it->folded == folded_name ? &*it : nullptr;
}

const RegistryNode* RegistryNode::find_subkey(std::string_view folded_name) const {
    return const_cast<RegistryNode*>(this)->find_subkey(folded_name);
}

RegistryTree::RegistryTree() {
    for (std::size_t i = 0; i < 4; ++i) {
        roots[i].name = std::string(hive_long_name(kHiveOrder[i]));
        roots[i].folded = winpath::fold_case(roots[i].name);
    }
}

RegistryNode& RegistryTree::root(Hive hive) { return roots[hive_index(hive)]; }

const RegistryNode& RegistryTree::root(Hive hive) const { return roots[hive_index(hive)]; }

std::string_view registry_op_name(RegistryOp op) {
    switch (op) {
        case RegistryOp::open: return "open";
        case RegistryOp::create: return "create";
        case RegistryOp::read: return "read";
        case RegistryOp::write: return "set";
        case RegistryOp::delete_value: return "delete_value";
        case RegistryOp::delete_tree: return "delete_tree";
        case RegistryOp::flush: return "flush";
    }
    return "?";
}

struct MemoryRegistry::Shared {
    std::mutex mutex;
    RegistryTree tree;
    std::shared_ptr<RegistryBackend> backend;

    // The node at the path, or nullptr; names gets the stored spelling of each component.
    RegistryNode* find(Hive hive, const std::vector<std::string>& folded, std::vector<std::string>* names = nullptr) {
        RegistryNode* node = &tree.root(hive);
        for (const std::string& f : folded) {
            node = node->find_subkey(f);
            if (node == nullptr) return nullptr;
            if (names != nullptr) names->push_back(node->name);
        }
        return node;
    }

    // Applies a change to the tree, letting the backend persist it; puts the tree back when the
    // backend refuses.
    template <class Fn>
    std::expected<void, OsError> mutate(const RegistryEvent& event, Fn&& change) {
        RegistryTree before = tree;
        change();
        auto persisted = backend->changed(tree, event);
        if (!persisted) tree = std::move(before);
        return persisted;
    }
};

namespace {

class MemoryKey : public RegistryKey {
public:
    MemoryKey(std::shared_ptr<MemoryRegistry::Shared> shared, Hive hive, std::vector<std::string> folded,
              std::string path, RegistryAccess access)
        : shared_(std::move(shared)),
          hive_(hive),
          folded_(std::move(folded)),
          path_(std::move(path)),
          access_(access) {}

    std::expected<RegValue, OsError> get_value(std::string_view name) const override {
        std::lock_guard lock(shared_->mutex);
        auto node = prepare(RegistryOp::read, key_access::query_value, name);
        if (!node) return std::unexpected(node.error());
        NamedRegValue* v = find_value(**node, name);
        if (v == nullptr) return std::unexpected(os_error(kErrorFileNotFound));
        return v->value;
    }

    std::expected<void, OsError> set_value(std::string_view name, const RegValue& value) override {
        std::lock_guard lock(shared_->mutex);
        auto change = shared_->backend->lock_for_change();
        if (!change) return std::unexpected(change.error());
        auto node = prepare(RegistryOp::write, key_access::set_value, name, &value);
        if (!node) return std::unexpected(node.error());
        RegistryNode* target = *node;
        return shared_->mutate(event(RegistryOp::write, name, &value), [&] {
            if (NamedRegValue* existing = find_value(*target, name)) {
                existing->value = value;
            } else {
                target->values.push_back(NamedRegValue{std::string(name), value});
            }
        });
    }

    std::expected<void, OsError> delete_value(std::string_view name) override {
        std::lock_guard lock(shared_->mutex);
        auto change = shared_->backend->lock_for_change();
        if (!change) return std::unexpected(change.error());
        auto node = prepare(RegistryOp::delete_value, key_access::set_value, name);
        if (!node) return std::unexpected(node.error());
        RegistryNode* target = *node;
        NamedRegValue* v = find_value(*target, name);
        if (v == nullptr) return std::unexpected(os_error(kErrorFileNotFound));
        const std::size_t index = static_cast<std::size_t>(v - target->values.data());
        return shared_->mutate(event(RegistryOp::delete_value, name), [&] {
            target->values.erase(target->values.begin() + static_cast<std::ptrdiff_t>(index));
        });
    }

    std::expected<std::vector<std::string>, OsError> subkey_names() const override {
        std::lock_guard lock(shared_->mutex);
        auto node = prepare(RegistryOp::read, key_access::enumerate_sub_keys, {});
        if (!node) return std::unexpected(node.error());
        std::vector<std::string> names;
        for (const RegistryNode& child : (*node)->subkeys) names.push_back(child.name);
        return names;
    }

    std::expected<std::vector<NamedRegValue>, OsError> values() const override {
        std::lock_guard lock(shared_->mutex);
        auto node = prepare(RegistryOp::read, key_access::query_value, {});
        if (!node) return std::unexpected(node.error());
        return (*node)->values;
    }

    std::expected<void, OsError> flush() override {
        std::lock_guard lock(shared_->mutex);
        auto node = prepare(RegistryOp::flush, 0, {});
        if (!node) return std::unexpected(node.error());
        return shared_->backend->flush(shared_->tree, event(RegistryOp::flush, {}));
    }

private:
    RegistryEvent event(RegistryOp op, std::string_view value_name, const RegValue* value = nullptr) const {
        return RegistryEvent{op, hive_, path_, std::string(value_name), value};
    }

    // Refreshes the tree, finds this key again, checks the access right and any injected failure.
    std::expected<RegistryNode*, OsError> prepare(RegistryOp op, RegistryAccess needed, std::string_view value_name,
                                                  const RegValue* value = nullptr) const {
        if (auto refreshed = shared_->backend->refresh(shared_->tree); !refreshed) {
            return std::unexpected(refreshed.error());
        }
        RegistryNode* node = shared_->find(hive_, folded_);
        if (node == nullptr) return std::unexpected(os_error(kErrorKeyDeleted));
        if ((access_ & needed) != needed) return std::unexpected(os_error(kErrorAccessDenied));
        if (auto failure = shared_->backend->failure(event(op, value_name, value))) {
            return std::unexpected(*failure);
        }
        return node;
    }

    std::shared_ptr<MemoryRegistry::Shared> shared_;
    Hive hive_;
    std::vector<std::string> folded_;
    std::string path_;
    RegistryAccess access_;
};

}  // namespace

MemoryRegistry::MemoryRegistry(std::shared_ptr<RegistryBackend> backend) : shared_(std::make_shared<Shared>()) {
    shared_->backend = backend ? std::move(backend) : std::make_shared<RegistryBackend>();
}

std::expected<std::unique_ptr<RegistryKey>, OsError> MemoryRegistry::open(Hive hive, std::string_view path,
                                                                          RegistryAccess access, RegistryView view) {
    std::lock_guard lock(shared_->mutex);
    if (auto refreshed = shared_->backend->refresh(shared_->tree); !refreshed) {
        return std::unexpected(refreshed.error());
    }
    auto parsed = parse_path(hive, path, view);
    if (!parsed) return std::unexpected(parsed.error());
    std::vector<std::string> stored;
    RegistryNode* node = shared_->find(hive, parsed->folded, &stored);
    const std::string shown = node != nullptr ? join_names(stored) : join_names(parsed->names);
    if (auto failure = shared_->backend->failure(RegistryEvent{RegistryOp::open, hive, shown, {}, nullptr})) {
        return std::unexpected(*failure);
    }
    if (node == nullptr) return std::unexpected(os_error(kErrorFileNotFound));
    shared_->backend->opened(hive, shown, access, view, false);
    return std::make_unique<MemoryKey>(shared_, hive, std::move(parsed->folded), shown, access);
}

std::expected<std::unique_ptr<RegistryKey>, OsError> MemoryRegistry::create(Hive hive, std::string_view path,
                                                                            RegistryAccess access, RegistryView view) {
    std::lock_guard lock(shared_->mutex);
    auto change = shared_->backend->lock_for_change();
    if (!change) return std::unexpected(change.error());
    if (auto refreshed = shared_->backend->refresh(shared_->tree); !refreshed) {
        return std::unexpected(refreshed.error());
    }
    auto parsed = parse_path(hive, path, view);
    if (!parsed) return std::unexpected(parsed.error());

    // The spelling the key will have: stored names for the part that exists, the given ones after.
    std::vector<std::string> names;
    RegistryNode* node = &shared_->tree.root(hive);
    std::size_t existing = 0;
    for (; existing < parsed->folded.size(); ++existing) {
        RegistryNode* child = node->find_subkey(parsed->folded[existing]);
        if (child == nullptr) break;
        names.push_back(child->name);
        node = child;
    }
    for (std::size_t i = existing; i < parsed->names.size(); ++i) names.push_back(parsed->names[i]);
    const std::string shown = join_names(names);

    if (auto failure = shared_->backend->failure(RegistryEvent{RegistryOp::open, hive, shown, {}, nullptr})) {
        return std::unexpected(*failure);
    }
    const bool creating = existing < parsed->folded.size();
    if (creating) {
        RegistryEvent event{RegistryOp::create, hive, shown, {}, nullptr};
        if (auto failure = shared_->backend->failure(event)) return std::unexpected(*failure);
        auto made = shared_->mutate(event, [&] {
            RegistryNode* at = shared_->find(
                hive, std::vector<std::string>(parsed->folded.begin(),
                                               parsed->folded.begin() + static_cast<std::ptrdiff_t>(existing)));
            for (std::size_t i = existing; i < parsed->folded.size(); ++i) {
                RegistryNode child;
                child.name = parsed->names[i];
                child.folded = parsed->folded[i];
                auto pos = std::lower_bound(at->subkeys.begin(), at->subkeys.end(), child.folded,
                                            [](const RegistryNode& n, const std::string& f) { return n.folded < f; });
                at = &*at->subkeys.insert(pos, std::move(child));
            }
        });
        if (!made) return std::unexpected(made.error());
    }
    shared_->backend->opened(hive, shown, access, view, creating);
    return std::make_unique<MemoryKey>(shared_, hive, std::move(parsed->folded), shown, access);
}

std::expected<void, OsError> MemoryRegistry::delete_tree(Hive hive, std::string_view path, RegistryView view) {
    std::lock_guard lock(shared_->mutex);
    auto change = shared_->backend->lock_for_change();
    if (!change) return std::unexpected(change.error());
    if (auto refreshed = shared_->backend->refresh(shared_->tree); !refreshed) {
        return std::unexpected(refreshed.error());
    }
    auto parsed = parse_path(hive, path, view);
    if (!parsed) return std::unexpected(parsed.error());
    if (parsed->folded.empty()) return std::unexpected(os_error(kErrorAccessDenied));
    std::vector<std::string> parent_folded(parsed->folded.begin(), parsed->folded.end() - 1);
    std::vector<std::string> stored;
    RegistryNode* parent = shared_->find(hive, parent_folded, &stored);
    RegistryNode* target = parent != nullptr ? parent->find_subkey(parsed->folded.back()) : nullptr;
    if (target != nullptr) stored.push_back(target->name);
    const std::string shown = target != nullptr ? join_names(stored) : join_names(parsed->names);
    RegistryEvent event{RegistryOp::delete_tree, hive, shown, {}, nullptr};
    if (auto failure = shared_->backend->failure(event)) return std::unexpected(*failure);
    if (target == nullptr) return std::unexpected(os_error(kErrorFileNotFound));
    const auto index = target - parent->subkeys.data();
    return shared_->mutate(event, [&] { parent->subkeys.erase(parent->subkeys.begin() + index); });
}

}  // namespace od::platform
