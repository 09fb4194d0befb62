// The Control Panel applet loaded as a Control Panel loads it: each message's
// result and action, and the start of the control panel program from the
// setup key (read from the 64-bit view) with the exact arguments of the call.
#include <windows.h>

#include <cpl.h>
#include <gtest/gtest.h>
#include <plat/user.h>

#include "common/settings.h"

#include <cstring>
#include <string>

namespace {

class Applet : public ::testing::Test {
protected:
    void SetUp() override {
        before = plat_user_counts();
        module = LoadLibraryW(plat_user_widen(TA_APPLET_PATH).c_str());
        ASSERT_NE(module, nullptr);
        entry = (APPLET_PROC)(void*)GetProcAddress(module, "CPlApplet");
        ASSERT_NE(entry, nullptr);
        plat_user_process_starts_clear();
        plat_user_set_wow64(true); // the applet is a 32-bit module
        ClearSetupKey();
    }
    void TearDown() override {
        ClearSetupKey();
        plat_user_set_wow64(false);
        plat_user_fail_process_starts(0);
        FreeLibrary(module);
        EXPECT_EQ(plat_user_counts_diff(before, plat_user_counts()), "");
    }
    static void ClearSetupKey() {
        for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
            HKEY key;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, TA_SETUP_KEY, 0, KEY_ALL_ACCESS | view, &key) ==
                ERROR_SUCCESS) {
                RegDeleteValueW(key, TA_SETUP_CONTROL_PANEL);
                RegCloseKey(key);
            }
        }
    }
    // The setup value in one registry view.
    static void SetPath(REGSAM view, DWORD type, const void* data, DWORD bytes) {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, TA_SETUP_KEY, 0, nullptr, 0, KEY_WRITE | view,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, TA_SETUP_CONTROL_PANEL, 0, type, (const BYTE*)data, bytes),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    static void SetPathText(REGSAM view, const std::u16string& path, DWORD type = REG_SZ) {
        SetPath(view, type, path.c_str(), (DWORD)((path.size() + 1) * sizeof(WCHAR)));
    }
    LONG Send(UINT msg, LPARAM l1 = 0, LPARAM l2 = 0) {
        return entry((HWND)(ULONG_PTR)0x1234, msg, l1, l2);
    }

    PlatUserCounts before;
    HMODULE module = nullptr;
    APPLET_PROC entry = nullptr;
};

struct MessageCase {
    const char* name;
    UINT msg;
    LONG result;
};

class AppletMessage : public Applet, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(AppletMessage, AnswersAndStartsNothing) {
    SetPathText(KEY_WOW64_64KEY, u"C:\\Program Files\\Talvo\\ta_usbaudio_cpl.exe");
    EXPECT_EQ(Send(GetParam().msg, 0, 0), GetParam().result);
    EXPECT_TRUE(plat_user_process_starts().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppletMessage,
    ::testing::Values(MessageCase{"Init", CPL_INIT, 1}, MessageCase{"GetCount", CPL_GETCOUNT, 1},
                      MessageCase{"Select", CPL_SELECT, 0}, MessageCase{"Stop", CPL_STOP, 0},
                      MessageCase{"Exit", CPL_EXIT, 0},
                      MessageCase{"NewInquire", CPL_NEWINQUIRE, 0},
                      MessageCase{"Unknown", 0x4242, 0}),
    [](const ::testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.name); });

TEST_F(Applet, InquireFillsAllFourMembers) {
    CPLINFO info;
    memset(&info, 0xCD, sizeof(info));
    EXPECT_EQ(Send(CPL_INQUIRE, 0, (LPARAM)&info), 0);
    EXPECT_EQ(info.idIcon, 101);
    EXPECT_EQ(info.idName, 102);
    EXPECT_EQ(info.idInfo, 103);
    const LONG_PTR data = info.lData; // a packed member: read by value, not by reference
    EXPECT_EQ(data, 0);
    EXPECT_EQ(Send(CPL_INQUIRE, 0, 0), 0); // no record: nothing written, no crash
}

const std::u16string k127 = u"C:\\" + std::u16string(118, u'p') + u"\\x.exe";
const std::u16string k128 = u"C:\\" + std::u16string(119, u'p') + u"\\x.exe";
const std::u16string k200 = u"C:\\" + std::u16string(191, u'p') + u"\\x.exe";
static_assert(sizeof(WCHAR) == 2, "UTF-16");

struct PathCase {
    const char* name;
    bool present; // the value exists in the 64-bit view
    DWORD type;
    std::u16string path; // stored with its terminator
    bool started;
    std::u16string applicationName; // what CreateProcessW gets
};

class AppletStart : public Applet, public ::testing::WithParamInterface<PathCase> {};

TEST_P(AppletStart, DoubleClickStartsTheProgramFromTheSetupKey) {
    const PathCase& c = GetParam();
    ASSERT_EQ(k127.size(), 127u);
    ASSERT_EQ(k128.size(), 128u);
    ASSERT_EQ(k200.size(), 200u);
    // The 32-bit view holds another path, which must never be taken.
    SetPathText(KEY_WOW64_32KEY, u"C:\\Wrong\\view.exe");
    if (c.present)
        SetPathText(KEY_WOW64_64KEY, c.path, c.type);
    EXPECT_EQ(Send(CPL_DBLCLK, 0, 0), 0);
    std::vector<PlatProcessStart> starts = plat_user_process_starts();
    ASSERT_EQ(starts.size(), c.started ? 1u : 0u);
    if (!c.started)
        return;
    const PlatProcessStart& s = starts[0];
    EXPECT_FALSE(s.applicationNameNull);
    EXPECT_EQ(s.applicationName, c.applicationName);
    EXPECT_TRUE(s.commandLineNull);
    EXPECT_TRUE(s.processAttributesNull);
    EXPECT_TRUE(s.threadAttributesNull);
    EXPECT_EQ(s.inheritHandles, FALSE);
    EXPECT_EQ(s.creationFlags, 0x30u); // CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS
    EXPECT_TRUE(s.environmentNull);
    EXPECT_TRUE(s.currentDirectoryNull);
    ASSERT_FALSE(s.startupInfoNull);
    STARTUPINFOW zeroed;
    memset(&zeroed, 0, sizeof(zeroed));
    zeroed.cb = sizeof(STARTUPINFOW); // 68 in the 32-bit applet
    ASSERT_EQ(s.startupInfo.size(), sizeof(zeroed));
    EXPECT_EQ(memcmp(s.startupInfo.data(), &zeroed, sizeof(zeroed)), 0);
    EXPECT_FALSE(s.processInformationNull);
    // The process and thread handles were closed (TearDown counts them).
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppletStart,
    ::testing::Values(PathCase{"Normal", true, REG_SZ, u"C:\\Talvo\\ta_usbaudio_cpl.exe", true,
                               u"C:\\Talvo\\ta_usbaudio_cpl.exe"},
                      // Passed as the application name, so spaces need no quoting.
                      PathCase{"WithSpaces", true, REG_SZ,
                               u"C:\\Program Files\\Talvo USB\\ta usbaudio cpl.exe", true,
                               u"C:\\Program Files\\Talvo USB\\ta usbaudio cpl.exe"},
                      PathCase{"Missing", false, REG_SZ, u"", false, u""},
                      PathCase{"ExpandString", true, REG_EXPAND_SZ,
                               u"%ProgramFiles%\\Talvo\\cpl.exe", false, u""},
                      PathCase{"Empty", true, REG_SZ, u"", false, u""},
                      // 127 characters and the terminator are the buffer's 256 bytes.
                      PathCase{"Path127", true, REG_SZ, k127, true, k127},
                      // One more does not fit: the read fails, nothing is cut or started.
                      PathCase{"Path128", true, REG_SZ, k128, false, u""},
                      PathCase{"Path200", true, REG_SZ, k200, false, u""}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

TEST_F(Applet, ValueOfAnotherTypeOrShapeStartsNothing) {
    ULONG number = 0x00430043;
    SetPath(KEY_WOW64_64KEY, REG_DWORD, &number, 4);
    EXPECT_EQ(Send(CPL_DBLCLK), 0);
    // 128 characters with no terminator fill the buffer exactly: the text is
    // ended after them, never read past.
    std::u16string full = u"C:\\" + std::u16string(125, u'q');
    SetPath(KEY_WOW64_64KEY, REG_SZ, full.data(), 256);
    EXPECT_EQ(Send(CPL_DBLCLK), 0);
    std::vector<PlatProcessStart> starts = plat_user_process_starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].applicationName, full);
}

TEST_F(Applet, MissingKeyAndFailedStartAreSilent) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, TA_SETUP_KEY, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                      &key) == ERROR_SUCCESS) {
        RegCloseKey(key);
        ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, TA_SETUP_KEY), ERROR_SUCCESS);
    }
    EXPECT_EQ(Send(CPL_DBLCLK), 0);
    EXPECT_TRUE(plat_user_process_starts().empty());
    SetPathText(KEY_WOW64_64KEY, u"C:\\gone.exe");
    plat_user_fail_process_starts(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Send(CPL_DBLCLK), 0);
    EXPECT_EQ(plat_user_process_starts().size(), 1u);
}

} // namespace
