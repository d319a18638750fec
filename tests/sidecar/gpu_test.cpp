// Graphics adapters: the counter instance names, the sized array reads, the merge of the adapter
// list with the vendor libraries and the counters, and the vendor records, on scripted tables.
#include <gtest/gtest.h>

#include <cstring>

#include "base/text.h"
#include "platform/fake/nvml_fake.h"
#include "sidecar/platform/fake/devices_fake.h"
#include "sidecar/src/gpu.h"
#include "sidecar/platform/fake/fakes.h"
#include "sidecar/src/monitor.h"
#include "sidecar/src/sampler.h"

namespace od::kelvix {
namespace {

using platform::Bytes;
using platform::CounterItem;

// The high half is not zero, so a parser that dropped or swapped the halves would give a different
// number. The other identifier has a zero high half.
constexpr std::uint64_t kLuidA = 0x0000000100002a3bULL;
constexpr std::uint64_t kLuidB = 0x0000000000011111ULL;

std::u16string u16(std::string_view s) { return text::utf8_to_utf16(s); }

// Builds an engine counter name with the identifier as two 32-bit halves, high half first, in hex.
// `engine` is put straight after "eng_", so callers pass either a bare number or a number with its
// type, such as "0_engtype_3D".
std::u16string engine_name(std::uint64_t luid, int pid, const char* engine) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "pid_%d_luid_0x%08X_0x%08X_phys_0_eng_%s", pid, static_cast<unsigned>(luid >> 32),
                  static_cast<unsigned>(luid & 0xFFFFFFFF), engine);
    return u16(buf);
}

// Memory instances carry no process and no engine, so the identifier is what ties them to an
// adapter.
std::u16string memory_name(std::uint64_t luid) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "luid_0x%08X_0x%08X_phys_0", static_cast<unsigned>(luid >> 32),
                  static_cast<unsigned>(luid & 0xFFFFFFFF));
    return u16(buf);
}

// An item holds both a floating-point and an integer value. The load tests fill `d`, the memory
// tests fill `large`, and a status of 0 marks a good reading.
CounterItem item(std::u16string name, double d, std::int64_t large = 0, std::uint32_t status = 0) {
    return {std::move(name), status, d, large};
}

// Both halves must be there, each with "0x" and at least one hex digit. A plus sign before the
// digits is accepted, so "0x+FF" and "0x1" combine to 0xFF00000001; a minus sign is not.
// 0x100000000 needs 33 bits and is refused rather than cut down.
TEST(PdhInstances, LuidAndFields) {
    struct Case {
        std::string name;
        std::optional<std::uint64_t> luid;
    } cases[] = {
        {"pid_1234_luid_0x00000001_0x00002A3B_phys_0_eng_3_engtype_3D", kLuidA},
        {"luid_0x0_0x1_phys_0", 1},
        {"luid_0x+FF_0x1", 0xFF00000001ULL},
        {"luid_0x1", std::nullopt},
        {"luid_0x_0x1", std::nullopt},
        {"luid_1_0x1", std::nullopt},
        {"luid_0x+_0x1", std::nullopt},
        {"luid_0x-1_0x1", std::nullopt},
        {"luid_0x100000000_0x1", std::nullopt},
        {"luid_0x1_0xg", std::nullopt},
        {"phys_0_eng_1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_pdh_gpu_instance(c.name), c.luid) << c.name;
    EXPECT_EQ(pdh_instance_field("x_phys_1_eng_3_engtype_3D", "phys_"), "1");
    EXPECT_EQ(pdh_instance_field("x_phys_1_eng_3_engtype_3D", "_eng_"), "3");
    EXPECT_EQ(pdh_instance_field("x_phys_12", "phys_"), "12");
    // A key with nothing behind it gives an empty field, while a missing key gives no value.
    // Callers can tell the two apart.
    EXPECT_EQ(pdh_instance_field("x_phys_", "phys_"), "");
    EXPECT_EQ(pdh_instance_field("x_phys_1", "_eng_"), std::nullopt);
}

// The tag is compared with whole parts between plus signs. "PDHX" merely starts with it and so
// still gets "+PDH", and an empty source gets the tag without a leading plus.
TEST(PdhInstances, TagIsAddedOnce) {
    struct Case {
        std::string before, after;
    } cases[] = {{"", "PDH"}, {"DXGI", "DXGI+PDH"}, {"NVML+PDH", "NVML+PDH"}, {"PDH", "PDH"}, {"PDHX", "PDHX+PDH"}};
    for (const auto& c : cases) {
        TGpu gpu;
        gpu.source = c.before;
        add_pdh_tag(gpu);
        EXPECT_EQ(gpu.source, c.after);
    }
}

TEST(PdhArrays, SizedCallsAndValidItems) {
    auto script = std::make_shared<fake::CounterQuery::Script>();
    // The reader asks for the size with a zero-length buffer, then calls again with a buffer of
    // its own. The script answers these calls in turn and records each buffer size, which lets the
    // test see the sequence.
    fake::CounterQuery query(script);
    // Growing each time: five sized calls, then no items.
    script->arrays[0] = {{platform::kPdhMoreData, 100, {}}};
    // One scripted answer keeps saying "more data", so just the reader's own limit on attempts
    // ends the loop. Without it an instance list that kept growing would hang the sample.
    EXPECT_TRUE(read_counter_array(query, 0, platform::kPdhFormatDouble).empty());
    const auto sized = std::ranges::count_if(script->buffer_sizes, [](std::uint32_t s) { return s != 0; });
    EXPECT_EQ(sized, 5);
    // The buffer is larger than asked, leaving room for instances that appear between the two
    // calls: for 100 bytes, 108 / 8 * 8 is 104, plus 128 makes 232. A size already divisible by 8
    // still gains 8, so 48 becomes 56 + 128 = 184.
    EXPECT_EQ(script->buffer_sizes[1], (100u + 8) / 8 * 8 + 128);

    script->buffer_sizes.clear();
    // The size query says 48, the 184-byte read is refused, a new size query says 96, and the
    // 232-byte read succeeds. The size is asked for again on each attempt instead of taken from
    // the refused read.
    script->arrays[1] = {{platform::kPdhMoreData, 48, {}},
                         {platform::kPdhMoreData, 96, {}},  // an instance appeared
                         {platform::kPdhMoreData, 96, {}},
                         {0, 96, {item(u"a", 1.5), item(u"b", 2.0, 0, 2), item(u"c\0tail", 3.0, 0, 1)}}};
    const auto values = read_counter_array(query, 1, platform::kPdhFormatDouble);
    // Three items come back but two remain: statuses 0 and 1 count as valid, while "b" with status
    // 2 is dropped.
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].name, "a");
    EXPECT_EQ(values[1].name, "c");
    EXPECT_EQ(script->buffer_sizes, (std::vector<std::uint32_t>{0, 184, 0, 232}));

    script->arrays[2] = {{0, 0, {}}};  // the size query answers anything but "more data"
    EXPECT_TRUE(read_counter_array(query, 2, platform::kPdhFormatDouble).empty());
    // The size query succeeds but the read itself fails with another error. That ends the attempt
    // at once with no items.
    script->arrays[2] = {{platform::kPdhMoreData, 10, {}}, {0xC0000BC6u, 0, {}}};
    EXPECT_TRUE(read_counter_array(query, 2, platform::kPdhFormatDouble).empty());
}

// The query is useful only as a whole, so one refused counter or a failed first collection means
// no counters, and the query must then be closed.
TEST(PdhArrays, OpeningNeedsAllThreeAndAFirstCollection) {
    for (const auto& [adds, collects, opens] :
         {std::tuple{std::vector<bool>{true, true, true}, std::vector<bool>{true}, true},
          {std::vector<bool>{true, true, false}, std::vector<bool>{true}, false},
          {std::vector<bool>{false, true, true}, std::vector<bool>{true}, false},
          {std::vector<bool>{true, true, true}, std::vector<bool>{false}, false}}) {
        fake::Graphics graphics;
        graphics.counters->add_results = adds;
        graphics.counters->collect_results = collects;
        auto counters = open_gpu_counters(graphics);
        EXPECT_EQ(counters.has_value(), opens);
        EXPECT_EQ(graphics.counters->closed, !opens);
        const bool all_added = std::ranges::all_of(adds, [](bool b) { return b; });
        // The first collection is attempted only after the three counters have been added, so a
        // refused counter leaves the count at zero.
        EXPECT_EQ(graphics.counters->collections, all_added ? 1 : 0);
    }
    fake::Graphics refusing;
    // Here the query itself cannot be opened, so there is nothing to add counters to.
    refusing.query_opens = false;
    EXPECT_FALSE(open_gpu_counters(refusing).has_value());
}

TEST(PdhArrays, BusiestEngineAndDedicatedSums) {
    fake::Graphics graphics;
    // Loads of one engine are summed over processes, 60 + 70 = 130 for engine 0. Engine 1 has 20
    // and the instance without an engine 30. The highest sum is the adapter's load, limited to
    // 100. "garbage" has no identifier and is ignored, or its 99 would count.
    graphics.counters->arrays[kEngineCounter] = fake::pdh_answers({
        item(engine_name(kLuidA, 10, "0_engtype_3D"), 60),
        item(engine_name(kLuidA, 11, "0_engtype_3D"), 70),  // same engine, another process
        item(engine_name(kLuidA, 11, "1_engtype_Copy"), 20),
        item(u"luid_0x00000001_0x00002A3B_phys_0", 30),  // no engine: "0/?"
        item(u"garbage", 99),
    });
    // The negative size is skipped, so the total is 1000 and not 995. The second adapter has one
    // instance of zero bytes and still gets an entry.
    graphics.counters->arrays[kDedicatedCounter] = fake::pdh_answers({
        item(memory_name(kLuidA), 0, 1000),
        item(memory_name(kLuidA), 0, -5),
        item(memory_name(kLuidB), 0, 0),
    });
    auto counters = open_gpu_counters(graphics);
    ASSERT_TRUE(counters.has_value());
    const auto totals = read_gpu_counters(*counters);
    ASSERT_EQ(totals.size(), 2u);
    EXPECT_DOUBLE_EQ(totals.at(kLuidA).usage_percent, 100.0);
    EXPECT_EQ(totals.at(kLuidA).dedicated_bytes, 1000);
    EXPECT_DOUBLE_EQ(totals.at(kLuidB).usage_percent, 0.0);

    // The arrays still hold the earlier answers, so the empty result shows that a failed
    // collection stops the reading instead of repeating old totals.
    graphics.counters->collect_results = {true, false};
    EXPECT_TRUE(read_gpu_counters(*counters).empty());
}

// A monitor state with only the graphics back ends.
struct GpuMachine {
    MonitorState state;
    // Points at the object that `state` owns, so that tests can change the script after handing it
    // over. It is valid as long as `state.graphics` is not replaced.
    fake::Graphics* graphics = nullptr;

    GpuMachine() {
        auto g = std::make_unique<fake::Graphics>();
        graphics = g.get();
        state.graphics = std::move(g);
    }
    // Kept apart from the constructor so that a test can run the merge with no counters open at
    // all.
    void open_counters() { state.pdh = open_gpu_counters(*state.graphics); }
};

TEST(GpuMerge, SoftwareAdaptersAreLeftOut) {
    GpuMachine m;
    auto software = fake::adapter("Microsoft Basic Render Driver", 0x1414, 5);
    // This adapter has the same vendor number as an NVIDIA card, so its flag alone must exclude
    // it. The empty entry in the listing stands for an adapter without a description and is
    // skipped without ending the walk.
    auto flagged = fake::adapter("Remote", 0x10DE, 6);
    flagged.flags = 2;
    m.graphics->listing = std::vector<std::optional<platform::AdapterDescription>>{software, std::nullopt, flagged};
    EXPECT_TRUE(collect_gpus(m.state).empty());
    m.graphics->listing = std::nullopt;  // no factory
    EXPECT_TRUE(collect_gpus(m.state).empty());
}

TEST(GpuMerge, CountersFillWhatTheVendorLeft) {
    GpuMachine m;
    // The last two numbers are the dedicated size and the budget, and the larger one becomes the
    // total: 12 GiB for the first, 2 GiB for the second. When both are zero the total stays empty,
    // not 0.
    m.graphics->listing = std::vector<std::optional<platform::AdapterDescription>>{
        fake::adapter("NVIDIA GeForce RTX 3060", 0x10DE, kLuidA, 12ULL << 30, 11ULL << 30),
        fake::adapter("Some Vendor", 0x1234, kLuidB, 0, 2ULL << 30),
        fake::adapter("Intel(R) Arc(TM)", 0x8086, 0x77, 0, 0),
    };
    // Just the first adapter has an engine instance, and the third has no instance of either kind,
    // so it gets no PDH tag. No NVML session is open, which is why the NVIDIA card falls back to
    // the counters.
    m.graphics->counters->arrays[kEngineCounter] = fake::pdh_answers({item(engine_name(kLuidA, 1, "0"), 42)});
    m.graphics->counters->arrays[kDedicatedCounter] =
        fake::pdh_answers({item(memory_name(kLuidA), 0, 4096), item(memory_name(kLuidB), 0, 512)});
    m.open_counters();
    const auto gpus = collect_gpus(m.state);
    ASSERT_EQ(gpus.size(), 3u);
    EXPECT_EQ(gpus[0].vendor, "NVIDIA");
    EXPECT_EQ(gpus[0].source, "DXGI+PDH");
    EXPECT_EQ(gpus[0].usage_percent, 42.0);
    EXPECT_EQ(gpus[0].mem_used_bytes, 4096u);
    EXPECT_EQ(gpus[0].mem_total_bytes, 12ULL << 30);
    EXPECT_FALSE(gpus[0].temp_c.has_value());
    // Memory instances without an engine instance still count as load 0.
    EXPECT_EQ(gpus[1].vendor, "Unknown");
    EXPECT_EQ(gpus[1].usage_percent, 0.0);
    EXPECT_EQ(gpus[1].source, "DXGI+PDH");
    EXPECT_EQ(gpus[1].mem_total_bytes, 2ULL << 30);  // the budget, larger than the dedicated size
    EXPECT_EQ(gpus[2].source, "DXGI");
    EXPECT_FALSE(gpus[2].mem_total_bytes.has_value());
    EXPECT_EQ(gpus[2].name, "Intel(R) Arc(TM)");
}

TEST(GpuMerge, NvmlDevicesServeAdaptersInOrder) {
    od::platform::FakeNvml nvml;
    nvml.devices.resize(2);
    nvml.devices[0].temperature = 50;
    nvml.devices[1].temperature = 60;
    nvml.devices[1].name = "NVIDIA GeForce RTX 4090";
    // The fields are total, free and used, in that order, so the expected used size is the last
    // one, 2 GiB.
    nvml.devices[0].memory = {8ULL << 30, 6ULL << 30, 2ULL << 30};
    GpuMachine m;
    m.state.nvml = open_nvml(nvml);
    ASSERT_NE(m.state.nvml, nullptr);
    // Lists two NVIDIA adapters of 1 GiB with the given names and runs the merge. The small size
    // makes it visible when the NVML total of 8 GiB takes its place.
    const auto twice = [&](std::string_view a, std::string_view b) {
        m.graphics->listing = std::vector<std::optional<platform::AdapterDescription>>{
            fake::adapter(a, 0x10DE, 1, 1ULL << 30), fake::adapter(b, 0x10DE, 2, 1ULL << 30)};
        return collect_gpus(m.state);
    };
    auto gpus = twice("Other A", "Other B");  // no name matches: the list in order
    ASSERT_EQ(gpus.size(), 2u);
    EXPECT_EQ(gpus[0].temp_c, 50.0);
    EXPECT_EQ(gpus[1].temp_c, 60.0);
    EXPECT_EQ(gpus[0].source, "NVML");
    EXPECT_EQ(gpus[0].mem_total_bytes, 8ULL << 30);  // NVML replaces the adapter list's size
    EXPECT_EQ(gpus[0].mem_used_bytes, 2ULL << 30);
    gpus = twice("Other A", "NVIDIA GeForce RTX 4090");  // the name match is taken first
    EXPECT_EQ(gpus[0].temp_c, 50.0);
    EXPECT_EQ(gpus[1].temp_c, 60.0);
    // The first adapter takes the second device by name, and the other adapter gets the device
    // that is left. A device is handed out once per sample; pairing by position alone would give
    // 50 and 60 here instead of 60 and 50.
    gpus = twice("NVIDIA GeForce RTX 4090", "Other");
    EXPECT_EQ(gpus[0].temp_c, 60.0);
    EXPECT_EQ(gpus[1].temp_c, 50.0);

    // An empty list is not the end: the merge then builds its records from the NVML devices
    // themselves, with vendor, name and memory size taken from there.
    m.graphics->listing = std::vector<std::optional<platform::AdapterDescription>>{};
    gpus = collect_gpus(m.state);  // nothing listed: the NVML devices in index order
    ASSERT_EQ(gpus.size(), 2u);
    EXPECT_EQ(gpus[0].vendor, "NVIDIA");
    EXPECT_EQ(gpus[0].source, "NVML");
    EXPECT_EQ(gpus[1].name, "NVIDIA GeForce RTX 4090");
    EXPECT_EQ(gpus[0].mem_total_bytes, 8ULL << 30);
}

TEST(GpuNvml, FansAndMemoryTemperature) {
    od::platform::FakeNvml nvml;
    nvml.devices.resize(1);
    nvml.devices[0].fan_percent = 40;
    nvml.devices[0].fan_rpm = 1400;
    nvml.devices[0].power_mw = 150500;
    nvml.devices[0].power_limit_mw = 200000;
    auto session = open_nvml(nvml);
    ASSERT_NE(session, nullptr);
    // Lists the devices afresh for each read, because reading removes the device it used from the
    // list. The empty name matches nothing, so the first remaining device is taken.
    const auto read = [&] {
        TGpu gpu;
        auto devices = list_nvml_devices(session.get());
        read_nvml_device(session.get(), gpu, "", devices);
        EXPECT_TRUE(devices.empty());
        return gpu;
    };
    // A reference into the fake, so each change below is seen by the next read through the open
    // session.
    auto& field = nvml.devices[0].memory_temperature;
    // Type 1 is an unsigned integer and type 0 a double; another type such as 7 gives no reading.
    // Accepted values lie above 0 and below 130: 129 passes, 0 and 130 do not. The 64.5 case shows
    // that a double keeps its fraction.
    struct Case {
        unsigned type;
        double value;
        std::optional<double> expected;
    } cases[] = {{1, 0, std::nullopt}, {1, 130, std::nullopt}, {1, 129, 129.0}, {0, 64.5, 64.5}, {7, 70, std::nullopt}};
    for (const auto& c : cases) {
        field.value_type = c.type;
        // The value is a union, so the member written must be the one the type names.
        if (c.type == 0)
            field.value.d = c.value;
        else
            field.value.ui = static_cast<unsigned>(c.value);
        EXPECT_EQ(read().vram_temp_c, c.expected) << c.value;
    }
    TGpu gpu = read();
    EXPECT_EQ(gpu.fan_percent, 40u);
    EXPECT_EQ(gpu.fan_rpm, 1400u);
    // NVML gives milliwatts and the record holds watts: 150500 / 1000 is 150.5.
    EXPECT_DOUBLE_EQ(*gpu.power_w, 150.5);
    EXPECT_DOUBLE_EQ(*gpu.power_limit_w, 200.0);
    EXPECT_FALSE(gpu.hotspot_c.has_value());

    // Without a fan count neither the percentage nor the speed is read, but one failing call must
    // not cost the other readings, so power is still there.
    nvml.failing["nvmlDeviceGetNumFans"] = od::platform::nvml::kNotSupported;
    gpu = read();
    EXPECT_FALSE(gpu.fan_percent.has_value());
    EXPECT_FALSE(gpu.fan_rpm.has_value());
    EXPECT_TRUE(gpu.power_w.has_value());

    nvml.failing["nvmlDeviceGetHandleByIndex_v2"] = od::platform::nvml::kGpuIsLost;
    gpu.source = "DXGI";
    std::vector<NvmlDeviceEntry> devices{{0, "x"}};
    read_nvml_device(session.get(), gpu, "x", devices);
    EXPECT_EQ(gpu.source, "DXGI");  // the handle failed: the adapter keeps its tag
}

#ifdef OD_NVML_STUB_PATH
// Goes through the real loader with a stub library whose path the build supplies. Unlike the tests
// on the fake, this covers loading a file and finding its functions.
TEST(GpuNvml, ALoadedLibraryIsRead) {
    auto loader = od::platform::nvml_loader_at({OD_NVML_STUB_PATH});
    NvmlContext nvml = open_nvml(*loader);
    ASSERT_NE(nvml, nullptr);
    auto devices = list_nvml_devices(nvml.get());
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "NVIDIA GeForce RTX 4070");
    TGpu gpu;
    read_nvml_device(nvml.get(), gpu, devices[0].name, devices);
    EXPECT_EQ(gpu.source, "NVML");
    EXPECT_EQ(gpu.temp_c, 61.0);
    EXPECT_EQ(gpu.mem_used_bytes, 4ULL << 30);
    EXPECT_EQ(gpu.mem_total_bytes, 12ULL << 30);
    EXPECT_EQ(gpu.fan_rpm, 1480u);
    EXPECT_EQ(gpu.vram_temp_c, 72.0);
    close_nvml(nvml);
}
#endif

// Builds a loader that knows just the fakes it is given; a null pointer means that library is not
// installed. The lambda keeps the plain pointers, so the fakes and `asked` must outlive the loader
// and whatever was opened through it.
platform::LibraryLoader loader_for(fake::Adl* adl, fake::Igcl* igcl, std::vector<std::string>* asked = nullptr) {
    platform::LibraryLoader l;
    l.system_only = [=](std::u16string_view name) -> std::unique_ptr<platform::Library> {
        if (asked) asked->push_back("system " + text::utf16_to_utf8_lossy(name));
        if (adl && name == u"atiadlxx.dll") return adl->library();
        if (igcl && name == u"ControlLib.dll") return igcl->library();
        return nullptr;
    };
    return l;
}

TEST(GpuAdl, OpeningKeepsOneAdapterPerBusAndDevice) {
    fake::Adl adl;
    // The vendor number is read after a case-sensitive "PCI_VEN_" and compared as a number:
    // "1002x" and "01002" both count, while the lower-case entry does not. Record 4 repeats bus
    // 10, device 0 and is dropped, which leaves 3, 6 and 7.
    adl.adapter_records = {
        fake::adl_adapter_record("PCI_VEN_10DE&DEV_2684", 0, 1, 0),
        fake::adl_adapter_record("PCI_VEN_1002&DEV_73BF&SUBSYS", 3, 10, 0),
        fake::adl_adapter_record("PCI_VEN_1002&DEV_73BF&SUBSYS", 4, 10, 0),  // the same card again
        fake::adl_adapter_record("pci_ven_1002", 5, 11, 0),
        fake::adl_adapter_record("PCI_VEN_1002x", 6, 12, 0),
        fake::adl_adapter_record("PCI_VEN_01002", 7, 13, 0),
    };
    std::vector<std::string> asked;
    auto context = open_adl(loader_for(&adl, nullptr, &asked));
    ASSERT_TRUE(context.has_value());
    // The driver's folder, never kelvix's own, which may be one the user can change.
    EXPECT_EQ(asked, (std::vector<std::string>{"system atiadlxx.dll"}));
    ASSERT_EQ(context->adapters.size(), 3u);
    EXPECT_EQ(context->adapters[0].adapter_index, 3);
    EXPECT_EQ(context->adapters[1].adapter_index, 6);
    EXPECT_EQ(context->adapters[2].adapter_index, 7);
    EXPECT_EQ(adl.calls.front(), "create 1");
    // The buffer must hold one 1572-byte record per adapter reported, six here, and not only those
    // kept later.
    EXPECT_EQ(adl.calls[2], "info " + std::to_string(6 * 1572));
    close_adl(context);
    EXPECT_EQ(adl.calls.back(), "destroy");
    EXPECT_EQ(adl.unloads, 1);

    adl.calls.clear();
    // The library works but has no AMD adapter. The context already created must be destroyed and
    // the library released before the opening reports failure.
    adl.adapter_records = {fake::adl_adapter_record("PCI_VEN_8086", 0, 0, 2)};
    EXPECT_FALSE(open_adl(loader_for(&adl, nullptr)).has_value());
    EXPECT_EQ(adl.calls.back(), "destroy");
    EXPECT_EQ(adl.unloads, 2);

    // The functions are looked up before the first call, so a missing one means that nothing is
    // created and nothing needs destroying. The library is still released, which brings the count
    // to 3.
    adl.missing = {"ADL2_New_QueryPMLogData_Get"};
    adl.calls.clear();
    EXPECT_FALSE(open_adl(loader_for(&adl, nullptr)).has_value());
    EXPECT_TRUE(adl.calls.empty());
    EXPECT_EQ(adl.unloads, 3);
}

TEST(GpuAdl, PerformanceLogSlots) {
    struct Case {
        // Each entry is a slot number, whether the slot is supported, and its value. Temperatures
        // of -54 and 255 pass, -55 and 256 do not. For power, a supported slot 73 decides alone:
        // its 2500 is refused and slot 23 is not tried. When slot 73 is unsupported, slot 23 with
        // 150 is used ahead of slot 30 with 90.
        std::vector<std::tuple<std::size_t, bool, std::int32_t>> slots;
        std::function<void(const TGpu&)> check;
    } cases[] = {
        {{{8, true, -55}, {27, true, 256}, {9, true, -54}},
         [](const TGpu& g) {
             EXPECT_FALSE(g.temp_c);
             EXPECT_FALSE(g.hotspot_c);
             EXPECT_EQ(g.vram_temp_c, -54.0);
         }},
        {{{8, true, 255}, {8 + 0, true, 255}}, [](const TGpu& g) { EXPECT_EQ(g.temp_c, 255.0); }},
        {{{73, true, 2500}, {23, true, 150}}, [](const TGpu& g) { EXPECT_FALSE(g.power_w); }},
        {{{73, false, 10}, {23, true, 150}, {30, true, 90}}, [](const TGpu& g) { EXPECT_EQ(g.power_w, 150.0); }},
        {{{1, true, -3}, {2, true, 1000}, {19, true, 101}, {15, true, 55}, {14, true, -1}},
         [](const TGpu& g) {
             // Bad values are handled differently by field: a negative clock becomes 0, whereas a
             // load of 101 and a fan speed of -1 leave their fields empty.
             EXPECT_EQ(g.core_clock_mhz, 0u);
             EXPECT_EQ(g.mem_clock_mhz, 1000u);
             EXPECT_FALSE(g.usage_percent);
             EXPECT_EQ(g.fan_percent, 55u);
             EXPECT_FALSE(g.fan_rpm);
         }},
    };
    for (const auto& c : cases) {
        Bytes log(kAdlPmLogSize, 0);
        for (const auto& [n, supported, value] : c.slots) fake::set_pm_slot(log, n, supported, value);
        TGpu gpu;
        apply_pm_log(log, gpu);
        c.check(gpu);
    }
}

// Pins that both records come from adapter index 9, the first one kept at opening, and that index
// 12 is never asked. The two Radeon cards therefore show the same 65 degrees.
TEST(GpuAdl, EveryAmdAdapterReadsTheFirstAdlAdapter) {
    fake::Adl adl;
    adl.adapter_records = {fake::adl_adapter_record("PCI_VEN_1002", 9, 3, 0),
                           fake::adl_adapter_record("PCI_VEN_1002", 12, 4, 0)};
    fake::set_pm_slot(adl.pm_log, 8, true, 65);
    GpuMachine m;
    m.state.adl = open_adl(loader_for(&adl, nullptr));
    m.graphics->listing = std::vector<std::optional<platform::AdapterDescription>>{
        fake::adapter("Radeon A", 0x1002, kLuidA), fake::adapter("Radeon B", 0x1002, kLuidB)};
    m.graphics->counters->arrays[kEngineCounter] = fake::pdh_answers({});
    // Only the first adapter has a counter instance, so the second must keep its plain ADL tag and
    // have no used memory.
    m.graphics->counters->arrays[kDedicatedCounter] = fake::pdh_answers({item(memory_name(kLuidA), 0, 777)});
    m.open_counters();
    const auto gpus = collect_gpus(m.state);
    ASSERT_EQ(gpus.size(), 2u);
    EXPECT_EQ(gpus[0].source, "ADL+PDH");  // load from the counters too: ADL gave none
    EXPECT_EQ(gpus[0].mem_used_bytes, 777u);
    EXPECT_EQ(gpus[1].source, "ADL");
    EXPECT_FALSE(gpus[1].mem_used_bytes.has_value());
    EXPECT_EQ(gpus[1].temp_c, 65.0);
    EXPECT_EQ(adl.logged_adapters, (std::vector<int>{9, 9}));
    close_adl(m.state.adl);
}

// Builds one telemetry block; `set_telemetry_item` takes the byte offset, the value type and the
// value. Time, energy and activity are running totals, so tests must pass blocks in sequence to
// get power or load. Clock and fan are the same in each block.
Bytes telemetry(double seconds, double card_joules, double activity, double temperature = 60) {
    Bytes block(kIgclTelemetrySize, 0);
    fake::set_telemetry_item(block, 8, 9, seconds);
    fake::set_telemetry_item(block, 384, 9, card_joules);
    fake::set_telemetry_item(block, 128, 9, activity);
    fake::set_telemetry_item(block, 104, 8, temperature);
    fake::set_telemetry_item(block, 80, 5, 2250);
    fake::set_telemetry_item(block, 736, 7, 1300);  // fan 2; fans 0 and 1 unsupported
    return block;
}

TEST(GpuIntel, VersionFallbackAndTheSystemFolder) {
    fake::Igcl igcl;
    // The first version offered is refused and the second accepted, so the library is initialised
    // twice, with 0x00010001 and then 0x00010000.
    igcl.init_results = {kIgclUnsupportedVersion, 0};
    igcl.device_count = 2;
    std::vector<std::string> asked;
    auto context = open_igcl(loader_for(nullptr, &igcl, &asked));
    ASSERT_TRUE(context.has_value());
    EXPECT_EQ(asked, (std::vector<std::string>{"system ControlLib.dll"}));  // never by name elsewhere
    EXPECT_EQ(igcl.init_versions, (std::vector<std::uint32_t>{0x00010001, 0x00010000}));
    EXPECT_EQ(context->devices.size(), 2u);
    close_igcl(context);
    EXPECT_EQ(igcl.calls.back(), "close");
    EXPECT_EQ(igcl.unloads, 1);

    // With nothing but refusals the opening gives up after its fallback.
    igcl.init_results = {kIgclUnsupportedVersion};
    EXPECT_FALSE(open_igcl(loader_for(nullptr, &igcl)).has_value());
    igcl.init_results = {0};
    // Initialisation succeeds but no device is listed. The session must then be closed, since no
    // context is returned through which the caller could do it.
    igcl.device_count = 0;
    igcl.calls.clear();
    EXPECT_FALSE(open_igcl(loader_for(nullptr, &igcl)).has_value());
    EXPECT_EQ(igcl.calls.back(), "close");
    igcl.device_count = 1;
    // A library that could not be closed later is refused at the start.
    igcl.missing = {"ctlClose"};
    EXPECT_FALSE(open_igcl(loader_for(nullptr, &igcl)).has_value());
}

TEST(GpuIntel, PowerAndLoadFromTheSecondReading) {
    fake::Igcl igcl;
    igcl.device_count = 2;
    // Between the first two blocks 1 second passes, energy grows by 5015 - 5000 = 15 J and
    // activity by 0.25 s, which gives 15 W and 25% load. The third block repeats the time 101,
    // where a division would be by zero.
    igcl.telemetry = {telemetry(100, 5000, 10), telemetry(101, 5015, 10.25), telemetry(101, 5100, 11)};
    GpuMachine m;
    m.state.igcl = open_igcl(loader_for(nullptr, &igcl));
    ASSERT_TRUE(m.state.igcl.has_value());

    // The first reading has nothing to compare with, so it gives the direct values and stores its
    // totals for the next one.
    TGpu first;
    read_igcl_device(&*m.state.igcl, 0, first);
    EXPECT_EQ(first.source, "IGCL");
    EXPECT_EQ(first.temp_c, 60.0);
    EXPECT_EQ(first.core_clock_mhz, 2250u);
    EXPECT_EQ(first.fan_rpm, 1300u);
    EXPECT_FALSE(first.power_w.has_value());
    EXPECT_FALSE(first.usage_percent.has_value());

    TGpu second;
    read_igcl_device(&*m.state.igcl, 0, second);
    EXPECT_DOUBLE_EQ(*second.power_w, 15.0);
    EXPECT_DOUBLE_EQ(*second.usage_percent, 25.0);

    TGpu stalled;  // the time stamp did not move: nothing measured, the new readings kept
    read_igcl_device(&*m.state.igcl, 0, stalled);
    EXPECT_FALSE(stalled.power_w.has_value());
    EXPECT_DOUBLE_EQ(m.state.igcl->previous[0].card_energy_j, 5100);

    // Two devices exist, so index 2 is past the end. The record must stay untouched, without even
    // a source tag.
    TGpu beyond;
    read_igcl_device(&*m.state.igcl, 2, beyond);
    EXPECT_EQ(beyond.source, "");

    // The second Intel adapter in the list reads the second device.
    igcl.calls.clear();
    // The NVIDIA adapter in between shows that the index counts Intel adapters alone. By list
    // position "Intel B" would ask for device 2, which does not exist.
    m.graphics->listing = std::vector<std::optional<platform::AdapterDescription>>{
        fake::adapter("Intel A", 0x8086, 1), fake::adapter("NVIDIA", 0x10DE, 2), fake::adapter("Intel B", 0x8086, 3)};
    (void)collect_gpus(m.state);
    EXPECT_EQ(igcl.calls, (std::vector<std::string>{"telemetry 0", "telemetry 1"}));
    close_igcl(m.state.igcl);
}

TEST(GpuIntel, TelemetryItems) {
    Bytes block(kIgclTelemetrySize, 0);
    // The type decides how the stored bytes are read, so an item with an unknown type gives no
    // value even though it is marked as supported.
    fake::set_telemetry_item(block, 104, 10, 50);  // not a number type
    EXPECT_FALSE(telemetry_item(block, 104).has_value());
    fake::set_telemetry_item(block, 104, 4, -20);
    EXPECT_EQ(telemetry_item(block, 104), -20.0);
    block[104] = 0;  // not supported
    EXPECT_FALSE(telemetry_item(block, 104).has_value());
    IgclPrevSample previous;
    TGpu gpu;
    // Setting the item again also marks it as supported, so it is the value -55 that is refused
    // here. 255.5 is still below the limit of 256.
    fake::set_telemetry_item(block, 104, 9, -55);
    fake::set_telemetry_item(block, 352, 9, 255.5);
    // A clock too large for 32 bits is held at 4294967295 instead of wrapping round to an
    // unrelated smaller number.
    fake::set_telemetry_item(block, 80, 9, 1e12);
    apply_telemetry(block, previous, gpu);
    EXPECT_FALSE(gpu.temp_c.has_value());
    EXPECT_EQ(gpu.vram_temp_c, 255.5);
    EXPECT_EQ(gpu.core_clock_mhz, 4294967295u);
    EXPECT_FALSE(previous.valid);  // no time stamp: nothing kept
}

// Runs the whole life of a monitor: start, one sample, shutdown. The fakes are declared before the
// platform and the state, so they are still alive when those release their libraries.
TEST(GpuStartUp, BackEndsOpenOnceAndCloseAtTheEnd) {
    od::platform::FakeNvml nvml;
    nvml.devices.resize(1);
    fake::Adl adl;
    adl.adapter_records = {fake::adl_adapter_record("PCI_VEN_1002", 0, 1, 0)};
    fake::Igcl igcl;
    Platform platform;
    platform.firmware_tables = std::make_unique<fake::FirmwareTables>();
    platform.system_info = std::make_unique<fake::SystemInfo>();
    platform.process_token = std::make_unique<fake::ProcessToken>();
    platform.clock = std::make_unique<fake::Clock>();
    platform.register_access = std::make_unique<fake::RegisterAccess>();
    auto graphics = std::make_unique<fake::Graphics>();
    // Keeps a share of the counter script, because the graphics object is moved into the platform
    // below.
    auto counters = graphics->counters;
    graphics->listing = std::vector<std::optional<platform::AdapterDescription>>{
        fake::adapter("NVIDIA GeForce RTX 4070", 0x10DE, 1), fake::adapter("Radeon", 0x1002, 2),
        fake::adapter("Arc", 0x8086, 3)};
    platform.graphics = std::move(graphics);
    // The fake lives on the stack, so the shared pointer gets a deleter that does nothing.
    platform.nvml_loader = std::shared_ptr<od::platform::NvmlLoader>(&nvml, [](auto*) {});
    platform.libraries = loader_for(&adl, &igcl);

    MonitorState state = start_monitor(platform);
    // Starting already makes the first collection, before a sample is asked for.
    EXPECT_EQ(counters->collections, 1);
    const SensorSnapshot snapshot = collect_sample(state);
    EXPECT_TRUE(snapshot.backends.nvml_active);
    ASSERT_EQ(snapshot.gpus.size(), 3u);
    EXPECT_EQ(snapshot.gpus[0].source, "NVML");
    EXPECT_EQ(snapshot.gpus[1].source, "ADL");
    EXPECT_EQ(snapshot.gpus[2].source, "IGCL");
    // The sample uses the session opened at the start. Loading the library again for each sample
    // would raise this count.
    EXPECT_EQ(nvml.libraries_loaded(), 1);

    // Each back end must end with its own closing call before its library is released. The checks
    // on the last recorded call would fail if something still used a library after that.
    shutdown_monitor(state);
    EXPECT_EQ(nvml.calls().back(), "nvmlShutdown");
    EXPECT_EQ(nvml.libraries_released(), 1);
    EXPECT_TRUE(counters->closed);
    EXPECT_EQ(adl.calls.back(), "destroy");
    EXPECT_EQ(adl.unloads, 1);
    EXPECT_EQ(igcl.calls.back(), "close");
    EXPECT_EQ(igcl.unloads, 1);
}

// Neither graphics nor a library loader is set, and NVML reports no library. Starting, sampling
// and shutting down must all work with these members empty, and the lists simply stay empty.
TEST(GpuStartUp, NoLibrariesNoCounters) {
    Platform platform;
    platform.firmware_tables = std::make_unique<fake::FirmwareTables>();
    platform.system_info = std::make_unique<fake::SystemInfo>();
    platform.process_token = std::make_unique<fake::ProcessToken>();
    platform.clock = std::make_unique<fake::Clock>();
    platform.register_access = std::make_unique<fake::RegisterAccess>();
    od::platform::FakeNvml nvml;
    nvml.library_present = false;
    platform.nvml_loader = std::shared_ptr<od::platform::NvmlLoader>(&nvml, [](auto*) {});
    MonitorState state = start_monitor(platform);
    const SensorSnapshot snapshot = collect_sample(state);
    EXPECT_FALSE(snapshot.backends.nvml_active);
    EXPECT_TRUE(snapshot.gpus.empty());
    EXPECT_TRUE(snapshot.disks.empty());
    shutdown_monitor(state);
}

// The size arrives as a signed number, so zero and negative values must give null and not become a
// huge unsigned request. The block is released with `std::free`, so it has to come from the
// matching C allocator and not from `new`.
TEST(GpuAdl, AllocationCallback) {
    EXPECT_EQ(adl_alloc(0), nullptr);
    EXPECT_EQ(adl_alloc(-4), nullptr);
    void* block = adl_alloc(16);
    EXPECT_NE(block, nullptr);
    std::free(block);
}

}  // namespace
}  // namespace od::kelvix
