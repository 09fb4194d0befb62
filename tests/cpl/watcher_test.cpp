// The two sources of the dialog's refresh: the watch threads on the settings
// key (one more than the machine's logical processors, each posting WM_APP
// for every change) and the device notifications of the audio category; and
// the settings flow end to end with a stand-in for a running driver object.
#include "panel_fixture.h"

#include <dbt.h>
#include <gtest/gtest.h>

#include <atomic>

namespace {

const std::u16string kFirst = u"Talvo DAC One", kSecond = u"Talvo DAC Two";

struct ThreadCase {
    const char* name;
    int processors; // reported; -1: the report fails
    bool hidden;    // the report's entry point is missing
    size_t threads;
    const char* line; // in the debugger output
};

class WatchThreads : public PanelTest, public ::testing::WithParamInterface<ThreadCase> {
protected:
    void TearDown() override {
        PanelTest::TearDown();
        plat_user_hide_processor_report(false);
        plat_user_set_logical_processors(4);
    }
};

TEST_P(WatchThreads, EachPostsOneRefreshPerChange) {
    const ThreadCase& c = GetParam();
    plat_user_set_logical_processors(c.processors);
    plat_user_hide_processor_report(c.hidden);
    Plug(0x0201, kFirst);
    plat_user_debug_clear();
    Open();
    EXPECT_NE(plat_user_debug_output().find(c.line), std::string::npos) << plat_user_debug_output();
    EXPECT_EQ(dialog->watcher.threads.size(), c.threads);
    Sleep(1); // the threads arm their notifications
    MSG msg;
    while (PeekMessageW(&msg, view->window, 0, 0, PM_REMOVE)) {
    }
    ULONG size = 1024;
    ASSERT_EQ(WriteSetting(TA_SETTING_BUFFER_SIZE, &size, 4), 0);
    Sleep(1);
    EXPECT_EQ(plat_user_queued_messages(view->window, WM_APP), c.threads);
    EXPECT_EQ(plat_user_queued_messages(view->window, 0), c.threads);
    // Every one of them refreshes to the same state.
    EXPECT_EQ(dialog->DispatchQueued(), (int)c.threads);
    EXPECT_EQ(C(IDC_BUFFER_SLIDER).position, 32);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WatchThreads,
    ::testing::Values(
        ThreadCase{"FourProcessors", 4, false, 5, "Number of logical processors: 4\n"},
        ThreadCase{"ThirtyTwoProcessors", 32, false, 17, "Number of processor cores: 16\n"},
        ThreadCase{"OneProcessor", 1, false, 2, "Number of processor L1/L2/L3 caches: 1/1/1\n"},
        ThreadCase{"ReportFails", -1, false, 2, "\nError 1\n"},
        ThreadCase{"ReportMissing", 4, true, 2,
                   "\nGetLogicalProcessorInformation is not supported.\n"}),
    [](const ::testing::TestParamInfo<ThreadCase>& info) { return std::string(info.param.name); });

TEST_F(PanelTest, ChangeBelowTheSettingsKeyRefreshesToo) {
    Open();
    Sleep(1);
    dialog->DispatchQueued();
    HKEY sub;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, TA_SETTINGS_KEY WSTR("\\extra"), 0, nullptr, 0,
                              KEY_WRITE, nullptr, &sub, nullptr),
              ERROR_SUCCESS);
    Sleep(1);
    EXPECT_EQ(plat_user_queued_messages(view->window, WM_APP), 5u);
    dialog->DispatchQueued();
    ULONG one = 1;
    ASSERT_EQ(RegSetValueExW(sub, u"x", 0, REG_DWORD, (const BYTE*)&one, 4), ERROR_SUCCESS);
    Sleep(1);
    EXPECT_EQ(plat_user_queued_messages(view->window, WM_APP), 5u);
    RegCloseKey(sub);
    dialog->DispatchQueued();
    ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, TA_SETTINGS_KEY WSTR("\\extra")), ERROR_SUCCESS);
}

// With no device the refresh writes an empty "selected"; were it written at
// every refresh, each write would bring five more refreshes, for ever.
TEST_F(PanelTest, RefreshWithNoDeviceComesToRest) {
    Store(u"selected", Text(u"USB\\VID_2E5A&PID_0201&MI_00\\gone"));
    Open();
    Sleep(1);
    PostMessageW(view->window, WM_APP, 0, 0);
    EXPECT_LE(Settle(), 1 + 5); // its own refresh, and the five its one write brings
    EXPECT_EQ(Settle(), 0);
    EXPECT_EQ(Stored(u"selected"), Bytes(REG_SZ, {0, 0}));
}

TEST_F(PanelTest, WatchThreadsEndWithTheDialogAndPostNothingAfter) {
    Open();
    Sleep(1);
    EXPECT_EQ(plat_user_counts().threadsRunning, 5u);
    dialog->OnDestroy();
    EXPECT_TRUE(dialog->watcher.threads.empty());
    // Each thread's handle is set as it ends; its last instructions follow.
    EXPECT_TRUE(Eventually([] { return plat_user_counts().threadsRunning == 0; }));
    dialog->DispatchQueued();
    ULONG size = 128;
    WriteSetting(TA_SETTING_BUFFER_SIZE, &size, 4);
    Sleep(1);
    EXPECT_EQ(plat_user_queued_messages(view->window, 0), 0u);
}

// ---- device notifications -------------------------------------------------------------

TEST_F(PanelTest, PluggedAndUnpluggedDevicesShowAtTheNextRefresh) {
    ids = {Plug(0x0201, kFirst)->InstanceId()};
    Store(u"selected", Text(ids[0]));
    Open();
    Settle();
    world::Device* second = Plug(0x0202, kSecond);
    // The arrival comes as WM_DEVICECHANGE with the interface's record.
    MSG msg;
    bool arrival = false;
    while (PeekMessageW(&msg, view->window, WM_DEVICECHANGE, WM_DEVICECHANGE, PM_REMOVE)) {
        const DEV_BROADCAST_DEVICEINTERFACE_W* b =
            (const DEV_BROADCAST_DEVICEINTERFACE_W*)msg.lParam;
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->dbcc_devicetype, (DWORD)DBT_DEVTYP_DEVICEINTERFACE);
        arrival = arrival || msg.wParam == DBT_DEVICEARRIVAL;
        LRESULT result = 0;
        EXPECT_TRUE(dialog->OnMessage(msg.message, msg.wParam, msg.lParam, &result));
        EXPECT_EQ(result, TRUE);
    }
    EXPECT_TRUE(arrival);
    EXPECT_EQ(plat_user_queued_messages(view->window, WM_APP), 1u);
    Settle();
    EXPECT_EQ(C(IDC_DEVICE_LIST).items, (std::vector<std::u16string>{kFirst, kSecond}));
    EXPECT_EQ(dialog->activeIndex, 0);

    // The user picks the new device, which is then unplugged: the first is
    // selected and written again.
    view->Select(IDC_DEVICE_LIST, 1);
    dialog->OnDeviceListSelChange();
    Settle();
    EXPECT_EQ(Stored(u"selected"), Text(second->InstanceId()));
    second->Unplug();
    Settle();
    EXPECT_EQ(C(IDC_DEVICE_LIST).items, (std::vector<std::u16string>{kFirst}));
    EXPECT_EQ(dialog->activeIndex, 0);
    EXPECT_EQ(Stored(u"selected"), Text(ids[0]));

    // The last device gone: an empty list and an empty selection.
    devices[0]->Unplug();
    Settle();
    EXPECT_TRUE(C(IDC_DEVICE_LIST).items.empty());
    EXPECT_EQ(Stored(u"selected"), Bytes(REG_SZ, {0, 0}));
}

struct DeviceEventCase {
    const char* name;
    WPARAM event;
    bool refresh;
};

class DeviceEvent : public PanelTest, public ::testing::WithParamInterface<DeviceEventCase> {};

TEST_P(DeviceEvent, OnlyArrivalAndRemovalRefresh) {
    Open();
    Settle();
    EXPECT_EQ(dialog->OnDeviceChange(GetParam().event, 0), TRUE);
    EXPECT_EQ(plat_user_queued_messages(view->window, WM_APP), GetParam().refresh ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceEvent,
    ::testing::Values(DeviceEventCase{"Arrival", DBT_DEVICEARRIVAL, true},
                      DeviceEventCase{"RemoveComplete", DBT_DEVICEREMOVECOMPLETE, true},
                      DeviceEventCase{"QueryRemove", DBT_DEVICEQUERYREMOVE, false},
                      DeviceEventCase{"RemovePending", DBT_DEVICEREMOVEPENDING, false},
                      DeviceEventCase{"NodesChanged", DBT_DEVNODES_CHANGED, false}),
    [](const ::testing::TestParamInfo<DeviceEventCase>& info) {
        return std::string(info.param.name);
    });

// ---- end to end with a running driver object --------------------------------------------

// Stands for the ASIO driver object's settings watcher over the same store
// and events: sets aliveEvent, and for every changedEvent either asks the
// host for a reset (buffers exist) or takes the buffer size over.
struct DriverStandIn {
    NotificationEvents* events;
    std::atomic<bool> buffers{false};
    std::atomic<int> resets{0};
    std::atomic<ULONG> bufferSize{0};
    HANDLE thread = nullptr;

    static DWORD WINAPI Run(LPVOID p) {
        DriverStandIn* self = (DriverStandIn*)p;
        SetEvent(self->events->aliveEvent);
        for (;;) {
            HANDLE objects[2] = {self->events->quitEvent, self->events->changedEvent};
            DWORD w = WaitForMultipleObjects(2, objects, FALSE, INFINITE);
            if (w == WAIT_OBJECT_0)
                break;
            if (self->buffers) {
                self->resets++;
                continue;
            }
            ULONG size = 0;
            if (ReadSetting(TA_SETTING_BUFFER_SIZE, &size, 4) == 0)
                self->bufferSize = size;
        }
        ResetEvent(self->events->aliveEvent);
        return 0;
    }
};

TEST_F(PanelTest, SettingsFlowEndToEnd) {
    ids = {Plug(0x0201, kFirst)->InstanceId(), Plug(0x0202, kSecond)->InstanceId()};
    DriverAlive();
    DriverStandIn driverObject;
    driverObject.events = &driver;
    driverObject.thread = CreateThread(nullptr, 0, DriverStandIn::Run, &driverObject, 0, nullptr);
    Open();
    Settle();

    // A new buffer size reaches an idle driver object.
    view->SetPosition(IDC_BUFFER_SLIDER, 8);
    dialog->OnHScroll(4, 8);
    EXPECT_TRUE(Eventually([&] { return driverObject.bufferSize == 256; }));
    // With buffers, the host is asked to reset instead.
    driverObject.buffers = true;
    dialog->OnHScroll(0, 0); // TB_LINEUP at position 8
    EXPECT_TRUE(Eventually([&] { return driverObject.resets == 1; }));
    Settle();

    // The driver streams: the user browses, the selection stays.
    ASSERT_EQ(NotifyAsioRunning(true), 0);
    Settle();
    view->Select(IDC_DEVICE_LIST, 1);
    dialog->OnDeviceListSelChange();
    EXPECT_EQ(Settle(), 0); // browsing writes nothing
    // The driver's next write refreshes the dialog: the cursor stays where
    // the user browsed, and the trackbar is off while it is not on the
    // active device.
    ULONG rate = 48000;
    ASSERT_EQ(WriteSetting(TA_SETTING_SAMPLING_RATE, &rate, 4), 0);
    EXPECT_GT(Settle(), 0);
    EXPECT_EQ(C(IDC_RATE_COMBO).selection, 2);
    EXPECT_EQ(dialog->listIndex, 1);
    EXPECT_EQ(dialog->activeIndex, 0);
    EXPECT_EQ(C(IDC_SETTING_GROUP).text, kSecond);
    EXPECT_FALSE(C(IDC_BUFFER_SLIDER).enabled);
    EXPECT_EQ(Stored(u"selected"), Text(ids[0]));
    // Stopped: a choice takes effect again.
    ASSERT_EQ(NotifyAsioRunning(false), 0);
    Settle();
    view->Select(IDC_DEVICE_LIST, 1);
    dialog->OnDeviceListSelChange();
    EXPECT_EQ(Stored(u"selected"), Text(ids[1]));

    SetEvent(driver.quitEvent);
    WaitForSingleObject(driverObject.thread, INFINITE);
    CloseHandle(driverObject.thread);
}

} // namespace
