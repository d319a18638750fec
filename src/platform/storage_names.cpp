#include "platform/storage_names.h"

namespace od::platform {

std::string_view storage_name_function() {
    // The numbers of the system's storage bus types (BusType), of MediaType and of HealthStatus.
    // Only whole digits are looked up: IEEE 1394's text in the Storage module is "1394", which no
    // row holds.
    return "function Get-StorageName([string]$Kind, $Value) { "
           "if ($null -eq $Value) { return $null }; $text = [string]$Value; "
           "if ($text -notmatch '^[0-9]{1,5}$') { return $text }; "
           "$names = @{}; "
           "if ($Kind -eq 'BusType') { $names = @{ 0 = 'Unknown'; 1 = 'SCSI'; 2 = 'ATAPI'; 3 = 'ATA'; 4 = '1394'; "
           "5 = 'SSA'; 6 = 'Fibre Channel'; 7 = 'USB'; 8 = 'RAID'; 9 = 'iSCSI'; 10 = 'SAS'; 11 = 'SATA'; 12 = 'SD'; "
           "13 = 'MMC'; 15 = 'File Backed Virtual'; 16 = 'Storage Spaces'; 17 = 'NVMe'; 18 = 'SCM'; 19 = 'UFS' } } "
           "elseif ($Kind -eq 'MediaType') { $names = @{ 0 = 'Unspecified'; 3 = 'HDD'; 4 = 'SSD'; 5 = 'SCM' } } "
           "elseif ($Kind -eq 'HealthStatus') { $names = @{ 0 = 'Healthy'; 1 = 'Warning'; 2 = 'Unhealthy'; "
           "5 = 'Unknown' } }; "
           "$number = [int]$text; if ($names.ContainsKey($number)) { return $names[$number] }; return $text }; ";
}

}  // namespace od::platform
