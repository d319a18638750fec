// The collector's two scripts: collector.ps1, which the scheduled task runs at each sign-in, and
// the setup script, which registers, refreshes, starts or removes that task. ASCII only, lines
// ended by a single line feed, a line feed after the last line: collector.ps1 is compared byte for
// byte with the copy on disk, so any change of form would rewrite it after every scan.

#include <string_view>

#include "maintenance/startup_collector.h"

namespace od::maintenance {

namespace {

// A named mutex per user SID lets one instance run at a time; a mutex left behind by a killed
// instance counts as taken over. The script goes on only if enabled is a real JSON true, and it
// removes its own scheduled task when the host executable is gone. The measuring window is
// anchored to the oldest explorer process of this session: the script looks up to 16 times with a
// second between, and the window ends 120 seconds after that process began. With explorer started
// at 10:00:00, a run reaching this check at 10:02:00 exits.
constexpr std::string_view kCollectorScript = R"PS($ErrorActionPreference = 'Stop'
$root = Split-Path -Parent $PSCommandPath
$utf8 = New-Object System.Text.UTF8Encoding($false)
$sid = [System.Security.Principal.WindowsIdentity]::GetCurrent().User.Value
$mutex = New-Object System.Threading.Mutex($false, ('Local\OrvaneStartupCpu-' + $sid))
$owned = $false
try { $owned = $mutex.WaitOne(0) } catch [System.Threading.AbandonedMutexException] { $owned = $true }
if (-not $owned) { $mutex.Dispose(); exit 0 }
try {
    try {
        $settings = ConvertFrom-Json -InputObject ([System.IO.File]::ReadAllText((Join-Path $root 'settings.json'), $utf8))
        if (-not ($settings.enabled -is [bool] -and $settings.enabled)) { exit 0 }
        $hostExe = [string]$settings.hostExecutable
        if ([string]::IsNullOrEmpty($hostExe) -or -not (Test-Path -LiteralPath $hostExe -PathType Leaf)) {
            try { Unregister-ScheduledTask -TaskName ('Orvane Startup CPU ' + $sid) -Confirm:$false -ErrorAction Stop } catch {}
            exit 0
        }
        try { Remove-Item -LiteralPath (Join-Path $root 'collector-error.txt') -Force -ErrorAction Stop } catch {}
        $list = ConvertFrom-Json -InputObject ([System.IO.File]::ReadAllText((Join-Path $root 'entries.json'), $utf8))
        $session = [System.Diagnostics.Process]::GetCurrentProcess().SessionId
        $shell = $null
        for ($look = 0; $look -le 15; $look++) {
            $shell = @(Get-Process -Name explorer -ErrorAction SilentlyContinue | Where-Object { $_.SessionId -eq $session } | Sort-Object StartTime) | Select-Object -First 1
            if ($null -ne $shell) { break }
            if ($look -lt 15) { Start-Sleep -Seconds 1 }
        }
        if ($null -eq $shell) { exit 0 }
        $anchor = $shell.StartTime.ToUniversalTime()
        $end = $anchor.AddSeconds(120)
        if ([DateTime]::UtcNow -ge $end) { exit 0 }
        $bootAt = (Get-CimInstance -ClassName Win32_OperatingSystem).LastBootUpTime.ToUniversalTime().ToString('o')
        $wanted = @{}
        $taken = 0
        foreach ($item in $list) {
            if ($taken -ge 512) { break }
            $taken++
            if ($null -eq $item) { continue }
            $p = [string]$item.path
            if ([string]::IsNullOrEmpty($p)) { continue }
            if (-not $wanted.ContainsKey($p)) { $wanted[$p] = $item }
        }
        $observed = @{}
        $sampleStart = [DateTime]::UtcNow
        while ($true) {
            foreach ($proc in @(Get-Process)) {
                try {
                    if ($proc.SessionId -ne $session) { continue }
                    $image = $proc.Path
                    if ([string]::IsNullOrEmpty($image)) { continue }
                    $image = $image.ToLowerInvariant()
                    if (-not $wanted.ContainsKey($image)) { continue }
                    $started = $proc.StartTime.ToUniversalTime()
                    if ($started -gt $end) { continue }
                    $cpu = [uint64][Math]::Floor($proc.TotalProcessorTime.TotalMilliseconds)
                    $key = [string]$proc.Id + '|' + [string]$started.Ticks
                    if (-not $observed.ContainsKey($key)) {
                        if ($observed.Count -ge 2048) { continue }
                        $baseline = [uint64]0
                        if ($started -lt $anchor) { $baseline = $cpu }
                        $observed[$key] = @{ path = $image; cpuMs = $cpu; baseline = $baseline }
                    } elseif ($cpu -gt $observed[$key].cpuMs) {
                        $observed[$key].cpuMs = $cpu
                    }
                } catch {
                } finally {
                    $proc.Dispose()
                }
            }
            $rows = New-Object System.Collections.ArrayList
            foreach ($k in @($wanted.Keys)) {
                $sum = [uint64]0
                $seen = $false
                foreach ($o in $observed.Values) {
                    if ($o.path -ieq $k) {
                        $seen = $true
                        $sum = [uint64]($sum + ($o.cpuMs - $o.baseline))
                    }
                }
                if ($seen) {
                    [void]$rows.Add([ordered]@{ path = $k; cpuMs = $sum; writeTicks = $wanted[$k].writeTicks; identity = $wanted[$k].identity })
                }
            }
            $now = [DateTime]::UtcNow
            $windowMs = [uint64][Math]::Max(0, [Math]::Round(($now - $sampleStart).TotalMilliseconds))
            $observation = [ordered]@{
                version = 1
                bootAt = $bootAt
                sessionStart = $anchor.ToString('o')
                at = $now.ToString('o')
                windowMs = $windowMs
                complete = ($now -ge $end)
                rows = @($rows)
            }
            $snapshot = Join-Path $root ('cpu-' + [string]$PID + '.tmp')
            [System.IO.File]::WriteAllText($snapshot, (ConvertTo-Json -InputObject $observation -Compress -Depth 5), $utf8)
            Move-Item -LiteralPath $snapshot -Destination (Join-Path $root 'cpu.json') -Force
            if ($now -ge $end) { break }
            Start-Sleep -Milliseconds 1000
        }
    } catch {
        try { [System.IO.File]::WriteAllText((Join-Path $root 'collector-error.txt'), $_.Exception.Message) } catch {}
    }
} finally {
    try { $mutex.ReleaseMutex() } catch {}
    $mutex.Dispose()
}
exit 0
)PS";

// Enabled must be exactly 1 to install; any other text removes the task. An existing task is kept
// if its first action has the expected program and arguments and it is not disabled, so a changed
// Root or a task switched off by hand leads to a new registration. Caught errors go into the
// result file and the exit code stays 0, so the caller has to read error and ready. The ready flag
// is set before the start attempt: a task that was registered but failed to start reports ready as
// true together with an error.
constexpr std::string_view kSetupScript = R"PS(param([string]$Root, [string]$ResultsFile, [string]$Enabled)
$ErrorActionPreference = 'Stop'
$utf8 = New-Object System.Text.UTF8Encoding($false)
$result = [ordered]@{ enabled = ($Enabled -ceq '1'); ready = $false; error = $null }
try {
    $identity = [System.Security.Principal.WindowsIdentity]::GetCurrent()
    $taskName = 'Orvane Startup CPU ' + $identity.User.Value
    if ($Enabled -ceq '1') {
        $script = Join-Path $Root 'collector.ps1'
        $program = Join-Path $PSHOME 'powershell.exe'
        $arguments = '-NoProfile -NonInteractive -ExecutionPolicy Bypass -WindowStyle Hidden -File "' + $script + '"'
        $task = Get-ScheduledTask -TaskName $taskName -ErrorAction SilentlyContinue | Select-Object -First 1
        $current = $false
        if ($null -ne $task) {
            $action = @($task.Actions)[0]
            $current = ($null -ne $action) -and ($action.Execute -eq $program) -and ($action.Arguments -eq $arguments) -and ([string]$task.State -ne 'Disabled')
        }
        if (-not $current) {
            $taskAction = New-ScheduledTaskAction -Execute $program -Argument $arguments
            $trigger = New-ScheduledTaskTrigger -AtLogOn -User $identity.Name
            $principal = New-ScheduledTaskPrincipal -UserId $identity.Name -LogonType Interactive -RunLevel Limited
            $settings = New-ScheduledTaskSettingsSet -Hidden -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries -ExecutionTimeLimit (New-TimeSpan -Minutes 3) -MultipleInstances IgnoreNew
            Register-ScheduledTask -TaskName $taskName -Action $taskAction -Trigger $trigger -Principal $principal -Settings $settings -Description 'Orvane: observes startup app CPU for 120 seconds after sign-in. Disable in Startup apps.' -Force | Out-Null
        }
        $result.ready = $true
        $session = [System.Diagnostics.Process]::GetCurrentProcess().SessionId
        $shell = @(Get-Process -Name explorer -ErrorAction SilentlyContinue | Where-Object { $_.SessionId -eq $session } | Sort-Object StartTime) | Select-Object -First 1
        if ($null -ne $shell -and [DateTime]::UtcNow -lt $shell.StartTime.ToUniversalTime().AddSeconds(120)) {
            $task = Get-ScheduledTask -TaskName $taskName | Select-Object -First 1
            if ([string]$task.State -ne 'Running') { Start-ScheduledTask -TaskName $taskName }
        }
    } else {
        $task = Get-ScheduledTask -TaskName $taskName -ErrorAction SilentlyContinue | Select-Object -First 1
        if ($null -ne $task) {
            try { Stop-ScheduledTask -TaskName $taskName -ErrorAction Stop } catch {}
            Unregister-ScheduledTask -TaskName $taskName -Confirm:$false
        }
    }
} catch {
    $result.error = $_.Exception.Message
}
[System.IO.File]::WriteAllText($ResultsFile, (ConvertTo-Json -InputObject $result -Compress), $utf8)
exit 0
)PS";

}  // namespace

// The view refers to static storage and never expires. In the script, a process is keyed by id and
// start ticks, so a reused id counts as a new process, and its highest CPU reading is kept after
// it exits. A process older than the anchor has its first reading subtracted: first seen at 900 ms
// and last at 1400 ms it adds 500, while one started after the anchor adds all 1400. Sums are per
// path. Each round replaces cpu.json through a temporary file; complete is true only in the last.
std::string_view collector_script() { return kCollectorScript; }

// The logon trigger alone would wait for the next sign-in, so the script also starts the task when
// this session's explorer is under 120 seconds old: at 40 seconds about 80 seconds of sampling
// remain, at 130 the collector would exit at once. The task runs with limited rights, ignores a
// second start while running, and may take three minutes, which leaves room beyond the window. On
// removal a failed stop is swallowed so that unregistering is still tried. The task name must
// match the one the collector unregisters and kCollectorTaskNamePrefix plus the SID.
std::string_view collector_setup_script() { return kSetupScript; }

}  // namespace od::maintenance
