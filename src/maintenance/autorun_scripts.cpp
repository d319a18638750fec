// The PowerShell scripts of the start-up entries: the enumeration script, the diagnostics
// functions joined into it at their marker line, and the action script. ASCII only.

#include <string>
#include <string_view>

#include "maintenance/autoruns.h"

namespace od::maintenance {

namespace {

// Collects the entries and writes them as one JSON array to $ResultsFile, in UTF-8 without a
// byte-order mark. Each registry origin is read twice: its own key gives the enabled entries and a
// store key gives the disabled ones, so HKLM\Run is paired with SOFTWARE\Orvane\Autoruns\HKLM_Run
// in the same hive. In the start-up folders the suffix .orvane-disabled marks a disabled file and
// is cut from the name, so the id (origin, bar, name) is the same in both states. Commands are
// read unexpanded to keep the stored text; Exe-Of expands a copy to find the program.
constexpr std::string_view kEnumerationScript = R"PS(param([string]$ResultsFile)
$ErrorActionPreference = 'Stop'
$utf8 = New-Object System.Text.UTF8Encoding($false)
$OutputEncoding = $utf8
try { [Console]::OutputEncoding = $utf8 } catch {}

function Open-Root([string]$hive, [string]$path) {
    try {
        if ($hive -ceq 'HKLM') { $h = [Microsoft.Win32.RegistryHive]::LocalMachine }
        elseif ($hive -ceq 'HKCU') { $h = [Microsoft.Win32.RegistryHive]::CurrentUser }
        else { return $null }
        $base = [Microsoft.Win32.RegistryKey]::OpenBaseKey($h, [Microsoft.Win32.RegistryView]::Default)
        return $base.OpenSubKey($path, $false)
    } catch { return $null }
}

function Exe-Of([string]$command) {
    if ([string]::IsNullOrEmpty($command)) { return '' }
    $expanded = [Environment]::ExpandEnvironmentVariables($command)
    if ($expanded -match '\A"([^"]*\.exe)"') { return $Matches[1] }
    $token = ($expanded -split '\s', 2)[0].Trim('"')
    if ($token.EndsWith('.exe', [StringComparison]::OrdinalIgnoreCase)) { return $token }
    return ''
}

function Test-Exists([string]$path) {
    try { return [bool](Test-Path -LiteralPath $path) } catch { return $false }
}

function Get-Publisher([string]$path) {
    try {
        $info = [System.Diagnostics.FileVersionInfo]::GetVersionInfo($path)
        if ($info.CompanyName) { return [string]$info.CompanyName }
    } catch {}
    return ''
}

function ConvertTo-RegText($data) {
    if ($null -eq $data) { return '' }
    if ($data -is [array]) { return (@($data) | ForEach-Object { [string]$_ }) -join ' ' }
    return [string]$data
}

$script:entries = New-Object System.Collections.ArrayList
$script:shellObject = $null

function Add-Entry($origin, $kind, $originPath, $hive, $name, $command, $status) {
    $exe = ''
    $exists = $false
    $publisher = ''
    if ($kind -ceq 'registry') {
        $exe = Exe-Of $command
        if ($exe -ne '') { $exists = Test-Exists $exe }
        if ($exists) { $publisher = Get-Publisher $exe }
    } else {
        $exists = Test-Exists $command
        $exe = $command
        if ($command.EndsWith('.lnk', [StringComparison]::OrdinalIgnoreCase)) {
            try {
                if ($null -eq $script:shellObject) { $script:shellObject = New-Object -ComObject WScript.Shell }
                $target = [string]$script:shellObject.CreateShortcut($command).TargetPath
                if ($target -ne '') { $exists = Test-Exists $target }
                $exe = $target
            } catch { $exe = $command }
        }
        if ($exists -and $exe.EndsWith('.exe', [StringComparison]::OrdinalIgnoreCase)) { $publisher = Get-Publisher $exe }
    }
    [void]$script:entries.Add([ordered]@{
        id = [string]$origin + '|' + [string]$name
        origin = [string]$origin
        kind = [string]$kind
        originPath = [string]$originPath
        hive = [string]$hive
        name = [string]$name
        command = [string]$command
        exePath = [string]$exe
        publisher = [string]$publisher
        startupDurationMs = $null
        startupDelayMs = $null
        startupMeasuredAt = $null
        startupCpuMs = $null
        startupCpuWindowMs = $null
        startupCpuMeasuredAt = $null
        startupDiskBytes = $null
        exists = [bool]$exists
        status = [string]$status
    })
}

function Add-KeyValues($key, $origin, $originPath, $hive, $status) {
    if ($null -eq $key) { return }
    try {
        foreach ($valueName in $key.GetValueNames()) {
            $data = ''
            try {
                $data = ConvertTo-RegText ($key.GetValue($valueName, $null, [Microsoft.Win32.RegistryValueOptions]::DoNotExpandEnvironmentNames))
            } catch { $data = '' }
            Add-Entry $origin 'registry' $originPath $hive $valueName $data $status
        }
    } catch {} finally { $key.Close() }
}

__ORVANE_STARTUP_DIAGNOSTICS__

$origins = @(
    @('HKLM\Run', 'HKLM', 'SOFTWARE\Microsoft\Windows\CurrentVersion\Run'),
    @('HKLM\RunOnce', 'HKLM', 'SOFTWARE\Microsoft\Windows\CurrentVersion\RunOnce'),
    @('HKLM\RunServices', 'HKLM', 'SOFTWARE\Microsoft\Windows\CurrentVersion\RunServices'),
    @('HKLM32\Run', 'HKLM', 'SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Run'),
    @('HKLM32\RunOnce', 'HKLM', 'SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\RunOnce'),
    @('HKLM\ExplorerRun', 'HKLM', 'SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\Explorer\Run'),
    @('HKCU\Run', 'HKCU', 'SOFTWARE\Microsoft\Windows\CurrentVersion\Run'),
    @('HKCU\RunOnce', 'HKCU', 'SOFTWARE\Microsoft\Windows\CurrentVersion\RunOnce'),
    @('HKCU\RunServices', 'HKCU', 'SOFTWARE\Microsoft\Windows\CurrentVersion\RunServices'),
    @('HKCU32\Run', 'HKCU', 'SOFTWARE\Wow6432Node\Microsoft\Windows\CurrentVersion\Run'),
    @('HKCU32\RunOnce', 'HKCU', 'SOFTWARE\Wow6432Node\Microsoft\Windows\CurrentVersion\RunOnce'),
    @('HKCU\ExplorerRun', 'HKCU', 'SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\Explorer\Run')
)

$diagnostics = @{}
try { $diagnostics = Get-OrvaneStartupMeasurements } catch { $diagnostics = @{} }

foreach ($o in $origins) {
    $label = $o[0]
    $hive = $o[1]
    $originPath = $hive + '\' + $o[2]
    Add-KeyValues (Open-Root $hive $o[2]) $label $originPath $hive 'enabled'
    $originId = $label.Replace('\', '_').Replace(' ', '_')
    Add-KeyValues (Open-Root $hive ('SOFTWARE\Orvane\Autoruns\' + $originId)) $label $originPath $hive 'disabled'
}

$userStartup = ''
try { $userStartup = [Environment]::GetFolderPath([Environment+SpecialFolder]::Startup) } catch { $userStartup = '' }
$commonStartup = ''
if (-not [string]::IsNullOrEmpty($env:ProgramData)) { $commonStartup = $env:ProgramData + '\Microsoft\Windows\Start Menu\Programs\Startup' }
$suffix = '.orvane-disabled'
foreach ($f in @(@('Startup (user)', $userStartup), @('Startup (all users)', $commonStartup))) {
    $label = $f[0]
    $dir = [string]$f[1]
    if ([string]::IsNullOrEmpty($dir)) { continue }
    $isFolder = $false
    try { $isFolder = [bool](Test-Path -LiteralPath $dir -PathType Container) } catch { $isFolder = $false }
    if (-not $isFolder) { continue }
    $files = @()
    try { $files = @(Get-ChildItem -LiteralPath $dir -File -ErrorAction Stop) } catch { $files = @() }
    foreach ($file in $files) {
        $ext = $file.Extension.ToLowerInvariant()
        if (@('.lnk', '.exe', '.cmd', '.bat', '.vbs', '.orvane-disabled') -cnotcontains $ext) { continue }
        if ($file.Name.EndsWith($suffix, [StringComparison]::OrdinalIgnoreCase)) {
            Add-Entry $label 'folder' $dir '' $file.Name.Substring(0, $file.Name.Length - $suffix.Length) $file.FullName 'disabled'
        } else {
            Add-Entry $label 'folder' $dir '' $file.Name $file.FullName 'enabled'
        }
    }
}

try { Set-OrvaneStartupTimings $script:entries $diagnostics } catch {}
try { Set-OrvaneCollectedCpu $script:entries } catch {}

$json = ConvertTo-Json -InputObject @($script:entries) -Compress -Depth 3
if ([string]::IsNullOrEmpty($json)) { $json = '[]' }
[System.IO.File]::WriteAllText($ResultsFile, $json, $utf8)
exit 0
)PS";

// Adds measured figures to entries that can be tied to one program. ConvertTo-StartupExecutable
// makes the common key, a full lower-case .exe path; it gives null for relative paths and for
// shared hosts such as cmd.exe or rundll32.exe, whose time cannot be put down to one entry.
// Get-OrvaneEntryKeys counts the enabled, existing entries of each key, and a count other than 1
// leaves the figures null, because a path alone cannot tell two entries apart. A program file
// written after its event was logged gets no timing either. Milliseconds must be plain digits up
// to 86400000, which is 24 hours; anything else becomes null.
constexpr std::string_view kDiagnosticsFunctions = R"PS(function ConvertTo-StartupExecutable([string]$path) {
    if ([string]::IsNullOrEmpty($path)) { return $null }
    $p = $path.Trim().Trim('"')
    $p = [Environment]::ExpandEnvironmentVariables($p).Replace('/', '\')
    if (-not ($p -match '\A[A-Za-z]:\\' -or $p -match '\A\\\\[^\\]+\\[^\\]+\\')) { return $null }
    try { $p = [System.IO.Path]::GetFullPath($p) } catch { return $null }
    if (-not ([System.IO.Path]::GetExtension($p) -ieq '.exe')) { return $null }
    $leaf = [System.IO.Path]::GetFileName($p).ToLowerInvariant()
    $shared = @('cmd.exe', 'powershell.exe', 'pwsh.exe', 'wscript.exe', 'cscript.exe', 'rundll32.exe', 'regsvr32.exe', 'mshta.exe')
    if ($shared -ccontains $leaf) { return $null }
    return $p.ToLowerInvariant()
}

function ConvertTo-StartupMilliseconds($value) {
    if ($null -eq $value) { return $null }
    $text = [string]$value
    if ($text -cnotmatch '\A[0-9]+\z') { return $null }
    $n = [uint64]0
    if (-not [uint64]::TryParse($text, [Globalization.NumberStyles]::None, [Globalization.CultureInfo]::InvariantCulture, [ref]$n)) { return $null }
    if ($n -gt 86400000) { return $null }
    return $n
}

function ConvertTo-OrvaneOffsetTime($text) {
    if ([string]::IsNullOrEmpty([string]$text)) { return $null }
    $s = ([string]$text) -replace '(\.[0-9]{7})[0-9]+', '$1'
    $parsed = [DateTimeOffset]::MinValue
    if ([DateTimeOffset]::TryParse($s, [Globalization.CultureInfo]::InvariantCulture, [Globalization.DateTimeStyles]::None, [ref]$parsed)) { return $parsed }
    return $null
}

function ConvertTo-OrvaneUtc($value) {
    if ($value -is [datetime]) { return $value.ToUniversalTime() }
    $parsed = ConvertTo-OrvaneOffsetTime $value
    if ($null -eq $parsed) { throw 'unreadable time' }
    return $parsed.UtcDateTime
}

function Get-OrvaneEventData($record) {
    $items = @{}
    $xml = [xml]$record.ToXml()
    foreach ($d in @($xml.Event.EventData.Data)) { $items[[string]$d.Name] = [string]$d.'#text' }
    return $items
}

function Read-StartupDiagnostic($record, [datetime]$bootUtc) {
    if ($record.ProviderName -cne 'Microsoft-Windows-Diagnostics-Performance' -or [string]$record.Id -cne '101') { return $null }
    $items = Get-OrvaneEventData $record
    $key = ConvertTo-StartupExecutable $items['Path']
    if ($null -eq $key) { return $null }
    $start = ConvertTo-OrvaneOffsetTime $items['StartTime']
    if ($null -eq $start) { return $null }
    $startUtc = $start.UtcDateTime
    $loggedUtc = $record.TimeCreated.ToUniversalTime()
    if ($startUtc -lt $bootUtc.AddSeconds(-5)) { return $null }
    if ($loggedUtc -lt $startUtc) { return $null }
    $duration = ConvertTo-StartupMilliseconds $items['TotalTime']
    $delay = ConvertTo-StartupMilliseconds $items['DegradationTime']
    if ($null -eq $duration -and $null -eq $delay) { return $null }
    return [pscustomobject]@{
        Key = $key
        Duration = $duration
        Delay = $delay
        LoggedUtc = $loggedUtc
        LoggedAt = $loggedUtc.ToString('yyyy-MM-ddTHH:mm:ss.fffffffZ', [Globalization.CultureInfo]::InvariantCulture)
    }
}

function Get-OrvaneStartupMeasurements {
    $table = @{}
    try {
        $log = 'Microsoft-Windows-Diagnostics-Performance/Operational'
        $boot = (Get-CimInstance -ClassName Win32_OperatingSystem).LastBootUpTime.ToUniversalTime()
        $now = [DateTime]::UtcNow
        try {
            $reports = @(Get-WinEvent -FilterHashtable @{ LogName = $log; Id = 100; StartTime = $boot.ToLocalTime() } -MaxEvents 1 -ErrorAction Stop)
            foreach ($r in $reports) {
                $reportData = Get-OrvaneEventData $r
                $reported = ConvertTo-OrvaneOffsetTime $reportData['BootStartTime']
                if ($null -ne $reported) {
                    $u = $reported.UtcDateTime
                    if ($u -ge $boot -and $u -le $now) { $boot = $u }
                }
            }
        } catch {}
        $events = @(Get-WinEvent -FilterHashtable @{ LogName = $log; Id = 101; StartTime = $boot.ToLocalTime() } -MaxEvents 256 -ErrorAction Stop)
        foreach ($e in $events) {
            $reading = $null
            try { $reading = Read-StartupDiagnostic $e $boot } catch { $reading = $null }
            if ($null -ne $reading -and -not $table.ContainsKey($reading.Key)) { $table[$reading.Key] = $reading }
        }
    } catch { return @{} }
    return $table
}

function Get-OrvaneEntryKeys($entries) {
    $keys = New-Object object[] $entries.Count
    $counts = @{}
    for ($i = 0; $i -lt $entries.Count; $i++) {
        $e = $entries[$i]
        $k = ConvertTo-StartupExecutable ([string]$e['exePath'])
        $keys[$i] = $k
        if ($null -ne $k -and $e['exists'] -and $e['status'] -ceq 'enabled') { $counts[$k] = 1 + [int]$counts[$k] }
    }
    return @{ Keys = $keys; Counts = $counts }
}

function Set-OrvaneStartupTimings($entries, $table) {
    $found = Get-OrvaneEntryKeys $entries
    for ($i = 0; $i -lt $entries.Count; $i++) {
        $e = $entries[$i]
        $e['startupDurationMs'] = $null
        $e['startupDelayMs'] = $null
        $e['startupMeasuredAt'] = $null
        $k = $found.Keys[$i]
        if ($null -eq $k -or -not $e['exists'] -or $e['status'] -cne 'enabled' -or $found.Counts[$k] -ne 1) { continue }
        $reading = $table[$k]
        if ($null -eq $reading) { continue }
        try { $written = (Get-Item -LiteralPath $k -Force -ErrorAction Stop).LastWriteTimeUtc } catch { continue }
        if ($written -gt $reading.LoggedUtc) { continue }
        $e['startupDurationMs'] = $reading.Duration
        $e['startupDelayMs'] = $reading.Delay
        $e['startupMeasuredAt'] = $reading.LoggedAt
    }
}

function Set-OrvaneCollectedCpu($entries) {
    $local = [string]$env:LOCALAPPDATA
    if ($local -cnotmatch '\A([A-Za-z]:\\|\\\\[^\\]+\\[^\\]+)') { return }
    $root = Join-Path (Join-Path $local 'OrvaneZuzud') 'startup-cpu'
    $settings = ConvertFrom-Json -InputObject ([System.IO.File]::ReadAllText((Join-Path $root 'settings.json'), [System.Text.Encoding]::UTF8))
    if (-not ($settings.enabled -is [bool] -and $settings.enabled)) { return }
    $cpuPath = Join-Path $root 'cpu.json'
    if ((Get-Item -LiteralPath $cpuPath -Force).Length -gt 16777216) { return }
    $obs = ConvertFrom-Json -InputObject ([System.IO.File]::ReadAllText($cpuPath, [System.Text.Encoding]::UTF8))
    if ([string]$obs.version -cne '1') { return }
    if ($null -eq $obs.windowMs) { return }
    $window = [double]$obs.windowMs
    if ($window -lt 0 -or $window -gt 130000) { return }
    $boot = (Get-CimInstance -ClassName Win32_OperatingSystem).LastBootUpTime.ToUniversalTime()
    if ((ConvertTo-OrvaneUtc $obs.bootAt) -ne $boot) { return }
    $session = [System.Diagnostics.Process]::GetCurrentProcess().SessionId
    $shell = @(Get-Process -Name explorer -ErrorAction SilentlyContinue | Where-Object { $_.SessionId -eq $session } | Sort-Object StartTime) | Select-Object -First 1
    if ($null -eq $shell) { return }
    $shellStart = $shell.StartTime.ToUniversalTime()
    if ((ConvertTo-OrvaneUtc $obs.sessionStart) -ne $shellStart) { return }
    $at = ConvertTo-OrvaneUtc $obs.at
    if ($at -gt [DateTime]::UtcNow.AddSeconds(5) -or $at -lt $shellStart) { return }
    $found = Get-OrvaneEntryKeys $entries
    for ($i = 0; $i -lt $entries.Count; $i++) {
        $e = $entries[$i]
        $k = $found.Keys[$i]
        if ($null -eq $k -or -not $e['exists'] -or $e['status'] -cne 'enabled' -or $found.Counts[$k] -ne 1) { continue }
        $identity = [string]$e['id'] + '|' + [string]$e['command']
        $rows = @(foreach ($row in @($obs.rows)) { if ($null -ne $row -and ([string]$row.path) -ieq $k -and ([string]$row.identity) -ceq $identity) { $row } })
        if ($rows.Count -ne 1) { continue }
        $ms = ConvertTo-StartupMilliseconds ([string]$rows[0].cpuMs)
        if ($null -eq $ms) { continue }
        $ticks = (Get-Item -LiteralPath $k -Force -ErrorAction Stop).LastWriteTimeUtc.ToFileTimeUtc()
        if ([string]$rows[0].writeTicks -cne [string]$ticks) { continue }
        $e['startupCpuMs'] = $ms
        $e['startupCpuWindowMs'] = [uint64]$window
        $e['startupCpuMeasuredAt'] = $at.ToString('yyyy-MM-ddTHH:mm:ss.fffffffZ', [Globalization.CultureInfo]::InvariantCulture)
    }
}
)PS";

// Carries out one change described by the JSON in $InFile. A registry entry moves from storePath
// to originPath when enabled and the other way when disabled. The value is written to the target
// before it is deleted from the source, so a failure between the two steps leaves it in both keys
// and loses nothing. Copying the value kind and the unexpanded data keeps text such as
// %ProgramFiles%\a.exe as it was stored. Empty store keys are removed only after an enable, and
// errors there are ignored because the move is already done. A folder file already in the wanted
// state is left alone and reported as ok.
constexpr std::string_view kActionScript = R"PS(param([string]$InFile, [string]$OutFile)
$ErrorActionPreference = 'Stop'
$utf8 = New-Object System.Text.UTF8Encoding($false)
$OutputEncoding = $utf8
try { [Console]::OutputEncoding = $utf8 } catch {}
$ok = $false
$err = ''
try {
    $a = ConvertFrom-Json -InputObject ([System.IO.File]::ReadAllText($InFile, $utf8))
    if ($a.kind -ceq 'registry') {
        if ($a.hive -ceq 'HKLM') { $h = [Microsoft.Win32.RegistryHive]::LocalMachine }
        elseif ($a.hive -ceq 'HKCU') { $h = [Microsoft.Win32.RegistryHive]::CurrentUser }
        else { throw ("unsupported hive '" + [string]$a.hive + "'") }
        $base = [Microsoft.Win32.RegistryKey]::OpenBaseKey($h, [Microsoft.Win32.RegistryView]::Default)
        if ($a.enable) { $from = [string]$a.storePath; $to = [string]$a.originPath }
        else { $from = [string]$a.originPath; $to = [string]$a.storePath }
        $fromKey = $from -replace '\A(?i)(HKLM|HKCU)\\', ''
        $toKey = $to -replace '\A(?i)(HKLM|HKCU)\\', ''
        $name = [string]$a.name
        $source = $base.OpenSubKey($fromKey, $true)
        if ($null -eq $source) { throw ('source key not found: ' + $from) }
        try {
            $valueKind = $source.GetValueKind($name)
            $data = $source.GetValue($name, $null, [Microsoft.Win32.RegistryValueOptions]::DoNotExpandEnvironmentNames)
            $target = $base.CreateSubKey($toKey)
            try { $target.SetValue($name, $data, $valueKind) } finally { $target.Close() }
            $source.DeleteValue($name)
        } finally { $source.Close() }
        if ($a.enable) {
            try {
                $left = $base.OpenSubKey($fromKey, $false)
                $empty = $false
                if ($null -ne $left) { $empty = ($left.ValueCount -eq 0); $left.Close() }
                if ($empty) { $base.DeleteSubKey($fromKey, $false) }
            } catch {}
            try {
                $store = $base.OpenSubKey('SOFTWARE\Orvane\Autoruns', $false)
                if ($null -ne $store) {
                    $none = ($store.SubKeyCount -eq 0)
                    $store.Close()
                    if ($none) { $base.DeleteSubKey('SOFTWARE\Orvane\Autoruns', $false) }
                }
            } catch {}
        }
        $ok = $true
    } elseif ($a.kind -ceq 'folder') {
        $path = [string]$a.path
        $suffix = '.orvane-disabled'
        $disabled = $path.EndsWith($suffix, [StringComparison]::OrdinalIgnoreCase)
        $leaf = [System.IO.Path]::GetFileName($path)
        if ($a.enable) {
            if ($disabled) { Rename-Item -LiteralPath $path -NewName $leaf.Substring(0, $leaf.Length - $suffix.Length) -Force }
        } else {
            if (-not $disabled) { Rename-Item -LiteralPath $path -NewName ($leaf + $suffix) -Force }
        }
        $ok = $true
    } else {
        $err = 'unknown action kind'
    }
} catch {
    $ok = $false
    $err = $_.Exception.Message
}
$result = ConvertTo-Json -InputObject ([ordered]@{ ok = [bool]$ok; error = [string]$err }) -Compress
[System.IO.File]::WriteAllText($OutFile, $result, $utf8)
exit 0
)PS";

}  // namespace

// Builds the full scan script as a new string on each call. Nothing may be put in front of the
// enumeration text, because PowerShell accepts a script's param block only ahead of its other
// statements. The order inside matters too: Get-OrvaneStartupMeasurements first builds a table
// with one reading per program path, then the entries are listed, and only then are the figures
// assigned, since the test for a path used by a single entry needs the whole list. Events arrive
// newest first and the first reading of a path is kept, so the table holds the latest one since
// boot.
std::string autoruns_scan_script() {
    // The constant is only a view of a literal, so the insertion needs a copy of its own. This
    // base text also fixes the reply's shape: the entry list goes to ConvertTo-Json through
    // -InputObject rather than the pipeline, which keeps a single entry inside an array, and an
    // empty result is written as [].
    std::string script(kEnumerationScript);
    // The search runs on the base text alone, before the insertion, and finds the first
    // occurrence. The marker therefore has to appear there once, on a line of its own, and nowhere
    // earlier, not even in a PowerShell comment.
    const auto at = script.find(kDiagnosticsMarker);
    // PowerShell defines a function when execution reaches it, so the block has to land above the
    // first call to Get-OrvaneStartupMeasurements. A marker left in the text would be run as an
    // unknown command, and under the 'Stop' preference that ends the scan before the results file
    // is written. The calls into the inserted functions each stand in a try block, so a machine
    // without the event log, or without the collected processor figures, still gets its full list
    // of entries, with null in the measured fields.
    if (at != std::string::npos) script.replace(at, kDiagnosticsMarker.size(), kDiagnosticsFunctions);
    // In the finished text Set-OrvaneCollectedCpu runs last, just before the output, and uses
    // cpu.json only when it describes the present session: collection is enabled in settings.json,
    // the file is at most 16777216 bytes (16 MiB), the window is 0 to 130000 ms, and the recorded
    // boot and session starts equal the current ones, the session start being that of the oldest
    // explorer process in this session. An entry then needs exactly one row with its path and its
    // identity, for example HKCU\Run|App|C:\a.exe, and the program's last write time must equal
    // the recorded one.
    return script;
}

// The view points at a literal with static storage, so it stays valid for the life of the process
// and no copy is made. The script catches errors of the change itself and still exits with 0, so
// success has to be read from `ok` in $OutFile and not from the exit code: an unknown kind, for
// instance, gives {"ok":false,"error":"unknown action kind"}. An absent output file means the
// script did not reach its last write, which stands outside the try block.
std::string_view autorun_action_script() { return kActionScript; }

}  // namespace od::maintenance
