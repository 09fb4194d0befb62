// sim::Stack: the whole driver stack on a simulated device. A simulated bus and
// device, the adapter CAdapterUsbAudio started against the device's lower
// device object with the driver's own streaming engine, and a stand-in for the
// wave miniport that behaves like a WaveCyclic stream: a cyclic client-format
// buffer per direction, regions handed to the adapter with QueueRenderData /
// QueueCaptureSpace as the positions move, positions and notifications
// recorded. Tear-down checks the platform's leak counters.
#pragma once

#include "sim/device_spec.h"
#include "sim/harness/pcm.h"
#include "sim/usb/usb_bus.h"
#include "sim/usb/usb_device.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CAdapterUsbAudio;

namespace sim {

struct ClientFormat {
    uint32_t channels = 2;
    uint32_t bits = 16;
    uint32_t rate = 48000;
    uint32_t FrameBytes() const { return channels * (bits / 8); }
};

struct StackOptions {
    // Driver performance parameters ("param1".."param4"); 0 keeps the driver's default.
    uint32_t renderFramesPerTransfer = 0;
    uint32_t renderTransfers = 0;
    uint32_t captureFramesPerTransfer = 0;
    uint32_t captureTransfers = 0;
    // The stand-in stream's cyclic buffer and how far ahead of the play
    // position it keeps render data queued (milliseconds of the client format).
    uint32_t bufferMs = 400;
    uint32_t aheadMs = 100;
};

// What the stack saw through the adapter's streaming engine and the stand-in
// miniport.
struct StackCounters {
    uint64_t renderUrbs = 0;         // render URBs the adapter submitted
    uint64_t renderUrbBytes = 0;     // device bytes in them
    uint64_t feedbackReads = 0;      // feedback reads submitted
    uint64_t feedbackCompleted = 0;  // of which completed successfully
    uint64_t captureUrbs = 0;        // capture reads submitted
    uint64_t renderAborts = 0;       // AbortRender / RenderPipeAbort calls
    uint64_t renderPipeResets = 0;   // ResetRenderPipe calls: one per render recovery
    uint64_t feedbackPipeResets = 0; // ResetFeedbackPipe calls
    uint64_t captureFailures = 0;    // capture reads completed with an error
    uint32_t feedbackMin = 0, feedbackMax = 0, feedbackLast = 0; // values the driver sized with
    uint64_t feedbackSamples = 0;
    uint64_t renderUnderruns = 0;     // AdvanceRenderPosition calls (data ran out while running)
    uint64_t renderUnderrunBytes = 0; // bytes they advanced by
    uint64_t renderNotifications = 0, captureNotifications = 0;
    uint64_t renderPositionUpdates = 0, capturePositionUpdates = 0;
    uint64_t bufferToggles = 0;
};

// Platform objects alive beyond what was there before the stack started.
struct LeakReport {
    int64_t usbaBlocks = 0, pccrBlocks = 0, bpmtBlocks = 0, irps = 0, mdls = 0, threads = 0,
            objects = 0, ksHandles = 0;
    bool workDrained = true;
    bool Clean() const {
        return usbaBlocks == 0 && pccrBlocks == 0 && bpmtBlocks == 0 && irps == 0 && mdls == 0 &&
               threads == 0 && objects == 0 && ksHandles == 0 && workDrained;
    }
    std::string Describe() const;
};

// Takes the platform's leak counters when made; Compare tells what is alive
// beyond them (it waits a little for system threads that are ending).
class LeakCheck {
public:
    LeakCheck();
    LeakReport Compare(bool workDrained) const;

private:
    size_t usba_, pccr_, bpmt_, irps_, mdls_, threads_, objects_, handles_;
};

// Writes the driver's performance parameters (the non-zero ones of `options`)
// to the registry, after clearing it when `clear` is set.
void WritePerformanceParameters(const StackOptions& options, bool clear);

// The first endpoint of the device in a streaming role, or 0.
uint8_t StreamEndpoint(const UsbDevice& device, EndpointRole role);

class Stack {
public:
    // Plugs the device into a new bus, starts the bus clock and brings up the
    // adapter on it. Null with `error` set when the adapter does not start.
    static std::unique_ptr<Stack> Create(const DeviceSpec& spec, const StackOptions& options,
                                         std::string* error);
    // A second device beside others on an existing bus, as a second device of the
    // same driver: the registry is left as it is (the options' non-zero
    // parameters are written into it), and the bus and its clock stay with their
    // owner. Its tear-down's leak report counts what every stack on the bus did;
    // check the platform's counters once all of them are gone.
    static std::unique_ptr<Stack> CreateOnBus(UsbBus& bus, const DeviceSpec& spec,
                                              const StackOptions& options, std::string* error);
    ~Stack();
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    UsbBus& Bus() { return *busInUse_; }
    UsbDevice& Device() { return *device_; }
    CAdapterUsbAudio* Adapter() { return adapter_; }

    // Stream control, as the wave stream drives the adapter (capture = true for
    // the capture direction). SetFormat allocates the direction's cyclic buffer.
    int32_t SetFormat(bool capture, const ClientFormat& format);
    // PAUSE -> RUN: StartStream; render queues data ahead first, capture hands
    // the whole buffer over as free space; then RunStream.
    int32_t Run(bool capture);
    // RUN -> PAUSE (PauseStream), HaltStream, StopStream, ClearFormat.
    int32_t Pause(bool capture);
    int32_t Halt(bool capture);
    int32_t Stop(bool capture);
    void Close(bool capture);

    // Client-format render data, played once from its start: bytes in memory,
    // or a source read as the stream takes it.
    void SetRenderSource(std::vector<uint8_t> clientBytes);
    void SetRenderSource(std::shared_ptr<const PcmSource> source);
    uint64_t RenderSourceBytes() const;
    // Client bytes the adapter has taken (by its render position) and written.
    uint64_t RenderBytesTaken() const;
    uint64_t RenderBytesQueued() const;
    // Captured client bytes in order, as the stream read them out of its buffer.
    std::vector<uint8_t> Captured() const;
    uint64_t CapturedBytes() const;
    // Captured bytes go to `sink` in order as the stream reads them (on the
    // service thread, outside the stream's lock) instead of being kept for
    // Captured; CapturedBytes still counts them.
    using CaptureSink = std::function<void(const uint8_t* data, size_t bytes)>;
    void SetCaptureSink(CaptureSink sink);

    // Waits (real time, bounded) for a condition on the stream.
    bool WaitRenderTaken(uint64_t bytes, int timeoutMs);
    bool WaitCaptured(uint64_t bytes, int timeoutMs);
    // Waits until the bus clock passed `ms` milliseconds of device time.
    bool RunFor(uint32_t ms);

    StackCounters Counters() const;
    // True while a guard zone around a cyclic buffer was never written.
    bool BuffersIntact() const;

    // Endpoint addresses of the current streams (0 when absent), found from
    // the device's open pipes.
    uint8_t RenderEndpoint() const;
    uint8_t CaptureEndpoint() const;
    uint8_t FeedbackEndpoint() const;

    // Stops both directions, releases the adapter, stops the bus clock and
    // compares the leak counters with the values before Create.
    LeakReport TearDown();

    struct Impl;

private:
    Stack() = default;
    bool Start(const DeviceSpec& spec, const StackOptions& options, std::string* error,
               UsbBus* sharedBus = nullptr);

    std::unique_ptr<UsbBus> bus_; // null on a shared bus
    UsbBus* busInUse_ = nullptr;
    UsbDevice* device_ = nullptr;
    CAdapterUsbAudio* adapter_ = nullptr;
    std::unique_ptr<Impl> impl_;
    bool tornDown_ = false;
};

// NTSTATUS as text ("STATUS_SUCCESS", or hex).
std::string StatusName(int32_t status);

} // namespace sim
