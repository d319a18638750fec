#include "platform/fake/wmi_fake.h"

#include <algorithm>
#include <mutex>

namespace od::platform::wmi {

struct FakeWmiClient::State {
    struct Script {
        std::vector<FakeWmiAnswer> answers;
        std::size_t runs = 0;
    };

    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Script> scripts;
    std::optional<std::uint32_t> init_failure;
    std::map<std::string, std::uint32_t> connect_failures;
    std::vector<WmiCall> calls;
    int connections = 0;

    void log(WmiCall call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
};

namespace {

using State = FakeWmiClient::State;

class FakeRow final : public Row {
public:
    explicit FakeRow(FakeWmiRow row) : row_(std::move(row)) {}

    std::expected<Value, std::string> get(std::string_view property) const override {
        for (const auto& [name, code] : row_.failing) {
            if (name == property) return std::unexpected(hresult_text(code));
        }
        for (const auto& [name, value] : row_.properties) {
            if (name == property) return value;
        }
        return std::unexpected(hresult_text(kNotFound));
    }

private:
    FakeWmiRow row_;
};

class FakeStream final : public RowStream {
public:
    explicit FakeStream(FakeWmiAnswer answer) : answer_(std::move(answer)) {}

    std::expected<std::optional<std::unique_ptr<Row>>, std::string> next() override {
        if (answer_.failing_pull && *answer_.failing_pull == next_) {
            return std::unexpected(hresult_text(answer_.pull_failure));
        }
        if (next_ >= answer_.rows.size()) return std::optional<std::unique_ptr<Row>>();
        return std::optional<std::unique_ptr<Row>>(std::make_unique<FakeRow>(answer_.rows[next_++]));
    }

private:
    FakeWmiAnswer answer_;
    std::size_t next_ = 0;
};

class FakeConnection final : public Connection {
public:
    FakeConnection(std::shared_ptr<State> state, std::string name_space, int id)
        : state_(std::move(state)), name_space_(std::move(name_space)), id_(id) {}
    ~FakeConnection() override { state_->log({WmiCall::Kind::close, name_space_, {}, id_}); }

    std::expected<std::unique_ptr<RowStream>, std::string> query(std::string_view wql) override {
        std::lock_guard lock(state_->mutex);
        state_->calls.push_back({WmiCall::Kind::query, name_space_, std::string(wql), id_});
        auto found = state_->scripts.find({name_space_, std::string(wql)});
        if (found == state_->scripts.end() || found->second.answers.empty()) {
            return std::unexpected(hresult_text(kInvalidClass));
        }
        auto& script = found->second;
        const FakeWmiAnswer& answer = script.answers[std::min(script.runs, script.answers.size() - 1)];
        ++script.runs;
        if (answer.submit_failure) return std::unexpected(hresult_text(*answer.submit_failure));
        return std::make_unique<FakeStream>(answer);
    }

private:
    std::shared_ptr<State> state_;
    std::string name_space_;
    int id_;
};

}  // namespace

std::string WmiCall::text() const {
    switch (kind) {
        case Kind::init_com: return "init_com";
        case Kind::connect:
            if (connection == 0) return "connect " + name_space + " failed";
            return "connect #" + std::to_string(connection) + " " + name_space;
        case Kind::query: return "query #" + std::to_string(connection) + " " + wql;
        case Kind::close: return "close #" + std::to_string(connection);
    }
    return {};
}

FakeWmiClient::FakeWmiClient() : state_(std::make_shared<State>()) {}

FakeWmiClient& FakeWmiClient::answer(std::string name_space, std::string wql, FakeWmiAnswer answer) {
    std::lock_guard lock(state_->mutex);
    state_->scripts[{std::move(name_space), std::move(wql)}].answers.push_back(std::move(answer));
    return *this;
}

FakeWmiClient& FakeWmiClient::rows(std::string name_space, std::string wql, std::vector<FakeWmiRow> rows) {
    return answer(std::move(name_space), std::move(wql), FakeWmiAnswer{std::move(rows)});
}

FakeWmiClient& FakeWmiClient::fail_query(std::string name_space, std::string wql, std::uint32_t code) {
    FakeWmiAnswer refused;
    refused.submit_failure = code;
    return answer(std::move(name_space), std::move(wql), std::move(refused));
}

FakeWmiClient& FakeWmiClient::fail_pull(std::string name_space, std::string wql, std::vector<FakeWmiRow> rows,
                                        std::size_t index, std::uint32_t code) {
    FakeWmiAnswer stalled{std::move(rows)};
    stalled.failing_pull = index;
    stalled.pull_failure = code;
    return answer(std::move(name_space), std::move(wql), std::move(stalled));
}

FakeWmiClient& FakeWmiClient::fail_init_com(std::uint32_t code) {
    std::lock_guard lock(state_->mutex);
    state_->init_failure = code;
    return *this;
}

FakeWmiClient& FakeWmiClient::fail_connect(std::string name_space, std::uint32_t code) {
    std::lock_guard lock(state_->mutex);
    state_->connect_failures[std::move(name_space)] = code;
    return *this;
}

std::vector<WmiCall> FakeWmiClient::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

std::vector<std::string> FakeWmiClient::call_texts() const {
    std::vector<std::string> texts;
    for (const auto& call : calls()) texts.push_back(call.text());
    return texts;
}

std::expected<void, std::string> FakeWmiClient::init_com() {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back({WmiCall::Kind::init_com, {}, {}, 0});
    if (state_->init_failure) return std::unexpected(hresult_text(*state_->init_failure));
    return {};
}

std::expected<std::unique_ptr<Connection>, std::string> FakeWmiClient::connect_namespace(std::string_view name) {
    std::lock_guard lock(state_->mutex);
    auto failure = state_->connect_failures.find(std::string(name));
    if (failure != state_->connect_failures.end()) {
        state_->calls.push_back({WmiCall::Kind::connect, std::string(name), {}, 0});
        return std::unexpected(hresult_text(failure->second));
    }
    const int id = ++state_->connections;
    state_->calls.push_back({WmiCall::Kind::connect, std::string(name), {}, id});
    return std::make_unique<FakeConnection>(state_, std::string(name), id);
}

}  // namespace od::platform::wmi
