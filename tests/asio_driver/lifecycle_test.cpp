// The driver object's lifecycle as hosts use and abuse it: every call in
// every state, createBuffers' refusals, a second object, the device removed
// while running, init without a device, and the descriptive and capability
// answers a host shows.
#include "driver_fixture.h"

#include <cstring>
#include <functional>

namespace asiodrv {
namespace {

enum State { kLoaded, kInitialized, kPrepared, kRunning };
const char* const kStateNames[] = {"Loaded", "Initialized", "Prepared", "Running"};

class Lifecycle : public DriverTest {
public:
    void SetUp() override {
        DriverTest::SetUp();
        Plug("uac2-async-dac.dev");
    }
    // A fresh driver object brought to `state` by the calls a host makes.
    void Reach(State state) {
        Create();
        if (state == kLoaded)
            return;
        ASSERT_EQ(Driver()->init(nullptr), ASIOTrue);
        if (state == kInitialized)
            return;
        Infos(2, 2);
        ASSERT_EQ(Driver()->createBuffers(infos.data(), (ASIOLong)infos.size(), 256, Callbacks()),
                  ASE_OK);
        if (state == kPrepared)
            return;
        ASSERT_EQ(Driver()->start(), ASE_OK);
    }
    void Infos(int inputs, int outputs) {
        infos.clear();
        for (int c = 0; c < inputs; ++c)
            infos.push_back({ASIOTrue, c, {nullptr, nullptr}});
        for (int c = 0; c < outputs; ++c)
            infos.push_back({ASIOFalse, c, {nullptr, nullptr}});
    }
    static ASIOCallbacks* Callbacks();
    std::vector<ASIOBufferInfo> infos;
};

std::atomic<int> g_resets{0};
std::atomic<int> g_switches{0};

void CountSwitch(ASIOLong, ASIOBool) {
    g_switches++;
}
ASIOTime* CountSwitchTime(ASIOTime* t, ASIOLong, ASIOBool) {
    g_switches++;
    return t;
}
ASIOLong CountMessage(ASIOLong selector, ASIOLong, void*, double*) {
    if (selector == kAsioResetRequest)
        g_resets++;
    return 0;
}
void RateChanged(ASIOSampleRate) {}

ASIOCallbacks* Lifecycle::Callbacks() {
    static ASIOCallbacks callbacks = {CountSwitch, RateChanged, CountMessage, CountSwitchTime};
    return &callbacks;
}

// One call and what it returns in each state.
struct CallRow {
    const char* name;
    std::function<ASIOError(IASIO*, Lifecycle*)> call;
    ASIOError expected[4];
};

const ASIOError NP = ASE_NotPresent;

std::vector<CallRow> Rows() {
    auto info = [](IASIO* d, Lifecycle*) {
        ASIOChannelInfo i;
        memset(&i, 0, sizeof(i));
        i.channel = 0;
        i.isInput = ASIOFalse;
        return d->getChannelInfo(&i);
    };
    return {
        {"init",
         [](IASIO* d, Lifecycle*) { return d->init(nullptr) == ASIOTrue ? ASE_OK : NP; },
         {ASE_OK, NP, NP, NP}},
        {"getChannels",
         [](IASIO* d, Lifecycle*) {
             ASIOLong i, o;
             return d->getChannels(&i, &o);
         },
         {NP, ASE_OK, ASE_OK, ASE_OK}},
        {"getLatencies",
         [](IASIO* d, Lifecycle*) {
             ASIOLong i, o;
             return d->getLatencies(&i, &o);
         },
         {NP, ASE_OK, ASE_OK, ASE_OK}},
        {"getBufferSize",
         [](IASIO* d, Lifecycle*) {
             ASIOLong a, b, c, e;
             return d->getBufferSize(&a, &b, &c, &e);
         },
         {NP, ASE_OK, ASE_OK, ASE_OK}},
        {"canSampleRate",
         [](IASIO* d, Lifecycle*) { return d->canSampleRate(44100.0); },
         {NP, ASE_OK, ASE_OK, ASE_OK}},
        {"getSampleRate",
         [](IASIO* d, Lifecycle*) {
             ASIOSampleRate r;
             return d->getSampleRate(&r);
         },
         {NP, ASE_OK, ASE_OK, ASE_OK}},
        {"setSampleRate(current)",
         [](IASIO* d, Lifecycle*) { return d->setSampleRate(44100.0); },
         {NP, ASE_OK, ASE_OK, ASE_OK}},
        {"getClockSources",
         [](IASIO* d, Lifecycle*) {
             ASIOClockSource c[4];
             ASIOLong n = 4;
             return d->getClockSources(c, &n);
         },
         {NP, ASE_OK, ASE_OK, ASE_OK}},
        {"setClockSource(0)",
         [](IASIO* d, Lifecycle*) { return d->setClockSource(0); },
         {NP, ASE_OK, ASE_OK, ASE_OK}},
        {"setClockSource(1)",
         [](IASIO* d, Lifecycle*) { return d->setClockSource(1); },
         {NP, NP, NP, NP}},
        {"getSamplePosition",
         [](IASIO* d, Lifecycle*) {
             ASIOSamples s;
             ASIOTimeStamp t;
             return d->getSamplePosition(&s, &t);
         },
         {NP, ASE_OK, ASE_OK, ASE_OK}},
        {"getChannelInfo", info, {NP, ASE_OK, ASE_OK, ASE_OK}},
        {"createBuffers",
         [](IASIO* d, Lifecycle* t) {
             t->Infos(0, 2);
             return d->createBuffers(t->infos.data(), 2, 256, Lifecycle::Callbacks());
         },
         {NP, ASE_OK, ASE_InvalidMode, ASE_InvalidMode}},
        {"disposeBuffers",
         [](IASIO* d, Lifecycle*) { return d->disposeBuffers(); },
         {NP, NP, ASE_OK, NP}},
        {"start", [](IASIO* d, Lifecycle*) { return d->start(); }, {NP, NP, ASE_OK, NP}},
        {"stop", [](IASIO* d, Lifecycle*) { return d->stop(); }, {NP, NP, NP, ASE_OK}},
        {"outputReady",
         [](IASIO* d, Lifecycle*) { return d->outputReady(); },
         {ASE_OK, ASE_OK, ASE_OK, ASE_OK}},
        {"controlPanel",
         [](IASIO* d, Lifecycle*) { return d->controlPanel(); },
         {ASE_OK, ASE_OK, ASE_OK, ASE_OK}},
        {"future(kAsioCanTimeInfo)",
         [](IASIO* d, Lifecycle*) { return d->future(kAsioCanTimeInfo, nullptr); },
         {ASE_SUCCESS, ASE_SUCCESS, ASE_SUCCESS, ASE_SUCCESS}},
        {"getDriverVersion",
         [](IASIO* d, Lifecycle*) { return d->getDriverVersion() == 1 ? ASE_OK : NP; },
         {ASE_OK, ASE_OK, ASE_OK, ASE_OK}},
    };
}

// Each call on a fresh object in each state; the object is then released in
// whatever state the call left it (release while running included), and the
// fixture checks that nothing was left behind.
TEST_F(Lifecycle, EveryCallInEveryState) {
    for (const CallRow& row : Rows()) {
        for (int s = kLoaded; s <= kRunning; ++s) {
            SCOPED_TRACE(std::string(row.name) + " in " + kStateNames[s]);
            Reach((State)s);
            if (HasFatalFailure())
                return;
            EXPECT_EQ(row.call(Driver(), this), row.expected[s]);
            ReleaseDriver();
        }
    }
}

TEST_F(Lifecycle, InitTwiceSaysWhy) {
    Create();
    char text[128];
    memset(text, 'x', sizeof(text));
    Driver()->getErrorMessage(text);
    EXPECT_STREQ(text, "");
    ASSERT_EQ(Driver()->init(nullptr), ASIOTrue);
    EXPECT_EQ(Driver()->init(nullptr), ASIOFalse);
    Driver()->getErrorMessage(text);
    EXPECT_STREQ(text, "ASIO driver was initialized before this time.\n");
    memset(text, 'x', sizeof(text));
    Driver()->getDriverName(text);
    EXPECT_STREQ(text, "Talvo ASIO Device");
}

struct BufferCase {
    const char* what;
    int inputs, outputs; // channels 0.. of each direction
    std::vector<ASIOBufferInfo> extra;
    ASIOLong size;
    bool nullCallbacks;
    bool dsd;
    ASIOError expected;
    bool resetRequest;
};

TEST_F(Lifecycle, CreateBuffersRefusesWhatItCannotServe) {
    const BufferCase cases[] = {
        {"zero channels", 0, 0, {}, 256, false, false, ASE_InvalidParameter, false},
        {"more channels than the device has",
         2,
         2,
         {{ASIOFalse, 0, {}}},
         256,
         false,
         false,
         ASE_InvalidParameter,
         false},
        {"an output past the device",
         0,
         1,
         {{ASIOFalse, 2, {}}},
         256,
         false,
         false,
         ASE_InvalidMode,
         false},
        {"an input past the device",
         0,
         1,
         {{ASIOTrue, 7, {}}},
         256,
         false,
         false,
         ASE_InvalidMode,
         false},
        {"a negative channel",
         0,
         1,
         {{ASIOTrue, -1, {}}},
         256,
         false,
         false,
         ASE_InvalidMode,
         false},
        {"the same output twice",
         0,
         2,
         {{ASIOFalse, 1, {}}},
         256,
         false,
         false,
         ASE_InvalidMode,
         false},
        {"no callbacks", 0, 2, {}, 256, true, false, ASE_InvalidParameter, false},
        {"63 frames", 0, 2, {}, 63, false, false, ASE_InvalidMode, true},
        {"3841 frames", 0, 2, {}, 3841, false, false, ASE_InvalidMode, true},
        {"DSD, 2000 samples (not a multiple of 32)",
         0,
         2,
         {},
         2000,
         false,
         true,
         ASE_InvalidParameter,
         false},
        {"DSD, 1024 samples", 0, 2, {}, 1024, false, true, ASE_InvalidMode, true},
        {"DSD, 122912 samples", 0, 2, {}, 122912, false, true, ASE_InvalidMode, true},
    };
    for (const BufferCase& c : cases) {
        SCOPED_TRACE(c.what);
        Reach(kInitialized);
        if (c.dsd) {
            ASIOIoFormat format = {};
            format.FormatType = kASIODSDFormat;
            ASSERT_EQ(Driver()->future(kAsioSetIoFormat, &format), ASE_SUCCESS);
            ASSERT_EQ(Driver()->setSampleRate(2822400.0), ASE_OK);
        }
        PlatUserCounts before = SettledCounts();
        Infos(c.inputs, c.outputs);
        infos.insert(infos.end(), c.extra.begin(), c.extra.end());
        g_resets = 0;
        EXPECT_EQ(Driver()->createBuffers(infos.data(), (ASIOLong)infos.size(), c.size,
                                          c.nullCallbacks ? nullptr : Callbacks()),
                  c.expected);
        EXPECT_EQ(g_resets.load(), c.resetRequest ? 1 : 0);
        // Nothing kept: no pin, event or mapping, and the object still has no buffers.
        EXPECT_EQ(plat_user_counts_diff(before, plat_user_counts()), "");
        EXPECT_EQ(Driver()->start(), ASE_NotPresent);
        EXPECT_EQ(Driver()->disposeBuffers(), ASE_NotPresent);
        // A valid request goes through afterwards.
        Infos(0, 2);
        EXPECT_EQ(Driver()->createBuffers(infos.data(), 2, c.dsd ? 2048 : 64, Callbacks()), ASE_OK);
        ReleaseDriver();
    }
}

// A half shorter than 1 ms cannot be paced (a capture transfer spans a whole
// 1 ms frame): at each rate the driver offers, and accepts, no buffer below
// the smallest whose half holds 1 ms, whatever the stored setting says.
TEST_F(Lifecycle, BufferSizesKeepHalvesOfAtLeastOneMillisecond) {
    const struct {
        double rate;
        ASIOLong smallest;
    } rates[] = {{44100.0, 64}, {48000.0, 64}, {96000.0, 96}, {192000.0, 192}};
    WriteDword(u"buffer_size", 64);
    for (const auto& r : rates) {
        SCOPED_TRACE(r.rate);
        Reach(kInitialized);
        ASSERT_EQ(Driver()->setSampleRate(r.rate), ASE_OK);
        ASIOLong minSize = 0, maxSize = 0, preferred = 0, granularity = -1;
        ASSERT_EQ(Driver()->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
        EXPECT_EQ(minSize, r.smallest);
        EXPECT_EQ(maxSize, r.smallest);
        EXPECT_EQ(preferred, r.smallest);
        Infos(2, 2);
        g_resets = 0;
        if (r.smallest > 64) {
            EXPECT_EQ(Driver()->createBuffers(infos.data(), 4, r.smallest - 32, Callbacks()),
                      ASE_InvalidMode);
            EXPECT_EQ(g_resets.load(), 1);
            EXPECT_EQ(Driver()->start(), ASE_NotPresent);
        }
        EXPECT_EQ(Driver()->createBuffers(infos.data(), 4, r.smallest, Callbacks()), ASE_OK);
        EXPECT_EQ(Driver()->disposeBuffers(), ASE_OK);
        ReleaseDriver();
    }
}

TEST_F(Lifecycle, OneDriverObjectPerProcess) {
    Reach(kInitialized);
    IASIO* second = nullptr;
    const GUID clsid = {
        0x6F9754DAL, 0x2036, 0x4E9C, {0xA6, 0x16, 0xAA, 0xF4, 0x38, 0xE1, 0xA8, 0x3D}};
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, (void**)&second),
              E_OUTOFMEMORY);
    EXPECT_EQ(second, nullptr);
    ReleaseDriver();
    // Once the first is gone, a host may create one again.
    Create();
    EXPECT_EQ(Driver()->init(nullptr), ASIOTrue);
}

TEST_F(Lifecycle, StartStopCycles) {
    Reach(kPrepared);
    for (int cycle = 0; cycle < 3; ++cycle) {
        g_switches = 0;
        ASSERT_EQ(Driver()->start(), ASE_OK);
        EXPECT_EQ(Driver()->start(), ASE_NotPresent);
        EXPECT_EQ(ReadDword(u"streaming"), 1u);
        asiohost::SleepMs(50);
        // The streaming thread runs in the "Pro Audio" task.
        EXPECT_EQ(plat_user_mmcss_tasks(), 1u);
        EXPECT_EQ(Driver()->stop(), ASE_OK);
        EXPECT_EQ(Driver()->stop(), ASE_NotPresent);
        EXPECT_EQ(ReadDword(u"streaming"), 0u);
        EXPECT_EQ(plat_user_mmcss_tasks(), 0u);
        // 50 ms of 256-frame halves at 44.1 kHz: eight or nine switches.
        EXPECT_GE(g_switches.load(), 7);
        EXPECT_LE(g_switches.load(), 10);
        int after = g_switches.load();
        asiohost::SleepMs(20);
        EXPECT_EQ(g_switches.load(), after) << "a switch after stop";
    }
    EXPECT_EQ(Driver()->disposeBuffers(), ASE_OK);
}

// The device goes away under a running stream: the host is asked for a reset,
// and stop, disposeBuffers and release neither hang nor leave anything.
TEST_F(Lifecycle, DeviceRemovedWhileRunning) {
    Reach(kRunning);
    asiohost::SleepMs(30);
    g_resets = 0;
    machine->Unplug();
    asiohost::SleepMs(1500);
    EXPECT_GE(g_resets.load(), 1) << "no reset request after the device went away";
    ASIOError stopped = Driver()->stop();
    EXPECT_TRUE(stopped == ASE_OK || stopped == ASE_HWMalfunction) << stopped;
    Driver()->disposeBuffers();
    ReleaseDriver();
    machine.reset();
}

TEST_F(Lifecycle, ReleaseWhileRunningStopsAndFreesEverything) {
    Reach(kRunning);
    asiohost::SleepMs(30);
    ReleaseDriver();
    EXPECT_EQ(ReadDword(u"streaming"), 0u);
    EXPECT_EQ(plat_user_mmcss_tasks(), 0u);
}

// No supported device: init fails and says why; the object stays Loaded.
TEST_F(DriverTest, InitWithoutASupportedDevice) {
    asiohost::MachineOptions options;
    options.device = "uac2-async-dac.dev";
    options.vid = 0x1234; // not one of the product's hardware ids
    std::string error;
    machine = asiohost::Machine::Plug(options, &error);
    ASSERT_NE(machine, nullptr) << error;
    Create();
    EXPECT_EQ(Driver()->init(nullptr), ASIOFalse);
    char text[128] = {};
    Driver()->getErrorMessage(text);
    EXPECT_STREQ(text, "No supported USB audio device was found.\n");
    ASIOLong i, o;
    EXPECT_EQ(Driver()->getChannels(&i, &o), ASE_NotPresent);
}

} // namespace
} // namespace asiodrv

namespace asiodrv {
namespace {

// The PCM/DSD switch while buffers exist: prepared buffers need the host's
// reset before start; a running stream keeps its format.
TEST_F(Lifecycle, FormatSwitchWithBuffers) {
    Reach(kPrepared);
    ASIOIoFormat dsd = {};
    dsd.FormatType = kASIODSDFormat;
    EXPECT_EQ(Driver()->future(kAsioSetIoFormat, &dsd), ASE_SUCCESS);
    EXPECT_EQ(Driver()->start(), ASE_NotPresent);
    ASIOIoFormat pcm = {};
    pcm.FormatType = kASIOPCMFormat;
    EXPECT_EQ(Driver()->future(kAsioSetIoFormat, &pcm), ASE_SUCCESS);
    // Switched back, but the buffers were made before the switch: still a reset.
    EXPECT_EQ(Driver()->start(), ASE_NotPresent);
    EXPECT_EQ(Driver()->disposeBuffers(), ASE_OK);
    Infos(2, 2);
    ASSERT_EQ(Driver()->createBuffers(infos.data(), 4, 256, Callbacks()), ASE_OK);
    ASSERT_EQ(Driver()->start(), ASE_OK);
    EXPECT_EQ(Driver()->future(kAsioSetIoFormat, &dsd), ASE_InvalidMode);
    ASIOIoFormat now = {};
    EXPECT_EQ(Driver()->future(kAsioGetIoFormat, &now), ASE_SUCCESS);
    EXPECT_EQ(now.FormatType, kASIOPCMFormat);
    EXPECT_EQ(Driver()->stop(), ASE_OK);
}

// A rate change while running: the stream is stopped, the pins take the new
// format and the stream runs again at the new rate.
TEST_F(Lifecycle, RateChangeWhileRunning) {
    Reach(kRunning);
    asiohost::SleepMs(20);
    g_resets = 0;
    EXPECT_EQ(Driver()->setSampleRate(48000.0), ASE_OK);
    ASIOSampleRate rate = 0;
    EXPECT_EQ(Driver()->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 48000.0);
    EXPECT_EQ(ReadDword(u"sampling_rate"), 48000u);
    int before = g_switches.load();
    asiohost::SleepMs(50);
    // 50 ms of 256-frame halves at 48 kHz (at 44.1 kHz it would be 8.6).
    EXPECT_GE(g_switches.load() - before, 9);
    EXPECT_LE(g_switches.load() - before, 10);
    EXPECT_EQ(g_resets.load(), 0);
    EXPECT_EQ(Driver()->stop(), ASE_OK);
}

} // namespace
} // namespace asiodrv
