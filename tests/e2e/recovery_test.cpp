// Recovery through the whole stack: a failed render transfer, failed feedback
// reads and the device going away while streaming. Each ends with the render
// thread recovered (or stopped), nothing left behind, no deadlock (every stop
// and tear-down is bounded in time), and the next start streaming again.
#include "e2e_util.h"

#include "adapter.h"

#include <plat/thread.h>

#include <chrono>
#include <cstdlib>

namespace {

using namespace std::chrono_literals;

// Runs `step` on its own thread; a step that does not return within `limit`
// of simulated time is stuck (a deadlock the platform reports by itself), and
// the test program cannot go on past it.
template <typename F> void Bounded(const char* what, F step, std::chrono::seconds limit = 20s) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    plat::Thread runner(what, [&] {
        step();
        KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
    });
    LARGE_INTEGER timeout;
    timeout.QuadPart = -(LONGLONG)plat::Ms(1000ULL * limit.count());
    if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS) {
        ADD_FAILURE() << what << " did not return within " << limit.count() << " s";
        fprintf(stderr, "%s: stuck\n", what);
        std::abort();
    }
    runner.join();
}

class Recovery : public ::testing::Test {
protected:
    void Open(const std::string& device, bool capture) {
        std::string error;
        stack = sim::Stack::Create(e2e::LoadDevice(device), e2e::Session("", {}, 0).stack, &error);
        ASSERT_TRUE(stack) << error;
        withCapture = capture;
        Play();
    }
    void Play() {
        ASSERT_EQ(stack->SetFormat(false, format), STATUS_SUCCESS);
        stack->SetRenderSource(
            sim::GenerateSignal(sim::SignalKind::Noise, 2, 16, format.rate, 0, format.rate * 4));
        ASSERT_EQ(stack->Run(false), STATUS_SUCCESS);
        if (withCapture) {
            ASSERT_EQ(stack->SetFormat(true, format), STATUS_SUCCESS);
            ASSERT_EQ(stack->Run(true), STATUS_SUCCESS);
        }
    }
    void PauseAndClose() {
        Bounded("pause and close", [&] {
            for (bool dir : {true, false}) {
                if (dir && !withCapture)
                    continue;
                stack->Pause(dir);
                stack->Close(dir);
            }
        });
    }
    uint64_t SinkBytes() { return stack->Device().Stats(stack->RenderEndpoint()).bytes; }
    void ExpectNoLeaks() {
        sim::LeakReport leaks;
        Bounded("tear-down", [&] { leaks = stack->TearDown(); });
        EXPECT_TRUE(leaks.Clean()) << leaks.Describe();
    }

    std::unique_ptr<sim::Stack> stack;
    sim::ClientFormat format{2, 16, 48000};
    bool withCapture = false;
};

struct RenderFault {
    const char* device;
    const char* pacing;
};

void PrintTo(const RenderFault& f, std::ostream* os) {
    *os << f.device << " (" << f.pacing << ")";
}

class FailedRenderTransfer : public Recovery, public ::testing::WithParamInterface<RenderFault> {};

TEST_P(FailedRenderTransfer, RecoversKeepsStreamingAndStartsAgain) {
    Open(GetParam().device, false);
    ASSERT_TRUE(stack->RunFor(100));
    sim::StreamFault fault;
    fault.endpoint = stack->RenderEndpoint();
    fault.nth = 0; // the next render URB
    fault.action = sim::StreamFaultAction::FailUrb;
    stack->Device().AddStreamFault(fault);
    ASSERT_TRUE(stack->RunFor(300));
    sim::StackCounters c = stack->Counters();
    EXPECT_GE(c.renderPipeResets, 1u);
    EXPECT_GE(c.renderAborts, 1u);
    // Streaming went on after the recovery, without the client running it again.
    const uint64_t before = SinkBytes();
    ASSERT_TRUE(stack->RunFor(200));
    EXPECT_GT(SinkBytes(), before + 48000 * 4 / 10);

    PauseAndClose();
    const uint64_t stopped = SinkBytes();
    Play();
    ASSERT_TRUE(stack->RunFor(200));
    EXPECT_GT(SinkBytes(), stopped + 48000 * 4 / 10);
    EXPECT_TRUE(stack->BuffersIntact());
    ExpectNoLeaks();
}

INSTANTIATE_TEST_SUITE_P(Pacing, FailedRenderTransfer,
                         ::testing::Values(RenderFault{"dac-hs-async", "explicit"},
                                           RenderFault{"dac-hs-adaptive", "pattern"},
                                           RenderFault{"uac2-implicit-duplex.dev", "implicit"}));

class FeedbackFailures : public Recovery, public ::testing::WithParamInterface<int> {};

// Three failed reads in a row make the render thread recover; two do not.
TEST_P(FeedbackFailures, ThreeInARowRecoverTheRenderThread) {
    const int failures = GetParam();
    Open("dac-hs-async", false);
    ASSERT_TRUE(stack->RunFor(100));
    sim::StreamFault fault;
    fault.endpoint = stack->FeedbackEndpoint();
    ASSERT_NE(fault.endpoint, 0);
    fault.times = failures;
    fault.action = sim::StreamFaultAction::FailUrb;
    stack->Device().AddStreamFault(fault);
    ASSERT_TRUE(stack->RunFor(400));
    sim::StackCounters c = stack->Counters();
    if (failures >= 3) {
        EXPECT_GE(c.feedbackPipeResets, 1u);
        EXPECT_GE(c.renderPipeResets, 1u);
    } else {
        EXPECT_EQ(c.feedbackPipeResets, 0u);
        EXPECT_EQ(c.renderPipeResets, 0u);
    }
    const uint64_t before = SinkBytes();
    ASSERT_TRUE(stack->RunFor(200));
    EXPECT_GT(SinkBytes(), before + 48000 * 4 / 10);
    PauseAndClose();
    Play();
    const uint64_t restarted = SinkBytes();
    ASSERT_TRUE(stack->RunFor(200));
    EXPECT_GT(SinkBytes(), restarted + 48000 * 4 / 10);
    ExpectNoLeaks();
}

INSTANTIATE_TEST_SUITE_P(Reads, FeedbackFailures, ::testing::Values(2, 3));

class Removal : public Recovery, public ::testing::WithParamInterface<const char*> {};

TEST_P(Removal, StreamsStopCleanlyWhenTheDeviceGoesAway) {
    Open(GetParam(), true);
    ASSERT_TRUE(stack->RunFor(150));
    stack->Bus().SurpriseRemove(stack->Device());
    // The threads keep meeting a missing device for a while; nothing may spin
    // them out of control or leave transfers behind.
    plat_sleep_100ns(plat::Ms(300));
    const uint64_t after = SinkBytes();
    plat_sleep_100ns(plat::Ms(100));
    EXPECT_EQ(SinkBytes(), after);
    PauseAndClose();
    EXPECT_TRUE(stack->BuffersIntact());
    ExpectNoLeaks();
}

INSTANTIATE_TEST_SUITE_P(Devices, Removal,
                         ::testing::Values("dac-hs-async", "dac-hs-adaptive", "dac-fs-async",
                                           "uac2-implicit-duplex.dev"));

} // namespace
