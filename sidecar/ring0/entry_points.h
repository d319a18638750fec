#pragma once
// Function types of the back-end libraries' exports, as the library calls them. Windows x64 has
// one calling convention; the narrow integer types match BYTE, WORD, DWORD and BOOL.

#include <cstddef>
#include <cstdint>

namespace od::kelvix::ring0::abi {

using Hresult = std::int32_t;

// PawnIO
using PawnioOpen = Hresult (*)(void** handle);
using PawnioLoad = Hresult (*)(void* handle, const std::uint8_t* blob, std::size_t size);
using PawnioExecute = Hresult (*)(void* handle, const char* name, const std::uint64_t* in, std::size_t in_size,
                                  std::uint64_t* out, std::size_t out_size, std::size_t* return_size);
using PawnioClose = Hresult (*)(void* handle);

// WinRing0
using InitializeOls = std::int32_t (*)();
using DeinitializeOls = void (*)();
using GetDllStatus = std::uint32_t (*)();
using ReadIoPortByte = std::uint8_t (*)(std::uint16_t port);
using WriteIoPortByte = void (*)(std::uint16_t port, std::uint8_t value);
using ReadPciConfigDword = std::uint32_t (*)(std::uint32_t pci_address, std::uint8_t reg);
using WritePciConfigDword = void (*)(std::uint32_t pci_address, std::uint8_t reg, std::uint32_t value);
using Rdmsr = std::int32_t (*)(std::uint32_t index, std::uint32_t* eax, std::uint32_t* edx);
using RdmsrTx = std::int32_t (*)(std::uint32_t index, std::uint32_t* eax, std::uint32_t* edx, std::uintptr_t mask);

// inpoutx64
using IsInpOutDriverOpen = std::int32_t (*)();
using DlPortWritePortUchar = void (*)(std::uint16_t port, std::uint8_t value);
using DlPortReadPortUchar = std::uint8_t (*)(std::uint16_t port);
using GetPhysLong = std::uint8_t* (*)(std::uint8_t* address, std::uint32_t* value);
using SetPhysLong = std::int32_t (*)(std::uint8_t* address, std::uint32_t value);

}  // namespace od::kelvix::ring0::abi
