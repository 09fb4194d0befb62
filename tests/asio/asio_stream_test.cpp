// The ASIO road end to end: the driver on a simulated device, the test client
// attaching ASIO buffers to the render and capture pins through the port's
// Kernel Streaming dispatch, bit-exact streams in every converted sample type
// against each device width, one event per half with the half index flipping,
// and an output ready that comes late.
#include "asio_util.h"

#include "sim/harness/stream_run.h"

#include <plat/thread.h>

namespace asiotest {
namespace {

uint8_t FindEndpoint(const sim::UsbDevice& device, uint8_t first, sim::EndpointRole role) {
    for (uint8_t a = first; a < first + 15; ++a)
        if (device.Stats(a).role == role)
            return a;
    return 0;
}

struct WidthCase {
    const char* device;
    uint32_t bits; // the pin's (the stream's) sample width
    uint32_t rate;
    bool capture;
    uint32_t channels = 2;
};

struct TypeRow {
    ULONG type;
    uint32_t bytes;
};
const TypeRow kTypes[] = {
    {ASIO_TYPE_INT16_LSB, 2}, {ASIO_TYPE_INT24_LSB, 3}, {ASIO_TYPE_INT32_LSB, 4}};

class AsioStream : public ::testing::TestWithParam<WidthCase> {};

// Render: every half the client fills reaches the device in order after the
// silence the stream starts with, each sample its ASIO bytes moved to the
// stream's width; capture: every half holds the device's signal without a gap.
TEST_P(AsioStream, BitExactInEveryTypeWithOneEventPerHalf) {
    const WidthCase& w = GetParam();
    const uint32_t streamBytes = w.bits / 8;
    const uint32_t halves = 40;
    for (const TypeRow& t : kTypes) {
        SCOPED_TRACE(::testing::Message() << "ASIO type " << t.type);
        Counts before = Counts::Now();
        sim::DeviceSpec spec = Load(w.device);
        std::string error;
        auto host = sim::DriverHost::Start(spec, &error);
        ASSERT_NE(host, nullptr) << error;
        {
            NTSTATUS status;
            auto filter = sim::EngineFilter::Open(KSCATEGORY_AUDIO, &status);
            ASSERT_NE(filter, nullptr) << std::hex << status;
            ClientSetup setup;
            DirectionSetup& d = w.capture ? setup.capture : setup.render;
            d.used = true;
            const uint32_t channels = w.channels;
            d.format.channels = channels;
            d.format.bits = w.bits;
            d.format.rate = w.rate;
            d.sampleType = t.type;
            for (uint32_t c = 0; c < channels; ++c)
                d.slots.push_back(channels - 1 - c); // slots in reverse order
            setup.totalFrames = 512;
            const char* step = "";
            auto client = AsioClient::Open(*filter, setup, &status, &step);
            ASSERT_NE(client, nullptr) << step << ": " << std::hex << status;
            const uint32_t halfFrames = client->HalfFrames();
            ASSERT_EQ(halfFrames, 256u);
            ASSERT_EQ(client->Start(), STATUS_SUCCESS);

            // Render: the stream-format bytes the device must get, half by half.
            std::vector<uint8_t> expected;
            // Capture: the halves at min(ASIO, stream) bytes per sample.
            const uint32_t keep = std::min(t.bytes, streamBytes);
            std::vector<uint8_t> captured;
            uint64_t frame = 0;
            std::vector<ULONG> indices;
            bool lowBytesZero = true;
            auto render = [&](const Half& h) {
                indices.push_back(h.index);
                for (uint32_t i = 0; i < halfFrames; ++i, ++frame) {
                    for (uint32_t c = 0; c < channels; ++c) {
                        uint8_t* s = h.channels[c] + (size_t)i * t.bytes;
                        for (uint32_t b = 0; b < t.bytes; ++b)
                            s[b] = NoiseByte(frame, c, b);
                        if (frame == 0)
                            s[t.bytes - 1] = 0x40; // the first frame is not silence
                    }
                    for (uint32_t slot = 0; slot < channels; ++slot) {
                        const uint8_t* s = h.channels[channels - 1 - slot] + (size_t)i * t.bytes;
                        uint8_t out[4];
                        MoveMsb(s, t.bytes, out, streamBytes);
                        expected.insert(expected.end(), out, out + streamBytes);
                    }
                }
            };
            auto capture = [&](const Half& h) {
                indices.push_back(h.index);
                for (uint32_t i = 0; i < halfFrames; ++i)
                    for (uint32_t slot = 0; slot < channels; ++slot) {
                        const uint32_t c = channels - 1 - slot;
                        const uint8_t* s = h.channels[c] + (size_t)i * t.bytes;
                        for (uint32_t b = 0; b + keep < t.bytes; ++b)
                            lowBytesZero &= s[b] == 0;
                        captured.insert(captured.end(), s + (t.bytes - keep), s + t.bytes);
                    }
            };
            for (uint32_t n = 0; n < halves; ++n)
                ASSERT_TRUE(client->Service(100, capture, render)) << "no event for half " << n;
            // One event per half: the driver may have switched once more since.
            LONG toggles = client->Header()->toggleCount;
            EXPECT_GE((uint64_t)toggles, client->Events());
            EXPECT_LE((uint64_t)toggles, client->Events() + 1);
            for (size_t i = 1; i < indices.size(); ++i)
                ASSERT_NE(indices[i], indices[i - 1]) << "the half index did not flip at " << i;
            EXPECT_EQ(client->Stop(), STATUS_SUCCESS);

            sim::UsbDevice& device = host->Device();
            if (!w.capture) {
                uint8_t ep = FindEndpoint(device, 0x01, sim::EndpointRole::OutData);
                ASSERT_NE(ep, 0);
                sim::StreamFormat f = device.Stats(ep).format;
                std::vector<uint8_t> sink = device.SinkBytes(ep);
                // The stream starts with the cyclic buffer's silence and the
                // half the driver took before the client had filled one.
                const size_t frameBytes = (size_t)f.channels * f.subslot;
                size_t start = 0;
                while (start + frameBytes <= sink.size() &&
                       std::all_of(sink.begin() + start, sink.begin() + start + frameBytes,
                                   [](uint8_t b) { return b == 0; }))
                    start += frameBytes;
                ASSERT_GE(start, (size_t)halfFrames * frameBytes) << "no leading silence";
                std::vector<uint8_t> played(sink.begin() + start, sink.end());
                uint64_t frames = 0;
                std::string detail;
                EXPECT_TRUE(sim::CheckRender(played, {f.channels, f.subslot}, expected,
                                             {channels, streamBytes}, &frames, &detail))
                    << detail;
                EXPECT_GE(frames, (uint64_t)(halves - 6) * halfFrames) << detail;
            } else {
                EXPECT_TRUE(lowBytesZero);
                uint8_t ep = FindEndpoint(device, 0x81, sim::EndpointRole::CaptureData);
                ASSERT_NE(ep, 0);
                uint64_t first = 0;
                std::string detail;
                EXPECT_TRUE(sim::CheckCapture(captured, {channels, keep}, device.CaptureLog(ep),
                                              spec.behaviour.captureSignal, device.Stats(ep).format,
                                              &first, &detail))
                    << detail;
                EXPECT_EQ(captured.size(), (size_t)halves * halfFrames * channels * keep);
            }
            client.reset();
        }
        host->Stop();
        host.reset();
        Counts after = Counts::Now();
        EXPECT_TRUE(after == before)
            << "before: " << before.Describe() << "\nafter: " << after.Describe();
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, AsioStream,
                         ::testing::Values(WidthCase{"dac-hs-async", 16, 48000, false},
                                           WidthCase{"dac-hs-async", 24, 48000, false},
                                           WidthCase{"uac2-async-dac.dev", 32, 48000, false},
                                           WidthCase{"uac1-headset.dev", 16, 48000, false},
                                           WidthCase{"uac1-headset.dev", 16, 48000, true, 1},
                                           WidthCase{"uac2-implicit-duplex.dev", 24, 48000, true},
                                           WidthCase{"uac2-capture-only.dev", 24, 48000, true}),
                         [](const auto& info) {
                             std::string name = info.param.device;
                             name = name.substr(0, name.find('.'));
                             for (char& ch : name)
                                 if (ch == '-')
                                     ch = '_';
                             return name + "_" + std::to_string(info.param.bits) +
                                    (info.param.capture ? "_capture" : "_render");
                         });

} // namespace
} // namespace asiotest
