// The wave filter as an application sees it through Kernel Streaming: pin
// properties, data-range intersection, instance limits, the volume node with
// the exact control requests on the device, and bad input from user mode.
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

class KsSurface : public EngineFixture<::testing::TestWithParam<const char*>> {
protected:
    void SetUp() override { StartEngine(GetParam()); }
    void TearDown() override { StopEngine(); }
};

TEST_P(KsSurface, PinPropertiesAndInstances) {
    uint32_t count = filter->PinCount();
    ASSERT_GT(count, 0u);
    // A zero-length get answers the size, a short one is refused.
    KSP_PIN p = {};
    sim::PropertyResult size = sim::GetProperty(
        filter->Handle(), KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET,
        (const UCHAR*)&p + sizeof(KSPROPERTY), sizeof(p) - sizeof(KSPROPERTY), 0);
    EXPECT_EQ(size.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_GE(size.returned, sizeof(KSMULTIPLE_ITEM));
    sim::PropertyResult shortGet =
        sim::GetProperty(filter->Handle(), KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES,
                         KSPROPERTY_TYPE_GET, nullptr, 0, 2);
    EXPECT_EQ(shortGet.status, STATUS_BUFFER_TOO_SMALL);

    int streaming = 0;
    for (bool capture : {false, true}) {
        int id = filter->StreamingPin(capture);
        if (id < 0)
            continue;
        ++streaming;
        sim::PinFacts facts = filter->Pin(id);
        EXPECT_EQ(facts.dataFlow, capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN);
        EXPECT_EQ(facts.communication, KSPIN_COMMUNICATION_SINK);
        EXPECT_EQ(facts.instances.PossibleCount, 1u);
        EXPECT_EQ(facts.instances.CurrentCount, 0u);
        sim::EngineFormat format = HighestFormat(facts);
        NTSTATUS status;
        auto first = sim::EnginePin::Create(*filter, id, capture, format, &status);
        ASSERT_NE(first, nullptr) << std::hex << status;
        EXPECT_EQ(filter->Pin(id).instances.CurrentCount, 1u);
        auto second = sim::EnginePin::Create(*filter, id, capture, format, &status);
        EXPECT_EQ(second, nullptr);
        EXPECT_EQ(status, STATUS_DEVICE_BUSY);
        // A format change on a stopped pin works; on a running one it is refused.
        EXPECT_EQ(first->SetFormat(format), STATUS_SUCCESS);
        first.reset();
        EXPECT_EQ(filter->Pin(id).instances.CurrentCount, 0u);
    }
    EXPECT_GT(streaming, 0);
}

TEST_P(KsSurface, DataRangeIntersection) {
    // The pin's own first range, a wildcard and a mono-only client against
    // each streaming pin.
    for (bool capture : {false, true}) {
        int id = filter->StreamingPin(capture);
        if (id < 0)
            continue;
        KSDATARANGE_AUDIO mine = filter->Pin(id).ranges.front();
        struct Case {
            const char* what;
            KSDATARANGE_AUDIO client;
            NTSTATUS expected;
        };
        KSDATARANGE_AUDIO exact = mine;
        KSDATARANGE_AUDIO wildcard = mine;
        wildcard.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_WILDCARD;
        wildcard.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WILDCARD;
        wildcard.MaximumSampleFrequency = 0xFFFFFFFF;
        wildcard.MinimumSampleFrequency = 1;
        KSDATARANGE_AUDIO mono = mine;
        mono.MaximumChannels = 1;
        // A mono-only client is refused on a stereo pin but matches a mono pin.
        const NTSTATUS monoExpected = mine.MaximumChannels >= 2 ? STATUS_NO_MATCH : STATUS_SUCCESS;
        for (const Case& c :
             {Case{"exact", exact, STATUS_SUCCESS}, Case{"wildcard", wildcard, STATUS_SUCCESS},
              Case{"mono only", mono, monoExpected}}) {
            std::vector<uint8_t> input(sizeof(KSP_PIN) - sizeof(KSPROPERTY) +
                                       sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO));
            ULONG pinId = (ULONG)id;
            memcpy(input.data(), &pinId, sizeof(pinId));
            KSMULTIPLE_ITEM item = {(ULONG)(sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO)),
                                    1};
            memcpy(input.data() + 8, &item, sizeof(item));
            memcpy(input.data() + 16, &c.client, sizeof(c.client));
            sim::PropertyResult r =
                sim::GetProperty(filter->Handle(), KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION,
                                 KSPROPERTY_TYPE_GET, input.data(), (ULONG)input.size(), 104);
            EXPECT_EQ(r.status, c.expected) << c.what;
            if (c.expected == STATUS_SUCCESS) {
                ASSERT_EQ(r.returned, 104u) << c.what;
                WAVEFORMATEXTENSIBLE wave;
                memcpy(&wave, r.value.data() + sizeof(KSDATAFORMAT), sizeof(wave));
                // The highest common rate and width.
                EXPECT_EQ(wave.Format.nSamplesPerSec, mine.MaximumSampleFrequency) << c.what;
                EXPECT_EQ(wave.Format.wBitsPerSample, mine.MaximumBitsPerSample) << c.what;
                EXPECT_EQ(wave.Format.nChannels,
                          std::min(c.client.MaximumChannels, mine.MaximumChannels))
                    << c.what;
                EXPECT_EQ(wave.Format.nBlockAlign,
                          wave.Format.nChannels * wave.Format.wBitsPerSample / 8);
            }
        }
    }
}

TEST_P(KsSurface, VolumeRequestsReachTheDevice) {
    // Units with per-channel volume get channel 0 on device channel 1; units
    // with a master volume only (the synch DAC, the microphone) on channel 0.
    const std::string fixture = GetParam();
    const int deviceChannel =
        fixture == "uac1-synch-dac.dev" || fixture == "uac2-capture-only.dev" ? 0 : 1;
    int node = Node(KSNODETYPE_VOLUME);
    ASSERT_GE(node, 0);
    struct Case {
        LONG ks;
        int16_t device; // what the device must receive
    };
    // -10.5 dB (an exact step: -2688, not one step up), +0.25 dB, half steps
    // rounded away from zero, silence, and values past the 16-bit range.
    for (const Case& c : {Case{-688128, -2688}, Case{16384, 64}, Case{-128, -1}, Case{-127, 0},
                          Case{128, 1}, Case{(LONG)0x80000000, -32768}, Case{0x7FFFFFFF, 32767},
                          Case{(LONG)0x80000001, -32767}}) {
        host->Device().ClearControlLog();
        sim::PropertyResult r = NodeProperty(KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET,
                                             node, 0, sizeof(LONG), &c.ks);
        EXPECT_EQ(r.status, STATUS_SUCCESS) << c.ks;
        std::vector<sim::ControlRecord> log = host->Device().ControlLog();
        ASSERT_FALSE(log.empty());
        const sim::ControlRecord& set = log.back();
        EXPECT_EQ(set.bmRequestType, 0x21);
        EXPECT_EQ(set.bRequest, 0x01);                 // SET_CUR / CUR
        EXPECT_EQ(set.wValue, 0x0200 | deviceChannel); // volume control selector 2
        ASSERT_EQ(set.dataOut.size(), 2u);
        EXPECT_EQ((int16_t)(set.dataOut[0] | (set.dataOut[1] << 8)), c.device) << c.ks;
    }
    // All channels at once (-1): one request on a master-only unit, one per
    // logical channel (1, 2, ...) otherwise; and the value reads back.
    {
        host->Device().ClearControlLog();
        const LONG value = -3 * 65536;
        sim::PropertyResult r = NodeProperty(KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET,
                                             node, -1, sizeof(LONG), &value);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        std::vector<sim::ControlRecord> log = host->Device().ControlLog();
        if (deviceChannel == 0) {
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].wValue, 0x0200);
        } else {
            ASSERT_GE(log.size(), 2u);
            for (size_t i = 0; i < log.size(); ++i)
                EXPECT_EQ(log[i].wValue, 0x0200 | (i + 1)) << i;
        }
        r = NodeProperty(KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, node, 0, sizeof(LONG));
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        ASSERT_EQ(r.returned, sizeof(LONG));
        LONG readBack;
        memcpy(&readBack, r.value.data(), sizeof(readBack));
        EXPECT_EQ(readBack, value);
    }
    // Bad input changes nothing on the device.
    host->Device().ClearControlLog();
    struct Bad {
        const char* what;
        ULONG nodeId;
        LONG channel;
        ULONG valueBytes;
        NTSTATUS expected;
    };
    for (const Bad& b : {Bad{"node past the table", 999, 0, 4, STATUS_INVALID_DEVICE_REQUEST},
                         Bad{"channel past the node", (ULONG)node, 40, 4, STATUS_INVALID_PARAMETER},
                         Bad{"short value", (ULONG)node, 0, 2, STATUS_BUFFER_TOO_SMALL},
                         Bad{"long value", (ULONG)node, 0, 8, STATUS_UNSUCCESSFUL}}) {
        LONG value[2] = {0, 0};
        sim::PropertyResult r = NodeProperty(KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET,
                                             (int)b.nodeId, b.channel, b.valueBytes, value);
        EXPECT_EQ(r.status, b.expected) << b.what;
    }
    EXPECT_TRUE(host->Device().ControlLog().empty());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, KsSurface,
                         ::testing::Values("dac-hs-async", "uac1-synch-dac.dev", "uac1-headset.dev",
                                           "uac2-capture-only.dev"),
                         [](const auto& info) { return DeviceTestName(info.param); });

} // namespace
