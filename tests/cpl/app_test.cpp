// The program's start: common controls, the trace provider while the
// program runs (enable and disable requests, the error-level point of a
// second instance only with a logger), COM, and the single-instance rule by
// window title.
#include "panel_fixture.h"

#include "cpl/app.h"
#include "cpl/cpltrace.h"

#include <commctrl.h>
#include <objbase.h>

#include <gtest/gtest.h>

namespace {

struct StartRun {
    int dialogs = 0;
    // Seen while the dialog ran.
    UCHAR level = 0xFF;
    ULONG flags = 0xFFFFFFFF;
    UCHAR levelAfterDisable = 0xFF;
    ULONG otherRequest = 0;
    bool windowFound = false;
    bool enable = false;
};

void RunDialog(void* context) {
    StartRun* run = (StartRun*)context;
    run->dialogs++;
    // The dialog's window carries the title while it runs.
    RecordingView view;
    CAsioControlPanelDlg dialog(&view);
    dialog.OnInitDialog();
    run->windowFound = FindWindowW(nullptr, u"Talvo USB Audio Driver") == view.window;
    if (run->enable) {
        plat_user_trace_control(&CplTraceControlGuid, true, TRACE_LEVEL_INFORMATION, 0x7);
        run->level = CplTraceLevel();
        run->flags = CplTraceFlags();
        plat_user_trace_control(&CplTraceControlGuid, false, 0, 0);
        run->levelAfterDisable = CplTraceLevel();
        ULONG size = 0;
        run->otherRequest = CplTraceControl(WMI_GET_ALL_DATA, nullptr, &size, nullptr);
    }
}

class Start : public PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        plat_user_common_controls_clear();
        plat_user_trace_messages_clear();
    }
    void TearDown() override {
        plat_user_trace_control(&CplTraceControlGuid, false, 0, 0); // the session ends
        PanelTest::TearDown();
    }
};

TEST_F(Start, RunsTheDialogWithEverythingSetUpAndTornDown) {
    StartRun run;
    run.enable = true;
    CAsioControlPanelApp app(RunDialog, &run);
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(run.dialogs, 1);
    EXPECT_TRUE(run.windowFound);
    EXPECT_EQ(plat_user_common_controls(), (DWORD)ICC_WIN95_CLASSES);
    // The enable request stored the session's level and flags; the disable
    // request zeros; other requests are refused.
    EXPECT_EQ(run.level, TRACE_LEVEL_INFORMATION);
    EXPECT_EQ(run.flags, 0x7u);
    EXPECT_EQ(run.levelAfterDisable, 0);
    EXPECT_EQ(run.otherRequest, (ULONG)ERROR_INVALID_PARAMETER);
    // Unregistered at the end: a session enabling the provider reaches nobody.
    plat_user_trace_control(&CplTraceControlGuid, true, TRACE_LEVEL_VERBOSE, 1);
    EXPECT_EQ(CplTraceLevel(), 0);
    // COM was initialised for the multithreaded apartment and undone: this
    // thread can take the other model now.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CoUninitialize();
    EXPECT_EQ(FindWindowW(nullptr, u"Talvo USB Audio Driver"), nullptr);
}

struct SecondCase {
    const char* name;
    bool logger; // a trace session enables the provider at error level
};

class SecondInstance : public Start, public ::testing::WithParamInterface<SecondCase> {};

// Any top-level window with the title counts as the running instance.
TEST_P(SecondInstance, ActivatesTheRunningWindowAndShowsNothing) {
    HWND running = plat_user_create_window(u"Talvo USB Audio Driver");
    StartRun run;
    // A session already running enables the provider as it registers.
    if (GetParam().logger)
        plat_user_trace_control(&CplTraceControlGuid, true, TRACE_LEVEL_ERROR, 0);
    CAsioControlPanelApp app(RunDialog, &run);
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(run.dialogs, 0);
    EXPECT_EQ(plat_user_window_show_command(running), SW_SHOWNORMAL);
    EXPECT_EQ(plat_user_foreground_window(), running);
    std::vector<std::string> messages = plat_user_trace_messages();
    if (GetParam().logger) {
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], "{1BD6AE97-0FA4-4961-B3CE-C7726572715A} 10");
    } else {
        EXPECT_TRUE(messages.empty());
    }
    DestroyWindow(running);
}

INSTANTIATE_TEST_SUITE_P(Cases, SecondInstance,
                         ::testing::Values(SecondCase{"NoLogger", false},
                                           SecondCase{"ErrorLevelLogger", true}),
                         [](const ::testing::TestParamInfo<SecondCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(Start, ComFailureEndsWithoutADialog) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    StartRun run;
    CAsioControlPanelApp app(RunDialog, &run);
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(run.dialogs, 0);
    CoUninitialize();
}

} // namespace
