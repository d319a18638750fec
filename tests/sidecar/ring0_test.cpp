// The register-access library on the simulated register bus: back-end selection and its texts,
// PawnIO modules from a real folder, bus locks, every hardware write, processor and Super I/O
// readings, and whole samples through the sampler.
#include "sidecar/ring0/ring0.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "base/text.h"
#include "platform/admin_folder.h"
#include "sidecar/platform/fake/fakes.h"
#include "sidecar/platform/fake/ring0_bus.h"
#include "sidecar/src/monitor.h"
#include "sidecar/src/sampler.h"

namespace od::kelvix {
namespace {

namespace fs = std::filesystem;
using fake::BusWrite;
using fake::MutexMode;
using fake::SimChip;
using Kind = BusWrite::Kind;

constexpr const char* kPawnioKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\PawnIO";

// An ITE chip with six usable readings: three temperatures, one fan and two voltages. The fan
// count is split over two registers, high byte 0x02 and low byte 0xA3, giving 675, and the speed
// is 1350000 / (2 * 675) = 1000 rpm. A voltage step is 0.012 V, so 100 is 1.2 V; the +12V input is
// scaled by 6, so 170 * 0.012 * 6 = 12.24 V.
SimChip ite_chip(std::uint16_t port = 0x2E) {
    SimChip c;
    c.family = SimChip::Family::ite;
    c.port = port;
    c.id = 0x8686;
    c.base_register = 0x0A45;
    c.monitor = {{0x29, 40},   {0x2A, 50},   {0x2B, 60},  // temperatures
                 {0x0D, 0xA3}, {0x18, 0x02},              // CPU_FAN count 675: 1000 rpm
                 {0x20, 100},  {0x22, 170}};              // VCore 1.2 V, +12V 12.24 V
    return c;
}

// A Nuvoton chip whose registers are numbered with the bank in the high byte, so 0x804F is
// register 0x4F of bank 0x80. The high bit of 0x074 adds half a degree to the 40 in 0x073. A fan
// count has 13 bits, the high byte shifted by 5: 42 * 32 + 6 = 1350, and 1350000 / 1350 = 1000
// rpm. VCore steps are 0.008 V, so 150 is 1.2 V.
SimChip nuvoton_chip(std::uint16_t port = 0x2E) {
    SimChip c;
    c.family = SimChip::Family::nuvoton;
    c.port = port;
    c.id = 0xD428;
    c.base_register = 0x0295;
    c.options = 0x10;                             // the monitor window is closed until the probe opens it
    c.monitor = {{0x804F, 0x5C}, {0x004F, 0xA3},  // vendor 0x5CA3
                 {0x073, 0x28},  {0x074, 0x80},   // CPU (PECI) 40.5
                 {0x075, 0x80},                   // CPUTIN -128: dropped
                 {0x077, 0x1E},  {0x078, 0x00},   // System 30
                 {0x4B0, 42},    {0x4B1, 6},      // CPU_FAN count 1350: 1000 rpm
                 {0x480, 150}};                   // VCore 1.2 V
    return c;
}

// A Fintek chip with one temperature and one fan. The fan count has its high byte first, 0x05DC =
// 1500, and the speed is 1500000 / 1500 = 1000 rpm.
SimChip fintek_chip(std::uint16_t port = 0x2E) {
    SimChip c;
    c.family = SimChip::Family::fintek;
    c.port = port;
    c.id = 0x0541;
    c.base_register = 0x0A05;
    c.monitor = {{0x72, 35}, {0xA0, 0x05}, {0xA1, 0xDC}};  // Temp1 35, FAN1 count 1500: 1000 rpm
    return c;
}

// The library fills the caller's array and returns how many entries it wrote; the vector is then
// cut to that count, so its size is the number of readings. A small capacity shows how the list is
// truncated.
std::vector<ring0::SuperIoReading> sensors(int capacity = 64) {
    std::vector<ring0::SuperIoReading> out(static_cast<std::size_t>(capacity));
    const int n = ring0::read_superio_sensors(out.data(), capacity);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Drops the kind and the order of the readings. Two readings with the same name would fall
// together and the later one would win, so a size check on the map counts distinct names.
std::map<std::string, double> by_name(const std::vector<ring0::SuperIoReading>& readings) {
    std::map<std::string, double> m;
    for (const auto& r : readings) m[r.name] = r.value;
    return m;
}

// Fixture for the library on a simulated machine. A test describes the hardware in bus, calls
// start() and then ring0_init(), and afterwards inspects what the bus recorded. The members are
// public because case tables hold lambdas that take a Ring0&; from a TEST_F body, which belongs to
// a derived class, protected members could not be reached through such a reference.
class Ring0 : public ::testing::Test {
public:
    std::shared_ptr<fake::Ring0Bus> bus = std::make_shared<fake::Ring0Bus>();
    fs::path folder;

    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array. The
    // folder is a real one because the module files are read from disk.
    void SetUp() override {
        char pattern[] = "/tmp/ring0-test-XXXXXX";
        folder = ::mkdtemp(pattern);
        bus->program_folder = folder;
    }
    // The library keeps the installed machine beyond the test, so it is taken away before the
    // folder disappears. The error_code overload keeps a failed removal from throwing during
    // teardown.
    void TearDown() override {
        ring0::install_machine(nullptr);
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // Installs the machine but does not initialise the library. The machine shares the bus with
    // the test, so register values and lock modes changed after this call show up in the next
    // reading.
    void start() { ring0::install_machine(fake::make_ring0_machine(bus)); }
    // A new machine for the next case, after the library let go of the last one.
    void reset_bus() {
        ring0::install_machine(nullptr);
        *bus = fake::Ring0Bus{};
        // The assignment above overwrites the shared object in place and with it every setting, so
        // the program folder has to be set again. Module files on disk are not touched and survive
        // into the next case.
        bus->program_folder = folder;
    }

    // Writes one module file, replacing an earlier one of the same name. The temporary stream is
    // closed at the end of the statement, so the content is on disk before the library looks for
    // it.
    void module(const std::string& name, const std::string& bytes) {
        fs::create_directories(folder / "pawnio_modules");
        std::ofstream(folder / "pawnio_modules" / name, std::ios::binary) << bytes;
    }
    // PawnIO by name with both modules.
    void pawnio() {
        // Processor modules for both vendors are laid out, and the library picks the one that fits
        // the CPUID vendor. With the LPC module that makes two driver handles, the number the
        // handle checks count on.
        bus->pawnio_beside_program = true;
        module("AMDFamily17.bin", "AMDFamily17 module");
        module("IntelMSR.bin", "IntelMSR module");
        module("LpcIO.bin", "LpcIO module");
    }
    // The signature decodes to family 6, model 0x9E. Each simulated processor gets its own, still
    // empty, register map, so a test may index msrs just up to processors - 1.
    void intel(std::uint32_t processors = 4) {
        bus->vendor = "GenuineIntel";
        bus->leaf1_eax = 0x000906EA;
        bus->processors = processors;
        bus->msrs.assign(processors, {});
    }
    // Returning a std::string makes EXPECT_EQ compare the text; two const char pointers would be
    // compared by address.
    std::string status() const { return ring0::ring0_status(); }

    std::vector<BusWrite> writes_of(Kind kind) const {
        std::vector<BusWrite> out;
        for (const auto& w : bus->journal) {
            if (w.kind == kind) out.push_back(w);
        }
        return out;
    }
};

// Builds the expected journal for a run of port writes. Order counts, because vectors of BusWrite
// are compared element by element; the last member, the name of a driver call, stays empty for
// port writes.
std::vector<BusWrite> ports(std::initializer_list<std::pair<std::uint16_t, std::uint8_t>> list) {
    std::vector<BusWrite> out;
    for (const auto& [port, value] : list) out.push_back({Kind::port, port, value, {}});
    return out;
}

// Every write the library may make, and no other: configuration keys, register selections and
// the logical device, Nuvoton's option bit, the exit sequences, monitor indexes and banks,
// PawnIO's slot selection and bar search, and the SMN index.
void expect_only_allowed_writes(const fake::Ring0Bus& bus) {
    // Configuration registers that may be selected through the index ports 0x2E and 0x4E.
    // Selecting one of them changes no setting; what may then be written to the data port is
    // judged separately below.
    const std::set<std::uint8_t> selections = {0x07, 0x20, 0x21, 0x23, 0x24, 0x28, 0x60, 0x61};
    std::set<std::uint16_t> bases;
    // A monitor's index port is its base + 5 and its data port base + 6. The bases come from the
    // simulated chips, so a write near some other base falls through to the last branch and fails.
    for (const auto& chip : bus.chips) bases.insert(chip.monitor_base());
    // A data write says nothing about its target by itself. These two remember the last register
    // selected, in the monitor and in the configuration space, so that the following data write
    // can be judged.
    std::uint8_t last_index = 0;
    std::uint8_t last_config_select = 0;
    for (std::size_t i = 0; i < bus.journal.size(); ++i) {
        const BusWrite& w = bus.journal[i];
        SCOPED_TRACE(i);
        switch (w.kind) {
            case Kind::port: {
                const auto port = static_cast<std::uint16_t>(w.address);
                const auto v = static_cast<std::uint8_t>(w.value);
                if (port == 0x2E || port == 0x4E) {
                    // Besides the register selections, the index port may see the entry keys 0x87,
                    // 0x01, 0x55 and 0xAA, and the exit values 0xAA and 0x02.
                    EXPECT_TRUE(v == 0x87 || v == 0x01 || v == 0x55 || v == 0xAA || v == 0x02 || selections.contains(v))
                        << std::hex << int(v);
                    if (selections.contains(v)) last_config_select = v;
                } else if (port == 0x2F || port == 0x4F) {
                    // Data writes are limited to three cases: logical device 4 or 0x0B after
                    // selecting 0x07, an option value with bit 0x10 clear after selecting 0x28,
                    // and the 0x02 that ends the ITE exit sequence.
                    const bool device = last_config_select == 0x07 && (v == 0x04 || v == 0x0B);
                    const bool options = last_config_select == 0x28 && (v & 0x10) == 0;
                    EXPECT_TRUE(device || options || v == 0x02) << std::hex << int(v);
                } else if (bases.contains(static_cast<std::uint16_t>(port - 5))) {
                    last_index = v;
                } else {
                    // The sole monitor register that may be written is the bank selector 0x4E. A
                    // write after any other index, such as a fan control register, fails here.
                    const bool bank = bases.contains(static_cast<std::uint16_t>(port - 6)) && last_index == 0x4E;
                    EXPECT_TRUE(bank) << "write to port " << std::hex << port;
                }
                break;
            }
            case Kind::pci_config: EXPECT_EQ(w.address, 0x60u); break;  // 0:0.0, register 0x60
            // In the memory-mapped configuration window, bus 0, device 0, function 0 starts at the
            // base itself, so the register number is the whole offset.
            case Kind::physical: EXPECT_EQ(w.address, bus.mcfg_base + 0x60); break;
            case Kind::pawnio_call:
                EXPECT_TRUE(w.call == "ioctl_select_slot" || w.call == "ioctl_find_bars") << w.call;
                break;
        }
    }
    // The names are the exports the library looked up. "rmsr" occurs in "Wrmsr" but not in
    // "Rdmsr", so reading model-specific registers stays allowed while even asking for the write
    // function fails.
    for (const auto& name : bus.lookups) EXPECT_EQ(name.find("rmsr"), std::string::npos) << name;  // no Wrmsr
    // The bus counts port accesses, and SMN index and data pairs, made without the matching lock.
    // The journal would not show these, since the values written are the same with or without a
    // lock.
    EXPECT_EQ(bus.unguarded_port_accesses, 0u);
    EXPECT_EQ(bus.unguarded_smn_pairs, 0u);
}

// ---- CPUID ---------------------------------------------------------------------------------

TEST(Ring0Cpuid, Decoding) {
    // Worked example, 0x00A20F10: the base family in bits 8 to 11 is 15, so the extended family
    // 0x0A is added, giving 0x19. The model is the extended nibble 2 followed by the base nibble
    // 1, giving 0x21. For 0x00010543 the family is 5, so the extended model 1 is ignored and the
    // model stays 4.
    struct Case {
        const char* vendor;
        std::uint32_t eax;
        bool amd, intel;
        std::uint32_t family, model;
    };
    const Case cases[] = {
        {"AuthenticAMD", 0x00A20F10, true, false, 0x19, 0x21},  // base family 15 + extended 0x0A
        {"AuthenticAMD", 0x00870F10, true, false, 0x17, 0x71},
        {"AuthenticAMD", 0x00B40F40, true, false, 0x1A, 0x44},
        {"GenuineIntel", 0x000906EA, false, true, 6, 0x9E},  // family 6 takes the extended model
        {"GenuineIntel", 0x00000F29, false, true, 15, 0x02},
        {"GenuineIntel", 0x00010543, false, true, 5, 0x04},  // family 5 does not
        {"CentaurHauls", 0x000006F2, false, false, 6, 0x0F},
    };
    for (const Case& c : cases) {
        platform::Cpuid leaf0;
        // CPUID leaf 0 returns the twelve vendor characters in the order EBX, EDX, ECX, so the
        // middle four go to EDX and not to ECX.
        std::memcpy(&leaf0.ebx, c.vendor, 4);
        std::memcpy(&leaf0.edx, c.vendor + 4, 4);
        std::memcpy(&leaf0.ecx, c.vendor + 8, 4);
        const auto id = ring0::decode_cpuid(leaf0, c.eax);
        SCOPED_TRACE(c.vendor);
        EXPECT_EQ(id.is_amd, c.amd);
        EXPECT_EQ(id.is_intel, c.intel);
        EXPECT_EQ(id.family, c.family);
        EXPECT_EQ(id.model, c.model);
    }
}

// Checks the decoder against the processor the test runs on, using the kernel's own decoding in
// /proc/cpuinfo as the reference. The real machine is opened here, but just its CPUID instruction
// is used.
TEST(Ring0Cpuid, ThisHostAgreesWithCpuinfo) {
    auto host = platform::open_ring0_machine();
    const platform::Cpuid leaf0 = host->cpuid(0);
    if (leaf0.ebx == 0) GTEST_SKIP() << "not an x86 processor";
    const auto id = ring0::decode_cpuid(leaf0, host->cpuid(1).eax);
    std::ifstream in("/proc/cpuinfo");
    std::string line, vendor;
    long family = -1, model = -1;
    // The file repeats its block for each logical processor; reading stops once the first one has
    // given all three values.
    while (std::getline(in, line) && (vendor.empty() || family < 0 || model < 0)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Keys are padded with tabs before the colon, so the padding is trimmed. Comparing the
        // whole key afterwards keeps "model name" from being taken for "model".
        const std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
        const std::string value = line.substr(line.find_first_not_of(" \t", colon + 1));
        if (key == "vendor_id") vendor = value;
        if (key == "cpu family") family = std::stol(value);
        if (key == "model") model = std::stol(value);
    }
    EXPECT_EQ(id.is_amd, vendor == "AuthenticAMD");
    EXPECT_EQ(id.is_intel, vendor == "GenuineIntel");
    EXPECT_EQ(static_cast<long>(id.family), family);
    EXPECT_EQ(static_cast<long>(id.model), model);
}

// ---- Back ends and their texts -------------------------------------------------------------

TEST_F(Ring0, NoLibraryAtAll) {
    start();
    EXPECT_EQ(ring0::ring0_init(), 0);
    EXPECT_EQ(status(), "no ring0 driver available (install PawnIO for CPU/board sensors)");
    EXPECT_STREQ(ring0::ring0_status(), ring0::kNoDriverStatus);
    EXPECT_STREQ(ring0::superio_chip_name(), "none");
    const std::u16string beside = u"path:" + folder.u16string() + u"/";
    // The full search order when nothing is found: PawnIO from its install folder, the system
    // folder and beside the program, then WinRing0 and inpoutx64, each from the system folder and
    // beside the program. Comparing the whole list also shows that no other place is tried.
    EXPECT_EQ(bus->loads, (std::vector<std::u16string>{u"path:C:\\Program Files\\PawnIO\\PawnIOLib.dll",
                                                       u"system:PawnIOLib.dll", beside + u"PawnIOLib.dll",
                                                       u"system:WinRing0x64.dll", beside + u"WinRing0x64.dll",
                                                       u"system:inpoutx64.dll", beside + u"inpoutx64.dll"}));
    double t = 0;
    // After a failed start the readers are still callable. They report failure in their own way, 0
    // for a temperature, all ones for an SMN register and an empty sensor list, and write nothing
    // to the bus.
    EXPECT_EQ(ring0::read_package_temp(&t), 0);
    EXPECT_EQ(ring0::read_smn(0x59800), 0xFFFFFFFFu);
    EXPECT_TRUE(sensors().empty());
    EXPECT_TRUE(bus->journal.empty());
}

TEST_F(Ring0, PawnioLibraryComesFromAFullPathTheSystemFolderOrBesideTheProgram) {
    // An install folder is taken when it is absolute, with a drive or as a network share; a
    // trailing backslash or a stored NUL is tolerated. An empty, relative, drive-less or overlong
    // one gives way to the Program Files folder, which must be absolute as well: an unexpanded
    // "%ProgramFiles%" is passed over and the search starts with the system folder.
    struct Case {
        std::optional<std::u16string> install;
        std::optional<std::u16string> program_files;
        std::u16string first_load;
    };
    const std::u16string long_folder = u"C:\\" + std::u16string(300, u'x');
    const Case cases[] = {
        {u"D:\\Tools\\PawnIO", u"C:\\Program Files", u"path:D:\\Tools\\PawnIO\\PawnIOLib.dll"},
        {u"D:\\Tools\\PawnIO\\", u"C:\\Program Files", u"path:D:\\Tools\\PawnIO\\PawnIOLib.dll"},
        {std::u16string(u"E:\\P\0", 5), std::nullopt, u"path:E:\\P\\PawnIOLib.dll"},  // stored with its NUL
        {u"\\\\server\\share\\PawnIO", std::nullopt, u"path:\\\\server\\share\\PawnIO\\PawnIOLib.dll"},
        {u"", u"C:\\Program Files", u"path:C:\\Program Files\\PawnIO\\PawnIOLib.dll"},
        {u"PawnIO", u"C:\\Program Files", u"path:C:\\Program Files\\PawnIO\\PawnIOLib.dll"},  // relative
        {u"\\PawnIO", u"C:\\Program Files", u"path:C:\\Program Files\\PawnIO\\PawnIOLib.dll"},
        {long_folder, u"C:\\Program Files", u"path:C:\\Program Files\\PawnIO\\PawnIOLib.dll"},
        {std::nullopt, u"%ProgramFiles%", u"system:PawnIOLib.dll"},
        {std::nullopt, std::nullopt, u"system:PawnIOLib.dll"},
    };
    for (const Case& c : cases) {
        // The bus is reused from case to case, so the list of loads is emptied by hand. No library
        // exists on it, which makes each run go through the whole search and leaves the first
        // entry to show the chosen folder.
        bus->loads.clear();
        bus->install_location = c.install;
        bus->program_files = c.program_files;
        start();
        EXPECT_EQ(ring0::ring0_init(), 0);
        ASSERT_FALSE(bus->loads.empty());
        EXPECT_EQ(bus->loads.front(), c.first_load);
        for (const auto& load : bus->loads) {
            // The other two drivers' libraries by a path only from the program's folder.
            if (load.starts_with(u"path:")) {
                EXPECT_TRUE(load.ends_with(u"\\PawnIOLib.dll") ||
                            load.starts_with(u"path:" + folder.u16string() + u"/"))
                    << text::utf16_to_utf8_lossy(load);
            }
        }
    }
}

TEST_F(Ring0, PawnioModulesFromTheProgramFolder) {
    // Which module files are accepted, and what their presence does to the outcome. One usable
    // module is enough to open PawnIO: the LPC module alone gives "no-cpu", the processor module
    // alone still gives the processor path. Without a usable one the library goes on to WinRing0,
    // which is set to fail with a recognisable text.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::uintmax_t>> files;  // name, size (0: a folder)
        bool opens;
        const char* processor_path;
    };
    const std::uintmax_t mib16 = 16u * 1024 * 1024;
    const Case cases[] = {
        {"no module folder", {}, false, ""},
        {"both", {{"AMDFamily17.bin", 10}, {"LpcIO.bin", 10}}, true, "AMD-SMN(MMIO)"},
        {"only the LPC module", {{"LpcIO.bin", 10}}, true, "no-cpu"},
        {"only the processor module", {{"AMDFamily17.bin", 1}}, true, "AMD-SMN(MMIO)"},
        {"the other vendor's module", {{"IntelMSR.bin", 10}}, false, ""},
        {"empty files", {{"AMDFamily17.bin", 0}, {"LpcIO.bin", 0}}, false, ""},
        {"16 MiB is the largest", {{"AMDFamily17.bin", mib16}}, true, "AMD-SMN(MMIO)"},
        {"one byte more", {{"AMDFamily17.bin", mib16 + 1}}, false, ""},
        {"a folder of that name", {{"LpcIO.bin", std::uintmax_t(-1)}}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Files left by the previous case would still be found, since resetting the bus does not
        // touch the disk.
        fs::remove_all(folder / "pawnio_modules");
        for (const auto& [name, size] : c.files) {
            fs::create_directories(folder / "pawnio_modules");
            const fs::path path = folder / "pawnio_modules" / name;
            // The size -1 stands for a directory that bears the module's name. A size of 0 goes on
            // to the code below and gives an empty file.
            if (size == std::uintmax_t(-1)) {
                fs::create_directories(path);
                continue;
            }
            std::ofstream(path, std::ios::binary) << (name.starts_with("Lpc") ? "LpcIO" : "AMD17");
            // Resizing sets the exact length: the five bytes written above are cut to 1 or 0, or
            // extended with zero bytes up to 16 MiB and one beyond.
            fs::resize_file(path, size);
        }
        reset_bus();
        bus->program_folder = folder;
        bus->pawnio_beside_program = true;
        bus->winring0 = true;
        bus->initialize_ols = 0;  // the fallback fails, and says so
        start();
        EXPECT_EQ(ring0::ring0_init(), c.opens ? 1 : 0);
        if (c.opens) {
            EXPECT_EQ(status(), std::string("PawnIO [") + c.processor_path + ", SIO none]");
            if (std::string_view(c.processor_path) == "no-cpu") {
                // The bus is given a good SMN temperature and a TjMax of 90, so failure here means
                // that the path is closed and not that there was nothing to read. read_tjmax
                // answers with its default of 100 instead of the 90.
                bus->smn = {{0x59800, 613u << 21}};
                bus->msrs.assign(1, {{0x1A2, 90u << 16}});
                double t = 0;
                EXPECT_EQ(ring0::read_smn(0x59800), 0xFFFFFFFFu);
                EXPECT_EQ(ring0::read_package_temp(&t), 0);
                EXPECT_EQ(ring0::read_tjmax(), 100u);
            }
            // A module must reach the driver in one piece; a read cut short would show as some
            // other length.
            for (const auto& bytes : bus->module_bytes) {
                const bool whole = bytes.size() == 1 || bytes.size() == 10 || bytes.size() == mib16;
                EXPECT_TRUE(whole) << bytes.size();
            }
        } else {
            EXPECT_EQ(status(), "WinRing0 load failed (status=0)");  // WinRing0 was tried next
            EXPECT_EQ(bus->open_handles, bus->closed_handles);
        }
    }
}

TEST_F(Ring0, NothingIsLoadedOrReadFromAPlaceOthersCanChange) {
    const fs::path modules = folder / "pawnio_modules";
    const fs::path pawnio_folder(u"D:\\Tools\\PawnIO");
    // Each case places a library or module where the library would normally take it and marks that
    // one folder as unprotected. The result must be a refusal that names the folder, with no
    // register write made.
    struct Case {
        const char* what;
        std::function<void(fake::Ring0Bus&)> setup;
        fs::path unprotected;  // also the folder the status names
    };
    const Case cases[] = {
        {"PawnIO's install folder",
         [](auto& b) {
             b.install_location = u"D:\\Tools\\PawnIO\\", b.pawnio_paths = {u"D:\\Tools\\PawnIO\\PawnIOLib.dll"};
         },
         pawnio_folder},
        {"PawnIO beside the program", [](auto& b) { b.pawnio_beside_program = true; }, folder},
        {"WinRing0 beside the program", [](auto& b) { b.winring0 = true; }, folder},
        {"inpoutx64 beside the program", [](auto& b) { b.inpoutx64 = true; }, folder},
        {"the PawnIO modules' folder", [](auto& b) { b.pawnio_beside_program = true; }, modules},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_bus();
        module("AMDFamily17.bin", "AMDFamily17 module");
        module("LpcIO.bin", "LpcIO module");
        c.setup(*bus);
        bus->unprotected = {c.unprotected};
        start();
        EXPECT_EQ(ring0::ring0_init(), 0);
        // The expected text is built by the same function the library uses, so this checks the
        // folder and the subject that are passed, while the next check looks for the advice in the
        // text.
        EXPECT_EQ(status(), od::platform::unprotected_folder_text(c.unprotected, "The register drivers are off"));
        EXPECT_NE(status().find(od::platform::kProtectedFolderAdvice), std::string::npos);
        // Not loaded: no export was ever looked up; the PawnIO library from its own protected place
        // loads, but no module of the open folder is read or handed to the driver.
        EXPECT_EQ(bus->lookups.empty(), c.unprotected != modules);
        EXPECT_TRUE(bus->module_bytes.empty());
        EXPECT_EQ(bus->open_handles, 0);
        EXPECT_TRUE(bus->journal.empty());
    }

    // A back end that opens from a protected place is the status; the refusal does not hide it.
    reset_bus();
    // PawnIO is present but its folder is refused, and WinRing0 is found in the system folder. The
    // search goes on after a refusal, and the status then names the back end that opened.
    bus->install_location = u"D:\\Tools\\PawnIO";
    bus->pawnio_paths = {u"D:\\Tools\\PawnIO\\PawnIOLib.dll"};
    bus->unprotected = {pawnio_folder};
    bus->system_libraries = {u"WinRing0x64.dll"};
    start();
    EXPECT_EQ(ring0::ring0_init(), 1);
    EXPECT_EQ(status(), "WinRing0 [AMD-SMN, SIO none]");
}

TEST_F(Ring0, AModuleIsNeverReadThroughALink) {
    // The link and what it leads to are as protected as the real module: the link itself is what
    // is refused.
    const fs::path elsewhere = folder / "elsewhere";
    // Both module names exist behind the link, with content that would be recognised in
    // module_bytes if it were ever read.
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "LpcIO.bin", std::ios::binary) << "planted LpcIO";
    std::ofstream(elsewhere / "AMDFamily17.bin", std::ios::binary) << "planted AMDFamily17";
    module("AMDFamily17.bin", "AMDFamily17 module");
    fs::create_symlink(elsewhere / "LpcIO.bin", folder / "pawnio_modules" / "LpcIO.bin");
    bus->pawnio_beside_program = true;
    start();
    ASSERT_EQ(ring0::ring0_init(), 1);
    // The real processor module is loaded while the linked LPC module is passed over, so a single
    // handle is open. One refused module does not stop the other from being used.
    EXPECT_EQ(bus->module_bytes, (std::vector<std::string>{"AMDFamily17 module"}));
    EXPECT_EQ(bus->open_handles, 1);

    // The modules' folder itself a link to another.
    reset_bus();
    // remove_all deletes the link itself and not its target, so the files in elsewhere remain for
    // the second half. There the files are ordinary ones, and it is the linked folder that is
    // refused.
    fs::remove_all(folder / "pawnio_modules");
    fs::create_directory_symlink(elsewhere, folder / "pawnio_modules");
    bus->pawnio_beside_program = true;
    start();
    EXPECT_EQ(ring0::ring0_init(), 0);
    EXPECT_TRUE(bus->module_bytes.empty());
    EXPECT_EQ(bus->open_handles, 0);
}

// The driver accepts the connection but refuses the module's content. A handle is opened for the
// processor module and for the LPC module, and both must be closed again, or a failed start would
// leak them.
TEST_F(Ring0, RefusedPawnioModuleClosesItsHandle) {
    pawnio();
    bus->pawnio_load_fails = true;
    start();
    EXPECT_EQ(ring0::ring0_init(), 0);
    EXPECT_EQ(bus->open_handles, 2);
    EXPECT_EQ(bus->closed_handles, 2);
}

TEST_F(Ring0, WinRing0AndInpoutTexts) {
    // Which failure text survives. A nonzero driver status is a failure and is printed as an
    // unsigned number, so 4294967295 does not appear as -1. A required export that is absent
    // counts as no driver at all. When inpoutx64 opens after WinRing0 failed, its status replaces
    // the failure text; when it fails too, the WinRing0 text stays.
    struct Case {
        const char* what;
        std::function<void(fake::Ring0Bus&)> setup;
        int result;
        std::string text;
    };
    const Case cases[] = {
        {"initialisation fails", [](auto& b) { b.initialize_ols = 0, b.dll_status = 7; }, 0,
         "WinRing0 load failed (status=7)"},
        {"initialisation fails, no status export",
         [](auto& b) { b.initialize_ols = 0, b.missing_exports = {"GetDllStatus"}; }, 0,
         "WinRing0 load failed (status=0)"},
        {"driver status", [](auto& b) { b.dll_status = 4294967295u; }, 0, "WinRing0 status=4294967295"},
        {"a required export missing", [](auto& b) { b.missing_exports = {"WritePciConfigDword"}; }, 0,
         ring0::kNoDriverStatus},
        {"WinRing0 on AMD", [](auto&) {}, 1, "WinRing0 [AMD-SMN, SIO none]"},
        {"WinRing0 fails, inpoutx64 opens", [](auto& b) { b.dll_status = 2, b.inpoutx64 = true; }, 1,
         "inpoutx64 [no-cpu, SIO none]"},
        {"WinRing0 fails, inpoutx64 driver closed",
         [](auto& b) { b.dll_status = 2, b.inpoutx64 = true, b.inpout_open = 0; }, 0, "WinRing0 status=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_bus();
        bus->winring0 = true;
        c.setup(*bus);
        start();
        EXPECT_EQ(ring0::ring0_init(), c.result);
        EXPECT_EQ(status(), c.text);
        if (c.result == 0) {
            // A failed back end leaves nothing behind to be called.
            const std::size_t looked_up = bus->lookups.size();
            EXPECT_EQ(sensors().size(), 0u);
            EXPECT_EQ(ring0::read_smn(0), 0xFFFFFFFFu);
            EXPECT_EQ(bus->lookups.size(), looked_up);
            EXPECT_TRUE(bus->journal.empty());
        }
    }
}

TEST_F(Ring0, ProcessorPathInTheStatus) {
    struct Case {
        // What decides the processor part of the status: the CPUID vendor, the exports present,
        // and for inpoutx64 the PCI configuration window described by the MCFG table. Failing to
        // find a processor path does not fail the start, so ring0_init returns 1 throughout.
        const char* what;
        std::function<void(Ring0&)> setup;
        const char* text;
    };
    // For inpoutx64 the window is checked by reading the ID register of device 0:0.0. All ones
    // means that nothing answers, and 0x12340000 has a vendor half of 0; both close the path. A
    // table of 51 bytes ends one byte short of the first entry's 8-byte base address, which starts
    // at offset 44.
    const Case cases[] = {
        {"WinRing0 on Intel", [](Ring0& t) { t.intel(), t.bus->winring0 = true; }, "WinRing0 [Intel-MSR, SIO none]"},
        {"WinRing0 on Intel without Rdmsr",
         [](Ring0& t) { t.intel(), t.bus->winring0 = true, t.bus->missing_exports = {"Rdmsr"}; },
         "WinRing0 [no-cpu, SIO none]"},
        {"PawnIO on Intel", [](Ring0& t) { t.intel(), t.pawnio(); }, "PawnIO [Intel-MSR, SIO none]"},
        {"inpoutx64 with the MCFG host bridge", [](Ring0& t) { t.bus->inpoutx64 = true, t.bus->set_mcfg(0xE0000000); },
         "inpoutx64 [AMD-SMN(MMIO), SIO none]"},
        {"inpoutx64, nothing at 0:0.0",
         [](Ring0& t) { t.bus->inpoutx64 = true, t.bus->set_mcfg(0xE0000000), t.bus->mcfg_id = 0xFFFFFFFF; },
         "inpoutx64 [no-cpu, SIO none]"},
        {"inpoutx64, vendor id 0",
         [](Ring0& t) { t.bus->inpoutx64 = true, t.bus->set_mcfg(0xE0000000), t.bus->mcfg_id = 0x12340000; },
         "inpoutx64 [no-cpu, SIO none]"},
        {"inpoutx64, MCFG table too short",
         [](Ring0& t) { t.bus->inpoutx64 = true, t.bus->set_mcfg(0xE0000000), t.bus->mcfg_table.resize(51); },
         "inpoutx64 [no-cpu, SIO none]"},
        {"inpoutx64 without physical memory access",
         [](Ring0& t) {
             t.bus->inpoutx64 = true, t.bus->set_mcfg(0xE0000000), t.bus->missing_exports = {"GetPhysLong"};
         },
         "inpoutx64 [no-cpu, SIO none]"},
        {"an unknown vendor", [](Ring0& t) { t.bus->vendor = "HygonGenuine", t.bus->winring0 = true; },
         "WinRing0 [no-cpu, SIO none]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_bus();
        bus->program_folder = folder;
        c.setup(*this);
        start();
        EXPECT_EQ(ring0::ring0_init(), 1);
        EXPECT_EQ(status(), c.text);
    }
}

// Initialising twice must not probe the chip again, as each probe sends configuration keys to the
// board. After shutdown the name and the status remain readable while sensor and SMN reads fail
// without touching the bus.
TEST_F(Ring0, SecondInitDoesNotProbeAgainAndShutdownReleasesEverything) {
    pawnio();
    bus->chips = {ite_chip()};
    start();
    ASSERT_EQ(ring0::ring0_init(), 1);
    EXPECT_EQ(status(), "PawnIO [AMD-SMN(MMIO), SIO ITE IT8686]");
    // Taken after the first start, this count must hold through the second start, the shutdown and
    // the failed reads that follow it.
    const std::size_t writes = bus->journal.size();
    EXPECT_EQ(ring0::ring0_init(), 1);
    EXPECT_EQ(bus->journal.size(), writes);

    ring0::ring0_shutdown();
    EXPECT_EQ(bus->closed_handles, 2);
    EXPECT_STREQ(ring0::superio_chip_name(), "ITE IT8686");  // kept for the last record
    EXPECT_EQ(status(), "PawnIO [AMD-SMN(MMIO), SIO ITE IT8686]");
    EXPECT_TRUE(sensors().empty());
    EXPECT_EQ(ring0::read_smn(0x59800), 0xFFFFFFFFu);
    EXPECT_EQ(bus->journal.size(), writes);
}

TEST_F(Ring0, WinRing0ShutdownDeinitialises) {
    bus->winring0 = true;
    start();
    ASSERT_EQ(ring0::ring0_init(), 1);
    ring0::ring0_shutdown();
    EXPECT_EQ(bus->deinitialize_calls, 1);
}

// ---- Every hardware write ------------------------------------------------------------------

TEST_F(Ring0, ProbeWritesExactly) {
    // Fixes the complete sequence of writes that a start makes. Port 0x2E comes before 0x4E, and
    // at each port the ITE probe comes first, then Nuvoton, then Fintek. A chip found late is
    // therefore preceded by the traces of the probes that missed.
    struct Case {
        const char* what;
        SimChip chip;
        std::vector<BusWrite> writes;  // the whole journal of ring0_init with WinRing0
    };
    // A successful ITE probe: four keys, the last of which depends on the port (0x55 at 0x2E, 0xAA
    // at 0x4E), the two ID registers, logical device 4, its two base address registers, and the
    // exit sequence.
    const auto ite_at = [](std::uint16_t p, std::uint8_t last_key) {
        const auto d = static_cast<std::uint16_t>(p + 1);
        return ports({{p, 0x87},
                      {p, 0x01},
                      {p, 0x55},
                      {p, last_key},
                      {p, 0x20},
                      {p, 0x21},
                      {p, 0x07},
                      {d, 0x04},
                      {p, 0x60},
                      {p, 0x61},
                      {p, 0x02},
                      {d, 0x02}});
    };
    // On a miss the probe stops after the ID registers but still sends the exit sequence, so that
    // the chip is not left in configuration mode for the next probe.
    const auto ite_miss = [](std::uint16_t p, std::uint8_t last_key) {
        const auto d = static_cast<std::uint16_t>(p + 1);
        return ports({{p, 0x87}, {p, 0x01}, {p, 0x55}, {p, last_key}, {p, 0x20}, {p, 0x21}, {p, 0x02}, {d, 0x02}});
    };
    // Nuvoton and Fintek share their entry keys and exit value, so a miss of either looks the
    // same. That is why it appears twice before the ITE chip at 0x4E is found.
    const auto key_miss = [](std::uint16_t p) {
        return ports({{p, 0x87}, {p, 0x87}, {p, 0x20}, {p, 0x21}, {p, 0xAA}});
    };
    const auto join = [](std::initializer_list<std::vector<BusWrite>> parts) {
        std::vector<BusWrite> all;
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // In the Nuvoton case register 0x28 is selected twice, once to read the option value 0x10 and
    // once to write it back as 0x00 with the bit cleared. The Fintek probe also reads registers
    // 0x23 and 0x24 before it selects its logical device.
    const Case cases[] = {
        {"ITE at 0x2E", ite_chip(0x2E), ite_at(0x2E, 0x55)},
        {"ITE at 0x4E", ite_chip(0x4E),
         join({ite_miss(0x2E, 0x55), key_miss(0x2E), key_miss(0x2E), ite_at(0x4E, 0xAA)})},
        {"Nuvoton at 0x2E", nuvoton_chip(0x2E),
         join({ite_miss(0x2E, 0x55), ports({{0x2E, 0x87},
                                            {0x2E, 0x87},
                                            {0x2E, 0x20},
                                            {0x2E, 0x21},
                                            {0x2E, 0x07},
                                            {0x2F, 0x0B},
                                            {0x2E, 0x60},
                                            {0x2E, 0x61},
                                            {0x2E, 0x28},
                                            {0x2E, 0x28},
                                            {0x2F, 0x00},
                                            {0x2E, 0xAA},
                                            // vendor check: bank 0x80 register 0x4F, then bank 0 register 0x4F
                                            {0x295, 0x4E},
                                            {0x296, 0x80},
                                            {0x295, 0x4F},
                                            {0x295, 0x4E},
                                            {0x296, 0x00},
                                            {0x295, 0x4F}})})},
        {"Fintek at 0x2E", fintek_chip(0x2E),
         join({ite_miss(0x2E, 0x55), key_miss(0x2E),
               ports({{0x2E, 0x87},
                      {0x2E, 0x87},
                      {0x2E, 0x20},
                      {0x2E, 0x21},
                      {0x2E, 0x23},
                      {0x2E, 0x24},
                      {0x2E, 0x07},
                      {0x2F, 0x04},
                      {0x2E, 0x60},
                      {0x2E, 0x61},
                      {0x2E, 0xAA}})})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_bus();
        bus->winring0 = true;
        bus->chips = {c.chip};
        start();
        ASSERT_EQ(ring0::ring0_init(), 1);
        // The Nuvoton base 0x295 reads as 0x290, so its banked reads go to 0x295 and 0x296.
        EXPECT_EQ(bus->journal, c.writes);
        expect_only_allowed_writes(*bus);
        EXPECT_NE(std::string(ring0::superio_chip_name()), "none");
    }
}

// With options 0x03 bit 0x10 is already clear, so the probe has nothing to change and must leave
// the register alone.
TEST_F(Ring0, NuvotonOptionBitIsWrittenOnlyWhenSet) {
    bus->winring0 = true;
    SimChip chip = nuvoton_chip();
    chip.options = 0x03;
    bus->chips = {chip};
    start();
    ASSERT_EQ(ring0::ring0_init(), 1);
    EXPECT_STREQ(ring0::superio_chip_name(), "Nuvoton NCTD428");
    // The bound i + 1 < size() keeps the look at the following entry inside the journal.
    for (std::size_t i = 0; i + 1 < bus->journal.size(); ++i) {
        const bool select_28 = bus->journal[i] == BusWrite{Kind::port, 0x2E, 0x28, {}};
        if (select_28) {
            EXPECT_NE(bus->journal[i + 1].address, 0x2Fu);  // read, not written
        }
    }
    EXPECT_EQ(bus->chips[0].options, 0x03);
}

// Covers the writes made while sampling, after the start. The three machines bring in the plain
// monitor index, the Nuvoton bank switch at the second port, and the SMN index written through
// physical memory.
TEST_F(Ring0, SamplingWritesOnlyIndexesBanksAndTheSmnIndex) {
    const std::vector<std::function<void(fake::Ring0Bus&)>> machines = {
        [](auto& b) { b.winring0 = true, b.chips = {ite_chip()}; },
        [](auto& b) { b.winring0 = true, b.chips = {nuvoton_chip(0x4E)}; },
        [](auto& b) { b.inpoutx64 = true, b.set_mcfg(0xF0000000), b.chips = {fintek_chip()}; },
    };
    for (const auto& setup : machines) {
        reset_bus();
        setup(*bus);
        // Gives the processor path something to read: 613 / 8 = 76.625 degrees for the package, a
        // die with its valid bit 0x800 set, and a nonzero core rail.
        bus->smn = {{0x59800, 613u << 21}, {0x59954, 0x800 | 552}, {0x5A010, 32u << 16 | 50}};
        start();
        ASSERT_EQ(ring0::ring0_init(), 1);
        EXPECT_FALSE(sensors().empty());
        double t = 0;
        EXPECT_EQ(ring0::read_package_temp(&t), 1);
        double v = 0;
        EXPECT_NE(ring0::read_amd_svi2(&v, nullptr, nullptr, nullptr), 0u);
        expect_only_allowed_writes(*bus);
    }
}

// The chip sits at 0x4E, so the probes at 0x2E come first and the driver has to change slots once.
// The three probes at 0x2E share one selection of slot 0, and slot 1 follows; a selection before
// each probe would give a longer list.
TEST_F(Ring0, PawnioSelectsASlotOnlyWhenItChanges) {
    pawnio();
    bus->chips = {ite_chip(0x4E)};
    start();
    ASSERT_EQ(ring0::ring0_init(), 1);
    std::vector<std::uint64_t> slots;
    for (const auto& w : writes_of(Kind::pawnio_call)) {
        if (w.call == "ioctl_select_slot") slots.push_back(w.value);
    }
    EXPECT_EQ(slots, (std::vector<std::uint64_t>{0, 1}));
    // The search for the monitor's address range comes last, when the chip has been found and its
    // slot is still selected.
    EXPECT_EQ(bus->journal.back().call, "ioctl_find_bars");
    expect_only_allowed_writes(*bus);
}

// ---- Bus locks ----------------------------------------------------------------------------

TEST_F(Ring0, BothMutexesForEveryBackEnd) {
    // Both bus locks are opened with any of the three drivers, the ISA one first, since other
    // monitoring programs may use the same buses whichever driver is at work here.
    const std::vector<std::function<void(Ring0&)>> backends = {
        [](Ring0& t) { t.pawnio(); },
        [](Ring0& t) { t.bus->winring0 = true; },
        [](Ring0& t) { t.bus->inpoutx64 = true; },
    };
    for (const auto& setup : backends) {
        reset_bus();
        bus->program_folder = folder;
        setup(*this);
        start();
        ASSERT_EQ(ring0::ring0_init(), 1);
        EXPECT_EQ(bus->mutexes_opened, (std::vector<std::u16string>{fake::kIsaMutexName, fake::kPciMutexName}));
    }
}

TEST_F(Ring0, HeldIsaLockSkipsTheAccess) {
    // An abandoned mutex, whose owner ended without releasing it, still passes to the waiter, so
    // the access goes ahead and the lock must be given back. One held elsewhere, or a wait that
    // fails, grants nothing, so the probe is skipped and the chip is not found.
    struct Case {
        MutexMode mode;
        bool found;
    };
    for (const Case c :
         {Case{MutexMode::held_elsewhere, false}, Case{MutexMode::abandoned, true}, Case{MutexMode::failing, false}}) {
        reset_bus();
        bus->winring0 = true;
        bus->chips = {ite_chip()};
        bus->mutexes[fake::kIsaMutexName].mode = c.mode;
        start();
        ASSERT_EQ(ring0::ring0_init(), 1);
        EXPECT_EQ(std::string(ring0::superio_chip_name()) == "ITE IT8686", c.found);
        if (!c.found) {
            EXPECT_EQ(bus->port_writes + bus->port_reads, 0u);              // nothing went ahead unguarded
            EXPECT_EQ(bus->mutexes[fake::kIsaMutexName].waits, 6 * 2 * 3);  // every probe asked once
        }
        // The count must be back at 0 in the abandoned case too, where the lock really was taken.
        EXPECT_EQ(bus->mutexes[fake::kIsaMutexName].owned, 0);  // and gave back what it took
    }
}

TEST_F(Ring0, LockTakenAfterAProbeIsHeldLaterGivesNoReadings) {
    bus->winring0 = true;
    bus->chips = {ite_chip()};
    start();
    ASSERT_EQ(ring0::ring0_init(), 1);
    // Three temperatures, one fan and two voltages.
    EXPECT_EQ(sensors().size(), 6u);
    bus->mutexes[fake::kIsaMutexName].mode = MutexMode::held_elsewhere;
    // Clears the counters of the start and of the first reading, so the zero below speaks for the
    // blocked call alone.
    bus->clear_history();
    EXPECT_TRUE(sensors().empty());
    EXPECT_EQ(bus->port_reads + bus->port_writes, 0u);
    // A blocked reading is temporary. The chip stays known, and the next call works without
    // another start.
    bus->mutexes[fake::kIsaMutexName].mode = MutexMode::free;
    EXPECT_EQ(sensors().size(), 6u);
}

TEST_F(Ring0, HeldPciLockSkipsEverySmnPath) {
    struct Case {
        std::function<void(Ring0&)> setup;
        // Empty for PawnIO, whose module does the index write inside the driver, so the bus
        // journal has no entry for it. The other two drivers write the index themselves, one
        // through PCI configuration space and one through the mapped window.
        std::vector<BusWrite> index_write;  // the one write of an SMN read
    };
    const std::vector<Case> backends = {
        {[](Ring0& t) { t.pawnio(); }, {}},
        {[](Ring0& t) { t.bus->winring0 = true; }, {{Kind::pci_config, 0x60, 0x59800, {}}}},
        {[](Ring0& t) { t.bus->inpoutx64 = true, t.bus->set_mcfg(0xE0000000); },
         {{Kind::physical, 0xE0000060, 0x59800, {}}}},
    };
    for (const auto& [setup, index_write] : backends) {
        reset_bus();
        bus->program_folder = folder;
        setup(*this);
        bus->smn = {{0x59800, 613u << 21}};
        start();
        ASSERT_EQ(ring0::ring0_init(), 1);
        bus->clear_history();
        EXPECT_EQ(ring0::read_smn(0x59800), 613u << 21);
        EXPECT_EQ(bus->journal, index_write);
        // A single wait covers both the index write and the data read. If the lock were released
        // between them, another program could change the index and the data would belong to a
        // different register.
        EXPECT_EQ(bus->mutexes[fake::kPciMutexName].waits, 1);
        bus->mutexes[fake::kPciMutexName].mode = MutexMode::held_elsewhere;
        bus->clear_history();
        // All ones is the failure value of read_smn, and the package temperature built on it must
        // report failure instead of decoding those bits.
        EXPECT_EQ(ring0::read_smn(0x59800), 0xFFFFFFFFu);
        double t = 0;
        EXPECT_EQ(ring0::read_package_temp(&t), 0);
        EXPECT_EQ(bus->smn_reads, 0u);
        EXPECT_TRUE(bus->journal.empty());
        EXPECT_EQ(bus->mutexes[fake::kPciMutexName].owned, 0);
    }
}

// A mutex that cannot be opened is treated differently from one that is held: there is nothing to
// wait for, so the probe and the six readings proceed as usual.
TEST_F(Ring0, WithoutMutexesTheAccessGoesAhead) {
    bus->winring0 = true;
    bus->mutex_open_fails = true;
    bus->chips = {ite_chip()};
    start();
    ASSERT_EQ(ring0::ring0_init(), 1);
    EXPECT_STREQ(ring0::superio_chip_name(), "ITE IT8686");
    EXPECT_EQ(sensors().size(), 6u);
}

// ---- Processor readings ---------------------------------------------------------------------

TEST_F(Ring0, AmdTemperaturesAndSvi2) {
    // The package value is in eighths of a degree from bit 21 up: 613 / 8 = 76.625. Bit 19, or
    // bits 16 and 17 together, shift the range by 49 degrees, giving 27.625. The limits -10 and
    // 130 are included: 312 / 8 - 49 = -10 is kept, 1041 / 8 = 130.125 is not. A register of 0
    // counts as no reading.
    struct Case {
        const char* what;
        std::map<std::uint32_t, std::uint32_t> smn;
        std::optional<double> package;
        std::vector<double> dies;
    };
    // Die registers follow each other every 4 bytes from 0x59954, and 0x59970 is the eighth. Bit
    // 0x800 marks a valid value, and the rest is eighths of a degree less 49: 552 / 8 - 49 = 20.
    // Here the limits are excluded, so 312 (-10) and 1432 (130) are dropped while 313 and 1431
    // remain. Dropped dies leave no gap in the result.
    const Case cases[] = {
        {"Tctl 613", {{0x59800, 613u << 21}}, 76.625, {}},
        {"Tctl 613 with the offset bit", {{0x59800, 613u << 21 | 1u << 19}}, 27.625, {}},
        {"Tctl with both range bits", {{0x59800, 613u << 21 | 3u << 16}}, 27.625, {}},
        {"one range bit only", {{0x59800, 613u << 21 | 1u << 16}}, 76.625, {}},
        {"zero", {{0x59800, 0}}, std::nullopt, {}},
        {"package at -10 exactly", {{0x59800, 312u << 21 | 1u << 19}}, -10.0, {}},
        {"package at 130 exactly", {{0x59800, 1040u << 21}}, 130.0, {}},
        {"package above 130", {{0x59800, 1041u << 21}}, std::nullopt, {}},
        {"dies",
         {{0x59954, 0x800 | 552}, {0x5995C, 552}, {0x59960, 0x800 | 312}, {0x59970, 0x800 | 600}},
         std::nullopt,
         {20.0, 26.0}},
        {"die just inside", {{0x59954, 0x800 | 313}, {0x59958, 0x800 | 1431}}, std::nullopt, {-9.875, 129.875}},
        {"die at 130", {{0x59954, 0x800 | 1432}}, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_bus();
        bus->winring0 = true;
        bus->smn = c.smn;
        start();
        ASSERT_EQ(ring0::ring0_init(), 1);
        double t = -1000;
        EXPECT_EQ(ring0::read_package_temp(&t), c.package ? 1 : 0);
        if (c.package) {
            EXPECT_DOUBLE_EQ(t, *c.package);
        }
        double dies[8] = {};
        const int n = ring0::read_core_temps(dies, 8);
        EXPECT_EQ(std::vector<double>(dies, dies + n), c.dies);
    }
}

TEST_F(Ring0, Svi2Rails) {
    // A rail register holds a voltage code from bit 16 up and a raw current in its low bits. The
    // voltage is 1.55 - code * 0.00625, and the power is that voltage times the current, at
    // 658.823 mA per step for the core and 294.3 mA for the SoC. Mask 1 | 4 reports core voltage
    // and core power; 15 reports both rails.
    struct Case {
        std::uint32_t core, soc;
        unsigned mask;
        double core_v, core_w, soc_v, soc_w;
    };
    const double v135 = 1.55 - 32 * 0.00625;
    // A register of 0 gives nothing, yet code 0 beside a nonzero current is valid and means 1.55
    // V. Code 215 gives 0.20625 V and is kept, while 216 gives 0.2 V and is dropped together with
    // its power. All ones is the value of a failed read.
    const Case cases[] = {
        {32u << 16 | 50, 0, 1 | 4, v135, 50 * 658.823 / 1000 * v135, 0, 0},
        {0u << 16 | 10, 64u << 16 | 20, 15, 1.55, 10 * 658.823 / 1000 * 1.55, 1.15, 20 * 294.3 / 1000 * 1.15},
        {215u << 16 | 1, 216u << 16 | 1, 1 | 4, 1.55 - 215 * 0.00625, 658.823 / 1000 * (1.55 - 215 * 0.00625), 0, 0},
        {0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        reset_bus();
        bus->winring0 = true;
        bus->smn = {{0x5A010, c.core}, {0x5A00C, c.soc}};
        start();
        ASSERT_EQ(ring0::ring0_init(), 1);
        double cv = 0, sv = 0, cw = 0, sw = 0;
        EXPECT_EQ(ring0::read_amd_svi2(&cv, &sv, &cw, &sw), c.mask);
        EXPECT_NEAR(cv, c.core_v, 1e-12);
        EXPECT_NEAR(cw, c.core_w, 1e-12);
        EXPECT_NEAR(sv, c.soc_v, 1e-12);
        EXPECT_NEAR(sw, c.soc_w, 1e-12);
    }
    // An absent output is neither written nor flagged.
    double power = 0;
    // The start of the last case is still in effect and just the registers change. The core
    // voltage is needed to work out the power, but without a place to store it, bit 1 stays clear.
    bus->smn = {{0x5A010, 32u << 16 | 50}};
    EXPECT_EQ(ring0::read_amd_svi2(nullptr, nullptr, &power, nullptr), 4u);
}

TEST_F(Ring0, AmdGenerations) {
    struct Case {
        std::uint32_t eax;
        bool svi2;
    };
    // The signatures decode to family 0x17 model 0x71, family 0x19 model 0x21, family 0x19 model
    // 0x61 and family 0x1A model 0x44. Temperatures come from all four, the voltage rails from the
    // first two. Both 0x19 processors differ here, so the family alone does not decide.
    for (const Case c :
         {Case{0x00870F10, true}, Case{0x00A20F10, true}, Case{0x00A60F12, false}, Case{0x00B40F40, false}}) {
        reset_bus();
        bus->winring0 = true;
        bus->leaf1_eax = c.eax;
        bus->smn = {{0x59800, 613u << 21}, {0x59954, 0x800 | 552}, {0x5A010, 32u << 16 | 50}};
        start();
        ASSERT_EQ(ring0::ring0_init(), 1);
        double t = 0, v = 0, dies[8];
        EXPECT_EQ(ring0::read_package_temp(&t), 1);
        EXPECT_EQ(ring0::read_core_temps(dies, 8), 1);
        EXPECT_EQ(ring0::read_amd_svi2(&v, nullptr, nullptr, nullptr) != 0, c.svi2) << std::hex << c.eax;
    }
    // Before family 0x17: neither path.
    reset_bus();
    bus->winring0 = true;
    // Masking the extended family out of 0x00800F82 leaves 0x00000F82, which is base family 15
    // plus 0. The temperature register is filled in, so the failure below comes from the family
    // check.
    bus->leaf1_eax = 0x00800F82 & ~0x00F00000u;  // family 15 + 0
    bus->smn = {{0x59800, 613u << 21}};
    start();
    ASSERT_EQ(ring0::ring0_init(), 1);
    double t = 0;
    EXPECT_EQ(ring0::read_package_temp(&t), 0);
}

TEST_F(Ring0, IntelTemperatures) {
    intel(16);
    bus->winring0 = true;
    for (std::uint32_t k = 0; k < 16; ++k) {
        // The register holds the distance below TjMax in bits 16 and up, with bit 31 as the valid
        // flag. Processor k reads 20 + k, hence 80 degrees for processor 0 and 79 for processor 1.
        bus->msrs[k][0x19C] = 0x80000000u | (20 + k) << 16;  // TjMax 100 - (20 + k)
    }
    bus->msrs[3][0x19C] = (23u << 16);  // without the valid bit
    bus->msrs[0][0x1A2] = 0;            // TjMax register out of range: 100
    bus->msrs[0][0x1B1] = 35u << 16;
    start();
    ASSERT_EQ(ring0::ring0_init(), 1);
    EXPECT_EQ(ring0::read_tjmax(), 100u);
    double t = 0;
    ASSERT_EQ(ring0::read_package_temp(&t), 1);
    EXPECT_EQ(t, 65.0);
    double temps[8];
    // There are 16 processors but room for 8 values. Processor 3 has no valid bit and is passed
    // over without using up a place, so 77 is absent and the list runs on to processor 8 with 72.
    ASSERT_EQ(ring0::read_core_temps(temps, 8), 8);
    EXPECT_EQ(std::vector<double>(temps, temps + 8), (std::vector<double>{80, 79, 78, 76, 75, 74, 73, 72}));

    // TjMax is read anew on each call, so a changed register shows at once. 60 and 90 are taken as
    // they are, while 131 is out of range and gives the default of 100.
    bus->msrs[0][0x1A2] = 90u << 16;
    EXPECT_EQ(ring0::read_tjmax(), 90u);
    bus->msrs[0][0x1A2] = 131u << 16;
    EXPECT_EQ(ring0::read_tjmax(), 100u);
    bus->msrs[0][0x1A2] = 60u << 16;
    EXPECT_EQ(ring0::read_tjmax(), 60u);
}

// Checks the decoding functions directly, without a bus. A core temperature needs the valid bit
// and must be above -10; the package has no such bit and accepts -10 itself. TjMax is accepted
// from 60 to 130, and an unreadable register gives 100 just as an out-of-range one does.
TEST_F(Ring0, IntelDecodingWindows) {
    EXPECT_EQ(ring0::intel_core_temp(100u << 16, 100), std::nullopt);  // not valid
    EXPECT_EQ(ring0::intel_core_temp(0x80000000u | 100u << 16, 100), 0.0);
    EXPECT_EQ(ring0::intel_core_temp(0x80000000u | 90u << 16, 100), 10.0);
    EXPECT_EQ(ring0::intel_core_temp(0x80000000u | 110u << 16, 100), std::nullopt);  // -10 excluded
    EXPECT_EQ(ring0::intel_package_temp(110u << 16, 100), -10.0);                    // included
    EXPECT_EQ(ring0::intel_core_temp(0x80000000u | 109u << 16, 100), -9.0);
    EXPECT_EQ(ring0::tjmax_from_target(std::nullopt), 100u);
    EXPECT_EQ(ring0::tjmax_from_target(130u << 16), 130u);
    EXPECT_EQ(ring0::tjmax_from_target(59u << 16), 100u);
}

// Processor 0 has a valid core value of 95 - 40 = 55, yet no core temperatures are returned,
// because this back end cannot direct a read to a chosen processor. The package value needs no
// such choice and still works.
TEST_F(Ring0, PawnioOnIntelHasNoPerProcessorRead) {
    intel();
    pawnio();
    bus->msrs[0][0x1B1] = 40u << 16;
    bus->msrs[0][0x1A2] = 95u << 16;
    bus->msrs[0][0x19C] = 0x80000000u | 40u << 16;
    start();
    ASSERT_EQ(ring0::ring0_init(), 1);
    double temps[8];
    EXPECT_EQ(ring0::read_core_temps(temps, 8), 0);
    double t = 0;
    ASSERT_EQ(ring0::read_package_temp(&t), 1);
    EXPECT_EQ(t, 55.0);
}

// ---- Super I/O readings ---------------------------------------------------------------------

TEST_F(Ring0, SuperIoReadingsAtTheirBounds) {
    // Each case sets registers on both sides of a limit and lists the readings that must remain. A
    // reading outside its limits disappears from the list and is not clamped or reported as 0.
    struct Case {
        const char* what;
        SimChip chip;
        std::map<std::uint16_t, std::uint8_t> registers;
        std::map<std::string, double> expected;  // the readings of the registers given
    };
    // ITE temperatures are signed and kept from 1 to 124, so 125, 0 and 0xF6 (-10) are dropped.
    // Fan count 1 would mean 675000 rpm and is dropped; 12 gives 1350000 / 24 = 56250. Nuvoton
    // 0xFF with the half bit is -1 + 0.5 = -0.5. Its fan bytes 1 and 0xEA give 1 * 32 + 10 = 42,
    // since the top three bits of the low byte are ignored, and so 32142 rpm. Count 8190 gives
    // 164, and 8191 is dropped.
    const Case cases[] = {
        {"ITE temperatures", ite_chip(), {{0x29, 1}, {0x2A, 124}, {0x2B, 125}}, {{"System1", 1}, {"Chipset", 124}}},
        {"ITE negative and zero", ite_chip(), {{0x29, 0}, {0x2A, 0xF6}}, {}},
        {"ITE fan count 1 and 12", ite_chip(), {{0x0D, 1}, {0x18, 0}, {0x0E, 12}, {0x19, 0}}, {{"SYS_FAN1", 56250}}},
        {"ITE fan counts 0 and 0xFFFF", ite_chip(), {{0x0D, 0}, {0x18, 0}, {0x0E, 0xFF}, {0x19, 0xFF}}, {}},
        {"ITE fan 0xFFFE", ite_chip(), {{0x82, 0xFE}, {0x83, 0xFF}}, {{"CPU_OPT", 10}}},
        {"ITE voltages",
         ite_chip(),
         {{0x20, 0}, {0x21, 100}, {0x22, 255}, {0x2F, 50}},
         {{"+3.3V", 100 * 0.012 * 1.65}, {"+12V", 255 * 0.012 * 6}, {"AVCC3", 50 * 0.024}}},
        {"Nuvoton -0.5", nuvoton_chip(), {{0x073, 0xFF}, {0x074, 0x80}}, {{"CPU (PECI)", -0.5}}},
        {"Nuvoton bounds",
         nuvoton_chip(),
         {{0x073, 0xC9}, {0x075, 0x7D}, {0x077, 0x7E}},
         {{"CPU (PECI)", -55}, {"CPUTIN", 125}}},
        {"Nuvoton fan counts",
         nuvoton_chip(),
         {{0x4B1, 21},
          {0x4B3, 20},
          {0x4B5, 23},
          {0x4B6, 1},
          {0x4B7, 0xE0 | 10},
          {0x4B8, 0xFF},
          {0x4B9, 0x1E},
          {0x4BA, 0xFF},
          {0x4BB, 0x1F}},
         {{"SYS_FAN2", 58695}, {"SYS_FAN3", 32142}, {"SYS_FAN4", 164}}},  // 21: 64285 rpm, too fast
        {"Nuvoton VCore", nuvoton_chip(), {{0x480, 249}}, {{"VCore", 249 * 0.008}}},
        {"Nuvoton VCore at 2 V", nuvoton_chip(), {{0x480, 250}}, {}},
        {"Fintek",
         fintek_chip(),
         {{0x72, 126}, {0x74, 127}, {0xB0, 0x0F}, {0xB1, 0xFE}, {0xC0, 0x0F}, {0xC1, 0xFF}},
         {{"Temp1", 126}, {"FAN2", 366}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_bus();
        bus->winring0 = true;
        SimChip chip = c.chip;
        // Only the registers of the case (and the vendor check) answer.
        std::map<std::uint16_t, std::uint8_t> monitor;
        if (chip.family == SimChip::Family::nuvoton) {
            // Vendor check, and temperatures of -128 (out of range) unless the case says otherwise.
            monitor = {{0x804F, 0x5C}, {0x004F, 0xA3}, {0x073, 0x80}, {0x075, 0x80}, {0x077, 0x80}};
        }
        // Applied after the defaults, so a case can replace one of the out-of-range temperatures
        // with its own value.
        for (const auto& [reg, value] : c.registers) monitor[reg] = value;
        chip.monitor = monitor;
        bus->chips = {chip};
        start();
        ASSERT_EQ(ring0::ring0_init(), 1);
        const auto got = by_name(sensors());
        // Comparing the count first rules out extra readings; the loop then needs to look just for
        // the expected names.
        ASSERT_EQ(got.size(), c.expected.size());
        for (const auto& [name, value] : c.expected) {
            ASSERT_TRUE(got.contains(name)) << name;
            EXPECT_NEAR(got.at(name), value, 1e-9) << name;
        }
    }
}

TEST_F(Ring0, SuperIoChipsAndOrder) {
    bus->winring0 = true;
    bus->chips = {ite_chip()};
    start();
    ASSERT_EQ(ring0::ring0_init(), 1);
    EXPECT_STREQ(ring0::superio_chip_name(), "ITE IT8686");
    const auto all = sensors();
    ASSERT_EQ(all.size(), 6u);
    // Readings are grouped by kind: temperatures (0), fans (1), then voltages (2). This order
    // decides what is lost when the caller's array is too small, as the capacity of 2 shows.
    const std::vector<std::pair<int, std::string>> order = {{0, "System1"}, {0, "Chipset"}, {0, "CPU Socket"},
                                                            {1, "CPU_FAN"}, {2, "VCore"},   {2, "+12V"}};
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(all[i].kind, order[i].first);
        EXPECT_EQ(all[i].name, order[i].second);
    }
    const auto two = sensors(2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_STREQ(two[1].name, "Chipset");
    EXPECT_EQ(sensors(0).size(), 0u);
    // A negative capacity must return before the null pointer is used.
    EXPECT_EQ(ring0::read_superio_sensors(nullptr, -1), 0);
}

TEST_F(Ring0, RejectedNuvotonLetsFintekProbeTheSamePort) {
    bus->winring0 = true;
    SimChip chip = nuvoton_chip();
    // Without this register the vendor check fails, although the chip's ID is recognised. The
    // candidate is given up and the search goes on as if it had not been found.
    chip.monitor.erase(0x804F);
    bus->chips = {chip};
    start();
    ASSERT_EQ(ring0::ring0_init(), 1);
    EXPECT_STREQ(ring0::superio_chip_name(), "none");
    // Round one at 0x2E: ITE keys, Nuvoton keys, then Fintek's keys at the same port.
    std::vector<std::uint8_t> keys;
    for (const auto& w : bus->journal) {
        if (w.address == 0x2E && w.value == 0x87) keys.push_back(0);
    }
    // At least five writes of 0x87 to port 0x2E: one from the ITE keys, two from Nuvoton and two
    // from Fintek. Fewer would mean that the rejected Nuvoton chip had ended the probing of this
    // port.
    EXPECT_GE(keys.size(), 5u);
    EXPECT_EQ(ring0::read_superio_sensors(std::vector<ring0::SuperIoReading>(4).data(), 4), 0);
}

// The chip is at the second port, and its name carries the ID in hex. The two readings are the
// temperature and the fan.
TEST_F(Ring0, FintekIdAndNoVoltages) {
    bus->winring0 = true;
    bus->chips = {fintek_chip(0x4E)};
    start();
    ASSERT_EQ(ring0::ring0_init(), 1);
    EXPECT_STREQ(ring0::superio_chip_name(), "Fintek F0541");
    for (const auto& r : sensors()) EXPECT_NE(r.kind, ring0::kSensorVoltage);
    EXPECT_EQ(sensors().size(), 2u);
}

TEST_F(Ring0, ProbesRefuseBadBases) {
    struct Case {
        SimChip chip;
        std::uint16_t base;
        bool found;
    };
    const auto with_base = [](SimChip c, std::uint16_t b) {
        c.base_register = b;
        return c;
    };
    // Limits of the base address read from the chip. ITE accepts 0x0008 but not 0x0007, nor the
    // all-ones value of an absent device. Fintek accepts 0x0100 to 0x0FF5 among the values tried;
    // 0x0101 lies within that range and is still refused, so the low bits matter as well.
    const Case cases[] = {
        {ite_chip(), 0x0007, false},    {ite_chip(), 0xFFFF, false},    {ite_chip(), 0x0008, true},
        {fintek_chip(), 0x00F0, false}, {fintek_chip(), 0x1000, false}, {fintek_chip(), 0x0101, false},
        {fintek_chip(), 0x0100, true},  {fintek_chip(), 0x0FF5, true},
    };
    for (const Case& c : cases) {
        reset_bus();
        bus->winring0 = true;
        bus->chips = {with_base(c.chip, c.base)};
        start();
        ASSERT_EQ(ring0::ring0_init(), 1);
        EXPECT_EQ(std::string(ring0::superio_chip_name()) != "none", c.found) << std::hex << c.base;
    }
}

// ---- Whole samples --------------------------------------------------------------------------

struct Sampled {
    SensorSnapshot snapshot;
};

// Runs one sample through the real monitor and sampler, with fakes around them and the simulated
// bus beneath the register library. The vendor given here is what the system information reports,
// while the library reads its own from bus->vendor, so a caller has to keep the two in step, as
// the Intel case does by calling intel() first.
Sampled sample_with(std::shared_ptr<fake::Ring0Bus> bus, const char* vendor) {
    ring0::install_machine(fake::make_ring0_machine(std::move(bus)));
    Platform p;
    p.firmware_tables = std::make_unique<fake::FirmwareTables>();
    auto system = std::make_unique<fake::SystemInfo>();
    system->journal->identity = platform::ProcessorIdentity{"A processor", vendor};
    system->journal->refreshes = {{{10.0f, 4000}}};
    p.system_info = std::move(system);
    p.process_token = std::make_unique<fake::ProcessToken>();
    p.clock = std::make_unique<fake::Clock>();
    p.register_access = make_ring0_register_access();
    MonitorState state = start_monitor(p);
    // The sample is copied out before the monitor shuts down, so the returned snapshot no longer
    // depends on the library or the bus.
    Sampled s{collect_sample(state)};
    shutdown_monitor(state);
    return s;
}

TEST_F(Ring0, SampleWithAnIteBoardAndAnAmdProcessor) {
    bus->winring0 = true;
    bus->chips = {ite_chip()};
    bus->smn = {{0x59800, 613u << 21}, {0x59954, 0x800 | 552}, {0x5A010, 32u << 16 | 50}, {0x5A00C, 64u << 16 | 20}};
    const auto s = sample_with(bus, "AuthenticAMD").snapshot;
    EXPECT_EQ(s.backends.ring0, "WinRing0 [AMD-SMN, SIO ITE IT8686]");
    EXPECT_TRUE(s.backends.ring0_active);
    EXPECT_EQ(s.motherboard.superio_chip, "ITE IT8686");
    // The sampler lifts two of the board's temperatures into fields of their own: the reading
    // named "System1" becomes the system temperature and "Chipset" the chipset temperature. Others
    // are looked up by name in temps_c.
    EXPECT_EQ(s.motherboard.system_temp_c, 40.0);
    EXPECT_EQ(s.motherboard.chipset_temp_c, 50.0);
    EXPECT_EQ(s.motherboard.temps_c.at("CPU Socket"), 60.0);
    EXPECT_EQ(s.motherboard.fans_rpm.at("CPU_FAN"), 1000u);
    EXPECT_NEAR(s.motherboard.voltages_v.at("VCore"), 1.2, 1e-12);
    EXPECT_EQ(s.cpu.package_temp_c, 76.625);
    EXPECT_EQ(s.cpu.temp_source, "Tctl (SMN/ring0)");
    EXPECT_EQ(s.cpu.ccd_temp_c, (std::vector<double>{20.0}));
    // The rail codes 32 and 64 give 1.55 - 0.2 = 1.35 V and 1.55 - 0.4 = 1.15 V. The board also
    // reports a VCore of 1.2 V, so this shows that the processor's own value takes precedence.
    EXPECT_NEAR(*s.cpu.vcore_v, 1.35, 1e-12);
    EXPECT_NEAR(*s.cpu.vsoc_v, 1.15, 1e-12);
    EXPECT_TRUE(s.cpu.package_power_w.has_value());
}

TEST_F(Ring0, SampleWithANuvotonBoardAndAnIntelProcessor) {
    intel(2);
    bus->winring0 = true;
    bus->chips = {nuvoton_chip(0x4E)};
    // With TjMax at 100 the distances 45, 50 and 48 become 55 for the package and 50 and 52 for
    // the two processors.
    bus->msrs[0] = {{0x1A2, 100u << 16}, {0x1B1, 45u << 16}, {0x19C, 0x80000000u | 50u << 16}};
    bus->msrs[1] = {{0x19C, 0x80000000u | 48u << 16}};
    const auto s = sample_with(bus, "GenuineIntel").snapshot;
    EXPECT_EQ(s.backends.ring0, "WinRing0 [Intel-MSR, SIO Nuvoton NCTD428]");
    EXPECT_EQ(s.motherboard.temps_c.at("CPU (PECI)"), 40.5);
    EXPECT_EQ(s.motherboard.system_temp_c, 30.0);
    EXPECT_EQ(s.motherboard.fans_rpm.at("CPU_FAN"), 1000u);
    EXPECT_EQ(s.cpu.package_temp_c, 55.0);
    EXPECT_EQ(s.cpu.per_core_temp_c, (std::vector<double>{50.0, 52.0}));
    EXPECT_NEAR(*s.cpu.vcore_v, 1.2, 1e-12);  // the board's VCore stands in for SVI2
}

// No MCFG window is set up, so inpoutx64 has port access but no way to the processor. The board
// readings arrive all the same, and the missing processor temperature is left empty with the
// source "n/a".
TEST_F(Ring0, SampleWithAFintekBoardAndNoProcessorPath) {
    bus->inpoutx64 = true;
    bus->chips = {fintek_chip()};
    const auto s = sample_with(bus, "AuthenticAMD").snapshot;
    EXPECT_EQ(s.backends.ring0, "inpoutx64 [no-cpu, SIO Fintek F0541]");
    EXPECT_EQ(s.motherboard.temps_c.at("Temp1"), 35.0);
    EXPECT_EQ(s.motherboard.fans_rpm.at("FAN1"), 1000u);
    EXPECT_FALSE(s.cpu.package_temp_c.has_value());
    EXPECT_EQ(s.cpu.temp_source, "n/a");
}

// Without a driver the sample still completes: the status text explains the absence and the chip
// name is "none".
TEST_F(Ring0, SampleWithoutADriver) {
    const auto s = sample_with(bus, "AuthenticAMD").snapshot;
    EXPECT_EQ(s.backends.ring0, ring0::kNoDriverStatus);
    EXPECT_FALSE(s.backends.ring0_active);
    EXPECT_EQ(s.motherboard.superio_chip, "none");
}

}  // namespace
}  // namespace od::kelvix
