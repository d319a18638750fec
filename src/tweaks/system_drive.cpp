#include "tweaks/system_drive.h"

#include "base/text.h"
#include "platform/powershell.h"
#include "platform/storage_names.h"
#include "tweaks/child_limits.h"

namespace od::tweaks {

std::string system_drive_media_script() {
    // Errors are silenced throughout: a class or cmdlet that this Windows lacks only moves the
    // search on to the next way of finding the disk. A disk that gives its media as
    // "Unspecified" (NVMe drives behind some storage controllers do) is known by its model.
    // A raw CIM object gives MediaType as its number; Get-StorageName reads both forms.
    return std::string(platform::storage_name_function()) +
           "$ErrorActionPreference = 'SilentlyContinue'; "
           "$letter = $env:SystemDrive.TrimEnd(':'); $index = $null; "
           "$link = Get-WmiObject -Class Win32_LogicalDiskToPartition | "
           "Where-Object { $_.Dependent -like ('*DeviceID=\"' + $letter + ':\"*') } | Select-Object -First 1; "
           "if ($link) { $drive = Get-WmiObject -Class Win32_DiskDriveToDiskPartition | "
           "Where-Object { $_.Dependent -eq $link.Antecedent } | Select-Object -First 1; "
           "if ($drive -and $drive.Antecedent -match 'PHYSICALDRIVE(\\d+)') { $index = [int]$Matches[1] } }; "
           "if ($null -eq $index) { $partition = Get-Partition -DriveLetter $letter | Select-Object -First 1; "
           "if ($partition) { $index = [int]$partition.DiskNumber } }; "
           "if ($null -eq $index) { 'Unknown'; exit }; "
           "$media = $null; "
           "$disk = Get-PhysicalDisk | Where-Object { $_.DeviceId -eq [string]$index } | Select-Object -First 1; "
           "if ($disk) { $named = [string](Get-StorageName 'MediaType' $disk.MediaType); "
           "if (@('', 'Unspecified') -notcontains $named) { $media = $named } }; "
           "if (-not $media) { $msft = Get-CimInstance -Namespace 'root\\Microsoft\\Windows\\Storage' "
           "-ClassName MSFT_PhysicalDisk | Where-Object { $_.DeviceId -eq [string]$index } | Select-Object -First 1; "
           "if ($msft) { $named = [string](Get-StorageName 'MediaType' $msft.MediaType); "
           "if (@('HDD', 'SSD', 'SCM') -contains $named) { $media = $named } } }; "
           "if ($media) { $media; exit }; "
           "$model = (Get-WmiObject -Class Win32_DiskDrive | Where-Object { $_.Index -eq $index } | "
           "Select-Object -First 1).Model; "
           "if ($model -match 'ssd|nvme') { 'SSD' } else { 'Unknown' }";
}

bool is_ssd_answer(std::string_view output) { return text::equals_ascii_ignore_case(text::trim(output), "SSD"); }

bool probe_system_drive_is_ssd(platform::ProcessRunner& processes) {
    platform::PowerShellOptions options;
    options.flags = std::vector<std::string>{"-NoProfile", "-NonInteractive"};
    // Every caller waits on the once-only initialiser for this run.
    options.time_limit = kScriptTimeLimit;
    auto ran = platform::run_powershell_inline(processes, system_drive_media_script(), options);
    // The exit code says nothing the output does not: a probe that failed printed no "SSD".
    return ran && is_ssd_answer(ran->out);
}

bool SsdAnswer::get(platform::ProcessRunner& processes) {
    std::call_once(once_, [&] { ssd_ = probe_system_drive_is_ssd(processes); });
    return ssd_;
}

bool system_drive_is_ssd(platform::ProcessRunner& processes) {
    static SsdAnswer answer;
    return answer.get(processes);
}

}  // namespace od::tweaks
