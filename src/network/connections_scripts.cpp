// The fixed PowerShell texts of the connections inventory. Each writes one compact JSON object.
// Failures that only cost a detail (netsh, the monitor names, the device properties) are caught
// inside; any other error stops the script under the prelude's first line, so the probe's
// section becomes null.

#include "network/connections.h"

namespace od::network {

const std::string_view kProbePrelude =
    "$ErrorActionPreference='Stop'\n"
    "$ProgressPreference='SilentlyContinue'\n"
    "[Console]::OutputEncoding=New-Object System.Text.UTF8Encoding $false\n";

const std::string_view kNetworkProbeScript = R"PS(
$std = $null
try {
  $m = & (Join-Path $env:SystemRoot 'System32\netsh.exe') wlan show interfaces 2>$null | Select-String -Pattern '802\.11[a-z]+' | Select-Object -First 1
  if ($m) { $std = $m.Matches[0].Value }
} catch {}
$adapters = @(Get-NetAdapter -Physical | ForEach-Object {
  [pscustomobject]@{
    Name = [string]$_.Name
    Desc = [string]$_.InterfaceDescription
    Status = [string]$_.Status
    Medium = [int64]$_.NdisPhysicalMedium
    Rx = [uint64]$_.ReceiveLinkSpeed
    Tx = [uint64]$_.TransmitLinkSpeed
  }
})
[ordered]@{ adapters = $adapters; wifi = $std } | ConvertTo-Json -Compress -Depth 4
)PS";

const std::string_view kUsbProbeScript = R"PS(
$ctl = @(Get-CimInstance -ClassName Win32_PnPEntity -Filter "PNPClass='USB' AND DeviceID LIKE 'PCI%'" | ForEach-Object {
  [pscustomobject]@{
    Name = [string]$_.Name
    Compat = (@($_.CompatibleID) -join '|')
  }
})
$devs = @(Get-CimInstance -ClassName Win32_PnPEntity -Filter "DeviceID LIKE 'USB\\VID%'" | Where-Object {
  ($_.DeviceID -notmatch '&MI_') -and ((@($_.CompatibleID) -join '|') -notmatch 'USB\\Class_09')
})
$keys = @('DEVPKEY_Device_BusReportedDeviceDesc', 'DEVPKEY_Device_LocationInfo')
$props = @{}
if ($devs.Count -gt 0) {
  try {
    Get-PnpDeviceProperty -InstanceId @($devs | ForEach-Object { $_.DeviceID }) -KeyName $keys -ErrorAction SilentlyContinue | ForEach-Object {
      if ($null -ne $_.Data) { $props[$_.InstanceId + '|' + $_.KeyName] = [string]$_.Data }
    }
  } catch {}
}
$out = @($devs | ForEach-Object {
  $id = $_.DeviceID
  [pscustomobject]@{
    Name = [string]$_.Name
    Bus = $props[$id + '|' + $keys[0]]
    Loc = $props[$id + '|' + $keys[1]]
    Class = [string]$_.PNPClass
  }
})
[ordered]@{ controllers = $ctl; devices = $out } | ConvertTo-Json -Compress -Depth 4
)PS";

const std::string_view kPcieProbeScript = R"PS(
$devs = @(Get-CimInstance -ClassName Win32_PnPEntity -Filter "DeviceID LIKE 'PCI%'" | Where-Object {
  ($_.PNPClass -ne 'System') -and ($_.PNPClass -ne 'Processor')
})
$keys = @('DEVPKEY_PciDevice_CurrentLinkSpeed', 'DEVPKEY_PciDevice_CurrentLinkWidth', 'DEVPKEY_PciDevice_MaxLinkSpeed', 'DEVPKEY_PciDevice_MaxLinkWidth')
$props = @{}
if ($devs.Count -gt 0) {
  try {
    Get-PnpDeviceProperty -InstanceId @($devs | ForEach-Object { $_.DeviceID }) -KeyName $keys -ErrorAction SilentlyContinue | ForEach-Object {
      if ($null -ne $_.Data) { $props[$_.InstanceId + '|' + $_.KeyName] = [int64]$_.Data }
    }
  } catch {}
}
$out = @($devs | ForEach-Object {
  $id = $_.DeviceID
  [pscustomobject]@{
    Name = [string]$_.Name
    Class = [string]$_.PNPClass
    Cs = $props[$id + '|' + $keys[0]]
    Cw = $props[$id + '|' + $keys[1]]
    Ms = $props[$id + '|' + $keys[2]]
    Mw = $props[$id + '|' + $keys[3]]
  }
})
[ordered]@{ devices = $out } | ConvertTo-Json -Compress -Depth 4
)PS";

const std::string_view kDisplayProbeScript = R"PS(
$names = @{}
try {
  Get-CimInstance -Namespace root\wmi -ClassName WmiMonitorID -ErrorAction Stop | ForEach-Object {
    $names[$_.InstanceName] = (@($_.UserFriendlyName | Where-Object { $_ -ne 0 } | ForEach-Object { [char]$_ }) -join '')
  }
} catch {}
$monitors = @(Get-CimInstance -Namespace root\wmi -ClassName WmiMonitorConnectionParams | ForEach-Object {
  [pscustomobject]@{
    Name = $names[$_.InstanceName]
    Tech = [int64]$_.VideoOutputTechnology
    Active = [bool]$_.Active
  }
})
[ordered]@{ monitors = $monitors } | ConvertTo-Json -Compress -Depth 4
)PS";

}  // namespace od::network
