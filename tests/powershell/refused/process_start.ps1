# Process.Start with a bare name.
$p = [System.Diagnostics.Process]::Start('sfc', '/scannow')
$p.WaitForExit()
