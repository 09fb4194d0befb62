// Every failure path leaves the system clean. Each sweep fails one thing at a
// time (the 1st, 2nd, ... allocation; the nth control request of the start;
// the next URB in a given stream state; the device itself), checks that the
// operation reports the failure, that nothing of it is left behind, and that
// the same operation then succeeds without the fault.
#include "adapter.h"
#include "engine_fixture.h"
#include "sim/harness/pcm.h"
#include "sim/harness/stream_run.h"

#include <pc/pctest.h>
#include <plat/kernel.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

// Everything a failed operation could leave behind.
struct Residue {
    SIZE_T pool, irps, mdls, devices, objects, handles, mappings, ksHandles;
    static Residue Now() {
        return {plat_pool_live_total(),    plat_irp_live_count(),    plat_mdl_live_count(),
                plat_device_live_count(),  plat_object_live_count(), plat_handle_live_count(),
                plat_user_mapping_count(), pc::KsOpenHandles()};
    }
    // Gtest failures name the counter that differs.
    void ExpectSame(const Residue& b) const {
        EXPECT_EQ(pool, b.pool) << "pool blocks";
        EXPECT_EQ(irps, b.irps) << "IRPs";
        EXPECT_EQ(mdls, b.mdls) << "MDLs";
        EXPECT_EQ(devices, b.devices) << "device objects";
        EXPECT_EQ(objects, b.objects) << "referenced objects";
        EXPECT_EQ(handles, b.handles) << "handles";
        EXPECT_EQ(mappings, b.mappings) << "user mappings";
        EXPECT_EQ(ksHandles, b.ksHandles) << "KS handles";
    }
};

// One stream of each direction and pacing scheme.
struct StreamCase {
    const char* name;
    const char* fixture;
    bool capture;
};
const StreamCase kStreams[] = {
    {"explicit_feedback_render", "dac-hs-async", false},
    {"fixed_pattern_render", "dac-fs-adaptive", false},
    {"implicit_feedback_render", "uac2-implicit-duplex.dev", false},
    {"capture", "uac2-implicit-duplex.dev", true},
    {"capture_full_speed", "uac1-headset.dev", true},
};

std::string StreamName(const ::testing::TestParamInfo<StreamCase>& info) {
    return info.param.name;
}

// A started device with its wave filter open, and a pin of one direction.
class StreamSweep : public e2e::EngineFixture<::testing::TestWithParam<StreamCase>> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartEngine(GetParam().fixture));
        pinId_ = filter->StreamingPin(GetParam().capture);
        ASSERT_GE(pinId_, 0);
        format_ = e2e::FormatFor(filter->Pin(pinId_), 48000);
        source_.assign(format_.FrameBytes() * format_.rate, 0x5A);
    }
    void TearDown() override {
        plat_fail_allocations(0, 0);
        StopEngine();
    }

    // Creates the pin and takes it to run; the first failing step's status.
    NTSTATUS Open(std::unique_ptr<sim::EnginePin>& pin) {
        NTSTATUS status = STATUS_SUCCESS;
        pin = sim::EnginePin::Create(*filter, pinId_, GetParam().capture, format_, &status);
        if (pin == nullptr)
            return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        if (!GetParam().capture)
            pin->SetSource(source_);
        for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
            status = pin->SetState(state);
            if (!NT_SUCCESS(status))
                return status;
            if (state == KSSTATE_PAUSE) {
                // Requests queued before the run, as the engine does; one
                // refused for want of memory fails the start as the client sees it.
                pin->Pump(0, 10, 4);
                const sim::EngineCounters c = pin->Counters();
                if (c.failed != 0)
                    return c.lastError;
            }
        }
        return STATUS_SUCCESS;
    }
    // Stops and closes; both must succeed whatever happened before.
    void Close(std::unique_ptr<sim::EnginePin>& pin) {
        if (pin == nullptr)
            return;
        EXPECT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        EXPECT_TRUE(pin->Drain(1000));
        EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
        pin.reset();
    }
    // A stream that runs 200 ms without a failed request moves data.
    void ExpectStreams() {
        std::unique_ptr<sim::EnginePin> pin;
        ASSERT_EQ(Open(pin), STATUS_SUCCESS);
        pin->Pump(200, 10, 4);
        sim::EngineCounters c = pin->Counters();
        EXPECT_GE(c.completed, 15u);
        EXPECT_EQ(c.failed, 0u) << std::hex << c.lastError;
        EXPECT_GT(c.bytes, 0u);
        Close(pin);
    }

    int pinId_ = -1;
    sim::EngineFormat format_;
    std::vector<uint8_t> source_;
};

// The stream's start (pin create, acquire, pause with requests queued, run)
// with its nth allocation failing, for every n until the start needs no more.
TEST_P(StreamSweep, StartFailsCleanlyAtEachAllocation) {
    const Residue before = Residue::Now();
    ULONG failedStarts = 0;
    ULONG skip = 0;
    for (; skip < 500; ++skip) {
        SCOPED_TRACE("stream start with allocation " + std::to_string(skip + 1) + " failing");
        std::unique_ptr<sim::EnginePin> pin;
        plat_fail_allocations(skip, 1);
        NTSTATUS status = Open(pin);
        const bool injected = plat_failed_allocations() > 0;
        plat_fail_allocations(0, 0);
        if (!injected) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            Close(pin);
            break;
        }
        if (NT_SUCCESS(status)) {
            // An allocation the start may do without (a request the engine
            // queued, say) must not break the stream that follows.
            pin->Pump(100, 10, 4);
            sim::EngineCounters c = pin->Counters();
            EXPECT_GT(c.completed, 0u) << "submitted " << c.submitted << " failed " << c.failed
                                       << " last error " << std::hex << c.lastError;
        } else {
            failedStarts++;
        }
        Close(pin);
        Residue::Now().ExpectSame(before);
        if (HasFailure())
            break;
        ExpectStreams();
        Residue::Now().ExpectSame(before);
        if (HasFailure())
            break;
    }
    EXPECT_LT(skip, 500u) << "the start never ran without a fault";
    EXPECT_GT(failedStarts, 0u) << "no allocation of the start was ever reported";
}

// The stop (pause, then stop) of a running stream with its nth allocation
// failing: a state change may be refused for want of memory, and then leaves
// the pin where it was, so that the same request succeeds again; the stream
// always ends stopped and closed with nothing left behind.
TEST_P(StreamSweep, StopFailsCleanlyAtEachAllocation) {
    const Residue before = Residue::Now();
    ULONG skip = 0;
    for (; skip < 200; ++skip) {
        SCOPED_TRACE("stream stop with allocation " + std::to_string(skip + 1) + " failing");
        std::unique_ptr<sim::EnginePin> pin;
        ASSERT_EQ(Open(pin), STATUS_SUCCESS);
        pin->Pump(50, 10, 4);
        plat_fail_allocations(skip, 1);
        const NTSTATUS pause = pin->SetState(KSSTATE_PAUSE);
        const NTSTATUS stop = pin->SetState(KSSTATE_STOP);
        const bool injected = plat_failed_allocations() > 0;
        plat_fail_allocations(0, 0);
        for (NTSTATUS status : {pause, stop}) {
            if (!NT_SUCCESS(status)) {
                EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
            }
        }
        if (!injected) {
            EXPECT_EQ(pause, STATUS_SUCCESS);
            EXPECT_EQ(stop, STATUS_SUCCESS);
        }
        Close(pin);
        Residue::Now().ExpectSame(before);
        if (HasFailure() || !injected)
            break;
    }
    EXPECT_LT(skip, 200u) << "the stop never ran without a fault";
    ExpectStreams();
    Residue::Now().ExpectSame(before);
}

INSTANTIATE_TEST_SUITE_P(Directions, StreamSweep, ::testing::ValuesIn(kStreams), StreamName);

// Where in the stream's life a fault strikes.
enum class At { Starting, Running, Pausing, Stopping };
const char* AtName(At at) {
    switch (at) {
    case At::Starting:
        return "starting";
    case At::Running:
        return "running";
    case At::Pausing:
        return "pausing";
    case At::Stopping:
        return "stopping";
    }
    return "?";
}
const At kStates[] = {At::Starting, At::Running, At::Pausing, At::Stopping};

// The data endpoint of a direction in the device's configuration.
uint8_t DataEndpoint(const sim::UsbDevice& device, bool capture) {
    for (uint8_t n = 1; n < 16; ++n) {
        const uint8_t a = capture ? uint8_t(0x80 | n) : n;
        if (device.Stats(a).role ==
            (capture ? sim::EndpointRole::CaptureData : sim::EndpointRole::OutData))
            return a;
    }
    return 0;
}

class StateSweep : public StreamSweep {
protected:
    // Takes a stream through run, pause, run and stop, calling `inject` at
    // `at`: for Starting before the pin is created, else after 100 ms of
    // running, just before the pause or the stop. Requests may fail after the
    // fault; the state changes that follow still succeed, and so does the close.
    void RunThrough(At at, const std::function<void()>& inject, bool deviceGone) {
        std::unique_ptr<sim::EnginePin> pin;
        if (at == At::Starting)
            inject();
        NTSTATUS status = Open(pin);
        if (at == At::Starting && deviceGone) {
            // A device that is gone refuses the stream, or fails its requests.
            if (!NT_SUCCESS(status)) {
                Close(pin);
                return;
            }
        } else {
            ASSERT_EQ(status, STATUS_SUCCESS);
        }
        pin->Pump(100, 10, 4);
        if (at == At::Running) {
            inject();
            pin->Pump(100, 10, 4);
        }
        if (at == At::Pausing)
            inject();
        EXPECT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        pin->Pump(20, 10, 4);
        if (!deviceGone || at != At::Pausing) {
            // A run after the pause is the client's choice; it need not
            // succeed on a device that is gone.
            NTSTATUS run = pin->SetState(KSSTATE_RUN);
            if (!deviceGone) {
                EXPECT_EQ(run, STATUS_SUCCESS);
            }
            pin->Pump(20, 10, 4);
        }
        if (at == At::Stopping)
            inject();
        Close(pin);
    }
};

// URB failures in each state: the stream recovers or fails its requests;
// stop and close succeed, nothing leaks, and the next stream is clean.
TEST_P(StateSweep, UrbFaultInEachState) {
    // A first stream opens the endpoints, so the faults can name them.
    ExpectStreams();
    const uint8_t endpoint = DataEndpoint(host->Device(), GetParam().capture);
    ASSERT_NE(endpoint, 0);
    const Residue before = Residue::Now();
    for (At at : kStates) {
        for (sim::StreamFaultAction action :
             {sim::StreamFaultAction::FailUrb, sim::StreamFaultAction::Stall}) {
            SCOPED_TRACE(std::string("URB ") +
                         (action == sim::StreamFaultAction::FailUrb ? "failure" : "stall") +
                         " while " + AtName(at));
            sim::UsbDevice& device = host->Device();
            auto inject = [&] {
                sim::StreamFault fault;
                fault.endpoint = endpoint;
                fault.action = action;
                fault.times = 1;
                device.AddStreamFault(fault);
            };
            ASSERT_NO_FATAL_FAILURE(RunThrough(at, inject, false));
            device.ClearStreamFaults();
            Residue::Now().ExpectSame(before);
            ExpectStreams();
            Residue::Now().ExpectSame(before);
            if (HasFailure())
                return;
        }
    }
}

// The device unplugged in each state: the stream's requests come back with
// an error, the pin stops and closes, the device goes, and nothing of the
// driver remains once the host is gone.
TEST_P(StateSweep, DeviceRemovedInEachState) {
    // Each removal needs a device of its own: the fixture's goes first, so the
    // counters are read with no driver in the system.
    StopEngine();
    const Residue before = Residue::Now();
    for (At at : kStates) {
        SCOPED_TRACE(std::string("device removed while ") + AtName(at));
        SetUp();
        ASSERT_FALSE(HasFatalFailure());
        auto inject = [&] { host->Bus().SurpriseRemove(host->Device()); };
        ASSERT_NO_FATAL_FAILURE(RunThrough(at, inject, true));
        StopEngine();
        Residue::Now().ExpectSame(before);
        if (HasFailure())
            return;
    }
}

// While the stream runs, the port hands every region it writes (render) or
// reads (capture) to the driver in a list entry of its own. Memory short at
// those moments: the 1st, 2nd, ... entry after 100 ms of running, alone or
// with the next ones, cannot be allocated. The stream goes on without a
// region lost: the device plays the client's frames in order (render), the
// client receives the device's signal without a gap (capture), no request
// fails or comes late, and nothing is left behind.
TEST_P(StreamSweep, RegionEntriesFailingWhileRunning) {
    struct Fault {
        ULONG skip, count;
    };
    const Fault kFaults[] = {{0, 1}, {1, 1}, {2, 1}, {5, 1}, {0, 2}, {3, 2}, {0, 4}};
    const bool capture = GetParam().capture;
    // A source whose every frame differs, so that a region lost shows.
    source_ = sim::GenerateSignal(sim::SignalKind::Noise, format_.channels, format_.bits,
                                  format_.rate, 0, format_.rate);
    // A first stream opens the endpoints, so that the device names them.
    ExpectStreams();
    sim::UsbDevice& device = host->Device();
    const uint8_t endpoint = DataEndpoint(device, capture);
    ASSERT_NE(endpoint, 0);
    const Residue before = Residue::Now();
    for (const Fault& fault : kFaults) {
        SCOPED_TRACE("region entries " + std::to_string(fault.skip + 1) + " to " +
                     std::to_string(fault.skip + fault.count) + " failing while running");
        device.ClearStreamStats();
        std::unique_ptr<sim::EnginePin> pin;
        ASSERT_EQ(Open(pin), STATUS_SUCCESS);
        pin->Pump(100, 10, 4);
        plat_fail_lookaside_allocations(sizeof(BufferEntry), fault.skip, fault.count);
        pin->Pump(300, 10, 4);
        const ULONG failed = plat_failed_allocations();
        plat_fail_lookaside_allocations(0, 0, 0);
        EXPECT_EQ(failed, fault.count) << "the fault did not strike";
        ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        const sim::EngineCounters counters = pin->Counters();
        EXPECT_EQ(counters.failed, 0u) << std::hex << counters.lastError;
        EXPECT_EQ(counters.Glitches(), 0u)
            << "late " << counters.late << ", starving " << counters.starvations << ", starved "
            << counters.starved;
        const std::vector<uint8_t> captured = capture ? pin->Captured() : std::vector<uint8_t>();
        Close(pin);

        const sim::StreamFormat f = device.Stats(endpoint).format;
        std::string detail;
        if (capture) {
            std::vector<sim::CaptureRun> runs;
            EXPECT_TRUE(sim::CheckCaptureRuns(
                captured, {format_.channels, format_.bits / 8}, device.CaptureLog(endpoint),
                device.Spec().behaviour.captureSignal, f, &runs, &detail))
                << detail;
            e2e::ExpectWholeStretches(runs, e2e::SignalStretches(device.CaptureLog(endpoint)),
                                      detail);
            EXPECT_GE(captured.size() / format_.FrameBytes(), format_.rate * 350 / 1000) << detail;
        } else {
            uint64_t frames = 0;
            const std::vector<uint8_t> sink =
                e2e::SoundingFrames(device.SinkBytes(endpoint), f.BytesPerFrame());
            EXPECT_TRUE(sim::CheckRender(sink, {f.channels, f.subslot},
                                         e2e::SoundingFrames(source_, format_.FrameBytes()),
                                         {format_.channels, format_.bits / 8}, &frames, &detail))
                << detail;
            EXPECT_GE(frames, format_.rate * 350 / 1000) << detail;
        }
        Residue::Now().ExpectSame(before);
        if (HasFailure())
            return;
    }
    ExpectStreams();
    Residue::Now().ExpectSame(before);
}

INSTANTIATE_TEST_SUITE_P(Directions, StateSweep, ::testing::ValuesIn(kStreams), StreamName);

// ---- device start ----------------------------------------------------------------------

const char* const kDevices[] = {"dac-hs-async", "uac1-headset.dev", "uac2-implicit-duplex.dev",
                                "uac2-clock-selector.dev"};

class StartSweep : public ::testing::TestWithParam<const char*> {
protected:
    std::unique_ptr<sim::DriverHost> Plug() {
        std::string error;
        auto host = sim::DriverHost::Plug(e2e::LoadDevice(GetParam()), &error);
        EXPECT_NE(host, nullptr) << error;
        return host;
    }
    // After a failed start, a second start without faults brings the device up.
    void ExpectRetryStarts(sim::DriverHost& host) {
        EXPECT_EQ(host.StartDevice(), STATUS_SUCCESS);
        EXPECT_EQ(pc::SubdeviceCount(host.Fdo()), 1u);
        NTSTATUS status;
        EXPECT_NE(sim::EngineFilter::Open(KSCATEGORY_AUDIO, &status), nullptr)
            << std::hex << status;
    }
};

std::string DeviceName(const ::testing::TestParamInfo<const char*>& info) {
    return e2e::DeviceTestName(info.param);
}

TEST_P(StartSweep, FailsCleanlyAtEachAllocation) {
    const Residue before = Residue::Now();
    ULONG failedStarts = 0;
    ULONG skip = 0;
    for (; skip < 2000; ++skip) {
        SCOPED_TRACE("device start with allocation " + std::to_string(skip + 1) + " failing");
        auto host = Plug();
        ASSERT_NE(host, nullptr);
        plat_fail_allocations(skip, 1);
        NTSTATUS status = host->StartDevice();
        const bool injected = plat_failed_allocations() > 0;
        plat_fail_allocations(0, 0);
        if (!injected) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            break;
        }
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(pc::SubdeviceCount(host->Fdo()), 1u);
        } else {
            failedStarts++;
            EXPECT_FALSE(pc::IsStarted(host->Fdo()));
            ExpectRetryStarts(*host);
        }
        host.reset();
        Residue::Now().ExpectSame(before);
        if (HasFailure())
            break;
    }
    EXPECT_LT(skip, 2000u) << "the start never ran without a fault";
    EXPECT_GT(failedStarts, 10u) << "the start allocates more than that";
}

// Each control request of the start answered badly in turn: stalled, cut
// short, or the device gone. A start that cannot do without the answer
// fails; one that can (an optional range, say) succeeds. Either way nothing
// is left behind, and a retry succeeds while the device is there.
TEST_P(StartSweep, FailsCleanlyAtEachControlRequest) {
    const Residue before = Residue::Now();
    uint32_t requests = 0;
    {
        auto host = Plug();
        ASSERT_NE(host, nullptr);
        ASSERT_EQ(host->StartDevice(), STATUS_SUCCESS);
        requests = uint32_t(host->Device().ControlLog().size());
    }
    ASSERT_GT(requests, 0u);
    struct Fault {
        const char* name;
        sim::FaultAction action;
    };
    const Fault faults[] = {{"stalled", sim::FaultAction::Stall},
                            {"cut short", sim::FaultAction::ShortTransfer},
                            {"device gone", sim::FaultAction::RemoveDevice}};
    for (uint32_t nth = 1; nth <= requests; ++nth) {
        for (const Fault& f : faults) {
            SCOPED_TRACE("control request " + std::to_string(nth) + " of " +
                         std::to_string(requests) + " " + f.name);
            auto host = Plug();
            ASSERT_NE(host, nullptr);
            sim::FaultRule rule;
            rule.nth = nth;
            rule.action = f.action;
            rule.shortLength = 1;
            host->Device().AddFault(rule);
            NTSTATUS status = host->StartDevice();
            if (NT_SUCCESS(status)) {
                EXPECT_EQ(pc::SubdeviceCount(host->Fdo()), 1u);
            } else {
                EXPECT_FALSE(pc::IsStarted(host->Fdo()));
                if (f.action != sim::FaultAction::RemoveDevice) {
                    host->Device().ClearFaults();
                    ExpectRetryStarts(*host);
                }
            }
            host.reset();
            Residue::Now().ExpectSame(before);
            if (HasFailure())
                return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, StartSweep, ::testing::ValuesIn(kDevices), DeviceName);

} // namespace
