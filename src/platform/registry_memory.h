#pragma once
// A registry held in memory with the behaviour of the Windows registry that the program relies
// on: names compare without regard to case and keep their case, subkeys enumerate sorted by
// their upper-case names, values in the order they were first written, access masks are
// enforced on open keys, the 32-bit view of HKLM\SOFTWARE lives under WOW6432Node, and a key
// deleted while open answers 1018. The Linux stand-in (persisted in a file) and the test fake
// are both built on it; a Backend supplies what differs between them.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace od::platform {

struct RegistryNode {
    std::string name;    // as created
    std::string folded;  // winpath::fold_case(name)
    std::vector<NamedRegValue> values;
    std::vector<RegistryNode> subkeys;  // sorted by folded

    RegistryNode* find_subkey(std::string_view folded_name);
    const RegistryNode* find_subkey(std::string_view folded_name) const;
};

// The four hives. Each root node's name is the hive's long name.
struct RegistryTree {
    RegistryTree();
    RegistryNode& root(Hive hive);
    const RegistryNode& root(Hive hive) const;

    RegistryNode roots[4];
};

enum class RegistryOp {
    open,    // open or create an existing key
    create,  // a key had to be created
    read,    // get_value, subkey_names, values
    write,   // set_value
    delete_value,
    delete_tree,
    flush,
};

std::string_view registry_op_name(RegistryOp op);

// What a backend sees of one operation: the operation, the hive and the key's path as the tree
// spells it (components in their stored case, the 32-bit view's WOW6432Node included), and for
// value operations the value's name.
struct RegistryEvent {
    RegistryOp op;
    Hive hive;
    std::string path;
    std::string value_name;
    const RegValue* value = nullptr;  // write only
};

// Held by an operation that may change the tree, from before its refresh until it has ended.
using ChangeLock = std::shared_ptr<void>;

class RegistryBackend {
public:
    virtual ~RegistryBackend() = default;
    // Called with the tree locked at the start of every operation that may change the tree,
    // before its refresh; the operation holds what it gives until it ends. The stand-in takes its
    // file lock here, so that re-reading the file, changing the tree and rewriting the file are one
    // step that no other writer can come between.
    virtual std::expected<ChangeLock, OsError> lock_for_change() { return ChangeLock(); }
    // Called with the tree locked before every operation; the stand-in reloads a changed file here.
    virtual std::expected<void, OsError> refresh(RegistryTree& /*tree*/) { return {}; }
    // An injected failure for this operation, checked before it acts.
    virtual std::optional<OsError> failure(const RegistryEvent& /*event*/) { return std::nullopt; }
    // Called after the tree changed. On an error the registry puts the tree back as it was and
    // the operation fails with that error.
    virtual std::expected<void, OsError> changed(const RegistryTree& /*tree*/, const RegistryEvent& /*event*/) {
        return {};
    }
    // Called by RegistryKey::flush after its checks.
    virtual std::expected<void, OsError> flush(const RegistryTree& /*tree*/, const RegistryEvent& /*event*/) {
        return {};
    }
    // Called for every open and create with the access and view asked for.
    virtual void opened(Hive /*hive*/, std::string_view /*path*/, RegistryAccess /*access*/, RegistryView /*view*/,
                        bool /*created*/) {}
};

class MemoryRegistry : public Registry {
public:
    explicit MemoryRegistry(std::shared_ptr<RegistryBackend> backend = nullptr);

    std::expected<std::unique_ptr<RegistryKey>, OsError> open(Hive hive, std::string_view path, RegistryAccess access,
                                                              RegistryView view = RegistryView::view64) override;
    std::expected<std::unique_ptr<RegistryKey>, OsError> create(Hive hive, std::string_view path, RegistryAccess access,
                                                                RegistryView view = RegistryView::view64) override;
    std::expected<void, OsError> delete_tree(Hive hive, std::string_view path,
                                             RegistryView view = RegistryView::view64) override;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace od::platform
