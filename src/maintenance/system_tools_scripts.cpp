// The fixed PowerShell scripts of the maintenance tools.

#include <string>

#include "maintenance/system_tools.h"

namespace od::maintenance {

// Every category ends up as text in $r, even the empty-folder count through [string], because
// read_cleanup_sizes keeps string members only. Paths go through -Path, so the inf\*.log pattern
// expands; a missing path adds nothing, and items that cannot be read are passed over, so a size
// can come out low. The comparisons are strict: 1536 bytes give 1.50 KB, while anything up to 1024
// bytes gives 0 B. Format-Short has no GB step, so 2 GB there stays 2048 MB, with the separators
// of the user's culture. A folder holding only an empty folder is not itself counted as empty.
const std::string_view kCleanupSizesScript = R"PS([Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false
function Get-FolderSize($paths) {
    $total = 0
    foreach ($p in $paths) {
        if (Test-Path $p) {
            $sum = (Get-ChildItem -Path $p -Recurse -Force -ErrorAction SilentlyContinue | Measure-Object -Property Length -Sum -ErrorAction SilentlyContinue).Sum
            if ($sum) { $total += $sum }
        }
    }
    return $total
}
function Format-Full($t) {
    if ($t -gt 1GB) { return '{0:N2} GB' -f ($t / 1GB) }
    if ($t -gt 1MB) { return '{0:N2} MB' -f ($t / 1MB) }
    if ($t -gt 1KB) { return '{0:N2} KB' -f ($t / 1KB) }
    return '0 B'
}
function Format-Short($t) {
    if ($t -gt 1MB) { return '{0:N2} MB' -f ($t / 1MB) }
    if ($t -gt 1KB) { return '{0:N2} KB' -f ($t / 1KB) }
    return '0 B'
}
function Get-LengthSum($items) {
    $sum = ($items | Measure-Object -Property Length -Sum -ErrorAction SilentlyContinue).Sum
    if ($sum) { return $sum }
    return 0
}
$r = @{}
$r['temp'] = Format-Full (Get-FolderSize @("$env:TEMP", "$env:WINDIR\Temp"))
$browser = @(
    "$env:LOCALAPPDATA\Google\Chrome\User Data\Default\Cache",
    "$env:LOCALAPPDATA\Google\Chrome\User Data\Default\Code Cache",
    "$env:LOCALAPPDATA\Google\Chrome\User Data\Default\GPUCache",
    "$env:LOCALAPPDATA\Microsoft\Edge\User Data\Default\Cache",
    "$env:LOCALAPPDATA\Microsoft\Edge\User Data\Default\Code Cache",
    "$env:LOCALAPPDATA\BraveSoftware\Brave-Browser\User Data\Default\Cache",
    "$env:APPDATA\Opera Software\Opera Stable\Cache")
Get-ChildItem "$env:APPDATA\Mozilla\Firefox\Profiles" -Directory -ErrorAction SilentlyContinue | ForEach-Object { $browser += "$($_.FullName)\cache2" }
$r['browser'] = Format-Full (Get-FolderSize $browser)
$r['thumbnails'] = Format-Short (Get-LengthSum (Get-ChildItem -Path "$env:LOCALAPPDATA\Microsoft\Windows\Explorer" -Filter 'thumbcache_*.db' -ErrorAction SilentlyContinue))
$bin = 0
Get-PSDrive -PSProvider FileSystem -ErrorAction SilentlyContinue | ForEach-Object {
    $p = Join-Path $_.Root '$Recycle.Bin'
    if (Test-Path -LiteralPath $p) { $bin += Get-LengthSum (Get-ChildItem -LiteralPath $p -Recurse -Force -ErrorAction SilentlyContinue) }
}
$r['recycle_bin'] = Format-Full $bin
$r['update_cache'] = Format-Full (Get-FolderSize @("$env:WINDIR\SoftwareDistribution\Download"))
$r['prefetch'] = Format-Full (Get-FolderSize @("$env:WINDIR\Prefetch"))
$logs = 0
Get-WinEvent -ListLog * -ErrorAction SilentlyContinue | Where-Object { $_.FileSize -gt 0 } | ForEach-Object { $logs += $_.FileSize }
$r['event_logs'] = Format-Full $logs
$dumps = @("$env:WINDIR\Minidump", "$env:LOCALAPPDATA\CrashDumps")
$memory = Get-Item -LiteralPath "$env:WINDIR\MEMORY.DMP" -Force -ErrorAction SilentlyContinue
if ($memory -and $memory.Length -gt 0) { $dumps += "$env:WINDIR\MEMORY.DMP" }
$r['crash_dumps'] = Format-Full (Get-FolderSize $dumps)
$r['error_reporting'] = Format-Full (Get-FolderSize @("$env:LOCALAPPDATA\Microsoft\Windows\WER", "$env:PROGRAMDATA\Microsoft\Windows\WER"))
$r['log_files'] = Format-Full (Get-FolderSize @("$env:WINDIR\Logs", "$env:WINDIR\inf\*.log"))
$r['delivery_optimization'] = Format-Full (Get-FolderSize @("$env:WINDIR\SoftwareDistribution\DeliveryOptimization"))
$r['directx_cache'] = Format-Full (Get-FolderSize @("$env:LOCALAPPDATA\D3DSCache", "$env:LOCALAPPDATA\NVIDIA\DXCache", "$env:LOCALAPPDATA\AMD\DxcCache"))
$r['shader_cache'] = Format-Full (Get-FolderSize @("$env:LOCALAPPDATA\NVIDIA\GLCache", "$env:PROGRAMDATA\NVIDIA Corporation\NV_Cache", "$env:LOCALAPPDATA\AMD\VkCache"))
$r['font_cache'] = Format-Full (Get-FolderSize @("$env:WINDIR\ServiceProfiles\LocalService\AppData\Local\FontCache"))
$r['recent_files'] = Format-Short (Get-LengthSum (Get-ChildItem -Path "$env:APPDATA\Microsoft\Windows\Recent" -File -ErrorAction SilentlyContinue))
$r['inettemp'] = Format-Full (Get-FolderSize @("$env:LOCALAPPDATA\Microsoft\Windows\INetCache"))
$r['steam_cache'] = Format-Full (Get-FolderSize @("${env:ProgramFiles(x86)}\Steam\appcache\httpcache", "$env:PROGRAMFILES\Steam\appcache\httpcache"))
$r['dns_cache'] = 'En RAM'
$empty = 0
foreach ($root in @("$env:TEMP", "$env:WINDIR\Temp")) {
    if (Test-Path $root) {
        Get-ChildItem -LiteralPath $root -Directory -Recurse -Force -ErrorAction SilentlyContinue | ForEach-Object {
            if (-not (Get-ChildItem -LiteralPath $_.FullName -Force -ErrorAction SilentlyContinue)) { $empty++ }
        }
    }
}
$r['empty_folders'] = [string]$empty
$r | ConvertTo-Json -Compress
)PS";

// Both tools are named by their full path: a process started by bare name is looked for in the
// working folder, where anyone could have left a DISM.exe, before the system folder.
//
// The lines are passed on only when they are UTF-8, so the script's own output is set to UTF-8
// before anything is written, or every accented line of a localised Windows is lost. DISM itself
// writes in the OEM code page, which is named explicitly: once the console is UTF-8, .NET would
// otherwise decode DISM's bytes as UTF-8 too.
const std::string_view kDismScript =
    R"PS([Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; $psi = New-Object System.Diagnostics.ProcessStartInfo; $psi.FileName = Join-Path $env:SystemRoot 'System32\Dism.exe'; $psi.Arguments = '/Online /Cleanup-Image /RestoreHealth'; $psi.UseShellExecute = $false; $psi.RedirectStandardOutput = $true; $psi.CreateNoWindow = $true; $psi.StandardOutputEncoding = [System.Text.Encoding]::GetEncoding([System.Globalization.CultureInfo]::CurrentCulture.TextInfo.OEMCodePage); $p = [System.Diagnostics.Process]::Start($psi); while (-not $p.StandardOutput.EndOfStream) { $line = $p.StandardOutput.ReadLine(); if ($line.Trim()) { Write-Output $line.Trim() } }; $p.WaitForExit())PS";

// sfc writes UTF-16, read as such; the script's own output is UTF-8 for the same reason as above.
const std::string_view kSfcScript =
    R"PS([Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; $psi = New-Object System.Diagnostics.ProcessStartInfo; $psi.FileName = Join-Path $env:SystemRoot 'System32\sfc.exe'; $psi.Arguments = '/scannow'; $psi.UseShellExecute = $false; $psi.RedirectStandardOutput = $true; $psi.CreateNoWindow = $true; $psi.StandardOutputEncoding = [System.Text.Encoding]::Unicode; $p = [System.Diagnostics.Process]::Start($psi); while (-not $p.StandardOutput.EndOfStream) { $line = $p.StandardOutput.ReadLine(); if ($line.Trim()) { Write-Output $line.Trim() } }; $p.WaitForExit())PS";

// The entry is written only when missing, then read back: "Scheduled" says that it is there now,
// not that the script ran.
const std::string_view kChkdskScript =
    R"PS($key = 'HKLM:\SYSTEM\CurrentControlSet\Control\Session Manager'; $entry = 'autocheck autochk /p \??\C:'; $current = (Get-ItemProperty -Path $key -Name BootExecute -ErrorAction SilentlyContinue).BootExecute; if ($current -notcontains $entry) { $list = @($current | Where-Object { $null -ne $_ }); $list += $entry; Set-ItemProperty -Path $key -Name BootExecute -Value ([string[]]$list) -Type MultiString -ErrorAction Stop }; $now = (Get-ItemProperty -Path $key -Name BootExecute -ErrorAction Stop).BootExecute; if ($now -contains $entry) { Write-Output 'Scheduled' } else { [Console]::Error.WriteLine('BootExecute does not hold the disk check entry'); exit 1 })PS";

// The tests of the registry cleaner's places, shared by the scan and the fix so that a fix
// deletes an entry only while the scan's own test still finds it broken. Each takes the opened
// place and the name of one subkey or value of it that is known to be there.
const std::string_view kRegistryChecks = R"PS([Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false
$ErrorActionPreference = 'SilentlyContinue'
function Test-Reference([string]$text) {
    if ($text -eq '') { return $true }
    if ($text -match '"([^"]+)"') { $file = $Matches[1] }
    elseif ($text -match '^(rundll32|regsvr32|MsiExec\.exe|msiexec|cmd|powershell)\b') { return $true }
    else {
        $file = ($text -split ' ', 2)[0]
        if ($file -eq '') { return $true }
    }
    $file = [Environment]::ExpandEnvironmentVariables($file)
    if ($file -notmatch '\\') { return $true }
    return (Test-Path -LiteralPath $file)
}
function Test-Missing([string]$file) { return (-not (Test-Path -LiteralPath $file)) }
function Open-Key([string]$hive, [string]$path) { return Get-Item -LiteralPath ($hive + ':\' + $path) -ErrorAction SilentlyContinue }
function Get-SubKeyValue($key, [string]$sub, [string]$value) {
    $k = $key.OpenSubKey($sub)
    if (-not $k) { return $null }
    $data = $k.GetValue($value)
    $k.Close()
    return $data
}
function Test-Uninstall($key, [string]$name) {
    $s = [string](Get-SubKeyValue $key $name 'UninstallString')
    return ($s -ne '' -and -not (Test-Reference $s))
}
function Test-AppPath($key, [string]$name) {
    $v = [string](Get-SubKeyValue $key $name '')
    return ($v -ne '' -and $v.Contains('\') -and (Test-Missing ([Environment]::ExpandEnvironmentVariables($v))))
}
function Test-SharedDll($key, [string]$name) { return ($name -match '^[a-z]:\\' -and (Test-Missing $name)) }
function Test-MuiCache($key, [string]$name) { return ($name -match '^([a-z]:\\.*\.(exe|dll))\.' -and (Test-Missing $Matches[1])) }
function Test-Font($key, [string]$name) {
    $data = [string]$key.GetValue($name)
    return ($data -match '^[a-z]:\\' -and (Test-Missing $data))
}
function Test-Run($key, [string]$name) { return (-not (Test-Reference ([string]$key.GetValue($name)))) }
function Test-Class($key, [string]$name) {
    foreach ($server in @('InprocServer32', 'LocalServer32')) {
        $v = [string](Get-SubKeyValue $key ($name + '\' + $server) '')
        if ($v -match '^[a-z]:\\' -and (Test-Missing ([Environment]::ExpandEnvironmentVariables($v)))) { return $true }
    }
    return $false
}
function Test-Help($key, [string]$name) {
    $v = [string](Get-SubKeyValue $key $name '')
    return ($v -match '^[a-z]:\\' -and (Test-Missing $v))
}
)PS";

namespace {

// Each finding is one JSON object on a line of its own: ConvertTo-Json escapes every line break
// a name holds.
constexpr std::string_view kRegistryScanBody =
    R"PS($reserved = @('PSPath', 'PSParentPath', 'PSChildName', 'PSDrive', 'PSProvider')
function Get-ValueNames($key) { return @($key.GetValueNames() | Where-Object { $reserved -notcontains $_ }) }
function Test-ExactName([string]$name) {
    for ($i = 0; $i -lt $name.Length; $i++) {
        $c = [int]$name[$i]
        if ($c -eq 0) { return $false }
        if ($c -ge 0xD800 -and $c -le 0xDBFF -and $i + 1 -lt $name.Length -and [int]$name[$i + 1] -ge 0xDC00 -and [int]$name[$i + 1] -le 0xDFFF) { $i++; continue }
        if ($c -ge 0xD800 -and $c -le 0xDFFF) { return $false }
    }
    return $true
}
function Write-Finding([string]$category, [string]$hive, [string]$place, [string]$name, [bool]$value) {
    $finding = [pscustomobject]@{ category = $category; hive = $hive; place = $place; name = $name; value = $value; exact = (Test-ExactName $name) }
    [Console]::Out.WriteLine((ConvertTo-Json -InputObject $finding -Compress))
}
function Find-SubKeys([string]$category, [string]$hive, [string]$place, [string]$test) {
    $key = Open-Key $hive $place
    if (-not $key) { return }
    foreach ($sub in $key.GetSubKeyNames()) { if (& $test $key $sub) { Write-Finding $category $hive $place $sub $false } }
}
function Find-Values([string]$category, [string]$hive, [string]$place, [string]$test, [int]$limit) {
    $key = Open-Key $hive $place
    if (-not $key) { return }
    $count = 0
    foreach ($name in (Get-ValueNames $key)) {
        if ($limit -gt 0 -and $count -ge $limit) { break }
        if (& $test $key $name) { Write-Finding $category $hive $place $name $true; $count++ }
    }
}
Find-SubKeys 'software' 'HKCU' 'Software\Microsoft\Windows\CurrentVersion\Uninstall' 'Test-Uninstall'
Find-SubKeys 'software' 'HKLM' 'Software\Microsoft\Windows\CurrentVersion\Uninstall' 'Test-Uninstall'
Find-SubKeys 'software' 'HKLM' 'Software\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall' 'Test-Uninstall'
Find-SubKeys 'software' 'HKLM' 'Software\Microsoft\Windows\CurrentVersion\App Paths' 'Test-AppPath'
Find-SubKeys 'software' 'HKLM' 'Software\WOW6432Node\Microsoft\Windows\CurrentVersion\App Paths' 'Test-AppPath'
Find-Values 'dll' 'HKLM' 'SOFTWARE\Microsoft\Windows\CurrentVersion\SharedDLLs' 'Test-SharedDll' 0
Find-Values 'system' 'HKCU' 'Software\Classes\Local Settings\Software\Microsoft\Windows\Shell\MuiCache' 'Test-MuiCache' 150
Find-Values 'system' 'HKLM' 'SOFTWARE\Microsoft\Windows NT\CurrentVersion\Fonts' 'Test-Font' 0
Find-Values 'startup' 'HKCU' 'Software\Microsoft\Windows\CurrentVersion\Run' 'Test-Run' 0
Find-Values 'startup' 'HKLM' 'Software\Microsoft\Windows\CurrentVersion\Run' 'Test-Run' 0
Find-Values 'startup' 'HKLM' 'Software\WOW6432Node\Microsoft\Windows\CurrentVersion\Run' 'Test-Run' 0
Find-SubKeys 'com' 'HKCU' 'Software\Classes\CLSID' 'Test-Class'
Find-SubKeys 'system' 'HKLM' 'SOFTWARE\Microsoft\Windows\Help' 'Test-Help'
)PS";

// The checks must come first: they set the output encoding and the error preference, and define
// the Test- functions that the body calls by name through &, so renaming one there means renaming
// it in the Find- lines too. Both parts end with a line break, so they join without a separator.
// The checks are a constant-initialised view of a literal, so they are ready when this string is
// built at start-up. In Find-Values a limit of 0 means no limit, and 150 counts findings, not
// names looked at: 400 MuiCache names with 10 broken are all tested.
const std::string kRegistryScanText = std::string(kRegistryChecks) + std::string(kRegistryScanBody);

}  // namespace

// This view owns nothing: it points into the string above, which therefore has to be defined
// earlier in the same source file and must stay unchanged for the life of the process. Unlike the
// scripts that are plain literals, it is filled during dynamic initialisation, so a static
// initialiser in another source file could read it before it holds the script. Code that runs
// after start-up sees the whole text.
const std::string_view kRegistryScanScript = kRegistryScanText;

const std::string_view kTaskListScript = R"PS($ErrorActionPreference = 'Stop'
[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false
$rows = @(Get-ScheduledTask | Where-Object { $_.TaskPath -notlike '\Microsoft\Windows\*' } | ForEach-Object {
    $state = if ($_.Settings.Enabled) { [string]$_.State } else { 'Disabled' }
    [pscustomobject]@{ name = $_.TaskName; path = $_.TaskPath; state = $state }
})
ConvertTo-Json -InputObject $rows -Compress
)PS";

}  // namespace od::maintenance
