# A program run by bare name, with its extension.
DISM.exe /Online /Cleanup-Image /RestoreHealth
