// What the ASIO road leaves behind and how it copes with a late client:
// however the client ends (detach, stop and close, closing running pins
// without detaching, the device removed while running) the user mappings, the
// pool, the referenced event and the handles are back where they were; an
// output ready that comes late halts the render side until it comes, and the
// device then gets the halves in order with nothing lost or repeated. DSD on
// the device whose audio-control string announces it.
#include "asio_util.h"

#include "sim/harness/stream_run.h"

#include <plat/thread.h>

#include <algorithm>

namespace asiotest {
namespace {

uint8_t RenderEndpoint(const sim::UsbDevice& device) {
    for (uint8_t a = 0x01; a < 0x10; ++a)
        if (device.Stats(a).role == sim::EndpointRole::OutData)
            return a;
    return 0;
}

ClientSetup Duplex(uint32_t bits) {
    ClientSetup s;
    s.render.used = s.capture.used = true;
    s.render.format = {2, bits, 48000};
    s.capture.format = {2, bits, 48000};
    s.render.sampleType = s.capture.sampleType = ASIO_TYPE_INT32_LSB;
    s.render.slots = s.capture.slots = {0, 1};
    return s;
}

enum class Ending { Detach, CloseRunning, RemoveRunning, CloseStopped };

struct EndingCase {
    const char* what;
    Ending ending;
};

class AsioEnding : public ::testing::TestWithParam<EndingCase> {};

TEST_P(AsioEnding, NothingOfTheMappedMemorySurvives) {
    const EndingCase& e = GetParam();
    Counts beforeHost = Counts::Now();
    std::string error;
    auto host = sim::DriverHost::Start(Load("uac2-implicit-duplex.dev"), &error);
    ASSERT_NE(host, nullptr) << error;
    {
        NTSTATUS status;
        auto filter = sim::EngineFilter::Open(KSCATEGORY_AUDIO, &status);
        ASSERT_NE(filter, nullptr) << std::hex << status;
        Counts before = Counts::Now();
        const char* step = "";
        auto client = AsioClient::Open(*filter, Duplex(24), &status, &step);
        ASSERT_NE(client, nullptr) << step << ": " << std::hex << status;
        EXPECT_EQ(plat_user_mapping_count(), before.mappings + 2);
        ASSERT_EQ(client->Start(), STATUS_SUCCESS);
        for (int n = 0; n < 10; ++n)
            ASSERT_TRUE(client->Service(100, nullptr, nullptr));
        switch (e.ending) {
        case Ending::Detach:
            EXPECT_EQ(client->Stop(), STATUS_SUCCESS);
            EXPECT_EQ(client->Unregister(), STATUS_SUCCESS);
            // Unregistered twice: refused.
            EXPECT_EQ(client->Unregister(), STATUS_INVALID_DEVICE_REQUEST);
            client->ClosePins();
            break;
        case Ending::CloseRunning:
            client->ClosePins();
            break;
        case Ending::RemoveRunning:
            host->Unplug();
            client->ClosePins();
            break;
        case Ending::CloseStopped:
            EXPECT_EQ(client->Stop(), STATUS_SUCCESS);
            client->ClosePins();
            break;
        }
        EXPECT_EQ(plat_user_mapping_count(), before.mappings);
        client.reset();
        if (e.ending != Ending::RemoveRunning) {
            // The pool is compared once the device is gone: the adapter's
            // lookaside lists keep entries of the run until then.
            Counts after = Counts::Now();
            after.usba = before.usba;
            EXPECT_TRUE(after == before)
                << "before: " << before.Describe() << "\nafter: " << after.Describe();
        }
        filter.reset();
    }
    host->Stop();
    host.reset();
    Counts after = Counts::Now();
    EXPECT_TRUE(after == beforeHost)
        << "before: " << beforeHost.Describe() << "\nafter: " << after.Describe();
}

INSTANTIATE_TEST_SUITE_P(Endings, AsioEnding,
                         ::testing::Values(EndingCase{"detach", Ending::Detach},
                                           EndingCase{"close_running", Ending::CloseRunning},
                                           EndingCase{"remove_running", Ending::RemoveRunning},
                                           EndingCase{"close_stopped", Ending::CloseStopped}),
                         [](const auto& info) { return std::string(info.param.what); });

// Fills each half with a running counter per channel and keeps what the
// device must get in stream order (24-bit stream, Int32LSB: the three high bytes).
struct CounterSource {
    uint32_t next = 1;
    std::vector<uint8_t> expected;
    void Fill(const Half& h, uint32_t halfFrames) {
        for (uint32_t i = 0; i < halfFrames; ++i, ++next)
            for (uint32_t c = 0; c < 2; ++c) {
                uint32_t v = (next * 2 + c) << 8;
                memcpy(h.channels[c] + 4 * i, &v, 4);
                uint8_t b[4];
                memcpy(b, &v, 4);
                expected.insert(expected.end(), b + 1, b + 4);
            }
    }
};

TEST(AsioRender, LateOutputReadyHaltsAndResumesInOrder) {
    std::string error;
    auto host = sim::DriverHost::Start(Load("dac-hs-async"), &error);
    ASSERT_NE(host, nullptr) << error;
    {
        NTSTATUS status;
        auto filter = sim::EngineFilter::Open(KSCATEGORY_AUDIO, &status);
        ASSERT_NE(filter, nullptr) << std::hex << status;
        ClientSetup setup;
        setup.render.used = true;
        setup.render.format = {2, 24, 48000};
        setup.render.slots = {0, 1};
        auto client = AsioClient::Open(*filter, setup, &status);
        ASSERT_NE(client, nullptr) << std::hex << status;
        ASSERT_EQ(client->Start(), STATUS_SUCCESS);
        const uint32_t halfFrames = client->HalfFrames();
        CounterSource source;
        auto fill = [&](const Half& h) { source.Fill(h, halfFrames); };
        for (int n = 0; n < 10; ++n)
            ASSERT_TRUE(client->Service(100, nullptr, fill));
        // The client fills a half but reports it 60 ms late: no other event
        // comes meanwhile (the driver asks once per half).
        ASSERT_TRUE(client->Service(100, nullptr, fill, false));
        const uint64_t events = client->Events();
        plat_sleep_100ns(plat::Ms(60));
        EXPECT_EQ(client->Events(), events);
        EXPECT_FALSE(client->Service(0, nullptr, nullptr, false)) << "a second event for one half";
        EXPECT_EQ(client->OutputReady(), STATUS_SUCCESS);
        for (int n = 0; n < 10; ++n)
            ASSERT_TRUE(client->Service(100, nullptr, fill)) << "no event after the late half";
        EXPECT_EQ(client->Stop(), STATUS_SUCCESS);

        sim::UsbDevice& device = host->Device();
        uint8_t ep = RenderEndpoint(device);
        ASSERT_NE(ep, 0);
        sim::StreamFormat f = device.Stats(ep).format;
        EXPECT_GE(device.Stats(ep).stops + device.Stats(ep).underruns, 1u)
            << "the late half did not starve the device";
        std::vector<uint8_t> sink = device.SinkBytes(ep);
        const size_t frameBytes = (size_t)f.channels * f.subslot;
        size_t start = 0;
        while (start + frameBytes <= sink.size() &&
               std::all_of(sink.begin() + start, sink.begin() + start + frameBytes,
                           [](uint8_t b) { return b == 0; }))
            start += frameBytes;
        std::vector<uint8_t> played(sink.begin() + start, sink.end());
        uint64_t frames = 0;
        std::string detail;
        EXPECT_TRUE(sim::CheckRender(played, {f.channels, f.subslot}, source.expected, {2, 3},
                                     &frames, &detail))
            << detail;
        EXPECT_GE(frames, 14u * halfFrames) << detail;
        client.reset();
    }
    host->Stop();
}

// DSD: device mode 1 through the filter, DSDInt8MSB1 halves, one 32-bit
// device word per four DSD bytes of a channel at 1/32 of the DSD rate, DSD
// silence before the first filled half; the device refuses a PCM stream.
TEST(AsioDsd, NativeDsdThroughTheAsioRoad) {
    Counts before = Counts::Now();
    std::string error;
    auto host = sim::DriverHost::Start(Load("uac2-async-dac.dev"), &error);
    ASSERT_NE(host, nullptr) << error;
    {
        NTSTATUS status;
        auto filter = sim::EngineFilter::Open(KSCATEGORY_AUDIO, &status);
        ASSERT_NE(filter, nullptr) << std::hex << status;
        const sim::EngineFormat dsd64 = {2, 32, 2822400 / 32};
        {
            // Not an ASIO stream: refused when it runs.
            int id = filter->StreamingPin(false);
            ASSERT_GE(id, 0);
            auto pcm = sim::EnginePin::Create(*filter, (uint32_t)id, false, dsd64, &status);
            ASSERT_NE(pcm, nullptr) << std::hex << status;
            EXPECT_EQ(pcm->SetState(KSSTATE_RUN), STATUS_INVALID_DEVICE_REQUEST);
        }
        // The mode is a 16-bit value: other sizes are refused before anything is sent.
        host->Device().ClearControlLog();
        for (ULONG size : {1u, 3u, 4u}) {
            ULONG value = 1;
            EXPECT_EQ(sim::GetProperty(filter->Handle(), KSPROPSETID_UsbAudioPrivate,
                                       KSPROPERTY_USBAUDIO_DEVICE_MODE, KSPROPERTY_TYPE_SET,
                                       nullptr, 0, size, &value)
                          .status,
                      STATUS_INVALID_PARAMETER)
                << size << " bytes";
        }
        EXPECT_TRUE(host->Device().ControlLog().empty());

        ClientSetup setup;
        setup.render.used = true;
        setup.render.format = dsd64;
        setup.render.sampleType = ASIO_TYPE_DSD_INT8_MSB1;
        setup.render.slots = {0, 1};
        setup.totalFrames = 4096;
        setup.deviceMode = 1;
        const char* step = "";
        auto client = AsioClient::Open(*filter, setup, &status, &step);
        ASSERT_NE(client, nullptr) << step << ": " << std::hex << status;
        EXPECT_EQ(client->HalfFrames(), 2048u);
        ASSERT_EQ(client->Start(), STATUS_SUCCESS);
        // The vendor request put every streaming interface in mode 1.
        bool modeSent = false;
        for (const sim::ControlRecord& r : host->Device().ControlLog())
            modeSent |= (r.bmRequestType & 0x60) == 0x40 && r.wValue == 1;
        EXPECT_TRUE(modeSent);

        std::vector<uint8_t> expected; // device words in stream order
        uint64_t at = 0;
        auto fill = [&](const Half& h) {
            for (uint32_t i = 0; i < 2048; ++i, ++at)
                for (uint32_t c = 0; c < 2; ++c)
                    h.channels[c][i] = NoiseByte(at, c, 0) | (at == 0 ? 0x01 : 0);
            // Per device frame, each channel's word: its next four bytes in order.
            for (uint32_t f = 0; f < 512; ++f)
                for (uint32_t c = 0; c < 2; ++c)
                    expected.insert(expected.end(), h.channels[c] + 4 * f,
                                    h.channels[c] + 4 * f + 4);
        };
        for (int n = 0; n < 20; ++n)
            ASSERT_TRUE(client->Service(200, nullptr, fill));
        EXPECT_EQ(client->Stop(), STATUS_SUCCESS);

        sim::UsbDevice& device = host->Device();
        uint8_t ep = RenderEndpoint(device);
        ASSERT_NE(ep, 0);
        sim::StreamFormat f = device.Stats(ep).format;
        ASSERT_EQ(f.subslot, 4);
        EXPECT_EQ(f.rate, 88200u);
        std::vector<uint8_t> sink = device.SinkBytes(ep);
        const size_t frameBytes = (size_t)f.channels * f.subslot;
        size_t start = 0;
        while (start + frameBytes <= sink.size() &&
               std::all_of(sink.begin() + start, sink.begin() + start + frameBytes,
                           [](uint8_t b) { return b == 0xAA; }))
            start += frameBytes;
        EXPECT_GE(start, 512 * frameBytes) << "no DSD silence before the first half";
        std::vector<uint8_t> played(sink.begin() + start, sink.end());
        uint64_t frames = 0;
        std::string detail;
        EXPECT_TRUE(
            sim::CheckRender(played, {f.channels, f.subslot}, expected, {2, 4}, &frames, &detail))
            << detail;
        EXPECT_GE(frames, 14u * 512) << detail;
        client.reset();
    }
    host->Stop();
    host.reset();
    Counts after = Counts::Now();
    EXPECT_TRUE(after == before) << "before: " << before.Describe()
                                 << "\nafter: " << after.Describe();
}

} // namespace
} // namespace asiotest
