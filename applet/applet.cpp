// The Control Panel applet's entry; see applet.h.
#include "applet/applet.h"

#include "common/settings.h"

#include <windows.h>

#include <cpl.h>

#include <cstring>

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(STARTUPINFOW) == 68, "the 32-bit STARTUPINFOW");
#endif

namespace {

// The control panel program's path from the setup key, read from the 64-bit
// view (this module is 32-bit). At most 256 bytes are read: a longer value
// fails the read; the text is terminated whatever was stored.
bool ReadProgramPath(WCHAR path[129]) {
    memset(path, 0, 129 * sizeof(WCHAR));
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, TA_SETUP_KEY, 0, KEY_READ | KEY_WOW64_64KEY, &key) !=
        ERROR_SUCCESS)
        return false;
    DWORD type = 0, size = 256;
    LSTATUS rc = RegQueryValueExW(key, TA_SETUP_CONTROL_PANEL, nullptr, &type, (LPBYTE)path, &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ)
        return false;
    path[size <= 256 ? size / sizeof(WCHAR) : 128] = 0;
    return path[0] != 0;
}

void StartControlPanel() {
    WCHAR path[129];
    if (!ReadProgramPath(path))
        return;
    STARTUPINFOW startup;
    memset(&startup, 0, sizeof(startup));
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process;
    memset(&process, 0, sizeof(process));
    // The path is the application name, not a command line: spaces need no quotes.
    if (CreateProcessW(path, nullptr, nullptr, nullptr, FALSE,
                       CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup,
                       &process)) {
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
}

} // namespace

EXTERN_C LONG WINAPI CPlApplet(HWND hwndCpl, UINT msg, LPARAM lParam1, LPARAM lParam2) {
    switch (msg) {
    case CPL_INIT:
        return 1;
    case CPL_GETCOUNT:
        return 1;
    case CPL_INQUIRE: {
        CPLINFO* info = (CPLINFO*)lParam2;
        if (info != nullptr) {
            info->idIcon = IDI_APPLET;
            info->idName = IDS_APPLET_NAME;
            info->idInfo = IDS_APPLET_INFO;
            info->lData = 0;
        }
        return 0;
    }
    case CPL_DBLCLK:
        StartControlPanel();
        return 0;
    default:
        return 0;
    }
}
