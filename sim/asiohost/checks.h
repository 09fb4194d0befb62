// What the host and the device saw, compared: playback and recording
// bit-exact, and the latency of each buffer switch measured against the
// device's clock.
#pragma once

#include "sim/asiohost/asio_host.h"
#include "sim/asiohost/machine.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// CheckPlayback's rule applied to the device's bytes as they come, in chunks
// of any size (a frame may straddle two): only counts, the state of the
// frame in hand and the first mismatch are kept, so a run of any length is
// checked in bounded memory. Feed may run on another thread than Result.
class PlaybackCheck {
public:
    // The host's options and buffers as Prepare left them.
    explicit PlaybackCheck(const AsioHost& host);
    ~PlaybackCheck() { Detach(); }
    PlaybackCheck(const PlaybackCheck&) = delete;
    PlaybackCheck& operator=(const PlaybackCheck&) = delete;
    void Feed(const EndpointLayout& layout, const uint8_t* data, size_t bytes);
    // The verdict on what was fed so far.
    PlaybackResult Result() const;
    // Feeds it every byte the device's render endpoint consumes from now on
    // (Machine::TapRender), until Detach.
    void Attach(Machine& machine);
    void Detach();

private:
    enum class Phase { Before, Playing, After, Failed };
    void Layout(const EndpointLayout& layout);
    void ExpectedFrame(uint64_t frame, bool narrow, uint8_t* out) const;
    void TakeFrame(const uint8_t* frame);
    std::string Resembles(const uint8_t* frame);
    void Fail(const std::string& detail);

    const AsioHost& host_;
    Machine* machine_ = nullptr;
    mutable std::mutex lock_;
    bool haveLayout_ = false;
    EndpointLayout layout_;
    size_t frameBytes_ = 0;
    bool dsd_ = false, narrow_ = false;
    bool narrowKnown_ = false; // a frame has told the two forms apart
    uint8_t silence_ = 0;
    std::vector<int> active_;
    Phase phase_ = Phase::Before;
    uint64_t bytes_ = 0;  // fed so far
    uint64_t start_ = 0;  // where the host's first frame begins
    uint64_t frames_ = 0; // frames matched
    uint64_t tail_ = 0;   // where the silence after the host's data begins
    std::vector<uint8_t> pending_, want_;
    std::string detail_;
};

struct RecordingResult {
    bool ok = false;
    uint64_t frames = 0;
    uint64_t firstSample = 0; // the device signal's index of the first frame
    std::string detail;
};
// Every frame the host read from its input halves must be the device's
// capture signal, without a gap, in the samples' most significant bytes.
RecordingResult CheckRecording(const AsioHost& host, const Machine& machine);

// CheckRecording's rule applied to each input half as the host reads it
// (HostOptions::checkInputs), for runs that keep no records: only counts and
// the first mismatch are kept. The device's capture layout is taken at the
// first half.
class RecordingCheck {
public:
    RecordingCheck(const Machine& machine, size_t channels);
    // One half of each active input, in order: `frames` 4-byte samples each.
    void Feed(const uint8_t* const* halves, uint64_t frames);
    RecordingResult Result();

private:
    void Start();

    const Machine& machine_;
    std::unique_ptr<CaptureStream> stream_;
    bool started_ = false;
    size_t channels_ = 0;
    uint32_t keep_ = 0;
    uint64_t frames_ = 0;
    std::string detail_; // the first mismatch, or why nothing is compared
    std::vector<uint8_t> interleaved_;
};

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
