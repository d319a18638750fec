/*
 * Reads processor and board sensors through one of three kernel drivers. ring0_init picks the
 * first back end that opens, looks for a Super I/O chip and writes a status line; the read
 * functions then work from the shared State, and ring0_shutdown undoes the opening. Port, MSR and
 * SMN helpers hide which driver is active, and the sensor decoders sit on top of them. Each
 * index/data sequence on a shared bus runs under a named mutex, and a busy bus costs a reading
 * instead of blocking.
 */
#include "sidecar/ring0/ring0.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/admin_folder.h"
#include "sidecar/platform/firmware_tables.h"
#include "sidecar/ring0/entry_points.h"

namespace od::kelvix::ring0 {
namespace {

using platform::MutexWait;

enum class Backend { none, inpoutx64, winring0, pawnio };
enum class ChipFamily { none, ite, nuvoton, fintek };

constexpr std::uint32_t kLockWaitMs = 200;
// 16 MiB, the upper limit on how much of a module file is read into memory.
constexpr std::uintmax_t kMaxModuleBytes = 16u * 1024u * 1024u;
constexpr std::size_t kMaxFolderChars = 259;  // MAX_PATH less the terminator
// Stands for a failed SMN read. A register that truly holds all ones cannot be told apart from it,
// so callers treat that as no reading too.
constexpr std::uint32_t kNoSmn = 0xFFFFFFFFu;
constexpr std::uint32_t kTableMcfg = 0x4746434D;  // "MCFG" as GetSystemFirmwareTable takes it
// Mutual exclusion works only between programs that use the same names, so changing either text
// would silently end the coordination.
constexpr const char16_t* kIsaMutex = u"Access_ISABUS.HTP.Method";
constexpr const char16_t* kPciMutex = u"Access_PCI";
constexpr const char* kPawnioKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\PawnIO";

// Addresses inside the loaded library; null means not looked up or not exported. They are
// meaningless once the library is unloaded, which is why drop_backend clears them together.
struct EntryPoints {
    abi::PawnioOpen pawnio_open = nullptr;
    abi::PawnioLoad pawnio_load = nullptr;
    abi::PawnioExecute pawnio_execute = nullptr;
    abi::PawnioClose pawnio_close = nullptr;
    abi::InitializeOls initialize_ols = nullptr;
    abi::DeinitializeOls deinitialize_ols = nullptr;
    abi::GetDllStatus get_dll_status = nullptr;
    abi::ReadIoPortByte read_io_port_byte = nullptr;
    abi::WriteIoPortByte write_io_port_byte = nullptr;
    abi::ReadPciConfigDword read_pci_config_dword = nullptr;
    abi::WritePciConfigDword write_pci_config_dword = nullptr;
    abi::Rdmsr rdmsr = nullptr;
    abi::RdmsrTx rdmsr_tx = nullptr;
    abi::IsInpOutDriverOpen is_inpout_driver_open = nullptr;
    abi::DlPortWritePortUchar dl_port_write = nullptr;
    abi::DlPortReadPortUchar dl_port_read = nullptr;
    abi::GetPhysLong get_phys_long = nullptr;
    abi::SetPhysLong set_phys_long = nullptr;
};

// The single state behind the functions of this file. It carries no lock of its own: the bus
// mutexes guard hardware sequences, not these fields.
struct State {
    std::unique_ptr<platform::Ring0Machine> machine;
    Backend backend = Backend::none;
    CpuIdentity cpu;
    bool smn_available = false;
    bool smn_via_pci = false;
    bool msr_available = false;
    // The library's file stays held for as long as the library is loaded (declared first, so it
    // is let go after the library).
    std::optional<od::platform::HeldFile> library_file;
    std::unique_ptr<platform::Library> library;
    EntryPoints entry;
    void* cpu_module = nullptr;
    void* lpc_module = nullptr;
    // The slot last selected in the LpcIO module, or -1 when none is known.
    int selected_slot = -1;
    std::uint64_t mcfg_base = 0;
    std::unique_ptr<platform::NamedMutex> isa_lock;
    std::unique_ptr<platform::NamedMutex> pci_lock;
    std::string status = "not initialized";
    // Why a back end stayed off because of its place; it explains more than any other failure.
    std::string refused;
    std::uint16_t sio_port = 0;
    std::uint16_t sio_id = 0;
    // Address of the chip's monitor window; 0 means there is no chip to read, and
    // read_superio_sensors then returns at once.
    std::uint16_t sio_base = 0;
    ChipFamily sio_family = ChipFamily::none;
    char chip_name[48] = "none";
};

State& state() {
    static State s;
    return s;
}

platform::Ring0Machine& machine() {
    State& s = state();
    // Opens the real machine on first use unless install_machine has put another one in place.
    if (!s.machine) s.machine = platform::open_ring0_machine();
    return *s.machine;
}

void set_status(const char* format, ...) __attribute__((format(printf, 1, 2)));
void set_status(const char* format, ...) {
    // A longer message is cut to 255 characters.
    char text[256];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    state().status = text;
}

template <class F>
F lookup(const char* name) {
    // Needs a loaded library. A missing export comes back as null, so the caller must test it; the
    // type F is taken on trust and must match the real signature.
    return reinterpret_cast<F>(state().library->symbol(name));
}

// Forgets every trace of a back end that failed or was closed, so the next starts clean.
void drop_backend() {
    State& s = state();
    // The function pointers and module handles go before the library they belong to, and the file
    // hold goes last, after the library is unloaded. Open module handles are not closed here;
    // ring0_shutdown does that first.
    s.entry = {};
    s.cpu_module = nullptr;
    s.lpc_module = nullptr;
    s.selected_slot = -1;
    s.mcfg_base = 0;
    s.library.reset();
    s.library_file.reset();
}

// Holds a bus mutex for one whole register sequence. Another program's index/data sequence on
// the same chip must not interleave with ours, so a lock not had within 200 ms skips the access
// rather than going ahead unguarded. Without a mutex at all there is no one to coordinate with.
class BusLock {
public:
    explicit BusLock(platform::NamedMutex* mutex) : mutex_(mutex) {
        if (mutex_ == nullptr) return;
        const MutexWait result = mutex_->wait(kLockWaitMs);
        // An abandoned mutex counts as held because the wait has made us its owner; without the
        // release in the destructor, other programs would stay locked out.
        held_ = result == MutexWait::signalled || result == MutexWait::abandoned;
    }
    ~BusLock() {
        if (held_) mutex_->release();
    }
    BusLock(const BusLock&) = delete;
    BusLock& operator=(const BusLock&) = delete;
    // True also without a mutex. Callers must test this before the first register access, since
    // the constructor cannot report a timeout.
    bool ok() const { return mutex_ == nullptr || held_; }

private:
    platform::NamedMutex* mutex_;
    bool held_ = false;
};

// ---- Back-end primitives -------------------------------------------------------------------

bool pawnio_call(void* module, const char* name, const std::uint64_t* in, std::size_t in_count, std::uint64_t* out,
                 std::size_t out_count) {
    const State& s = state();
    // A null module simply fails, so read_msr can pass cpu_module without testing it.
    if (module == nullptr || s.entry.pawnio_execute == nullptr) return false;
    std::size_t returned = 0;
    // The result is an HRESULT, and just 0 counts as success.
    return s.entry.pawnio_execute(module, name, in, in_count, out, out_count, &returned) == 0;
}

// The LpcIO module works on one slot at a time: ports 0x2E and 0x2F belong to slot 0, 0x4E and
// 0x4F to slot 1. Other ports, such as the monitor window, leave the selection as it is.
void select_slot_for(std::uint16_t port) {
    State& s = state();
    int wanted = -1;
    if (port == 0x2E || port == 0x2F) wanted = 0;
    if (port == 0x4E || port == 0x4F) wanted = 1;
    if (wanted < 0 || wanted == s.selected_slot) return;
    const std::uint64_t in = static_cast<std::uint64_t>(wanted);
    // Remembered after success alone, so a failed selection is tried again at the next access.
    if (pawnio_call(s.lpc_module, "ioctl_select_slot", &in, 1, nullptr, 0)) s.selected_slot = wanted;
}

// Tells whether a port read can reach the hardware, which port_read itself cannot express because
// 0xFF is also a possible register value.
bool has_port_read() {
    const State& s = state();
    switch (s.backend) {
        case Backend::pawnio: return s.lpc_module != nullptr;
        case Backend::winring0: return s.entry.read_io_port_byte != nullptr;
        case Backend::inpoutx64: return s.entry.dl_port_read != nullptr;
        case Backend::none: return false;
    }
    return false;
}

// Returns 0xFF whenever the read cannot be done, the same value an unanswered port gives. Callers
// must therefore reject 0xFF by range or by checking an id.
std::uint8_t port_read(std::uint16_t port) {
    const State& s = state();
    switch (s.backend) {
        case Backend::pawnio: {
            if (s.lpc_module == nullptr) return 0xFF;
            select_slot_for(port);
            const std::uint64_t in = port;
            std::uint64_t out = 0xFF;
            if (!pawnio_call(s.lpc_module, "ioctl_pio_inb", &in, 1, &out, 1)) return 0xFF;
            return static_cast<std::uint8_t>(out & 0xFF);
        }
        case Backend::winring0: return s.entry.read_io_port_byte ? s.entry.read_io_port_byte(port) : std::uint8_t{0xFF};
        case Backend::inpoutx64: return s.entry.dl_port_read ? s.entry.dl_port_read(port) : std::uint8_t{0xFF};
        case Backend::none: return 0xFF;
    }
    return 0xFF;
}

// A write that cannot be done is dropped without notice; a failure shows itself only in what is
// read back afterwards.
void port_write(std::uint16_t port, std::uint8_t value) {
    const State& s = state();
    switch (s.backend) {
        case Backend::pawnio: {
            if (s.lpc_module == nullptr) return;
            select_slot_for(port);
            // The module takes its arguments as 64-bit cells: the port first, then the value.
            const std::uint64_t in[2] = {port, value};
            (void)pawnio_call(s.lpc_module, "ioctl_pio_outb", in, 2, nullptr, 0);
            return;
        }
        case Backend::winring0:
            if (s.entry.write_io_port_byte) s.entry.write_io_port_byte(port, value);
            return;
        case Backend::inpoutx64:
            if (s.entry.dl_port_write) s.entry.dl_port_write(port, value);
            return;
        case Backend::none: return;
    }
}

std::uint8_t* physical(std::uint64_t address) {
    // The driver's functions take a physical address in the form of a pointer. It must not be
    // dereferenced here, since it means nothing in this process's address space.
    return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(address));
}

// MSR read on any processor.
bool read_msr(std::uint32_t index, std::uint32_t& low, std::uint32_t& high) {
    const State& s = state();
    if (s.backend == Backend::pawnio) {
        const std::uint64_t in = index;
        std::uint64_t out = 0;
        if (!pawnio_call(s.cpu_module, "ioctl_read_msr", &in, 1, &out, 1)) return false;
        // The 64-bit register arrives in one cell and is split: 0x100000002 gives low 2 and high
        // 1.
        low = static_cast<std::uint32_t>(out);
        high = static_cast<std::uint32_t>(out >> 32);
        return true;
    }
    // Rdmsr reports success with a nonzero value, the reverse of the PawnIO calls. The inpoutx64
    // back end has no MSR access and ends in false.
    if (s.backend == Backend::winring0 && s.entry.rdmsr) return s.entry.rdmsr(index, &low, &high) != 0;
    return false;
}

bool has_msr_on_processor() { return state().backend == Backend::winring0 && state().entry.rdmsr_tx != nullptr; }

bool read_msr_on(std::uint32_t index, std::uint32_t processor, std::uint32_t& low, std::uint32_t& high) {
    if (!has_msr_on_processor()) return false;
    // The processor is chosen by a one-bit mask: processor 3 gives 0x8. The number must stay below
    // 64, the width of the mask, which read_core_temps ensures.
    return state().entry.rdmsr_tx(index, &low, &high, std::uintptr_t{1} << processor) != 0;
}

// ---- Opening the back ends -----------------------------------------------------------------

bool is_absolute_windows_path(std::u16string_view path) {
    // C:\Tools and \\server\share pass. C:Tools depends on the drive's current folder and \Tools
    // on the current drive, so both are refused.
    if (path.size() >= 3 && path[1] == u':' && (path[2] == u'\\' || path[2] == u'/')) {
        const char16_t d = path[0];
        return (d >= u'A' && d <= u'Z') || (d >= u'a' && d <= u'z');
    }
    return path.size() >= 3 && path[0] == u'\\' && path[1] == u'\\';
}

// A folder text from outside is used only when it names a whole place: an empty, relative or
// overlong one counts as absent, so the library is never looked up relative to anything.
std::optional<std::u16string> usable_folder(std::optional<std::u16string> folder) {
    // Zeros at the end are stripped because registry strings can carry their terminator. A zero
    // inside the text is refused: a Windows call would stop there and use a different, shorter
    // path.
    if (!folder) return std::nullopt;
    while (!folder->empty() && folder->back() == u'\0') folder->pop_back();
    if (folder->empty() || folder->size() > kMaxFolderChars) return std::nullopt;
    if (folder->find(u'\0') != std::u16string::npos || !is_absolute_windows_path(*folder)) return std::nullopt;
    return folder;
}

// Joined with the separator the folder's text already uses (a Windows folder read from the
// registry keeps its backslashes wherever the tests run).
std::u16string in_folder(std::u16string folder, std::u16string_view name) {
    char16_t separator = static_cast<char16_t>(std::filesystem::path::preferred_separator);
    if (folder.find(u'\\') != std::u16string::npos)
        separator = u'\\';
    else if (folder.find(u'/') != std::u16string::npos)
        separator = u'/';
    if (folder.back() != u'\\' && folder.back() != u'/') folder += separator;
    folder += name;
    return folder;
}

inline constexpr std::string_view kOffWhereOthersWrite = "The register drivers are off";

// The file `name` in `folder`, held, or nothing: a driver's file is used only from a place only
// administrators can change. A refusal for its place is kept for the status, in the words the
// pages use; the folder is checked before the file is looked for, so a folder anyone may change is
// named even when nothing is in it.
std::optional<od::platform::HeldFile> hold_driver_file(const std::filesystem::path& folder, std::u16string_view name) {
    std::u16string text = folder.u16string();
    while (text.size() > 3 && (text.back() == u'\\' || text.back() == u'/')) text.pop_back();
    auto held = machine().hold_file(std::filesystem::path(in_folder(text, name)));
    if (held) return std::move(*held);
    State& s = state();
    // The first refusal is kept. Later attempts with other folders or drivers do not replace it,
    // and a file that is merely missing leaves no message.
    if (held.error().kind == od::platform::HeldFileError::Kind::unprotected && s.refused.empty()) {
        s.refused = od::platform::unprotected_folder_text(std::filesystem::path(text), kOffWhereOthersWrite);
    }
    return std::nullopt;
}

// The back end's library held in `folder` (a driver's install folder or the program's own) and
// loaded from there.
bool load_held_backend(const std::optional<std::filesystem::path>& folder, std::u16string_view name) {
    State& s = state();
    if (!folder) return false;
    auto held = hold_driver_file(*folder, name);
    if (!held) return false;
    // The hold is alive during the load, so the file that was checked is the one that gets loaded.
    // It moves into the state only after success; on failure it ends with this function.
    s.library = machine().load_held_library(*held);
    if (!s.library) return false;
    s.library_file = std::move(held);
    return true;
}

void* load_pawnio_module(std::u16string_view file_name) {
    // Returns an open PawnIO handle with the module loaded, or nullptr. The PawnIO entry points
    // must have been looked up before, as they are called without a test.
    const State& s = state();
    const auto folder = machine().program_folder();
    if (!folder) return nullptr;
    // Read through the hold: the bytes the driver gets are those of the file that was checked.
    auto held = hold_driver_file(*folder / "pawnio_modules", file_name);
    if (!held) return nullptr;
    // The size is checked before reading, so an empty or oversized file is not brought into
    // memory; the length is compared again afterwards to refuse a partial read.
    const auto size = held->file->size();
    if (!size || *size < 1 || *size > kMaxModuleBytes) return nullptr;
    const auto bytes = held->file->read_all();
    if (!bytes || bytes->size() != *size) return nullptr;
    void* handle = nullptr;
    if (s.entry.pawnio_open(&handle) != 0 || handle == nullptr) return nullptr;
    if (s.entry.pawnio_load(handle, reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()) != 0) {
        // The handle was already open when the load failed, so it has to be closed here or it
        // would leak.
        s.entry.pawnio_close(handle);
        return nullptr;
    }
    return handle;
}

void open_bus_locks() {
    State& s = state();
    // Mutexes already open are kept. One that cannot be opened stays null, and BusLock then lets
    // its accesses through without waiting.
    if (!s.isa_lock) s.isa_lock = machine().open_mutex(kIsaMutex);
    if (!s.pci_lock) s.pci_lock = machine().open_mutex(kPciMutex);
}

bool open_pawnio() {
    // Looks for the library in the registered install folder, or in PawnIO under the program files
    // folder when none is registered, then in the system folder and finally beside the program.
    // Success needs the four exports and at least one loaded module.
    State& s = state();
    platform::Ring0Machine& m = machine();
    // An unusable registry value counts as absent and leads to the program files folder instead.
    std::optional<std::u16string> folder = usable_folder(m.machine_string(kPawnioKey, "InstallLocation"));
    if (!folder) {
        if (const auto program_files = usable_folder(m.program_files_folder())) {
            folder = in_folder(*program_files, u"PawnIO\\");
        }
    }
    if (folder) load_held_backend(std::filesystem::path(*folder), u"PawnIOLib.dll");
    // Tried only while no library is loaded, so the install folder takes precedence over the
    // system folder, and that over the program's own.
    if (!s.library) s.library = m.load_system_library(u"PawnIOLib.dll");
    if (!s.library) load_held_backend(m.program_folder(), u"PawnIOLib.dll");
    if (!s.library) return false;

    s.entry.pawnio_open = lookup<abi::PawnioOpen>("pawnio_open");
    s.entry.pawnio_load = lookup<abi::PawnioLoad>("pawnio_load");
    s.entry.pawnio_execute = lookup<abi::PawnioExecute>("pawnio_execute");
    s.entry.pawnio_close = lookup<abi::PawnioClose>("pawnio_close");
    if (!s.entry.pawnio_open || !s.entry.pawnio_load || !s.entry.pawnio_execute || !s.entry.pawnio_close) {
        drop_backend();
        return false;
    }

    // The processor module depends on the vendor, so s.cpu must be decoded before this runs.
    if (s.cpu.is_amd) s.cpu_module = load_pawnio_module(u"AMDFamily17.bin");
    if (s.cpu.is_intel) s.cpu_module = load_pawnio_module(u"IntelMSR.bin");
    s.lpc_module = load_pawnio_module(u"LpcIO.bin");
    // One module is enough: the processor module alone still gives temperatures, and the LpcIO
    // module alone still reaches the Super I/O chip.
    if (s.cpu_module == nullptr && s.lpc_module == nullptr) {
        drop_backend();
        return false;
    }

    s.backend = Backend::pawnio;
    s.smn_via_pci = false;
    if (s.cpu_module != nullptr) {
        s.msr_available = true;
        // On AMD the same module serves both MSR and SMN reads; on Intel there is no SMN to read.
        if (s.cpu.is_amd) s.smn_available = true;
    }
    return true;
}

bool open_winring0() {
    // Port and PCI functions are required, while the MSR, status and shutdown exports are
    // optional. A missing Rdmsr just leaves MSR reading switched off.
    State& s = state();
    s.library = machine().load_system_library(u"WinRing0x64.dll");
    if (!s.library) load_held_backend(machine().program_folder(), u"WinRing0x64.dll");
    if (!s.library) return false;
    s.entry.initialize_ols = lookup<abi::InitializeOls>("InitializeOls");
    s.entry.deinitialize_ols = lookup<abi::DeinitializeOls>("DeinitializeOls");
    s.entry.get_dll_status = lookup<abi::GetDllStatus>("GetDllStatus");
    s.entry.read_io_port_byte = lookup<abi::ReadIoPortByte>("ReadIoPortByte");
    s.entry.write_io_port_byte = lookup<abi::WriteIoPortByte>("WriteIoPortByte");
    s.entry.read_pci_config_dword = lookup<abi::ReadPciConfigDword>("ReadPciConfigDword");
    s.entry.write_pci_config_dword = lookup<abi::WritePciConfigDword>("WritePciConfigDword");
    s.entry.rdmsr = lookup<abi::Rdmsr>("Rdmsr");
    s.entry.rdmsr_tx = lookup<abi::RdmsrTx>("RdmsrTx");
    if (!s.entry.initialize_ols || !s.entry.read_io_port_byte || !s.entry.write_io_port_byte ||
        !s.entry.read_pci_config_dword || !s.entry.write_pci_config_dword) {
        drop_backend();
        return false;
    }
    if (s.entry.initialize_ols() == 0) {
        // The code is fetched before drop_backend, because the function that reports it lives in
        // the library about to be unloaded. The message survives if the next back end fails too,
        // since ring0_init replaces just the initial text.
        const std::uint32_t code = s.entry.get_dll_status ? s.entry.get_dll_status() : 0;
        set_status("WinRing0 load failed (status=%lu)", static_cast<unsigned long>(code));
        drop_backend();
        return false;
    }
    if (s.entry.get_dll_status) {
        // A nonzero status rejects the back end even though initialization reported success.
        if (const std::uint32_t code = s.entry.get_dll_status(); code != 0) {
            set_status("WinRing0 status=%lu", static_cast<unsigned long>(code));
            drop_backend();
            return false;
        }
    }
    s.backend = Backend::winring0;
    s.msr_available = s.entry.rdmsr != nullptr;
    s.smn_via_pci = true;
    s.smn_available = true;
    return true;
}

std::uint64_t read_mcfg_base() {
    // Returns the physical base of the memory-mapped PCI configuration space from the first entry
    // of the ACPI table, or 0 if there is none. Further entries are not looked at.
    platform::Ring0Machine& m = machine();
    const std::uint32_t size = m.firmware_table(platform::kProviderAcpi, kTableMcfg, {});
    // The base takes 8 bytes at offset 44, behind the 36-byte header and 8 reserved bytes, so 52
    // bytes are the minimum.
    if (size < 52) return 0;
    std::vector<std::uint8_t> table(size);
    const std::uint32_t got = m.firmware_table(platform::kProviderAcpi, kTableMcfg, table);
    // A result above the buffer size means the table did not fit and the buffer was not filled.
    if (got < 52 || got > table.size()) return 0;
    std::uint64_t base = 0;
    // Built from the highest byte down because the table is little-endian: 00 00 00 E0 00 00 00 00
    // gives 0xE0000000.
    for (int i = 7; i >= 0; --i) base = base << 8 | table[44 + static_cast<std::size_t>(i)];
    return base;
}

bool open_inpoutx64() {
    State& s = state();
    s.library = machine().load_system_library(u"inpoutx64.dll");
    if (!s.library) load_held_backend(machine().program_folder(), u"inpoutx64.dll");
    if (!s.library) return false;
    s.entry.is_inpout_driver_open = lookup<abi::IsInpOutDriverOpen>("IsInpOutDriverOpen");
    s.entry.dl_port_write = lookup<abi::DlPortWritePortUchar>("DlPortWritePortUchar");
    s.entry.dl_port_read = lookup<abi::DlPortReadPortUchar>("DlPortReadPortUchar");
    // The pointers are tested before the driver is asked, as the last operand already calls
    // through one of them.
    if (!s.entry.is_inpout_driver_open || !s.entry.dl_port_write || !s.entry.dl_port_read ||
        s.entry.is_inpout_driver_open() == 0) {
        drop_backend();
        return false;
    }
    s.entry.get_phys_long = lookup<abi::GetPhysLong>("GetPhysLong");
    s.entry.set_phys_long = lookup<abi::SetPhysLong>("SetPhysLong");
    s.backend = Backend::inpoutx64;
    s.smn_via_pci = false;
    // Physical memory access is optional: without it the back end still serves port reads, but no
    // SMN.
    if (s.entry.get_phys_long && s.entry.set_phys_long) {
        s.mcfg_base = read_mcfg_base();
        if (s.mcfg_base != 0) {
            // Tests the mapping by reading the first configuration word of bus 0, device 0. The
            // vendor is its low half: 0x14501022 gives 0x1022. A vendor of 0xFFFF or 0 means that
            // no device answered, so SMN stays off.
            std::uint32_t id = 0xFFFFFFFFu;
            s.entry.get_phys_long(physical(s.mcfg_base), &id);
            const std::uint32_t vendor = id & 0xFFFF;
            if (vendor != 0xFFFF && vendor != 0) s.smn_available = true;
        }
    }
    return true;
}

const char* backend_name(Backend backend) {
    switch (backend) {
        case Backend::pawnio: return "PawnIO";
        case Backend::winring0: return "WinRing0";
        case Backend::inpoutx64: return "inpoutx64";
        case Backend::none: return "none";
    }
    return "none";
}

const char* processor_path() {
    // Serves the status line alone. SMN through PCI configuration calls is named AMD-SMN, and both
    // other ways share the MMIO name.
    const State& s = state();
    if (s.cpu.is_amd && s.smn_available) return s.smn_via_pci ? "AMD-SMN" : "AMD-SMN(MMIO)";
    if (s.cpu.is_intel && s.msr_available) return "Intel-MSR";
    return "no-cpu";
}

// ---- Super I/O -------------------------------------------------------------------------------

std::uint8_t config_read(std::uint16_t port, std::uint8_t reg) {
    // The register number goes to the port and its value appears at the next one. The caller must
    // hold the ISA lock and have opened the chip's configuration mode.
    port_write(port, reg);
    return port_read(static_cast<std::uint16_t>(port + 1));
}

void config_write(std::uint16_t port, std::uint8_t reg, std::uint8_t value) {
    port_write(port, reg);
    port_write(static_cast<std::uint16_t>(port + 1), value);
}

std::uint16_t config_word(std::uint16_t port, std::uint8_t high_reg, std::uint8_t low_reg) {
    // The high register is read first: 0x86 and 0x28 give 0x8628.
    const std::uint16_t high = config_read(port, high_reg);
    return static_cast<std::uint16_t>(high << 8 | config_read(port, low_reg));
}

bool one_of(std::uint8_t value, std::initializer_list<std::uint8_t> values) {
    for (const std::uint8_t v : values) {
        if (v == value) return true;
    }
    return false;
}

void found_chip(std::uint16_t port, std::uint16_t id, std::uint16_t base, ChipFamily family, const char* format) {
    State& s = state();
    s.sio_port = port;
    s.sio_id = id;
    s.sio_base = base;
    s.sio_family = family;
    // The format must contain exactly one unsigned conversion, for the id: 0x8628 with "ITE
    // IT%04X" gives "ITE IT8628".
    std::snprintf(s.chip_name, sizeof s.chip_name, format, static_cast<unsigned>(id));
}

void find_bars() {
    const State& s = state();
    // This call exists for the LpcIO module alone; the other back ends reach ports without it. Its
    // result is ignored, and the reads that follow decide whether the chip is usable.
    if (s.backend == Backend::pawnio && s.lpc_module != nullptr) {
        (void)pawnio_call(s.lpc_module, "ioctl_find_bars", nullptr, 0, nullptr, 0);
    }
}

// One hardware-monitor register (ITE, Fintek): index and data as one guarded sequence.
std::optional<std::uint8_t> monitor_read(std::uint8_t reg) {
    if (!has_port_read()) return 0xFF;
    const std::uint16_t base = state().sio_base;
    BusLock lock(state().isa_lock.get());
    if (!lock.ok()) return std::nullopt;
    // The monitor window has its index port at base + 5 and its data port at base + 6. nullopt
    // means the bus was busy, and the caller then leaves out that sensor.
    port_write(static_cast<std::uint16_t>(base + 5), reg);
    return port_read(static_cast<std::uint16_t>(base + 6));
}

// One banked register (Nuvoton): bank select, index and data as one guarded sequence.
std::optional<std::uint8_t> banked_read(std::uint16_t reg) {
    const std::uint16_t base = state().sio_base;
    BusLock lock(state().isa_lock.get());
    if (!lock.ok()) return std::nullopt;
    // Register 0x4E selects the bank, taken from the high byte of `reg`: 0x4B0 reads register 0xB0
    // in bank 4. The bank is set anew for each read, because another program may have changed it
    // in between.
    port_write(static_cast<std::uint16_t>(base + 5), 0x4E);
    port_write(static_cast<std::uint16_t>(base + 6), static_cast<std::uint8_t>(reg >> 8));
    port_write(static_cast<std::uint16_t>(base + 5), static_cast<std::uint8_t>(reg & 0xFF));
    return port_read(static_cast<std::uint16_t>(base + 6));
}

class ReadingWriter {
public:
    // Fills the caller's array without owning it; the array must have room for `capacity` entries.
    ReadingWriter(SuperIoReading* out, int capacity) : out_(out), capacity_(capacity) {}
    // False once the array is full: the read ends there.
    bool add(std::int32_t kind, double value, const char* name) {
        if (count_ >= capacity_) return false;
        SuperIoReading& r = out_[count_++];
        r.kind = kind;
        r.value = value;
        // A name longer than the field is cut and still ends with a zero.
        std::snprintf(r.name, sizeof r.name, "%s", name);
        return true;
    }
    int count() const { return count_; }

private:
    SuperIoReading* out_;
    int capacity_;
    int count_ = 0;
};

struct Named {
    std::uint16_t reg;
    const char* name;
};
struct FanRegs {
    std::uint16_t first;
    std::uint16_t second;
    const char* name;
};
struct Volt {
    std::uint8_t reg;
    double scale;
    const char* name;
};

constexpr Named kIteTemps[] = {{0x29, "System1"}, {0x2A, "Chipset"}, {0x2B, "CPU Socket"}};
// `first` is the low byte of the fan count and `second` the high byte.
constexpr FanRegs kIteFans[] = {{0x0D, 0x18, "CPU_FAN"},  {0x0E, 0x19, "SYS_FAN1"}, {0x0F, 0x1A, "SYS_FAN2"},
                                {0x80, 0x81, "SYS_FAN3"}, {0x82, 0x83, "CPU_OPT"},  {0x4C, 0x4D, "SYS_FAN4"}};
// The scale is the converter's step times the board's voltage divider. On the +12V input a raw 167
// gives 167 * 0.012 * 6 = 12.024 V.
constexpr Volt kIteVolts[] = {{0x20, 0.012 * 1, "VCore"}, {0x21, 0.012 * 1.65, "+3.3V"},  {0x22, 0.012 * 6, "+12V"},
                              {0x23, 0.012 * 2.5, "+5V"}, {0x24, 0.012 * 1, "VCore SOC"}, {0x25, 0.012 * 1, "VDDP"},
                              {0x26, 0.012 * 1, "DRAM"},  {0x2F, 0.024 * 1, "AVCC3"}};
// These numbers hold the bank in the high byte. For temperatures and fans the register given is
// the high part, and the next one holds the low part.
constexpr Named kNuvotonTemps[] = {{0x073, "CPU (PECI)"}, {0x075, "CPUTIN"}, {0x077, "System"}};
constexpr Named kNuvotonFans[] = {{0x4B0, "CPU_FAN"},  {0x4B2, "SYS_FAN1"}, {0x4B4, "SYS_FAN2"}, {0x4B6, "SYS_FAN3"},
                                  {0x4B8, "SYS_FAN4"}, {0x4BA, "SYS_FAN5"}, {0x4CC, "SYS_FAN6"}};
constexpr Named kFintekTemps[] = {{0x72, "Temp1"}, {0x74, "Temp2"}, {0x76, "Temp3"}};
constexpr Named kFintekFans[] = {{0xA0, "FAN1"}, {0xB0, "FAN2"}, {0xC0, "FAN3"}, {0xD0, "FAN4"}};

bool rpm_in_range(std::uint32_t rpm) { return rpm >= 1 && rpm <= 60000; }

int read_ite(ReadingWriter& w) {
    for (const Named& t : kIteTemps) {
        const auto raw = monitor_read(static_cast<std::uint8_t>(t.reg));
        if (!raw) continue;
        // The byte is signed: 0x2D is 45 degrees, while 0xFF becomes -1 and falls outside the
        // accepted range, as an unconnected sensor should.
        const int value = static_cast<std::int8_t>(*raw);
        if (value >= 1 && value <= 124 && !w.add(kSensorTemperature, value, t.name)) return w.count();
    }
    for (const FanRegs& f : kIteFans) {
        const auto low = monitor_read(static_cast<std::uint8_t>(f.first));
        const auto high = monitor_read(static_cast<std::uint8_t>(f.second));
        if (!low || !high) continue;
        const std::uint32_t count = static_cast<std::uint32_t>(*high) * 256 + *low;
        // 0 would divide by zero below, and 0xFFFF is a counter that has run full, as with a fan
        // standing still.
        if (count == 0 || count == 0xFFFF) continue;
        // The count measures the time between pulses, so a larger count means a slower fan. High 2
        // and low 50 give 562, and 1350000 / 1124 = 1201 rpm.
        const std::uint32_t rpm = 1350000 / (2 * count);
        if (rpm_in_range(rpm) && !w.add(kSensorFan, rpm, f.name)) return w.count();
    }
    for (const Volt& v : kIteVolts) {
        const auto raw = monitor_read(v.reg);
        if (!raw) continue;
        const double volts = *raw * v.scale;
        if (volts > 0 && volts <= 20 && !w.add(kSensorVoltage, volts, v.name)) return w.count();
    }
    return w.count();
}

int read_nuvoton(ReadingWriter& w) {
    for (const Named& t : kNuvotonTemps) {
        const auto high = banked_read(t.reg);
        const auto low = banked_read(static_cast<std::uint16_t>(t.reg + 1));
        if (!high || !low) continue;
        // The high byte holds whole degrees with sign and bit 7 of the low byte adds half a
        // degree: 45 and 0x80 give 45.5, while -2 and 0x80 give -1.5.
        const double value = (static_cast<std::int8_t>(*high) * 2 + (*low >> 7)) * 0.5;
        if (value >= -55 && value <= 125 && !w.add(kSensorTemperature, value, t.name)) return w.count();
    }
    for (const Named& f : kNuvotonFans) {
        const auto high = banked_read(f.reg);
        const auto low = banked_read(static_cast<std::uint16_t>(f.reg + 1));
        if (!high || !low) continue;
        // A 13-bit count: eight high bits and the low five bits of the second register. High 42
        // and low 5 give 1349, so 1350000 / 1349 = 1000 rpm. The full count of 8191 is rejected as
        // no rotation.
        const std::uint32_t count = static_cast<std::uint32_t>(*high) * 32 + (*low & 0x1F);
        if (count < 21 || count > 8190) continue;
        const std::uint32_t rpm = 1350000 / count;
        if (rpm_in_range(rpm) && !w.add(kSensorFan, rpm, f.name)) return w.count();
    }
    if (const auto raw = banked_read(0x480)) {
        // Steps of 8 mV: a raw 150 gives 1.2 V. Zero and values from 2 V up are not reported.
        const double volts = *raw * 0.008;
        if (volts > 0 && volts < 2) (void)w.add(kSensorVoltage, volts, "VCore");
    }
    return w.count();
}

int read_fintek(ReadingWriter& w) {
    for (const Named& t : kFintekTemps) {
        const auto raw = monitor_read(static_cast<std::uint8_t>(t.reg));
        if (!raw) continue;
        const int value = static_cast<std::int8_t>(*raw);
        if (value >= 1 && value <= 126 && !w.add(kSensorTemperature, value, t.name)) return w.count();
    }
    for (const Named& f : kFintekFans) {
        const auto high = monitor_read(static_cast<std::uint8_t>(f.reg));
        const auto low = monitor_read(static_cast<std::uint8_t>(f.reg + 1));
        if (!high || !low) continue;
        const std::uint32_t count = static_cast<std::uint32_t>(*high) * 256 + *low;
        // The upper limit means that speeds below 1500000 / 4094 = 366 rpm are not reported.
        if (count < 1 || count > 4094) continue;
        // High 5 and low 220 give a count of 1500, and so 1000 rpm.
        const std::uint32_t rpm = 1500000 / count;
        if (rpm_in_range(rpm) && !w.add(kSensorFan, rpm, f.name)) return w.count();
    }
    return w.count();
}

bool amd_temperatures_readable() {
    const State& s = state();
    // The SMN temperature registers used here are read from family 0x17 on; older AMD processors
    // give no temperature.
    return s.cpu.is_amd && s.smn_available && s.cpu.family >= 0x17;
}

}  // namespace

// ---- Decoding --------------------------------------------------------------------------------

CpuIdentity decode_cpuid(const platform::Cpuid& leaf0, std::uint32_t eax) {
    // The vendor text is spread over EBX, EDX and ECX, in that order. It has no terminator, so it
    // is compared with an explicit length of 12.
    char vendor[12];
    std::memcpy(vendor, &leaf0.ebx, 4);
    std::memcpy(vendor + 4, &leaf0.edx, 4);
    std::memcpy(vendor + 8, &leaf0.ecx, 4);
    const std::string_view text(vendor, sizeof vendor);
    CpuIdentity id;
    id.is_amd = text == "AuthenticAMD";
    id.is_intel = text == "GenuineIntel";
    const std::uint32_t base_family = eax >> 8 & 0xF;
    // The extended fields count only for certain base families. An eax of 0x00870F10 has base
    // family 15 plus 8, which is 0x17, and model 1 plus 7 << 4, which is 0x71.
    id.family = base_family == 15 ? base_family + (eax >> 20 & 0xFF) : base_family;
    id.model = eax >> 4 & 0xF;
    if (base_family == 15 || base_family == 6) id.model += (eax >> 16 & 0xF) << 4;
    return id;
}

std::uint32_t tjmax_from_target(std::optional<std::uint32_t> low_word) {
    // The limit sits in bits 16 to 23: 0x00640000 gives 100. A failed read or a value outside 60
    // to 130 falls back to 100 degrees, so the temperatures derived from it stay plausible.
    if (!low_word) return 100;
    const std::uint32_t tjmax = *low_word >> 16 & 0xFF;
    return tjmax >= 60 && tjmax <= 130 ? tjmax : 100;
}

std::optional<double> intel_core_temp(std::uint32_t low_word, std::uint32_t tjmax) {
    // Bit 31 marks the reading as valid. Bits 16 to 22 hold the distance below the limit:
    // 0x88200000 has a distance of 32, so a limit of 100 gives 68 degrees.
    if ((low_word & 0x80000000u) == 0) return std::nullopt;
    const double t = static_cast<double>(tjmax) - static_cast<double>(low_word >> 16 & 0x7F);
    if (t > -10 && t < 130) return t;
    return std::nullopt;
}

std::optional<double> intel_package_temp(std::uint32_t low_word, std::uint32_t tjmax) {
    // The same distance field as for a core, but without a validity bit to test, and with both
    // limits counted as in range.
    const double t = static_cast<double>(tjmax) - static_cast<double>(low_word >> 16 & 0x7F);
    if (t >= -10 && t <= 130) return t;
    return std::nullopt;
}

// ---- The library ----------------------------------------------------------------------------

void install_machine(std::unique_ptr<platform::Ring0Machine> machine) {
    // The old back end is shut down first, since replacing the state alone would unload the
    // library without closing its driver handles. With a null machine the next use opens the real
    // one.
    if (state().backend != Backend::none) ring0_shutdown();
    state() = State{};
    state().machine = std::move(machine);
}

int ring0_init() {
    State& s = state();
    // A second call while a back end is open changes nothing and reports success.
    if (s.backend != Backend::none) return 1;
    platform::Ring0Machine& m = machine();
    // Must come before the back ends, as open_pawnio picks its module by vendor.
    s.cpu = decode_cpuid(m.cpuid(0), m.cpuid(1).eax);

    // The first back end that opens ends the chain. An attempt that fails after loading its
    // library has called drop_backend, so the next one finds no leftovers.
    if (!open_pawnio() && !open_winring0() && !open_inpoutx64()) {
        // A refused folder outranks a driver's own error text, and the general text appears only
        // when nothing more exact was recorded.
        if (!s.refused.empty()) {
            s.status = s.refused;
        } else if (s.status.empty() || s.status == "not initialized") {
            s.status = kNoDriverStatus;
        }
        return 0;
    }
    // Other programs take these around their own bus sequences whatever driver they use.
    open_bus_locks();

    bool found = false;
    // A probe also fails when the bus lock is busy, so the search is repeated. A board without a
    // known chip goes through 6 * 2 * 3 = 36 probes. That is still a success, because processor
    // temperatures do not need the chip.
    for (int round = 0; round < 6 && !found; ++round) {
        for (const std::uint16_t port : {std::uint16_t{0x2E}, std::uint16_t{0x4E}}) {
            found = detect_ite(port) || detect_nuvoton(port) || detect_fintek(port);
            if (found) break;
        }
    }
    if (found) find_bars();
    // Gives, for example, "WinRing0 [AMD-SMN, SIO ITE IT8628]".
    set_status("%s [%s, SIO %s]", backend_name(s.backend), processor_path(), s.chip_name);
    return 1;
}

void ring0_shutdown() {
    State& s = state();
    // The driver is told to stop, and the module handles below are closed, while the library is
    // still loaded; drop_backend unloads it afterwards.
    if (s.backend == Backend::winring0 && s.entry.deinitialize_ols) s.entry.deinitialize_ols();
    if (s.backend == Backend::pawnio) {
        if (s.cpu_module) s.entry.pawnio_close(s.cpu_module);
        if (s.lpc_module) s.entry.pawnio_close(s.lpc_module);
    }
    s.isa_lock.reset();
    s.pci_lock.reset();
    drop_backend();
    s.backend = Backend::none;
    s.smn_via_pci = false;
}

// The pointer leads into the state's string, so a caller that keeps the text past the next init or
// status change must copy it.
const char* ring0_status() { return state().status.c_str(); }

const char* superio_chip_name() { return state().chip_name; }

std::uint32_t read_smn(std::uint32_t address) {
    // Reads one SMN register by whichever way the active back end offers. A busy PCI lock, a
    // missing function and a failed call all give kNoSmn.
    const State& s = state();
    if (s.backend == Backend::pawnio) {
        if (s.cpu_module == nullptr) return kNoSmn;
        BusLock lock(s.pci_lock.get());
        if (!lock.ok()) return kNoSmn;
        const std::uint64_t in = address;
        std::uint64_t out = kNoSmn;
        if (!pawnio_call(s.cpu_module, "ioctl_read_smn", &in, 1, &out, 1)) return kNoSmn;
        return static_cast<std::uint32_t>(out);
    }
    if (s.backend == Backend::winring0 && s.entry.write_pci_config_dword && s.entry.read_pci_config_dword) {
        // Index then data: a second writer between the two would redirect our read.
        BusLock lock(s.pci_lock.get());
        if (!lock.ok()) return kNoSmn;
        // On bus 0, device 0, the address goes to configuration register 0x60 and the value is
        // then read from 0x64.
        s.entry.write_pci_config_dword(0, 0x60, address);
        return s.entry.read_pci_config_dword(0, 0x64);
    }
    if (s.backend != Backend::none && s.mcfg_base != 0 && s.entry.get_phys_long && s.entry.set_phys_long) {
        BusLock lock(s.pci_lock.get());
        if (!lock.ok()) return kNoSmn;
        // The same index and data registers as above, reached through memory: the configuration
        // space of bus 0, device 0 starts right at mcfg_base.
        s.entry.set_phys_long(physical(s.mcfg_base + 0x60), address);
        // Preset to the failure value, so a read that writes nothing is not taken for data.
        std::uint32_t value = kNoSmn;
        s.entry.get_phys_long(physical(s.mcfg_base + 0x64), &value);
        return value;
    }
    return kNoSmn;
}

bool detect_ite(std::uint16_t port) {
    State& s = state();
    if (s.backend == Backend::none) return false;
    const auto data = static_cast<std::uint16_t>(port + 1);
    std::uint16_t id = 0;
    std::uint16_t base = 0;
    {
        // The lock covers the whole sequence from opening to closing, because a chip in
        // configuration mode would misread another program's writes.
        BusLock lock(s.isa_lock.get());
        if (!lock.ok()) return false;
        // Four bytes written to the same port open the configuration mode. The last one depends on
        // the port: 0x55 for 0x2E, 0xAA for 0x4E.
        port_write(port, 0x87);
        port_write(port, 0x01);
        port_write(port, 0x55);
        port_write(port, port == 0x4E ? 0xAA : 0x55);
        id = config_word(port, 0x20, 0x21);
        const bool ite = one_of(static_cast<std::uint8_t>(id >> 8), {0x86, 0x87});
        if (ite) {
            // Register 7 selects the logical device, so it must be written before 0x60 and 0x61
            // can give that device's base address.
            config_write(port, 0x07, 0x04);
            // The window is aligned to eight ports, so the low three bits are dropped.
            base = static_cast<std::uint16_t>(config_word(port, 0x60, 0x61) & ~7u);
        }
        // Leaves the configuration mode by setting bit 1 of register 2. This runs for a chip of
        // another make too, since the opening bytes have been written by then.
        port_write(port, 0x02);
        port_write(data, 0x02);
        if (!ite) return false;
    }
    // 0xFFF8 is what remains of 0xFFFF, the answer of absent hardware, after the low bits are
    // cleared.
    if (base == 0 || base == 0xFFF8) return false;
    found_chip(port, id, base, ChipFamily::ite, "ITE IT%04X");
    return true;
}

namespace {

struct ProbedChip {
    std::uint16_t id = 0;
    std::uint16_t base = 0;
};

// Nuvoton and Fintek chips share one configuration protocol: 0x87 twice opens the port, 0xAA
// closes it, and the monitor's I/O base sits at 0x60/0x61 of its logical device. `accepts` judges
// the chip id (it may read further registers); `while_open` runs before the port is closed.
// nullopt when the bus is not ours, the chip is refused, or the base is not a usable window.
template <class Accepts, class WhileOpen>
std::optional<ProbedChip> probe_config_port(std::uint16_t port, std::uint8_t monitor_device, Accepts accepts,
                                            WhileOpen while_open) {
    ProbedChip chip;
    {
        BusLock lock(state().isa_lock.get());
        if (!lock.ok()) return std::nullopt;
        port_write(port, 0x87);
        port_write(port, 0x87);
        chip.id = config_word(port, 0x20, 0x21);
        if (!accepts(chip.id)) {
            // A refused chip must be closed as well, or it would stay in configuration mode for
            // the next probe.
            port_write(port, 0xAA);
            return std::nullopt;
        }
        config_write(port, 0x07, monitor_device);
        chip.base = config_word(port, 0x60, 0x61);
        // The register can hold the address of the index port instead of the start of the window:
        // 0x0295 becomes 0x0290.
        if ((chip.base & 7) == 5) chip.base = static_cast<std::uint16_t>(chip.base & ~7u);
        while_open();
        port_write(port, 0xAA);
    }
    // Accepts a base from 0x100 to 0xFF8 on an 8-port boundary: 0x0290 passes, 0x1290 and 0x0292
    // do not.
    if (chip.base < 0x100 || (chip.base & 0xF007) != 0) return std::nullopt;
    return chip;
}

}  // namespace

bool detect_nuvoton(std::uint16_t port) {
    State& s = state();
    if (s.backend == Backend::none) return false;
    const auto chip = probe_config_port(
        port, 0x0B,
        [](std::uint16_t id) {
            return one_of(static_cast<std::uint8_t>(id >> 8), {0xB4, 0xC3, 0xC5, 0xC8, 0xC9, 0xD1, 0xD3, 0xD4, 0xD8});
        },
        [port] {
            // The monitor's I/O window stays closed while this bit is set.
            const std::uint8_t options = config_read(port, 0x28);
            // Clears bit 4 alone and writes back the other option bits unchanged.
            if (options & 0x10) config_write(port, 0x28, static_cast<std::uint8_t>(options & ~0x10u));
        });
    if (!chip) return false;
    // Set before the chip is confirmed because banked_read takes its address from here. If the
    // check below fails it goes back to 0, so no sensor read uses it.
    s.sio_base = chip->base;
    find_bars();
    const auto high = banked_read(0x804F);
    const auto low = banked_read(0x004F);
    // The vendor id confirms that the monitor window really answers: high byte 0x5C from bank 0x80
    // and low byte 0xA3 from bank 0.
    if (!high || !low || (*high << 8 | *low) != 0x5CA3) {
        s.sio_base = 0;
        return false;
    }
    found_chip(port, chip->id, chip->base, ChipFamily::nuvoton, "Nuvoton NCT%04X");
    return true;
}

bool detect_fintek(std::uint16_t port) {
    if (state().backend == Backend::none) return false;
    const auto chip = probe_config_port(
        port, 0x04,
        [port](std::uint16_t id) {
            // The high byte of the id alone would be too weak a sign, so the vendor id in 0x23 and
            // 0x24 must match too. It is read only after the first test passes, while the port is
            // still open.
            return one_of(static_cast<std::uint8_t>(id >> 8), {0x05, 0x06, 0x07, 0x08, 0x09, 0x10, 0x11}) &&
                   config_word(port, 0x23, 0x24) == 0x1934;
        },
        [] {});
    if (!chip) return false;
    found_chip(port, chip->id, chip->base, ChipFamily::fintek, "Fintek F%04X");
    return true;
}

// Returns how many entries of `out` were filled, at most `capacity`. Sensors without a plausible
// value are left out, so a reading is identified by its name and kind, not by its position.
int read_superio_sensors(SuperIoReading* out, int capacity) {
    const State& s = state();
    if (s.backend == Backend::none || s.sio_base == 0 || capacity <= 0 || out == nullptr) return 0;
    ReadingWriter writer(out, capacity);
    switch (s.sio_family) {
        case ChipFamily::ite: return read_ite(writer);
        case ChipFamily::nuvoton: return read_nuvoton(writer);
        case ChipFamily::fintek: return read_fintek(writer);
        case ChipFamily::none: return 0;
    }
    return 0;
}

std::uint32_t read_tjmax() {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    if (!read_msr(0x1A2, low, high)) return tjmax_from_target(std::nullopt);
    return tjmax_from_target(low);
}

int read_core_temps(double* out, int capacity) {
    const State& s = state();
    if (s.backend == Backend::none || out == nullptr || capacity <= 0) return 0;
    int count = 0;
    if (amd_temperatures_readable()) {
        for (std::uint32_t i = 0; i < 8 && count < capacity; ++i) {
            // Eight registers, four bytes apart. Bit 11 marks a sensor in use, and the low 11 bits
            // count eighths of a degree from -49: 0xB20 gives 800 * 0.125 - 49 = 51 degrees.
            const std::uint32_t v = read_smn(0x59954 + 4 * i);
            if (v == kNoSmn || (v & 0x800) == 0) continue;
            const double t = (v & 0x7FF) * 0.125 - 49;
            // Skipped sensors leave no gap, so an index in `out` is not a sensor number.
            if (t > -10 && t < 130) out[count++] = t;
        }
        return count;
    }
    // Needs a read on a chosen processor, which only the WinRing0 back end offers; with PawnIO an
    // Intel processor gives a package temperature but no core list.
    if (s.cpu.is_intel && s.msr_available && has_msr_on_processor()) {
        const std::uint32_t tjmax = read_tjmax();
        // 64 is the number of bits in the processor mask that read_msr_on builds.
        const std::uint32_t n = std::min<std::uint32_t>(machine().processor_count(), 64);
        for (std::uint32_t k = 0; k < n && count < capacity; ++k) {
            std::uint32_t low = 0;
            std::uint32_t high = 0;
            if (!read_msr_on(0x19C, k, low, high)) continue;
            // One entry per logical processor, so two threads of one core both add a reading.
            if (const auto t = intel_core_temp(low, tjmax)) out[count++] = *t;
        }
        return count;
    }
    return 0;
}

int read_package_temp(double* out) {
    const State& s = state();
    if (s.backend == Backend::none || out == nullptr) return 0;
    if (amd_temperatures_readable()) {
        const std::uint32_t v = read_smn(0x59800);
        if (v == 0 || v == kNoSmn) return 0;
        // The top 11 bits count eighths of a degree. Bits 16 and 17 both set, or bit 19, select
        // the range that starts at -49: 0x64080000 gives 800 * 0.125 - 49 = 51 degrees.
        double t = (v >> 21) * 0.125;
        if ((v >> 16 & 3) == 3 || (v >> 19 & 1) != 0) t -= 49;
        if (t < -10 || t > 130) return 0;
        *out = t;
        return 1;
    }
    if (s.cpu.is_intel && s.msr_available) {
        std::uint32_t low = 0;
        std::uint32_t high = 0;
        if (!read_msr(0x1B1, low, high)) return 0;
        const auto t = intel_package_temp(low, read_tjmax());
        if (!t) return 0;
        *out = *t;
        return 1;
    }
    return 0;
}

// Returns a bit mask of the outputs that were written. The others keep the caller's values, so the
// mask must be tested before use; a null pointer just leaves out that value.
unsigned read_amd_svi2(double* core_voltage, double* soc_voltage, double* core_power, double* soc_power) {
    const State& s = state();
    if (s.backend == Backend::none || !s.cpu.is_amd || !s.smn_available) return 0;
    // The two register addresses below are used for these families and models alone.
    if (!(s.cpu.family == 0x17 || (s.cpu.family == 0x19 && s.cpu.model < 0x40))) return 0;
    const std::uint32_t core = read_smn(0x5A010);
    const std::uint32_t soc = read_smn(0x5A00C);
    unsigned mask = 0;
    const auto rail = [&](std::uint32_t v, double amps_per_code_ma, double* volt_out, unsigned volt_bit,
                          double* power_out, unsigned power_bit) {
        if (v == 0 || v == kNoSmn) return;
        // The voltage code counts down from 1.55 V in steps of 6.25 mV: a code of 48 gives 1.25 V.
        // With a current code of 20 on the core rail that is 20 * 658.823 / 1000 = 13.18 A, or
        // about 16.5 W.
        const double volts = 1.55 - (v >> 16 & 0xFF) * 0.00625;
        // An implausible voltage drops the power as well, since the power is computed from it.
        if (!(volts > 0.2 && volts < 1.8)) return;
        if (volt_out) {
            *volt_out = volts;
            mask |= volt_bit;
        }
        if (power_out) {
            *power_out = (v & 0xFF) * amps_per_code_ma / 1000 * volts;
            mask |= power_bit;
        }
    };
    rail(core, 658.823, core_voltage, kSvi2CoreVoltage, core_power, kSvi2CorePower);
    rail(soc, 294.3, soc_voltage, kSvi2SocVoltage, soc_power, kSvi2SocPower);
    return mask;
}

}  // namespace od::kelvix::ring0
