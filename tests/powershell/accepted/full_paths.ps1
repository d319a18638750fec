# Programs by full path, through a variable or an expression; cmdlets, aliases and the script's
# own functions by name.
function Get-Tool([string]$name) { return Join-Path $env:SystemRoot ('System32\' + $name) }
$dism = Join-Path $env:SystemRoot 'System32\Dism.exe'
& $dism /Online /Cleanup-Image /RestoreHealth
& (Get-Tool 'netsh.exe') wlan show interfaces 2>$null | ForEach-Object { $_ } | % { $_ } | Out-Null
Start-Process -FilePath $dism -ArgumentList '/Online' -Wait
Start-Process (Get-Tool 'sfc.exe') -ArgumentList '/scannow' -Wait
& 'C:\Windows\System32\ipconfig.exe' /flushdns
$psi = New-Object System.Diagnostics.ProcessStartInfo
$psi.FileName = Join-Path $env:SystemRoot 'System32\sfc.exe'
$p = [System.Diagnostics.Process]::Start($psi)
$p.WaitForExit()
Get-Tool 'x.exe' | Out-Null
