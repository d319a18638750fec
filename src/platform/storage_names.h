#pragma once
// The Storage classes' enumerations in the scripts that read disks: the Storage module gives
// BusType, MediaType and HealthStatus as text, a raw CIM object (MSFT_PhysicalDisk, MSFT_Disk)
// as its UInt16 number, and Windows hands out either.

#include <string_view>

namespace od::platform {

// The PowerShell function Get-StorageName, on one line ending in "; ", for a script to begin
// with: `Get-StorageName 'BusType' $disk.BusType` names a disk's BusType, MediaType or
// HealthStatus ("NVMe", "SSD", "Healthy") in either form; null stays null, a number it does not
// know stays its digits.
std::string_view storage_name_function();

}  // namespace od::platform
