#pragma once
// A scripted WMI client for tests: rows per (namespace, query text), failures per call, and a
// log of every call in order, so a test can check which queries ran on which connection and
// when a connection was closed. Thread-safe; nothing talks to COM.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/wmi.h"

namespace od::platform::wmi {

// One result row: properties by name. Reading a property the row does not have fails as WMI
// fails for a class without it (kNotFound).
struct FakeWmiRow {
    std::vector<std::pair<std::string, Value>> properties;
    std::vector<std::pair<std::string, std::uint32_t>> failing;  // reading these fails with the code

    FakeWmiRow() = default;
    FakeWmiRow(std::initializer_list<std::pair<std::string, Value>> values) : properties(values) {}
    FakeWmiRow& fail(std::string property, std::uint32_t code) {
        failing.emplace_back(std::move(property), code);
        return *this;
    }
};

// What one run of a query gives.
struct FakeWmiAnswer {
    FakeWmiAnswer() = default;
    explicit FakeWmiAnswer(std::vector<FakeWmiRow> rows) : rows(std::move(rows)) {}

    std::vector<FakeWmiRow> rows;
    std::optional<std::uint32_t> submit_failure;  // the query itself is refused
    std::optional<std::size_t> failing_pull;      // pulling the row at this index (from 0) fails
    std::uint32_t pull_failure = kTimedOut;
};

struct WmiCall {
    enum class Kind { init_com, connect, query, close };
    Kind kind = Kind::init_com;
    std::string name_space;  // connect, query, close
    std::string wql;         // query
    int connection = 0;      // connect (0 when it failed), query, close: 1 for the first opened

    // "init_com", "connect #1 ROOT\CIMV2", "connect ROOT\WMI failed", "query #1 SELECT ...",
    // "close #1".
    std::string text() const;
};

class FakeWmiClient : public Client {
public:
    FakeWmiClient();

    // Queues an answer for the query text in the namespace. Runs take the queued answers in turn;
    // the last one answers every later run. A query with nothing queued is refused with
    // kInvalidClass, as for a class the machine does not have.
    FakeWmiClient& answer(std::string name_space, std::string wql, FakeWmiAnswer answer);
    FakeWmiClient& rows(std::string name_space, std::string wql, std::vector<FakeWmiRow> rows);
    FakeWmiClient& fail_query(std::string name_space, std::string wql, std::uint32_t code);
    FakeWmiClient& fail_pull(std::string name_space, std::string wql, std::vector<FakeWmiRow> rows, std::size_t index,
                             std::uint32_t code = kTimedOut);
    // Every init_com fails with the code.
    FakeWmiClient& fail_init_com(std::uint32_t code);
    // Every connection to the namespace fails with the code; other namespaces connect.
    FakeWmiClient& fail_connect(std::string name_space, std::uint32_t code);

    std::vector<WmiCall> calls() const;
    std::vector<std::string> call_texts() const;

    std::expected<void, std::string> init_com() override;
    std::expected<std::unique_ptr<Connection>, std::string> connect_namespace(std::string_view name) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace od::platform::wmi
