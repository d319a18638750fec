#include "sidecar/platform/fake/ring0_bus.h"

#include <cstring>
#include <string_view>

#include "platform/process.h"

#include "sidecar/platform/firmware_tables.h"
#include "sidecar/ring0/entry_points.h"

namespace od::kelvix::fake {
namespace {

namespace abi = ring0::abi;

// Borrowed from the newest SimMachine, which holds the owning pointer; null when no machine lives,
// and bus() dereferences it unchecked.
Ring0Bus* g_bus = nullptr;
int g_live_machines = 0;  // a new machine is made before the one it replaces goes
constexpr abi::Hresult kFail = static_cast<abi::Hresult>(0x80004005u);
constexpr std::uint8_t kIteLogicalDevice = 0x04;
constexpr std::uint8_t kNuvotonLogicalDevice = 0x0B;

Ring0Bus& bus() { return *g_bus; }

// The bytes that must reach the configuration port in this order to open configuration mode. For
// ITE the last one depends on the port: 0xAA at 0x4E, 0x55 elsewhere.
std::vector<std::uint8_t> keys_of(const SimChip& chip) {
    if (chip.family == SimChip::Family::ite)
        return {0x87, 0x01, 0x55, chip.port == 0x4E ? std::uint8_t{0xAA} : std::uint8_t{0x55}};
    return {0x87, 0x87};
}

// Fintek shares logical device 0x04 with ITE; Nuvoton alone differs.
std::uint8_t monitor_device(const SimChip& chip) {
    return chip.family == SimChip::Family::nuvoton ? kNuvotonLogicalDevice : kIteLogicalDevice;
}

// Sixteen-bit values are split with the high byte at the lower register: id 0x8688 reads as 0x86
// at 0x20 and 0x88 at 0x21. The base address at 0x60/0x61 reads 0 until the monitor's logical
// device has been selected through register 0x07.
std::uint8_t config_read(const SimChip& chip) {
    switch (chip.selected) {
        case 0x07: return chip.logical_device;
        case 0x20: return static_cast<std::uint8_t>(chip.id >> 8);
        case 0x21: return static_cast<std::uint8_t>(chip.id);
        case 0x23: return chip.family == SimChip::Family::fintek ? static_cast<std::uint8_t>(chip.vendor >> 8) : 0;
        case 0x24: return chip.family == SimChip::Family::fintek ? static_cast<std::uint8_t>(chip.vendor) : 0;
        case 0x28: return chip.options;
        case 0x60:
            return chip.logical_device == monitor_device(chip) ? static_cast<std::uint8_t>(chip.base_register >> 8) : 0;
        case 0x61:
            return chip.logical_device == monitor_device(chip) ? static_cast<std::uint8_t>(chip.base_register) : 0;
        default: return 0;
    }
}

// Outside configuration mode a byte is matched against the key sequence; inside it, the byte
// selects the register that the next data port access works on.
void config_port_write(SimChip& chip, std::uint8_t value) {
    if (!chip.config_mode) {
        const auto keys = keys_of(chip);
        if (value == keys[chip.key_progress]) {
            // Progress goes back to 0 on completion, which keeps the index within the keys and
            // makes the next entry start from the first key.
            if (++chip.key_progress == keys.size()) {
                chip.config_mode = true;
                chip.key_progress = 0;
            }
        } else {
            // A wrong byte may itself be the first key, so it can start a new attempt. For ITE at
            // 0x2E, writing 0x87, 0x87, 0x01, 0x55, 0x55 still opens the chip: the second 0x87
            // sets progress to 1 and the last three bytes finish it.
            chip.key_progress = value == keys[0] ? 1 : 0;
        }
        return;
    }
    // ITE takes 0xAA as an ordinary register number here and leaves through bit 1 of register 0x02
    // in config_data_write instead. The selected register and logical device survive leaving the
    // mode.
    if (chip.family != SimChip::Family::ite && value == 0xAA) {
        chip.config_mode = false;
        return;
    }
    chip.selected = value;
}

// Writes to other registers are dropped, so the id and base address cannot be altered from the
// library's side; Ring0Bus::out has journalled them by then.
void config_data_write(SimChip& chip, std::uint8_t value) {
    if (chip.selected == 0x07) {
        chip.logical_device = value;
    } else if (chip.family == SimChip::Family::ite && chip.selected == 0x02 && (value & 0x02)) {
        chip.config_mode = false;
    } else if (chip.selected == 0x28) {
        chip.options = value;
    }
}

// ---- PawnIO --------------------------------------------------------------------------------

std::map<void*, bool> g_lpc_handle;  // handle → is the LPC I/O module (else the processor module)
// Handles are mere numbers, never dereferenced. Counting up from a nonzero start keeps them
// distinct from null and from each other, across machines too.
std::uintptr_t g_next_handle = 0x100;

// The new handle has no module yet, so pawnio_execute refuses it until pawnio_load has succeeded.
abi::Hresult pawnio_open(void** handle) {
    *handle = reinterpret_cast<void*>(g_next_handle++);
    ++bus().open_handles;
    return 0;
}

abi::Hresult pawnio_load(void* handle, const std::uint8_t* blob, std::size_t size) {
    if (bus().pawnio_load_fails) return kFail;
    // Built with an explicit size, so zero bytes inside the module are kept.
    const std::string bytes(reinterpret_cast<const char*>(blob), size);
    bus().module_bytes.push_back(bytes);
    // The leading bytes of the module decide which group of calls the handle will serve.
    g_lpc_handle[handle] = bytes.starts_with("LpcIO");
    return 0;
}

// The name picks the operation, and the input and output counts must fit it too. A call refused by
// the early checks (set to fail, unknown handle, wrong module) leaves no journal entry; one that
// passes them but matches no operation is journalled and refused.
abi::Hresult pawnio_execute(void* handle, const char* name, const std::uint64_t* in, std::size_t in_size,
                            std::uint64_t* out, std::size_t out_size, std::size_t* return_size) {
    Ring0Bus& b = bus();
    const std::string_view call(name);
    *return_size = 0;
    if (b.failing_pawnio_calls.contains(std::string(call))) return kFail;
    const auto module = g_lpc_handle.find(handle);
    if (module == g_lpc_handle.end()) return kFail;
    const bool lpc = module->second;
    // Splits the calls between the two modules: ioctl_read_msr on an LpcIO handle fails, and so
    // does ioctl_pio_inb on any other.
    const bool lpc_call = call.starts_with("ioctl_pio") || call == "ioctl_select_slot" || call == "ioctl_find_bars";
    if (lpc != lpc_call) return kFail;
    if (call == "ioctl_pio_inb" && in_size == 1 && out_size == 1) {
        out[0] = b.in(static_cast<std::uint16_t>(in[0]));
        *return_size = 1;
        return 0;
    }
    // No pawnio_call entry is made here, since Ring0Bus::out journals the write as a port write.
    if (call == "ioctl_pio_outb" && in_size == 2) {
        b.out(static_cast<std::uint16_t>(in[0]), static_cast<std::uint8_t>(in[1]));
        return 0;
    }
    if (call == "ioctl_select_slot" && in_size == 1) {
        b.journal.push_back({BusWrite::Kind::pawnio_call, 0, in[0], std::string(call)});
        return 0;
    }
    if (call == "ioctl_find_bars" && in_size == 0) {
        b.journal.push_back({BusWrite::Kind::pawnio_call, 0, 0, std::string(call)});
        return 0;
    }
    if (call == "ioctl_read_msr" && in_size == 1 && out_size == 1) {
        // The call carries no processor number, so processor 0 answers.
        const auto value = b.msr(0, static_cast<std::uint32_t>(in[0]));
        if (!value) return kFail;
        out[0] = *value;
        *return_size = 1;
        return 0;
    }
    if (call == "ioctl_read_smn" && in_size == 1 && out_size == 1) {
        // The SMN address comes with the call itself, so the shared index register is neither used
        // nor changed and no PCI mutex check applies.
        ++b.smn_reads;
        const auto it = b.smn.find(static_cast<std::uint32_t>(in[0]));
        // An address the test did not fill reads as all ones with a success status, as it does
        // through pci_read and phys_read.
        out[0] = it == b.smn.end() ? 0xFFFFFFFFu : it->second;
        *return_size = 1;
        return 0;
    }
    // Anything else, a write of any kind included, is refused and remembered.
    b.journal.push_back({BusWrite::Kind::pawnio_call, 0, in_size ? in[0] : 0, std::string(call)});
    return kFail;
}

// open_handles is not lowered; a test finds a leaked handle by comparing it with closed_handles.
abi::Hresult pawnio_close(void* handle) {
    g_lpc_handle.erase(handle);
    ++bus().closed_handles;
    return 0;
}

// ---- WinRing0 ------------------------------------------------------------------------------

std::int32_t initialize_ols() { return bus().initialize_ols; }
void deinitialize_ols() { ++bus().deinitialize_calls; }
std::uint32_t get_dll_status() { return bus().dll_status; }
std::uint8_t read_io_port_byte(std::uint16_t port) { return bus().in(port); }
void write_io_port_byte(std::uint16_t port, std::uint8_t value) { bus().out(port, value); }
std::uint32_t read_pci_config_dword(std::uint32_t address, std::uint8_t reg) { return bus().pci_read(address, reg); }
void write_pci_config_dword(std::uint32_t address, std::uint8_t reg, std::uint32_t value) {
    bus().pci_write(address, reg, value);
}
// Returns 1 on success and 0 on failure, the reverse of the PawnIO functions, where 0 is success.
// On failure eax and edx are left untouched.
std::int32_t rdmsr(std::uint32_t index, std::uint32_t* eax, std::uint32_t* edx) {
    const auto value = bus().msr(0, index);
    if (!value) return 0;
    *eax = static_cast<std::uint32_t>(*value);
    *edx = static_cast<std::uint32_t>(*value >> 32);
    return 1;
}
std::int32_t rdmsr_tx(std::uint32_t index, std::uint32_t* eax, std::uint32_t* edx, std::uintptr_t mask) {
    // __builtin_ctzll is undefined for 0, so an empty mask has to be refused first.
    if (mask == 0) return 0;
    // The lowest set bit names the processor: mask 0b1100 reads processor 2.
    const auto value = bus().msr(static_cast<std::uint32_t>(__builtin_ctzll(mask)), index);
    if (!value) return 0;
    *eax = static_cast<std::uint32_t>(*value);
    *edx = static_cast<std::uint32_t>(*value >> 32);
    return 1;
}

// ---- inpoutx64 -----------------------------------------------------------------------------

std::int32_t is_inpout_driver_open() { return bus().inpout_open; }
void dl_port_write(std::uint16_t port, std::uint8_t value) { bus().out(port, value); }
std::uint8_t dl_port_read(std::uint16_t port) { return bus().in(port); }
// The returned pointer is just the address passed in, so it tells nothing about whether something
// answered there; an address outside the simulated window shows only as 0xFFFFFFFF in value.
std::uint8_t* get_phys_long(std::uint8_t* address, std::uint32_t* value) {
    *value = bus().phys_read(reinterpret_cast<std::uintptr_t>(address));
    return address;
}
std::int32_t set_phys_long(std::uint8_t* address, std::uint32_t value) {
    bus().phys_write(reinterpret_cast<std::uintptr_t>(address), value);
    return 1;
}

// ---- The machine ---------------------------------------------------------------------------

enum class Which { pawnio, winring0, inpoutx64 };

// Erases the function's type. The caller must cast back to exactly the signature defined here
// before calling, or the call is undefined.
template <class F>
platform::Library::Symbol as_symbol(F f) {
    return reinterpret_cast<platform::Library::Symbol>(f);
}

platform::Library::Symbol export_of(Which which, std::string_view name) {
    switch (which) {
        case Which::pawnio:
            if (name == "pawnio_open") return as_symbol(&pawnio_open);
            if (name == "pawnio_load") return as_symbol(&pawnio_load);
            if (name == "pawnio_execute") return as_symbol(&pawnio_execute);
            if (name == "pawnio_close") return as_symbol(&pawnio_close);
            return nullptr;
        case Which::winring0:
            if (name == "InitializeOls") return as_symbol(&initialize_ols);
            if (name == "DeinitializeOls") return as_symbol(&deinitialize_ols);
            if (name == "GetDllStatus") return as_symbol(&get_dll_status);
            if (name == "ReadIoPortByte") return as_symbol(&read_io_port_byte);
            if (name == "WriteIoPortByte") return as_symbol(&write_io_port_byte);
            if (name == "ReadPciConfigDword") return as_symbol(&read_pci_config_dword);
            if (name == "WritePciConfigDword") return as_symbol(&write_pci_config_dword);
            if (name == "Rdmsr") return as_symbol(&rdmsr);
            if (name == "RdmsrTx") return as_symbol(&rdmsr_tx);
            return nullptr;
        case Which::inpoutx64:
            if (name == "IsInpOutDriverOpen") return as_symbol(&is_inpout_driver_open);
            if (name == "DlPortWritePortUchar") return as_symbol(&dl_port_write);
            if (name == "DlPortReadPortUchar") return as_symbol(&dl_port_read);
            if (name == "GetPhysLong") return as_symbol(&get_phys_long);
            if (name == "SetPhysLong") return as_symbol(&set_phys_long);
            return nullptr;
    }
    return nullptr;
}

class SimLibrary final : public platform::Library {
public:
    explicit SimLibrary(Which which) : which_(which) {}
    Symbol symbol(const char* name) override {
        // Logged before the missing check, so names that resolve to nothing appear in lookups too.
        bus().lookups.emplace_back(name);
        if (bus().missing_exports.contains(name)) return nullptr;
        return export_of(which_, name);
    }

private:
    Which which_;
};

// A fake library's place: the folder and file stand for themselves, nothing is opened.
class SimHeldFolder final : public od::platform::HeldFolder {
public:
    explicit SimHeldFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path final_path() const override { return path_; }
    bool is(const std::filesystem::path& path) const override { return path == path_; }
    std::expected<std::vector<std::uint32_t>, od::platform::OsError> end_inside(std::uint32_t) override {
        return std::vector<std::uint32_t>{};
    }
    std::expected<std::optional<std::string>, od::platform::OsError> other_writer() const override {
        return std::nullopt;
    }

private:
    std::filesystem::path path_;
};

class SimLibraryFile final : public od::platform::ToolFile {
public:
    explicit SimLibraryFile(std::filesystem::path path) : path_(std::move(path)) {}
    const std::filesystem::path& path() const override { return path_; }
    std::expected<std::uint64_t, od::platform::OsError> size() override { return 2; }
    // Must stay as long as size() says: two bytes.
    std::expected<std::string, od::platform::OsError> read_all() override { return std::string("MZ"); }
    std::expected<std::unique_ptr<ToolFile>, od::platform::OsError> duplicate() override {
        // The copy shares nothing with this object but the path's value, so either may be
        // destroyed first.
        return std::make_unique<SimLibraryFile>(path_);
    }
    // No operating system handle stands behind this file.
    std::intptr_t native() const override { return -1; }

private:
    std::filesystem::path path_;
};

// The last component of a Windows or Linux path.
std::u16string_view file_name_of(std::u16string_view path) {
    // Both separators count, whatever the host: u"C:\\a/b.dll" gives u"b.dll". A path ending in a
    // separator gives an empty name, which matches no library.
    const auto slash = path.find_last_of(u"\\/");
    return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

// The separator test keeps C:\App2\x.dll from counting as inside C:\App. The comparison is by text
// and case, the folder itself is not inside itself, and the folder must be written without a
// trailing separator.
bool inside(std::u16string_view path, const std::filesystem::path& folder) {
    const std::u16string f = folder.u16string();
    return path.size() > f.size() && path.starts_with(f) && (path[f.size()] == u'/' || path[f.size()] == u'\\');
}

std::optional<Which> library_named(std::u16string_view name) {
    if (name == u"PawnIOLib.dll") return Which::pawnio;
    if (name == u"WinRing0x64.dll") return Which::winring0;
    if (name == u"inpoutx64.dll") return Which::inpoutx64;
    return std::nullopt;
}

class SimNamedMutex final : public platform::NamedMutex {
public:
    explicit SimNamedMutex(std::u16string name) : name_(std::move(name)) {}
    // Answers at once from the mode the test set; the timeout is ignored. State is looked up by
    // name, so two objects opened under one name share one ownership count.
    platform::MutexWait wait(std::uint32_t) override {
        SimMutex& m = bus().mutexes[name_];
        ++m.waits;
        ++bus().lock_waits;
        switch (m.mode) {
            case MutexMode::free: ++m.owned; return platform::MutexWait::signalled;
            // An abandoned mutex still passes to the waiter, so ownership is counted. The mode
            // turns to free, so the next wait is an ordinary one.
            case MutexMode::abandoned:
                m.mode = MutexMode::free;
                ++m.owned;
                return platform::MutexWait::abandoned;
            case MutexMode::held_elsewhere: ++m.timeouts; return platform::MutexWait::timed_out;
            case MutexMode::failing: return platform::MutexWait::failed;
        }
        return platform::MutexWait::failed;
    }
    // Undoes one successful wait, signalled or abandoned. A release without one would make the
    // count too low, and owns() would then report a held mutex as free.
    void release() override { --bus().mutexes[name_].owned; }

private:
    std::u16string name_;
};

class SimMachine final : public platform::Ring0Machine {
public:
    explicit SimMachine(std::shared_ptr<Ring0Bus> bus) : bus_(std::move(bus)) {
        g_bus = bus_.get();
        ++g_live_machines;
    }
    ~SimMachine() override {
        // With an old machine alive, making a new one raises the count to 2 and points g_bus at
        // the new bus; destroying the old one leaves 1, so the pointer stays.
        if (--g_live_machines == 0) g_bus = nullptr;
    }
    // A copy would lower the live count when destroyed without ever having raised it.
    SimMachine(const SimMachine&) = delete;
    SimMachine& operator=(const SimMachine&) = delete;

    std::expected<od::platform::HeldFile, od::platform::HeldFileError> hold_file(
        const std::filesystem::path& path) override {
        using Kind = od::platform::HeldFileError::Kind;
        const std::u16string text = path.u16string();
        bus_->loads.push_back(u"path:" + text);
        // Tested before the name is looked at, so the rule covers module files on disk as well as
        // the simulated libraries.
        for (const auto& folder : bus_->unprotected) {
            if (inside(text, folder))
                return std::unexpected(od::platform::HeldFileError{
                    Kind::unprotected, od::platform::path_to_utf8(path) + ": its folder can be changed by S-1-1-0"});
        }
        const auto which = library_named(file_name_of(text));
        // The place is the bus's to say; the file itself is held and read for real.
        if (!which) return od::platform::hold_checked_file(path, od::platform::FileRule{false, false, std::nullopt});
        // Testing the optional first keeps an unset program folder from being dereferenced.
        const bool beside = bus_->program_folder && path.parent_path() == *bus_->program_folder;
        bool present = false;
        switch (*which) {
            case Which::pawnio:
                present = bus_->pawnio_paths.contains(text) || (beside && bus_->pawnio_beside_program);
                break;
            case Which::winring0: present = beside && bus_->winring0; break;
            case Which::inpoutx64: present = beside && bus_->inpoutx64; break;
        }
        if (!present) return std::unexpected(od::platform::HeldFileError{Kind::missing, "no such file"});
        od::platform::HeldFile held;
        held.folder = std::make_unique<SimHeldFolder>(path.parent_path());
        held.file = std::make_unique<SimLibraryFile>(path);
        return held;
    }
    // Adds nothing to loads, because hold_file has already recorded the path. The file name alone
    // picks the exports.
    std::unique_ptr<platform::Library> load_held_library(const od::platform::HeldFile& file) override {
        const auto which = library_named(file_name_of(file.file->path().u16string()));
        if (!which) return nullptr;
        return std::make_unique<SimLibrary>(*which);
    }
    std::unique_ptr<platform::Library> load_system_library(std::u16string_view name) override {
        // Recorded before the checks, so refused attempts show up in loads as well.
        bus_->loads.push_back(u"system:" + std::u16string(name));
        if (!bus_->system_libraries.contains(std::u16string(name))) return nullptr;
        const auto which = library_named(name);
        if (!which) return nullptr;
        return std::make_unique<SimLibrary>(*which);
    }
    platform::Cpuid cpuid(std::uint32_t leaf) override {
        platform::Cpuid r;
        if (leaf == 0) {
            char text[12] = {};
            // A shorter vendor string is padded with zeros and a longer one cut at 12 bytes.
            std::memcpy(text, bus_->vendor.data(), std::min<std::size_t>(12, bus_->vendor.size()));
            // CPUID returns the vendor text in the order EBX, EDX, ECX: "AuthenticAMD" becomes
            // "Auth", "enti", "cAMD".
            std::memcpy(&r.ebx, text, 4);
            std::memcpy(&r.edx, text + 4, 4);
            std::memcpy(&r.ecx, text + 8, 4);
            r.eax = 0x10;
        } else if (leaf == 1) {
            r.eax = bus_->leaf1_eax;
        }
        return r;
    }
    std::unique_ptr<platform::NamedMutex> open_mutex(std::u16string_view name) override {
        // A failed open leaves no trace in mutexes_opened or mutexes.
        if (bus_->mutex_open_fails) return nullptr;
        bus_->mutexes_opened.emplace_back(name);
        (void)bus_->mutexes[std::u16string(name)];
        return std::make_unique<SimNamedMutex>(std::u16string(name));
    }
    std::uint32_t firmware_table(std::uint32_t provider, std::uint32_t table_id,
                                 std::span<std::uint8_t> buffer) override {
        if (provider != platform::kProviderAcpi || table_id != 0x4746434D || bus_->mcfg_table.empty()) return 0;
        const auto size = static_cast<std::uint32_t>(bus_->mcfg_table.size());
        // The size is returned even when nothing is copied, so a caller can ask with an empty
        // buffer, learn 60 for a table from set_mcfg, and ask again.
        if (buffer.size() >= size) std::memcpy(buffer.data(), bus_->mcfg_table.data(), size);
        return size;
    }
    std::optional<std::u16string> machine_string(std::string_view key, std::string_view value) override {
        if (key != "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\PawnIO" || value != "InstallLocation") {
            return std::nullopt;
        }
        return bus_->install_location;
    }
    std::optional<std::u16string> program_files_folder() override { return bus_->program_files; }
    std::optional<std::filesystem::path> program_folder() override { return bus_->program_folder; }
    std::uint32_t processor_count() override { return bus_->processors; }

private:
    // Shared ownership keeps the bus alive for as long as g_bus may point to it through this
    // machine.
    std::shared_ptr<Ring0Bus> bus_;
};

}  // namespace

// Index and data ports sit at this base plus 5 and plus 6. ITE drops the low three bits in every
// case; the others do so only when those bits are 5, so 0x295 gives 0x290 while 0x290 stays as it
// is.
std::uint16_t SimChip::monitor_base() const {
    if (family == Family::ite) return static_cast<std::uint16_t>(base_register & ~7u);
    return (base_register & 7) == 5 ? static_cast<std::uint16_t>(base_register & ~7u) : base_register;
}

// Bit 4 of register 0x28 switches a Nuvoton monitor off; clearing it through the configuration
// ports makes the monitor answer.
bool SimChip::monitor_enabled() const { return family != Family::nuvoton || (options & 0x10) == 0; }

bool Ring0Bus::owns(const std::u16string& name) const {
    const auto it = mutexes.find(name);
    return it != mutexes.end() && it->second.owned > 0;
}

// The first chip that claims the port answers. With none, the result is 0xFF, whereas a monitor
// register the test did not fill reads 0, so an absent chip and an empty register can be told
// apart.
std::uint8_t Ring0Bus::in(std::uint16_t port) {
    ++port_reads;
    if (!owns(kIsaMutexName)) ++unguarded_port_accesses;
    for (SimChip& chip : chips) {
        if (chip.config_mode && port == chip.port + 1) return config_read(chip);
        const std::uint16_t base = chip.monitor_base();
        if (chip.monitor_enabled() && base != 0 && port == base + 6) {
            const std::uint16_t bank = chip.family == SimChip::Family::nuvoton ? chip.bank : 0;
            // Bank 4, index 0x90 looks up key 0x0490.
            const auto it = chip.monitor.find(static_cast<std::uint16_t>(bank << 8 | chip.monitor_index));
            return it == chip.monitor.end() ? std::uint8_t{0} : it->second;
        }
    }
    return 0xFF;
}

void Ring0Bus::out(std::uint16_t port, std::uint8_t value) {
    ++port_writes;
    if (!owns(kIsaMutexName)) ++unguarded_port_accesses;
    // Journalled before routing, so a write to a port where nothing answers is recorded too.
    journal.push_back({BusWrite::Kind::port, port, value, {}});
    // Unlike in(), there is no early return: each chip sees the write.
    for (SimChip& chip : chips) {
        if (port == chip.port) config_port_write(chip, value);
        if (port == chip.port + 1 && chip.config_mode) config_data_write(chip, value);
        const std::uint16_t base = chip.monitor_base();
        // A base of 0 means the monitor has no address; without this test, ports 5 and 6 would
        // reach it.
        if (!chip.monitor_enabled() || base == 0) continue;
        if (port == base + 5) chip.monitor_index = value;
        // Register 0x4E selects the bank for later reads. Other monitor data writes change nothing
        // in the chip, though the journal has them.
        if (port == base + 6 && chip.family == SimChip::Family::nuvoton && chip.monitor_index == 0x4E)
            chip.bank = value;
    }
}

std::uint32_t Ring0Bus::pci_read(std::uint32_t address, std::uint8_t reg) {
    // All ones is what PCI configuration space gives for an absent device.
    if (address != 0 || !host_bridge) return 0xFFFFFFFFu;
    if (reg == 0x64) {
        ++smn_reads;
        const auto it = smn.find(smn_index_);
        return it == smn.end() ? 0xFFFFFFFFu : it->second;
    }
    if (reg == 0x60) return smn_index_;
    return reg == 0 ? mcfg_id : 0;
}

void Ring0Bus::pci_write(std::uint32_t address, std::uint8_t reg, std::uint32_t value) {
    // The register takes the low 8 bits: address 1, register 0x60 is journalled as 0x160.
    journal.push_back({BusWrite::Kind::pci_config, static_cast<std::uint64_t>(address) << 8 | reg, value, {}});
    if (reg == 0x60 && !owns(kPciMutexName)) ++unguarded_smn_pairs;
    // phys_write sets this same index, so both routes to the SMN pair share one state, and an
    // index set by one can be overwritten by the other. A write to data register 0x64 is
    // journalled but leaves the smn map as it was.
    if (address == 0 && host_bridge && reg == 0x60) smn_index_ = value;
}

std::uint32_t Ring0Bus::phys_read(std::uint64_t address) {
    // A base of 0 means there is no window; without this test, physical address 0 would answer
    // with the device id.
    if (mcfg_base == 0) return 0xFFFFFFFFu;
    if (address == mcfg_base) return mcfg_id;
    if (address == mcfg_base + 0x64) {
        ++smn_reads;
        const auto it = smn.find(smn_index_);
        return it == smn.end() ? 0xFFFFFFFFu : it->second;
    }
    return 0xFFFFFFFFu;
}

void Ring0Bus::phys_write(std::uint64_t address, std::uint32_t value) {
    journal.push_back({BusWrite::Kind::physical, address, value, {}});
    if (address == mcfg_base + 0x60 && !owns(kPciMutexName)) ++unguarded_smn_pairs;
    if (mcfg_base != 0 && address == mcfg_base + 0x60) smn_index_ = value;
}

// Nothing is returned when the processor has no map or its map lacks the index. The processors
// field plays no part, so a test must fill msrs for each processor it wants readable.
std::optional<std::uint64_t> Ring0Bus::msr(std::uint32_t processor, std::uint32_t index) const {
    if (processor >= msrs.size()) return std::nullopt;
    const auto it = msrs[processor].find(index);
    if (it == msrs[processor].end()) return std::nullopt;
    return it->second;
}

// Fills in just the signature and the base address; the other bytes, length and checksum among
// them, stay 0. A base of 0 leaves the window closed.
void Ring0Bus::set_mcfg(std::uint64_t base) {
    mcfg_base = base;
    mcfg_table.assign(60, 0);
    std::memcpy(mcfg_table.data(), "MCFG", 4);
    // Little-endian, whatever the host: base 0xE0000000 puts 0xE0 in byte 47 and 0 in the other
    // seven.
    for (int i = 0; i < 8; ++i)
        mcfg_table[44 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(base >> (8 * i));
}

// Clears the journal and the access counters only. Loads, lookups, module bytes, handle counts,
// mutex state and the SMN index carry over.
void Ring0Bus::clear_history() {
    journal.clear();
    port_reads = port_writes = smn_reads = lock_waits = 0;
    unguarded_port_accesses = unguarded_smn_pairs = 0;
}

// From this call on, the library exports reach this bus, even those obtained from an earlier
// machine.
std::unique_ptr<platform::Ring0Machine> make_ring0_machine(std::shared_ptr<Ring0Bus> bus) {
    return std::make_unique<SimMachine>(std::move(bus));
}

}  // namespace od::kelvix::fake
