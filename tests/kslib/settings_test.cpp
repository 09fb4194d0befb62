// The settings store over the registry: defaults for a fresh user, each
// value's type, size and bounds, bad data written by hand, and the named
// events between two threads standing for the two programs.
#include "leak_check.h"

#include "kslib/settings.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Exercises ReadSetting, WriteSetting and the notification helpers over the registry, each test
// under a new current-user SID built from userCount, so every test starts with no settings key.
// The first read creates the key with every default, while writes never create it; the results
// tell bad arguments (-1), a missing key (-2) and stored data of the wrong type or size (-4)
// apart. Stored reads values back with the raw registry calls, and world::SetRawValue plants bad
// data, so the tests see the bytes as stored. A watcher thread stands in for the driver and owns
// the named events that the control panel side signals after a write.
int userCount = 0;

class Settings : public LeakCheckedTest {
protected:
    void SetUp() override {
        LeakCheckedTest::SetUp();
        // Every test is a fresh logon user.
        sid = u"S-1-5-21-7-7-7-" + plat_user_widen(std::to_string(++userCount).c_str());
        // ++userCount gives each test its own SID, so the first test runs as S-1-5-21-7-7-7-1, and
        // HKEY_CURRENT_USER follows that user.
        plat_user_set_current_user(sid.c_str());
        // Full path of the settings key under this user's root, which world::SetRawValue takes to
        // plant values.
        keyPath = plat_user_root_path(HKEY_CURRENT_USER) + u"\\" + TA_SETTINGS_KEY;
    }
    // A value as it is stored, read with the raw registry calls.
    bool Stored(const char16_t* name, DWORD* type, std::vector<BYTE>* data) {
        HKEY key;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, TA_SETTINGS_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
            return false;
        DWORD size = 0;
        // The first call, with a null buffer, only learns the size; a missing value ends here with
        // false.
        LSTATUS rc = RegQueryValueExW(key, name, nullptr, type, nullptr, &size);
        if (rc == ERROR_SUCCESS) {
            data->resize(size);
            rc = RegQueryValueExW(key, name, nullptr, type, data->data(), &size);
        }
        RegCloseKey(key);
        return rc == ERROR_SUCCESS;
    }
    std::u16string sid, keyPath;
};

TEST_F(Settings, FirstReadCreatesTheKeyWithEveryDefault) {
    ULONG value = 0;
    // The first read of a fresh user creates the key, fills in the defaults and returns the 2048
    // default.
    ASSERT_EQ(ReadSetting(TA_SETTING_BUFFER_SIZE, &value, 4), 0);
    EXPECT_EQ(value, 2048u);
    struct Default {
        const char16_t* name;
        DWORD type;
        std::vector<BYTE> bytes;
    };
    // selected is 256 zero bytes, buffer_size holds 2048 as a little-endian DWORD, and the three
    // binary flags are single zero bytes.
    const Default defaults[] = {
        {u"selected", REG_SZ, std::vector<BYTE>(256, 0)},
        {u"buffer_size", REG_DWORD, {0x00, 0x08, 0, 0}},
        {u"sampling_rate", REG_DWORD, {0x44, 0xAC, 0, 0}},
        {u"bit_depth", REG_DWORD, {16, 0, 0, 0}},
        {u"format", REG_BINARY, {0}},
        {u"lock", REG_BINARY, {0}},
        {u"notify", REG_BINARY, {0}},
    };
    for (const Default& d : defaults) {
        SCOPED_TRACE(plat_user_narrow(d.name));
        DWORD type = 0;
        std::vector<BYTE> data;
        ASSERT_TRUE(Stored(d.name, &type, &data));
        EXPECT_EQ(type, d.type);
        EXPECT_EQ(data, d.bytes);
    }
    DWORD type;
    std::vector<BYTE> data;
    // streaming is not among the defaults; it appears only once NotifyAsioRunning writes it.
    EXPECT_FALSE(Stored(u"streaming", &type, &data));
    // An existing key is left alone.
    ULONG rate = 96000;
    ASSERT_EQ(WriteSetting(TA_SETTING_SAMPLING_RATE, &rate, 4), 0);
    // CreateSettingsKey also reports success for a key that already exists.
    EXPECT_TRUE(CreateSettingsKey());
    ASSERT_EQ(ReadSetting(TA_SETTING_SAMPLING_RATE, &value, 4), 0);
    EXPECT_EQ(value, 96000u);
}

TEST_F(Settings, EachValueHasItsSizeAndTheBoundsOfTheCalls) {
    struct Case {
        int id;
        ULONG length;
        int result;
    };
    // The length must cover the setting's size: 4 bytes for the DWORDs, 1 for the binary flags and
    // 256 for selected; 3, 128 or 0 bytes, or an id of -1, give -1, while id 5 gives 0.
    const Case cases[] = {
        {TA_SETTING_BUFFER_SIZE, 4, 0},
        {TA_SETTING_BUFFER_SIZE, 3, -1},
        {TA_SETTING_SAMPLING_RATE, 4, 0},
        {TA_SETTING_BIT_DEPTH, 4, 0},
        {TA_SETTING_FORMAT, 1, 0},
        {TA_SETTING_LOCK, 1, 0},
        {TA_SETTING_NOTIFY, 1, 0},
        {TA_SETTING_SELECTED, 128, -1},
        {TA_SETTING_SELECTED, 256, 0},
        {TA_SETTING_STREAMING, 4, -4}, // no value yet
        {5, 4, 0},
        {-1, 4, -1},
        {TA_SETTING_BUFFER_SIZE, 0, -1},
    };
    for (const Case& c : cases) {
        BYTE buffer[300];
        // 300 bytes leave room for every length in the table.
        EXPECT_EQ(ReadSetting(c.id, buffer, c.length), c.result) << c.id << " " << c.length;
    }
    // A null buffer is refused with -1 even at the right length.
    EXPECT_EQ(ReadSetting(TA_SETTING_BUFFER_SIZE, nullptr, 4), -1);
    ULONG one = 1;
    // NotifyAsioRunning writes the streaming value, which the next read returns as 1.
    EXPECT_EQ(NotifyAsioRunning(true), 0);
    ULONG streaming = 0;
    EXPECT_EQ(ReadSetting(TA_SETTING_STREAMING, &streaming, 4), 0);
    EXPECT_EQ(streaming, 1u);
    // Id 5 is no setting: success, nothing written.
    EXPECT_EQ(WriteSetting(5, &one, 4), 0);
    DWORD type;
    std::vector<BYTE> data;
    EXPECT_FALSE(Stored(u"", &type, &data));
    EXPECT_EQ(WriteSetting(TA_SETTING_BUFFER_SIZE, nullptr, 4), -1);
    // The selection is stored without its terminator.
    const char16_t id[] = u"USB\\VID_2E5A&PID_0201&MI_00\\7&1&0&0000";
    ASSERT_EQ(WriteSetting(TA_SETTING_SELECTED, id, (ULONG)(sizeof(id) - 2)), 0);
    WCHAR back[128];
    // Filling with 0xEE means the compare below passes only if ReadSetting wrote a terminator.
    memset(back, 0xEE, sizeof(back));
    ASSERT_EQ(ReadSetting(TA_SETTING_SELECTED, back, sizeof(back)), 0);
    EXPECT_EQ(std::u16string(back), std::u16string(id));
}

TEST_F(Settings, WritesNeverCreateTheKey) {
    ULONG value = 512;
    // -2 reports the missing key, and the check below confirms the write did not create it.
    EXPECT_EQ(WriteSetting(TA_SETTING_BUFFER_SIZE, &value, 4), -2);
    HKEY key;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, TA_SETTINGS_KEY, 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
}

TEST_F(Settings, BadDataWrittenByHandIsNotTaken) {
    ULONG seed = 0;
    ASSERT_EQ(ReadSetting(TA_SETTING_BUFFER_SIZE, &seed, 4), 0); // key with defaults
    std::vector<BYTE> longString(300, 'a');
    std::vector<BYTE> fullString(256, 'b'); // 128 characters, no terminator
    struct Case {
        const char* what;
        int id;
        const char16_t* name;
        DWORD type;
        std::vector<BYTE> stored;
        int result;
    };
    // Each entry plants a value whose type or size does not fit its setting, such as a DWORD where
    // binary is expected, 2 or 8 bytes for a 4-byte DWORD, no bytes at all, or 300 bytes for the
    // 256-byte selection; every case must give -4.
    const Case cases[] = {
        {"lock as a DWORD", TA_SETTING_LOCK, u"lock", REG_DWORD, {1, 0, 0, 0}, -4},
        {"buffer size as binary",
         TA_SETTING_BUFFER_SIZE,
         u"buffer_size",
         REG_BINARY,
         {0, 1, 0, 0},
         -4},
        {"buffer size of two bytes", TA_SETTING_BUFFER_SIZE, u"buffer_size", REG_DWORD, {0, 1}, -4},
        {"buffer size of eight bytes",
         TA_SETTING_BUFFER_SIZE,
         u"buffer_size",
         REG_DWORD,
         {0, 1, 0, 0, 0, 0, 0, 0},
         -4},
        {"empty rate", TA_SETTING_SAMPLING_RATE, u"sampling_rate", REG_DWORD, {}, -4},
        {"selection too long", TA_SETTING_SELECTED, u"selected", REG_SZ, longString, -4},
        {"selection as binary", TA_SETTING_SELECTED, u"selected", REG_BINARY, {'a', 0}, -4},
        {"format of two bytes", TA_SETTING_FORMAT, u"format", REG_BINARY, {1, 2}, -4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        world::SetRawValue(keyPath, c.name, c.type, c.stored.data(), (uint32_t)c.stored.size());
        BYTE buffer[256];
        memset(buffer, 0x5A, sizeof(buffer));
        EXPECT_EQ(ReadSetting(c.id, buffer, sizeof(buffer)), c.result);
        // The caller's value is untouched when the stored one is not taken.
        EXPECT_EQ(std::vector<BYTE>(buffer, buffer + sizeof(buffer)),
                  std::vector<BYTE>(sizeof(buffer), 0x5A));
    }
    // A selection that fills the value is still handed out terminated.
    world::SetRawValue(keyPath, u"selected", REG_SZ, fullString.data(), 256);
    WCHAR selected[128];
    ASSERT_EQ(ReadSetting(TA_SETTING_SELECTED, selected, sizeof(selected)), 0);
    // 256 bytes of b fill all 128 WCHARs, so the last one becomes the terminator and 127
    // characters remain.
    EXPECT_EQ(selected[127], 0);
    // An odd-length string keeps its characters and ends.
    const BYTE odd[] = {'a', 0, 'b', 0, 'c'};
    world::SetRawValue(keyPath, u"selected", REG_SZ, odd, sizeof(odd));
    ASSERT_EQ(ReadSetting(TA_SETTING_SELECTED, selected, sizeof(selected)), 0);
    // The fifth byte has no partner byte, yet it is kept as the character c before the terminator.
    EXPECT_EQ(std::u16string(selected), u"ab" + std::u16string(1, u'c'));
}

// The driver's watcher thread of the handshake: it sets alive, waits for
// changed or quit, and reads the buffer size on each change.
struct Watcher {
    // Created by CreateNotificationEvents on the watcher thread and closed there on quit; the test
    // sets quitEvent through this field.
    NotificationEvents events = {};
    // Incremented with InterlockedIncrement on the watcher thread and read by the test after a
    // Sleep.
    volatile LONG changes = 0;
    ULONG bufferSize = 0;
    // Set only after the alive event is up, so the test knows the named events exist before it
    // opens its own handles.
    HANDLE started = nullptr;
};

DWORD WINAPI WatcherProc(LPVOID context) {
    Watcher* w = (Watcher*)context;
    // Exit code 1 if the events cannot be created, where the test expects 0.
    if (!CreateNotificationEvents(&w->events))
        return 1;
    SetEvent(w->events.aliveEvent);
    SetEvent(w->started);
    for (;;) {
        // quitEvent comes first, so when both events are signalled the wait returns quit and the
        // loop ends.
        HANDLE waits[] = {w->events.quitEvent, w->events.changedEvent};
        DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0)
            break;
        if (r == WAIT_OBJECT_0 + 1) {
            ReadSetting(TA_SETTING_BUFFER_SIZE, &w->bufferSize, 4);
            InterlockedIncrement(&w->changes);
        }
    }
    ResetEvent(w->events.aliveEvent);
    CloseNotificationEvents(&w->events);
    return 0;
}

TEST_F(Settings, NamedEventsCarryAChangeFromTheControlPanelToTheDriver) {
    ULONG size = 0;
    // Creates the settings key, so the WriteSetting below can succeed.
    ASSERT_EQ(ReadSetting(TA_SETTING_BUFFER_SIZE, &size, 4), 0);
    // No driver object: the signal is skipped and nothing blocks.
    EXPECT_FALSE(SignalSettingsChanged());

    Watcher w;
    w.started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, WatcherProc, &w, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(w.started, 1000), WAIT_OBJECT_0);
    // The control panel's side: its own handles to the named events.
    HANDLE marker = CreateEventW(nullptr, TRUE, FALSE, TA_EVENT_MARKER);
    // ERROR_ALREADY_EXISTS shows that the watcher created the marker event and that this handle
    // shares it.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    ULONG newSize = 256;
    ASSERT_EQ(WriteSetting(TA_SETTING_BUFFER_SIZE, &newSize, 4), 0);
    EXPECT_TRUE(SignalSettingsChanged());
    // The 10 ms Sleep lets the watcher wake on changed, read the new size and count the change
    // before the checks.
    Sleep(10);
    EXPECT_EQ(w.changes, 1);
    EXPECT_EQ(w.bufferSize, 256u);
    // SettingDiffers compares against the stored value: 256 matches buffer_size but not
    // sampling_rate.
    EXPECT_FALSE(SettingDiffers(TA_SETTING_BUFFER_SIZE, &newSize, 4));
    EXPECT_TRUE(SettingDiffers(TA_SETTING_SAMPLING_RATE, &newSize, 4));

    SetEvent(w.events.quitEvent);
    // Setting quit ends the loop, and the thread closes its events and exits with 0.
    EXPECT_EQ(WaitForSingleObject(thread, 1000), WAIT_OBJECT_0);
    DWORD code = 99;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(thread);
    CloseHandle(w.started);
    // The driver's handles are gone; the marker lives on with the control panel.
    EXPECT_FALSE(SignalSettingsChanged());
    HANDLE again = OpenEventW(SYNCHRONIZE, FALSE, TA_EVENT_MARKER);
    EXPECT_NE(again, nullptr);
    CloseHandle(again);
    CloseHandle(marker);
    // Closing the last handle to the marker removes the name, so a further open fails with
    // ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, TA_EVENT_MARKER), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(Settings, RegistryChangeNotificationSeesAWrite) {
    ULONG size = 0;
    // Creates the key with its defaults, so it can be opened for notification.
    ASSERT_EQ(ReadSetting(TA_SETTING_BUFFER_SIZE, &size, 4), 0);
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, TA_SETTINGS_KEY, 0, KEY_NOTIFY | KEY_READ, &key),
              ERROR_SUCCESS);
    HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Watches the key and its subtree for value writes and signals changed, an auto-reset event,
    // on the first one.
    ASSERT_EQ(RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE),
              ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(changed, 0), (DWORD)WAIT_TIMEOUT);
    ULONG rate = 48000;
    ASSERT_EQ(WriteSetting(TA_SETTING_SAMPLING_RATE, &rate, 4), 0);
    EXPECT_EQ(WaitForSingleObject(changed, 0), WAIT_OBJECT_0);
    // One notification per registration.
    ASSERT_EQ(WriteSetting(TA_SETTING_SAMPLING_RATE, &rate, 4), 0);
    EXPECT_EQ(WaitForSingleObject(changed, 0), (DWORD)WAIT_TIMEOUT);
    // Closing the key ends a pending one by signalling it.
    ASSERT_EQ(RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(WaitForSingleObject(changed, 0), WAIT_OBJECT_0);
    CloseHandle(changed);
}

} // namespace
