// The refresh after every change of the settings key or of the audio
// devices: a table of what was stored or done before it, and what the
// dialog then shows, writes and signals; bad data in the key on the way.
#include "panel_fixture.h"

#include <gtest/gtest.h>

namespace {

const std::u16string kFirst = u"Talvo DAC One", kSecond = u"Talvo DAC Two";

struct RefreshCase {
    const char* name;
    bool streaming;
    LONG cursorBefore; // the user moved the list cursor here first (-1: not moved)
    std::vector<std::pair<std::u16string, Raw>> change; // written by someone else, then WM_APP
    bool deleteKey;
    // Shown afterwards.
    LONG active, cursor;
    bool sliderEnabled;
    int position;
    LONG rate;
    // Stored afterwards: "selected" as a device index (-1: unchanged), the rate.
    int selectedAfter;
    ULONG rateAfter;
    bool signalled;
};

class Refresh : public PanelTest, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(Refresh, FollowsTheKey) {
    const RefreshCase& c = GetParam();
    ids = {Plug(0x0201, kFirst)->InstanceId(), Plug(0x0202, kSecond)->InstanceId()};
    Store(u"selected", Text(ids[0]));
    Store(u"buffer_size", Dword(512));
    Store(u"streaming", Dword(c.streaming ? 1 : 0));
    DriverAlive();
    Open();
    if (c.cursorBefore >= 0) {
        view->Select(IDC_DEVICE_LIST, c.cursorBefore);
        dialog->OnDeviceListSelChange();
    }
    Signalled(); // what the set-up signalled does not count
    if (c.deleteKey) {
        HKEY key;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, TA_SETTINGS_KEY, 0, KEY_ALL_ACCESS, &key),
                  ERROR_SUCCESS);
        for (const SettingsSchemaEntry* e = SettingsSchema;
             e < SettingsSchema + SettingsSchemaCount; ++e)
            RegDeleteValueW(key, e->name);
        RegCloseKey(key);
        ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, TA_SETTINGS_KEY), ERROR_SUCCESS);
    }
    for (const auto& [name, value] : c.change)
        Store(name, value);
    Raw selectedBefore = Stored(u"selected");
    EXPECT_EQ(dialog->OnRefresh(), 0);

    EXPECT_EQ(C(IDC_DEVICE_LIST).items, (std::vector<std::u16string>{kFirst, kSecond}));
    EXPECT_EQ(dialog->activeIndex, c.active);
    EXPECT_EQ(dialog->listIndex, c.cursor);
    EXPECT_EQ(C(IDC_DEVICE_LIST).selection, c.cursor);
    EXPECT_EQ(C(IDC_SETTING_GROUP).text, c.cursor == 0 ? kFirst : kSecond);
    EXPECT_EQ(C(IDC_BUFFER_SLIDER).enabled, c.sliderEnabled);
    EXPECT_EQ(C(IDC_BUFFER_SLIDER).position, c.position);
    EXPECT_EQ(C(IDC_RATE_COMBO).selection, c.rate);
    if (c.selectedAfter >= 0) {
        EXPECT_EQ(Stored(u"selected"), Text(ids[c.selectedAfter]));
    } else {
        EXPECT_EQ(Stored(u"selected"), selectedBefore);
    }
    EXPECT_EQ(Stored(u"sampling_rate"), Dword(c.rateAfter));
    EXPECT_EQ(Signalled(), c.signalled);
}

// The label is not updated by the buffer-size step of the refresh, only by
// a rate change; the rate step compares with the last rate read or written.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, Refresh,
    ::testing::Values(
        RefreshCase{"NothingChanged", false, -1, {}, false, 0, 0, true, 16, 1, -1, 44100, false},
        RefreshCase{"DriverWritesDsdRate", false, -1, {{u"sampling_rate", Dword(2822400)}}, false, 0, 0, true, 16, 9, -1, 2822400, true},
        RefreshCase{"RateNotInTheTable", false, -1, {{u"sampling_rate", Dword(12345)}}, false, 0, 0, true, 16, 0, -1, 32000, true},
        RefreshCase{"RateZero", false, -1, {{u"sampling_rate", Dword(0)}}, false, 0, 0, true, 16, 0, -1, 32000, true},
        RefreshCase{"RateTooLongIsUnreadable", false, -1, {{u"sampling_rate", Bytes(REG_BINARY, {0, 0x77, 1, 0, 0, 0, 0, 0})}}, false, 0, 0, true, 16, 0, -1, 32000, true},
        RefreshCase{"SelectedChangedElsewhere", false, -1, {{u"selected", Text(u"")}}, false, 0, 0, true, 16, 1, 0, 44100, false},
        RefreshCase{"SelectedUnknownWhileIdle", false, -1, {{u"selected", Text(u"USB\\VID_0000&PID_0000\\9")}}, false, 0, 0, true, 16, 1, 0, 44100, false},
        RefreshCase{"SelectedUnknownWhileStreaming", true, -1, {{u"selected", Text(u"USB\\VID_0000&PID_0000\\9")}}, false, 0, 0, true, 16, 1, 0, 44100, true},
        RefreshCase{"SelectedOver200Characters", false, -1, {{u"selected", Text(std::u16string(201, u'Q'))}}, false, 0, 0, true, 16, 1, 0, 44100, false},
        RefreshCase{"SelectedAsDword", false, -1, {{u"selected", Dword(7)}}, false, 0, 0, true, 16, 1, 0, 44100, false},
        RefreshCase{"StreamingKeepsTheBrowsingCursor", true, 1, {}, false, 0, 1, false, 16, 1, -1, 44100, false},
        RefreshCase{"StreamingCursorOnTheActiveDevice", true, 0, {}, false, 0, 0, true, 16, 1, -1, 44100, false},
        RefreshCase{"IdleUserChoiceStands", false, 1, {}, false, 1, 1, true, 16, 1, 1, 44100, false},
        RefreshCase{"BufferChanged", false, -1, {{u"buffer_size", Dword(1000)}}, false, 0, 0, true, 31, 1, -1, 44100, false},
        RefreshCase{"BufferAboveTheRange", false, -1, {{u"buffer_size", Dword(100000)}}, false, 0, 0, true, 120, 1, -1, 44100, false},
        RefreshCase{"BufferTooLongIsUnreadable", false, -1, {{u"buffer_size", Bytes(REG_BINARY, {1, 2, 3, 4, 5})}}, false, 0, 0, true, 2, 1, -1, 44100, false},
        // The key gone: the refresh's first read creates it with the defaults.
        RefreshCase{"KeyDeleted", false, -1, {}, true, 0, 0, true, 64, 1, 0, 44100, false}),
    [](const ::testing::TestParamInfo<RefreshCase>& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(PanelTest, RefreshWithTheStreamingDeviceGoneSelectsTheFirstAndSignals) {
    std::vector<std::u16string> ids = {Plug(0x0201, kFirst)->InstanceId()};
    world::Device* second = Plug(0x0202, kSecond);
    Store(u"selected", Text(second->InstanceId()));
    Store(u"streaming", Dword(1));
    DriverAlive();
    Open();
    ASSERT_EQ(dialog->activeIndex, 1);
    second->Unplug();
    Settle();
    EXPECT_EQ(C(IDC_DEVICE_LIST).items, (std::vector<std::u16string>{kFirst}));
    EXPECT_EQ(dialog->activeIndex, 0);
    EXPECT_EQ(dialog->listIndex, 0);
    EXPECT_EQ(Stored(u"selected"), Text(ids[0]));
    EXPECT_TRUE(Signalled());
}

} // namespace
