// Counted strings and the in-memory registry behind RtlQueryRegistryValues.
#include "internal.h"
#include "regstore.h"

#include <atomic>

#include <map>
#include <string>
#include <vector>

namespace plat {

namespace {

// Turns a NUL-terminated wide string into a u16string, one code unit at a time; a NULL pointer
// gives an empty string rather than a fault.
std::u16string FromPcwstr(PCWSTR s) {
    std::u16string out;
    if (s != NULL)
        for (; *s; ++s)
            out.push_back(*s);
    return out;
}

// Registry names compare without regard to case.
std::u16string Fold(const std::u16string& s) {
    // Folding maps one code unit to one code unit, so a folded string always has the same length
    // as its source; SubkeyAt depends on this when it cuts a name out of a key's display path.
    std::u16string out;
    out.reserve(s.size());
    for (char16_t c : s)
        out.push_back(RtlUpcaseUnicodeChar(c));
    return out;
}

// Folds the path and strips every trailing backslash, so "\Registry\Machine\" and
// "\REGISTRY\MACHINE" both become "\REGISTRY\MACHINE", the map key used everywhere below.
std::u16string NormaliseKey(const std::u16string& path) {
    std::u16string key = Fold(path);
    while (!key.empty() && key.back() == u'\\')
        key.pop_back();
    return key;
}

// One stored value; the map key is the folded name, while name keeps the case of the most recent
// write.
struct Value {
    std::u16string name;
    ULONG type;
    std::vector<UCHAR> data;
};

// A map entry exists only for keys that were created or written; parents of such keys are implied,
// not stored.
struct Key {
    std::map<std::u16string, Value> values; // by folded name, in name order
    std::u16string display;                 // the path as first written
};

// lock guards keys; every reader and writer in this file takes it, and it is dropped around query
// routines.
struct Registry {
    std::mutex lock;
    std::map<std::u16string, Key> keys; // by normalised path
};

// Allocated once and never deleted, so the store is still usable while static objects are being
// destroyed.
Registry& TheRegistry() {
    static auto* r = new Registry();
    return *r;
}

// Builds the normalised absolute path for an RtlXxx call from a base selector plus the caller's
// path; returns false for bases with no prefix here.
bool KeyPath(ULONG relativeTo, PCWSTR path, std::u16string* out) {
    const char16_t* prefix;
    // The OPTIONAL bit is masked off so that, for example, RTL_REGISTRY_SERVICES |
    // RTL_REGISTRY_OPTIONAL picks the same prefix as RTL_REGISTRY_SERVICES.
    switch (relativeTo & ~(ULONG)RTL_REGISTRY_OPTIONAL) {
    case RTL_REGISTRY_ABSOLUTE:
        prefix = u"";
        break;
    case RTL_REGISTRY_SERVICES:
        prefix = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
        break;
    case RTL_REGISTRY_CONTROL:
        prefix = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\";
        break;
    case RTL_REGISTRY_WINDOWS_NT:
        prefix = u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion\\";
        break;
    case RTL_REGISTRY_DEVICEMAP:
        prefix = u"\\Registry\\Machine\\Hardware\\DeviceMap\\";
        break;
    case RTL_REGISTRY_USER:
        prefix = u"\\Registry\\User\\CurrentUser\\";
        break;
    default:
        return false; // RTL_REGISTRY_HANDLE and unknown bases
    }
    *out = NormaliseKey(std::u16string(prefix) + FromPcwstr(path));
    return true;
}

bool IsStringType(ULONG type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Counts code units up to the terminator; for REG_MULTI_SZ it stops at the first pair of zeros.
// Example: "a\0b\0\0" stops at n = 3 and gives (3 + 2) * 2 = 10 bytes; REG_SZ "ab" gives 6.
ULONG StringBytes(const WCHAR* s, ULONG type) {
    // Bytes of a string value including its terminator(s).
    ULONG n = 0;
    if (type == REG_MULTI_SZ) {
        while (s[n] != 0 || s[n + 1] != 0)
            ++n;
        return (n + 2) * sizeof(WCHAR);
    }
    while (s[n] != 0)
        ++n;
    return (n + 1) * sizeof(WCHAR);
}

// Stores one value for RTL_QUERY_REGISTRY_DIRECT as documented: strings into
// the UNICODE_STRING at EntryContext (allocated when its Buffer is null), data
// of at most four bytes straight into EntryContext, larger data into a buffer
// whose first LONG gives its size as a negative number.
NTSTATUS StoreDirect(PVOID entryContext, ULONG type, const UCHAR* data, ULONG length) {
    if (IsStringType(type)) {
        auto* us = static_cast<PUNICODE_STRING>(entryContext);
        ULONG chars = length / sizeof(WCHAR);
        const WCHAR* text = reinterpret_cast<const WCHAR*>(data);
        // Trailing zeros are dropped so Length counts text only; REG_SZ "ab\0" of 6 bytes becomes
        // 2 chars, 4 bytes.
        while (chars > 0 && text[chars - 1] == 0)
            --chars;
        ULONG bytes = chars * sizeof(WCHAR);
        // Length and MaximumLength are USHORTs; 32766 chars need 65532 + 2 bytes and fit, while
        // 32767 chars need 65536 and are refused.
        if (bytes + sizeof(WCHAR) > 0xFFFF)
            return STATUS_BUFFER_TOO_SMALL;
        // A null Buffer means the caller wants a pool buffer sized exactly for the text plus
        // terminator, which RtlFreeUnicodeString can later release; otherwise the caller's buffer
        // must already be large enough.
        if (us->Buffer == NULL) {
            us->Buffer = static_cast<PWCH>(
                ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), 0x52747352 /* "RstR" */));
            if (us->Buffer == NULL)
                return STATUS_INSUFFICIENT_RESOURCES;
            us->MaximumLength = (USHORT)(bytes + sizeof(WCHAR));
        } else if (us->MaximumLength < bytes + sizeof(WCHAR)) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        memcpy(us->Buffer, data, bytes);
        us->Buffer[chars] = 0;
        us->Length = (USHORT)bytes;
        return STATUS_SUCCESS;
    }
    // Values of four bytes or fewer, such as a REG_DWORD, are copied raw over the caller's
    // variable at EntryContext.
    if (length <= sizeof(ULONG)) {
        memcpy(entryContext, data, length);
        return STATUS_SUCCESS;
    }
    auto* header = static_cast<LONG*>(entryContext);
    LONG size = header[0];
    // A header of -16 announces a 16-byte buffer; 8 data bytes plus the two-LONG header fit
    // exactly, while 9 bytes would need 17 and fail. A non-negative first LONG is refused
    // outright.
    if (size >= 0 || (ULONG)(-size) < length + 2 * sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    // The size field is then overwritten with the real length and the type, and the data follows
    // the two LONGs.
    header[0] = (LONG)length;
    header[1] = (LONG)type;
    memcpy(header + 2, data, length);
    return STATUS_SUCCESS;
}

} // namespace

} // namespace plat

using namespace plat;

// Walks the query table against the in-memory store: each entry either switches the current key,
// calls its routine once with no value, or delivers one or all values of the current key by
// routine or direct store, stopping at the first failing status.
extern "C" NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path,
                                           PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                           PVOID Environment) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "RtlQueryRegistryValues");
    std::u16string base;
    if (QueryTable == NULL || !KeyPath(RelativeTo, Path, &base))
        return STATUS_INVALID_PARAMETER;
    Registry& reg = TheRegistry();
    // Values are copied out first so query routines may call back into the
    // registry without deadlocking.
    std::unique_lock<std::mutex> lk(reg.lock);
    // A missing base key is success under RTL_REGISTRY_OPTIONAL, so a caller sees no entry
    // processed and no error.
    if (reg.keys.count(base) == 0)
        return (RelativeTo & RTL_REGISTRY_OPTIONAL) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
    std::u16string current = base;
    // The table ends at the first entry whose QueryRoutine and Name are both NULL.
    for (PRTL_QUERY_REGISTRY_TABLE entry = QueryTable;
         entry->QueryRoutine != NULL || entry->Name != NULL; ++entry) {
        // SUBKEY with a name moves later entries to base\Name, and TOPKEY moves them back to the
        // base; the choice persists for the following entries. An entry of this kind with no
        // routine only changes the key.
        if (entry->Flags & (RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_TOPKEY)) {
            current = base;
            if ((entry->Flags & RTL_QUERY_REGISTRY_SUBKEY) && entry->Name != NULL) {
                current = NormaliseKey(base + u"\\" + FromPcwstr(entry->Name));
                if (reg.keys.count(current) == 0)
                    return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            if (entry->QueryRoutine == NULL)
                continue;
        }
        bool direct = (entry->Flags & RTL_QUERY_REGISTRY_DIRECT) != 0;
        // Direct entries need a Name, so found below holds at most one value for them.
        if (direct && (entry->Name == NULL || entry->EntryContext == NULL))
            return STATUS_INVALID_PARAMETER;
        // NOVALUE calls the routine once with REG_NONE and no data, without the lock, whatever
        // values the key holds.
        if (entry->Flags & RTL_QUERY_REGISTRY_NOVALUE) {
            lk.unlock();
            NTSTATUS status =
                entry->QueryRoutine(entry->Name, REG_NONE, NULL, 0, Context, entry->EntryContext);
            lk.lock();
            if (!NT_SUCCESS(status))
                return status;
            continue;
        }
        // Copies, not references, so the values stay valid while the lock is dropped for query
        // routines.
        std::vector<Value> found;
        Key& key = reg.keys[current];
        // With no Name, every value of the key is delivered in folded-name order.
        if (entry->Name == NULL) {
            for (auto& kv : key.values)
                found.push_back(kv.second);
        } else {
            auto it = key.values.find(Fold(FromPcwstr(entry->Name)));
            if (it != key.values.end())
                found.push_back(it->second);
        }
        // A named value that is absent: REQUIRED fails the whole query, a REG_NONE default skips
        // the entry, and otherwise a value is made from DefaultType, DefaultData and
        // DefaultLength.
        if (found.empty() && entry->Name != NULL) {
            if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED)
                return STATUS_OBJECT_NAME_NOT_FOUND;
            if (entry->DefaultType == REG_NONE)
                continue;
            // The top byte of DefaultType carries the type TYPECHECK expects, read below by the
            // shift, so only the low 24 bits are the default's own type.
            ULONG type = entry->DefaultType & 0x00FFFFFF;
            if (entry->Flags & RTL_QUERY_REGISTRY_TYPECHECK)
                type = entry->DefaultType & 0x00FFFFFF;
            ULONG length = entry->DefaultLength;
            // A zero DefaultLength for a string type is measured from the default's terminators,
            // so "abc" as REG_SZ gives 8 bytes.
            if (length == 0 && IsStringType(type) && entry->DefaultData != NULL)
                length = StringBytes(static_cast<const WCHAR*>(entry->DefaultData), type);
            const UCHAR* bytes = static_cast<const UCHAR*>(entry->DefaultData);
            found.push_back(Value{FromPcwstr(entry->Name), type,
                                  std::vector<UCHAR>(bytes, bytes + (bytes ? length : 0))});
        } else if (entry->Flags & RTL_QUERY_REGISTRY_TYPECHECK) {
            // Under TYPECHECK every value found must have the type in DefaultType's top byte, or
            // the query fails before any routine or store runs for this entry.
            ULONG expected = entry->DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
            for (auto& v : found)
                if (v.type != expected)
                    return STATUS_OBJECT_TYPE_MISMATCH;
        }
        for (auto& v : found) {
            NTSTATUS status;
            if (direct) {
                status =
                    StoreDirect(entry->EntryContext, v.type, v.data.data(), (ULONG)v.data.size());
            } else {
                // The routine gets a copy of the name; std::u16string keeps a terminator after its
                // last char, so &name[0] is a NUL-terminated PWSTR for the call.
                std::u16string name = v.name;
                lk.unlock();
                status =
                    entry->QueryRoutine(reinterpret_cast<PWSTR>(&name[0]), v.type,
                                        v.data.empty() ? NULL : static_cast<PVOID>(v.data.data()),
                                        (ULONG)v.data.size(), Context, entry->EntryContext);
                lk.lock();
            }
            if (!NT_SUCCESS(status))
                return status;
        }
        // DELETE removes the named value only after it has been delivered; the map is looked up
        // again rather than through key, since other threads may have changed it while the lock
        // was dropped.
        if ((entry->Flags & RTL_QUERY_REGISTRY_DELETE) && entry->Name != NULL)
            reg.keys[current].values.erase(Fold(FromPcwstr(entry->Name)));
    }
    return STATUS_SUCCESS;
}

// Only a key with its own map entry counts here; a parent merely implied by a deeper key is
// reported as not found.
extern "C" NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path) {
    std::u16string key;
    if (!KeyPath(RelativeTo, Path, &key))
        return STATUS_INVALID_PARAMETER;
    Registry& reg = TheRegistry();
    std::lock_guard<std::mutex> lk(reg.lock);
    return reg.keys.count(key) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

// The key must already have an entry; the value is replaced under its folded name and keeps the
// case of this write's name.
extern "C" NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName,
                                          ULONG ValueType, PVOID ValueData, ULONG ValueLength) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "RtlWriteRegistryValue");
    std::u16string key;
    if (!KeyPath(RelativeTo, Path, &key))
        return STATUS_INVALID_PARAMETER;
    Registry& reg = TheRegistry();
    std::lock_guard<std::mutex> lk(reg.lock);
    auto it = reg.keys.find(key);
    if (it == reg.keys.end())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    std::u16string name = FromPcwstr(ValueName);
    const UCHAR* bytes = static_cast<const UCHAR*>(ValueData);
    it->second.values[Fold(name)] =
        Value{name, ValueType, std::vector<UCHAR>(bytes, bytes + (bytes ? ValueLength : 0))};
    return STATUS_SUCCESS;
}

// ---- the store for the user-mode registry ---------------------------------------------------

namespace plat {
namespace regstore {

namespace {
// Atomic so the hook can be set and read without taking the registry lock.
std::atomic<ChangeHook> changeHook{nullptr};

// True only when p lies strictly under k at a separator: with k "\A", "\A\B" is below but "\AB"
// and "\A" are not.
bool IsBelow(const std::u16string& p, const std::u16string& k) {
    return p.size() > k.size() && p.compare(0, k.size(), k) == 0 && p[k.size()] == u'\\';
}
} // namespace

// Callers call this after leaving their lock scope, so a hook that calls back into the store does
// not block on the non-recursive reg.lock.
void NotifyChange(const std::u16string& key, bool keyChange) {
    ChangeHook hook = changeHook.load();
    if (hook != nullptr)
        hook(key, keyChange);
}

std::u16string Normalise(const std::u16string& path) {
    return NormaliseKey(path);
}

void SetChangeHook(ChangeHook hook) {
    changeHook.store(hook);
}

// A key exists if it has its own entry or any deeper key does, which is how parents come to exist
// with their children.
bool KeyExists(const std::u16string& path) {
    std::u16string k = NormaliseKey(path);
    Registry& reg = TheRegistry();
    std::lock_guard<std::mutex> lk(reg.lock);
    if (reg.keys.count(k))
        return true;
    // Every key below k starts with k plus a backslash and so sorts at or after this point;
    // checking the first entry found is enough.
    auto it = reg.keys.lower_bound(k + u"\\");
    return it != reg.keys.end() && IsBelow(it->first, k);
}

// Creates an entry for the key and for every prefix ending at a separator, then notifies only when
// the key did not exist before, even implicitly.
void CreateKey(const std::u16string& path, bool* existed) {
    // Checked before taking the lock, since KeyExists takes the same non-recursive mutex.
    bool was = KeyExists(path);
    std::u16string display = path;
    while (!display.empty() && display.back() == u'\\')
        display.pop_back();
    {
        // The key and every parent exist on their own, as the registry
        // creates the keys in between.
        Registry& reg = TheRegistry();
        std::lock_guard<std::mutex> lk(reg.lock);
        // For "\Registry\Machine\X" this visits "\Registry", "\Registry\Machine" and then the full
        // path; starting at 1 skips the lone leading backslash.
        for (size_t at = 1; at <= display.size(); ++at) {
            if (at != display.size() && display[at] != u'\\')
                continue;
            std::u16string prefix = display.substr(0, at);
            Key& key = reg.keys[NormaliseKey(prefix)];
            // An existing entry keeps the display case it was first given.
            if (key.display.empty())
                key.display = prefix;
        }
    }
    std::u16string k = NormaliseKey(path);
    if (existed != nullptr)
        *existed = was;
    if (!was)
        NotifyChange(k, true);
}

// Refuses while any deeper key has an entry, even if k has none of its own, and reports Missing
// only when no entry for k exists.
DeleteResult DeleteKey(const std::u16string& path) {
    std::u16string k = NormaliseKey(path);
    {
        Registry& reg = TheRegistry();
        std::lock_guard<std::mutex> lk(reg.lock);
        auto below = reg.keys.lower_bound(k + u"\\");
        if (below != reg.keys.end() && IsBelow(below->first, k))
            return DeleteResult::HasSubkeys;
        if (reg.keys.erase(k) == 0)
            return DeleteResult::Missing;
    }
    NotifyChange(k, true);
    return DeleteResult::Deleted;
}

// Enumerates direct children by walking the descendants in map order and cutting each path's first
// component after k.
bool SubkeyAt(const std::u16string& path, ULONG index, std::u16string* name) {
    std::u16string k = NormaliseKey(path);
    Registry& reg = TheRegistry();
    std::lock_guard<std::mutex> lk(reg.lock);
    std::vector<std::u16string> seen; // folded names, in key order
    std::u16string found;
    for (auto it = reg.keys.lower_bound(k + u"\\"); it != reg.keys.end() && IsBelow(it->first, k);
         ++it) {
        size_t start = k.size() + 1;
        size_t end = it->first.find(u'\\', start);
        std::u16string folded =
            it->first.substr(start, end == std::u16string::npos ? end : end - start);
        // A child is counted when its name differs from the previous entry's, so "\A\B" followed
        // by "\A\B\C" yields one child B.
        if (!seen.empty() && seen.back() == folded)
            continue;
        seen.push_back(folded);
        if (seen.size() == (size_t)index + 1) {
            // The name in its own case, from the display path of this key.
            const std::u16string& display = it->second.display;
            std::u16string original = folded;
            // The display path is used only when its length matches the normalised path; otherwise
            // the folded name is returned.
            if (display.size() == it->first.size())
                original = display.substr(start, folded.size());
            *name = original;
            return true;
        }
    }
    return false;
}

bool GetValue(const std::u16string& path, const std::u16string& name, ULONG* type,
              std::vector<UCHAR>* data) {
    Registry& reg = TheRegistry();
    std::lock_guard<std::mutex> lk(reg.lock);
    auto k = reg.keys.find(NormaliseKey(path));
    if (k == reg.keys.end())
        return false;
    auto v = k->second.values.find(Fold(name));
    if (v == k->second.values.end())
        return false;
    *type = v->second.type;
    *data = v->second.data;
    return true;
}

bool SetValue(const std::u16string& path, const std::u16string& name, ULONG type, const void* data,
              ULONG length) {
    // KeyExists also accepts implied parents, so the lookup below may add a real entry for such a
    // key.
    if (!KeyExists(path))
        return false;
    std::u16string k = NormaliseKey(path);
    {
        Registry& reg = TheRegistry();
        std::lock_guard<std::mutex> lk(reg.lock);
        Key& key = reg.keys[k];
        if (key.display.empty())
            key.display = path;
        const UCHAR* bytes = static_cast<const UCHAR*>(data);
        key.values[Fold(name)] =
            Value{name, type, std::vector<UCHAR>(bytes, bytes + (bytes ? length : 0))};
    }
    NotifyChange(k, false);
    return true;
}

// False when the key has no entry or no value of that name; the hook runs only after an actual
// removal.
bool DeleteValue(const std::u16string& path, const std::u16string& name) {
    std::u16string k = NormaliseKey(path);
    {
        Registry& reg = TheRegistry();
        std::lock_guard<std::mutex> lk(reg.lock);
        auto it = reg.keys.find(k);
        if (it == reg.keys.end() || it->second.values.erase(Fold(name)) == 0)
            return false;
    }
    NotifyChange(k, false);
    return true;
}

} // namespace regstore
} // namespace plat

// ---- registry hooks ----------------------------------------------------------------------

extern "C" void plat_registry_create_key(PCWSTR key) {
    // Makes an entry for this exact key only, leaving parents implied, and notifies a key change
    // even if the key already had an entry.
    Registry& reg = TheRegistry();
    {
        std::lock_guard<std::mutex> lk(reg.lock);
        Key& k = reg.keys[NormaliseKey(FromPcwstr(key))];
        if (k.display.empty())
            k.display = FromPcwstr(key);
    }
    plat::regstore::NotifyChange(NormaliseKey(FromPcwstr(key)), true);
}

// Unlike RtlWriteRegistryValue, this creates the key's entry when it is missing before storing the
// value.
extern "C" void plat_registry_set_value(PCWSTR key, PCWSTR name, ULONG type, const void* data,
                                        ULONG length) {
    Registry& reg = TheRegistry();
    {
        std::lock_guard<std::mutex> lk(reg.lock);
        std::u16string n = FromPcwstr(name);
        const UCHAR* bytes = static_cast<const UCHAR*>(data);
        Key& k = reg.keys[NormaliseKey(FromPcwstr(key))];
        if (k.display.empty())
            k.display = FromPcwstr(key);
        k.values[Fold(n)] = Value{n, type, std::vector<UCHAR>(bytes, bytes + (bytes ? length : 0))};
    }
    plat::regstore::NotifyChange(NormaliseKey(FromPcwstr(key)), false);
}

extern "C" void plat_registry_set_dword(PCWSTR key, PCWSTR name, ULONG value) {
    plat_registry_set_value(key, name, REG_DWORD, &value, sizeof value);
}

// Removes silently: a missing key or value is ignored and no change hook runs.
extern "C" void plat_registry_delete_value(PCWSTR key, PCWSTR name) {
    Registry& reg = TheRegistry();
    std::lock_guard<std::mutex> lk(reg.lock);
    auto it = reg.keys.find(NormaliseKey(FromPcwstr(key)));
    if (it != reg.keys.end())
        it->second.values.erase(Fold(FromPcwstr(name)));
}

// Removes the key and every descendant entry in one pass over the whole map, using the same test
// as IsBelow; no change hook runs.
extern "C" void plat_registry_delete_key(PCWSTR key) {
    Registry& reg = TheRegistry();
    std::lock_guard<std::mutex> lk(reg.lock);
    std::u16string k = NormaliseKey(FromPcwstr(key));
    for (auto it = reg.keys.begin(); it != reg.keys.end();) {
        const std::u16string& p = it->first;
        if (p == k ||
            (p.size() > k.size() && p.compare(0, k.size(), k) == 0 && p[k.size()] == u'\\'))
            it = reg.keys.erase(it);
        else
            ++it;
    }
}

extern "C" void plat_registry_clear(void) {
    Registry& reg = TheRegistry();
    std::lock_guard<std::mutex> lk(reg.lock);
    reg.keys.clear();
}

// Succeeds only for a REG_DWORD holding exactly four bytes; any other type or size leaves *value
// untouched and returns FALSE.
extern "C" BOOLEAN plat_registry_get_dword(PCWSTR key, PCWSTR name, ULONG* value) {
    Registry& reg = TheRegistry();
    std::lock_guard<std::mutex> lk(reg.lock);
    auto k = reg.keys.find(NormaliseKey(FromPcwstr(key)));
    if (k == reg.keys.end())
        return FALSE;
    auto v = k->second.values.find(Fold(FromPcwstr(name)));
    if (v == k->second.values.end() || v->second.type != REG_DWORD || v->second.data.size() != 4)
        return FALSE;
    memcpy(value, v->second.data.data(), 4);
    return TRUE;
}

// ---- counted strings -----------------------------------------------------------------------

extern "C" void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    // The result points at the caller's string without copying it, so the caller's buffer must
    // outlive the UNICODE_STRING.
    if (SourceString == NULL) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        DestinationString->Buffer = NULL;
        return;
    }
    SIZE_T n = 0;
    while (SourceString[n] != 0)
        ++n;
    SIZE_T bytes = n * sizeof(WCHAR);
    // Clamped so that MaximumLength, bytes plus the terminator, still fits a USHORT: 0xFFFC + 2 =
    // 0xFFFE.
    if (bytes > 0xFFFC)
        bytes = 0xFFFC;
    DestinationString->Length = (USHORT)bytes;
    DestinationString->MaximumLength = (USHORT)(bytes + sizeof(WCHAR));
    DestinationString->Buffer = const_cast<PWCH>(SourceString);
}

extern "C" void RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString) {
    if (SourceString == NULL) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        DestinationString->Buffer = NULL;
        return;
    }
    SIZE_T n = strlen(SourceString);
    // Same clamp for byte strings: at most 0xFFFE characters, so MaximumLength = n + 1 stays
    // within 0xFFFF.
    if (n > 0xFFFE)
        n = 0xFFFE;
    DestinationString->Length = (USHORT)n;
    DestinationString->MaximumLength = (USHORT)(n + 1);
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
}

// ASCII a–z and the Latin-1 range 0xE0–0xFE, excluding 0xF7, move down by 0x20; 0xFF maps to
// 0x178; everything else is returned unchanged.
extern "C" WCHAR RtlUpcaseUnicodeChar(WCHAR c) {
    if (c >= u'a' && c <= u'z')
        return (WCHAR)(c - 0x20);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return (WCHAR)(c - 0x20);
    if (c == 0xFF)
        return (WCHAR)0x178;
    return c;
}

// Returns the difference of the first differing code units, compared after upcasing when asked,
// else the difference in length; "ab" against "abc" gives 2 - 3 = -1.
extern "C" LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                        BOOLEAN CaseInSensitive) {
    USHORT n1 = String1->Length / sizeof(WCHAR);
    USHORT n2 = String2->Length / sizeof(WCHAR);
    USHORT n = n1 < n2 ? n1 : n2;
    for (USHORT i = 0; i < n; ++i) {
        WCHAR a = String1->Buffer[i];
        WCHAR b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = RtlUpcaseUnicodeChar(a);
            b = RtlUpcaseUnicodeChar(b);
        }
        if (a != b)
            return (LONG)a - (LONG)b;
    }
    return (LONG)n1 - (LONG)n2;
}

extern "C" BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                         BOOLEAN CaseInSensitive) {
    // Unequal lengths answer false before any character is compared.
    return String1->Length == String2->Length &&
           RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

extern "C" void RtlCopyUnicodeString(PUNICODE_STRING DestinationString,
                                     PCUNICODE_STRING SourceString) {
    if (SourceString == NULL) {
        DestinationString->Length = 0;
        return;
    }
    USHORT n = SourceString->Length;
    // Truncates to the destination's capacity rounded down to whole characters: 10 source bytes
    // into a MaximumLength of 7 copy 6.
    if (n > DestinationString->MaximumLength)
        n = DestinationString->MaximumLength & ~(USHORT)1;
    memmove(DestinationString->Buffer, SourceString->Buffer, n);
    DestinationString->Length = n;
    // The terminator is written only when a whole character of room remains after the copied text.
    if (n + sizeof(WCHAR) <= DestinationString->MaximumLength)
        DestinationString->Buffer[n / sizeof(WCHAR)] = 0;
}

extern "C" NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination,
                                                   PCUNICODE_STRING Source) {
    if (Source == NULL || Source->Length == 0)
        return STATUS_SUCCESS;
    // Summed in a ULONG so two large USHORT lengths cannot wrap before the capacity check.
    ULONG total = (ULONG)Destination->Length + Source->Length;
    if (total > Destination->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    memmove((UCHAR*)Destination->Buffer + Destination->Length, Source->Buffer, Source->Length);
    Destination->Length = (USHORT)total;
    if (total + sizeof(WCHAR) <= Destination->MaximumLength)
        Destination->Buffer[total / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, Source);
    return RtlAppendUnicodeStringToString(Destination, &s);
}

// Pairs with the pool buffers StoreDirect allocates; the string is left empty either way.
extern "C" void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    if (UnicodeString->Buffer != NULL)
        ExFreePool(UnicodeString->Buffer);
    UnicodeString->Buffer = NULL;
    UnicodeString->Length = 0;
    UnicodeString->MaximumLength = 0;
}

// Base 0 means 10; only 2, 8, 10 and 16 are accepted.
extern "C" NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
    if (Base == 0)
        Base = 10;
    if (Base != 2 && Base != 8 && Base != 10 && Base != 16)
        return STATUS_INVALID_PARAMETER;
    // 32 binary digits is the longest a ULONG can need, so 33 slots cannot overrun.
    WCHAR digits[33];
    int n = 0;
    // Digits are produced least significant first and reversed on output: 255 in base 16 gives
    // "FF".
    do {
        ULONG d = Value % Base;
        digits[n++] = (WCHAR)(d < 10 ? u'0' + d : u'A' + d - 10);
        Value /= Base;
    } while (Value != 0);
    // Fails without writing when the digits do not fit; the terminator is added only if a further
    // character fits.
    if ((ULONG)n * sizeof(WCHAR) > String->MaximumLength)
        return STATUS_BUFFER_OVERFLOW;
    for (int i = 0; i < n; ++i)
        String->Buffer[i] = digits[n - 1 - i];
    String->Length = (USHORT)(n * sizeof(WCHAR));
    if ((ULONG)(n + 1) * sizeof(WCHAR) <= String->MaximumLength)
        String->Buffer[n] = 0;
    return STATUS_SUCCESS;
}

// Parses an optional sign and, for base 0, a 0x, 0o or 0b prefix, then digits until the first one
// invalid in the base, which ends the number without error.
extern "C" NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
    const WCHAR* p = String->Buffer;
    const WCHAR* end = p + String->Length / sizeof(WCHAR);
    while (p < end && (*p == u' ' || *p == u'\t'))
        ++p;
    bool negative = false;
    if (p < end && (*p == u'-' || *p == u'+'))
        negative = *p++ == u'-';
    // Base 0 reads the prefix: "0x1A" gives 16 and 26, while "012" stays decimal and gives 12.
    if (Base == 0) {
        Base = 10;
        if (end - p >= 2 && p[0] == u'0') {
            if (p[1] == u'x' || p[1] == u'X')
                Base = 16;
            else if (p[1] == u'o' || p[1] == u'O')
                Base = 8;
            else if (p[1] == u'b' || p[1] == u'B')
                Base = 2;
            if (Base != 10)
                p += 2;
        }
    } else if (Base != 2 && Base != 8 && Base != 10 && Base != 16) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG result = 0;
    for (; p < end; ++p) {
        WCHAR c = RtlUpcaseUnicodeChar(*p);
        ULONG d;
        if (c >= u'0' && c <= u'9')
            d = c - u'0';
        else if (c >= u'A' && c <= u'F')
            d = c - u'A' + 10;
        else
            break;
        // A digit too large for the base stops the scan; "19" in base 8 yields 1.
        if (d >= Base)
            break;
        result = result * Base + d;
    }
    *Value = negative ? (ULONG)(-(LONG)result) : result;
    return STATUS_SUCCESS;
}
