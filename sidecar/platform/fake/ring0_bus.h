#pragma once
// A simulated register bus behind fake PawnIO, WinRing0 and inpoutx64 libraries, for tests of the
// register-access library: Super I/O chip models (ITE, Nuvoton, Fintek) on the configuration
// ports, a host bridge with the SMN index/data pair, an MCFG window, per-processor MSRs and named
// mutexes that can be held, abandoned or fail. Every write reaches the journal.
//
// The fake libraries' exports are plain functions, so they reach the bus of the one live
// Ring0Bus machine; tests run one at a time.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sidecar/platform/ring0_machine.h"

namespace od::kelvix::fake {

struct BusWrite {
    enum class Kind { port, pci_config, physical, pawnio_call };
    Kind kind = Kind::port;
    std::uint64_t address = 0;  // port, PCI register (of 0:0.0), physical address; 0 for a call
    std::uint64_t value = 0;    // byte or dword written; the call's first input
    std::string call;           // PawnIO function name for pawnio_call
    friend bool operator==(const BusWrite&, const BusWrite&) = default;
};

struct SimChip {
    enum class Family { ite, nuvoton, fintek };
    Family family = Family::ite;
    std::uint16_t port = 0x2E;
    std::uint16_t id = 0;
    std::uint16_t vendor = 0x1934;                  // configuration registers 0x23/0x24
    std::uint16_t base_register = 0;                // what 0x60/0x61 of the monitor's logical device hold
    std::uint8_t options = 0;                       // configuration register 0x28
    std::map<std::uint16_t, std::uint8_t> monitor;  // bank × 256 + index (bank 0 but Nuvoton); others read 0

    // Where the monitor answers (the base the library should find).
    std::uint16_t monitor_base() const;
    bool monitor_enabled() const;

    // Configuration state.
    std::size_t key_progress = 0;
    bool config_mode = false;
    std::uint8_t selected = 0;
    std::uint8_t logical_device = 0;
    std::uint8_t monitor_index = 0;
    std::uint8_t bank = 0;
};

enum class MutexMode { free, held_elsewhere, abandoned, failing };

struct SimMutex {
    MutexMode mode = MutexMode::free;
    int owned = 0;  // recursion depth held by the library
    int waits = 0;
    int timeouts = 0;
};

struct Ring0Bus {
    // ---- What the machine offers ----
    std::string vendor = "AuthenticAMD";
    std::uint32_t leaf1_eax = 0x00A20F10;  // family 0x19, model 0x21
    std::uint32_t processors = 4;
    std::optional<std::u16string> install_location;  // HKLM ...\Uninstall\PawnIO InstallLocation
    std::optional<std::u16string> program_files = u"C:\\Program Files";
    std::optional<std::filesystem::path> program_folder;  // holds pawnio_modules
    std::vector<std::uint8_t> mcfg_table;                 // the 'ACPI' 'MCFG' firmware table
    bool mutex_open_fails = false;

    // Which libraries load: PawnIOLib.dll at these full paths; each of the three beside the
    // program (in `program_folder`) or by name from the system folder.
    std::set<std::u16string> pawnio_paths;
    bool pawnio_beside_program = false;
    bool winring0 = false;
    bool inpoutx64 = false;
    std::set<std::u16string> system_libraries;
    // Folders anyone may change: nothing at or below them is held. Other files than the three
    // libraries (the PawnIO modules) are held for real (platform::hold_checked_file, the place
    // rule left to this list).
    std::vector<std::filesystem::path> unprotected;
    std::set<std::string> missing_exports;
    std::set<std::string> failing_pawnio_calls;  // return an error
    bool pawnio_load_fails = false;
    std::int32_t initialize_ols = 1;
    std::uint32_t dll_status = 0;
    std::int32_t inpout_open = 1;

    // ---- The hardware ----
    std::vector<SimChip> chips;
    std::map<std::uint32_t, std::uint32_t> smn;
    bool host_bridge = true;  // PCI 0:0.0 answers the SMN index/data pair
    std::uint64_t mcfg_base = 0;
    std::uint32_t mcfg_id = 0x14801022;                        // vendor and device of 0:0.0 in the window
    std::vector<std::map<std::uint32_t, std::uint64_t>> msrs;  // per processor

    // ---- What happened ----
    std::vector<BusWrite> journal;
    std::vector<std::u16string> loads;      // "path:<full path>" held, or "system:<file>"
    std::vector<std::string> lookups;       // every export asked for
    std::vector<std::string> module_bytes;  // what pawnio_load got, in order
    std::map<std::u16string, SimMutex> mutexes;
    std::vector<std::u16string> mutexes_opened;
    int open_handles = 0;
    int closed_handles = 0;
    int deinitialize_calls = 0;
    std::size_t port_reads = 0;
    std::size_t port_writes = 0;
    std::size_t smn_reads = 0;
    std::size_t lock_waits = 0;
    std::size_t unguarded_port_accesses = 0;  // while the ISA mutex was not held
    std::size_t unguarded_smn_pairs = 0;      // SMN index written while the PCI mutex was not held

    // Bus operations (what the fake exports call).
    std::uint8_t in(std::uint16_t port);
    void out(std::uint16_t port, std::uint8_t value);
    std::uint32_t pci_read(std::uint32_t address, std::uint8_t reg);
    void pci_write(std::uint32_t address, std::uint8_t reg, std::uint32_t value);
    std::uint32_t phys_read(std::uint64_t address);
    void phys_write(std::uint64_t address, std::uint32_t value);
    std::optional<std::uint64_t> msr(std::uint32_t processor, std::uint32_t index) const;
    bool owns(const std::u16string& name) const;

    // An MCFG table of 60 bytes with `base` at byte 44; sets mcfg_base too.
    void set_mcfg(std::uint64_t base);
    void clear_history();

private:
    std::uint32_t smn_index_ = 0;
};

inline const std::u16string kIsaMutexName = u"Access_ISABUS.HTP.Method";
inline const std::u16string kPciMutexName = u"Access_PCI";

// The machine over `bus`; the fake libraries' exports reach this bus while the machine lives.
std::unique_ptr<platform::Ring0Machine> make_ring0_machine(std::shared_ptr<Ring0Bus> bus);

}  // namespace od::kelvix::fake
