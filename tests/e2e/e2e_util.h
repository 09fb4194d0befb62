// Shared set-up of the end-to-end tests: devices by fixture or built-in name,
// and a stream session with a noise signal (every bit of every sample varies,
// so a lost, repeated or damaged frame cannot hide).
#pragma once

#include "sim/harness/devices.h"
#include "sim/harness/stream_run.h"
#include "sim/harness/stack.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <string>

namespace e2e {

using ta_test::FixturePath;

inline sim::DeviceSpec LoadDevice(const std::string& name) {
    sim::DeviceSpec spec;
    if (sim::FindStreamDevice(name, spec))
        return spec;
    return ta_test::LoadFixtureSpec(name);
}

inline sim::StreamOptions Session(const std::string& device, sim::ClientFormat format,
                                  double seconds) {
    sim::StreamOptions o;
    o.device = device.find(".dev") != std::string::npos ? FixturePath(device) : device;
    o.format = format;
    o.seconds = seconds;
    o.signal = sim::SignalKind::Noise;
    // These suites test the adapter's streaming engine itself, below the
    // miniport: client formats it converts, queue depths, recoveries.
    o.path = sim::StreamPath::Adapter;
    // Deeper queues than the driver's defaults, as a client that wants no gap
    // on the bus would set them.
    o.stack.renderTransfers = 6;
    o.stack.captureFramesPerTransfer = 2;
    o.stack.captureTransfers = 16;
    return o;
}

// What every run must show whatever it tests: it ran, nothing the host
// controller would refuse, nothing left behind, no write outside a buffer.
inline void ExpectCleanRun(const sim::StreamReport& r) {
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.violations.empty()) << r.violations.front();
    EXPECT_TRUE(r.leaks.Clean()) << r.leaks.Describe();
    for (const std::string& note : r.notes)
        EXPECT_EQ(note.find("outside"), std::string::npos) << note;
}

// Rate tracking held: the device never ran dry, over or stopped, and its FIFO
// stayed well inside its capacity.
inline void ExpectFifoInBounds(const sim::StreamReport& r) {
    EXPECT_EQ(r.deviceOverflows, 0u);
    EXPECT_EQ(r.deviceUnderruns, 0u);
    EXPECT_EQ(r.deviceStops, 0u);
    ASSERT_GT(r.fifoCapacity, 0);
    EXPECT_GT(r.fifoMin, r.fifoCapacity * 0.15);
    EXPECT_LT(r.fifoMax, r.fifoCapacity * 0.85);
}

} // namespace e2e
