# A ProcessStartInfo with a bare FileName.
$psi = New-Object System.Diagnostics.ProcessStartInfo
$psi.FileName = 'DISM.exe'
$p = [System.Diagnostics.Process]::Start($psi)
$p.WaitForExit()
