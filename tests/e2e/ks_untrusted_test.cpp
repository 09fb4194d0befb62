// Bad input from user mode through the port: malformed property requests,
// pin creates and stream headers. Each gets a clear failure status and
// changes nothing: no request reaches the device, no pin instance opens, a
// pin keeps streaming afterwards, and nothing leaks.
#include "engine_fixture.h"
#include "sim/engine/audio_engine.h"
#include "sim/harness/devices.h"

#include <pc/pctest.h>
#include <plat/kernel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

using namespace e2e;

// A property set and a data format nobody defines.
const GUID kUnknownSet = {
    0x5d3b1c2e, 0x7a41, 0x4f0e, {0x9c, 0x11, 0x2b, 0x6e, 0x80, 0x33, 0x4d, 0x19}};

// PropertyInput builds an IOCTL_KS_PROPERTY input buffer: a KSPROPERTY with the given set, id and
// flags, followed directly by the instance bytes. With an empty instance the buffer is exactly
// sizeof(KSPROPERTY), which is how the "without its pin" and "without its node" cases send a
// property that lacks its instance data.
std::vector<uint8_t> PropertyInput(const GUID& set, ULONG id, ULONG flags,
                                   std::vector<uint8_t> instance = {}) {
    KSPROPERTY property = {};
    property.Set = set;
    property.Id = id;
    property.Flags = flags;
    // Sized once for both parts.
    std::vector<uint8_t> input(sizeof(property) + instance.size());
    memcpy(input.data(), &property, sizeof(property));
    // The instance starts right after the header; the vector was sized for both parts, so this
    // copy stays inside it.
    std::copy(instance.begin(), instance.end(), input.begin() + sizeof(property));
    return input;
}

// Copies any plain value into a byte vector of exactly its size, so callers can slice off a
// leading KSPROPERTY or splice the bytes into a request.
template <typename T> std::vector<uint8_t> Bytes(const T& value) {
    std::vector<uint8_t> bytes(sizeof(value));
    memcpy(bytes.data(), &value, sizeof(value));
    return bytes;
}

// A node instance: KSNODEPROPERTY (past its KSPROPERTY) and optionally a channel.
std::vector<uint8_t> NodeInstance(ULONG node, bool withChannel, LONG channel = 0) {
    // The whole structure is built and then its KSPROPERTY prefix is dropped, because
    // PropertyInput writes its own header. What is left is the node part plus the channel. Without
    // a channel it is cut to the KSNODEPROPERTY tail alone, which is too short for a per-channel
    // property such as volume.
    KSNODEPROPERTY_AUDIO_CHANNEL instance = {};
    instance.NodeProperty.NodeId = node;
    instance.Channel = channel;
    std::vector<uint8_t> all = Bytes(instance);
    std::vector<uint8_t> bytes(all.begin() + sizeof(KSPROPERTY), all.end());
    if (!withChannel)
        bytes.resize(sizeof(KSNODEPROPERTY) - sizeof(KSPROPERTY));
    return bytes;
}

// Parameterised by a device name, so every test below runs once for each device listed in the
// instantiation at the end.
class KsUntrusted : public EngineFixture<::testing::TestWithParam<const char*>> {
protected:
    void SetUp() override {
        // The counts are taken before the engine starts, so TearDown can require that everything
        // made from here on, the engine included, is gone again.
        before = EngineCounts::Now();
        StartEngine(GetParam());
        // StartEngine's own ASSERT failures only leave that helper; this check stops SetUp too, so
        // no test body runs on an engine that failed to start.
        ASSERT_FALSE(HasFatalFailure());
        // Requests the engine sent while starting are cleared, so the "nothing reached the device"
        // checks see only what the test itself caused.
        host->Device().ClearControlLog();
    }
    void TearDown() override {
        // The engine is stopped before the counts are compared; a failed request that leaked
        // anything shows up as a difference from the snapshot.
        StopEngine();
        EngineCounts::Now().ExpectSame(before);
    }
    // No instance of any pin is open.
    void ExpectNoPinOpen(const char* what) {
        // Every pin is checked, not only the one a test used, so a stray instance on another pin
        // is caught too.
        for (uint32_t id = 0; id < filter->PinCount(); ++id)
            EXPECT_EQ(filter->Pin(id).instances.CurrentCount, 0u) << what << " pin " << id;
    }
    sim::EngineFormat FormatOf(int pin) { return HighestFormat(filter->Pin((uint32_t)pin)); }
    EngineCounts before = {};
};

// Each case sends one malformed property request and expects a specific status with zero bytes
// reported as returned.
TEST_P(KsUntrusted, PropertyRequests) {
    const ULONG pins = filter->PinCount();
    // Node gives a negative id when the topology lacks that node type; volume is required here,
    // while the mute cases are added only if a mute node exists.
    const int volume = Node(KSNODETYPE_VOLUME);
    const int mute = Node(KSNODETYPE_MUTE);
    ASSERT_GE(volume, 0);
    // A node id far beyond any node table the filter has.
    const ULONG nodePast = 4096;
    struct Case {
        std::string what;
        std::vector<uint8_t> input;
        // Size of the value buffer sent with the request; a size of 0 would send a null buffer.
        ULONG valueBytes;
        NTSTATUS expected;
    };
    // PinId equal to the pin count is one past the last valid id; the bytes after its KSPROPERTY
    // become the instance of the "pin past the pins" case.
    KSP_PIN pinPast = {};
    pinPast.PinId = pins;
    const std::vector<uint8_t> pinPastBytes = Bytes(pinPast);
    const std::vector<uint8_t> pinPastInstance(pinPastBytes.begin() + sizeof(KSPROPERTY),
                                               pinPastBytes.end());
    // Node properties carry the TOPOLOGY flag because their instance names a node.
    const ULONG set = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY;
    const ULONG get = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
    // The expected statuses show where the checks stop: a missing or short header or instance
    // gives INVALID_BUFFER_SIZE, an unknown set or id NOT_FOUND, a pin, channel or verb out of
    // range INVALID_PARAMETER, a node past the table INVALID_DEVICE_REQUEST, and a value buffer
    // too short for the property BUFFER_TOO_SMALL.
    std::vector<Case> cases = {
        {"no property at all", {}, 4, STATUS_INVALID_BUFFER_SIZE},
        {"input shorter than a property", std::vector<uint8_t>(sizeof(KSPROPERTY) - 4, 0), 4,
         STATUS_INVALID_BUFFER_SIZE},
        {"unknown set", PropertyInput(kUnknownSet, 1, KSPROPERTY_TYPE_GET), 64, STATUS_NOT_FOUND},
        {"unknown pin property id",
         PropertyInput(KSPROPSETID_Pin, 0x7777, KSPROPERTY_TYPE_GET, {0, 0, 0, 0, 0, 0, 0, 0}), 64,
         STATUS_NOT_FOUND},
        {"pin property without its pin",
         PropertyInput(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET), 4,
         STATUS_INVALID_BUFFER_SIZE},
        {"pin past the pins",
         PropertyInput(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET,
                       pinPastInstance),
         4, STATUS_INVALID_PARAMETER},
        {"short pin value",
         PropertyInput(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET,
                       {0, 0, 0, 0, 0, 0, 0, 0}),
         2, STATUS_BUFFER_TOO_SMALL},
        {"unknown verb",
         PropertyInput(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                       KSPROPERTY_TYPE_TOPOLOGY | 0x100, NodeInstance((ULONG)volume, true)),
         4, STATUS_INVALID_PARAMETER},
        {"node property without its node",
         PropertyInput(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, set), 4,
         STATUS_INVALID_BUFFER_SIZE},
        {"volume on a node past the table",
         PropertyInput(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, set,
                       NodeInstance(nodePast, true)),
         4, STATUS_INVALID_DEVICE_REQUEST},
        {"unknown audio property on the node",
         PropertyInput(KSPROPSETID_Audio, 0x7777, set, NodeInstance((ULONG)volume, true)), 4,
         STATUS_NOT_FOUND},
        {"volume without a channel",
         PropertyInput(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, set,
                       NodeInstance((ULONG)volume, false)),
         4, STATUS_BUFFER_TOO_SMALL},
        {"volume on a channel past the node",
         PropertyInput(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, set,
                       NodeInstance((ULONG)volume, true, 64)),
         4, STATUS_INVALID_PARAMETER},
        {"volume on a negative channel",
         PropertyInput(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, set,
                       NodeInstance((ULONG)volume, true, -2)),
         4, STATUS_INVALID_PARAMETER},
        {"volume get on a channel past the node",
         PropertyInput(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, get,
                       NodeInstance((ULONG)volume, true, 64)),
         4, STATUS_INVALID_PARAMETER},
        {"volume set with a short value",
         PropertyInput(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, set,
                       NodeInstance((ULONG)volume, true)),
         2, STATUS_BUFFER_TOO_SMALL},
        {"volume set with a long value",
         PropertyInput(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, set,
                       NodeInstance((ULONG)volume, true)),
         8, STATUS_UNSUCCESSFUL},
        {"volume basic support in 2 bytes",
         PropertyInput(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                       KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_TOPOLOGY,
                       NodeInstance((ULONG)volume, true)),
         2, STATUS_BUFFER_TOO_SMALL},
        {"component id on a node",
         PropertyInput(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, get,
                       NodeInstance((ULONG)volume, true)),
         sizeof(KSCOMPONENTID), STATUS_NOT_FOUND},
        {"component id in a short value",
         PropertyInput(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET),
         sizeof(KSCOMPONENTID) - 4, STATUS_BUFFER_TOO_SMALL},
    };
    // Mute takes the same path as volume but is checked separately, for a one-byte value, a node
    // past the table and a missing channel.
    if (mute >= 0) {
        cases.push_back({"mute set with a short value",
                         PropertyInput(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, set,
                                       NodeInstance((ULONG)mute, true)),
                         1, STATUS_BUFFER_TOO_SMALL});
        cases.push_back({"mute on a node past the table",
                         PropertyInput(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, set,
                                       NodeInstance(nodePast, true)),
                         4, STATUS_INVALID_DEVICE_REQUEST});
        cases.push_back({"mute without a channel",
                         PropertyInput(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, set,
                                       NodeInstance((ULONG)mute, false)),
                         4, STATUS_BUFFER_TOO_SMALL});
    }
    for (const Case& c : cases) {
        // The value a set would carry: all ones, so a change would show.
        std::vector<uint8_t> value(c.valueBytes, 0xFF);
        // Starts at a nonzero marker, so the check below proves the call wrote zero rather than
        // leaving the value untouched.
        ULONG_PTR returned = 0xDEAD;
        // An empty input or value vector is passed as a null pointer with length 0, so "no
        // property at all" sends a null input and not an empty buffer.
        NTSTATUS status = pc::KsDeviceIoControl(
            filter->Handle(), IOCTL_KS_PROPERTY, c.input.empty() ? nullptr : (void*)c.input.data(),
            (ULONG)c.input.size(), value.empty() ? nullptr : value.data(), (ULONG)value.size(),
            &returned);
        EXPECT_EQ(status, c.expected) << c.what;
        EXPECT_EQ(returned, 0u) << c.what;
    }
    // Nothing reached the device, nothing opened.
    EXPECT_TRUE(host->Device().ControlLog().empty())
        << host->Device().ControlLog().size() << " control requests";
    // A rejected property must not have opened a pin as a side effect.
    ExpectNoPinOpen("after the property cases");
}

// Each case gives KsCreatePin a connection edited from a good one and expects failure, no pin
// object, no open pin instance, no new allocations under kUsbaTag and no new handles.
TEST_P(KsUntrusted, PinCreates) {
    // Any streaming pin will do: the false kind first, the true kind if the filter has none of
    // those.
    int id = filter->StreamingPin(false);
    if (id < 0)
        id = filter->StreamingPin(true);
    ASSERT_GE(id, 0);
    const sim::EngineFormat format = FormatOf(id);
    // good is a KSPIN_CONNECT followed by a KSDATAFORMAT and then a WAVEFORMATEXTENSIBLE; kFormat
    // and kWave are the offsets of the last two inside it.
    const std::vector<uint8_t> good = sim::PinConnection((uint32_t)id, format);
    const size_t kFormat = sizeof(KSPIN_CONNECT);
    const size_t kWave = kFormat + sizeof(KSDATAFORMAT);
    // Guarantees that the header and wave accessors below point inside the buffer.
    ASSERT_GE(good.size(), kWave + sizeof(WAVEFORMATEXTENSIBLE));

    // Edits of the good connection.
    auto header = [&](std::vector<uint8_t>& b) { return (KSDATAFORMAT*)(b.data() + kFormat); };
    auto wave = [&](std::vector<uint8_t>& b) { return (WAVEFORMATEXTENSIBLE*)(b.data() + kWave); };
    // When the cut still keeps the whole KSDATAFORMAT, FormatSize is set to the bytes that remain,
    // so the case tests a short wave format and not a size mismatch. For example, cut(kWave + 8)
    // gets a FormatSize of sizeof(KSDATAFORMAT) + 8.
    auto cut = [&](size_t bytes) {
        std::vector<uint8_t> b = good;
        b.resize(bytes);
        if (bytes >= kWave)
            header(b)->FormatSize = (ULONG)(bytes - kFormat);
        return b;
    };
    // Copies the good connection and applies one in-place change to it, so each case differs from
    // the good connection in a single field or a small group of them.
    auto edit = [&](auto change) {
        std::vector<uint8_t> b = good;
        change(b);
        return b;
    };
    // Ends as the last pin whose communication is not SINK, or -1 if every pin is a sink; the
    // bridge case is added only if such a pin exists.
    int bridge = -1;
    for (uint32_t p = 0; p < filter->PinCount(); ++p)
        if (filter->Pin(p).communication != KSPIN_COMMUNICATION_SINK)
            bridge = (int)p;

    struct Case {
        const char* what;
        std::vector<uint8_t> connect;
        NTSTATUS expected;
    };
    std::vector<Case> cases = {
        {"nothing after the name", {}, STATUS_INVALID_BUFFER_SIZE},
        {"a connection without a format", cut(kFormat), STATUS_INVALID_BUFFER_SIZE},
        {"a format header cut short", cut(kWave - 4), STATUS_INVALID_BUFFER_SIZE},
        {"a format size past the bytes", edit([&](auto& b) { header(b)->FormatSize += 16; }),
         STATUS_INVALID_BUFFER_SIZE},
        {"a format size below a header", edit([&](auto& b) { header(b)->FormatSize = 8; }),
         STATUS_INVALID_BUFFER_SIZE},
        {"a wave format cut off", cut(kWave + 8), STATUS_NO_MATCH},
        {"an extensible format cut to WAVEFORMATEX", cut(kWave + sizeof(WAVEFORMATEX)),
         STATUS_NO_MATCH},
        {"cbSize past the format", edit([&](auto& b) { wave(b)->Format.cbSize = 200; }),
         STATUS_NO_MATCH},
        {"an extensible cbSize too small", edit([&](auto& b) { wave(b)->Format.cbSize = 4; }),
         STATUS_NO_MATCH},
        {"a block align that lies", edit([&](auto& b) { wave(b)->Format.nBlockAlign = 1; }),
         STATUS_NO_MATCH},
        {"bytes per second that lie", edit([&](auto& b) { wave(b)->Format.nAvgBytesPerSec *= 2; }),
         STATUS_NO_MATCH},
        {"valid bits above the container",
         edit([&](auto& b) { wave(b)->Samples.wValidBitsPerSample = (WORD)(format.bits + 8); }),
         STATUS_NO_MATCH},
        {"no channels", edit([&](auto& b) {
             // Block align and bytes per second are zeroed along with the channel count, so they
             // stay consistent with it and only the zero channel count is wrong.
             wave(b)->Format.nChannels = 0;
             wave(b)->Format.nBlockAlign = 0;
             wave(b)->Format.nAvgBytesPerSec = 0;
         }),
         STATUS_NO_MATCH},
        {"an unknown major format", edit([&](auto& b) { header(b)->MajorFormat = kUnknownSet; }),
         STATUS_NO_MATCH},
        {"an unknown sub format", edit([&](auto& b) { wave(b)->SubFormat = kUnknownSet; }),
         STATUS_NO_MATCH},
        {"a pin past the pins",
         edit([&](auto& b) { ((KSPIN_CONNECT*)b.data())->PinId = filter->PinCount(); }),
         STATUS_INVALID_PARAMETER},
        {"an unknown interface",
         edit([&](auto& b) { ((KSPIN_CONNECT*)b.data())->Interface.Id = 77; }), STATUS_NO_MATCH},
    };
    if (bridge >= 0) {
        cases.push_back({"a bridge pin",
                         edit([&](auto& b) { ((KSPIN_CONNECT*)b.data())->PinId = (ULONG)bridge; }),
                         STATUS_INVALID_DEVICE_REQUEST});
    }
    // Baselines taken once, before the loop; each case must leave both exactly where they were.
    const SIZE_T usba = plat_pool_live_count(kUsbaTag);
    const ULONG handles = pc::KsOpenHandles();
    for (const Case& c : cases) {
        // Starts null, so any object written out on failure is caught by the check below.
        PFILE_OBJECT pin = nullptr;
        NTSTATUS status =
            pc::KsCreatePin(filter->Handle(), c.connect.data(), (ULONG)c.connect.size(), &pin);
        EXPECT_EQ(status, c.expected) << c.what;
        EXPECT_EQ(pin, nullptr) << c.what;
        // An unexpected pin is closed at once so it does not spoil the counts of later cases or
        // TearDown's comparison.
        if (pin != nullptr)
            pc::KsClose(pin);
        ExpectNoPinOpen(c.what);
        EXPECT_EQ(plat_pool_live_count(kUsbaTag), usba) << c.what;
        EXPECT_EQ(pc::KsOpenHandles(), handles) << c.what;
    }
    EXPECT_TRUE(host->Device().ControlLog().empty())
        << host->Device().ControlLog().size() << " control requests";
    // The good connection still opens the pin.
    PFILE_OBJECT pin = nullptr;
    // Shows that the failures came from the edits and not from a bad base connection, and that the
    // failed attempts left the filter able to create the pin.
    ASSERT_EQ(pc::KsCreatePin(filter->Handle(), good.data(), (ULONG)good.size(), &pin),
              STATUS_SUCCESS);
    EXPECT_EQ(pc::KsClose(pin), STATUS_SUCCESS);
}

// Records what the completion callback reported. The STATUS_PENDING default stays if the callback
// never runs, so the status check in StreamHeaders also fails when the completion is missing.
struct Outcome {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    static void Done(NTSTATUS status, ULONG_PTR information, PVOID context) {
        Outcome* o = (Outcome*)context;
        o->status = status;
        o->information = information;
    }
};

// For each direction that has a streaming pin, one is opened and left in PAUSE, the bad header
// buffers are submitted, and then the test checks that nothing was queued and that the pin still
// streams.
TEST_P(KsUntrusted, StreamHeaders) {
    for (bool capture : {false, true}) {
        int id = filter->StreamingPin(capture);
        if (id < 0)
            continue;
        NTSTATUS status;
        auto pin = sim::EnginePin::Create(*filter, (uint32_t)id, capture, FormatOf(id), &status);
        ASSERT_NE(pin, nullptr) << std::hex << status;
        // The pin goes through ACQUIRE to PAUSE and stays there while the bad buffers are sent;
        // RUN comes only in the check that it still streams.
        ASSERT_EQ(pin->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
        ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        const ULONG code = capture ? IOCTL_KS_READ_STREAM : IOCTL_KS_WRITE_STREAM;
        // The request of the other direction, which the pin must refuse.
        const ULONG wrong = capture ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM;
        std::vector<uint8_t> data(4096, 0x5A);
        // Builds count well-formed headers that all point at the same 4096-byte buffer; DataUsed
        // is full for render and 0 for capture, where the device fills the buffer.
        auto headers = [&](size_t count) {
            std::vector<KSSTREAM_HEADER> h(count);
            for (KSSTREAM_HEADER& one : h) {
                one = {};
                one.Size = sizeof(KSSTREAM_HEADER);
                one.Data = data.data();
                one.FrameExtent = (ULONG)data.size();
                one.DataUsed = capture ? 0 : (ULONG)data.size();
            }
            return h;
        };
        struct Case {
            const char* what;
            ULONG code;
            std::vector<KSSTREAM_HEADER> headers;
            ULONG length; // bytes of the headers given as the buffer
            NTSTATUS expected;
        };
        // One header's size; lengths such as one + one / 2 cut the second header in the middle.
        const ULONG one = sizeof(KSSTREAM_HEADER);
        // Builds good headers and then applies one change to them, in the way edit does for pin
        // creates.
        auto with = [&](size_t count, auto change) {
            std::vector<KSSTREAM_HEADER> h = headers(count);
            change(h);
            return h;
        };
        std::vector<Case> cases = {
            {capture ? "a write to a capture pin" : "a read from a render pin", wrong, headers(1),
             one, STATUS_INVALID_DEVICE_REQUEST},
            {"a buffer shorter than a header", code, headers(1), one - 8,
             STATUS_INVALID_BUFFER_SIZE},
            {"no buffer", code, {}, 0, STATUS_INVALID_BUFFER_SIZE},
            {"a header size past the buffer", code, with(1, [&](auto& h) { h[0].Size = one + 64; }),
             one, STATUS_INVALID_BUFFER_SIZE},
            {"a header size below a header", code, with(1, [&](auto& h) { h[0].Size = 8; }), one,
             STATUS_INVALID_BUFFER_SIZE},
            {"a header size of 0", code, with(1, [&](auto& h) { h[0].Size = 0; }), one,
             STATUS_INVALID_BUFFER_SIZE},
            {"a second header cut off", code, headers(2), one + one / 2,
             STATUS_INVALID_BUFFER_SIZE},
            {"a second header past the buffer", code,
             with(2, [&](auto& h) { h[1].Size = one * 4; }), 2 * one, STATUS_INVALID_BUFFER_SIZE},
            {"a frame without data", code, with(1, [&](auto& h) { h[0].Data = nullptr; }), one,
             STATUS_INVALID_PARAMETER},
        };
        // DataUsed is only checked against FrameExtent on render, so this case is added only
        // there.
        if (!capture) {
            cases.push_back({"data used past the frame", code,
                             with(1, [&](auto& h) { h[0].DataUsed = h[0].FrameExtent + 4; }), one,
                             STATUS_INVALID_BUFFER_SIZE});
        }
        for (Case& c : cases) {
            Outcome outcome;
            // An empty header list is sent as a null buffer, paired with its length of 0.
            NTSTATUS returned =
                pc::KsSubmit(pin->Handle(), c.code, c.headers.empty() ? nullptr : c.headers.data(),
                             c.length, &Outcome::Done, &outcome);
            // Both the value KsSubmit returns and the status the callback gets must carry the
            // failure, with no bytes reported.
            EXPECT_EQ(returned, c.expected) << c.what;
            EXPECT_EQ(outcome.status, c.expected) << c.what;
            EXPECT_EQ(outcome.information, 0u) << c.what;
        }
        // Zero queued requests and zero bytes show that none of the rejected buffers got as far as
        // the pin's queue.
        pc::PinCounters counters = pc::PinStatistics(pin->Handle());
        EXPECT_EQ(counters.irpsQueued, 0u);
        EXPECT_EQ(counters.bytes, 0u);
        // The pin still streams after all that.
        const sim::EngineFormat f = FormatOf(id);
        // Render needs a source before it runs: one second of frames, rate times the frame size,
        // all 0x11.
        if (!capture)
            pin->SetSource(std::vector<uint8_t>(f.rate * f.FrameBytes(), 0x11));
        pin->Pump(0, 10, 4);
        ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        pin->Pump(100, 10, 4);
        EXPECT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        sim::EngineCounters engine = pin->Counters();
        // At least 5 completed and at most 4 failed are the limits this test accepts for a pin
        // that still streams.
        EXPECT_GE(engine.completed, 5u) << (capture ? "capture" : "render");
        EXPECT_LE(engine.failed, 4u);
        // Closes the pin before the next direction, so each direction starts with no pin instance
        // open.
        pin.reset();
    }
}

// DeviceTestName turns each device name into the suffix of the test names.
INSTANTIATE_TEST_SUITE_P(Fixtures, KsUntrusted,
                         ::testing::Values("dac-hs-async", "uac1-headset.dev"),
                         [](const auto& info) { return DeviceTestName(info.param); });

} // namespace
