# A program run by bare name, without its extension.
$m = netsh wlan show interfaces 2>$null
Write-Output $m
