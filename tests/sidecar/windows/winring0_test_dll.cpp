// A stand-in WinRing0x64.dll for the Windows tests: the WinRing0 exports over a simulated bus
// with an ITE chip at 0x2E, so the library's loader, its export lookup and a probe run for real.
#include <cstdint>

#include "sidecar/platform/fake/ring0_bus.h"

namespace {

od::kelvix::fake::Ring0Bus& bus() {
    static od::kelvix::fake::Ring0Bus b = [] {
        od::kelvix::fake::Ring0Bus made;
        od::kelvix::fake::SimChip chip;
        chip.id = 0x8686;
        chip.base_register = 0x0A45;
        chip.monitor = {{0x29, 40}, {0x0D, 0xA3}, {0x18, 0x02}, {0x20, 100}};
        made.chips = {chip};
        return made;
    }();
    return b;
}

}  // namespace

#define EXPORT extern "C" __declspec(dllexport)

EXPORT std::int32_t InitializeOls() { return 1; }
EXPORT void DeinitializeOls() {}
EXPORT std::uint32_t GetDllStatus() { return 0; }
EXPORT std::uint8_t ReadIoPortByte(std::uint16_t port) { return bus().in(port); }
EXPORT void WriteIoPortByte(std::uint16_t port, std::uint8_t value) { bus().out(port, value); }
EXPORT std::uint32_t ReadPciConfigDword(std::uint32_t address, std::uint8_t reg) {
    return bus().pci_read(address, reg);
}
EXPORT void WritePciConfigDword(std::uint32_t address, std::uint8_t reg, std::uint32_t value) {
    bus().pci_write(address, reg, value);
}
// For the tests: how many port reads and writes reached the bus.
EXPORT std::uint64_t TestBusPortAccesses() { return bus().port_reads + bus().port_writes; }
