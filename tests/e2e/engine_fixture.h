// Shared set-up of the audio-engine tests: the driver started through the
// port-class library on a simulated device, its wave filter opened through
// Kernel Streaming, node properties by node and channel, and the counts that
// show nothing was left behind.
#pragma once

#include "e2e_util.h"
#include "sim/engine/audio_engine.h"
#include "sim/harness/stream_run.h"

#include <pc/pctest.h>
#include <plat/kernel.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace e2e {

const ULONG kUsbaTag = ((ULONG)'U' | ((ULONG)'S' << 8) | ((ULONG)'B' << 16) | ((ULONG)'A' << 24));
const ULONG kPccrTag = ((ULONG)'P' | ((ULONG)'c' << 8) | ((ULONG)'C' << 16) | ((ULONG)'r' << 24));

// What a run may not leave behind: driver pool, IRPs, KS handles, device objects.
struct EngineCounts {
    SIZE_T usba, pccr, irps, handles, devices;
    static EngineCounts Now() {
        return {plat_pool_live_count(kUsbaTag), plat_pool_live_count(kPccrTag),
                plat_irp_live_count(), pc::KsOpenHandles(), plat_device_live_count()};
    }
    void ExpectSame(const EngineCounts& before) const {
        EXPECT_EQ(usba, before.usba) << "pool tagged USBA";
        EXPECT_EQ(pccr, before.pccr) << "pool tagged PcCr";
        EXPECT_EQ(irps, before.irps) << "IRPs";
        EXPECT_EQ(handles, before.handles) << "KS handles";
        EXPECT_EQ(devices, before.devices) << "device objects";
    }
};

// A format the pin's first range allows: its widest sample and most channels
// (at most 2), at the wanted rate when the range has it, else its highest.
inline sim::EngineFormat FormatFor(const sim::PinFacts& pin, uint32_t rate) {
    const KSDATARANGE_AUDIO& r = pin.ranges.front();
    sim::EngineFormat f;
    f.channels = r.MaximumChannels < 2 ? r.MaximumChannels : 2;
    f.bits = r.MaximumBitsPerSample;
    f.rate = rate >= r.MinimumSampleFrequency && rate <= r.MaximumSampleFrequency
                 ? rate
                 : r.MaximumSampleFrequency;
    return f;
}

// The same at the range's highest rate.
inline sim::EngineFormat HighestFormat(const sim::PinFacts& pin) {
    return FormatFor(pin, pin.ranges.front().MaximumSampleFrequency);
}

// The first endpoint from `first` on that plays `role`, or 0.
inline uint8_t FindEndpoint(const sim::UsbDevice& device, uint8_t first, sim::EndpointRole role) {
    for (uint8_t a = first; a < first + 15; ++a)
        if (device.Stats(a).role == role)
            return a;
    return 0;
}

// A device name as a test name: no ".dev", '_' for '-'.
// The frames of a stream that are not all zero: a paused or starting device
// plays silence between them, the sequence of sounding frames must still be the
// client's.
inline std::vector<uint8_t> SoundingFrames(const std::vector<uint8_t>& bytes, uint32_t frame) {
    std::vector<uint8_t> out;
    for (size_t at = 0; at + frame <= bytes.size(); at += frame) {
        bool zero = true;
        for (uint32_t i = 0; i < frame && zero; ++i)
            zero = bytes[at + i] == 0;
        if (!zero)
            out.insert(out.end(), bytes.begin() + at, bytes.begin() + at + frame);
    }
    return out;
}

// The device's capture signal in stretches of packets that continue each other
// (a run opens the stream again and restarts the signal): first sample, frames.
inline std::vector<sim::CaptureRun> SignalStretches(const std::vector<sim::CaptureRecord>& log) {
    std::vector<sim::CaptureRun> stretches;
    for (const sim::CaptureRecord& r : log) {
        if (r.samples == 0)
            continue;
        if (stretches.empty() ||
            r.firstSample != stretches.back().firstSample + stretches.back().frames)
            stretches.push_back({r.firstSample, 0});
        stretches.back().frames += r.samples;
    }
    return stretches;
}

// Every stretch reached the client whole, as one run of its own, but the last,
// which may end early (in the request a stop takes back, or one still queued).
inline void ExpectWholeStretches(const std::vector<sim::CaptureRun>& runs,
                                 const std::vector<sim::CaptureRun>& stretches,
                                 const std::string& detail) {
    ASSERT_EQ(runs.size(), stretches.size()) << detail;
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].firstSample, stretches[i].firstSample) << "run " << i << " of " << detail;
        if (i + 1 < runs.size())
            EXPECT_EQ(runs[i].frames, stretches[i].frames) << "run " << i << " of " << detail;
        else
            EXPECT_LE(runs[i].frames, stretches[i].frames) << detail;
    }
}

inline std::string DeviceTestName(std::string device) {
    device = device.substr(0, device.find('.'));
    for (char& ch : device)
        if (ch == '-')
            ch = '_';
    return device;
}

// A test (Base: ::testing::Test or a TestWithParam) with a driver host and
// the opened wave filter.
template <class Base = ::testing::Test> class EngineFixture : public Base {
protected:
    // Starts the driver on the device (built-in name or fixture file) and
    // opens the filter; a failure stops the test (ASSERT_NO_FATAL_FAILURE).
    void StartEngine(const std::string& device) { StartEngine(LoadDevice(device)); }
    void StartEngine(const sim::DeviceSpec& spec) {
        std::string error;
        host = sim::DriverHost::Start(spec, &error);
        ASSERT_NE(host, nullptr) << error;
        NTSTATUS status;
        filter = sim::EngineFilter::Open(KSCATEGORY_AUDIO, &status);
        ASSERT_NE(filter, nullptr) << std::hex << status;
    }
    // Closes the filter and stops and removes the driver.
    void StopEngine() {
        filter.reset();
        if (host)
            host->Stop();
        host.reset();
    }
    // The first node of a type, or -1.
    int Node(const GUID& type) {
        const PCFILTER_DESCRIPTOR* d =
            pc::PortFilterDescriptor(pc::FindSubdevice(host->Fdo(), u"vornwave"));
        for (ULONG i = 0; d != nullptr && i < d->NodeCount; ++i) {
            const PCNODE_DESCRIPTOR* n =
                (const PCNODE_DESCRIPTOR*)((const UCHAR*)d->Nodes + (SIZE_T)i * d->NodeSize);
            if (n->Type != nullptr && IsEqualGUID(*n->Type, type))
                return (int)i;
        }
        return -1;
    }
    // An audio property of a node's channel (verb: KSPROPERTY_TYPE_GET, SET or
    // BASICSUPPORT), through the filter's handle.
    sim::PropertyResult NodeProperty(ULONG id, ULONG verb, int node, LONG channel, ULONG valueBytes,
                                     const void* value = nullptr) {
        KSNODEPROPERTY_AUDIO_CHANNEL instance = {};
        instance.NodeProperty.NodeId = (ULONG)node;
        instance.Channel = channel;
        return sim::GetProperty(filter->Handle(), KSPROPSETID_Audio, id,
                                verb | KSPROPERTY_TYPE_TOPOLOGY,
                                (const UCHAR*)&instance + sizeof(KSPROPERTY),
                                sizeof(instance) - sizeof(KSPROPERTY), valueBytes, value);
    }

    std::unique_ptr<sim::DriverHost> host;
    std::unique_ptr<sim::EngineFilter> filter;
};

} // namespace e2e
