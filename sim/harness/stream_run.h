// One streaming run of the whole stack, as the simulator's stream mode performs
// it: a generated signal or a WAV file played through the adapter to a
// simulated device for a given time, the device's capture recorded, and a
// report of what happened on the bus.
#pragma once

#include "sim/harness/pcm.h"
#include "sim/harness/stack.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// Which road the data takes: through the audio engine, the port, the wave
// miniport and its stream (what Windows does), or straight into the adapter's
// streaming engine through the adapter-level harness's stand-in stream.
enum class StreamPath { Engine, Adapter };

struct StreamOptions {
    StreamPath path = StreamPath::Engine;
    // Engine: the length of each stream request, and how many are kept queued.
    uint32_t periodMs = 10;
    uint32_t requestsQueued = 4;
    // A fixture file, or a built-in device name (see devices.h); empty: the
    // built-in "dac-hs-async".
    std::string device;
    double seconds = 2.0;
    ClientFormat format;         // with `inWav`, the file's format is used
    std::string pacing = "auto"; // auto | pattern | explicit | implicit
    std::optional<double> driftPpm;
    // A device clock that wanders (steps of this many ppm every
    // driftWanderSeconds) and noisy feedback (up to this many samples per ms);
    // 0 keeps the device's own behaviour.
    double driftWanderPpm = 0;
    double driftWanderSeconds = 1.0;
    double feedbackJitterSamples = 0;
    std::string inWav;  // render source; empty: a generated signal
    std::string outWav; // where the captured client data goes; empty: nowhere
    SignalKind signal = SignalKind::Sine;
    bool render = true; // run the directions the device has
    bool capture = true;
    StackOptions stack;
};

// What the audio engine saw on one pin.
struct ClientSide {
    uint64_t submitted = 0, completed = 0, failed = 0, cancelled = 0, bytes = 0;
    // Glitches: a request came back late, the port had nothing left while the
    // pin ran (starving), the device played past the data the port had written.
    uint64_t late = 0, starvations = 0, starved = 0;
    // KSPROPERTY_AUDIO_POSITION at the end (render: played and written bytes;
    // capture: bytes read), and how often it was seen going backwards.
    uint64_t playOffset = 0, writeOffset = 0, positionBackwards = 0;
    uint64_t Glitches() const { return late + starvations + starved; }
};

struct StreamReport {
    bool ok = false; // the run happened (not: it was clean)
    bool throughEngine = false;
    uint32_t periodMs = 0, requestsQueued = 0;
    ClientSide renderClient, captureClient;
    std::string error; // why it did not
    std::vector<std::string> notes;

    std::string deviceName;
    bool highSpeed = false;
    std::string pacing; // pattern | explicit | implicit
    ClientFormat format;
    ClientFormat captureFormat;
    std::string renderDeviceFormat, captureDeviceFormat; // e.g. "2 ch, 24 bits in 4 bytes"
    double seconds = 0;
    bool rendered = false, captured = false;

    // Render.
    uint64_t clientBytesQueued = 0, clientBytesTaken = 0;
    uint64_t renderUrbs = 0, renderPackets = 0, renderDeviceBytes = 0;
    // Capture.
    uint64_t captureUrbs = 0, capturePackets = 0, captureDeviceBytes = 0, captureClientBytes = 0;
    uint64_t captureDroppedSamples = 0;
    // Explicit feedback: what the device sent, in Hz (samples per second at
    // the value's rate), and the driver's sizing values (16.16 per packet).
    uint64_t feedbackPackets = 0;
    double feedbackMinHz = 0, feedbackMaxHz = 0, feedbackLastHz = 0;
    uint32_t driverFeedbackMin = 0, driverFeedbackMax = 0, driverFeedbackLast = 0;
    // Rate tracking and errors.
    uint32_t deviceUnderruns = 0, deviceOverflows = 0, deviceStops = 0;
    uint64_t hostUnderruns = 0;
    uint64_t recoveries = 0;
    uint64_t captureFailures = 0; // capture transfers completed with an error
    bool stalled = false;         // the bus clock stopped advancing
    bool sourceEnds = false;      // render played a file, which runs dry at its end
    double fifoCapacity = 0, fifoMin = 0, fifoMax = 0; // device FIFO, sample frames
    std::vector<std::string> violations;

    // Bit exactness.
    bool renderExact = false;
    uint64_t renderExactFrames = 0; // device frames that matched, from the first on
    std::string renderDetail;
    bool captureExact = false;
    uint64_t captureFirstSample = 0; // device signal index of the first captured frame
    std::string captureDetail;

    LeakReport leaks;
};

StreamReport RunStreamSession(const StreamOptions& options);

// Problems a run may be allowed to show (tasim stream --allow).
struct AllowedProblems {
    bool violations = false; // host-controller violations the bus recorded
    bool underruns = false;  // device FIFO underruns and host underruns
    bool overflows = false;  // device FIFO overflows
    bool failures = false;   // render recoveries and failed capture transfers
    bool glitches = false;   // glitches the audio engine saw
};

// What is wrong with a run that happened: failed verdicts, leaks, a stalled
// clock, and the problems not allowed. Empty when the run is clean.
std::vector<std::string> StreamProblems(const StreamReport& report, const AllowedProblems& allowed);

// The report as readable text; `verbose` adds the raw counters.
std::string FormatReport(const StreamReport& report, bool verbose);

// Render check: `sink` (device bytes in the device's layout) against the
// client-format `source` repacked. Exact when sink is a non-empty whole-frame
// prefix of the repacked source; with `whole`, when it is all of it (a source
// that was played to its end). Sets *frames to the matching frames and
// *detail to a readable verdict.
bool CheckRender(const std::vector<uint8_t>& sink, const PcmLayout& device,
                 const std::vector<uint8_t>& source, const PcmLayout& client, uint64_t* frames,
                 std::string* detail, bool whole = false);

// The same check made as the device receives the bytes, in bounded memory: the
// expected bytes are repacked a window at a time and only the first mismatch
// and the count are kept. Feed may be called from the bus thread while
// Verdict is read from another.
class RenderCheck {
public:
    // `source` (client bytes in `client` layout) must outlive the check.
    RenderCheck(const PcmSource* source, const PcmLayout& client);
    RenderCheck(const std::vector<uint8_t>* source, const PcmLayout& client);
    // The device's layout; a change after bytes arrived is a mismatch.
    void SetDeviceLayout(const PcmLayout& device);
    void Feed(const uint8_t* data, size_t bytes);
    // The length-prefixed quirk device: each packet is a 4-byte payload
    // length and the payload; a packet whose header disagrees is noted.
    void FeedLengthPrefixed(const uint8_t* packet, size_t bytes);
    // As CheckRender; *problem gets a length-prefix complaint, if any.
    bool Verdict(bool whole, uint64_t* frames, std::string* detail,
                 std::string* problem = nullptr) const;

private:
    void FeedLocked(const uint8_t* data, size_t bytes);

    mutable std::mutex mutex_;
    std::shared_ptr<const PcmSource> view_; // over a vector given
    const PcmSource* source_;
    PcmLayout client_, device_;
    bool layoutChanged_ = false;
    uint64_t received_ = 0;
    uint64_t firstBad_ = UINT64_MAX; // byte offset of the first mismatch
    uint64_t packets_ = 0;
    std::string prefixProblem_;
    std::vector<uint8_t> window_; // expected device bytes from windowStart_
    uint64_t windowStart_ = 0;
    std::vector<uint8_t> sourceWindow_; // the client bytes window_ is made from
};

// The vendor-class quirk device (1686:00DD) takes each render packet as a
// 4-byte little-endian payload length followed by the payload.
bool IsLengthPrefixedDevice(const DeviceSpec& spec);

// What the device logged of a capture stream, as the capture checks ask for
// it: its packets merged into runs (UsbDevice::CaptureRuns) and its format.
struct CaptureOrigin {
    std::vector<CaptureRecord> log;
    StreamFormat device;
};
using CaptureOriginFn = std::function<CaptureOrigin()>;

// Capture check: captured client bytes against the device's test signal,
// continuous from the sample the capture log says the first captured frame
// is. Exact when every captured frame is the next sample of the signal. The
// head of the capture picks the candidate first samples (from the log as it
// stands once the head is in); each is then compared as the bytes arrive, so
// the check takes bounded memory and stays linear in the capture's length.
class CaptureCheck {
public:
    CaptureCheck(const PcmLayout& client, CaptureSignal signal, CaptureOriginFn origin);
    void Feed(const uint8_t* data, size_t bytes);
    uint64_t Bytes() const { return bytes_; }
    // Exact or not, with the device signal index of the first captured frame.
    bool Verdict(uint64_t* firstSample, std::string* detail);

private:
    struct Candidate {
        uint64_t index = 0; // device sample of the first captured frame
        uint64_t bad = 0;   // frame of the first mismatch, once not alive
        bool alive = true;
    };
    void Probe();
    void Compare(const uint8_t* frames, uint64_t count);
    std::vector<uint8_t> Expected(uint64_t index, uint64_t count) const;

    PcmLayout client_;
    CaptureSignal signal_;
    CaptureOriginFn origin_;
    StreamFormat device_;
    bool probed_ = false;
    uint64_t bytes_ = 0, frames_ = 0; // frames_: whole frames compared
    std::vector<uint8_t> head_;       // frames before the probe, then a partial frame
    std::vector<Candidate> candidates_;
};

// Capture check: `captured` client bytes against the device's test signal, as
// CaptureCheck with the whole log.
bool CheckCapture(const std::vector<uint8_t>& captured, const PcmLayout& client,
                  const std::vector<CaptureRecord>& log, CaptureSignal signal,
                  const StreamFormat& device, uint64_t* firstSample, std::string* detail);

// Capture check for a stream paused and run again: the capture must be a series
// of continuous runs of the device's test signal, each starting after the one
// before ended in the device's packet order (nothing repeated, nothing lost
// inside a run; the device restarts its signal when the stream is opened again).
// Runs gets each run's first device sample and length in frames; false with the
// detail when a captured frame continues no run. Made as the bytes arrive: the
// candidates for a run are compared side by side until the longest ends, which
// is where the next run starts.
struct CaptureRun {
    uint64_t firstSample = 0, frames = 0;
};
class CaptureRunsCheck {
public:
    CaptureRunsCheck(const PcmLayout& client, CaptureSignal signal, CaptureOriginFn origin);
    void Feed(const uint8_t* data, size_t bytes);
    bool Verdict(std::vector<CaptureRun>* runs, std::string* detail);

private:
    struct Candidate {
        uint64_t index = 0;
        bool alive = true;
    };
    // Compares the pending frames; `end`: no more will come.
    void Advance(bool end);
    bool StartRun(uint64_t probe);
    void EndRun(const Candidate& best);
    std::vector<uint8_t> Expected(uint64_t index, uint64_t count) const;

    PcmLayout client_;
    CaptureSignal signal_;
    CaptureOriginFn origin_;
    CaptureOrigin seen_; // the log as of the current run's start
    bool haveOrigin_ = false;
    uint64_t bytes_ = 0;
    std::vector<uint8_t> pending_; // bytes from frame cursor_ on, not compared yet
    uint64_t at_ = 0;              // first frame of the current run
    uint64_t cursor_ = 0;          // frames compared so far
    uint64_t nextSample_ = 0;
    size_t nextRecord_ = 0;
    std::vector<Candidate> candidates_; // of the open run; empty: none open
    std::vector<CaptureRun> runs_;
    std::string failure_;
};
bool CheckCaptureRuns(const std::vector<uint8_t>& captured, const PcmLayout& client,
                      const std::vector<CaptureRecord>& log, CaptureSignal signal,
                      const StreamFormat& device, std::vector<CaptureRun>* runs,
                      std::string* detail);

} // namespace sim
