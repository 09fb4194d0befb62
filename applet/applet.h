// The Control Panel applet: one entry that starts the control panel program
// from the path in the machine's setup key. Resource ids of the entry.
#pragma once

#define IDI_APPLET 101
#define IDS_APPLET_NAME 102
#define IDS_APPLET_INFO 103
