// The 32-bit probe of the Control Panel applet, run by scripts/wine-tests.sh
// in a 64-bit Wine prefix (so the applet runs under WOW64 as on Windows):
//   applet_probe <applet path> <directory holding "marker tool.exe" and "decoy.exe">
// It drives CPlApplet through the messages the Control Panel sends and checks
// that a double-click starts the program named by the setup key's 64-bit view,
// only when that value is a REG_SZ, and never the one in the 32-bit view.
#include "tests/wine/probe_check.h"

#include <cpl.h>
#include <tlhelp32.h>

#include <string>

using probe::Check;
using probe::Narrow;
using probe::Widen;

namespace {

const wchar_t kSetupKey[] = L"SOFTWARE\\Talvo\\Talvo ASIO Device Setup";

typedef LONG(APIENTRY* AppletProc)(HWND, UINT, LPARAM, LPARAM);

// Children of this process still running the named image.
int RunningChildren(const wchar_t* image) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    int count = 0;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry))
        if (entry.th32ParentProcessID == GetCurrentProcessId() &&
            _wcsicmp(entry.szExeFile, image) == 0)
            ++count;
    CloseHandle(snapshot);
    return count;
}

bool SetSetupValue(REGSAM view, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSetupKey, 0, nullptr, 0, KEY_WRITE | view, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        return false;
    LSTATUS rc = data == nullptr
                     ? RegDeleteValueW(key, L"ControlPanel")
                     : RegSetValueExW(key, L"ControlPanel", 0, type, (const BYTE*)data, size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS || (data == nullptr && rc == ERROR_FILE_NOT_FOUND);
}

std::string ReadFileText(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "";
    char buffer[1024] = {};
    DWORD read = 0;
    ReadFile(file, buffer, sizeof(buffer) - 1, &read, nullptr);
    CloseHandle(file);
    return std::string(buffer, read);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc < 3) {
        printf("usage: applet_probe <applet> <marker directory>\n");
        return 2;
    }
    const std::wstring directory = argv[2];
    const std::wstring marker = directory + L"\\marker tool.exe";
    const std::wstring decoy = directory + L"\\decoy.exe";
    const std::wstring markerLog = marker + L".started";
    DeleteFileW(markerLog.c_str());
    DeleteFileW((decoy + L".started").c_str());

    HMODULE applet = LoadLibraryW(argv[1]);
    if (!Check(applet != nullptr, "LoadLibrary(%s): error %lu", Narrow(argv[1]).c_str(),
               GetLastError()))
        return probe::Finish("applet");
    AppletProc entry = (AppletProc)(void*)GetProcAddress(applet, "CPlApplet");
    if (!Check(entry != nullptr, "no CPlApplet export"))
        return probe::Finish("applet");

    struct Reply {
        const char* name;
        UINT message;
        LONG expected;
    };
    const Reply opening[] = {{"CPL_INIT", CPL_INIT, 1}, {"CPL_GETCOUNT", CPL_GETCOUNT, 1}};
    for (const Reply& r : opening) {
        LONG got = entry(nullptr, r.message, 0, 0);
        Check(got == r.expected, "%s: %ld, expected %ld", r.name, got, r.expected);
    }
    CPLINFO info;
    memset(&info, 0x5A, sizeof(info));
    LONG inquire = entry(nullptr, CPL_INQUIRE, 0, (LPARAM)&info);
    Check(inquire == 0 && info.idIcon == 101 && info.idName == 102 && info.idInfo == 103 &&
              info.lData == 0,
          "CPL_INQUIRE: %ld, icon %d name %d info %d data 0x%lx; expected 0, 101 102 103 0",
          inquire, info.idIcon, info.idName, info.idInfo, (unsigned long)info.lData);
    // The ids name resources the Control Panel loads from the applet.
    Check(LoadIconW(applet, MAKEINTRESOURCEW(101)) != nullptr, "icon 101 does not load");
    const int strings[] = {102, 103};
    for (int id : strings) {
        wchar_t text[128] = {};
        LoadStringW(applet, id, text, 128);
        Check(wcscmp(text, L"Talvo USB Audio Driver") == 0, "string %d: \"%s\"", id,
              Narrow(text).c_str());
    }
    Check(entry(nullptr, CPL_SELECT, 0, 0) == 0, "CPL_SELECT");

    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, L"ta-wine-probe-release");
    // A decoy in the 32-bit view: a double-click that read it would start it.
    Check(SetSetupValue(KEY_WOW64_32KEY, REG_SZ, decoy.c_str(), (DWORD)(decoy.size() * 2)),
          "writing the decoy in the 32-bit view");
    const DWORD number = 1;
    struct Case {
        const char* what;
        DWORD type;
        const void* data;
        DWORD size;
        int started;
    };
    const Case cases[] = {
        {"no value", REG_SZ, nullptr, 0, 0},
        {"REG_EXPAND_SZ path", REG_EXPAND_SZ, marker.c_str(), (DWORD)((marker.size() + 1) * 2), 0},
        {"REG_DWORD", REG_DWORD, &number, sizeof(number), 0},
        // The path has spaces: it is the application name, not a command line.
        {"REG_SZ path", REG_SZ, marker.c_str(), (DWORD)((marker.size() + 1) * 2), 1},
    };
    bool anyStarted = false;
    for (const Case& c : cases) {
        Check(SetSetupValue(KEY_WOW64_64KEY, c.type, c.data, c.size), "%s: writing the setup key",
              c.what);
        LONG result = entry(nullptr, CPL_DBLCLK, 0, 0);
        Check(result == 0, "%s: CPL_DBLCLK %ld, expected 0", c.what, result);
        // The applet does not wait: a started copy is alive until released.
        int running = RunningChildren(L"marker tool.exe");
        int decoys = RunningChildren(L"decoy.exe");
        Check(running == c.started, "%s: %d copies started, expected %d", c.what, running,
              c.started);
        Check(decoys == 0, "%s: the 32-bit view's program was started", c.what);
        anyStarted = anyStarted || running > 0 || decoys > 0;
    }
    if (anyStarted) {
        Check(probe::WaitFor(
                  [&] { return ReadFileText(markerLog).find("started") != std::string::npos; }),
              "the started program left no mark in %s", Narrow(markerLog).c_str());
        SetEvent(release);
        Check(probe::WaitFor([&] {
                  return RunningChildren(L"marker tool.exe") == 0 &&
                         RunningChildren(L"decoy.exe") == 0;
              }),
              "the started programs do not end");
        ResetEvent(release);
    }

    const Reply closing[] = {
        {"CPL_STOP", CPL_STOP, 0}, {"CPL_EXIT", CPL_EXIT, 0}, {"message 8", 8, 0}};
    for (const Reply& r : closing) {
        LONG got = entry(nullptr, r.message, 0, 0);
        Check(got == r.expected, "%s: %ld, expected %ld", r.name, got, r.expected);
    }
    Check(SetSetupValue(KEY_WOW64_32KEY, REG_SZ, nullptr, 0), "removing the decoy");
    // The setup key is left pointing at the marker program for the next step.
    Check(SetSetupValue(KEY_WOW64_64KEY, REG_SZ, marker.c_str(), (DWORD)((marker.size() + 1) * 2)),
          "restoring the setup key");
    FreeLibrary(applet);
    CloseHandle(release);
    return probe::Finish("applet");
}
