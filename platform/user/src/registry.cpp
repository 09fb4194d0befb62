// The registry of user mode over the kernel's store: HKEY_LOCAL_MACHINE is
// \Registry\Machine, HKEY_CLASSES_ROOT its SOFTWARE\Classes, and
// HKEY_CURRENT_USER \Registry\User\<sid> of the simulated logon user.
#include "bridge.h"
#include "user_internal.h"

#include "../../kernel/regstore.h"

#include <plat/user.h>

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

using plat::user::FromW;
namespace store = plat::regstore;

// An open key handle: the full store path after Join and View, and the access it was opened with,
// minus the WOW64 view flags.
struct KeyHandle {
    std::u16string path;
    REGSAM access;
};

// A pending one-shot notification. It is removed, and its event signalled and dereferenced, the
// first time it fires or its key is closed.
struct Watch {
    HKEY key;
    std::u16string path; // normalised
    bool subtree;
    DWORD filter;
    void* event; // referenced
};

struct Registry {
    std::mutex lock;
    std::map<HKEY, KeyHandle> keys;
    // Handle values start here and step by 4; they are never reused, so a closed handle never
    // names a later key.
    ULONG_PTR next = 0x7E000000;
    // The sid used for HKEY_CURRENT_USER until plat_user_set_current_user replaces it.
    std::u16string userSid = u"S-1-5-21-1000-1000-1000-1001";
    std::vector<Watch> watches;
    // While this is false, View never redirects a path.
    bool wow64 = false;
};

Registry& R() {
    // Never freed, so the registry stays usable from static destructors.
    static auto* r = new Registry();
    return *r;
}

// True only for strict descendants on a backslash boundary: "\A\B" is below "\A", but "\AB" and
// "\A" are not. The comparison is exact, so both paths must be normalised alike.
bool IsBelow(const std::u16string& p, const std::u16string& k) {
    return p.size() > k.size() && p.compare(0, k.size(), k) == 0 && p[k.size()] == u'\\';
}

// Registry changes wake the watchers whose key (or subtree) they touch.
void OnChange(const std::u16string& key, bool keyChange) {
    // Events are collected under the lock and signalled after it is released.
    std::vector<void*> fire;
    {
        Registry& r = R();
        std::lock_guard<std::mutex> g(r.lock);
        for (auto it = r.watches.begin(); it != r.watches.end();) {
            bool hit = false;
            if (keyChange) {
                // A direct child is below the watched key with no further backslash: with a watch
                // on "\M\S", a change to "\M\S\X" counts but "\M\S\X\Y" does not.
                bool child = IsBelow(key, it->path) &&
                             key.find(u'\\', it->path.size() + 1) == std::u16string::npos;
                // Key creations and deletions fire REG_NOTIFY_CHANGE_NAME watches on the key
                // itself or a direct child, and on deeper keys only when the watch covers the
                // subtree.
                hit = (it->filter & REG_NOTIFY_CHANGE_NAME) &&
                      (key == it->path || child || (it->subtree && IsBelow(key, it->path)));
            } else {
                // Value changes fire REG_NOTIFY_CHANGE_LAST_SET watches on the key itself; a
                // change to a child's values fires only a subtree watch.
                hit = (it->filter & REG_NOTIFY_CHANGE_LAST_SET) &&
                      (key == it->path || (it->subtree && IsBelow(key, it->path)));
            }
            if (hit) {
                fire.push_back(it->event);
                // Each watch fires once; to keep watching, the caller must call
                // RegNotifyChangeKeyValue again.
                it = r.watches.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (void* e : fire) {
        // Signalling wakes the waiter, and dropping the reference releases the one
        // RegNotifyChangeKeyValue took.
        plat::ubridge::SignalEvent(e);
        plat::ubridge::DereferenceEvent(e);
    }
}

// A static object whose constructor installs the store's change hook during static initialisation,
// so no explicit setup call is needed.
struct HookInstaller {
    HookInstaller() { store::SetChangeHook(OnChange); }
} hookInstaller;

std::u16string RootPath(HKEY root) {
    if (root == HKEY_LOCAL_MACHINE)
        return u"\\Registry\\Machine";
    if (root == HKEY_CLASSES_ROOT)
        return u"\\Registry\\Machine\\SOFTWARE\\Classes";
    if (root == HKEY_USERS)
        return u"\\Registry\\User";
    // The sid is read under the lock so that a concurrent plat_user_set_current_user cannot change
    // it mid-read.
    if (root == HKEY_CURRENT_USER) {
        Registry& r = R();
        std::lock_guard<std::mutex> g(r.lock);
        return u"\\Registry\\User\\" + r.userSid;
    }
    // Any other root gives an empty path; Lookup calls this only for the predefined keys.
    return std::u16string();
}

bool IsPredefined(HKEY key) {
    return key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT || key == HKEY_USERS ||
           key == HKEY_CURRENT_USER;
}

// The path and access of a key handle; false when it is not open.
bool Lookup(HKEY key, std::u16string* path, REGSAM* access) {
    // Predefined roots are always open with full access and have no entry in keys.
    if (IsPredefined(key)) {
        *path = RootPath(key);
        *access = KEY_ALL_ACCESS;
        return true;
    }
    Registry& r = R();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.keys.find(key);
    if (it == r.keys.end())
        return false;
    *path = it->second.path;
    *access = it->second.access;
    return true;
}

std::u16string Join(const std::u16string& base, LPCWSTR sub) {
    std::u16string s = FromW(sub);
    // Leading and trailing backslashes are dropped: base with "\Sub\" gives base + "\Sub", and an
    // empty subkey gives base itself.
    while (!s.empty() && s[0] == u'\\')
        s.erase(0, 1);
    while (!s.empty() && s.back() == u'\\')
        s.pop_back();
    return s.empty() ? base : base + u"\\" + s;
}

HKEY NewKey(const std::u16string& path, REGSAM access) {
    Registry& r = R();
    std::lock_guard<std::mutex> g(r.lock);
    HKEY h = (HKEY)r.next;
    r.next += 4;
    // The view flags only choose the path at open time, so they are not kept with the handle.
    r.keys[h] = KeyHandle{path, access & ~(REGSAM)(KEY_WOW64_64KEY | KEY_WOW64_32KEY)};
    return h;
}

// A 32-bit process sees HKEY_LOCAL_MACHINE\SOFTWARE through WOW6432Node
// unless it asks for the 64-bit view (SOFTWARE\Classes is shared here).
std::u16string View(const std::u16string& path, REGSAM access) {
    static const std::u16string software = u"\\Registry\\Machine\\SOFTWARE";
    static const std::u16string wow = u"\\Registry\\Machine\\SOFTWARE\\WOW6432Node";
    static const std::u16string classes = u"\\Registry\\Machine\\SOFTWARE\\Classes";
    {
        Registry& r = R();
        std::lock_guard<std::mutex> g(r.lock);
        // Without WOW64, or with KEY_WOW64_64KEY, the path comes back unchanged; the lock is
        // released before the comparisons below.
        if (!r.wow64 || (access & KEY_WOW64_64KEY) != 0)
            return path;
    }
    std::u16string n = store::Normalise(path);
    auto under = [&](const std::u16string& k) {
        return store::Normalise(k) == n || IsBelow(n, store::Normalise(k));
    };
    // Paths outside SOFTWARE, paths already under WOW6432Node and paths under the shared Classes
    // key are left alone.
    if (!under(software) || under(wow) || under(classes))
        return path;
    // With WOW64 on, "\Registry\Machine\SOFTWARE\Vendor" becomes
    // "\Registry\Machine\SOFTWARE\WOW6432Node\Vendor"; the tail is cut at the length of the
    // SOFTWARE prefix.
    return wow + path.substr(software.size());
}

bool Allows(REGSAM access, REGSAM needed) {
    // Every bit of needed must be granted; holding only some of them is not enough.
    return (access & needed) == needed;
}

} // namespace

size_t plat::user::OpenRegistryKeys() {
    Registry& r = R();
    std::lock_guard<std::mutex> g(r.lock);
    return r.keys.size();
}

void plat_user_set_current_user(const char16_t* sid) {
    Registry& r = R();
    std::lock_guard<std::mutex> g(r.lock);
    // A null sid is stored as an empty one.
    r.userSid = sid != nullptr ? sid : u"";
}

void plat_user_set_wow64(bool wow64) {
    Registry& r = R();
    std::lock_guard<std::mutex> g(r.lock);
    r.wow64 = wow64;
}

std::u16string plat_user_root_path(HKEY root) {
    return RootPath(root);
}

EXTERN_C LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD,
                                        REGSAM samDesired, const LPSECURITY_ATTRIBUTES,
                                        PHKEY phkResult, LPDWORD lpdwDisposition) {
    if (phkResult == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::u16string base;
    REGSAM access;
    if (!Lookup(hKey, &base, &access))
        return ERROR_INVALID_HANDLE;
    // A key deleted since its handle was made cannot have children created below it; predefined
    // roots skip this test.
    if (!IsPredefined(hKey) && !store::KeyExists(base))
        return ERROR_KEY_DELETED;
    std::u16string path = View(Join(base, lpSubKey), samDesired);
    // Reopening the handle's own key through an empty subkey needs no create right; creating or
    // opening any subkey through the handle needs KEY_CREATE_SUB_KEY.
    if (path != base && !Allows(access, KEY_CREATE_SUB_KEY))
        return ERROR_ACCESS_DENIED;
    bool existed = false;
    // Creating a key that already exists just opens it, and existed decides the disposition.
    store::CreateKey(path, &existed);
    if (lpdwDisposition != nullptr)
        *lpdwDisposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    *phkResult = NewKey(path, samDesired);
    return ERROR_SUCCESS;
}

EXTERN_C LSTATUS WINAPI RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
    return RegCreateKeyExW(hKey, lpSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                           nullptr, phkResult, nullptr);
}

EXTERN_C LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired,
                                      PHKEY phkResult) {
    if (phkResult == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::u16string base;
    REGSAM access;
    if (!Lookup(hKey, &base, &access))
        return ERROR_INVALID_HANDLE;
    // Opening needs no right on the parent handle; the new handle gets whatever access samDesired
    // asks for.
    std::u16string path = View(Join(base, lpSubKey), samDesired);
    if (!store::KeyExists(path)) {
        *phkResult = nullptr;
        return ERROR_FILE_NOT_FOUND;
    }
    *phkResult = NewKey(path, samDesired);
    return ERROR_SUCCESS;
}

EXTERN_C LSTATUS WINAPI RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
    return RegOpenKeyExW(hKey, lpSubKey, 0, KEY_ALL_ACCESS, phkResult);
}

EXTERN_C LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved,
                                         LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    std::u16string path;
    REGSAM access;
    if (!Lookup(hKey, &path, &access))
        return ERROR_INVALID_HANDLE;
    // Data without a size pointer is rejected, but a type-only query with both null is allowed.
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr))
        return ERROR_INVALID_PARAMETER;
    if (!Allows(access, KEY_QUERY_VALUE))
        return ERROR_ACCESS_DENIED;
    // A handle can outlive its key; reads through it then fail with ERROR_KEY_DELETED.
    if (!store::KeyExists(path))
        return ERROR_KEY_DELETED;
    ULONG type = 0;
    std::vector<UCHAR> data;
    if (!store::GetValue(path, FromW(lpValueName), &type, &data))
        return ERROR_FILE_NOT_FOUND;
    if (lpType != nullptr)
        *lpType = type;
    if (lpcbData == nullptr)
        return ERROR_SUCCESS;
    DWORD room = *lpcbData;
    *lpcbData = (DWORD)data.size();
    if (lpData == nullptr)
        return ERROR_SUCCESS;
    if (room < data.size())
        return ERROR_MORE_DATA;
    if (!data.empty())
        memcpy(lpData, data.data(), data.size());
    return ERROR_SUCCESS;
}

EXTERN_C LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                                       const BYTE* lpData, DWORD cbData) {
    std::u16string path;
    REGSAM access;
    if (!Lookup(hKey, &path, &access))
        return ERROR_INVALID_HANDLE;
    if (Reserved != 0)
        return ERROR_INVALID_PARAMETER;
    // Null data with a zero size stores an empty value.
    if (lpData == nullptr && cbData != 0)
        return ERROR_NOACCESS;
    if (!Allows(access, KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    // Any store failure is reported as a deleted key.
    if (!store::SetValue(path, FromW(lpValueName), dwType, lpData, cbData))
        return ERROR_KEY_DELETED;
    return ERROR_SUCCESS;
}

EXTERN_C LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    std::u16string path;
    REGSAM access;
    if (!Lookup(hKey, &path, &access))
        return ERROR_INVALID_HANDLE;
    if (!Allows(access, KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    return store::DeleteValue(path, FromW(lpValueName)) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

EXTERN_C LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    std::u16string base;
    REGSAM access;
    if (!Lookup(hKey, &base, &access))
        return ERROR_INVALID_HANDLE;
    if (lpSubKey == nullptr)
        return ERROR_INVALID_PARAMETER;
    // No WOW64 view is applied here, unlike create and open; an empty subkey names the handle's
    // own key.
    std::u16string path = Join(base, lpSubKey);
    // The predefined roots themselves cannot be deleted.
    if (path == base && IsPredefined(hKey))
        return ERROR_ACCESS_DENIED;
    switch (store::DeleteKey(path)) {
    case store::DeleteResult::Deleted:
        return ERROR_SUCCESS;
    case store::DeleteResult::HasSubkeys:
        return ERROR_ACCESS_DENIED; // a key with subkeys is not deleted
    default:
        return ERROR_FILE_NOT_FOUND;
    }
}

// The key and everything below it, children first. Deleting the values of a
// handle's own key (a null subkey) is not provided: it fails loudly.
EXTERN_C LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    if (lpSubKey == nullptr || *lpSubKey == 0)
        return ERROR_INVALID_PARAMETER;
    HKEY key;
    LSTATUS status = RegOpenKeyExW(hKey, lpSubKey, 0, KEY_ALL_ACCESS, &key);
    if (status != ERROR_SUCCESS)
        return status;
    std::vector<std::u16string> children;
    WCHAR name[256];
    // All names are collected before anything is deleted, because deleting by index while
    // enumerating would shift later children into indexes already passed. A child name longer than
    // 255 characters ends the enumeration early with ERROR_MORE_DATA.
    for (DWORD i = 0; RegEnumKeyW(key, i, name, 256) == ERROR_SUCCESS; ++i)
        children.push_back(name);
    for (const std::u16string& child : children) {
        // Recursion is relative to the opened key. The first failure closes it and returns that
        // status, and siblings already deleted stay deleted.
        status = RegDeleteTreeW(key, child.c_str());
        if (status != ERROR_SUCCESS) {
            RegCloseKey(key);
            return status;
        }
    }
    RegCloseKey(key);
    // With its subkeys gone, the key itself is deleted through the original handle and path.
    return RegDeleteKeyW(hKey, lpSubKey);
}

EXTERN_C LSTATUS WINAPI RegEnumKeyW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD cchName) {
    std::u16string path;
    REGSAM access;
    if (!Lookup(hKey, &path, &access))
        return ERROR_INVALID_HANDLE;
    if (!Allows(access, KEY_ENUMERATE_SUB_KEYS))
        return ERROR_ACCESS_DENIED;
    if (lpName == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::u16string name;
    if (!store::SubkeyAt(path, dwIndex, &name))
        return ERROR_NO_MORE_ITEMS;
    // cchName counts the terminator, so a 5-character name needs 6.
    if (name.size() + 1 > cchName)
        return ERROR_MORE_DATA;
    memcpy(lpName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    return ERROR_SUCCESS;
}

EXTERN_C LSTATUS WINAPI RegCloseKey(HKEY hKey) {
    // Closing a predefined root succeeds and changes nothing.
    if (IsPredefined(hKey))
        return ERROR_SUCCESS;
    std::vector<void*> fire;
    {
        Registry& r = R();
        std::lock_guard<std::mutex> g(r.lock);
        // Unknown or already closed handles fail without touching any watch.
        if (r.keys.erase(hKey) == 0)
            return ERROR_INVALID_HANDLE;
        // Closing a key ends its notifications by signalling them.
        for (auto it = r.watches.begin(); it != r.watches.end();) {
            if (it->key == hKey) {
                fire.push_back(it->event);
                it = r.watches.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The events are signalled after the lock is released, as in OnChange; a synchronous
    // RegNotifyChangeKeyValue waiting on this key then returns.
    for (void* e : fire) {
        plat::ubridge::SignalEvent(e);
        plat::ubridge::DereferenceEvent(e);
    }
    return ERROR_SUCCESS;
}

EXTERN_C LSTATUS WINAPI RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter,
                                                HANDLE hEvent, BOOL fAsynchronous) {
    std::u16string path;
    REGSAM access;
    if (!Lookup(hKey, &path, &access))
        return ERROR_INVALID_HANDLE;
    if (!Allows(access, KEY_NOTIFY))
        return ERROR_ACCESS_DENIED;
    // At least one of the four low filter bits must be set.
    if ((dwNotifyFilter & 0xF) == 0)
        return ERROR_INVALID_PARAMETER;
    HANDLE own = nullptr;
    // A synchronous call makes a private manual-reset event and blocks until the watch fires or
    // the key is closed; an asynchronous call needs the caller's event.
    if (!fAsynchronous) {
        own = plat::ubridge::NewEvent(true, false);
        hEvent = own;
    } else if (hEvent == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // The watch keeps its own reference, so the event stays alive until the watch fires, even if
    // the caller closes its handle first.
    void* event = plat::ubridge::ReferenceEvent(hEvent);
    if (event == nullptr)
        return ERROR_INVALID_HANDLE;
    {
        Registry& r = R();
        std::lock_guard<std::mutex> g(r.lock);
        r.watches.push_back(
            Watch{hKey, store::Normalise(path), bWatchSubtree != FALSE, dwNotifyFilter, event});
    }
    if (own != nullptr) {
        // The wait is infinite and returns only after the change fires or RegCloseKey signals the
        // watch; the private handle is closed afterwards.
        plat::ubridge::Wait(&own, 1, false, INFINITE);
        plat::ubridge::CloseHandle(own);
    }
    return ERROR_SUCCESS;
}
