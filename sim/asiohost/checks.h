// What the host and the device saw, compared: playback and recording
// bit-exact, and the latency of each buffer switch measured against the
// device's clock.
#pragma once

#include "sim/asiohost/asio_host.h"
#include "sim/asiohost/machine.h"

#include <cstdint>
#include <string>

namespace asiohost {

struct PlaybackResult {
    bool ok = false;
    uint64_t startByte = 0;     // where the host's first frame begins in the device's sink
    uint64_t framesMatched = 0; // device frames equal to what the host wrote, in order
    uint64_t silenceAfter = 0;  // bytes of silence after the host's data
    std::string detail;
};
// The device must have played the host's frames (options.source) in order
// from its first frame on, after the silence a stream starts with, and only
// silence after them (0, or DSD's 0xAA). Device samples keep the host's most
// significant bytes.
PlaybackResult CheckPlayback(const AsioHost& host, const Machine& machine);

struct RecordingResult {
    bool ok = false;
    uint64_t frames = 0;
    uint64_t firstSample = 0; // the device signal's index of the first frame
    std::string detail;
};
// Every frame the host read from its input halves must be the device's
// capture signal, without a gap, in the samples' most significant bytes.
RecordingResult CheckRecording(const AsioHost& host, const Machine& machine);

struct Spread {
    size_t count = 0;
    double min = 0, max = 0, mean = 0; // milliseconds
};
struct LatencyFigures {
    // Buffer switch to the first sample of the half it asks for reaching the device.
    Spread output;
    // A sample's arrival at the device to the switch that hands its half over
    // (the first sample of the half, the oldest one).
    Spread input;
};
// Needs the render flow recorded while running (Machine::StartFlowMonitor)
// and the two checks' results; the first `skip` switches (the stream's
// start) are left out.
LatencyFigures MeasureLatency(const AsioHost& host, const Machine& machine,
                              const PlaybackResult& playback, const RecordingResult& recording,
                              size_t skip);

// Buffer switches that came more than one and a half halves after the one
// before.
size_t LateSwitches(const AsioHost& host);

} // namespace asiohost
