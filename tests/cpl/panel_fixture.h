// The control panel's dialog logic against the simulated machine: a view
// that records what the dialog shows, a fresh logon user per test, raw
// access to the settings key for bad data, the driver's named events, and
// simulated devices.
#pragma once

#include "leak_check.h"

#include "common/settings.h"
#include "cpl/control_panel_dlg.h"
#include "cpl/resource.h"
#include "kslib/settings.h"
#include "sim/panel/recording_view.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

using Control = sim::PanelControl;
using RecordingView = sim::RecordingPanelView;

// A stored value as the registry holds it.
struct Raw {
    DWORD type;
    std::vector<BYTE> bytes;
    bool operator==(const Raw& o) const { return type == o.type && bytes == o.bytes; }
};

inline Raw Dword(ULONG v) {
    return Raw{REG_DWORD, {(BYTE)v, (BYTE)(v >> 8), (BYTE)(v >> 16), (BYTE)(v >> 24)}};
}
inline Raw Bytes(DWORD type, std::vector<BYTE> b) {
    return Raw{type, b};
}
// REG_SZ as the control panel writes an id: no terminator.
inline Raw Text(const std::u16string& s, bool terminated = false) {
    Raw r{REG_SZ, {}};
    for (char16_t c : s) {
        r.bytes.push_back((BYTE)c);
        r.bytes.push_back((BYTE)(c >> 8));
    }
    if (terminated)
        r.bytes.insert(r.bytes.end(), {0, 0});
    return r;
}

class PanelTest : public LeakCheckedTest {
protected:
    void SetUp() override {
        LeakCheckedTest::SetUp();
        static int users = 0;
        plat_user_set_current_user(
            (u"S-1-5-21-9-9-9-" + plat_user_widen(std::to_string(++users).c_str())).c_str());
        plat_user_set_logical_processors(4);
    }
    void TearDown() override {
        dialog.reset();
        view.reset();
        CloseNotificationEvents(&driver);
        if (changedOnly != nullptr)
            CloseHandle(changedOnly);
        devices.clear();
        LeakCheckedTest::TearDown();
    }

    // A device of the supported ids; pid 0x0201 or 0x0202.
    world::Device* Plug(uint16_t pid, const std::u16string& name) {
        world::DeviceOptions o;
        o.pid = pid;
        o.description = name;
        std::string error;
        devices.push_back(world::Device::Plug(o, &error));
        EXPECT_NE(devices.back(), nullptr) << error;
        return devices.back().get();
    }

    // The settings key (with its defaults when it is new) with this value;
    // REG_NONE deletes it.
    void Store(const std::u16string& name, const Raw& value) {
        ASSERT_TRUE(CreateSettingsKey());
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, TA_SETTINGS_KEY, 0, nullptr, 0, KEY_WRITE,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        if (value.type == REG_NONE)
            RegDeleteValueW(key, name.c_str());
        else
            EXPECT_EQ(RegSetValueExW(key, name.c_str(), 0, value.type, value.bytes.data(),
                                     (DWORD)value.bytes.size()),
                      ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // The stored value; type REG_NONE when missing.
    Raw Stored(const std::u16string& name) {
        Raw r{REG_NONE, {}};
        HKEY key;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, TA_SETTINGS_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
            return r;
        DWORD size = 0, type = 0;
        if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
            r.bytes.resize(size);
            RegQueryValueExW(key, name.c_str(), nullptr, &type, r.bytes.data(), &size);
            r.type = type;
        }
        RegCloseKey(key);
        return r;
    }

    // The driver's events as a running driver object holds them (aliveEvent
    // exists), or only a changedEvent (no driver object alive).
    void DriverAlive() { ASSERT_TRUE(CreateNotificationEvents(&driver)); }
    void ChangedEventOnly() { changedOnly = CreateEventW(nullptr, FALSE, FALSE, TA_EVENT_CHANGED); }
    // Whether changedEvent was set since the last look (it is auto-reset).
    bool Signalled() {
        HANDLE h = driver.changedEvent != nullptr ? driver.changedEvent : changedOnly;
        return h != nullptr && WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    }

    void Open() {
        view = std::make_unique<RecordingView>();
        dialog = std::make_unique<CAsioControlPanelDlg>(view.get());
        ASSERT_TRUE(dialog->OnInitDialog());
    }
    // Lets the watch threads see the last writes and handles what they and
    // the device notifications posted, until nothing more arrives.
    int Settle() {
        int total = 0;
        for (int round = 0; round < 20; ++round) {
            Sleep(1);
            int n = dialog->DispatchQueued();
            if (n == 0)
                break;
            total += n;
        }
        return total;
    }
    Control& C(int id) { return view->controls[id]; }
    // Waits up to 100 simulated milliseconds for pred to hold.
    template <class Pred> static bool Eventually(Pred pred) {
        for (int i = 0; i < 100 && !pred(); ++i)
            Sleep(1);
        return pred();
    }

    std::vector<std::unique_ptr<world::Device>> devices;
    std::vector<std::u16string> ids;
    NotificationEvents driver = {};
    HANDLE changedOnly = nullptr;
    std::unique_ptr<RecordingView> view;
    std::unique_ptr<CAsioControlPanelDlg> dialog;
};
