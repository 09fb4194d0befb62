// The x64 probe run by scripts/wine-tests.sh inside a Wine prefix. Each mode
// exercises one deliverable the way Windows would use it and compares what it
// sees with the tables below:
//   registry registered <dll path> [32] | registry unregistered [32]
//       the keys and values the ASIO driver's self-registration leaves behind,
//       in the 64-bit registry view or, with "32", the 32-bit one
//   com  the driver object created through COM, before and after init without a device
//   settings <probe path>
//       the settings key's defaults; the driver's side of the named events in
//       this process, writers in other processes, and the signals between them
//   write <value name> <number> [signal]   (the writer process of "settings")
//   dialog <buffer size> <sampling rate>   the control panel's main dialog
//   dialog-handshake                       its trackbar, the settings and the events
//   close-dialog                           asks the dialog to close
//   count-dialogs                          prints how many windows carry the title
//   release                                ends the programs the applet started
#include "asio/asio_iface.h"
#include "kslib/settings.h"
#include "tests/wine/probe_check.h"

#include <commctrl.h>
#include <objbase.h>

#include <cstdlib>
#include <string>
#include <vector>

using probe::Check;
using probe::Narrow;
using probe::Widen;

namespace {

const CLSID kDriverClsid = {
    0x6F9754DA, 0x2036, 0x4E9C, {0xA6, 0x16, 0xAA, 0xF4, 0x38, 0xE1, 0xA8, 0x3D}};
const wchar_t kClsidText[] = L"{6F9754DA-2036-4E9C-A616-AAF438E1A83D}";
const wchar_t kClsidKey[] = L"CLSID\\{6F9754DA-2036-4E9C-A616-AAF438E1A83D}";
const wchar_t kInprocKey[] = L"CLSID\\{6F9754DA-2036-4E9C-A616-AAF438E1A83D}\\InprocServer32";
const wchar_t kAsioKey[] = L"SOFTWARE\\ASIO";
const wchar_t kDriverKey[] = L"SOFTWARE\\ASIO\\Talvo ASIO Device";
const wchar_t kSettingsKey[] = L"SOFTWARE\\Talvo\\Talvo ASIO Device";
const wchar_t kDialogTitle[] = L"Talvo USB Audio Driver";
const wchar_t kMarkerEvent[] = L"{03ee5539-a74b-400f-9e80-7cf812283db4}";

bool EventExists(const wchar_t* name) {
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name);
    if (event == nullptr)
        return false;
    CloseHandle(event);
    return true;
}

// ---------------------------------------------------------------- registry

struct ExpectedValue {
    std::wstring name;
    DWORD type;
    std::wstring text; // stored without a terminator
};

struct ExpectedKey {
    HKEY root;
    const wchar_t* rootName;
    std::wstring path;
    std::vector<ExpectedValue> values; // exactly these
    std::vector<std::wstring> subkeys; // exactly these
};

std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text)
        if (c >= 'A' && c <= 'Z')
            c = (wchar_t)(c - 'A' + 'a');
    return text;
}

// The registry view the registry mode looks at.
REGSAM g_view = KEY_WOW64_64KEY;

void CheckKey(const ExpectedKey& expected) {
    std::string where = std::string(Narrow(expected.rootName)) + "\\" + Narrow(expected.path);
    HKEY key = nullptr;
    if (!Check(RegOpenKeyExW(expected.root, expected.path.c_str(), 0, KEY_READ | g_view, &key) ==
                   ERROR_SUCCESS,
               "%s does not open", where.c_str()))
        return;
    std::vector<std::wstring> names;
    for (DWORD i = 0;; ++i) {
        wchar_t name[400];
        DWORD nameLength = 400, type = 0;
        BYTE data[1024];
        DWORD size = sizeof(data);
        if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, data, &size) != ERROR_SUCCESS)
            break;
        names.push_back(name);
        const ExpectedValue* match = nullptr;
        for (const ExpectedValue& v : expected.values)
            if (Lower(v.name) == Lower(name))
                match = &v;
        if (!Check(match != nullptr, "%s has the unexpected value \"%s\"", where.c_str(),
                   Narrow(name).c_str()))
            continue;
        // The data as a host reads it.
        size = sizeof(data);
        if (RegQueryValueExW(key, name, nullptr, &type, data, &size) != ERROR_SUCCESS)
            size = 0;
        Check(type == match->type, "%s value \"%s\": type %lu, expected %lu", where.c_str(),
              Narrow(name).c_str(), type, match->type);
        // Written without a terminator; the registry adds one when the byte
        // after the data is a terminator, as Windows NT does.
        DWORD expectedSize = (DWORD)(match->text.size() * sizeof(wchar_t));
        std::wstring stored((const wchar_t*)data, size / sizeof(wchar_t));
        if (size == expectedSize + sizeof(wchar_t) && !stored.empty() && stored.back() == 0)
            stored.pop_back();
        Check(stored.size() * sizeof(wchar_t) == expectedSize && stored == match->text,
              "%s value \"%s\": \"%s\" (%lu bytes), expected \"%s\" (%lu bytes, no terminator)",
              where.c_str(), Narrow(name).c_str(), Narrow(stored).c_str(), size,
              Narrow(match->text).c_str(), expectedSize);
    }
    for (const ExpectedValue& v : expected.values) {
        bool found = false;
        for (const std::wstring& n : names)
            found = found || Lower(n) == Lower(v.name);
        Check(found, "%s lacks the value \"%s\"", where.c_str(), Narrow(v.name).c_str());
    }
    std::vector<std::wstring> subkeys;
    for (DWORD i = 0;; ++i) {
        wchar_t name[400];
        if (RegEnumKeyW(key, i, name, 400) != ERROR_SUCCESS)
            break;
        subkeys.push_back(Lower(name));
    }
    std::vector<std::wstring> wanted;
    for (const std::wstring& s : expected.subkeys)
        wanted.push_back(Lower(s));
    Check(subkeys == wanted, "%s has %zu subkeys, expected %zu", where.c_str(), subkeys.size(),
          wanted.size());
    RegCloseKey(key);
}

bool KeyOpens(HKEY root, const wchar_t* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ | g_view, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

int RunRegistry(int argc, char** argv) {
    std::string state = argc > 2 ? argv[2] : "";
    int viewArgument = state == "registered" ? 4 : 3;
    if (argc > viewArgument && strcmp(argv[viewArgument], "32") == 0) {
        g_view = KEY_WOW64_32KEY;
        state += " (32-bit view)";
    }
    if (state.rfind("registered", 0) == 0 && argc > 3) {
        const ExpectedKey keys[] = {
            {HKEY_CLASSES_ROOT,
             L"HKCR",
             kClsidKey,
             {{L"", REG_SZ, L"Talvo ASIO Device"}},
             {L"InprocServer32"}},
            {HKEY_CLASSES_ROOT,
             L"HKCR",
             kInprocKey,
             {{L"", REG_SZ, Lower(Widen(argv[3]))}, {L"ThreadingModel", REG_SZ, L"Apartment"}},
             {}},
            {HKEY_LOCAL_MACHINE,
             L"HKLM",
             kDriverKey,
             {{L"CLSID", REG_SZ, kClsidText}, {L"Description", REG_SZ, L"Talvo ASIO Device"}},
             {}},
        };
        for (const ExpectedKey& key : keys)
            CheckKey(key);
    } else if (state.rfind("unregistered", 0) == 0) {
        Check(!KeyOpens(HKEY_CLASSES_ROOT, kClsidKey), "HKCR\\%s is still there",
              Narrow(kClsidKey).c_str());
        Check(!KeyOpens(HKEY_LOCAL_MACHINE, kDriverKey), "HKLM\\%s is still there",
              Narrow(kDriverKey).c_str());
        // Other drivers live next to ours: the parent key stays.
        Check(KeyOpens(HKEY_LOCAL_MACHINE, kAsioKey), "HKLM\\SOFTWARE\\ASIO was removed");
    } else {
        Check(false, "usage: registry registered <dll path> | registry unregistered");
    }
    return probe::Finish(("registry " + state).c_str());
}

// ---------------------------------------------------------------- settings key

bool ReadDword(const wchar_t* name, DWORD* value) {
    DWORD type = 0, size = sizeof(*value);
    return RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, name, RRF_RT_ANY, &type, value, &size) ==
               ERROR_SUCCESS &&
           type == REG_DWORD && size == sizeof(*value);
}

bool WriteDword(const wchar_t* name, DWORD value) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    bool ok = RegSetValueExW(key, name, 0, REG_DWORD, (const BYTE*)&value, sizeof(value)) ==
              ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

// ---------------------------------------------------------------- com

IASIO* CreateDriver(HRESULT* result) {
    IASIO* driver = nullptr;
    *result = CoCreateInstance(kDriverClsid, nullptr, CLSCTX_INPROC_SERVER, kDriverClsid,
                               (void**)&driver);
    return SUCCEEDED(*result) ? driver : nullptr;
}

std::string ErrorText(IASIO* driver) {
    char text[128];
    memset(text, 'x', sizeof(text));
    text[127] = 0;
    driver->getErrorMessage(text);
    return text;
}

// The calls that need init, each returning ASIOError.
struct StateCall {
    const char* name;
    ASIOError (*call)(IASIO*);
};

const StateCall kStateCalls[] = {
    {"getChannels",
     [](IASIO* d) {
         ASIOLong i, o;
         return d->getChannels(&i, &o);
     }},
    {"getLatencies",
     [](IASIO* d) {
         ASIOLong i, o;
         return d->getLatencies(&i, &o);
     }},
    {"getBufferSize",
     [](IASIO* d) {
         ASIOLong a, b, c, g;
         return d->getBufferSize(&a, &b, &c, &g);
     }},
    {"canSampleRate", [](IASIO* d) { return d->canSampleRate(44100.0); }},
    {"getSampleRate",
     [](IASIO* d) {
         ASIOSampleRate r;
         return d->getSampleRate(&r);
     }},
    {"setSampleRate", [](IASIO* d) { return d->setSampleRate(44100.0); }},
    {"getClockSources",
     [](IASIO* d) {
         ASIOClockSource c[2];
         ASIOLong n = 2;
         return d->getClockSources(c, &n);
     }},
    {"setClockSource", [](IASIO* d) { return d->setClockSource(0); }},
    {"getChannelInfo",
     [](IASIO* d) {
         ASIOChannelInfo c = {};
         return d->getChannelInfo(&c);
     }},
};

int RunCom() {
    Check(SUCCEEDED(CoInitialize(nullptr)), "CoInitialize");
    // A host that ended while streaming left "streaming" at 1: init clears it.
    Check(WriteDword(L"streaming", 1), "writing streaming = 1");
    HRESULT hr = S_OK;
    IASIO* driver = CreateDriver(&hr);
    if (!Check(driver != nullptr, "CoCreateInstance: 0x%08lx", (unsigned long)hr))
        return probe::Finish("com");

    char name[64];
    memset(name, 'x', sizeof(name));
    driver->getDriverName(name);
    Check(strcmp(name, "Talvo ASIO Device") == 0, "getDriverName: \"%s\"", name);
    Check(driver->getDriverVersion() == 1, "getDriverVersion: %d", (int)driver->getDriverVersion());
    Check(ErrorText(driver).empty(), "error text before init: \"%s\"", ErrorText(driver).c_str());
    for (const StateCall& c : kStateCalls) {
        ASIOError e = c.call(driver);
        Check(e == ASE_NotPresent, "%s before init: %d, expected ASE_NotPresent", c.name, (int)e);
    }

    // One driver object per process.
    HRESULT second = S_OK;
    IASIO* other = CreateDriver(&second);
    Check(other == nullptr && second == E_OUTOFMEMORY,
          "a second object while the first lives: 0x%08lx, expected E_OUTOFMEMORY",
          (unsigned long)second);
    if (other != nullptr)
        other->Release();

    // Wine has no USB audio device: init fails, says why, and leaves the object
    // Loaded (so it can be retried), after clearing "streaming".
    const char kNoDevice[] = "No supported USB audio device was found.\n";
    for (int attempt = 1; attempt <= 2; ++attempt) {
        ASIOBool result = driver->init(nullptr);
        Check(result == ASIOFalse, "init %d without a device: %d, expected ASIOFalse", attempt,
              (int)result);
        std::string text = ErrorText(driver);
        Check(text == kNoDevice, "error text after init %d: \"%s\"", attempt, text.c_str());
        for (const StateCall& c : kStateCalls) {
            ASIOError e = c.call(driver);
            Check(e == ASE_NotPresent, "%s after the failed init: %d, expected ASE_NotPresent",
                  c.name, (int)e);
        }
    }
    DWORD streaming = 7;
    Check(ReadDword(L"streaming", &streaming) && streaming == 0, "streaming after init: %lu",
          streaming);
    // A failed init starts no watcher, so no alive event announces the object.
    HANDLE alive = OpenEventW(SYNCHRONIZE, FALSE, L"{3213b47a-a10e-4bb5-bfd2-1d5a53c3ea53}0");
    Check(alive == nullptr, "the alive event exists after a failed init");
    if (alive != nullptr)
        CloseHandle(alive);

    ULONG left = driver->Release();
    Check(left == 0, "Release of the only reference: %lu", left);
    IASIO* next = CreateDriver(&hr);
    Check(next != nullptr, "a new object after the first was released: 0x%08lx", (unsigned long)hr);
    // COM unloads the module only when DllCanUnloadNow allows it: not while
    // an object lives, and once the last one is gone. Two rounds: the first
    // marks an idle module, the second frees it.
    auto sweep = [] {
        CoFreeUnusedLibrariesEx(0, 0);
        CoFreeUnusedLibrariesEx(0, 0);
    };
    sweep();
    Check(GetModuleHandleW(L"ta_usbaudio_asio.dll") != nullptr,
          "the module was unloaded while an object lives");
    if (next != nullptr)
        Check(next->Release() == 0, "Release of the new object");
    sweep();
    Check(GetModuleHandleW(L"ta_usbaudio_asio.dll") == nullptr,
          "the module stays loaded after its last object was released");
    CoUninitialize();
    return probe::Finish("com");
}

// ---------------------------------------------------------------- settings

struct SettingName {
    const char* name;
    int id;
};
const SettingName kSettingNames[] = {{"buffer_size", 1}, {"sampling_rate", 2}};

// The writer process: writes one number setting with the store's own code and,
// with "signal", signals the driver. Exit code 0 written and signalled (or
// written, without "signal"), 3 written but no driver object, 2 write failed.
int RunWriter(int argc, char** argv) {
    if (argc < 4)
        return 2;
    int id = -1;
    for (const SettingName& s : kSettingNames)
        if (strcmp(s.name, argv[2]) == 0)
            id = s.id;
    DWORD value = (DWORD)strtoul(argv[3], nullptr, 10);
    if (id < 0 || WriteSetting(id, &value, sizeof(value)) != 0)
        return 2;
    if (argc > 4 && strcmp(argv[4], "signal") == 0)
        return SignalSettingsChanged() ? 0 : 3;
    return 0;
}

// Starts this probe as a writer in a process of its own; its exit code, or -1.
int StartWriter(const std::wstring& probePath, const char* name, DWORD value, bool signal) {
    std::wstring line = L"\"" + probePath + L"\" write " + Widen(name) + L" " +
                        std::to_wstring(value) + (signal ? L" signal" : L"");
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    std::vector<wchar_t> buffer(line.begin(), line.end());
    buffer.push_back(0);
    if (!CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return -1;
    // Wall time: the writer is another Wine process (see probe::WaitFor).
    DWORD exitCode = (DWORD)-1;
    if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0)
        GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return (int)exitCode;
}

// The stored value as the registry holds it, raw.
bool ReadRaw(const wchar_t* name, DWORD* type, std::vector<BYTE>* data) {
    BYTE buffer[512];
    DWORD size = sizeof(buffer);
    if (RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, name, RRF_RT_ANY | RRF_NOEXPAND, type, buffer,
                     &size) != ERROR_SUCCESS)
        return false;
    data->assign(buffer, buffer + size);
    return true;
}

// The driver's side of the handshake, in this process, with the store's own
// code: the named events, the alive event set as the driver's watcher sets it;
// the control panel's side is the writer, in processes of their own.
int RunSettings(int argc, char** argv) {
    if (argc < 3)
        return 2;
    std::wstring probePath = Widen(argv[2]);

    // A user with no settings key: the first read creates it with the defaults.
    RegDeleteTreeW(HKEY_CURRENT_USER, kSettingsKey);
    RegDeleteKeyW(HKEY_CURRENT_USER, kSettingsKey);
    DWORD bufferSize = 0;
    Check(ReadSetting(1, &bufferSize, sizeof(bufferSize)) == 0 && bufferSize == 2048,
          "first read of buffer_size: %lu, expected 2048", bufferSize);
    struct Default {
        const wchar_t* name;
        DWORD type;
        std::vector<BYTE> data;
    };
    const Default defaults[] = {
        {L"selected", REG_SZ, std::vector<BYTE>(256, 0)},
        {L"buffer_size", REG_DWORD, {0x00, 0x08, 0x00, 0x00}},
        {L"sampling_rate", REG_DWORD, {0x44, 0xAC, 0x00, 0x00}},
        {L"bit_depth", REG_DWORD, {0x10, 0x00, 0x00, 0x00}},
        {L"format", REG_BINARY, {0x00}},
        {L"lock", REG_BINARY, {0x00}},
        {L"notify", REG_BINARY, {0x00}},
    };
    for (const Default& d : defaults) {
        DWORD type = 0;
        std::vector<BYTE> data;
        bool read = ReadRaw(d.name, &type, &data);
        Check(read && type == d.type && data == d.data,
              "default %s: read %d, type %lu (expected %lu), %zu bytes (expected %zu)%s",
              Narrow(d.name).c_str(), read, type, d.type, data.size(), d.data.size(),
              data == d.data ? "" : ", other data");
    }
    DWORD type = 0;
    std::vector<BYTE> data;
    Check(!ReadRaw(L"streaming", &type, &data), "a new key holds \"streaming\"");

    // No driver object: the writer writes, finds no alive event, signals nothing.
    int lone = StartWriter(probePath, "buffer_size", 1024, true);
    Check(lone == 3, "a writer with no driver object: exit %d, expected 3 (not signalled)", lone);
    Check(ReadSetting(1, &bufferSize, sizeof(bufferSize)) == 0 && bufferSize == 1024,
          "buffer_size after the lone writer: %lu, expected 1024", bufferSize);

    NotificationEvents events = {};
    if (!Check(CreateNotificationEvents(&events), "creating the notification events"))
        return probe::Finish("settings");
    SetEvent(events.aliveEvent);

    struct Case {
        const char* setting;
        int id;
        DWORD value;
        bool signal;
    };
    const Case cases[] = {
        {"buffer_size", 1, 512, true},
        {"sampling_rate", 2, 48000, true},
        {"buffer_size", 1, 256, false},
        {"sampling_rate", 2, 96000, true},
    };
    for (const Case& c : cases) {
        int code = StartWriter(probePath, c.setting, c.value, c.signal);
        Check(code == 0, "writer of %s = %lu: exit %d, expected 0", c.setting, c.value, code);
        // The writer has ended: its signal, if any, is already there.
        DWORD wait = WaitForSingleObject(events.changedEvent, 0);
        Check((wait == WAIT_OBJECT_0) == c.signal, "%s = %lu: change event %s, expected %s",
              c.setting, c.value, wait == WAIT_OBJECT_0 ? "set" : "not set",
              c.signal ? "set" : "not set");
        // Auto-reset: one signal wakes one waiter once.
        Check(WaitForSingleObject(events.changedEvent, 0) == WAIT_TIMEOUT,
              "%s = %lu: the change event stays set", c.setting, c.value);
        DWORD stored = 0;
        Check(ReadSetting(c.id, &stored, sizeof(stored)) == 0 && stored == c.value,
              "%s read back %lu, expected %lu", c.setting, stored, c.value);
        Check(!SettingDiffers(c.id, &c.value, sizeof(c.value)), "%s differs from %lu", c.setting,
              c.value);
    }
    // Without the alive event set (no watcher running) the named events still
    // exist; the writer's test is that they exist, as on Windows.
    ResetEvent(events.aliveEvent);
    Check(StartWriter(probePath, "buffer_size", 128, true) == 0, "writer with the events existing");
    Check(WaitForSingleObject(events.changedEvent, 0) == WAIT_OBJECT_0,
          "a writer did not signal while the events exist with the alive event reset");

    CloseNotificationEvents(&events);
    int after = StartWriter(probePath, "buffer_size", 2048, true);
    Check(after == 3, "a writer after the events were closed: exit %d, expected 3", after);
    return probe::Finish("settings");
}

// ---------------------------------------------------------------- dialog

struct ControlRow {
    int id;
    const wchar_t* className;
    std::wstring text;
    bool checkText;
    int x, y, cx, cy; // dialog units; cy < 0: not compared (a closed drop-down list)
    bool visible, enabled;
    DWORD styleMask, style; // (GWL_STYLE & mask) == style
};

std::wstring WindowText(HWND window) {
    wchar_t text[512] = {};
    GetWindowTextW(window, text, 512);
    return text;
}

INT_PTR CALLBACK QuietDialogProc(HWND, UINT, WPARAM, LPARAM) {
    return FALSE;
}

// MapDialogRect answers only in the dialog's own process: the probe maps
// through a dialog of its own with the font the resource names, 8-point
// "MS Shell Dlg", which has the same base units on the same display.
class DialogUnits {
public:
    DialogUnits() {
        std::vector<WORD> t;
        DWORD style = DS_SETFONT | WS_POPUP;
        t.push_back(LOWORD(style));
        t.push_back(HIWORD(style));
        t.push_back(0); // extended style
        t.push_back(0);
        t.push_back(0); // no controls
        for (int i = 0; i < 4; ++i)
            t.push_back(0); // x, y, cx, cy
        t.push_back(0);     // no menu
        t.push_back(0);     // the default class
        t.push_back(0);     // no title
        t.push_back(8);     // point size
        for (const wchar_t* f = L"MS Shell Dlg"; *f != 0; ++f)
            t.push_back((WORD)*f);
        t.push_back(0);
        window_ = CreateDialogIndirectParamW(GetModuleHandleW(nullptr), (LPCDLGTEMPLATEW)t.data(),
                                             nullptr, QuietDialogProc, 0);
    }
    ~DialogUnits() {
        if (window_ != nullptr)
            DestroyWindow(window_);
    }
    bool Valid() const { return window_ != nullptr; }
    void Map(RECT* rect) const { MapDialogRect(window_, rect); }

private:
    HWND window_ = nullptr;
};

int RunDialog(int argc, char** argv) {
    if (argc < 4)
        return 2;
    DWORD bufferSize = (DWORD)strtoul(argv[2], nullptr, 10);
    DWORD rate = (DWORD)strtoul(argv[3], nullptr, 10);
    HWND dialog = nullptr;
    Check(probe::WaitFor([&] { return (dialog = FindWindowW(nullptr, kDialogTitle)) != nullptr; }),
          "no window titled \"Talvo USB Audio Driver\"");
    if (dialog == nullptr)
        return probe::Finish("dialog");
    // Initialisation has ended when the product text is in place.
    Check(probe::WaitFor([&] { return !WindowText(GetDlgItem(dialog, 1009)).empty(); }),
          "the dialog's product text stays empty");

    // The dialog holds the marker event while it is open.
    Check(EventExists(kMarkerEvent), "the marker event does not exist while the dialog is open");
    wchar_t className[64] = {};
    GetClassNameW(dialog, className, 64);
    Check(wcscmp(className, L"#32770") == 0, "dialog class \"%s\"", Narrow(className).c_str());
    LONG dialogStyle = GetWindowLongW(dialog, GWL_STYLE);
    Check((dialogStyle & (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX)) ==
              (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX),
          "dialog style 0x%08lx lacks caption, system menu or minimise box", dialogStyle);
    DialogUnits units;
    if (!Check(units.Valid(), "no dialog of the probe's own to map dialog units"))
        return probe::Finish("dialog");
    RECT size = {0, 0, 322, 143};
    units.Map(&size);
    RECT client = {};
    GetClientRect(dialog, &client);
    Check(client.right == size.right && client.bottom == size.bottom,
          "client area %ldx%ld pixels, expected 322x143 dialog units = %ldx%ld", client.right,
          client.bottom, size.right, size.bottom);
    RECT base = {0, 0, 4, 8};
    units.Map(&base);
    printf("dialog base units %ld x %ld pixels per 4 x 8 dialog units\n", base.right, base.bottom);

    const std::wstring samples = std::to_wstring(bufferSize / 32 * 32) + L" Samples";
    const std::wstring product = L"Talvo ASIO Device\r\nVersion 2.0.3.0  built 11/06/2017\r\n"
                                 L"ASIO Driver Technology by Steinberg Media Technologies\r\n";
    const DWORD listStyle = LBS_OWNERDRAWFIXED | LBS_HASSTRINGS | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT;
    const ControlRow rows[] = {
        {1000, L"ListBox", L"", false, 6, 6, 114, 84, true, true, listStyle, listStyle},
        {1002, L"Button", L"Setting", true, 132, 6, 180, 84, true, true, BS_TYPEMASK, BS_GROUPBOX},
        {1004, L"Static", L"Buffer Size:", true, 162, 18, 38, 8, true, true, 0, 0},
        {1005, L"Static", samples, true, 207, 18, 71, 8, true, true, 0, 0},
        {1001, L"msctls_trackbar32", L"", false, 138, 30, 168, 15, true, true,
         TBS_BOTH | TBS_NOTICKS, TBS_BOTH | TBS_NOTICKS},
        {1010, L"Static", L"Sampling Rate", true, 150, 54, 46, 8, true, false, 0, 0},
        {1006, L"ComboBox", L"", false, 207, 52, 66, -1, true, false, 3, CBS_DROPDOWNLIST},
        {1015, L"Static", L"Bit Depth", true, 150, 73, 30, 8, false, false, 0, 0},
        {1014, L"ComboBox", L"", false, 207, 71, 42, -1, false, false, 3, CBS_DROPDOWNLIST},
        {1009, L"Static", product, true, 132, 96, 180, 42, true, true, 0, 0},
        {1008, L"Static", L"", false, 7, 96, 113, 40, true, true, SS_TYPEMASK, SS_OWNERDRAW},
    };
    for (const ControlRow& row : rows) {
        HWND control = GetDlgItem(dialog, row.id);
        if (!Check(control != nullptr, "control %d is missing", row.id))
            continue;
        wchar_t kind[64] = {};
        GetClassNameW(control, kind, 64);
        Check(_wcsicmp(kind, row.className) == 0, "control %d is a \"%s\", expected \"%s\"", row.id,
              Narrow(kind).c_str(), Narrow(row.className).c_str());
        if (row.checkText)
            Check(WindowText(control) == row.text, "control %d shows \"%s\", expected \"%s\"",
                  row.id, Narrow(WindowText(control)).c_str(), Narrow(row.text).c_str());
        // As the dialog manager places a control: position and size each
        // converted on their own.
        RECT origin = {row.x, row.y, 0, 0};
        RECT extent = {0, 0, row.cx, row.cy < 0 ? 0 : row.cy};
        units.Map(&origin);
        units.Map(&extent);
        RECT expected = {origin.left, origin.top, origin.left + extent.right,
                         origin.top + extent.bottom};
        RECT actual = {};
        GetWindowRect(control, &actual);
        MapWindowPoints(nullptr, dialog, (POINT*)&actual, 2);
        bool placed = actual.left == expected.left && actual.top == expected.top &&
                      actual.right == expected.right &&
                      (row.cy < 0 || actual.bottom == expected.bottom);
        Check(placed,
              "control %d at (%ld,%ld)-(%ld,%ld) pixels, expected %d,%d %dx%d dialog units = "
              "(%ld,%ld)-(%ld,%ld)",
              row.id, actual.left, actual.top, actual.right, actual.bottom, row.x, row.y, row.cx,
              row.cy, expected.left, expected.top, expected.right, expected.bottom);
        LONG style = GetWindowLongW(control, GWL_STYLE);
        Check(((style & WS_VISIBLE) != 0) == row.visible, "control %d visible: %d, expected %d",
              row.id, (style & WS_VISIBLE) != 0, row.visible);
        Check(((style & WS_DISABLED) == 0) == row.enabled, "control %d enabled: %d, expected %d",
              row.id, (style & WS_DISABLED) == 0, row.enabled);
        Check((style & row.styleMask) == row.style,
              "control %d style 0x%08lx: under 0x%08lx "
              "expected 0x%08lx",
              row.id, style, row.styleMask, row.style);
    }

    // What the controls hold: the trackbar's range and position, the rate list.
    HWND slider = GetDlgItem(dialog, 1001);
    LRESULT low = SendMessageW(slider, TBM_GETRANGEMIN, 0, 0);
    LRESULT high = SendMessageW(slider, TBM_GETRANGEMAX, 0, 0);
    LRESULT position = SendMessageW(slider, TBM_GETPOS, 0, 0);
    Check(low == 2 && high == 120 && position == (LRESULT)(bufferSize / 32),
          "trackbar range %ld..%ld position %ld, expected 2..120 position %lu", (long)low,
          (long)high, (long)position, bufferSize / 32);
    HWND rates = GetDlgItem(dialog, 1006);
    LRESULT count = SendMessageW(rates, CB_GETCOUNT, 0, 0);
    Check(count == 11, "%ld sampling rates listed, expected 11", (long)count);
    LRESULT selected = SendMessageW(rates, CB_GETCURSEL, 0, 0);
    wchar_t label[64] = {};
    if (selected >= 0 && SendMessageW(rates, CB_GETLBTEXTLEN, selected, 0) < 64)
        SendMessageW(rates, CB_GETLBTEXT, selected, (LPARAM)label);
    std::wstring wanted = std::to_wstring(rate) + L" Hz";
    Check(wanted == label, "sampling rate shown \"%s\", expected \"%s\"", Narrow(label).c_str(),
          Narrow(wanted).c_str());
    HWND depths = GetDlgItem(dialog, 1014);
    Check(SendMessageW(depths, CB_GETCOUNT, 0, 0) == 3, "bit depths listed: %ld, expected 3",
          (long)SendMessageW(depths, CB_GETCOUNT, 0, 0));
    return probe::Finish("dialog");
}

// The running dialog as the user moves its trackbar, with this process holding
// the driver's side of the named events: what the dialog writes, shows and
// signals; then a value written behind its back, which its watcher shows.
int RunDialogHandshake() {
    HWND dialog = FindWindowW(nullptr, kDialogTitle);
    if (!Check(dialog != nullptr, "no dialog"))
        return probe::Finish("dialog handshake");
    HWND slider = GetDlgItem(dialog, 1001);
    HWND label = GetDlgItem(dialog, 1005);
    NotificationEvents events = {};
    if (!Check(CreateNotificationEvents(&events), "creating the notification events"))
        return probe::Finish("dialog handshake");
    SetEvent(events.aliveEvent);

    // Keys go to the trackbar itself, which moves and tells the dialog, as
    // for a user; a drag is the trackbar's notification with the thumb's
    // position, the thumb put there first. Sent, not posted: the dialog has
    // handled it when the call returns.
    struct Case {
        const char* what;
        UINT message; // WM_KEYDOWN, WM_KEYUP, or WM_HSCROLL for the thumb
        WPARAM key;   // or the notification code
        int thumb;
        bool signals;
        DWORD stored;
        const wchar_t* shown;
    };
    const Case cases[] = {
        {"a step to the right", WM_KEYDOWN, VK_RIGHT, 0, true, 544, L"544 Samples"},
        {"the key released", WM_KEYUP, VK_RIGHT, 0, false, 544, L"544 Samples"},
        {"the thumb dragged", WM_HSCROLL, TB_THUMBTRACK, 30, false, 544, L"960 Samples"},
        {"the thumb released", WM_HSCROLL, TB_THUMBPOSITION, 30, true, 960, L"960 Samples"},
        {"Home", WM_KEYDOWN, VK_HOME, 0, true, 64, L"64 Samples"},
        {"End", WM_KEYDOWN, VK_END, 0, true, 3840, L"3840 Samples"},
    };
    Check(SendMessageW(slider, TBM_GETPOS, 0, 0) == 16, "the trackbar is not at 512 samples");
    for (const Case& c : cases) {
        if (c.message == WM_HSCROLL) {
            SendMessageW(slider, TBM_SETPOS, TRUE, c.thumb);
            SendMessageW(dialog, WM_HSCROLL, MAKEWPARAM(c.key, c.thumb), (LPARAM)slider);
        } else {
            SendMessageW(slider, c.message, c.key, c.message == WM_KEYUP ? 0xC0000001 : 1);
        }
        bool signalled = WaitForSingleObject(events.changedEvent, 0) == WAIT_OBJECT_0;
        Check(signalled == c.signals, "%s: change event %s", c.what,
              signalled ? "set, expected none" : "not set");
        DWORD stored = 0;
        int read = ReadSetting(1, &stored, sizeof(stored));
        Check(read == 0 && stored == c.stored, "%s: buffer_size %lu (read %d), expected %lu",
              c.what, stored, read, c.stored);
        Check(WindowText(label) == c.shown, "%s: the label shows \"%s\", expected \"%s\"", c.what,
              Narrow(WindowText(label)).c_str(), Narrow(c.shown).c_str());
    }

    // Written elsewhere: the dialog's registry watcher has it refresh itself.
    DWORD outside = 1600;
    Check(WriteSetting(1, &outside, sizeof(outside)) == 0, "writing buffer_size = 1600");
    Check(probe::WaitFor([&] { return SendMessageW(slider, TBM_GETPOS, 0, 0) == 50; }),
          "the trackbar stays at %ld after buffer_size = 1600, expected 50",
          (long)SendMessageW(slider, TBM_GETPOS, 0, 0));
    CloseNotificationEvents(&events);
    return probe::Finish("dialog handshake");
}

int RunCloseDialog() {
    HWND dialog = FindWindowW(nullptr, kDialogTitle);
    if (!Check(dialog != nullptr, "no dialog to close"))
        return probe::Finish("close-dialog");
    PostMessageW(dialog, WM_CLOSE, 0, 0);
    Check(probe::WaitFor([&] { return FindWindowW(nullptr, kDialogTitle) == nullptr; }),
          "the dialog is still open after WM_CLOSE");
    // Nothing else holds it here: it goes with the dialog's process.
    Check(probe::WaitFor([&] { return !EventExists(kMarkerEvent); }),
          "the marker event outlives the dialog");
    return probe::Finish("close-dialog");
}

int CountDialogs() {
    int count = 0;
    HWND window = nullptr;
    while ((window = FindWindowExW(nullptr, window, nullptr, kDialogTitle)) != nullptr)
        ++count;
    return count;
}

} // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "registry")
        return RunRegistry(argc, argv);
    if (mode == "com")
        return RunCom();
    if (mode == "settings")
        return RunSettings(argc, argv);
    if (mode == "write")
        return RunWriter(argc, argv);
    if (mode == "dialog")
        return RunDialog(argc, argv);
    if (mode == "dialog-handshake")
        return RunDialogHandshake();
    if (mode == "close-dialog")
        return RunCloseDialog();
    if (mode == "release") {
        // Ends the programs the applet's tests started (tests/wine/marker_tool.cpp).
        HANDLE release = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"ta-wine-probe-release");
        if (release == nullptr)
            return 1;
        SetEvent(release);
        CloseHandle(release);
        return 0;
    }
    if (mode == "count-dialogs") {
        printf("%d\n", CountDialogs());
        return 0;
    }
    printf("usage: probe registry|com|settings|write|dialog|close-dialog|count-dialogs ...\n");
    return 2;
}
