// The scripts whose output the program reads, run under PowerShell 7 against fixture objects
// shaped as Windows returns them, their real output read by the program's own readers.
//
// Each fixture is a prelude (pwsh_runner.h) that defines the Windows-only cmdlets a script calls
// as functions over fixture objects with Windows' property names and types: many results with
// non-ASCII names and null properties, one result (PowerShell unrolls a one-element pipeline) and
// none. The fixtures of one script run side by side, each in its own pwsh process.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "hardware/hardware_readers.h"
#include "hardware/system_state.h"
#include "maintenance/startup_apps.h"
#include "maintenance/system_tools.h"
#include "network/connections.h"
#include "network/net_checks.h"
#include "network/netopt.h"
#include "network/netopt_system.h"
#include "network/physical_adapters.h"
#include "records/json_value.h"
#include "peripherals/peripheral_inventory.h"
#include "platform/fake/file_system_fake.h"
#include "platform/fake/registry_fake.h"
#include "platform/fake/environment_fake.h"
#include "platform/fake/clock_fake.h"
#include "platform/file_fixture.h"
#include "platform/ps_literal.h"
#include "powershell/pwsh_runner.h"
#include "programs/bloatware.h"
#include "programs/leftovers.h"
#include "programs/software_updates.h"
#include "platform/fake/files_fake.h"
#include "settings/display_settings.h"
#include "tweaks/system_drive.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/file_fixture.h"
#include "platform/ps_literal.h"

namespace od {
namespace {

using testing::PwshRunner;

// Reads a script beside the tests whole and in binary, so that its line ends and UTF-8 text reach
// the prelude unchanged. A file that cannot be opened raises nothing here: the stream copies no
// characters and the result is an empty string. The failure then shows later, when a fixture calls
// a function the script was to define, such as Add-OdKey.
std::string source_text(std::string_view name) {
    std::ifstream in(std::filesystem::path(OD_POWERSHELL_TEST_DIR) / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs `read` over a PwshRunner per prelude, all at once; the results in the preludes' order.
// `errors` gets each run's standard error, for the failure messages.
// `others` scripts the fake runner that gets every request that is not PowerShell's.
template <class Result>
std::vector<Result> run_fixtures(const std::filesystem::path& pwsh, const std::vector<std::string>& preludes,
                                 const std::function<Result(platform::ProcessRunner&)>& read,
                                 std::vector<std::string>& errors,
                                 const std::function<void(platform::FakeProcessRunner&)>& others_setup = {}) {
    // Each future carries a run's result together with its standard error, so that the two cannot
    // get out of step when they are split into two vectors below.
    std::vector<std::future<std::pair<Result, std::string>>> runs;
    for (const auto& prelude : preludes) {
        // The prelude is captured by value, the rest by reference. The references stay good
        // because a future from std::async waits for its task when it is destroyed: even if a
        // get() below throws, leaving this function joins the remaining runs before the caller's
        // arguments go away. Launching with std::launch::async is what makes the runs overlap; the
        // default policy may put them off until get().
        runs.push_back(std::async(std::launch::async, [&pwsh, prelude, &read, &others_setup] {
            // Declared before the runner, which is handed its address, so that it is destroyed
            // after it. It is also made inside the task: a fake shared by the runs would be used
            // from several threads at once.
            platform::FakeProcessRunner others;
            if (others_setup) others_setup(others);
            PwshRunner runner(pwsh, prelude, &others);
            // The reader has to finish before errors() is asked. As two arguments of one
            // constructor call the order would be open, and the errors could be taken before a
            // script had run.
            Result result = read(runner);
            return std::pair<Result, std::string>(std::move(result), runner.errors());
        }));
    }
    // The futures are collected in the order they were started, not the order they finish, so
    // results[i] and errors[i] both belong to preludes[i]. The tests below index by that position.
    std::vector<Result> results;
    // Emptied first so that a vector used before cannot shift the indexes: errors has to line up
    // with the returned results for messages such as errors[2] to name the right run.
    errors.clear();
    for (auto& run : runs) {
        auto [result, error] = run.get();
        results.push_back(std::move(result));
        errors.push_back(std::move(error));
    }
    return results;
}

// ---- Disks -------------------------------------------------------------------------------------

// Get-Disk, Get-PhysicalDisk, Get-Partition and Get-StorageReliabilityCounter over $Disks,
// $PhysicalDisks, $Partitions and $Counters. The Storage module's objects give BusType, MediaType
// and HealthStatus as text (its type data maps the numbers), raw CIM objects as their UInt16
// numbers; DriveLetter is a [char] that is 0 where a partition has none, DeviceId text.
constexpr std::string_view kStorageCmdlets = R"PS(
function Get-Disk { [CmdletBinding()] param([uint32]$Number)
    if ($PSBoundParameters.ContainsKey('Number')) { $global:Disks | Where-Object { $_.Number -eq $Number } } else { $global:Disks } }
function Get-PhysicalDisk { [CmdletBinding()] param([Parameter(ValueFromPipeline = $true)]$InputObject)
    begin { $piped = $false }
    process { if ($null -ne $InputObject) { $piped = $true; $global:PhysicalDisks | Where-Object { $_.DeviceId -eq [string]$InputObject.Number } } }
    end { if (-not $piped) { $global:PhysicalDisks } } }
function Get-Partition { [CmdletBinding()] param([Parameter(ValueFromPipeline = $true)]$InputObject)
    begin { $piped = $false }
    process { if ($null -ne $InputObject) { $piped = $true; $global:Partitions | Where-Object { $_.DiskNumber -eq $InputObject.Number } } }
    end { if (-not $piped) { $global:Partitions } } }
function Get-StorageReliabilityCounter { [CmdletBinding()] param([Parameter(ValueFromPipeline = $true)]$PhysicalDisk)
    process { $global:Counters[$PhysicalDisk.DeviceId] } }
function New-Disk([uint32]$n) { [pscustomobject]@{ Number = $n; FriendlyName = "Disk $n"; PartitionStyle = 'GPT' } }
function New-PhysicalDisk([string]$id, $bus, $media, $health, [string]$name) {
    [pscustomobject]@{ DeviceId = $id; FriendlyName = $name; BusType = $bus; MediaType = $media; HealthStatus = $health } }
function New-Partition([uint32]$disk, [char]$letter) { [pscustomobject]@{ DiskNumber = $disk; PartitionNumber = [uint32]1; DriveLetter = $letter } }
function New-Counter($temperature, $wear) { [pscustomobject]@{ Temperature = $temperature; Wear = $wear } }
)PS";

// Shared by the inventory test and the health test, which both address the entries by position: 0
// many disks, 1 a single disk, 2 enumerations as numbers, 3 the same three disks by name, 4 no
// disk. Inserting or reordering an entry means changing the indexes in both. The list is built on
// first use and kept for the process, so returning a reference is enough.
const std::vector<std::string>& storage_fixtures() {
    static const std::vector<std::string> fixtures = {
        // Many: an NVMe SSD with C: and a letterless recovery partition, a SATA disk whose
        // media type and reliability counters are null, with a non-ASCII name.
        std::string(kStorageCmdlets) + R"PS(
$global:Disks = @((New-Disk 0), (New-Disk 1))
$global:PhysicalDisks = @((New-PhysicalDisk '0' 'NVMe' 'SSD' 'Healthy' 'Samsung SSD 980'),
    (New-PhysicalDisk '1' 'SATA' $null 'Warning' 'Disco duro Ñandú'))
$global:Partitions = @((New-Partition 0 ([char]0)), (New-Partition 0 'C'), (New-Partition 1 'D'))
$global:Counters = @{ '0' = (New-Counter ([uint16]38) ([byte]3)); '1' = (New-Counter $null $null) }
)PS",
        // One disk, one partition.
        std::string(kStorageCmdlets) + R"PS(
$global:Disks = @(New-Disk 0)
$global:PhysicalDisks = @(New-PhysicalDisk '0' 'SATA' 'HDD' 'Unhealthy' 'WDC')
$global:Partitions = @(New-Partition 0 'E')
$global:Counters = @{ '0' = (New-Counter ([uint16]121) ([byte]100)) }
)PS",
        // Raw CIM objects: every enumeration as its number. An NVMe SSD, a SATA hard disk, a USB
        // disk of a media type nobody named and a bus number no table has.
        std::string(kStorageCmdlets) + R"PS(
$global:Disks = @((New-Disk 0), (New-Disk 1), (New-Disk 2))
$global:PhysicalDisks = @((New-PhysicalDisk '0' ([uint16]17) ([uint16]4) ([uint16]0) 'Samsung SSD 990'),
    (New-PhysicalDisk '1' ([uint16]11) ([uint16]3) ([uint16]1) 'ST2000'),
    (New-PhysicalDisk '2' ([uint16]7) ([uint16]0) ([uint16]5) 'Stick'))
$global:Partitions = @((New-Partition 0 'C'), (New-Partition 1 'D'), (New-Partition 2 'F'))
$global:Counters = @{}
)PS",
        // The same disks as the Storage module gives them, by name.
        std::string(kStorageCmdlets) + R"PS(
$global:Disks = @((New-Disk 0), (New-Disk 1), (New-Disk 2))
$global:PhysicalDisks = @((New-PhysicalDisk '0' 'NVMe' 'SSD' 'Healthy' 'Samsung SSD 990'),
    (New-PhysicalDisk '1' 'SATA' 'HDD' 'Warning' 'ST2000'),
    (New-PhysicalDisk '2' 'USB' 'Unspecified' 'Unknown' 'Stick'))
$global:Partitions = @((New-Partition 0 'C'), (New-Partition 1 'D'), (New-Partition 2 'F'))
$global:Counters = @{}
)PS",
        // No disk at all.
        std::string(kStorageCmdlets) + R"PS(
$global:Disks = @()
$global:PhysicalDisks = @()
$global:Partitions = @()
$global:Counters = @{}
)PS",
    };
    return fixtures;
}

// Entries 2 and 3 describe the same disks in the two forms Windows can give them, and both must
// read to one map. That is how the test holds the number tables against the names.
TEST(DataScripts, DiskInventoryReadsEveryDriveTheStorageCmdletsGive) {
    // Comes first because it introduces the pwsh path that the runs below use.
    OD_REQUIRE_PWSH(pwsh);
    std::vector<std::string> errors;
    const auto maps = run_fixtures<hardware::DriveBusMap>(
        pwsh, storage_fixtures(),
        [](platform::ProcessRunner& r) { return hardware::read_disk_inventory(r, std::chrono::seconds(60)); }, errors);
    using hardware::DriveBus;
    // Disk 0 has two partitions, one with the character 0 for a letter, and only the lettered one
    // becomes a key, so the map holds C: and not an entry with a blank drive. Disk 1 has a null
    // media type, which must read as an empty string while its bus is still reported, rather than
    // drop D: from the map.
    EXPECT_EQ(maps[0], (hardware::DriveBusMap{{"C:", DriveBus{"NVMe", "SSD"}}, {"D:", DriveBus{"SATA", ""}}}))
        << errors[0];
    // One disk with one partition reaches the script as a bare object rather than an array, and
    // must still give one entry.
    EXPECT_EQ(maps[1], (hardware::DriveBusMap{{"E:", DriveBus{"SATA", "HDD"}}})) << errors[1];
    // Traced from the numeric fixture: disk 0 has bus 17 and media 4, read as NVMe and SSD; disk 1
    // has 11 and 3, read as SATA and HDD; disk 2 has 7 and 0, read as USB and Unspecified. A media
    // type of 0 is thus a named answer, unlike the null of the first fixture, which gives an empty
    // string.
    const hardware::DriveBusMap named = {
        {"C:", DriveBus{"NVMe", "SSD"}}, {"D:", DriveBus{"SATA", "HDD"}}, {"F:", DriveBus{"USB", "Unspecified"}}};
    EXPECT_EQ(maps[2], named) << errors[2];
    EXPECT_EQ(maps[3], named) << errors[3];
    EXPECT_EQ(maps[4], hardware::DriveBusMap{}) << errors[4];
}

// Uses the same fixtures as the inventory test, but joins in the reliability counters. The cases
// of interest are those where a counter is missing or out of range: the status must survive and
// only the number that cannot be known is left out.
TEST(DataScripts, DiskHealthReadsStatusWearAndTemperature) {
    OD_REQUIRE_PWSH(pwsh);
    std::vector<std::string> errors;
    const auto maps = run_fixtures<hardware::DiskHealthMap>(
        pwsh, storage_fixtures(),
        [](platform::ProcessRunner& r) { return hardware::read_disk_health(r, std::chrono::seconds(60)); }, errors);
    using hardware::DiskHealth;
    // C: has a wear of 3, so 100 - 3 = 97 is left, and its 38 degrees pass through. D: has null
    // for both counters: its Warning status alone gives Caution with 60, and the temperature stays
    // empty instead of turning into 0, which would look like a real reading.
    EXPECT_EQ(maps[0], (hardware::DiskHealthMap{{"C:", DiskHealth{"Good", 97, 38.0f}},
                                                {"D:", DiskHealth{"Caution", 60, std::nullopt}}}))
        << errors[0];
    // A wear of 100 leaves 100 - 100 = 0. The counter's temperature of 121 is not passed on: the
    // expected value is empty, so an implausible reading is treated like a missing one.
    EXPECT_EQ(maps[1], (hardware::DiskHealthMap{{"E:", DiskHealth{"Bad", 0, std::nullopt}}})) << errors[1];
    // These two fixtures have an empty counter table, so the figures come from the status alone:
    // Healthy gives 100 and Warning gives 60. Unknown gives no figure at all, since neither a good
    // nor a bad number could be justified. The status numbers 0, 1 and 5 have to lead to the same
    // three answers as the names.
    const hardware::DiskHealthMap named = {{"C:", DiskHealth{"Good", 100, std::nullopt}},
                                           {"D:", DiskHealth{"Caution", 60, std::nullopt}},
                                           {"F:", DiskHealth{"Unknown", std::nullopt, std::nullopt}}};
    EXPECT_EQ(maps[2], named) << errors[2];
    EXPECT_EQ(maps[3], named) << errors[3];
    EXPECT_EQ(maps[4], hardware::DiskHealthMap{}) << errors[4];
}

// ---- Scheduled tasks ---------------------------------------------------------------------------

// Get-ScheduledTask's objects: State is an enumeration that [string] names, Settings.Enabled a
// bool, Description often null.
constexpr std::string_view kTaskCmdlets = R"PS(
enum StateEnum { Unknown = 0; Disabled = 1; Queued = 2; Ready = 3; Running = 4 }
function Get-ScheduledTask { [CmdletBinding()] param() $global:Tasks }
function New-Task([string]$path, [string]$name, [StateEnum]$state, [bool]$enabled) {
    [pscustomobject]@{ TaskPath = $path; TaskName = $name; State = $state; Description = $null;
        Settings = [pscustomobject]@{ Enabled = $enabled } } }
)PS";

// The three fixtures give three tasks, one task and none. The single task matters because
// PowerShell hands on a one-element array as a bare object, and the reader must still see a list
// of one.
TEST(DataScripts, TaskListKeepsTheTasksOutsideWindowsOwnFolder) {
    OD_REQUIRE_PWSH(pwsh);
    const std::vector<std::string> fixtures = {
        std::string(kTaskCmdlets) + R"PS(
$global:Tasks = @((New-Task '\Microsoft\Windows\Defrag\' 'ScheduledDefrag' 'Ready' $true),
    (New-Task '\' 'Actualización Ñ' 'Ready' $true), (New-Task '\Vendor\' 'Updater' 'Ready' $false))
)PS",
        std::string(kTaskCmdlets) + "$global:Tasks = @(New-Task '\\' 'Solo' 'Running' $true)\n",
        std::string(kTaskCmdlets) + "$global:Tasks = @()\n",
    };
    std::vector<std::string> errors;
    using Tasks = std::expected<std::vector<maintenance::Task>, std::string>;
    const auto lists = run_fixtures<Tasks>(
        pwsh, fixtures, [](platform::ProcessRunner& r) { return maintenance::list_scheduled_tasks(r); }, errors);
    // The has_value check is an ASSERT because the next statement dereferences the result. The
    // message may call error() on it, since GoogleTest evaluates the streamed text only when the
    // check has failed and there is an error to read.
    ASSERT_TRUE(lists[0].has_value()) << lists[0].error() << errors[0];
    EXPECT_EQ(*lists[0], (std::vector<maintenance::Task>{{"Actualización Ñ", "\\", "Ready"},
                                                         {"Updater", "\\Vendor\\", "Disabled"}}));
    ASSERT_TRUE(lists[1].has_value()) << lists[1].error() << errors[1];
    EXPECT_EQ(*lists[1], (std::vector<maintenance::Task>{{"Solo", "\\", "Running"}}));
    // No tasks is a successful empty list, not an error. The value is checked first so that a
    // failed script cannot pass as a machine without tasks.
    ASSERT_TRUE(lists[2].has_value()) << lists[2].error() << errors[2];
    EXPECT_TRUE(lists[2]->empty());
}

// ---- Connections -------------------------------------------------------------------------------

// Get-CimInstance answers from $Cim by "<class>|<filter>" (or the class alone), as WMI would
// for that query; Get-PnpDeviceProperty from $DeviceProperties; Get-NetAdapter from $Adapters;
// Set-NetshLines makes the netsh.exe of a Windows folder of the fixture's own (SystemRoot) print
// the lines given, since the script starts netsh by its full path.
constexpr std::string_view kDeviceCmdlets = R"PS(
function Get-CimInstance { [CmdletBinding()] param([string]$ClassName, [string]$Filter, [string]$Namespace, [string]$Query)
    $key = if ($Query) { $Query } elseif ($Filter) { "$ClassName|$Filter" } else { $ClassName }
    if ($global:Cim.ContainsKey($key)) { $global:Cim[$key] } }
function Get-PnpDeviceProperty { [CmdletBinding()] param([string[]]$InstanceId, [string[]]$KeyName)
    $global:DeviceProperties | Where-Object { $InstanceId -contains $_.InstanceId -and $KeyName -contains $_.KeyName } }
function Get-NetAdapter { [CmdletBinding()] param([switch]$Physical) $global:Adapters }
$env:SystemRoot = Join-Path ([System.IO.Path]::GetTempPath()) ('od-systemroot-' + $PID)
$null = Register-EngineEvent -SourceIdentifier PowerShell.Exiting -Action { Remove-Item -LiteralPath $env:SystemRoot -Recurse -Force -ErrorAction SilentlyContinue }
function Set-NetshLines([string[]]$lines) {
    $folder = Join-Path $env:SystemRoot 'System32'
    $null = New-Item -ItemType Directory -Force -Path $folder
    $file = Join-Path $folder 'netsh.exe'
    $body = "#!/bin/sh`n" + (($lines | ForEach-Object { "printf '%s\n' '" + $_ + "'" }) -join "`n") + "`n"
    [System.IO.File]::WriteAllText($file, $body)
    [System.IO.File]::SetUnixFileMode($file, [System.IO.UnixFileMode]'UserRead, UserWrite, UserExecute')
}
function New-Adapter([string]$name, [string]$status, [uint32]$medium, [uint64]$speed) {
    [pscustomobject]@{ Name = $name; InterfaceDescription = "$name adapter"; Status = $status; NdisPhysicalMedium = $medium;
        ReceiveLinkSpeed = $speed; TransmitLinkSpeed = $speed; ifIndex = [uint32]7 } }
function New-PnpEntity([string]$name, [string]$id, [string]$class, $compatible) {
    [pscustomobject]@{ Name = $name; DeviceID = $id; PNPClass = $class; CompatibleID = $compatible } }
function New-DeviceProperty([string]$id, [string]$key, $data) { [pscustomobject]@{ InstanceId = $id; KeyName = $key; Data = $data } }
$global:Cim = @{}
$global:DeviceProperties = @()
$global:Adapters = @()
)PS";

constexpr std::string_view kUsbControllers = "Win32_PnPEntity|PNPClass='USB' AND DeviceID LIKE 'PCI%'";
constexpr std::string_view kUsbDevices = "Win32_PnPEntity|DeviceID LIKE 'USB\\\\VID%'";

// Runs the four probes over three sets of devices and compares the raw replies field by field,
// before any of the program's judgement about them. The fixtures therefore include devices that
// the scripts must leave out and values that must stay unknown.
TEST(DataScripts, ConnectionProbesReadAdaptersUsbPcieAndDisplays) {
    OD_REQUIRE_PWSH(pwsh);
    const std::string many = std::string(kDeviceCmdlets) + R"PS(
$global:Adapters = @((New-Adapter 'Ethernet Ñ' 'Up' 14 1000000000), (New-Adapter 'Wi-Fi' 'Disconnected' 9 0))
Set-NetshLines @('', '    Name                   : Wi-Fi', '    Radio type             : 802.11ax', '')
$global:Cim["Win32_PnPEntity|PNPClass='USB' AND DeviceID LIKE 'PCI%'"] = @(
    New-PnpEntity 'USB 3.20 eXtensible Host Controller' 'PCI\VEN_1022&DEV_43F7\4&1' 'USB' @('PCI\CC_0C0330', 'PCI\CC_0C03'))
$global:Cim["Win32_PnPEntity|DeviceID LIKE 'USB\\VID%'"] = @(
    (New-PnpEntity 'Ratón óptico' 'USB\VID_046D&PID_C077\5&1' 'Mouse' @('USB\Class_03')),
    (New-PnpEntity 'Interface' 'USB\VID_046D&PID_C077&MI_00\6&1' 'HIDClass' @('USB\Class_03')),
    (New-PnpEntity 'Generic USB Hub' 'USB\VID_05E3&PID_0610\5&2' 'USB' @('USB\Class_09')),
    (New-PnpEntity $null 'USB\VID_1234&PID_0001\5&3' 'USB' $null))
$global:DeviceProperties = @(
    (New-DeviceProperty 'USB\VID_046D&PID_C077\5&1' 'DEVPKEY_Device_BusReportedDeviceDesc' 'USB Optical Mouse'),
    (New-DeviceProperty 'USB\VID_046D&PID_C077\5&1' 'DEVPKEY_Device_LocationInfo' 'Port_#0002.Hub_#0001'),
    (New-DeviceProperty 'USB\VID_1234&PID_0001\5&3' 'DEVPKEY_Device_LocationInfo' $null),
    (New-DeviceProperty 'PCI\VEN_10DE&DEV_2684\4&2' 'DEVPKEY_PciDevice_CurrentLinkSpeed' ([uint32]4)),
    (New-DeviceProperty 'PCI\VEN_10DE&DEV_2684\4&2' 'DEVPKEY_PciDevice_CurrentLinkWidth' ([uint32]16)),
    (New-DeviceProperty 'PCI\VEN_10DE&DEV_2684\4&2' 'DEVPKEY_PciDevice_MaxLinkSpeed' ([uint32]4)),
    (New-DeviceProperty 'PCI\VEN_10DE&DEV_2684\4&2' 'DEVPKEY_PciDevice_MaxLinkWidth' ([uint32]16)))
$global:Cim["Win32_PnPEntity|DeviceID LIKE 'PCI%'"] = @(
    (New-PnpEntity 'Tarjeta gráfica' 'PCI\VEN_10DE&DEV_2684\4&2' 'Display' $null),
    (New-PnpEntity 'PCI bridge' 'PCI\VEN_1022&DEV_1483\3&1' 'System' $null),
    (New-PnpEntity 'Audio' 'PCI\VEN_1002&DEV_AB28\4&3' 'MEDIA' $null))
$global:Cim['WmiMonitorID'] = @([pscustomobject]@{ InstanceName = 'DISPLAY\GSM5B7F\4&1_0'; UserFriendlyName = [uint16[]](76, 71, 32, 85, 76, 84, 82, 193, 0, 0) })
$global:Cim['WmiMonitorConnectionParams'] = @(
    [pscustomobject]@{ InstanceName = 'DISPLAY\GSM5B7F\4&1_0'; VideoOutputTechnology = [uint32]10; Active = $true },
    [pscustomobject]@{ InstanceName = 'DISPLAY\DEL4321\4&2_0'; VideoOutputTechnology = [uint32]2147483648; Active = $false })
)PS";
    const std::string single = std::string(kDeviceCmdlets) + R"PS(
$global:Adapters = @(New-Adapter 'Ethernet' 'Up' 14 2500000000)
$global:Cim["Win32_PnPEntity|DeviceID LIKE 'USB\\VID%'"] = @(New-PnpEntity 'Teclado' 'USB\VID_046D&PID_C31C\5&9' 'Keyboard' @('USB\Class_03'))
$global:Cim["Win32_PnPEntity|DeviceID LIKE 'PCI%'"] = @(New-PnpEntity 'NVMe' 'PCI\VEN_144D&DEV_A80A\4&5' 'SCSIAdapter' $null)
$global:Cim['WmiMonitorConnectionParams'] = @([pscustomobject]@{ InstanceName = 'DISPLAY\X\1'; VideoOutputTechnology = [uint32]5; Active = $true })
)PS";
    // The prelude alone, whose tables are empty: the cmdlets exist and succeed, but return
    // nothing.
    const std::string none = std::string(kDeviceCmdlets);
    // Each reply is optional so that a probe that failed (no value) stays distinct from one that
    // worked and found nothing (a value with empty lists). The last fixture depends on that
    // difference.
    struct Replies {
        std::optional<network::NetRaw> net;
        std::optional<network::UsbRaw> usb;
        std::optional<network::PcieRaw> pcie;
        std::optional<network::DisplaysRaw> displays;
    };
    std::vector<std::string> errors;
    // Each fixture runs its four probes one after the other; the fixtures run side by side.
    const auto replies = run_fixtures<Replies>(
        pwsh, {many, single, none},
        [](platform::ProcessRunner& r) {
            // The probes want a shared_ptr, but the runner belongs to the task in run_fixtures.
            // The deleter that does nothing keeps the pointer from destroying it; in return,
            // nothing made from this pointer may outlive the lambda.
            auto runner = std::shared_ptr<platform::ProcessRunner>(&r, [](platform::ProcessRunner*) {});
            const auto sources = network::script_probe_sources(runner, std::chrono::seconds(60));
            // The elements of a braced list are evaluated from left to right, so the probes run in
            // this order, one at a time, on the one runner.
            return Replies{sources.network(), sources.usb(), sources.pcie(), sources.displays()};
        },
        errors);
    using namespace network;
    // All four have to hold a value before the comparisons below dereference them, so this is an
    // ASSERT and a failed probe ends the test with the scripts' own errors.
    ASSERT_TRUE(replies[0].net && replies[0].usb && replies[0].pcie && replies[0].displays) << errors[0];
    // The adapter rows come from Get-NetAdapter, the last field from the netsh line "Radio type :
    // 802.11ax", of which only the part after the colon is kept. The disconnected adapter stays in
    // the list with a speed of 0.
    EXPECT_EQ(*replies[0].net,
              (NetRaw{{NetAdapterRaw{"Ethernet Ñ", "Ethernet Ñ adapter", "Up", 14, 1000000000, 1000000000},
                       NetAdapterRaw{"Wi-Fi", "Wi-Fi adapter", "Disconnected", 9, 0, 0}},
                      "802.11ax"}));
    // The controller's two compatible IDs are joined with a bar. Of the four USB entities two
    // remain: the one with &MI_00 is an interface of a device already listed, and the one with
    // USB\Class_09 is a hub. The device without a name is kept with an empty one, and its null
    // location property reads as missing, just like its absent description.
    EXPECT_EQ(*replies[0].usb,
              (UsbRaw{{UsbCtlRaw{"USB 3.20 eXtensible Host Controller", "PCI\\CC_0C0330|PCI\\CC_0C03"}},
                      {UsbDevRaw{"Ratón óptico", "USB Optical Mouse", "Port_#0002.Hub_#0001", "Mouse"},
                       UsbDevRaw{"", std::nullopt, std::nullopt, "USB"}}}));
    // The bridge of class System is left out. The graphics card's four numbers come from separate
    // device properties, matched to it by instance ID. The audio device has none of them, so its
    // fields must be empty rather than 0, which would read as a link of no width.
    EXPECT_EQ(*replies[0].pcie,
              (PcieRaw{{PcieDevRaw{"Tarjeta gráfica", "Display", 4, 16, 4, 16},
                        PcieDevRaw{"Audio", "MEDIA", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}}));
    // The monitor's name arrives as character codes padded with zeros: 76, 71, 32, 85, 76, 84, 82,
    // 193 spell "LG ULTRÁ", and the two zeros after them must go. The second display has no
    // WmiMonitorID entry, hence no name. Its technology number 2147483648 is one more than a
    // signed 32-bit integer can hold, so the reader needs a wider or unsigned type.
    EXPECT_EQ(*replies[0].displays,
              (DisplaysRaw{{DisplayRaw{"LG ULTRÁ", 10, true}, DisplayRaw{std::nullopt, 2147483648, false}}}));

    ASSERT_TRUE(replies[1].net && replies[1].usb && replies[1].pcie && replies[1].displays) << errors[1];
    // Without a netsh.exe in the fixture's folder the radio type is missing, and the adapter must
    // be reported all the same.
    EXPECT_EQ(
        *replies[1].net,
        (NetRaw{{NetAdapterRaw{"Ethernet", "Ethernet adapter", "Up", 14, 2500000000, 2500000000}}, std::nullopt}));
    // The missing controller query gives an empty list of controllers while the one keyboard is
    // still read as a list of one.
    EXPECT_EQ(*replies[1].usb, (UsbRaw{{}, {UsbDevRaw{"Teclado", std::nullopt, std::nullopt, "Keyboard"}}}));
    EXPECT_EQ(replies[1].pcie->devices.size(), 1u);
    EXPECT_EQ(*replies[1].displays, (DisplaysRaw{{DisplayRaw{std::nullopt, 5, true}}}));

    ASSERT_TRUE(replies[2].net && replies[2].usb && replies[2].pcie && replies[2].displays) << errors[2];
    // No adapters is an answer with an empty list. The dereference relies on the ASSERT above,
    // which has already told this apart from a failed probe.
    EXPECT_EQ(*replies[2].net, (NetRaw{{}, std::nullopt}));
    EXPECT_EQ(*replies[2].usb, (UsbRaw{}));
    EXPECT_EQ(*replies[2].pcie, (PcieRaw{}));
    EXPECT_EQ(*replies[2].displays, (DisplaysRaw{}));
}

// ---- Peripherals -------------------------------------------------------------------------------

TEST(DataScripts, PeripheralQueryGivesRowsForEveryDeviceAndNoneForNoDevice) {
    OD_REQUIRE_PWSH(pwsh);
    const std::string query =
        "SELECT Name, Manufacturer, PNPDeviceID, PNPClass, ConfigManagerErrorCode FROM Win32_PnPEntity WHERE "
        "(PNPClass='Mouse' OR PNPClass='Keyboard' OR PNPClass='HIDClass') AND ConfigManagerErrorCode=0";
    // Kept as an ordinary string, not a raw one, because the query is spliced in between double
    // quotes below. That works without escaping since the query holds only single quotes and no
    // dollar sign.
    const std::string head = std::string(kDeviceCmdlets) +
                             "function New-Input($name, $maker, $id, $class) { "
                             "[pscustomobject]@{ Name = $name; Manufacturer = $maker; PNPDeviceID = $id; PNPClass = "
                             "$class; ConfigManagerErrorCode = [uint32]0 } }\n";
    // Two devices, one device and none. The second device of the first fixture has neither name
    // nor maker, which Windows does report for some devices.
    const std::vector<std::string> fixtures = {
        head + "$global:Cim[\"" + query +
            "\"] = @((New-Input 'Ratón inalámbrico' 'Logitech' 'HID\\VID_046D&PID_C539\\7&1' 'Mouse'), "
            "(New-Input $null $null 'HID\\VID_1532&PID_0084\\7&2' 'HIDClass'))\n",
        head + "$global:Cim[\"" + query +
            "\"] = @(New-Input 'Teclado' 'Microsoft' 'HID\\VID_045E&PID_07A5\\7&3' 'Keyboard')\n",
        head,
    };
    std::vector<std::string> errors;
    // The reply as the inventory reads it: PowerShell writes a bare object for one device and
    // nothing at all for none, both of which the inventory takes.
    const auto replies = run_fixtures<std::string>(
        pwsh, fixtures,
        [](platform::ProcessRunner& r) {
            auto runner = std::shared_ptr<platform::ProcessRunner>(&r, [](platform::ProcessRunner*) {});
            // "?" stands for a reply that never came, so that it cannot be taken for the empty
            // reply expected when there is no device. The text is copied into a string within the
            // statement, because the reply it was trimmed from is a temporary that ends with it.
            return std::string(text::trim(peripherals::powershell_device_source(runner)->device_reply().value_or("?")));
        },
        errors);
    const auto many = peripherals::read_pnp_rows(replies[0]);
    ASSERT_TRUE(many) << replies[0] << errors[0];
    // An ASSERT, since the lines below index both rows.
    ASSERT_EQ(many->size(), 2u);
    EXPECT_EQ((*many)[0].Name, "Ratón inalámbrico");
    // A JSON null must read as an empty string, and must not cost the row: the device ID is still
    // there and is what tells this device apart.
    EXPECT_EQ((*many)[1].Name, "");
    EXPECT_EQ((*many)[1].Manufacturer, "");
    EXPECT_EQ((*many)[1].PNPDeviceID, "HID\\VID_1532&PID_0084\\7&2");
    // Pins down the shape of the reply as well as its content: one device arrives as a bare
    // object, without the brackets of an array. If the script began to wrap it, the object branch
    // of the reader would no longer be exercised here.
    EXPECT_TRUE(replies[1].starts_with("{")) << replies[1];
    const auto one = peripherals::read_pnp_rows(replies[1]);
    ASSERT_TRUE(one) << replies[1] << errors[1];
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].PNPClass, "Keyboard");
    // Exactly empty, not "?": the script ran and wrote nothing but white space, which the trim has
    // removed.
    EXPECT_EQ(replies[2], "") << errors[2];
}

// Battery names are what the device reports: a tab or a line break in one is part of it, never a
// second entry or level.
TEST(DataScripts, BatteryLevelsKeepEachDeviceNameWhole) {
    OD_REQUIRE_PWSH(pwsh);
    // Adds to the device cmdlets a Get-PnpDevice that returns $global:PnpBatteries, and sets that
    // list empty so that fixtures which do not mention it still work.
    const std::string head = std::string(kDeviceCmdlets) + R"PS(
function Get-PnpDevice { [CmdletBinding()] param([string]$Class) $global:PnpBatteries }
$global:PnpBatteries = @()
function New-Battery($name, $level) { [pscustomobject]@{ Name = $name; EstimatedChargeRemaining = [uint16]$level } }
)PS";
    // The first name holds a tab, a number, a line break and another tab and number: split on
    // those characters it would yield a battery "Pad" at 100 and a "receiver" at 1. The second
    // fixture assigns an object without an array around it, and the third has no battery.
    const std::vector<std::string> fixtures = {
        head + R"PS(
$global:Cim['Win32_Battery'] = @((New-Battery "Pad`t100`nreceiver`t1" 40), (New-Battery 'Ratón Ñ' 75), (New-Battery 'Empty' 0))
$global:PnpBatteries = @([pscustomobject]@{ FriendlyName = ' Headset |x '; Status = 'OK' }, [pscustomobject]@{ FriendlyName = 'Off'; Status = 'Error' })
$global:Cim['BatteryFullChargedCapacity'] = [pscustomobject]@{ FullChargedCapacity = [uint32]55 }
)PS",
        head + "$global:Cim['Win32_Battery'] = New-Battery 'Solo' 9\n",
        head,
    };
    std::vector<std::string> errors;
    using Entries = std::vector<peripherals::BatteryEntry>;
    const auto lists = run_fixtures<Entries>(
        pwsh, fixtures,
        [](platform::ProcessRunner& r) {
            auto runner = std::shared_ptr<platform::ProcessRunner>(&r, [](platform::ProcessRunner*) {});
            return peripherals::parse_battery_lines(
                peripherals::powershell_device_source(runner)->battery_reply().value_or(""));
        },
        errors);
    // The first name comes back as one entry with its real level of 40. The battery at 0 is left
    // out, and so is the device whose status is Error. "Headset |x" loses the blanks at its ends
    // but keeps the bar, and its 55 is the FullChargedCapacity given in the fixture.
    EXPECT_EQ(lists[0], (Entries{{"Pad\t100\nreceiver\t1", 40}, {"Ratón Ñ", 75}, {"Headset |x", 55}})) << errors[0];
    EXPECT_EQ(lists[1], (Entries{{"Solo", 9}})) << errors[1];
    EXPECT_TRUE(lists[2].empty()) << errors[2];
}

// ---- Registry readers --------------------------------------------------------------------------

// HKCU Run values with names any program of the user can write; "Tool [x64]" is disabled, which
// Get-ItemProperty -Name (a wildcard pattern) would not see.
constexpr std::string_view kHostileStartupNames = R"PS(
Add-OdKey 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Run' ([ordered]@{ 'Tool' = 'C:\t.exe'; 'Tool ' = 'C:\t2.exe';
    ' Lead' = 'C:\l.exe'; 'a|b' = 'C:\a.exe'; 'x|||y|True|HKLM' = 'C:\x.exe'; 'Tool [x64]' = 'C:\t64.exe'; "line`nbreak" = 'C:\n.exe';
    'PSPath' = 'C:\p.exe' })
Add-OdKey 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run' ([ordered]@{
    'Tool ' = [byte[]](3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0); 'Tool [x64]' = [byte[]](3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) })
)PS";

// Covers the places a start-up entry can come from: the Run keys of both hives, the 32-bit machine
// key and the packaged tasks, together with the approval values that switch an entry off. The last
// fixture repeats the reading with names chosen to break a list that joins fields with separators.
TEST(DataScripts, StartupListReadsRunKeysApprovalsAndPackages) {
    OD_REQUIRE_PWSH(pwsh);
    const std::string registry = source_text("fake_registry.ps1");
    const std::vector<std::string> fixtures = {
        registry + R"PS(
Add-OdKey 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Run' ([ordered]@{ 'Aplicación Ñ' = '"C:\Programas\app.exe" /min'; 'Discord' = 'C:\d.exe' })
Add-OdKey 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run' @{ 'Discord' = [byte[]](3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) }
Add-OdKey 'HKLM:\Software\Microsoft\Windows\CurrentVersion\Run' @{ 'SecurityHealth' = 'C:\Windows\system32\SecurityHealthSystray.exe' }
Add-OdKey 'HKCU:\Software\Classes\Local Settings\Software\Microsoft\Windows\CurrentVersion\AppModel\SystemAppData\Vendor.App_8wekyb3d8bbwe\StartupTask' @{ 'State' = 1 }
)PS",
        registry +
            "Add-OdKey 'HKLM:\\Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Run' @{ 'Steam' = "
            "'C:\\s.exe' }\n",
        registry,
        // Names any program of the user can give its Run value: the list's old separators, white
        // space at the ends, a wildcard pattern (disabled), a line break, a provider member's name.
        registry + std::string(kHostileStartupNames),
    };
    std::vector<std::string> errors;
    using Apps = std::expected<std::vector<maintenance::StartupApp>, std::string>;
    const auto lists = run_fixtures<Apps>(
        pwsh, fixtures, [](platform::ProcessRunner& r) { return maintenance::get_startup_apps(r); }, errors);
    using maintenance::StartupApp;
    ASSERT_TRUE(lists[0].has_value()) << errors[0];
    // Discord has an approval value whose first byte is 3 and reads as disabled; entries without
    // an approval value count as enabled. The packaged task's name is made from the last two parts
    // of its key, the package folder and the task, joined with "!".
    EXPECT_EQ(*lists[0], (std::vector<StartupApp>{{"Aplicación Ñ", true, "HKCU"},
                                                  {"Discord", false, "HKCU"},
                                                  {"SecurityHealth", true, "HKLM"},
                                                  {"Vendor.App_8wekyb3d8bbwe!StartupTask", true, "UWP"}}))
        << errors[0];
    ASSERT_TRUE(lists[1].has_value()) << errors[1];
    // The key under WOW6432Node gets a type of its own, HKLM32, because its approval lies in
    // another key than that of a plain HKLM entry.
    EXPECT_EQ(*lists[1], (std::vector<StartupApp>{{"Steam", true, "HKLM32"}})) << errors[1];
    ASSERT_TRUE(lists[2].has_value()) << errors[2];
    EXPECT_TRUE(lists[2]->empty()) << errors[2];
    ASSERT_TRUE(lists[3].has_value()) << errors[3];
    // The rows are compared in order, which the ordered tables in the fixture make predictable.
    // "Tool" and "Tool " differ by one blank, and only the second is disabled, so a reader that
    // trims names would mix up their states. "x|||y|True|HKLM" looks like a whole row of its own,
    // and "PSPath" is also the name of a member PowerShell adds to every registry item.
    EXPECT_EQ(*lists[3], (std::vector<StartupApp>{{"Tool", true, "HKCU"},
                                                  {"Tool ", false, "HKCU"},
                                                  {" Lead", true, "HKCU"},
                                                  {"a|b", true, "HKCU"},
                                                  {"x|||y|True|HKLM", true, "HKCU"},
                                                  {"Tool [x64]", false, "HKCU"},
                                                  {"line\nbreak", true, "HKCU"},
                                                  {"PSPath", true, "HKCU"}}))
        << errors[3];
}

// A switch takes the entry's exact name: one the list does not hold under that type is an error,
// not a value written beside it.
TEST(DataScripts, StartupSwitchWritesOnlyAListedEntry) {
    OD_REQUIRE_PWSH(pwsh);
    // The same names as in the list test, so what is switched here is known to be listed there.
    const std::string fixture = source_text("fake_registry.ps1") + std::string(kHostileStartupNames);
    struct Switch {
        std::string name;
        bool enabled;
        std::string type;
        bool succeeds;
    };
    // The refused names are near misses. "Lead" lacks the leading blank, "Tool  " has one blank
    // too many, and "Tool [x64]" is listed under HKCU but asked for under HKLM. "Tool x" is the
    // wildcard case: read as a pattern, "Tool [x64]" matches "Tool" followed by one of x, 6 or 4,
    // so a lookup by pattern could accept it.
    const std::vector<Switch> switches = {
        {"Tool ", true, "HKCU", true},   {"Tool [x64]", true, "HKCU", true}, {"a|b", false, "HKCU", true},
        {"Lead", false, "HKCU", false},  {"Tool  ", false, "HKCU", false},   {"Tool [x64]", true, "HKLM", false},
        {"Tool x", true, "HKCU", false},
    };
    using Outcome = std::pair<std::expected<void, std::string>, std::string>;
    // Declared after the fixture and the switches that its tasks refer to, so it is destroyed
    // before them. An ASSERT that leaves the test early therefore still waits for the running
    // tasks while those objects exist.
    std::vector<std::future<Outcome>> runs;
    for (const auto& sw : switches) {
        runs.push_back(std::async(std::launch::async, [&pwsh, &fixture, &sw] {
            // A runner per switch, each starting from the same fixture, so that no switch sees
            // what another has written and the order of the runs does not matter.
            PwshRunner runner(pwsh, fixture);
            auto outcome = maintenance::set_startup_app_status(runner, sw.name, sw.enabled, sw.type);
            return Outcome(std::move(outcome), runner.errors());
        }));
    }
    for (std::size_t i = 0; i < switches.size(); ++i) {
        const auto& sw = switches[i];
        const auto [outcome, errors] = runs[i].get();
        if (sw.succeeds) {
            EXPECT_TRUE(outcome.has_value()) << "[" << sw.name << "] " << outcome.error() << errors;
        } else {
            // An ASSERT because error() may only be read when there is no value.
            ASSERT_FALSE(outcome.has_value()) << "[" << sw.name << "] " << sw.type;
            // A view into the outcome, which lives until the end of this round of the loop. The
            // line ends that PowerShell puts after its message are cut off, but nothing else:
            // trimming blanks would also eat the one at the end of a name such as "Tool  " and
            // hide a difference the test is about.
            std::string_view said = outcome.error();
            while (said.ends_with('\n') || said.ends_with('\r')) said.remove_suffix(1);
            EXPECT_EQ(said, "Start-up entry not found: " + sw.name) << errors;
        }
    }
}

// The same name under the Run keys of both hives, and machine entries named with "!", which only a
// packaged task's HKCU value is taken for. Every approval write is told on standard error.
constexpr std::string_view kTwoHiveStartup = R"PS(
Add-OdKey 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Run' @{ 'Helper' = 'C:\h.exe' }
Add-OdKey 'HKLM:\Software\Microsoft\Windows\CurrentVersion\Run' ([ordered]@{ 'Helper' = 'C:\h.exe'; 'Vendor!Tool' = 'C:\v.exe' })
Add-OdKey 'HKLM:\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run' @{ 'Helper' = [byte[]](3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) }
Add-OdKey 'HKLM:\Software\WOW6432Node\Microsoft\Windows\CurrentVersion\Run' @{ 'Other!x' = 'C:\o.exe' }
${function:Set-OdItemProperty} = ${function:Set-ItemProperty}
function Set-ItemProperty {
    [CmdletBinding()]
    param([string[]]$LiteralPath, [string]$Name, $Value, [string]$Type)
    [Console]::Error.WriteLine('wrote ' + (ConvertTo-OdRegistryPath $LiteralPath[0]) + '::' + $Name)
    Set-OdItemProperty @PSBoundParameters
}
)PS";

// First lists the entries, then switches them one by one. The list shows that equal names keep a
// state per hive; the switches show, by the writes reported on standard error, that the approval
// goes to the hive the entry was listed under.
TEST(DataScripts, StartupEntriesOfBothHivesAreListedAndSwitchedInTheirOwn) {
    OD_REQUIRE_PWSH(pwsh);
    const std::string fixture = source_text("fake_registry.ps1") + std::string(kTwoHiveStartup);
    std::vector<std::string> errors;
    using Apps = std::expected<std::vector<maintenance::StartupApp>, std::string>;
    const auto lists = run_fixtures<Apps>(
        pwsh, {fixture}, [](platform::ProcessRunner& r) { return maintenance::get_startup_apps(r); }, errors);
    ASSERT_TRUE(lists[0].has_value()) << errors[0];
    using maintenance::StartupApp;
    // Only the machine hive holds an approval value for Helper, so its first byte of 3 disables
    // the HKLM entry and leaves the HKCU one enabled. The names with "!" keep the type of the key
    // they were found in and are not taken for packaged tasks.
    EXPECT_EQ(*lists[0], (std::vector<StartupApp>{{"Helper", true, "HKCU"},
                                                  {"Helper", false, "HKLM"},
                                                  {"Vendor!Tool", true, "HKLM"},
                                                  {"Other!x", true, "HKLM32"}}))
        << errors[0];

    // The part of the path that the hives share. The expected text is the hive's full name, this
    // path, the key Run or Run32, and after "::" the value's name.
    const std::string approved = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\";
    struct Switch {
        std::string name;
        std::string type;
        std::string written;  // the key and value written; empty: refused as not listed
    };
    // An entry of the 32-bit machine key is approved under Run32 of the ordinary path, not below
    // WOW6432Node. The last row asks for "helper" where "Helper" is listed: names are held to
    // their exact case, although the registry itself ignores case.
    const std::vector<Switch> switches = {
        {"Helper", "HKCU", "HKEY_CURRENT_USER" + approved + "Run::Helper"},
        {"Helper", "HKLM", "HKEY_LOCAL_MACHINE" + approved + "Run::Helper"},
        {"Vendor!Tool", "HKLM", "HKEY_LOCAL_MACHINE" + approved + "Run::Vendor!Tool"},
        {"Other!x", "HKLM32", "HKEY_LOCAL_MACHINE" + approved + "Run32::Other!x"},
        // Not as listed: a type in another case would pick HKCU's key, a machine entry is no task.
        {"Helper", "hklm", ""},
        {"Vendor!Tool", "UWP", ""},
        {"helper", "HKLM", ""},
    };
    using Outcome = std::pair<std::expected<void, std::string>, std::string>;
    std::vector<std::future<Outcome>> runs;
    for (const auto& sw : switches) {
        runs.push_back(std::async(std::launch::async, [&pwsh, &fixture, &sw] {
            PwshRunner runner(pwsh, fixture);
            // Switches off in every run. What counts here is where the value goes, not which state
            // is written.
            auto outcome = maintenance::set_startup_app_status(runner, sw.name, false, sw.type);
            return Outcome(std::move(outcome), runner.errors());
        }));
    }
    for (std::size_t i = 0; i < switches.size(); ++i) {
        const auto& sw = switches[i];
        // Adds the name and type to every failure in this round, since the checks below are shared
        // by all rows.
        SCOPED_TRACE(sw.name + " " + sw.type);
        const auto [outcome, said] = runs[i].get();
        // Collects the writes reported by the fixture's Set-ItemProperty. Other lines on standard
        // error, such as PowerShell's own messages, are passed over.
        std::vector<std::string> writes;
        for (std::string_view line : text::lines(said)) {
            while (line.ends_with('\r')) line.remove_suffix(1);
            // "wrote " has six characters, so the rest of the line is the key and value, for
            // example HKEY_CURRENT_USER\...\Run::Helper.
            if (line.starts_with("wrote ")) writes.emplace_back(line.substr(6));
        }
        if (sw.written.empty()) {
            ASSERT_FALSE(outcome.has_value());
            // Compared by its beginning, because the message from PowerShell may end in line
            // breaks.
            EXPECT_TRUE(outcome.error().starts_with("Start-up entry not found: " + sw.name)) << outcome.error();
            // An error alone is not enough: a script could write the value and fail afterwards. A
            // refused switch must have written nothing.
            EXPECT_TRUE(writes.empty()) << said;
        } else {
            EXPECT_TRUE(outcome.has_value()) << outcome.error() << said;
            // The list must hold exactly this one entry, so a second write into the other hive
            // fails the test as well as a write to the wrong key.
            EXPECT_EQ(writes, std::vector<std::string>{sw.written}) << said;
        }
    }
}

TEST(DataScripts, ProgramInventoryReadsTheUninstallKeysThroughItsResultFile) {
    OD_REQUIRE_PWSH(pwsh);
    const std::string registry = source_text("fake_registry.ps1");
    // Opens a single-quoted PowerShell string and leaves it open: every fixture adds the key's own
    // name and the closing quote.
    const std::string root = "'HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
    // Get-ItemProperty gives no member for a value the key lacks, which the script reads as null:
    // variables stay checked, missing members are allowed.
    const std::string head = registry + "Set-StrictMode -Version 1.0\n";
    // The first fixture has four keys of which two must not appear: Hidden is marked as a system
    // component and Update names a parent program. The second has a name and nothing else, so all
    // the other fields are missing.
    const std::vector<std::string> fixtures = {
        head + "Add-OdKey " + root +
            "{11111111-2222-3333-4444-555555555555}' @{ DisplayName = 'Programa de música Ñ'; "
            "Publisher = 'Año Nuevo S.A.'; UninstallString = 'MsiExec.exe /X{1}'; EstimatedSize = [int32]-2; "
            "InstallLocation = $null }\n"
            "Add-OdKey " +
            root +
            "Hidden' @{ DisplayName = 'Hidden'; SystemComponent = 1 }\n"
            "Add-OdKey " +
            root +
            "Update' @{ DisplayName = 'Update'; ParentKeyName = 'Office' }\n"
            "Add-OdKey 'HKCU:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tool' @{ DisplayName = "
            "'Tool'; DisplayVersion = '1.0' }\n",
        head + "Add-OdKey " + root + "One' @{ DisplayName = 'One' }\n",
        head,
    };
    std::vector<std::string> errors;
    using Programs = std::expected<std::vector<programs::InstalledProgram>, std::string>;
    const auto lists = run_fixtures<Programs>(
        pwsh, fixtures,
        [](platform::ProcessRunner& r) {
            // The script goes through the given runner, while the other services of the context
            // are fakes. They are made within the task, so that runs on different threads share no
            // state.
            platform::FakeRegistry registry;
            platform::FakeFileSystem files;
            platform::FakeEnvironment environment;
            platform::FakeClock clock;
            programs::ProgramsContext context{
                registry, r, files, environment, clock, [] { return std::expected<std::string, std::string>("x"); }};
            return programs::run_program_inventory_script(context);
        },
        errors);
    ASSERT_TRUE(lists[0].has_value()) << lists[0].error() << errors[0];
    // An ASSERT on the exact count, since both rows are indexed below. The machine key's program
    // comes before the one from the user's hive.
    ASSERT_EQ(lists[0]->size(), 2u) << errors[0];
    const auto& music = (*lists[0])[0];
    EXPECT_EQ(music.displayName, "Programa de música Ñ");
    EXPECT_EQ(music.publisher, "Año Nuevo S.A.");
    // The key is given with the short hive name and without the colon of the PowerShell drive:
    // HKLM:\SOFTWARE becomes HKLM\SOFTWARE.
    EXPECT_EQ(music.key,
              "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
              "{11111111-2222-3333-4444-555555555555}");
    EXPECT_EQ(music.installLocation, "");
    // The fixture stores -2 as a signed 32-bit number. The same bits read without a sign are
    // 4294967296 - 2 = 4294967294, so neither a negative size nor 0 may come out.
    EXPECT_EQ(music.estimatedSizeKb, 4294967294u);  // the DWORD as Windows stores it
    EXPECT_EQ((*lists[0])[1].displayName, "Tool");
    EXPECT_EQ((*lists[0])[1].displayVersion, "1.0");
    ASSERT_TRUE(lists[1].has_value()) << lists[1].error() << errors[1];
    ASSERT_EQ(lists[1]->size(), 1u);
    EXPECT_EQ((*lists[1])[0].displayName, "One");
    ASSERT_TRUE(lists[2].has_value()) << lists[2].error() << errors[2];
    EXPECT_TRUE(lists[2]->empty());
}

// winget as Windows PowerShell 5.1 runs it for a script that redirects its error stream: each
// standard-error line arrives as an error record under the caller's preference (PowerShell 7 no
// longer does so for a real program, so the stand-in is a function, reached through an alias named
// by the full path the script finds the tool at). It warns on standard error before every answer
// and in the middle of the upgrade. Program One goes from 1.0 to 2.0; a file in the fixture's
// folder says whether the upgrade ran, since the scan and the upgrade are separate runs.
constexpr std::string_view kWingetStandIn = R"PS(
$global:WingetApp = Join-Path (Join-Path $env:ProgramFiles 'WindowsApps') 'Microsoft.DesktopAppInstaller_1.22.10582.0_x64__8wekyb3d8bbwe'
$null = New-Item -ItemType Directory -Force -Path $global:WingetApp
$global:WingetExe = Join-Path $global:WingetApp 'winget.exe'
if (-not (Test-Path -LiteralPath $global:WingetExe)) { Set-Content -LiteralPath $global:WingetExe -Value '' }
function Invoke-WingetStandIn {
    $upgraded = Join-Path $env:ProgramFiles 'upgraded'
    $verb = [string]$args[0]
    if ($verb -eq 'upgrade' -and $args -contains '--id') {
        'Found Program One [A.One] Version 2.0'
        Write-Error 'Progress: the installer is still running'
        Set-Content -LiteralPath $upgraded -Value 'yes'
        'Successfully installed'
        $global:LASTEXITCODE = 0
        return
    }
    Write-Error 'Failed when searching source; results will not be included: msstore'
    $version = if (Test-Path -LiteralPath $upgraded) { '2.0' } else { '1.0' }
    $row = '{0,-13}{1,-8}{2,-9}{3,-10}{4}'
    $row -f 'Name', 'Id', 'Version', 'Available', 'Source'
    '-' * 46
    if ($verb -eq 'upgrade' -or $version -eq '1.0') { $row -f 'Program One', 'A.One', $version, '2.0', 'winget' }
    else { $row -f 'Program One', 'A.One', $version, '', 'winget' }
    $global:LASTEXITCODE = 0
}
Set-Alias -Name $global:WingetExe -Value Invoke-WingetStandIn -Scope Global
)PS";

// One test for the whole path from the scan to the upgrade, with a winget that writes to standard
// error all along. Those lines must neither stop the script nor get into the table that is read
// from standard output.
TEST(DataScripts, SoftwareUpdatesReadWingetThroughItsWarningsOnStandardError) {
    OD_REQUIRE_PWSH(pwsh);
    // Stands for Program Files and outlives both runs. The prelude may run again for every script,
    // so the state between them cannot be a PowerShell variable: it is the file "upgraded" in this
    // folder.
    platform::file_fixture::TempDir folder;
    const std::string prelude =
        "$env:ProgramFiles = " + platform::ps_quote(folder.path().string()) + "\n" + std::string(kWingetStandIn);
    platform::FakeProcessRunner others;
    PwshRunner runner(pwsh, prelude, &others);
    platform::FakeRegistry registry;
    platform::FakeFileSystem files;
    platform::FakeEnvironment environment;
    platform::FakeClock clock;
    programs::ProgramsContext context{registry,    runner, files,
                                      environment, clock,  [] { return std::expected<std::string, std::string>("x"); }};
    // The scan leaves its packages here under a scan ID and the upgrade looks them up by it, so
    // both calls must be given the same object.
    programs::UpdateSnapshots snapshots(clock);

    const auto scan = programs::software_updates_scan(context, snapshots);
    // Needed before the scan's fields are read, here and in the call that applies the update.
    ASSERT_TRUE(scan) << scan.error() << runner.errors();
    EXPECT_EQ(scan->provider, "winget_cli") << runner.errors();
    // The table's columns are found by position: the name is padded to 13 characters, the ID to 8
    // and so on. "Program One" contains a blank, so a reader that splits at blanks would take
    // "Program" for the name and "One" for the ID.
    EXPECT_EQ(scan->packages,
              (std::vector<programs::SoftwarePackage>{{"A.One", "Program One", "1.0", "2.0", "winget", true}}))
        << runner.errors();

    // The update is asked for by package ID alone; name and versions come from the scan that the
    // ID belongs to. An absent scan ID becomes an empty string, which the ASSERT on the result
    // below would bring to light.
    const auto applied = programs::software_updates_apply(context, snapshots, scan->scanId.value_or(""), {"A.One"});
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(*applied, (std::vector<programs::UpdateResult>{
                            {"A.One", "Program One", "updated", "1.0", "2.0", "2.0", 0, std::nullopt}}))
        << runner.errors();
}

// ---- Network state -----------------------------------------------------------------------------

// Get-NetAdapter's objects as the NetAdapter module gives them (AdminStatus, MediaConnectState and
// Status as text, NdisPhysicalMedium a number), Get-NetRoute's and Get-NetIPInterface's rows,
// Get-NetTCPSetting and Get-NetAdapterRsc.
constexpr std::string_view kNetCmdlets = R"PS(
function Get-NetAdapter { [CmdletBinding()] param([switch]$Physical) $global:Adapters }
function Get-NetRoute { [CmdletBinding()] param([string]$AddressFamily, [string]$DestinationPrefix, [string]$PolicyStore)
    $global:Routes | Where-Object { $_.DestinationPrefix -eq $DestinationPrefix } }
function Get-NetIPInterface { [CmdletBinding()] param([string]$AddressFamily) $global:IPInterfaces }
function Get-NetTCPSetting { [CmdletBinding()] param([string]$SettingName)
    [pscustomobject]@{ SettingName = $SettingName; AutoTuningLevelLocal = 'Normal'; EcnCapability = 'Disabled'; CongestionProvider = 'CUBIC' } }
function Get-NetAdapterRsc { [CmdletBinding()] param() $global:Rsc }
function New-NetAdapter([string]$name, [uint32]$index, [string]$status, [uint32]$medium, [uint64]$speed) {
    [pscustomobject]@{ Name = $name; InterfaceDescription = "$name controller"; ifIndex = $index; AdminStatus = 'Up';
        MediaConnectState = if ($status -eq 'Up') { 'Connected' } else { 'Disconnected' }; Status = $status;
        NdisPhysicalMedium = $medium; PhysicalMediaType = if ($medium -eq 9) { 'Native 802.11' } else { '802.3' };
        ReceiveLinkSpeed = $speed; TransmitLinkSpeed = $speed; Virtual = $false } }
function New-Route([uint32]$index, [string]$prefix, [string]$hop, [uint16]$metric) {
    [pscustomobject]@{ ifIndex = $index; DestinationPrefix = $prefix; NextHop = $hop; RouteMetric = $metric } }
function New-IPInterface([string]$alias, [uint32]$mtu, [string]$state) {
    [pscustomobject]@{ InterfaceAlias = $alias; NlMtu = $mtu; ConnectionState = $state } }
$global:Adapters = @()
$global:Routes = @()
$global:IPInterfaces = @()
$global:Rsc = @()
)PS";

// Goes from the script's listing to the adapters the page shows, so it covers both the script's
// output and how kind, speed and gateway are derived from it.
TEST(DataScripts, AdapterListingReadsAdaptersAndTheirGateways) {
    OD_REQUIRE_PWSH(pwsh);
    const std::vector<std::string> fixtures = {
        std::string(kNetCmdlets) + R"PS(
$global:Adapters = @((New-NetAdapter 'Ethernet Ñ' 12 'Up' 14 1000000000), (New-NetAdapter 'Wi-Fi' 7 'Up' 9 866700000))
$global:Routes = @((New-Route 12 '0.0.0.0/0' '192.168.1.1' 25), (New-Route 12 '0.0.0.0/0' '10.0.0.1' 50), (New-Route 7 '::/0' 'fe80::1' 10))
)PS",
        std::string(kNetCmdlets) + "$global:Adapters = @(New-NetAdapter 'Wi-Fi' 7 'Disconnected' 9 0)\n",
        std::string(kNetCmdlets),
    };
    std::vector<std::string> errors;
    // The lambda names its return type because it returns an unexpected in one place and a list in
    // the other, from which no common type could be deduced.
    const auto lists = run_fixtures<network::AdapterList>(
        pwsh, fixtures,
        [](platform::ProcessRunner& r) -> network::AdapterList {
            auto runner = std::shared_ptr<platform::ProcessRunner>(&r, [](platform::ProcessRunner*) {});
            auto listing = network::make_script_adapter_source(runner)->listing();
            if (!listing) return std::unexpected(listing.error());
            return network::adapters_from_listing(*listing);
        },
        errors);
    ASSERT_TRUE(lists[0].has_value()) << lists[0].error() << errors[0];
    ASSERT_EQ(lists[0]->size(), 2u) << errors[0];
    // Has two default routes, with metrics 25 and 50. It is the index 12 in both that ties them to
    // this adapter.
    const auto& wired = (*lists[0])[0];
    EXPECT_EQ(wired.name, "Ethernet Ñ");
    EXPECT_EQ(wired.kind, "ethernet");
    EXPECT_EQ(wired.if_index, 12u);
    EXPECT_TRUE(wired.enabled && wired.connected && wired.carries_internet);
    // The cmdlet gives bits per second: 1000000000 / 1000000 = 1000.
    EXPECT_EQ(wired.link_mbps, 1000u);
    EXPECT_EQ(wired.gateway, "192.168.1.1");  // the lowest metric
    const auto& wireless = (*lists[0])[1];
    EXPECT_EQ(wireless.kind, "wifi");
    EXPECT_TRUE(wireless.connected);
    EXPECT_TRUE(wireless.carries_internet);  // an IPv6 default route only
    // The only default route of this adapter is the IPv6 one through fe80::1. It counts as a way
    // to the internet, but the gateway field takes IPv4 addresses only and stays empty.
    EXPECT_EQ(wireless.gateway, "");
    ASSERT_TRUE(lists[1].has_value()) << lists[1].error() << errors[1];
    ASSERT_EQ(lists[1]->size(), 1u);
    // A disconnected adapter is still listed, so that it can be shown and switched; only its
    // connected flag is off.
    EXPECT_FALSE((*lists[1])[0].connected);
    ASSERT_TRUE(lists[2].has_value()) << lists[2].error() << errors[2];
    EXPECT_TRUE(lists[2]->empty());
}

// Reads two scripts through one NetoptSystem. The first fixture has several interfaces and
// adapters, the second one of each, which is where a list could shrink to a bare object on its way
// through JSON.
TEST(DataScripts, InterfaceListingAndTcpStateRead) {
    OD_REQUIRE_PWSH(pwsh);
    const std::vector<std::string> fixtures = {
        std::string(kNetCmdlets) + R"PS(
$global:IPInterfaces = @((New-IPInterface 'Ethernet Ñ' 1500 'Connected'), (New-IPInterface 'Loopback Pseudo-Interface 1' 4294967295 'Connected'),
    (New-IPInterface 'Wi-Fi' 1500 'Disconnected'))
$global:Rsc = @([pscustomobject]@{ Name = 'Ethernet Ñ'; IPv4Enabled = $false; IPv6Enabled = $false }, [pscustomobject]@{ Name = 'Wi-Fi'; IPv4Enabled = $false; IPv6Enabled = $false })
)PS",
        // One interface, one adapter with its receive coalescing off.
        std::string(kNetCmdlets) + R"PS(
$global:IPInterfaces = @(New-IPInterface 'Ethernet' 9000 'Connected')
$global:Rsc = @([pscustomobject]@{ Name = 'Ethernet'; IPv4Enabled = $false; IPv6Enabled = $true })
)PS",
    };
    // Keeps the two readings of a fixture together. The state stays raw JSON, because the test is
    // about its shape.
    struct Read {
        std::expected<network::InterfaceList, std::string> interfaces;
        std::optional<json::Value> state;
    };
    std::vector<std::string> errors;
    const auto reads = run_fixtures<Read>(
        pwsh, fixtures,
        [](platform::ProcessRunner& r) {
            platform::FakeRegistry registry;
            network::NetoptSystem system(r, registry, std::chrono::seconds(60));
            auto interfaces = network::read_interface_listing(system.run_powershell(network::kInterfacesScript));
            return Read{std::move(interfaces), system.run_powershell(network::kStateScript)};
        },
        errors);
    ASSERT_TRUE(reads[0].interfaces.has_value()) << reads[0].interfaces.error() << errors[0];
    // The disconnected Wi-Fi is left out. The loopback's MTU is 4294967295, the largest unsigned
    // 32-bit number, and must arrive unchanged: in a signed field it would turn into -1.
    EXPECT_EQ(*reads[0].interfaces,
              (network::InterfaceList{{"Ethernet Ñ", 1500}, {"Loopback Pseudo-Interface 1", 4294967295u}}));
    ASSERT_TRUE(reads[1].interfaces.has_value()) << reads[1].interfaces.error() << errors[1];
    EXPECT_EQ(*reads[1].interfaces, (network::InterfaceList{{"Ethernet", 9000}}));
    // The state is checked for both fixtures alike, as the TCP settings come from the shared
    // prelude and only the number of adapters differs.
    for (std::size_t i = 0; i < reads.size(); ++i) {
        ASSERT_TRUE(reads[i].state && reads[i].state->is_object()) << errors[i];
        const json::Value* rsc = reads[i].state->find("rsc");
        // The reader takes a list of adapters; anything else reads as "enabled".
        ASSERT_TRUE(rsc && rsc->is_array()) << json::to_json(*reads[i].state) << errors[i];
        // Two adapters in the first fixture, one in the second. The array of one is the case to
        // watch, since PowerShell would otherwise write the object without its brackets.
        EXPECT_EQ(rsc->as_array().size(), i == 0 ? 2u : 1u);
        EXPECT_EQ(reads[i].state->find("autotuning")->as_string(), "Normal");
    }
}

// ---- Registry cleaner, display scaling, system drive ------------------------------------------

TEST(DataScripts, RegistryCleanerScanFindsEntriesWhoseFilesAreGone) {
    OD_REQUIRE_PWSH(pwsh);
    // Supplies the registry cmdlets. File checks are not replaced: paths such as C:\Nada\tool.exe
    // do not exist where the test runs, which is what makes their entries orphaned.
    const std::string registry = source_text("fake_registry.ps1");
    const std::string uninstall = "HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
    const std::vector<std::string> fixtures = {
        registry + "Add-OdKey '" + uninstall +
            "Programa Ñ' @{ UninstallString = '\"C:\\Falta\\desinstalar.exe\" /S' }\n" + "Add-OdKey '" + uninstall +
            "Msi' @{ UninstallString = 'MsiExec.exe /X{1}' }\n" + "Add-OdKey '" + uninstall +
            "Blank' @{ DisplayName = 'Blank' }\n" +
            R"PS(Add-OdKey 'HKLM:\Software\Microsoft\Windows\CurrentVersion\App Paths\tool.exe' @{ '' = 'C:\Nada\tool.exe' }
Add-OdKey 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\SharedDLLs' @{ 'C:\Nada\lib.dll' = 1 }
Add-OdKey 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Run' ([ordered]@{ 'Ñoño' = '"C:\Nada\ñ.exe" /x'; 'Shell' = 'cmd /c echo' })
)PS",
        registry +
            "Add-OdKey 'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Run' @{ 'Old' = 'C:\\Old\\old.exe' }\n",
        registry,
    };
    std::vector<std::string> errors;
    using Findings = std::expected<std::vector<std::string>, std::string>;
    auto lists = run_fixtures<Findings>(
        pwsh, fixtures,
        [](platform::ProcessRunner& r) {
            // Each run has a scan memory of its own. It is dropped with the run, because nothing
            // is fixed in this test.
            maintenance::RegistryScanMemory memory;
            return maintenance::run_registry_cleaner(r, memory);
        },
        errors);
    ASSERT_TRUE(lists[0].has_value()) << errors[0];
    // Sorted so that the comparison does not depend on the order in which the script visits the
    // keys.
    std::sort(lists[0]->begin(), lists[0]->end());
    // Four kinds of entry point at files that are gone. Three others must not be reported:
    // MsiExec.exe and cmd are commands without a full path, so a missing file cannot be concluded
    // from them, and Blank has no uninstall command at all. A quoted command such as
    // "C:\Nada\ñ.exe" /x is judged by the path between its quotes.
    EXPECT_EQ(*lists[0], (std::vector<std::string>{
                             "dll|HKLM|SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs::C:\\Nada\\lib.dll",
                             "software|HKCU|Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Programa Ñ",
                             "software|HKLM|Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tool.exe",
                             "startup|HKCU|Software\\Microsoft\\Windows\\CurrentVersion\\Run::Ñoño",
                         }))
        << errors[0];
    ASSERT_TRUE(lists[1].has_value()) << errors[1];
    EXPECT_EQ(*lists[1],
              (std::vector<std::string>{"startup|HKCU|Software\\Microsoft\\Windows\\CurrentVersion\\Run::Old"}))
        << errors[1];
    ASSERT_TRUE(lists[2].has_value()) << errors[2];
    EXPECT_TRUE(lists[2]->empty()) << errors[2];
}

// Names any program of the user can write into its Run and Uninstall keys: a Run value whose name
// spells a second finding (an HKLM autostart), an orphaned Uninstall key "Tool " beside a healthy
// "Tool", and a line break; one finding each, named exactly. A fix takes only the last scan's
// lines and deletes only what is still broken.
TEST(DataScripts, RegistryCleanerFindingsKeepHostileNamesWhole) {
    OD_REQUIRE_PWSH(pwsh);
    platform::file_fixture::TempDir dir;
    // The file does not exist during the scan, so the entry that names it is reported. It is
    // created further down, between the scan and the fix, to make the entry whole again.
    const std::string revived = platform::path_to_utf8(dir.path()) + "\\revived.exe";
    const std::string run = R"(Software\Microsoft\Windows\CurrentVersion\Run)";
    const std::string uninstall = R"(Software\Microsoft\Windows\CurrentVersion\Uninstall)";
    // The name of a single Run value. Split at its bars it would seem to end one finding and begin
    // another, namely the start-up entry of SecurityHealth in the machine hive, which the user
    // could not touch directly.
    const std::string forged = "x|||startup|HKLM|" + run + "::SecurityHealth";
    const std::string fixture = source_text("fake_registry.ps1") + R"PS(
Add-OdKey 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Run' ([ordered]@{ 'x|||startup|HKLM|Software\Microsoft\Windows\CurrentVersion\Run::SecurityHealth' = 'C:\Nada\x.exe';
    "a`nb" = 'C:\Nada\n.exe'; 'Revived' = )PS" +
                                platform::ps_quote("\"" + revived + "\"") +
                                R"PS( })
Add-OdKey 'HKLM:\Software\Microsoft\Windows\CurrentVersion\Run' @{ 'SecurityHealth' = 'SecurityHealthSystray.exe' }
Add-OdKey 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tool ' @{ UninstallString = 'C:\Nada\uninstall.exe' }
Add-OdKey 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tool' @{ UninstallString = 'uninstall.exe' }
)PS";
    PwshRunner runner(pwsh, fixture);
    // One memory serves the scan and the fixes that follow, because a fix accepts only lines that
    // this scan has stored. The test depends on no second scan happening in between.
    maintenance::RegistryScanMemory memory;
    auto lines = maintenance::run_registry_cleaner(runner, memory);
    ASSERT_TRUE(lines.has_value()) << lines.error() << runner.errors();
    // Byte order after sorting: "software" comes before "startup", and among the Run values
    // "Revived" comes before "a" and "x", since capitals sort before small letters.
    std::sort(lines->begin(), lines->end());
    const std::string revived_line = "startup|HKCU|" + run + "::Revived";
    // Four orphaned entries give four strings. The blank at the end of "Tool " and the line break
    // in the other name are part of the strings, and the forged name stays within its own line
    // under HKCU.
    EXPECT_EQ(*lines,
              (std::vector<std::string>{"software|HKCU|" + uninstall + "\\Tool ", "startup|HKCU|" + run + "::Revived",
                                        "startup|HKCU|" + run + "::a\nb", "startup|HKCU|" + run + "::" + forged}))
        << runner.errors();

    // The forged second finding, and the healthy neighbour of "Tool ", are no lines of the scan.
    for (const std::string& entry :
         {"startup|HKLM|" + run + "::SecurityHealth", "software|HKCU|" + uninstall + "\\Tool"}) {
        const std::vector<std::string> entries = {entry};
        // Both entries exist in the registry, so being there is not what decides. They are refused
        // because the last scan did not report them: neither SecurityHealth nor the plain "Tool"
        // is broken.
        EXPECT_EQ(maintenance::fix_registry_issues(runner, memory, entries),
                  std::unexpected(std::string(maintenance::kNotFromLastScan)))
            << entry;
    }
    // A value whose file came back is kept; one still broken goes to the deletion, which this
    // registry cannot do.
    std::ofstream(dir.path() / "revived.exe") << "x";
    // Installed only now, after the scan and the refused fixes, so that the records compared below
    // are those of the next fix alone.
    log::CaptureSink logs;
    const std::vector<std::string> entries = {revived_line, "startup|HKCU|" + run + "::" + forged};
    // The count is 0 without being an error. The revived entry is checked again, found whole and
    // kept; the forged one is still broken, but its deletion does not succeed here and so is not
    // counted.
    EXPECT_EQ(maintenance::fix_registry_issues(runner, memory, entries), 0u) << runner.errors();
    std::vector<std::string> messages;
    for (const auto& r : logs.records()) messages.push_back(r.message);
    // Just one message: the kept entry is named in full. The comparison with the whole list also
    // fails if the fix should report the forged name as kept.
    EXPECT_EQ(messages, (std::vector<std::string>{"Registry entry no longer broken, kept: " + revived_line}))
        << runner.errors();
}

// A name with an unpaired surrogate reaches the page with U+FFFD in its place, and one with a NUL
// cannot be handed to a script: the fix refuses both rather than act on some other name.
TEST(DataScripts, RegistryCleanerRefusesNamesThatCannotComeBackExactly) {
    OD_REQUIRE_PWSH(pwsh);
    const std::string run = R"(Software\Microsoft\Windows\CurrentVersion\Run)";
    // The two awkward names are built from character codes, because neither a lone surrogate nor a
    // NUL can be written into the literal itself. "Plain" is an ordinary orphaned entry beside
    // them.
    const std::string fixture = source_text("fake_registry.ps1") + R"PS(
$lone = 'lone' + [char]0xD800 + 'x'
$nul = 'nul' + [char]0 + 'x'
Add-OdKey 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Run' ([ordered]@{ $lone = 'C:\Nada\a.exe'; $nul = 'C:\Nada\b.exe'; 'Plain' = 'C:\Nada\c.exe' })
)PS";
    PwshRunner runner(pwsh, fixture);
    maintenance::RegistryScanMemory memory;
    auto lines = maintenance::run_registry_cleaner(runner, memory);
    ASSERT_TRUE(lines.has_value()) << lines.error() << runner.errors();
    std::sort(lines->begin(), lines->end());
    const std::string prefix = "startup|HKCU|" + run + "::";
    // The lone surrogate has become U+FFFD, which is EF BF BD in UTF-8. The length of 5 in the
    // other string is needed: without it the constructor would stop at the NUL and compare "nul"
    // only. This is an ASSERT since the loop below picks its entries by index.
    ASSERT_EQ(*lines, (std::vector<std::string>{prefix + "Plain", prefix + "lone\xEF\xBF\xBDx",
                                                prefix + std::string("nul\0x", 5)}))
        << runner.errors();
    for (const std::string& entry : {(*lines)[1], (*lines)[2]}) {
        // A new sink for each entry, so that the count of one record below belongs to this refusal
        // and not to the one before.
        log::CaptureSink logs;
        // The good entry rides along on purpose. A single name that cannot be returned exactly
        // refuses the whole request, so "Plain" is not fixed either, and the caller gets an error
        // instead of a count.
        const std::vector<std::string> entries = {entry, prefix + "Plain"};
        EXPECT_EQ(maintenance::fix_registry_issues(runner, memory, entries),
                  std::unexpected(std::string(maintenance::kNameNotExact)))
            << entry;
        // Also guards the index below, which would read past the end if nothing had been logged.
        ASSERT_EQ(logs.records().size(), 1u) << entry;
        EXPECT_TRUE(logs.records()[0].message.starts_with("Refused registry entry whose name")) << entry;
    }
}

// The scaling is the applied DPI against the 96 that Windows takes as 100%. Two fixtures have a
// value, one has the key without it, and one has no key at all.
TEST(DataScripts, DisplayScalingFollowsTheAppliedDpi) {
    OD_REQUIRE_PWSH(pwsh);
    // A missing key or value reads as null, which Windows PowerShell allows: variables stay checked.
    const std::string head = source_text("fake_registry.ps1") + "Set-StrictMode -Version 1.0\n";
    const std::string key = "Add-OdKey 'HKCU:\\Control Panel\\Desktop\\WindowMetrics' ";
    const std::vector<std::string> fixtures = {
        head + key + "@{ AppliedDPI = 120 }\n",
        head + key + "@{ AppliedDPI = 144; CaptionFont = [byte[]](1, 2) }\n",
        head + key + "@{ CaptionFont = [byte[]](1, 2) }\n",
        head,
    };
    std::vector<std::string> errors;
    const auto infos = run_fixtures<std::string>(
        pwsh, fixtures,
        [](platform::ProcessRunner& r) {
            // An error is turned into text, so that a failed run shows its reason in the
            // comparison instead of ending the test for the other fixtures.
            auto info = settings::get_display_info(r);
            return info ? info->scaling : "error: " + info.error();
        },
        errors,
        [](platform::FakeProcessRunner& others) {
            // The resolution and refresh rate are asked of wmic, which is not a PowerShell request
            // and so reaches this fake. Its reply has wmic's carriage returns and no blank before
            // the values.
            others.on(
                platform::program_is("wmic"),
                platform::FakeAnswer::exit(0,
                                           "\r\nCurrentHorizontalResolution=2560\r\nCurrentVerticalResolution=1440"
                                           "\r\nCurrentRefreshRate=144\r\n"));
        });
    // 120 / 96 = 1.25 and 144 / 96 = 1.5. A missing value and a missing key both fall back to
    // 100%, rather than to an error or to 0%.
    EXPECT_EQ(infos, (std::vector<std::string>{"125%", "150%", "100%", "100%"})) << errors[0] << errors[3];
}

// Get-WmiObject (Windows PowerShell's, which the script relies on), Get-Partition -DriveLetter,
// Get-PhysicalDisk and the Storage namespace's MSFT_PhysicalDisk.
constexpr std::string_view kSystemDriveCmdlets = R"PS(
$env:SystemDrive = 'C:'
function Get-WmiObject { [CmdletBinding()] param([string]$Class) if ($global:Wmi.ContainsKey($Class)) { $global:Wmi[$Class] } }
function Get-Partition { [CmdletBinding()] param([string]$DriveLetter) $global:Partitions | Where-Object { [string]$_.DriveLetter -eq $DriveLetter } }
function Get-PhysicalDisk { [CmdletBinding()] param() $global:PhysicalDisks }
function Get-CimInstance { [CmdletBinding()] param([string]$Namespace, [string]$ClassName) $global:MsftDisks }
$global:Wmi = @{}
$global:Partitions = @([pscustomobject]@{ DriveLetter = [char]'C'; DiskNumber = [uint32]1 })
$global:PhysicalDisks = @()
$global:MsftDisks = @()
)PS";

// The fixtures follow the probe through its sources: WMI's associations, the partition's disk
// number, the media type as name or number, MSFT_PhysicalDisk and last the model name. Each leaves
// the earlier sources empty or undecided, so that the later one has to answer.
TEST(DataScripts, SystemDriveProbeFindsTheDiskAndItsMedia) {
    OD_REQUIRE_PWSH(pwsh);
    // By default the prelude puts C: on disk 1 and leaves WMI and the disk lists empty. A fixture
    // states only what differs from that.
    const std::string head(kSystemDriveCmdlets);
    const std::vector<std::string> fixtures = {
        // Through WMI's associations: C: is on disk 0, an SSD.
        head + R"PS(
$global:Wmi['Win32_LogicalDiskToPartition'] = @([pscustomobject]@{ Antecedent = '\\PC\root\cimv2:Win32_DiskPartition.DeviceID="Disk #0, Partition #2"'; Dependent = '\\PC\root\cimv2:Win32_LogicalDisk.DeviceID="C:"' })
$global:Wmi['Win32_DiskDriveToDiskPartition'] = @([pscustomobject]@{ Antecedent = '\\PC\root\cimv2:Win32_DiskDrive.DeviceID="\\\\.\\PHYSICALDRIVE0"'; Dependent = '\\PC\root\cimv2:Win32_DiskPartition.DeviceID="Disk #0, Partition #2"' })
$global:PhysicalDisks = @([pscustomobject]@{ DeviceId = '0'; MediaType = 'SSD' }, [pscustomobject]@{ DeviceId = '1'; MediaType = 'HDD' })
)PS",
        // Through the partition: disk 1, a hard disk.
        head + "$global:PhysicalDisks = @([pscustomobject]@{ DeviceId = '1'; MediaType = 'HDD' })\n",
        // A disk that does not say its media (NVMe behind some controllers) is known by its model.
        head + R"PS(
$global:PhysicalDisks = @([pscustomobject]@{ DeviceId = '1'; MediaType = 'Unspecified' })
$global:MsftDisks = @([pscustomobject]@{ DeviceId = '1'; MediaType = [uint16]0 })
$global:Wmi['Win32_DiskDrive'] = @([pscustomobject]@{ Index = [uint32]1; Model = 'Samsung SSD 970 EVO Plus 1TB' })
)PS",
        // Nothing known.
        head + "$global:Partitions = @()\n",
        // A raw CIM object of the Storage namespace: the media type as its number.
        head + "$global:PhysicalDisks = @([pscustomobject]@{ DeviceId = '1'; MediaType = [uint16]4 })\n",
        head + "$global:PhysicalDisks = @([pscustomobject]@{ DeviceId = '1'; MediaType = [uint16]3 })\n",
        // Unspecified as a number, then MSFT_PhysicalDisk's number.
        head + R"PS(
$global:PhysicalDisks = @([pscustomobject]@{ DeviceId = '1'; MediaType = [uint16]0 })
$global:MsftDisks = @([pscustomobject]@{ DeviceId = '1'; MediaType = [uint16]4 })
)PS",
    };
    std::vector<std::string> errors;
    const auto answers = run_fixtures<bool>(
        pwsh, fixtures, [](platform::ProcessRunner& r) { return tweaks::probe_system_drive_is_ssd(r); }, errors);
    // In the first fixture the two routes disagree: the associations lead to disk 0, an SSD, while
    // the partition names disk 1, a hard disk. True shows that the associations come first. In the
    // last one the type 0 does not count as "no SSD" but sends the probe on to MSFT_PhysicalDisk,
    // whose 4 means SSD. Where nothing is known the answer is false.
    EXPECT_EQ(answers, (std::vector<bool>{true, false, true, false, true, false, true}))
        << errors[0] << errors[2] << errors[4] << errors[6];
}

// ---- Preinstalled applications -----------------------------------------------------------------

// Get-AppxPackage's objects (Status and SignatureKind are enumerations that [string] names) and
// Get-AppxProvisionedPackage's; the registry is empty, so the program inventory the scan also runs
// finds nothing.
constexpr std::string_view kAppxCmdlets = R"PS(
enum PackageStatus { Ok = 0; Staged = 1 }
enum PackageSignatureKind { None = 0; Developer = 1; Enterprise = 2; Store = 3; System = 4 }
function Get-AppxPackage { [CmdletBinding()] param() $global:Packages }
function Get-AppxProvisionedPackage { [CmdletBinding()] param([switch]$Online) $global:Provisioned }
function New-Package([string]$name, [PackageStatus]$status, [bool]$framework, [PackageSignatureKind]$kind) {
    [pscustomobject]@{ Name = $name; PackageFullName = "$($name)_1.0.0.0_x64__8wekyb3d8bbwe"; InstallLocation = $null;
        Publisher = 'CN=Editor Ñ'; Status = $status; IsFramework = $framework; NonRemovable = $false; SignatureKind = $kind } }
$global:Packages = @()
$global:Provisioned = @()
)PS";

// The scan is run with the program's own list of known packages, so the test shows both which
// installed packages are offered and how their origin is told.
TEST(DataScripts, BloatwareScanReadsThePackagesWindowsWouldRemove) {
    OD_REQUIRE_PWSH(pwsh);
    const std::string head =
        source_text("fake_registry.ps1") + "Set-StrictMode -Version 1.0\n" + std::string(kAppxCmdlets);
    const std::vector<std::string> fixtures = {
        head + R"PS(
$global:Packages = @((New-Package 'Microsoft.BingNews' 'Ok' $false 'Store'), (New-Package 'Vendor.Aplicación' 'Ok' $false 'Developer'),
    (New-Package 'Microsoft.VCLibs.140.00' 'Ok' $true 'Store'), (New-Package 'Microsoft.Windows.ShellExperienceHost' 'Ok' $false 'System'),
    (New-Package 'Vendor.Staged' 'Staged' $false 'Store'))
$global:Provisioned = @([pscustomobject]@{ DisplayName = 'Microsoft.BingNews'; PackageName = 'Microsoft.BingNews_1' })
)PS",
        head + "$global:Packages = @(New-Package 'Vendor.Solo' 'Ok' $false 'Store')\n",
        head,
    };
    std::vector<std::string> errors;
    using Names = std::expected<std::vector<std::string>, std::string>;
    const auto scans = run_fixtures<Names>(
        pwsh, fixtures,
        [](platform::ProcessRunner& r) -> Names {
            platform::FakeRegistry registry;
            platform::FakeFileSystem files;
            platform::FakeEnvironment environment;
            platform::FakeClock clock;
            platform::FakeFolders folders(std::filesystem::temp_directory_path() / "od-bloat-folders");
            programs::ProgramsContext context{
                registry, r, files, environment, clock, [] { return std::expected<std::string, std::string>("x"); }};
            // The list is read within each run, as the context takes it by object and the runs are
            // on different threads. A list that cannot be read is returned as the scan's error, so
            // it shows up in the ASSERT below.
            const auto db = programs::read_bloat_db(programs::bloatware_db_text());
            if (!db) return std::unexpected(db.error());
            auto rows = programs::scan_bloatware(programs::BloatwareContext{context, folders, *db, nullptr});
            if (!rows) return std::unexpected(rows.error());
            std::vector<std::string> names;
            // Name and origin are joined into one string so that a single comparison covers both.
            // Sorting then removes any dependence on the order of the rows.
            for (const auto& row : *rows) names.push_back(row.name + "/" + row.origin);
            std::sort(names.begin(), names.end());
            return names;
        },
        errors);
    ASSERT_TRUE(scans[0].has_value()) << scans[0].error() << errors[0];
    // Three of the five packages are left out: VCLibs is a framework that others need,
    // ShellExperienceHost is signed as part of the system, and Vendor.Staged is not in the state
    // Ok. BingNews is both installed and provisioned and must appear once. It is on the program's
    // list and so counts as curated; the vendor's package is not and counts as the user's.
    EXPECT_EQ(*scans[0], (std::vector<std::string>{"Microsoft.BingNews/curated", "Vendor.Aplicación/user"}))
        << errors[0];
    ASSERT_TRUE(scans[1].has_value()) << scans[1].error() << errors[1];
    // A lone package, which PowerShell passes on without an array, still has to come out as one
    // row.
    EXPECT_EQ(*scans[1], (std::vector<std::string>{"Vendor.Solo/user"})) << errors[1];
    ASSERT_TRUE(scans[2].has_value()) << scans[2].error() << errors[2];
    EXPECT_TRUE(scans[2]->empty()) << errors[2];
}

}  // namespace
}  // namespace od
