// The settings the control panel shares with the driver object: the watcher
// thread's handshake (a reset request while buffers exist, the values taken
// over otherwise), the control panel started from the setup key, and the
// answers built from the settings and the device.
#include "driver_fixture.h"

#include "kslib/settings.h"

#include <cstring>

namespace asiodrv {
namespace {

std::atomic<int> g_resets{0};
ASIOLong Message(ASIOLong selector, ASIOLong, void*, double*) {
    if (selector == kAsioResetRequest)
        g_resets++;
    return 0;
}
void Switch(ASIOLong, ASIOBool) {}
void Rate(ASIOSampleRate) {}
ASIOCallbacks g_callbacks = {Switch, Rate, Message, nullptr};

// The control panel's side on a thread of its own: it writes a buffer size
// with the shared store and signals the driver.
DWORD WINAPI ControlPanelWrites(LPVOID parameter) {
    DWORD size = (DWORD)(ULONG_PTR)parameter;
    if (WriteSetting(TA_SETTING_BUFFER_SIZE, &size, sizeof(size)) != 0)
        return 1;
    return SignalSettingsChanged() ? 0 : 2;
}

DWORD RunControlPanel(DWORD size) {
    HANDLE thread =
        CreateThread(nullptr, 0, ControlPanelWrites, (LPVOID)(ULONG_PTR)size, 0, nullptr);
    EXPECT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, 1000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    return code;
}

ASIOLong Preferred(IASIO* driver) {
    ASIOLong a = 0, b = 0, c = 0, d = 0;
    EXPECT_EQ(driver->getBufferSize(&a, &b, &c, &d), ASE_OK);
    return c;
}

// Polls in simulated time until the driver reports `size`.
bool WaitForPreferred(IASIO* driver, ASIOLong size) {
    for (int i = 0; i < 200; ++i) {
        if (Preferred(driver) == size)
            return true;
        Sleep(1);
    }
    return false;
}

class Settings : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        Plug("uac2-async-dac.dev");
        Create();
        ASSERT_EQ(Driver()->init(nullptr), ASIOTrue);
    }
    ASIOError CreateBuffers(ASIOLong size) {
        infos = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
        return Driver()->createBuffers(infos.data(), 2, size, &g_callbacks);
    }
    std::vector<ASIOBufferInfo> infos;
};

TEST_F(Settings, WithoutBuffersTheNewSizeIsTakenOver) {
    EXPECT_EQ(Preferred(Driver()), 2048);
    g_resets = 0;
    ASSERT_EQ(RunControlPanel(512), 0u);
    EXPECT_TRUE(WaitForPreferred(Driver(), 512));
    EXPECT_EQ(g_resets.load(), 0);
    // And again: every signal is seen.
    ASSERT_EQ(RunControlPanel(1024), 0u);
    EXPECT_TRUE(WaitForPreferred(Driver(), 1024));
}

TEST_F(Settings, WithBuffersTheHostIsAskedForAResetOncePerSignal) {
    ASSERT_EQ(CreateBuffers(256), ASE_OK);
    g_resets = 0;
    ASSERT_EQ(RunControlPanel(512), 0u);
    Sleep(50);
    EXPECT_EQ(g_resets.load(), 1);
    // Nothing is taken over while buffers exist.
    EXPECT_EQ(Preferred(Driver()), 2048);
    ASSERT_EQ(RunControlPanel(512), 0u);
    Sleep(50);
    EXPECT_EQ(g_resets.load(), 2);
    // The host's reset: the new buffers read the settings again.
    EXPECT_EQ(Driver()->disposeBuffers(), ASE_OK);
    ASSERT_EQ(CreateBuffers(512), ASE_OK);
    EXPECT_EQ(Preferred(Driver()), 512);
    EXPECT_EQ(Driver()->disposeBuffers(), ASE_OK);
}

TEST_F(Settings, TheControlPanelFindsTheDriverOnlyWhileItLives) {
    HANDLE alive = OpenEventW(SYNCHRONIZE, FALSE, u"{3213b47a-a10e-4bb5-bfd2-1d5a53c3ea53}0");
    ASSERT_NE(alive, nullptr);
    EXPECT_EQ(WaitForSingleObject(alive, 100), WAIT_OBJECT_0) << "the watcher is not running";
    CloseHandle(alive);
    ReleaseDriver();
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"{3213b47a-a10e-4bb5-bfd2-1d5a53c3ea53}0"), nullptr);
    // With no driver object nothing blocks; the value waits for the next init.
    EXPECT_EQ(RunControlPanel(768), 2u);
    Create();
    ASSERT_EQ(Driver()->init(nullptr), ASIOTrue);
    EXPECT_EQ(Preferred(Driver()), 768);
}

TEST_F(Settings, ControlPanelStartsTheProgramFromTheSetupKey) {
    // Not registered: nothing is started, the call still succeeds.
    EXPECT_EQ(Driver()->controlPanel(), ASE_OK);
    EXPECT_TRUE(plat_user_process_starts().empty());
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Talvo\\Talvo ASIO Device Setup", 0,
                              nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const char16_t path[] = u"C:\\Program Files\\Talvo\\ta_usbaudio_cpl.exe";
    ASSERT_EQ(RegSetValueExW(key, u"ControlPanel", 0, REG_SZ, (const BYTE*)path, sizeof(path)),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(Driver()->controlPanel(), ASE_OK);
    std::vector<PlatProcessStart> started = plat_user_process_starts();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_FALSE(started[0].applicationNameNull);
    EXPECT_EQ(started[0].applicationName, std::u16string(path));
    EXPECT_TRUE(started[0].commandLineNull);
    EXPECT_FALSE(started[0].inheritHandles);
    EXPECT_EQ(started[0].creationFlags, (DWORD)(NORMAL_PRIORITY_CLASS | CREATE_NEW_CONSOLE));
    EXPECT_TRUE(started[0].environmentNull);
    EXPECT_TRUE(started[0].currentDirectoryNull);
    ASSERT_EQ(started[0].startupInfo.size(), sizeof(STARTUPINFOW));
    STARTUPINFOW zero = {};
    zero.cb = sizeof(STARTUPINFOW);
    EXPECT_EQ(memcmp(started[0].startupInfo.data(), &zero, sizeof(zero)), 0);
    // The process and thread handles were closed at once (the fixture counts handles).
}

// What a host shows and computes from: channel names, rates, latencies,
// buffer sizes in PCM and DSD, the format selectors.
TEST_F(Settings, CapabilityAnswers) {
    ASIOLong in = 0, out = 0;
    ASSERT_EQ(Driver()->getChannels(&in, &out), ASE_OK);
    EXPECT_EQ(in, 2);
    EXPECT_EQ(out, 2);
    ASIOChannelInfo info = {};
    info.channel = 0;
    info.isInput = ASIOFalse;
    ASSERT_EQ(Driver()->getChannelInfo(&info), ASE_OK);
    EXPECT_STREQ(info.name, "Talvo USB DAC Out 01");
    EXPECT_EQ(info.type, ASIOSTInt32LSB);
    EXPECT_EQ(info.isActive, ASIOFalse);
    info.channel = 1;
    info.isInput = ASIOTrue;
    ASSERT_EQ(Driver()->getChannelInfo(&info), ASE_OK);
    EXPECT_STREQ(info.name, "Talvo USB DAC In 02");
    info.channel = 2;
    EXPECT_EQ(Driver()->getChannelInfo(&info), ASE_InvalidParameter);
    EXPECT_EQ(Driver()->getChannelInfo(nullptr), ASE_InvalidParameter);

    EXPECT_EQ(Driver()->canSampleRate(22050.0), ASE_NoClock);
    EXPECT_EQ(Driver()->canSampleRate(192000.0), ASE_OK);
    EXPECT_EQ(Driver()->canSampleRate(2822400.0), ASE_NoClock);
    EXPECT_EQ(Driver()->setSampleRate(0), ASE_InvalidMode);

    ASIOLong inLat = 0, outLat = 0;
    ASSERT_EQ(Driver()->getLatencies(&inLat, &outLat), ASE_OK);
    // Sample frames: the preferred buffer (2048) and what the stack adds.
    EXPECT_EQ(inLat, 2048 + 44);
    EXPECT_EQ(outLat, 2048 + 5 * 96 + 96 + 2 * 44);

    EXPECT_EQ(Driver()->future(5, nullptr), ASE_InvalidParameter);
    ASIOIoFormat format = {};
    format.FormatType = 2;
    EXPECT_EQ(Driver()->future(kAsioSetIoFormat, &format), ASE_InvalidParameter);
    EXPECT_EQ(Driver()->future(kAsioCanDoIoFormat, &format), ASE_InvalidParameter);
    ASIOIoFormat got = {};
    got.FormatType = 7;
    EXPECT_EQ(Driver()->future(kAsioGetIoFormat, &got), ASE_SUCCESS);
    EXPECT_EQ(got.FormatType, kASIOPCMFormat);
    format.FormatType = kASIODSDFormat;
    EXPECT_EQ(Driver()->future(kAsioSetIoFormat, &format), ASE_SUCCESS);
    EXPECT_EQ(Preferred(Driver()), 2048 * 32);
    EXPECT_EQ(Driver()->canSampleRate(5644800.0), ASE_OK);
    EXPECT_EQ(Driver()->canSampleRate(48000.0), ASE_NoClock);
    info.channel = 0;
    info.isInput = ASIOFalse;
    ASSERT_EQ(Driver()->getChannelInfo(&info), ASE_OK);
    EXPECT_EQ(info.type, ASIOSTDSDInt8MSB1);
    format.FormatType = kASIOPCMFormat;
    EXPECT_EQ(Driver()->future(kAsioSetIoFormat, &format), ASE_SUCCESS);
    EXPECT_EQ(Preferred(Driver()), 2048);
}

// A rate change while buffers exist needs the host's reset before start.
TEST_F(Settings, RateChangeWhilePreparedWantsAReset) {
    ASSERT_EQ(CreateBuffers(256), ASE_OK);
    EXPECT_EQ(Driver()->setSampleRate(48000.0), ASE_OK);
    EXPECT_EQ(ReadDword(u"sampling_rate"), 48000u);
    EXPECT_EQ(Driver()->start(), ASE_NotPresent);
    EXPECT_EQ(Driver()->disposeBuffers(), ASE_OK);
    ASSERT_EQ(CreateBuffers(256), ASE_OK);
    ASIOSampleRate rate = 0;
    EXPECT_EQ(Driver()->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 48000.0);
    EXPECT_EQ(Driver()->start(), ASE_OK);
    EXPECT_EQ(Driver()->stop(), ASE_OK);
    EXPECT_EQ(Driver()->disposeBuffers(), ASE_OK);
}

} // namespace
} // namespace asiodrv

namespace asiodrv {
namespace {

// Channel names from the device's name: a leading run of digits, dashes and
// spaces dropped, long names shortened, names the single-byte text cannot
// hold left out.
TEST_F(DriverTest, ChannelNamesFromTheDeviceName) {
    struct Case {
        std::u16string description;
        const char* output0;
        const char* input1;
    } cases[] = {
        {u"2- USB DAC", "USB DAC Out 01", "USB DAC In 02"},
        {u"A thirty character device nam", "A thirty character de... Out 01",
         "A thirty character de... In 02"},
        {u"Caf\u00e9 DAC",
         "Caf\xe9"
         " DAC Out 01",
         "Caf\xe9"
         " DAC In 02"},
        {u"DAC \u266b", " Out 01", " In 02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(plat_user_narrow(c.description.c_str()));
        asiohost::MachineOptions options;
        options.description = c.description;
        std::string error;
        machine = asiohost::Machine::Plug(options, &error);
        ASSERT_NE(machine, nullptr) << error;
        Create();
        ASSERT_EQ(Driver()->init(nullptr), ASIOTrue);
        ASIOChannelInfo info = {};
        info.channel = 0;
        info.isInput = ASIOFalse;
        ASSERT_EQ(Driver()->getChannelInfo(&info), ASE_OK);
        EXPECT_EQ(std::string(info.name), c.output0);
        info.channel = 1;
        info.isInput = ASIOTrue;
        ASSERT_EQ(Driver()->getChannelInfo(&info), ASE_OK);
        EXPECT_EQ(std::string(info.name), c.input1);
        ReleaseDriver();
        machine.reset();
    }
}

} // namespace
} // namespace asiodrv
