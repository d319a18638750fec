# Start-Process with a bare -FilePath.
Start-Process -FilePath 'sfc.exe' -ArgumentList '/scannow' -Wait
