#include "platform/registry.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/fake/registry_fake.h"
#include "platform/linux/registry_file.h"
#include "platform/registry_memory.h"

#include "file_fixture.h"

namespace od::platform {
namespace {

namespace fs = std::filesystem;
using file_fixture::read_file;
using file_fixture::TempDir;

// One value of every kind the registry stores.
std::vector<NamedRegValue> every_kind() {
    // The order counts, because tests compare the whole list with what a key enumerates in write
    // order. The empty name is the key's default value, 0x2A is a type without a name of its own,
    // and the last name holds a blank, a percent sign, a tab and a newline, which a file made of
    // lines has to escape.
    return {
        {"dword", RegValue::dword(0xDEADBEEF)},
        {"dword zero", RegValue::dword(0)},
        {"dword big endian", RegValue::dword_big_endian(0x01020304)},
        {"qword", RegValue::qword(0xFFFFFFFFFFFFFFFFull)},
        {"sz", RegValue::sz("C:\\Program Files\\Orvane")},
        {"sz empty", RegValue::sz("")},
        {"sz unicode", RegValue::sz("Configuración — ✓")},
        {"expand", RegValue::expand_sz("%LOCALAPPDATA%\\OrvaneZuzud")},
        {"multi", RegValue::multi_sz({"first", "second", "ünïcode"})},
        {"multi empty", RegValue::multi_sz({})},
        {"binary", RegValue::binary({0x00, 0x01, 0x7F, 0x80, 0xFF})},
        {"binary empty", RegValue::binary({})},
        {"odd type", RegValue::raw(static_cast<RegType>(0x2A), {1, 2, 3})},
        {"", RegValue::sz("the default value")},
        {"name with blanks, 100% odd\tchars\n", RegValue::dword(7)},
    };
}

// ---- Values ------------------------------------------------------------------------------------

TEST(RegValueTest, EncodesEachKindAsWindowsStoresIt) {
    struct Case {
        RegValue value;
        RegType type;
        std::vector<std::uint8_t> data;
    };
    // Numbers are stored with the lowest byte first, except for the big-endian type. Text is
    // UTF-16 with a closing NUL: "Ab" becomes three units, six bytes. A multi-string ends each
    // entry with a NUL and adds one more for the list, so {"a", "b"} takes ten bytes and an empty
    // list two.
    const Case cases[] = {
        {RegValue::dword(0x11223344), RegType::dword, {0x44, 0x33, 0x22, 0x11}},
        {RegValue::dword_big_endian(0x11223344), RegType::dword_big_endian, {0x11, 0x22, 0x33, 0x44}},
        {RegValue::qword(0x0102030405060708ull), RegType::qword, {8, 7, 6, 5, 4, 3, 2, 1}},
        {RegValue::sz("Ab"), RegType::sz, {'A', 0, 'b', 0, 0, 0}},
        {RegValue::sz(""), RegType::sz, {0, 0}},
        {RegValue::sz("é"), RegType::sz, {0xE9, 0, 0, 0}},
        {RegValue::expand_sz("%A%"), RegType::expand_sz, {'%', 0, 'A', 0, '%', 0, 0, 0}},
        {RegValue::multi_sz({"a", "b"}), RegType::multi_sz, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
        {RegValue::multi_sz({}), RegType::multi_sz, {0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.value.type, c.type) << describe(c.value);
        EXPECT_EQ(c.value.data, c.data) << describe(c.value);
    }
}

TEST(RegValueTest, ReadsNumbersOnlyFromTheirOwnTypeAndSize) {
    EXPECT_EQ(RegValue::dword(5).as_dword(), 5u);
    EXPECT_EQ(RegValue::dword_big_endian(5).as_dword(), 5u);
    // A value of the right type but the wrong size gives nothing; it is neither cut down nor
    // filled up.
    EXPECT_EQ(RegValue::raw(RegType::dword, {1, 0, 0, 0, 0, 0, 0, 0}).as_dword(), std::nullopt);
    EXPECT_EQ(RegValue::raw(RegType::dword, {1, 0}).as_dword(), std::nullopt);
    EXPECT_EQ(RegValue::qword(5).as_dword(), std::nullopt);
    EXPECT_EQ(RegValue::sz("5").as_dword(), std::nullopt);
    // This number needs more than 32 bits, so reading only the lower half would give 0.
    EXPECT_EQ(RegValue::qword(1ull << 40).as_qword(), 1ull << 40);
    EXPECT_EQ(RegValue::raw(RegType::qword, {1, 0, 0, 0}).as_qword(), std::nullopt);
}

TEST(RegValueTest, ReadsTextWithoutTrailingNuls) {
    // Programs store strings with no terminator, one, or several; all read the same.
    EXPECT_EQ(RegValue::raw(RegType::sz, {'h', 0, 'i', 0}).as_string(), "hi");
    EXPECT_EQ(RegValue::raw(RegType::sz, {'h', 0, 'i', 0, 0, 0, 0, 0}).as_string(), "hi");
    EXPECT_EQ(RegValue::raw(RegType::sz, {'h', 0, 'i', 0, 'x'}).as_string(), "hi");   // odd byte
    // The two bytes form the unit 0xD83D, the first half of a surrogate pair whose second half is
    // missing, so it is replaced by U+FFFD.
    EXPECT_EQ(RegValue::raw(RegType::sz, {0x3D, 0xD8}).as_string(), "\xEF\xBF\xBD");  // lone surrogate
    // as_text keeps the NUL between the strings and drops those at the end, hence the explicit
    // length of 3. as_string does not accept a multi-string at all.
    EXPECT_EQ(RegValue::multi_sz({"a", "b"}).as_text(), std::string("a\0b", 3));
    EXPECT_EQ(RegValue::multi_sz({"a", "b"}).as_string(), std::nullopt);
    EXPECT_EQ(RegValue::dword(1).as_text(), std::nullopt);
}

TEST(RegValueTest, ReadsMultiStringsToTheDoubleNulAtTheirEnd) {
    EXPECT_EQ(RegValue::multi_sz({"one", "two"}).as_multi_sz(), (std::vector<std::string>{"one", "two"}));
    // Every list the writer makes reads back whole, empty strings included.
    for (const std::vector<std::string>& list :
         std::vector<std::vector<std::string>>{{}, {""}, {"", ""}, {"", "x"}, {"x", ""}, {"0.0.0.0", "", "10.0.0.2"}}) {
        // The list {} is stored as one NUL and {""} as two, and that difference is all that tells
        // them apart on reading.
        EXPECT_EQ(RegValue::multi_sz(list).as_multi_sz(), list) << describe(RegValue::multi_sz(list));
    }
    // An empty string inside the data does not end it.
    EXPECT_EQ(RegValue::raw(RegType::multi_sz, {'a', 0, 0, 0, 0, 0, 'b', 0}).as_multi_sz(),
              (std::vector<std::string>{"a", "", "b"}));
    // Data without a closing NUL still yields its last string, and no data at all yields an empty
    // list instead of an error.
    EXPECT_EQ(RegValue::raw(RegType::multi_sz, {'a', 0}).as_multi_sz(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(RegValue::raw(RegType::multi_sz, {}).as_multi_sz(), (std::vector<std::string>{}));
}

TEST(RegValueTest, DescribesValuesForLogs) {
    EXPECT_EQ(describe(RegValue::dword(1)), "REG_DWORD 1");
    EXPECT_EQ(describe(RegValue::qword(2)), "REG_QWORD 2");
    // Quotes inside the text are escaped, so the end of a value stays recognisable in a log line.
    EXPECT_EQ(describe(RegValue::sz("say \"hi\"")), "REG_SZ \"say \\\"hi\\\"\"");
    EXPECT_EQ(describe(RegValue::multi_sz({"a", "b"})), "REG_MULTI_SZ [\"a\", \"b\"]");
    EXPECT_EQ(describe(RegValue::binary({0x0F, 0xA0})), "REG_BINARY 0f a0");
    // A type without a name is shown by its number in hex, followed by its bytes.
    EXPECT_EQ(describe(RegValue::raw(static_cast<RegType>(0x2A), {1})), "REG_0x2A 01");
}

TEST(HiveTest, ParsesShortAndLongNamesInAnyCase) {
    EXPECT_EQ(parse_hive("HKCU"), Hive::current_user);
    EXPECT_EQ(parse_hive("hkey_local_machine"), Hive::local_machine);
    EXPECT_EQ(parse_hive("HKCR"), Hive::classes_root);
    EXPECT_EQ(parse_hive("HKEY_USERS"), Hive::users);
    // An unknown name gives nullopt, so there is no default hive.
    EXPECT_EQ(parse_hive("HKXX"), std::nullopt);
}

TEST(ReadRegistryStringTest, HivesTypesAndEmptyTexts) {
    FakeRegistry reg;
    // ASSERT_TRUE returns from the enclosing function, here only the lambda. A failed write is
    // therefore reported, but the test goes on.
    const auto put = [&](Hive hive, std::string_view path, std::string_view name, const RegValue& value) {
        ASSERT_TRUE(write_value(reg, hive, path, name, value));
    };
    put(Hive::local_machine, "SOFTWARE\\A", "s", RegValue::sz("text"));
    put(Hive::local_machine, "SOFTWARE\\A", "x", RegValue::expand_sz("%x%"));
    put(Hive::local_machine, "SOFTWARE\\A", "empty", RegValue::sz(""));
    put(Hive::local_machine, "SOFTWARE\\A", "m", RegValue::multi_sz({"0.0.0.0", "10.0.0.2", "10.0.0.3"}));
    put(Hive::local_machine, "SOFTWARE\\A", "m0", RegValue::multi_sz({"0.0.0.0"}));
    put(Hive::local_machine, "SOFTWARE\\A", "n", RegValue::dword(7));
    put(Hive::current_user, "SOFTWARE\\B", "s", RegValue::sz("user"));
    // This value exists, so the nullopt expected for the HKU row below comes from the hive being
    // refused and not from a missing key.
    put(Hive::users, "SOFTWARE\\A", "s", RegValue::sz("other hive"));
    struct Case {
        const char* key;
        const char* name;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"HKLM\\SOFTWARE\\A", "s", "text"},
        {"HKLM\\SOFTWARE\\A", "empty", std::nullopt},
        {"HKLM\\SOFTWARE\\A", "x", "%x%"},
        {"HKLM\\SOFTWARE\\A", "m", "10.0.0.2"},
        {"HKLM\\SOFTWARE\\A", "m0", std::nullopt},
        {"HKLM\\SOFTWARE\\A", "n", std::nullopt},
        {"HKLM\\SOFTWARE\\A", "missing", std::nullopt},
        {"HKCU\\SOFTWARE\\B", "s", "user"},
        {"hklm\\SOFTWARE\\A", "s", std::nullopt},
        {"HKU\\SOFTWARE\\A", "s", std::nullopt},
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\A", "s", std::nullopt},
        {"HKLM", "s", std::nullopt},
        {"HKLM\\SOFTWARE\\Missing", "s", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_registry_string(reg, c.key, c.name), c.expected) << c.key << " " << c.name;
    }
}

// ---- Behaviour shared by the stand-in and the fake ---------------------------------------------

class RegistryBehaviour : public ::testing::TestWithParam<std::string> {
protected:
    // Every parameter other than "file" selects the fake. The file does not exist yet at this
    // point, so the file registry starts out empty.
    void SetUp() override {
        if (GetParam() == "file") {
            registry_ = open_file_registry(dir_.path() / "registry.txt");
        } else {
            registry_ = std::make_unique<FakeRegistry>();
        }
    }
    Registry& registry() { return *registry_; }

    // Declared before registry_, so that the registry is destroyed first, while its folder is
    // still there.
    TempDir dir_;
    std::unique_ptr<Registry> registry_;
};

TEST_P(RegistryBehaviour, EveryKindOfValueRoundTrips) {
    auto key = registry().create(Hive::current_user, "SOFTWARE\\OrvaneZuzud\\Kinds", key_access::all);
    ASSERT_TRUE(key) << key.error().text();
    for (const auto& [name, value] : every_kind()) {
        ASSERT_TRUE((*key)->set_value(name, value)) << name;
    }
    // Reading starts only after every value is written, so a value that overwrote a neighbour,
    // such as the one with the empty name, would be noticed.
    for (const auto& [name, value] : every_kind()) {
        auto read = (*key)->get_value(name);
        ASSERT_TRUE(read) << name;
        EXPECT_EQ(*read, value) << name;
    }
    auto values = (*key)->values();
    ASSERT_TRUE(values);
    // This compares names and order too, not just the data.
    EXPECT_EQ(*values, every_kind());
}

TEST_P(RegistryBehaviour, MissingKeysAndValuesAnswerNotFound) {
    auto missing = registry().open(Hive::current_user, "SOFTWARE\\Nowhere", key_access::read);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, kErrorFileNotFound);

    auto key = registry().create(Hive::current_user, "SOFTWARE\\Here", key_access::all);
    ASSERT_TRUE(key);
    // A missing value answers with the same code as a missing key, so the code alone does not tell
    // a caller which of the two was absent.
    EXPECT_EQ((*key)->get_value("absent").error().code, kErrorFileNotFound);
    EXPECT_EQ((*key)->delete_value("absent").error().code, kErrorFileNotFound);
    EXPECT_EQ(registry().delete_tree(Hive::current_user, "SOFTWARE\\Nowhere").error().code, kErrorFileNotFound);
}

TEST_P(RegistryBehaviour, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
    ASSERT_TRUE(registry().create(Hive::current_user, "Software\\OrvaneZuzud", key_access::all));
    auto key = registry().open(Hive::current_user, "SOFTWARE\\orvanezuzud", key_access::all);
    ASSERT_TRUE(key);
    ASSERT_TRUE((*key)->set_value("RunInBackground", RegValue::dword(1)));
    // The second write finds the same value despite its different case: it replaces the data,
    // while the name keeps the spelling of the first write.
    ASSERT_TRUE((*key)->set_value("RUNINBACKGROUND", RegValue::dword(0)));
    EXPECT_EQ((*key)->get_value("runinbackground")->as_dword(), 0u);
    EXPECT_EQ(*(*key)->values(), (std::vector<NamedRegValue>{{"RunInBackground", RegValue::dword(0)}}));

    // An empty path opens the root of the hive. The key was created as "Software" and later opened
    // as "SOFTWARE"; the first spelling must be the one listed.
    auto root = registry().open(Hive::current_user, "", key_access::read);
    ASSERT_TRUE(root);
    EXPECT_EQ(*(*root)->subkey_names(), std::vector<std::string>{"Software"});

    // Not only ASCII letters.
    ASSERT_TRUE(registry().create(Hive::current_user, "Software\\Configuración\\Ärger", key_access::all));
    EXPECT_TRUE(registry().open(Hive::current_user, "SOFTWARE\\CONFIGURACIÓN\\ärger", key_access::read));
}

TEST_P(RegistryBehaviour, SubkeysEnumerateInWindowsOrderAndValuesInWriteOrder) {
    for (const char* name : {"b", "Key_b", "A", "KeyA", "c", "a1"}) {
        ASSERT_TRUE(registry().create(Hive::local_machine, std::string("SOFTWARE\\Order\\") + name, key_access::all));
    }
    auto key = registry().open(Hive::local_machine, "SOFTWARE\\Order", key_access::all);
    ASSERT_TRUE(key);
    // Windows orders by the upper-case form, so "_" (0x5F) sorts after the letters.
    EXPECT_EQ(*(*key)->subkey_names(), (std::vector<std::string>{"A", "a1", "b", "c", "KeyA", "Key_b"}));

    for (const char* name : {"zeta", "alpha", "Mid"}) ASSERT_TRUE((*key)->set_value(name, RegValue::dword(1)));
    ASSERT_TRUE((*key)->set_value("ALPHA", RegValue::dword(2)));  // rewriting keeps the place
    // Values are listed in the order of their first write, not sorted like subkeys.
    std::vector<std::string> names;
    const auto values = (*key)->values();
    ASSERT_TRUE(values);
    for (const auto& v : *values) names.push_back(v.name);
    EXPECT_EQ(names, (std::vector<std::string>{"zeta", "alpha", "Mid"}));
}

TEST_P(RegistryBehaviour, DeleteTreeRemovesTheKeyWithEverythingBelowIt) {
    ASSERT_TRUE(write_value(registry(), Hive::current_user, "SOFTWARE\\T\\Gone\\Deeper", "v", RegValue::dword(1)));
    ASSERT_TRUE(write_value(registry(), Hive::current_user, "SOFTWARE\\T\\Gone", "w", RegValue::dword(2)));
    ASSERT_TRUE(write_value(registry(), Hive::current_user, "SOFTWARE\\T\\Kept", "x", RegValue::dword(3)));
    // This handle must be opened before the deletion. Opening the path afterwards answers "not
    // found", whereas a handle that outlived its key answers "key deleted".
    auto open_deeper = registry().open(Hive::current_user, "SOFTWARE\\T\\Gone\\Deeper", key_access::all);
    ASSERT_TRUE(open_deeper);

    // The path is written in lower case, so deletion has to ignore case just as opening does.
    ASSERT_TRUE(registry().delete_tree(Hive::current_user, "software\\t\\gone"));

    EXPECT_EQ(registry().open(Hive::current_user, "SOFTWARE\\T\\Gone", key_access::read).error().code,
              kErrorFileNotFound);
    // The sibling under the same parent must survive the deletion.
    EXPECT_EQ(read_dword(registry(), Hive::current_user, "SOFTWARE\\T\\Kept", "x"), 3u);
    // A handle to a deleted key answers as Windows does.
    EXPECT_EQ((*open_deeper)->get_value("v").error().code, kErrorKeyDeleted);
}

TEST_P(RegistryBehaviour, AWholeHiveIsNeverDeleted) {
    ASSERT_TRUE(write_value(registry(), Hive::current_user, "SOFTWARE\\X", "v", RegValue::dword(1)));
    // An empty path stands for the hive itself. The answer is "access denied" and not "not found",
    // and the value below it must still be readable.
    EXPECT_EQ(registry().delete_tree(Hive::current_user, "").error().code, kErrorAccessDenied);
    EXPECT_EQ(read_dword(registry(), Hive::current_user, "SOFTWARE\\X", "v"), 1u);
}

TEST_P(RegistryBehaviour, OpenKeysAllowOnlyWhatTheirAccessGrants) {
    ASSERT_TRUE(write_value(registry(), Hive::local_machine, "SOFTWARE\\A", "v", RegValue::dword(1)));
    auto reader = registry().open(Hive::local_machine, "SOFTWARE\\A", key_access::read);
    ASSERT_TRUE(reader);
    EXPECT_TRUE((*reader)->get_value("v"));
    // The rights belong to the handle and not to the key: the value could be changed through
    // another handle, but not through this one.
    EXPECT_EQ((*reader)->set_value("v", RegValue::dword(2)).error().code, kErrorAccessDenied);
    EXPECT_EQ((*reader)->delete_value("v").error().code, kErrorAccessDenied);

    // The right to set values does not include reading them or listing subkeys. It does cover
    // deletion, so this handle can remove a value that it is not allowed to read.
    auto setter = registry().open(Hive::local_machine, "SOFTWARE\\A", key_access::set_value);
    ASSERT_TRUE(setter);
    EXPECT_EQ((*setter)->get_value("v").error().code, kErrorAccessDenied);
    EXPECT_EQ((*setter)->subkey_names().error().code, kErrorAccessDenied);
    EXPECT_TRUE((*setter)->delete_value("v"));
}

TEST_P(RegistryBehaviour, The32BitViewOfMachineSoftwareIsWow6432Node) {
    // In the 32-bit view SOFTWARE under the machine hive is redirected to SOFTWARE\WOW6432Node.
    // The key is therefore found there through the default view, and not under the path that was
    // asked for.
    ASSERT_TRUE(registry().create(Hive::local_machine, "SOFTWARE\\Vendor", key_access::all, RegistryView::view32));
    EXPECT_TRUE(registry().open(Hive::local_machine, "SOFTWARE\\WOW6432Node\\Vendor", key_access::read));
    EXPECT_FALSE(registry().open(Hive::local_machine, "SOFTWARE\\Vendor", key_access::read));
    // The user's hive is shared between the views.
    ASSERT_TRUE(registry().create(Hive::current_user, "SOFTWARE\\Vendor", key_access::all, RegistryView::view32));
    EXPECT_TRUE(registry().open(Hive::current_user, "SOFTWARE\\Vendor", key_access::read));
}

TEST_P(RegistryBehaviour, EmptyPathComponentsAreRefused) {
    // The literal holds two separators in a row, which leaves an empty name between them; the
    // leading separator in the next line does the same at the start. Only a wholly empty path is
    // valid, as the root.
    EXPECT_EQ(registry().create(Hive::current_user, "SOFTWARE\\\\X", key_access::all).error().code, kErrorBadPathname);
    EXPECT_EQ(registry().create(Hive::current_user, "\\SOFTWARE", key_access::all).error().code, kErrorBadPathname);
}

TEST_P(RegistryBehaviour, ShortcutsReadOnlyTheirOwnTypes) {
    ASSERT_TRUE(write_value(registry(), Hive::current_user, "SOFTWARE\\S", "n", RegValue::dword_big_endian(9)));
    ASSERT_TRUE(write_value(registry(), Hive::current_user, "SOFTWARE\\S", "e", RegValue::expand_sz("%X%")));
    // read_dword also accepts the big-endian type and returns the number itself, not its swapped
    // bytes.
    EXPECT_EQ(read_dword(registry(), Hive::current_user, "SOFTWARE\\S", "n"), 9u);
    EXPECT_EQ(read_dword(registry(), Hive::current_user, "SOFTWARE\\S", "e"), std::nullopt);
    // An expandable string is returned with its %X% in place. A wrong type and a missing key both
    // give nullopt, so the shortcuts do not tell these cases apart.
    EXPECT_EQ(read_string(registry(), Hive::current_user, "SOFTWARE\\S", "e"), "%X%");
    EXPECT_EQ(read_string(registry(), Hive::current_user, "SOFTWARE\\S", "n"), std::nullopt);
    EXPECT_EQ(read_string(registry(), Hive::current_user, "SOFTWARE\\Missing", "e"), std::nullopt);
}

// The lambda uses the parameter itself as the suffix of the test name. GoogleTest requires such
// suffixes to be unique and made of letters, digits and underscores, so a new parameter must keep
// to that.
INSTANTIATE_TEST_SUITE_P(StandInAndFake, RegistryBehaviour, ::testing::Values("file", "fake"),
                         [](const auto& info) { return info.param; });

// ---- The stand-in's file -------------------------------------------------------------------------

TEST(FileRegistryTest, EverythingSurvivesAReload) {
    TempDir dir;
    // The "data" folder does not exist yet, so the registry has to create it before it can write
    // the file.
    const fs::path file = dir.path() / "data" / "registry.txt";
    {
        // Registry and key live only in this block. By the time the file is opened again nothing
        // in memory is left to answer from, so what is read next must come from the file.
        auto registry = open_file_registry(file);
        auto key = registry->create(Hive::current_user, "SOFTWARE\\OrvaneZuzud\\OptimizerState", key_access::all);
        ASSERT_TRUE(key);
        for (const auto& [name, value] : every_kind()) ASSERT_TRUE((*key)->set_value(name, value)) << name;
        for (const char* name : {"Zulu", "alpha", "Key_b", "KeyA"}) {
            ASSERT_TRUE(registry->create(Hive::local_machine, std::string("SOFTWARE\\Sub\\") + name, key_access::all));
        }
        ASSERT_TRUE((*key)->flush());
    }
    auto reloaded = open_file_registry(file);
    auto key = reloaded->open(Hive::current_user, "software\\orvanezuzud\\optimizerstate", key_access::read);
    ASSERT_TRUE(key) << key.error().text();
    // The order of the values has to survive as well, along with the names and the unusual type
    // that need care in a text file.
    EXPECT_EQ(*(*key)->values(), every_kind());
    auto sub = reloaded->open(Hive::local_machine, "SOFTWARE\\Sub", key_access::read);
    ASSERT_TRUE(sub);
    EXPECT_EQ(*(*sub)->subkey_names(), (std::vector<std::string>{"alpha", "KeyA", "Key_b", "Zulu"}));
}

TEST(FileRegistryTest, EmptyKeysSurviveAReload) {
    TempDir dir;
    const fs::path file = dir.path() / "registry.txt";
    // Each registry here is a temporary that is gone at the end of its statement, and nothing
    // calls flush, so create itself must reach the file. A key without values needs an entry of
    // its own there, as no value line would imply it.
    ASSERT_TRUE(open_file_registry(file)->create(Hive::users, "S-1-5-18\\Empty", key_access::all));
    EXPECT_TRUE(open_file_registry(file)->open(Hive::users, "S-1-5-18\\Empty", key_access::read));
}

TEST(FileRegistryTest, ChangesByAnotherInstanceAreSeen) {
    TempDir dir;
    const fs::path file = dir.path() / "registry.txt";
    auto first = open_file_registry(file);
    auto second = open_file_registry(file);
    // The second object reads once before the change. It has then already seen the registry
    // without the value and must notice the other object's write instead of answering from that
    // older state.
    EXPECT_EQ(read_dword(*second, Hive::current_user, "SOFTWARE\\X", "v"), std::nullopt);
    ASSERT_TRUE(write_value(*first, Hive::current_user, "SOFTWARE\\X", "v", RegValue::dword(4)));
    EXPECT_EQ(read_dword(*second, Hive::current_user, "SOFTWARE\\X", "v"), 4u);
}

// Two writers that each take 300 turns writing a value of their own into one shared key; every
// write must be answered with success and still be there at the end.
constexpr int kWritesEach = 300;

// Writes one value per turn, a0 to a299 for the writer 'a', so two writers use different names in
// the same key. Returns true only if every write succeeded.
bool write_all_turns(Registry& registry, char writer) {
    bool all_ok = true;
    for (int i = 0; i < kWritesEach; ++i) {
        const std::string name = std::string(1, writer) + std::to_string(i);
        // The write stands before "&& all_ok" on purpose: in the other order one failure would
        // short-circuit the expression and skip all remaining writes.
        all_ok = write_value(registry, Hive::current_user, "SOFTWARE\\Shared", name, RegValue::dword(i)).has_value() &&
                 all_ok;
    }
    return all_ok;
}

// Reads through newly opened registries, so it judges what is in the file and not what a writer
// still holds in memory. It must run after both writers have finished.
void expect_every_write_kept(const fs::path& file) {
    auto key = open_file_registry(file)->open(Hive::current_user, "SOFTWARE\\Shared", key_access::read);
    ASSERT_TRUE(key) << key.error().text();
    const auto values = (*key)->values();
    ASSERT_TRUE(values);
    // Two writers with 300 turns each make 600 values; a smaller number means that one writer
    // overwrote a change of the other.
    EXPECT_EQ(values->size(), 2u * kWritesEach);
    for (char writer : {'a', 'b'}) {
        for (int i = 0; i < kWritesEach; ++i) {
            EXPECT_EQ(read_dword(*open_file_registry(file), Hive::current_user, "SOFTWARE\\Shared",
                                 std::string(1, writer) + std::to_string(i)),
                      static_cast<std::uint32_t>(i))
                << writer << i;
            // Stops at the first failure, since one lost stretch of writes could otherwise produce
            // hundreds of messages.
            if (::testing::Test::HasFailure()) return;
        }
    }
}

TEST(FileRegistryTest, TwoObjectsWritingAtOnceKeepEveryWrite) {
    TempDir dir;
    const fs::path file = dir.path() / "data" / "registry.txt";
    // Each thread gets an object of its own, so the two share nothing but the file. An object that
    // wrote back an older picture of it would drop the values the other had added in between.
    auto first = open_file_registry(file);
    auto second = open_file_registry(file);
    bool first_ok = false;
    bool second_ok = false;
    std::thread a([&] { first_ok = write_all_turns(*first, 'a'); });
    std::thread b([&] { second_ok = write_all_turns(*second, 'b'); });
    // Both flags are read only after the joins, which makes the plain bools valid to use across
    // the threads.
    a.join();
    b.join();
    EXPECT_TRUE(first_ok);
    EXPECT_TRUE(second_ok);
    expect_every_write_kept(file);
}

TEST(FileRegistryTest, TwoProcessesWritingAtOnceKeepEveryWrite) {
    TempDir dir;
    const fs::path file = dir.path() / "registry.txt";
    // The pipe holds the child back until the parent has its registry open, so that the two loops
    // of writes overlap instead of running one after the other.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(start[1]);
        char go = 0;
        // The child closed its copy of the write end just before. If the parent goes away without
        // sending the byte, this read returns 0 and the child leaves with 2 instead of waiting
        // forever.
        if (::read(start[0], &go, 1) != 1) ::_exit(2);
        // The child leaves through _exit, which runs no destructors and no exit handlers.
        // Returning normally would let it continue the parent's test run and clean up the
        // temporary folder that both share.
        auto registry = open_file_registry(file);
        ::_exit(write_all_turns(*registry, 'b') ? 0 : 1);
    }
    ::close(start[0]);
    auto registry = open_file_registry(file);
    ASSERT_EQ(::write(start[1], "g", 1), 1);
    ::close(start[1]);
    const bool parent_ok = write_all_turns(*registry, 'a');
    int status = 0;
    // The child must have ended before the file is checked, or its last writes could still be
    // under way. Waiting also collects its exit status.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(parent_ok);
    // Status 0 means that all its writes succeeded, 1 that one failed, and 2 that the start byte
    // did not arrive; a child ended by a signal fails the first half of the condition.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process's writes failed: " << status;
    expect_every_write_kept(file);
}

TEST(FileRegistryTest, AKilledWritersTemporaryFileIsRemovedOnTheNextOpen) {
    TempDir dir;
    const fs::path file = dir.path() / "registry.txt";
    // Real content comes first, so the test also shows that removing the leftover does not touch
    // the registry file itself.
    ASSERT_TRUE(write_value(*open_file_registry(file), Hive::current_user, "SOFTWARE\\X", "v", RegValue::dword(4)));
    // What write_file_atomic leaves when its process dies between writing and renaming, and names
    // that only look alike.
    const fs::path leftover = dir.path() / ".registry.txt_4242_1700000000000000000_0.tmp";
    // Each name misses one part of the pattern: the first belongs to another file, the second
    // lacks the leading dot and the numbers, and the third has the right beginning without the
    // ".tmp" ending.
    const std::vector<fs::path> others = {dir.path() / ".other.txt_4242_1700000000000000000_0.tmp",
                                          dir.path() / "registry.txt.tmp", dir.path() / ".registry.txt_notes"};
    for (const fs::path& path : others) std::ofstream(path) << "keep";
    std::ofstream(leftover) << "orvane-registry 1\n";

    auto reopened = open_file_registry(file);
    // The value is read before the folder is inspected, and the old 4 must come back: the leftover
    // holds only a header line and must not be taken for the registry.
    EXPECT_EQ(read_dword(*reopened, Hive::current_user, "SOFTWARE\\X", "v"), 4u);
    EXPECT_FALSE(fs::exists(leftover));
    for (const fs::path& path : others) EXPECT_TRUE(fs::exists(path)) << path;
}

TEST(FileRegistryTest, AnUnreadableFileIsLeftAloneAndEveryAccessFails) {
    TempDir dir;
    const fs::path file = dir.path() / "registry.txt";
    {
        std::ofstream out(file);
        // "zz" is not hex, so the value line cannot be read. The block closes the stream, so the
        // text is in the file before it is read back.
        out << "orvane-registry 1\nkey HKCU SOFTWARE\nvalue 4 zz v\nend\n";
    }
    const std::string before = read_file(file);
    // Opening a damaged file still returns an object; the error comes with each access. Starting
    // over with an empty registry would let the next write replace the file and lose whatever
    // could still be rescued from it.
    auto registry = open_file_registry(file);
    EXPECT_EQ(registry->open(Hive::current_user, "SOFTWARE", key_access::read).error().code, kErrorRegistryCorrupt);
    EXPECT_EQ(write_value(*registry, Hive::current_user, "SOFTWARE", "v", RegValue::dword(1)).error().code,
              kErrorRegistryCorrupt);
    EXPECT_EQ(read_file(file), before);
}

TEST(FileRegistryTest, ParsingRejectsDamagedText) {
    // An empty tree must give text that the parser accepts, which shows that the header and the
    // end line are enough.
    const std::string good = serialize_registry(RegistryTree());
    EXPECT_TRUE(parse_registry(good));
    // The closing "end" line is what reveals a file that was cut short, so it is required and
    // nothing may follow it. Among the values, "010" has an odd number of digits, "v" and "V" are
    // the same name since case is ignored, and "%4" has one hex digit where an escape needs two.
    const char* bad[] = {
        "",                                                                  // empty
        "orvane-registry 2\nend\n",                                          // other version
        "orvane-registry 1\n",                                               // cut before its end
        "orvane-registry 1\nvalue 4 01000000 v\nend\n",                      // value without key
        "orvane-registry 1\nkey HKXX A\nend\n",                              // unknown hive
        "orvane-registry 1\nkey HKCU A\\\\B\nend\n",                         // empty component
        "orvane-registry 1\nkey HKCU A\nvalue 4 010 v\nend\n",               // odd hex
        "orvane-registry 1\nkey HKCU A\nvalue x 01 v\nend\n",                // bad type
        "orvane-registry 1\nkey HKCU A\nvalue 4 01 v\nvalue 4 02 V\nend\n",  // same name twice
        "orvane-registry 1\nkey HKCU A\nvalue 4 01 %4\nend\n",               // broken escape
        "orvane-registry 1\nend\nkey HKCU A\n",                              // after the end
    };
    for (const char* text : bad) EXPECT_FALSE(parse_registry(text)) << text;
}

TEST(MemoryRegistryTest, AChangeTheBackendCannotKeepIsUndone) {
    // The stand-in's backend refuses a change when the file cannot be written.
    struct Refusing : RegistryBackend {
        bool refuse = false;
        std::expected<void, OsError> changed(const RegistryTree&, const RegistryEvent&) override {
            // Returning an error here tells the registry that the change was not kept, so it has
            // to take the change back and pass this code on to its caller.
            if (refuse) return std::unexpected(os_error(112));
            return {};
        }
    };
    // Shared between the test and the registry, so the test can switch the refusal on and off
    // while the registry is using the backend.
    auto backend = std::make_shared<Refusing>();
    MemoryRegistry registry(backend);
    ASSERT_TRUE(write_value(registry, Hive::current_user, "SOFTWARE\\X", "kept", RegValue::dword(1)));

    backend->refuse = true;
    // The three refused changes need different kinds of undoing: restoring old data, removing a
    // newly made key, and putting back a whole tree. Each must report the backend's own code.
    EXPECT_EQ(write_value(registry, Hive::current_user, "SOFTWARE\\X", "kept", RegValue::dword(2)).error().code, 112u);
    EXPECT_EQ(write_value(registry, Hive::current_user, "SOFTWARE\\X\\New", "v", RegValue::dword(3)).error().code,
              112u);
    EXPECT_EQ(registry.delete_tree(Hive::current_user, "SOFTWARE\\X").error().code, 112u);

    backend->refuse = false;
    EXPECT_EQ(read_dword(registry, Hive::current_user, "SOFTWARE\\X", "kept"), 1u);
    // The key must be missing as well as its value; a key left behind without the value would be a
    // change undone by half.
    EXPECT_FALSE(registry.open(Hive::current_user, "SOFTWARE\\X\\New", key_access::read));
}

// ---- The fake ------------------------------------------------------------------------------------

TEST(FakeRegistryTest, InjectedFailuresHitOnlyTheirKeyAndOperation) {
    FakeRegistry registry;
    ASSERT_TRUE(write_value(registry, Hive::local_machine, "SOFTWARE\\OrvaneZuzud\\ProcessPriorityBackups", "a.exe",
                            RegValue::sz("{}")));
    // The path is in lower case and still has to match the key created above. Without a code, as
    // in the next two calls, the failure is "access denied".
    registry.fail(RegistryOp::flush, Hive::local_machine, "software\\orvanezuzud\\processprioritybackups", 1013);
    registry.fail(RegistryOp::write, Hive::current_user, "SOFTWARE\\Locked");
    registry.fail(RegistryOp::open, Hive::current_user, "SOFTWARE\\Denied");

    auto key =
        registry.open(Hive::local_machine, "SOFTWARE\\OrvaneZuzud\\ProcessPriorityBackups", key_access::read_write);
    ASSERT_TRUE(key);
    // Only flush was made to fail for this key, so setting a value on the same handle works.
    EXPECT_TRUE((*key)->set_value("b.exe", RegValue::sz("{}")));
    EXPECT_EQ((*key)->flush().error().text(), "The configuration registry key could not be written. (os error 1013)");

    // A failure of write does not stop the key from being created or flushed; it shows when a
    // value is set.
    auto locked = registry.create(Hive::current_user, "SOFTWARE\\Locked", key_access::all);
    ASSERT_TRUE(locked);
    EXPECT_EQ((*locked)->set_value("v", RegValue::dword(1)).error().code, kErrorAccessDenied);
    EXPECT_TRUE((*locked)->flush());

    // A failure registered for open also covers create, since both hand out an open key.
    EXPECT_EQ(registry.create(Hive::current_user, "SOFTWARE\\Denied", key_access::all).error().code,
              kErrorAccessDenied);
    EXPECT_EQ(registry.open(Hive::current_user, "SOFTWARE\\Denied", key_access::read).error().code, kErrorAccessDenied);
    // The hive and the path must both match.
    EXPECT_TRUE(registry.create(Hive::local_machine, "SOFTWARE\\Denied", key_access::all));

    // After clearing, the same call that failed above succeeds, so the failures leave no lasting
    // mark on the tree.
    registry.clear_failures();
    EXPECT_TRUE(registry.create(Hive::current_user, "SOFTWARE\\Denied", key_access::all));
}

TEST(FakeRegistryTest, AFailureCanNameOneValue) {
    FakeRegistry registry;
    // The last argument limits the failure to one value name in this key; without it the failure
    // covers the operation for the whole key.
    registry.fail(RegistryOp::delete_value, Hive::current_user, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
                  kErrorAccessDenied, "OrvaneZuzud");
    auto key =
        registry.create(Hive::current_user, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", key_access::all);
    ASSERT_TRUE(key);
    ASSERT_TRUE((*key)->set_value("OrvaneZuzud", RegValue::sz("x")));
    ASSERT_TRUE((*key)->set_value("Other", RegValue::sz("y")));
    // The value name matches in any case, just like key paths, and the other value in the same key
    // can still be deleted.
    EXPECT_EQ((*key)->delete_value("orvanezuzud").error().code, kErrorAccessDenied);
    EXPECT_TRUE((*key)->delete_value("Other"));
}

TEST(FakeRegistryTest, LogsEveryChangeInOrder) {
    FakeRegistry registry;
    {
        auto key = registry.create(Hive::current_user, "SOFTWARE\\OrvaneZuzud", key_access::all);
        ASSERT_TRUE(key);
        ASSERT_TRUE((*key)->set_value("RunInBackground", RegValue::dword(0)));
        ASSERT_TRUE((*key)->set_value("Name", RegValue::sz("x")));
        ASSERT_TRUE((*key)->delete_value("Name"));
        ASSERT_TRUE((*key)->flush());
    }
    ASSERT_TRUE(registry.create(Hive::current_user, "software\\orvanezuzud", key_access::all));  // exists: no change
    ASSERT_TRUE(registry.delete_tree(Hive::current_user, "SOFTWARE\\OrvaneZuzud"));
    EXPECT_FALSE(registry.delete_tree(Hive::current_user, "SOFTWARE\\OrvaneZuzud"));  // failures are not logged

    // The whole list is compared, so an extra line fails the test as much as a missing one. Seven
    // calls succeed before this point and six are listed: creating an existing key changes nothing
    // and is left out, while flush is logged although it alters no data.
    EXPECT_EQ(registry.writes(), (std::vector<std::string>{
                                     "create HKCU\\SOFTWARE\\OrvaneZuzud",
                                     "set HKCU\\SOFTWARE\\OrvaneZuzud \"RunInBackground\" REG_DWORD 0",
                                     "set HKCU\\SOFTWARE\\OrvaneZuzud \"Name\" REG_SZ \"x\"",
                                     "delete_value HKCU\\SOFTWARE\\OrvaneZuzud \"Name\"",
                                     "flush HKCU\\SOFTWARE\\OrvaneZuzud",
                                     "delete_tree HKCU\\SOFTWARE\\OrvaneZuzud",
                                 }));
}

TEST(FakeRegistryTest, RecordsTheAccessAndViewOfEveryOpen) {
    FakeRegistry registry;
    ASSERT_TRUE(registry.create(Hive::local_machine, "SOFTWARE\\A", key_access::read_write));
    ASSERT_TRUE(registry.open(Hive::local_machine, "SOFTWARE\\A", key_access::read, RegistryView::view64));
    ASSERT_TRUE(registry.create(Hive::local_machine, "SOFTWARE\\B", key_access::all, RegistryView::view32));
    // Calls of create and open go into the same list in the order they were made, told apart by
    // the created flag.
    const auto opens = registry.opens();
    ASSERT_EQ(opens.size(), 3u);
    // This is the Windows value of read and write access combined: 0x20019 | 0x20006 = 0x2001F.
    // Spelling out the number checks the constant as well as the record.
    EXPECT_EQ(opens[0].access, 0x2001Fu);
    EXPECT_TRUE(opens[0].created);
    EXPECT_EQ(opens[1].access, key_access::read);
    EXPECT_EQ(opens[1].view, RegistryView::view64);
    EXPECT_FALSE(opens[1].created);
    EXPECT_EQ(opens[2].view, RegistryView::view32);
    // The path is recorded after the 32-bit view has been redirected, so it names the key really
    // used and not the one asked for.
    EXPECT_EQ(opens[2].path, "SOFTWARE\\WOW6432Node\\B");
}

}  // namespace
}  // namespace od::platform
