// The simulated machine an ASIO host runs on, seen from user mode: one USB
// audio device plugged and started as the PnP manager does it, what the
// device played and recorded, and the clock. No kernel or user headers here,
// so code written against <windows.h> can use it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace asiohost {

struct MachineOptions {
    // A built-in device ("dac-hs-async", ...), a fixture file name of the
    // shipped fixtures ("uac2-async-dac.dev") or a path.
    std::string device = "uac2-async-dac.dev";
    // The device list accepts only the product's hardware ids: the device
    // descriptor's ids are set to these (0 keeps the device's own).
    uint16_t vid = 0x2E5A, pid = 0x0201;
    std::u16string description = u"Talvo USB DAC";
    // The kernel driver's performance parameters "param1" to "param4"
    // (render frames per transfer, render transfers, capture frames per
    // transfer, capture transfers), written before the driver starts; 0
    // leaves a value unset (the driver's default).
    uint32_t performance[4] = {0, 0, 0, 0};
    // The device's clock against the bus clock, parts per million.
    double clockDriftPpm = 0;
};

// The PCM layout of an endpoint: channels and bytes per sample.
struct EndpointLayout {
    uint32_t channels = 0, bytes = 0, rate = 0;
    uint32_t bits = 0; // valid bits, left-justified in `bytes`
};

// Captured frames compared with the device's capture signal as they come
// (Machine::CheckCaptureStream): the signal index of the first frame is found
// from the first frames, then only counts are kept.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // Interleaved frames, any number of bytes at a time.
    virtual void Feed(const uint8_t* frames, size_t bytes) = 0;
    // Exact so far, with the signal index of the first frame.
    virtual bool Verdict(uint64_t* firstSample, std::string* detail) = 0;
};

// Clock samples of one endpoint: simulated time and bytes moved by then.
struct FlowSample {
    uint64_t time = 0;  // 100 ns units
    uint64_t bytes = 0; // OUT: bytes the device consumed
};

class Machine {
public:
    static std::unique_ptr<Machine> Plug(const MachineOptions& options, std::string* error);
    ~Machine();
    const std::u16string& InstanceId() const { return instanceId_; }
    std::string DeviceName() const;
    // Surprise removal: the device leaves the bus (its transfers fail); the
    // driver's removal follows when the machine is destroyed.
    void Unplug();

    // The render endpoint's layout and every byte it consumed; false without one.
    bool RenderSink(EndpointLayout* layout, std::vector<uint8_t>* bytes) const;
    // Checks captured frames (interleaved, `channels` x `bytes` each, the
    // samples' most significant bytes) against the device's capture signal;
    // *firstSample is the signal index of the first frame.
    bool CheckCapture(const std::vector<uint8_t>& captured, uint32_t channels, uint32_t bytes,
                      uint64_t* firstSample, std::string* detail) const;
    // When the device produced signal sample `index` of the capture endpoint
    // (the start of the microframe its packet was serviced in); false when not.
    bool CaptureTime(uint64_t index, uint64_t* time) const;
    bool CaptureLayout(EndpointLayout* layout) const;
    // Bytes consumed so far by the render endpoint (0 without one).
    uint64_t RenderBytes() const;

    // Underruns of the render endpoint since plugged.
    uint32_t RenderUnderruns() const;
    // Off: the device keeps its counts but no played bytes or capture packets
    // (RenderSink, CheckCapture and CaptureTime see none from then on), so a
    // run of any length takes bounded memory; TapRender and
    // CheckCaptureStream check such runs.
    void KeepRecords(bool keep);
    // Every chunk of bytes the render endpoint consumes from now on goes to
    // `take` with the endpoint's layout, on the device's thread; `take` must
    // not call into the machine. An empty function ends it: once that
    // returns, no call is running.
    using RenderTap = std::function<void(const EndpointLayout&, const uint8_t*, size_t)>;
    void TapRender(RenderTap take);
    // CheckCapture as the frames come, for runs of any length; the stream's
    // first frames must come while the device's capture runs since it started
    // are known (KeepRecords does not drop those).
    std::unique_ptr<CaptureStream> CheckCaptureStream(uint32_t channels, uint32_t bytes) const;

    // The kernel driver's warnings that an output-ready report came later
    // than the output delay allows, since the machine was plugged.
    uint64_t LateOutputReadyReports() const;

    // Records the render endpoint's consumed bytes once per 125 us
    // microframe, on a thread of the simulated clock, until stopped.
    void StartFlowMonitor();
    void StopFlowMonitor();
    std::vector<FlowSample> Flow() const;

    struct Impl;

private:
    Machine() = default;
    std::unique_ptr<Impl> impl_;
    std::u16string instanceId_;
};

// The simulated clock, 100 ns units.
uint64_t Now();
// Lets simulated time pass.
void SleepMs(uint32_t ms);
// Pool blocks, devices, MDLs and system threads the kernel side holds.
struct KernelResidue {
    size_t poolBlocks = 0, devices = 0, mdls = 0, systemThreads = 0;
    bool operator==(const KernelResidue& o) const {
        return poolBlocks == o.poolBlocks && devices == o.devices && mdls == o.mdls &&
               systemThreads == o.systemThreads;
    }
    std::string Describe() const;
};
KernelResidue Residue();
// Waits until queued work items and DPCs ran.
void Drain();
// Prints the kernel driver's trace lines of these level bits to stderr (0: none).
void KernelTrace(unsigned mask);

} // namespace asiohost
