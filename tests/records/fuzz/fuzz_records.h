#pragma once
// What the fuzz target and the corpus replay do with one input: read it as a tree and as a few
// records, and check that what reads writes back to text that reads again to the same thing.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/json_value.h"
#include "records/json_writer.h"
#include "records/record.h"

namespace od::fuzz {

enum class Level { low, normal, high };
constexpr auto describe(json::tag<Level>) {
    return json::enumeration<Level>("Level", {{Level::low, "low"}, {Level::normal, "normal"}, {Level::high, "high"}});
}

struct Inner {
    std::int8_t priority = 0;
    std::uint64_t limit = 0;
    bool blocked = false;
};
constexpr auto describe(json::tag<Inner>) {
    using json::field;
    return json::record<Inner>("Inner", field("priority", &Inner::priority), field("limit", &Inner::limit),
                               field("blocked", &Inner::blocked))
        .rejecting_unknown();
}

struct Outer {
    std::uint32_t version = 0;
    std::string name;
    std::optional<double> ratio;
    std::vector<std::tuple<std::string, Inner>> items;
    std::map<std::string, std::optional<std::uint32_t>> table;
    std::optional<Level> level;
    std::array<float, 2> pair{};
    json::Value extra;
};
constexpr auto describe(json::tag<Outer>) {
    using json::field;
    return json::record<Outer>(
        "Outer", field("version", &Outer::version).with_default(), field("name", &Outer::name).also("Name"),
        field("ratio", &Outer::ratio), field("items", &Outer::items).with_default(),
        field("table", &Outer::table).with_default(), field("level", &Outer::level).with_default(),
        field("pair", &Outer::pair).with_default(), field("extra", &Outer::extra).with_default());
}

inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

inline void exercise(std::string_view text) {
    auto tree = json::parse(text);
    if (tree) {
        for (auto style : {json::Style::compact, json::Style::pretty}) {
            std::string written = json::to_text(*tree, style);
            auto again = json::parse(written);
            check(again.has_value(), "a written tree reads again");
            check(*again == *tree, "a written tree reads back equal");
        }
        auto from_tree = json::from_value<Outer>(*tree);
        (void)from_tree;
    } else {
        check(tree.error().find(" at line ") != std::string::npos, "a text error carries its position");
    }
    auto rec = json::from_text<Outer>(text);
    if (rec) {
        std::string written = json::to_json(*rec);
        auto again = json::from_text<Outer>(written);
        if (again) {
            check(json::to_json(*again) == written, "a written record reads back equal");
        } else {
            // A float field too large for its width holds infinity, which is written as null, and
            // null does not read back into a plain float: the one loss the format accepts.
            check(again.error().starts_with("invalid type: null, expected f32"), "a written record reads again");
        }
    } else {
        check(rec.error().find(" at line ") != std::string::npos, "a record error carries its position");
    }
    auto list = json::from_text<std::vector<Inner>>(text);
    (void)list;
}

}  // namespace od::fuzz
