#pragma once
// Scripted socket tables: rows per table, or a table that cannot be read.

#include <map>
#include <mutex>

#include "platform/socket_tables.h"

namespace od::platform {

class FakeSocketTables : public SocketTables {
public:
    void set(SocketTable table, std::vector<SocketRow> rows) {
        std::lock_guard lock(mutex_);
        tables_[table] = std::move(rows);
    }
    std::expected<std::vector<SocketRow>, OsError> read(SocketTable table) override {
        std::lock_guard lock(mutex_);
        auto it = tables_.find(table);
        if (it == tables_.end()) return std::unexpected(os_error(kErrorNoMoreItems));
        return it->second;
    }

private:
    std::mutex mutex_;
    std::map<SocketTable, std::vector<SocketRow>> tables_;
};

}  // namespace od::platform
