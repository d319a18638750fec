# Start-Process with a bare first argument.
Start-Process -Wait cmd.exe -ArgumentList '/c exit'
