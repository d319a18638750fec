// The COM WMI client against the WMI service the system offers (Wine's under the Linux tree).
// Classes and properties a WMI implementation may lack are skipped with a message.
#include <windows.h>
// windows.h first: objbase.h builds on it.
#include <objbase.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <regex>
#include <thread>

#include "platform/wmi.h"

namespace od::platform::wmi {
namespace {

// The rows of one query, or the first failure met while submitting it or pulling its rows.
std::expected<std::vector<std::unique_ptr<Row>>, std::string> run(Connection& connection, std::string_view wql) {
    auto stream = connection.query(wql);
    if (!stream) return std::unexpected(stream.error());
    std::vector<std::unique_ptr<Row>> rows;
    for (;;) {
        auto row = (*stream)->next();
        if (!row) return std::unexpected(row.error());
        if (!*row) return rows;
        rows.push_back(std::move(**row));
    }
}

class WinWmi : public ::testing::Test {
protected:
    void SetUp() override {
        client_ = default_client();
        auto init = client_->init_com();
        ASSERT_TRUE(init) << init.error();
        auto connection = client_->connect_namespace("ROOT\\CIMV2");
        if (!connection) GTEST_SKIP() << "no WMI service here: " << connection.error();
        cimv2_ = std::move(*connection);
    }

    // The first row of a query, or a skip when the system lists no instance.
    std::unique_ptr<Row> first_row(std::string_view wql) {
        auto rows = run(*cimv2_, wql);
        EXPECT_TRUE(rows) << wql << ": " << rows.error();
        if (!rows || rows->empty()) return nullptr;
        return std::move(rows->front());
    }

    std::unique_ptr<Client> client_;
    std::unique_ptr<Connection> cimv2_;
};

TEST_F(WinWmi, BootTimeIsTextInTheCimDateTimeForm) {
    auto row = first_row("SELECT LastBootUpTime FROM Win32_OperatingSystem");
    if (!row) GTEST_SKIP() << "no operating system instance";
    auto value = row->get("LastBootUpTime");
    ASSERT_TRUE(value) << value.error();
    ASSERT_TRUE(std::holds_alternative<std::string>(value->data));
    EXPECT_TRUE(std::regex_match(std::get<std::string>(value->data), std::regex(R"(\d{14}\.\d{6}[+-]\d{3})")))
        << std::get<std::string>(value->data);
}

// Each property arrives as the raw kind its class declares. Any property may be null in a row;
// a case whose rows are all null says so and checks nothing.
TEST_F(WinWmi, PropertiesKeepTheKindTheClassDeclares) {
    auto integer_of = [](const Value& v, std::uint8_t bits, bool is_signed) {
        const auto* i = std::get_if<Integer>(&v.data);
        return i != nullptr && i->bits == bits && i->is_signed == is_signed;
    };
    auto is_text = [](const Value& v) { return std::holds_alternative<std::string>(v.data); };
    auto texts = [&](const Value& v) {
        const auto* a = std::get_if<Array>(&v.data);
        return a != nullptr && std::all_of(a->begin(), a->end(), is_text);
    };
    struct Case {
        const char* wql;
        const char* property;
        std::function<bool(const Value&)> check;
    };
    const Case cases[] = {
        {"SELECT TotalVisibleMemorySize FROM Win32_OperatingSystem", "TotalVisibleMemorySize",
         [&](const Value& v) {
             // 64-bit integers come over as their digits.
             const auto* i = std::get_if<Integer>(&v.data);
             return integer_of(v, 64, false) && i->as_text && !i->as_text->empty() &&
                    i->as_text->find_first_not_of("0123456789") == std::string::npos;
         }},
        {"SELECT NumberOfCores FROM Win32_Processor", "NumberOfCores",
         [&](const Value& v) { return integer_of(v, 32, false) && std::get<Integer>(v.data).unsigned_value >= 1; }},
        {"SELECT AddressWidth FROM Win32_Processor", "AddressWidth",
         [&](const Value& v) { return integer_of(v, 16, false) && std::get<Integer>(v.data).unsigned_value == 64; }},
        {"SELECT Manufacturer FROM Win32_Processor", "Manufacturer", is_text},
        {"SELECT Manufacturer FROM Win32_BIOS", "Manufacturer", is_text},
        {"SELECT ReleaseDate FROM Win32_BIOS", "ReleaseDate", is_text},
        {"SELECT BIOSVersion FROM Win32_BIOS", "BIOSVersion", texts},
        {"SELECT IPAddress FROM Win32_NetworkAdapterConfiguration WHERE IPEnabled = True", "IPAddress", texts},
        {"SELECT Primary FROM Win32_OperatingSystem", "Primary",
         [](const Value& v) { return std::holds_alternative<bool>(v.data); }},
    };
    for (const Case& c : cases) {
        auto rows = run(*cimv2_, c.wql);
        if (!rows) {
            std::printf("[ SKIPPED  ] %s: %s\n", c.wql, rows.error().c_str());
            continue;
        }
        std::size_t checked = 0;
        for (const auto& row : *rows) {
            auto value = row->get(c.property);
            if (!value) {
                EXPECT_EQ(value.error(), hresult_text(kNotFound)) << c.wql;
                break;
            }
            if (std::holds_alternative<Null>(value->data)) continue;
            EXPECT_TRUE(c.check(*value)) << c.wql;
            ++checked;
        }
        if (checked == 0) std::printf("[ SKIPPED  ] %s: no row with a value\n", c.wql);
    }
}

TEST_F(WinWmi, APropertyTheRowLacksIsNotFound) {
    auto row = first_row("SELECT LastBootUpTime FROM Win32_OperatingSystem");
    if (!row) GTEST_SKIP() << "no operating system instance";
    EXPECT_EQ(row->get("NoSuchPropertyAnywhere"), std::unexpected(hresult_text(kNotFound)));
}

TEST_F(WinWmi, QueriesWmiRefusesFailWithTheirCodes) {
    const std::pair<const char*, const char*> cases[] = {
        {"SELECT Name FROM Win32_NoSuchClassAnywhere", "HRESULT Call failed with: 0x80041010"},
        {"SELECT Name FROM", "HRESULT Call failed with: 0x80041017"},
    };
    for (const auto& [wql, expected] : cases) {
        // Submitted to return at once, the failure may come with the submission or the first pull.
        auto rows = run(*cimv2_, wql);
        if (rows) {
            std::printf("[ SKIPPED  ] %s: this WMI answers %zu rows instead of failing\n", wql, rows->size());
            continue;
        }
        EXPECT_EQ(rows.error(), expected) << wql;
    }
}

TEST_F(WinWmi, AnUnknownNamespaceFailsWithItsCode) {
    auto connection = client_->connect_namespace("root\\NoSuchNamespaceAnywhere");
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error(), "HRESULT Call failed with: 0x8004100E");
}

TEST_F(WinWmi, InitialisingAgainOrFromASingleThreadedApartmentSucceeds) {
    EXPECT_TRUE(client_->init_com());  // a second time on this thread

    // Everything COM made on that thread is released there, before it leaves its apartment.
    std::expected<void, std::string> outcome;
    std::thread other([&] {
        const HRESULT sta = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        outcome = client_->init_com();
        if (outcome) {
            auto connection = client_->connect_namespace("ROOT\\CIMV2");
            if (!connection) {
                outcome = std::unexpected(connection.error());
            } else if (auto rows = run(**connection, "SELECT LastBootUpTime FROM Win32_OperatingSystem"); !rows) {
                outcome = std::unexpected(rows.error());
            }
        }
        if (SUCCEEDED(sta)) CoUninitialize();
    });
    other.join();
    EXPECT_TRUE(outcome) << outcome.error();
}

}  // namespace
}  // namespace od::platform::wmi
