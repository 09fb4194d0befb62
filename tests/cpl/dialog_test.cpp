// The dialog's logic through a recording view: initialisation over every
// kind of stored settings, the trackbar's clamping and stepping, the device
// list while the driver streams or not, the combos, and when the driver's
// changedEvent is set (only when its aliveEvent exists).
#include "panel_fixture.h"

#include <gtest/gtest.h>

namespace {

const std::u16string kFirst = u"Talvo DAC One", kSecond = u"Talvo DAC Two";

// ---- initialisation -------------------------------------------------------------------

struct InitCase {
    const char* name;
    int devices;                                        // 0, 1 or 2 plugged
    std::vector<std::pair<std::u16string, Raw>> before; // stored before the dialog opens
    int selectedBefore; // >= 0: "selected" = that device's id before opening
    // What is shown.
    LONG active, cursor;     // activeIndex and the list cursor
    LONG rate, depth;        // combo selections
    int position;            // trackbar
    const char16_t* samples; // label 1005
    // What is stored afterwards (REG_NONE: missing); "selected" as a device index
    // (-1: as before).
    int selectedAfter;
    std::vector<std::pair<std::u16string, Raw>> after;
};

class Init : public PanelTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(Init, ShowsAndCorrectsTheStoredSettings) {
    const InitCase& c = GetParam();
    std::vector<std::u16string> ids;
    if (c.devices >= 1)
        ids.push_back(Plug(0x0201, kFirst)->InstanceId());
    if (c.devices >= 2)
        ids.push_back(Plug(0x0202, kSecond)->InstanceId());
    for (const auto& [name, value] : c.before)
        Store(name, value);
    if (c.selectedBefore >= 0)
        Store(u"selected", Text(ids[c.selectedBefore]));
    Raw selectedBefore = Stored(u"selected");
    DriverAlive();
    Open();

    EXPECT_EQ(view->controls[0].text, u"Talvo USB Audio Driver");
    EXPECT_EQ(C(IDC_DEVICE_LIST).items.size(), (size_t)c.devices);
    EXPECT_EQ(dialog->activeIndex, c.active);
    EXPECT_EQ(dialog->listIndex, c.cursor);
    EXPECT_EQ(C(IDC_DEVICE_LIST).selection, c.cursor);
    if (c.cursor >= 0) {
        EXPECT_EQ(C(IDC_SETTING_GROUP).text, c.cursor == 0 ? kFirst : kSecond);
    }
    EXPECT_EQ(C(IDC_RATE_COMBO).items.size(), 11u);
    EXPECT_EQ(C(IDC_RATE_COMBO).selection, c.rate);
    EXPECT_EQ(C(IDC_DEPTH_COMBO).items.size(), 3u);
    EXPECT_EQ(C(IDC_DEPTH_COMBO).selection, c.depth);
    EXPECT_FALSE(C(IDC_RATE_COMBO).enabled);
    EXPECT_FALSE(C(IDC_DEPTH_COMBO).enabled);
    EXPECT_EQ(C(IDC_BUFFER_SLIDER).minimum, 2);
    EXPECT_EQ(C(IDC_BUFFER_SLIDER).maximum, 120);
    EXPECT_EQ(C(IDC_BUFFER_SLIDER).position, c.position);
    EXPECT_EQ(C(IDC_BUFFER_SAMPLES).text, c.samples);
    EXPECT_EQ(C(IDC_PRODUCT_TEXT).text,
              u"Talvo ASIO Device\r\nVersion 2.0.3.0  built 11/06/2017\r\n"
              u"ASIO Driver Technology by Steinberg Media Technologies\r\n");

    if (c.selectedAfter >= 0) {
        EXPECT_EQ(Stored(u"selected"), Text(ids[c.selectedAfter]));
    } else {
        EXPECT_EQ(Stored(u"selected"), selectedBefore);
    }
    for (const auto& [name, value] : c.after) {
        SCOPED_TRACE(plat_user_narrow(name.c_str()));
        EXPECT_EQ(Stored(name), value);
    }
    // Initialisation corrects but never signals.
    EXPECT_FALSE(Signalled());
}

const Raw kMissing{REG_NONE, {}};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, Init,
    ::testing::Values(
        // A first start: the key is created with its defaults; 16 bits is not
        // in the depth table, 44100 is.
        InitCase{"FirstStart", 1, {}, -1, 0, 0, 1, 0, 64, u"2048 Samples", 0, {{u"buffer_size", Dword(2048)}, {u"sampling_rate", Dword(44100)}, {u"bit_depth", Dword(24)}, {u"format", Bytes(REG_BINARY, {0})}, {u"streaming", kMissing}}},
        InitCase{"StoredSecondDevice", 2, {}, 1, 1, 1, 1, 0, 64, u"2048 Samples", 1, {}},
        InitCase{"StoredDeviceGoneSelectsTheFirst", 2, {{u"selected", Text(u"USB\\VID_0000&PID_0000\\1")}}, -1, 0, 0, 1, 0, 64, u"2048 Samples", 0, {}},
        InitCase{"StoredDeviceGoneWhileStreamingSelectsNothing", 2, {{u"selected", Text(u"USB\\VID_0000&PID_0000\\1")}, {u"streaming", Dword(1)}}, -1, -1, -1, 1, 0, 64, u"2048 Samples", -1, {}},
        InitCase{"NoDeviceWritesNoSelection", 0, {{u"sampling_rate", Dword(44100)}}, -1, -1, -1, 1, 0, 64, u"2048 Samples", -1, {{u"selected", Bytes(REG_SZ, std::vector<BYTE>(256, 0))}}},
        // An instance id of 250 characters does not fit "selected"'s 256 bytes:
        // unreadable, so the first device is taken and written.
        InitCase{"InstanceIdOver200Characters", 1, {{u"selected", Text(std::u16string(250, u'X'), true)}}, -1, 0, 0, 1, 0, 64, u"2048 Samples", 0, {}},
        // The id stored as another type is not taken either.
        InitCase{"SelectedAsBinary", 2, {{u"selected", Bytes(REG_BINARY, {'U', 0})}}, -1, 0, 0, 1, 0, 64, u"2048 Samples", 0, {}},
        // Buffer sizes: shown clamped and rounded down to a step, never rewritten.
        InitCase{"Buffer100", 1, {{u"buffer_size", Dword(100)}}, -1, 0, 0, 1, 0, 3, u"96 Samples", 0, {{u"buffer_size", Dword(100)}}},
        InitCase{"Buffer10", 1, {{u"buffer_size", Dword(10)}}, -1, 0, 0, 1, 0, 2, u"64 Samples", 0, {{u"buffer_size", Dword(10)}}},
        InitCase{"Buffer5000", 1, {{u"buffer_size", Dword(5000)}}, -1, 0, 0, 1, 0, 120, u"3840 Samples", 0, {{u"buffer_size", Dword(5000)}}},
        InitCase{"BufferHuge", 1, {{u"buffer_size", Dword(0xFFFFFFFF)}}, -1, 0, 0, 1, 0, 120, u"3840 Samples", 0, {}},
        // Read directly, type not compared: 8 bytes do not fit and count as 0;
        // 2 bytes are a small number.
        InitCase{"BufferTooLong", 1, {{u"buffer_size", Bytes(REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8})}}, -1, 0, 0, 1, 0, 2, u"64 Samples", 0, {}},
        InitCase{"BufferAsText", 1, {{u"buffer_size", Bytes(REG_SZ, {0x00, 0x04, 0, 0})}}, -1, 0, 0, 1, 0, 32, u"1024 Samples", 0, {}},
        InitCase{"BufferMissing", 1, {{u"buffer_size", kMissing}}, -1, 0, 0, 1, 0, 2, u"64 Samples", 0, {}},
        // Rates: one of the table is shown; anything else shows 32000 and writes it.
        InitCase{"Rate96000", 1, {{u"sampling_rate", Dword(96000)}}, -1, 0, 0, 4, 0, 64, u"2048 Samples", 0, {{u"sampling_rate", Dword(96000)}}},
        InitCase{"RateDsd128", 1, {{u"sampling_rate", Dword(5644800)}}, -1, 0, 0, 10, 0, 64, u"2048 Samples", 0, {}},
        InitCase{"RateUnknown", 1, {{u"sampling_rate", Dword(12345)}}, -1, 0, 0, 0, 0, 64, u"2048 Samples", 0, {{u"sampling_rate", Dword(32000)}}},
        InitCase{"RateZero", 1, {{u"sampling_rate", Dword(0)}}, -1, 0, 0, 0, 0, 64, u"2048 Samples", 0, {{u"sampling_rate", Dword(32000)}}},
        InitCase{"RateAsText", 1, {{u"sampling_rate", Bytes(REG_SZ, {0x44, 0xAC, 0, 0})}}, -1, 0, 0, 0, 0, 64, u"2048 Samples", 0, {{u"sampling_rate", Dword(32000)}}},
        InitCase{"RateShort", 1, {{u"sampling_rate", Bytes(REG_DWORD, {0x44, 0xAC})}}, -1, 0, 0, 0, 0, 64, u"2048 Samples", 0, {{u"sampling_rate", Dword(32000)}}},
        // Depth and format: only a pair of the table is kept.
        InitCase{"Depth32", 1, {{u"bit_depth", Dword(32)}}, -1, 0, 0, 1, 1, 64, u"2048 Samples", 0, {{u"bit_depth", Dword(32)}, {u"format", Bytes(REG_BINARY, {0})}}},
        InitCase{"DepthDsd", 1, {{u"bit_depth", Dword(8)}, {u"format", Bytes(REG_BINARY, {2})}}, -1, 0, 0, 1, 2, 64, u"2048 Samples", 0, {{u"bit_depth", Dword(8)}, {u"format", Bytes(REG_BINARY, {2})}}},
        InitCase{"DepthEightBitsPcm", 1, {{u"bit_depth", Dword(8)}}, -1, 0, 0, 1, 0, 64, u"2048 Samples", 0, {{u"bit_depth", Dword(24)}, {u"format", Bytes(REG_BINARY, {0})}}},
        // A format of another type is unreadable and counts as 0: DSD's 8 bits
        // with format 0 is no pair of the table.
        InitCase{"FormatAsDword", 1, {{u"bit_depth", Dword(8)}, {u"format", Dword(2)}}, -1, 0, 0, 1, 0, 64, u"2048 Samples", 0, {{u"bit_depth", Dword(24)}, {u"format", Bytes(REG_BINARY, {0})}}}),
    [](const ::testing::TestParamInfo<InitCase>& info) { return std::string(info.param.name); });
// clang-format on

// ---- the trackbar -----------------------------------------------------------------------

struct ScrollCase {
    const char* name;
    UINT code;
    UINT position; // in the message
    int current;   // the trackbar's own position
    const char16_t* samples;
    ULONG written; // 0: buffer_size unchanged
};

class Scroll : public PanelTest, public ::testing::WithParamInterface<ScrollCase> {};

TEST_P(Scroll, LabelsWritesAndSignals) {
    const ScrollCase& c = GetParam();
    Plug(0x0201, kFirst);
    Store(u"buffer_size", Dword(512));
    for (bool alive : {true, false}) {
        SCOPED_TRACE(alive ? "driver alive" : "no driver");
        if (alive)
            DriverAlive();
        else
            ChangedEventOnly();
        Open();
        view->SetPosition(IDC_BUFFER_SLIDER, c.current);
        dialog->OnHScroll(c.code, c.position);
        EXPECT_EQ(C(IDC_BUFFER_SAMPLES).text, c.samples);
        EXPECT_EQ(Stored(u"buffer_size"), Dword(c.written != 0 ? c.written : 512));
        EXPECT_EQ(Signalled(), alive && c.written != 0);
        dialog.reset();
        view.reset();
        CloseNotificationEvents(&driver);
        if (changedOnly != nullptr)
            CloseHandle(changedOnly);
        changedOnly = nullptr;
        Store(u"buffer_size", Dword(512));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Scroll,
    ::testing::Values(
        // Dragging shows every position and writes nothing; the release writes.
        ScrollCase{"ThumbTrack", 5, 40, 16, u"1280 Samples", 0},
        ScrollCase{"ThumbPosition", 4, 40, 16, u"1280 Samples", 1280},
        // Keyboard and clicks take the trackbar's own position.
        ScrollCase{"LineUp", 0, 99, 15, u"480 Samples", 480},
        ScrollCase{"LineDown", 1, 99, 17, u"544 Samples", 544},
        ScrollCase{"PageUp", 2, 0, 6, u"192 Samples", 192},
        ScrollCase{"PageDown", 3, 0, 26, u"832 Samples", 832},
        ScrollCase{"Top", 6, 0, 2, u"64 Samples", 64},
        ScrollCase{"Bottom", 7, 0, 120, u"3840 Samples", 3840},
        // The end of a drag and unknown codes do nothing.
        ScrollCase{"EndTrack", 8, 40, 40, u"512 Samples", 0},
        ScrollCase{"UnknownCode", 9, 40, 40, u"512 Samples", 0},
        // A position outside the range in the message is kept to the range.
        ScrollCase{"ThumbPositionBelowRange", 4, 1, 16, u"64 Samples", 64},
        ScrollCase{"ThumbPositionAboveRange", 4, 5000, 16, u"3840 Samples", 3840}),
    [](const ::testing::TestParamInfo<ScrollCase>& info) { return std::string(info.param.name); });

// ---- the device list ---------------------------------------------------------------------

struct PickCase {
    const char* name;
    bool streaming;
    LONG pick;         // the list cursor the user moves to
    LONG active;       // afterwards
    int selectedAfter; // device index stored in "selected"
};

class Pick : public PanelTest, public ::testing::WithParamInterface<PickCase> {};

TEST_P(Pick, MovesTheSelectionUnlessTheDriverStreams) {
    const PickCase& c = GetParam();
    std::vector<std::u16string> ids = {Plug(0x0201, kFirst)->InstanceId(),
                                       Plug(0x0202, kSecond)->InstanceId()};
    Store(u"selected", Text(ids[0]));
    Store(u"streaming", Dword(c.streaming ? 1 : 0));
    DriverAlive();
    Open();
    int redraws = C(0).redraws;
    view->Select(IDC_DEVICE_LIST, c.pick);
    dialog->OnDeviceListSelChange();
    EXPECT_EQ(dialog->listIndex, c.pick);
    EXPECT_EQ(C(IDC_SETTING_GROUP).text, c.pick == 0 ? kFirst : kSecond);
    EXPECT_EQ(dialog->activeIndex, c.active);
    EXPECT_EQ(Stored(u"selected"), Text(ids[c.selectedAfter]));
    EXPECT_EQ(C(0).redraws, redraws + 1);
    // The new device is taken over at the driver's next signal or init.
    EXPECT_FALSE(Signalled());
}

INSTANTIATE_TEST_SUITE_P(Cases, Pick,
                         ::testing::Values(PickCase{"Idle", false, 1, 1, 1},
                                           PickCase{"IdleSameDevice", false, 0, 0, 0},
                                           PickCase{"StreamingBrowses", true, 1, 0, 0}),
                         [](const ::testing::TestParamInfo<PickCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(PanelTest, NoSelectionInTheListDoesNothing) {
    Plug(0x0201, kFirst);
    Open();
    view->Select(IDC_DEVICE_LIST, -1);
    Raw before = Stored(u"selected");
    dialog->OnDeviceListSelChange();
    EXPECT_EQ(dialog->listIndex, 0);
    EXPECT_EQ(Stored(u"selected"), before);
}

// ---- the combos ---------------------------------------------------------------------------

struct RateCase {
    const char* name;
    ULONG storedRate;
    LONG pick;
    LONG shown;     // combo selection afterwards
    ULONG written;  // sampling_rate afterwards
    ULONG inMemory; // samplingRate
};

class RateCombo : public PanelTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RateCombo, WritesTheRateAndNeverSignals) {
    const RateCase& c = GetParam();
    Plug(0x0201, kFirst);
    Store(u"sampling_rate", Dword(c.storedRate));
    Store(u"buffer_size", Dword(256));
    DriverAlive();
    Open();
    C(IDC_RATE_COMBO).selection = c.pick; // as the user left it (the combo may hold anything)
    dialog->OnRateSelChange();
    EXPECT_EQ(C(IDC_RATE_COMBO).selection, c.shown);
    EXPECT_EQ(Stored(u"sampling_rate"), Dword(c.written));
    EXPECT_EQ(dialog->samplingRate, c.inMemory);
    EXPECT_EQ(C(IDC_BUFFER_SAMPLES).text, u"256 Samples");
    EXPECT_FALSE(Signalled());
}

INSTANTIATE_TEST_SUITE_P(Cases, RateCombo,
                         ::testing::Values(RateCase{"Another", 44100, 6, 6, 192000, 192000},
                                           RateCase{"Same", 44100, 1, 1, 44100, 44100},
                                           RateCase{"Dsd64", 44100, 9, 9, 2822400, 2822400},
                                           RateCase{"NoSelection", 44100, -1, 0, 32000, 32000},
                                           RateCase{"PastTheTable", 44100, 11, 0, 32000, 32000}),
                         [](const ::testing::TestParamInfo<RateCase>& info) {
                             return std::string(info.param.name);
                         });

struct DepthCase {
    const char* name;
    LONG pick;
    ULONG bits;  // bit_depth afterwards
    BYTE format; // format afterwards
    bool signalled;
};

class DepthCombo : public PanelTest, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(DepthCombo, WritesDepthAndFormatAndSignals) {
    const DepthCase& c = GetParam();
    Plug(0x0201, kFirst);
    Store(u"bit_depth", Dword(24));
    Store(u"format", Bytes(REG_BINARY, {0}));
    DriverAlive();
    Open();
    C(IDC_DEPTH_COMBO).selection = c.pick;
    dialog->OnDepthSelChange();
    EXPECT_EQ(Stored(u"bit_depth"), Dword(c.bits));
    EXPECT_EQ(Stored(u"format"), Bytes(REG_BINARY, {c.format}));
    EXPECT_EQ(Signalled(), c.signalled);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DepthCombo,
    ::testing::Values(DepthCase{"Same", 0, 24, 0, false}, DepthCase{"ThirtyTwo", 1, 32, 0, true},
                      DepthCase{"Dsd", 2, 8, 2, true}, DepthCase{"None", -1, 24, 0, false},
                      DepthCase{"PastTheTable", 3, 24, 0, false}),
    [](const ::testing::TestParamInfo<DepthCase>& info) { return std::string(info.param.name); });

// ---- system menu and marker ------------------------------------------------------------

TEST_F(PanelTest, AboutCommandOpensTheAboutBoxOnly) {
    Open();
    EXPECT_TRUE(dialog->OnSysCommand(0x0010));
    EXPECT_TRUE(dialog->OnSysCommand(0x0013));  // low bits are the system's
    EXPECT_FALSE(dialog->OnSysCommand(0xF060)); // SC_CLOSE goes to the window layer
    EXPECT_EQ(view->aboutShown, 2);
}

// The control panel's copy of the device list writes its entry, exit and
// dump lines too, not only the errors as the driver's copy does.
TEST_F(PanelTest, DeviceListWritesEveryDiagnosticLine) {
    Plug(0x0201, kFirst);
    plat_user_debug_clear();
    Open();
    std::string out = plat_user_debug_output();
    EXPECT_NE(out.find("CDevInfo::EnumFilters() Start.\n"), std::string::npos);
    EXPECT_NE(out.find("devName: Talvo DAC One\n"), std::string::npos);
}

TEST_F(PanelTest, MarkerEventLivesWithTheDialog) {
    Open();
    HANDLE marker = OpenEventW(SYNCHRONIZE, FALSE, TA_EVENT_MARKER);
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(WaitForSingleObject(marker, 0), (DWORD)WAIT_TIMEOUT);
    CloseHandle(marker);
    dialog.reset();
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, TA_EVENT_MARKER), nullptr);
}

} // namespace
