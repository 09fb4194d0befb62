// The settings store; see settings.h.
#include "kslib/settings.h"

#include <cstring>

// Keeps the per-user settings in one registry key; this table gives each id its value name,
// registry type and byte size. Every read or write looks its id up here, opens the key, and closes
// it before returning. A read that finds no key first creates it with defaults. The driver creates
// the named events, and the control panel, after writing values, checks for the alive event and
// then sets the changed one.
const SettingsSchemaEntry SettingsSchema[] = {
    {TA_SETTING_DEFAULT, WSTR(""), REG_SZ, 128},
    {TA_SETTING_BUFFER_SIZE, WSTR("buffer_size"), REG_DWORD, 4},
    {TA_SETTING_SAMPLING_RATE, WSTR("sampling_rate"), REG_DWORD, 4},
    {TA_SETTING_BIT_DEPTH, WSTR("bit_depth"), REG_DWORD, 4},
    {TA_SETTING_FORMAT, WSTR("format"), REG_BINARY, 1},
    {TA_SETTING_SELECTED, WSTR("selected"), REG_SZ, 256},
    {TA_SETTING_LOCK, WSTR("lock"), REG_BINARY, 1},
    {TA_SETTING_NOTIFY, WSTR("notify"), REG_BINARY, 1},
    {TA_SETTING_STREAMING, WSTR("streaming"), REG_DWORD, 4},
};
const ULONG SettingsSchemaCount = sizeof(SettingsSchema) / sizeof(SettingsSchema[0]);

namespace {

// Linear search by id, with the int compared as a ULONG; null when no row matches.
const SettingsSchemaEntry* Find(int id) {
    for (ULONG i = 0; i < SettingsSchemaCount; ++i)
        if (SettingsSchema[i].id == (ULONG)id)
            return &SettingsSchema[i];
    return nullptr;
}

// KEY_WOW64_64KEY makes 32-bit and 64-bit callers open the same registry view.
LSTATUS OpenSettings(REGSAM access, HKEY* key) {
    return RegOpenKeyExW(HKEY_CURRENT_USER, TA_SETTINGS_KEY, 0, access | KEY_WOW64_64KEY, key);
}

// Starts from 256 zeroed bytes and writes the schema's size of them. Only the three numbers named
// here get values: 2048, 44100 or 16. Every other id gets zero bytes.
bool WriteDefault(HKEY key, int id) {
    const SettingsSchemaEntry* e = Find(id);
    BYTE value[256];
    memset(value, 0, sizeof(value));
    ULONG number = 0;
    if (id == TA_SETTING_BUFFER_SIZE)
        number = 2048;
    else if (id == TA_SETTING_SAMPLING_RATE)
        number = 44100;
    else if (id == TA_SETTING_BIT_DEPTH)
        number = 16;
    if (e->type == REG_DWORD)
        memcpy(value, &number, sizeof(number));
    return RegSetValueExW(key, e->name, 0, e->type, value, e->size) == ERROR_SUCCESS;
}

} // namespace

bool CreateSettingsKey() {
    HKEY key = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, TA_SETTINGS_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, &disposition) != ERROR_SUCCESS)
        return false;
    bool ok = true;
    // Defaults go only into a newly created key, so an existing key keeps its values. After the
    // first failed write the rest are skipped and false is returned.
    if (disposition != REG_OPENED_EXISTING_KEY) {
        const int order[] = {TA_SETTING_SELECTED,  TA_SETTING_BUFFER_SIZE, TA_SETTING_SAMPLING_RATE,
                             TA_SETTING_BIT_DEPTH, TA_SETTING_FORMAT,      TA_SETTING_LOCK,
                             TA_SETTING_NOTIFY};
        for (int id : order)
            if (ok && !WriteDefault(key, id))
                ok = false;
    }
    RegCloseKey(key);
    return ok;
}

int ReadSetting(int id, void* buffer, ULONG length) {
    if (id < 0 || buffer == nullptr || length == 0)
        return -1;
    HKEY key = nullptr;
    LSTATUS rc = OpenSettings(KEY_READ, &key);
    // A missing key is created with defaults and opened again, so a first read returns defaults
    // rather than -2.
    if (rc == ERROR_FILE_NOT_FOUND) {
        if (!CreateSettingsKey())
            return -3;
        rc = OpenSettings(KEY_READ, &key);
    }
    if (rc != ERROR_SUCCESS)
        return -2;
    const SettingsSchemaEntry* e = Find(id);
    int result = 0;
    // An id with no schema row returns 0 and leaves the buffer untouched.
    if (e == nullptr) {
        result = 0;
    } else if (e->size > length) {
        result = -1;
    } else {
        // Read into a scratch copy: the caller's value changes only when the
        // stored one is whole and of the schema's type.
        BYTE value[256];
        memset(value, 0, sizeof(value));
        DWORD type = 0, size = e->size;
        rc = RegQueryValueExW(key, e->name, nullptr, &type, value, &size);
        if (rc != ERROR_SUCCESS || type != e->type)
            result = -4;
        else if (e->type != REG_SZ && size != e->size)
            result = -4; // a number or flag of another size is not taken
        else {
            // A REG_SZ may come back shorter than the schema size. Zeroing the last two bytes
            // still ends it with a UTF-16 terminator when it fills the buffer: for selected, bytes
            // 254 and 255.
            if (e->type == REG_SZ)
                value[e->size - 1] = value[e->size - 2] = 0; // always a terminated string
            memcpy(buffer, value, e->size);
        }
    }
    RegCloseKey(key);
    return result;
}

int WriteSetting(int id, const void* data, ULONG length) {
    if (id < 0 || data == nullptr || length == 0)
        return -1;
    HKEY key = nullptr;
    if (OpenSettings(KEY_WRITE, &key) != ERROR_SUCCESS)
        return -2;
    const SettingsSchemaEntry* e = Find(id);
    int result = 0;
    // length reaches the registry as given. An unknown id writes nothing and returns 0.
    if (e != nullptr &&
        RegSetValueExW(key, e->name, 0, e->type, (const BYTE*)data, length) != ERROR_SUCCESS)
        result = -5;
    RegCloseKey(key);
    return result;
}

bool SettingDiffers(int id, const void* value, ULONG length) {
    BYTE scratch[128];
    if (value == nullptr || length > sizeof(scratch))
        return true;
    memset(scratch, 0, sizeof(scratch));
    // Any non-zero read result counts as changed; only the first length bytes are compared.
    if (ReadSetting(id, scratch, sizeof(scratch)) != 0)
        return true;
    return memcmp(scratch, value, length) != 0;
}

bool CreateNotificationEvents(NotificationEvents* events) {
    if (events == nullptr)
        return false;
    memset(events, 0, sizeof(*events));
    // Each creation is tried only when the one before succeeded, so a null quitEvent means some
    // step failed. Marker and alive are manual-reset and start unset.
    events->markerEvent = CreateEventW(nullptr, TRUE, FALSE, TA_EVENT_MARKER);
    if (events->markerEvent != nullptr)
        events->aliveEvent = CreateEventW(nullptr, TRUE, FALSE, TA_EVENT_ALIVE);
    if (events->aliveEvent != nullptr)
        events->changedEvent = CreateEventW(nullptr, FALSE, FALSE, TA_EVENT_CHANGED);
    if (events->changedEvent != nullptr)
        events->quitEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (events->quitEvent == nullptr) {
        CloseNotificationEvents(events);
        return false;
    }
    return true;
}

void CloseNotificationEvents(NotificationEvents* events) {
    if (events == nullptr)
        return;
    // Each handle is nulled after closing, so a second call, or the cleanup after a partial
    // create, closes nothing twice.
    HANDLE* order[] = {&events->changedEvent, &events->quitEvent, &events->aliveEvent,
                       &events->markerEvent};
    for (HANDLE* h : order) {
        if (*h != nullptr)
            CloseHandle(*h);
        *h = nullptr;
    }
}

int NotifyAsioRunning(bool running) {
    ULONG value = running ? 1 : 0;
    // Writes a 4-byte DWORD; WriteSetting does not create the key, so a missing key gives -2.
    return WriteSetting(TA_SETTING_STREAMING, &value, sizeof(value));
}

bool SignalSettingsChanged() {
    // Alive is opened only to learn that some process holds it, then closed at once.
    HANDLE alive = OpenEventW(SYNCHRONIZE, FALSE, TA_EVENT_ALIVE);
    if (alive == nullptr)
        return false; // no driver object: it reads the values at its next init
    CloseHandle(alive);
    HANDLE changed = OpenEventW(EVENT_MODIFY_STATE, FALSE, TA_EVENT_CHANGED);
    if (changed == nullptr)
        return false;
    SetEvent(changed);
    CloseHandle(changed);
    return true;
}
