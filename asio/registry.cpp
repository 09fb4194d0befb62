// Self-registration of the ASIO driver: its COM class under
// HKEY_CLASSES_ROOT\CLSID and its entry under HKEY_LOCAL_MACHINE\SOFTWARE\ASIO.
#include "asio/comserver.h"

#include "common/wstr.h"

#include <cstring>
#include <vector>

namespace {

// Capacity in WCHARs of every path and name buffer here, terminator included.
const size_t kPath = 360;

// Writes a\b, or a\b\c when c is given, into out, which must hold kPath WCHARs. A null part counts
// as empty. Copying stops at kPath - 1 characters and returns false, but out is always terminated.
// For example, "CLSID" and "{...}" give "CLSID\{...}".
bool Join(WCHAR* out, const WCHAR* a, const WCHAR* b, const WCHAR* c = nullptr) {
    size_t n = 0;
    auto put = [&](const WCHAR* s) {
        for (; s != nullptr && *s != 0; ++s) {
            if (n + 1 >= kPath)
                return false;
            out[n++] = *s;
        }
        return true;
    };
    const WCHAR sep[] = {'\\', 0};
    bool ok = put(a) && put(sep) && put(b);
    if (ok && c != nullptr)
        ok = put(sep) && put(c);
    out[n] = 0;
    return ok;
}

LSTATUS SetString(HKEY key, const WCHAR* name, const WCHAR* value) {
    // Twice the character count: no terminator stored.
    return RegSetValueExW(key, name, 0, REG_SZ, (const BYTE*)value,
                          (DWORD)(lstrlenW(value) * sizeof(WCHAR)));
}

// Opens parent\name when it exists, else creates it under parent.
HKEY CreateKey(HKEY root, const WCHAR* parent, const WCHAR* name) {
    // A path that does not fit makes Join fail, which skips the open and goes to creating name
    // under parent. The caller owns the returned key and must close it; null means the parent
    // could not be opened or the key could not be created.
    WCHAR path[kPath];
    HKEY key = nullptr;
    if (Join(path, parent, name) && RegOpenKeyW(root, path, &key) == ERROR_SUCCESS)
        return key;
    HKEY parentKey = nullptr;
    if (RegOpenKeyW(root, parent, &parentKey) != ERROR_SUCCESS)
        return nullptr;
    // The failed open may have left a value in key, so it is reset before the create.
    key = nullptr;
    if (RegCreateKeyW(parentKey, name, &key) != ERROR_SUCCESS)
        key = nullptr;
    RegCloseKey(parentKey);
    return key;
}

bool KeyExists(HKEY root, const WCHAR* path) {
    HKEY key = nullptr;
    if (RegOpenKeyW(root, path, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// Module path (lower case) and class id text, or a negative code.
int Identify(const WCHAR* module, WCHAR path[kPath], WCHAR clsid[100]) {
    // GetModuleHandleW finds the module only when it is loaded in this process, so registration
    // must run from inside the loaded DLL.
    HMODULE handle = GetModuleHandleW(module);
    if (handle == nullptr)
        return -101;
    memset(path, 0, kPath * sizeof(WCHAR));
    if (GetModuleFileNameW(handle, path, kPath) == 0 || path[0] == 0)
        return -102;
    // Lower-casing lets RegisterDriverKeys compare this path with a lower-cased registry value, so
    // that case differences do not count.
    CharLowerW(path);
    LPOLESTR text = nullptr;
    if (FAILED(StringFromCLSID(CLSID_VornAsioDriver, &text)) || text == nullptr)
        return -103;
    int length = lstrlenW(text);
    // The clsid buffer holds 100 WCHARs including the terminator, so the text must be shorter than
    // 100 characters.
    if (length >= 100) {
        CoTaskMemFree(text);
        return -104;
    }
    memcpy(clsid, text, (length + 1) * sizeof(WCHAR));
    CoTaskMemFree(text);
    return 0;
}

// One collected key: its open handle, the parent handle it is deleted from, and its name relative
// to that parent, truncated to kPath - 1 characters.
struct Listed {
    HKEY key;
    HKEY parent;
    WCHAR name[kPath];
};

// Every key below (and including) parent\name, each after its own subkeys.
void Collect(HKEY parent, const WCHAR* name, std::vector<Listed>* list) {
    HKEY key = nullptr;
    // A key that cannot be opened with full access is skipped together with its whole subtree,
    // without any error.
    if (RegOpenKeyExW(parent, name, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return;
    WCHAR child[kPath];
    // Nothing is deleted while enumerating, so the indexes stay stable. Children are appended
    // before their key, so the list runs leaves first. For a\b with child c, the list is c (parent
    // b) and then b (parent a).
    for (DWORD i = 0; RegEnumKeyW(key, i, child, kPath) == ERROR_SUCCESS; ++i)
        Collect(key, child, list);
    Listed item;
    item.key = key;
    item.parent = parent;
    size_t n = 0;
    for (; name[n] != 0 && n + 1 < kPath; ++n)
        item.name[n] = name[n];
    item.name[n] = 0;
    list->push_back(item);
}

} // namespace

// Each key's handle is closed before the key is deleted by name from its parent. The parent
// handles are still open at that point, because parents come later in the list. The result is -1
// when parent cannot be opened or name could not be opened; the outcome of each RegDeleteKeyW is
// not reflected in it.
int DeleteKeyTree(HKEY root, const WCHAR* parent, const WCHAR* name) {
    HKEY parentKey = nullptr;
    if (RegOpenKeyW(root, parent, &parentKey) != ERROR_SUCCESS)
        return -1;
    std::vector<Listed> list;
    Collect(parentKey, name, &list);
    // Handles are closed only here; the vector holds every handle Collect opened until this loop.
    for (const Listed& item : list) {
        RegCloseKey(item.key);
        RegDeleteKeyW(item.parent, item.name);
    }
    RegCloseKey(parentKey);
    return list.empty() ? -1 : 0;
}

// Keeps an existing CLSID key only if its InprocServer32 default value names this module;
// otherwise the key tree is deleted and rebuilt. The ASIO entry is always rewritten. Once Identify
// succeeds the result is 0, whether or not the keys were created.
int RegisterDriverKeys(const WCHAR* module, const WCHAR* driverKey, const WCHAR* description,
                       const WCHAR* threadingModel) {
    WCHAR path[kPath], clsid[100], key[kPath];
    int rc = Identify(module, path, clsid);
    if (rc != 0)
        return rc;
    const WCHAR classes[] = {'C', 'L', 'S', 'I', 'D', 0};
    bool registered = false;
    if (Join(key, classes, clsid) && KeyExists(HKEY_CLASSES_ROOT, key)) {
        WCHAR server[kPath];
        // The buffer is zeroed and the size leaves one WCHAR free, because values written by
        // SetString carry no terminator.
        memset(server, 0, sizeof(server));
        WCHAR inproc[kPath];
        HKEY serverKey = nullptr;
        if (Join(inproc, classes, clsid, WSTR("InprocServer32")) &&
            RegOpenKeyW(HKEY_CLASSES_ROOT, inproc, &serverKey) == ERROR_SUCCESS) {
            DWORD size = (kPath - 1) * sizeof(WCHAR), type = 0;
            if (RegQueryValueExW(serverKey, nullptr, nullptr, &type, (BYTE*)server, &size) ==
                    ERROR_SUCCESS &&
                type == REG_SZ) {
                CharLowerW(server);
                registered = lstrcmpW(server, path) == 0;
            }
            RegCloseKey(serverKey);
        }
        if (!registered)
            DeleteKeyTree(HKEY_CLASSES_ROOT, classes, clsid);
    }
    if (!registered) {
        if (HKEY classKey = CreateKey(HKEY_CLASSES_ROOT, classes, clsid)) {
            SetString(classKey, nullptr, description);
            HKEY serverKey = nullptr;
            if (RegCreateKeyW(classKey, WSTR("InprocServer32"), &serverKey) == ERROR_SUCCESS) {
                SetString(serverKey, nullptr, path);
                SetString(serverKey, WSTR("ThreadingModel"), threadingModel);
                RegCloseKey(serverKey);
            }
            RegCloseKey(classKey);
        }
    }
    const WCHAR software[] = {'S', 'O', 'F', 'T', 'W', 'A', 'R', 'E', 0};
    const WCHAR asio[] = {'A', 'S', 'I', 'O', 0};
    WCHAR asioPath[kPath], driverPath[kPath];
    Join(asioPath, software, asio);
    // An existing driver entry is deleted so that no old values remain under it; SOFTWARE\ASIO is
    // created when it is missing.
    if (KeyExists(HKEY_LOCAL_MACHINE, asioPath)) {
        if (Join(driverPath, software, asio, driverKey) &&
            KeyExists(HKEY_LOCAL_MACHINE, driverPath))
            DeleteKeyTree(HKEY_LOCAL_MACHINE, asioPath, driverKey);
    } else if (HKEY created = CreateKey(HKEY_LOCAL_MACHINE, software, asio)) {
        RegCloseKey(created);
    }
    // asioPath comes from the Join above; its result is not checked, since two short fixed names
    // always fit.
    if (HKEY driver = CreateKey(HKEY_LOCAL_MACHINE, asioPath, driverKey)) {
        SetString(driver, WSTR("CLSID"), clsid);
        SetString(driver, WSTR("Description"), description);
        RegCloseKey(driver);
    }
    return 0;
}

// Removes the CLSID tree and the ASIO entry only when each one exists, and returns 0 once Identify
// succeeds.
int UnregisterDriverKeys(const WCHAR* module, const WCHAR* driverKey) {
    WCHAR path[kPath], clsid[100], key[kPath];
    int rc = Identify(module, path, clsid);
    if (rc != 0)
        return rc;
    const WCHAR classes[] = {'C', 'L', 'S', 'I', 'D', 0};
    if (Join(key, classes, clsid) && KeyExists(HKEY_CLASSES_ROOT, key))
        DeleteKeyTree(HKEY_CLASSES_ROOT, classes, clsid);
    const WCHAR asioPath[] = {'S', 'O', 'F', 'T', 'W', 'A', 'R', 'E', '\\', 'A', 'S', 'I', 'O', 0};
    WCHAR driverPath[kPath];
    if (KeyExists(HKEY_LOCAL_MACHINE, asioPath) && Join(driverPath, asioPath, driverKey) &&
        KeyExists(HKEY_LOCAL_MACHINE, driverPath))
        DeleteKeyTree(HKEY_LOCAL_MACHINE, asioPath, driverKey);
    return 0;
}
