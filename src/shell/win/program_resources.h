#pragma once
// Resource identifiers of orvanesuite.exe, shared by its resource script and the code that loads
// them (the windows' and the tray's icon).

// The program icon: one icon group of six images (32, 16, 24, 48, 64 and 256 pixels).
#define OD_PROGRAM_ICON_ID 1
