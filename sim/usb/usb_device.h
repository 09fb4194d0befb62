// A simulated USB Audio Class device, answering URBs the way the hardware and
// the host controller would.
//
// The device is built from a DeviceSpec: its descriptor bytes decide what it
// answers (descriptors, configurations, alternate settings, pipes, which
// class controls exist) and DeviceSpec::behaviour decides the values
// (clock ranges and rates, volume ranges). Standard and class requests are
// answered synchronously; isochronous and bulk/interrupt URBs are queued per
// endpoint and stay pending until the streaming model (or a test) completes
// them.
//
// Streaming: every open pipe has a PipeState with a FIFO of PendingTransfer
// records, each stamped with the microframes its packets occupy (one packet per
// service interval of the endpoint: 2^(bInterval-1) frames at full speed,
// 2^(bInterval-1) microframes at high speed). Service(now) - driven by the
// bus's frame clock thread, or called by tests directly on a device with a
// manual frame - walks the device ticks (frames at full speed, microframes at
// high speed) that have passed and services the packet of each tick:
//   - OUT data is consumed into the endpoint's sink and a device FIFO that plays
//     at the device clock (nominal rate x (1 + Behaviour::clockDriftPpm));
//   - explicit feedback IN reports the device clock's samples per (micro)frame,
//     10.14 in 3 bytes at full speed, 16.16 in 4 bytes at high speed, nudged
//     towards a half-full FIFO;
//   - capture IN delivers the samples the device clock produced during the
//     packet's service interval, carrying a deterministic test signal.
// A URB completes (IoCompleteRequest at DISPATCH_LEVEL through the bus) once the
// tick of its last packet has passed.
//
// The OUT FIFO holds Behaviour::fifoMs of samples; playback starts once it is
// half full. Running dry while URBs are still queued is an underrun; running
// dry with nothing queued means the host stopped, and playback waits for the
// next prefill. Feedback is per (micro)frame whatever the data endpoint's
// bInterval, as the USB specification defines it. Capture packets carry the
// samples the device clock produced during their service interval; samples of
// intervals without a packet are lost (the signal index jumps over them).
//
// Start frames, as a host controller schedules them: ASAP continues right
// after the endpoint's previous URB, or starts at the next frame when the
// endpoint is idle or its schedule fell behind. An explicit StartFrame more
// than USBD_ISO_START_FRAME_RANGE frames away, or one whose whole URB lies in
// frames already gone, fails with USBD_STATUS_BAD_START_FRAME. A URB that starts
// in the current or a past frame but reaches the future is taken the way EHCI
// under the USB port driver takes it: the packets of frames already gone are
// not transferred (USBD_STATUS_ISO_NA_LATE_USBPORT, counted in ErrorCount) and
// the rest go out on time. Both cases are recorded as violations.
#pragma once

#include <ntdef.h>
#include <usb.h>

#include "sim/device_spec.h"
#include "sim/usb/device_clock.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// One control request as the device saw it (standard requests that the
// bus driver turns into control transfers are logged too: GET_DESCRIPTOR,
// SET_CONFIGURATION, SET_INTERFACE).
struct ControlRecord {
    uint16_t urbFunction = 0;
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
    std::vector<uint8_t> dataOut; // payload the host sent
    std::vector<uint8_t> dataIn;  // payload the device returned
    USBD_STATUS status = USBD_STATUS_SUCCESS;
};

enum class FaultAction {
    Stall,         // the request stalls (USBD_STATUS_STALL_PID)
    ShortTransfer, // an IN request delivers at most shortLength bytes
    Fail,          // the request fails with failStatus
    RemoveDevice,  // the device disappears: this and every later URB fails
};

// Matches control requests by their fields (unset fields match anything) or,
// with nth > 0, the nth control request counted over the device's life (1 = the
// first). Fires `times` times; a negative count fires for ever.
struct FaultRule {
    std::optional<uint8_t> bmRequestType;
    std::optional<uint8_t> bRequest;
    std::optional<uint16_t> wValue;
    std::optional<uint16_t> wIndex;
    uint32_t nth = 0;
    int times = 1;
    FaultAction action = FaultAction::Stall;
    uint16_t shortLength = 0;
    USBD_STATUS failStatus = USBD_STATUS_DEV_NOT_RESPONDING;
};

// What the host controller would refuse; each is recorded and fails the URB.
enum class Violation {
    UnknownPipe,             // a handle the bus never gave out
    PipeNotInCurrentSetting, // a pipe closed by a later configuration/interface selection
    WrongPipeType,           // e.g. an isochronous URB on a bulk pipe
    DirectionMismatch,       // transfer flags disagree with the endpoint direction
    TooManyPackets,          // isochronous URB beyond the packet limit
    BadPacketCount,          // zero packets, or not whole frames at high speed
    OutPacketTooLong,        // OUT packet longer than the endpoint's maximum packet size
    PacketOutsideBuffer,     // packet offsets not ascending or beyond the buffer
    BadStartFrame,           // explicit start frame outside the schedulable window
    MalformedUrb,            // URB length or buffer missing or too short
    LateStartFrame,          // explicit start frame already begun: early packets not transferred
    InBufferTooSmall,        // an IN packet's room is below what the device sent (data overrun)
};

struct ViolationRecord {
    Violation kind;
    uint16_t urbFunction = 0;
    uint8_t endpoint = 0;
    std::string detail;
};

const char* ViolationName(Violation v);

// NTSTATUS the bus driver reports in the IRP for a URB status.
NTSTATUS NtStatusFromUsbd(USBD_STATUS status);

using UrbCompletionFn = std::function<void(NTSTATUS)>;

// Faults of isochronous streaming, injected per endpoint.
enum class StreamFaultAction {
    FailUrb,             // every packet fails with packetStatus; the URB with ISOCH_REQUEST_FAILED
    ZeroLength,          // the URB succeeds with nothing transferred
    Stall,               // the pipe halts: this URB stalls, every later one fails until reset
    FeedbackZero,        // feedback packets carry 0
    FeedbackHuge,        // feedback packets carry all ones
    FeedbackShort,       // feedback packets are 2 bytes long
    FeedbackOtherFormat, // 4-byte 16.16 at full speed, 3-byte 10.14 at high speed
    RemoveDevice,        // the device disappears when the URB starts
};

// Matches the nth URB accepted on the endpoint over the device's life (1 = the
// first), or with nth 0 the next ones. Fires `times` times; negative: for ever.
struct StreamFault {
    uint8_t endpoint = 0;
    uint32_t nth = 0;
    int times = 1;
    StreamFaultAction action = StreamFaultAction::FailUrb;
    USBD_STATUS packetStatus = USBD_STATUS_XACT_ERROR;
};

enum class EndpointRole { None, OutData, CaptureData, Feedback };

// The PCM layout an isochronous data endpoint carries in its alternate setting.
struct StreamFormat {
    uint32_t rate = 0; // nominal sampling rate (Hz)
    uint8_t channels = 0;
    uint8_t subslot = 0; // bytes per sample
    uint8_t bits = 0;    // valid bits, left-justified in the subslot
    uint32_t BytesPerFrame() const { return uint32_t(channels) * subslot; }
};

// What one endpoint did since the device was created (or ClearStreamStats).
struct EndpointStats {
    EndpointRole role = EndpointRole::None;
    StreamFormat format;
    uint64_t urbsCompleted = 0;
    uint64_t packets = 0;       // packets transferred
    uint64_t failedPackets = 0; // late, faulted, cancelled
    uint64_t bytes = 0;
    // OUT: the device FIFO in sample frames (min/max/last while playing).
    double fifoCapacity = 0;
    double fillMin = 0, fillMax = 0, fillLast = 0;
    bool playing = false;
    uint32_t underruns = 0;     // ran dry while the host still had URBs queued
    uint32_t overflows = 0;     // more arrived than fits
    uint32_t stops = 0;         // ran dry with nothing queued: playback stopped, waits for prefill
    uint32_t partialFrames = 0; // OUT packets that were not whole sample frames
    // Capture: samples produced while no packet was there to take them.
    uint64_t droppedSamples = 0;
    // Pipe resets the host sent for the endpoint (a stream's recovery).
    uint32_t resets = 0;
};

// One capture packet as the device produced it.
struct CaptureRecord {
    uint64_t microframe = 0;  // bus microframe the packet was serviced in
    uint64_t firstSample = 0; // signal index of its first sample frame
    uint32_t samples = 0;     // sample frames delivered
};

// One OUT packet's bytes as the device took them, with the endpoint's layout.
// Called on the bus thread under the device's lock: it must not call the device.
using SinkObserver = std::function<void(uint8_t endpoint, const StreamFormat& format,
                                        const uint8_t* data, size_t bytes)>;

// The feedback values an endpoint sent (as encoded), kept as they go.
struct FeedbackSummary {
    uint64_t count = 0;
    uint32_t min = 0, max = 0, last = 0;
};

class UsbDevice {
public:
    explicit UsbDevice(DeviceSpec spec);
    ~UsbDevice();
    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    const DeviceSpec& Spec() const { return spec_; }
    bool IsHighSpeed() const { return spec_.highSpeed; }

    // The bus frame clock (1 ms frames). Without a source the frame stays at
    // the value given to SetFrame. The microframe source counts 125 us
    // microframes; the frame number is its value / 8 (modulo 2^32).
    void SetFrameSource(std::function<uint32_t()> source);
    void SetMicroframeSource(std::function<uint64_t()> source);
    void SetFrame(uint32_t frame);
    uint32_t CurrentFrame() const;
    uint64_t CurrentMicroframe() const;

    // Services every device tick before `nowMicroframe` not serviced yet
    // (called by the bus clock). On a device with a manual frame, RunUntilFrame
    // moves the frame forward and services up to its start.
    void Service(uint64_t nowMicroframe);
    void RunUntilFrame(uint32_t frame);
    void RunFrames(uint32_t frames);

    // Handles one URB. Control, configuration and pipe requests complete here and
    // return their status (Hdr.Status set). Isochronous and bulk/interrupt URBs
    // that pass the bus checks are queued and return STATUS_PENDING; `complete`
    // is called once when they finish. A URB refused outright returns its error
    // and `complete` is not called.
    NTSTATUS SubmitUrb(PURB urb, UrbCompletionFn complete);

    // True for URB functions that SubmitUrb may leave pending.
    static bool IsQueuedFunction(USHORT function);

    // Surprise removal: pending URBs complete with USBD_STATUS_DEVICE_GONE, later
    // ones fail with it.
    void Remove();
    bool IsRemoved() const;

    // ---- what tests look at ----
    std::vector<ControlRecord> ControlLog() const;
    void ClearControlLog();
    void AddFault(const FaultRule& rule);
    void ClearFaults();
    std::vector<ViolationRecord> Violations() const;
    void ClearViolations();
    // Isochronous URB packet limit of the host controller model (default 40).
    void SetMaxIsoPackets(uint32_t packets);

    bool IsConfigured() const;
    // Selected alternate setting, or -1 when the interface is not configured.
    int CurrentAlternate(uint8_t interfaceNumber) const;
    // Class version of the audio function from the AC header (0x0100 / 0x0200), 0 if none.
    uint16_t AudioClassVersion() const;

    // Class state, readable and settable by tests (returns false for an unknown entity).
    std::optional<uint32_t> ClockRate(uint8_t clockId) const;
    bool SetClockValid(uint8_t clockId, bool valid);
    std::optional<uint8_t> SelectorPin(uint8_t selectorId) const;
    std::optional<int16_t> Volume(uint8_t unitId, uint8_t channel) const;
    std::optional<uint8_t> Mute(uint8_t unitId, uint8_t channel) const;
    std::optional<uint32_t> EndpointRate(uint8_t endpointAddress) const;

    // ---- streaming: faults and what tests read ----
    void AddStreamFault(const StreamFault& fault);
    void ClearStreamFaults();
    EndpointStats Stats(uint8_t endpointAddress) const;
    void ClearStreamStats();
    // OUT sink: every byte consumed, and the size of each packet.
    std::vector<uint8_t> SinkBytes(uint8_t endpointAddress) const;
    std::vector<uint32_t> SinkPacketSizes(uint8_t endpointAddress) const;
    // Feedback values sent (as encoded: 10.14 or 16.16), one per packet.
    std::vector<uint32_t> FeedbackValues(uint8_t endpointAddress) const;
    // Capture packets produced, in order; CaptureSizes is their sample counts.
    std::vector<CaptureRecord> CaptureLog(uint8_t endpointAddress) const;
    std::vector<uint32_t> CaptureSizes(uint8_t endpointAddress) const;
    // Capture packets merged into runs, each packet continuing the signal where
    // the previous one ended (microframe of the run's first packet); kept in
    // either recording mode, one entry per discontinuity.
    std::vector<CaptureRecord> CaptureRuns(uint8_t endpointAddress) const;
    FeedbackSummary FeedbackSummaryOf(uint8_t endpointAddress) const;
    // Recording (on by default): every OUT byte and packet size, feedback value
    // and capture packet is kept for the readers above. Off, only the stats,
    // summaries and runs are kept and each OUT packet goes to the observer, so a
    // run of any length takes bounded memory.
    void SetRecording(bool keep);
    void SetSinkObserver(SinkObserver observer);
    // Format of the endpoint in the current alternate setting, if open.
    std::optional<StreamFormat> EndpointFormat(uint8_t endpointAddress) const;
    // The capture test signal: sample `index` of `channel` (raw `bits`-wide
    // value), and the bytes of `samples` frames from `firstSample` on as the
    // device sends them (little-endian, left-justified in the subslot).
    static uint32_t SignalSample(CaptureSignal signal, const StreamFormat& format, uint64_t index,
                                 uint32_t channel);
    static std::vector<uint8_t> SignalBytes(CaptureSignal signal, const StreamFormat& format,
                                            uint64_t firstSample, uint32_t samples);

    // ---- streaming hooks ----
    size_t PendingCount(uint8_t endpointAddress) const;
    // Completes the oldest pending URB of an open pipe: `fill` may write packet
    // lengths, statuses and data and returns the URB status. False when nothing is
    // pending there.
    bool CompletePending(uint8_t endpointAddress, const std::function<USBD_STATUS(URB&)>& fill);

    struct Model; // the parsed descriptor set (defined in the implementation)
    struct PipeState;

private:
    struct PendingTransfer {
        PURB urb;
        UrbCompletionFn complete;
        uint32_t firstFrame;      // frame of the first packet
        uint32_t frames;          // frames the URB covers
        uint64_t firstMicro = 0;  // bus microframe of the first packet
        uint32_t periodMicro = 8; // microframes between packets
        uint32_t nextPacket = 0;  // first packet not serviced yet
        uint64_t ordinal = 0;     // URBs accepted on the endpoint before it, plus one
        bool started = false;
        std::optional<StreamFault> fault;
    };
    struct EndpointStream;
    struct Completion {
        PURB urb;
        UrbCompletionFn complete;
        USBD_STATUS status;
    };

    NTSTATUS Finish(PURB urb, USBD_STATUS status);
    void FlushCompletions(std::vector<Completion>& done);
    void CancelPipeLocked(PipeState* pipe, USBD_STATUS status, std::vector<Completion>& done);
    void RecordViolation(Violation kind, USHORT function, uint8_t endpoint, std::string detail);

    USBD_STATUS DoGetDescriptor(PURB urb, USHORT function);
    USBD_STATUS DoSelectConfiguration(PURB urb, std::vector<Completion>& done);
    USBD_STATUS DoSelectInterface(PURB urb, std::vector<Completion>& done);
    USBD_STATUS DoVendorOrClass(PURB urb, USHORT function);
    USBD_STATUS DoControlTransfer(PURB urb);
    USBD_STATUS DoPipeRequest(PURB urb, USHORT function, std::vector<Completion>& done);
    NTSTATUS DoTransfer(PURB urb, USHORT function, UrbCompletionFn complete);

    // A control request on the default pipe: faults, answer, log. `buffer` holds
    // wLength bytes; *delivered receives the IN byte count.
    USBD_STATUS ControlRequest(USHORT function, uint8_t bmRequestType, uint8_t bRequest,
                               uint16_t wValue, uint16_t wIndex, uint16_t wLength, uint8_t* buffer,
                               uint32_t* delivered);
    USBD_STATUS AnswerRequest(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                              uint16_t wIndex, const std::vector<uint8_t>& out,
                              std::vector<uint8_t>& in, uint16_t wLength);
    USBD_STATUS AnswerStandard(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                               uint16_t wIndex, std::vector<uint8_t>& in);
    USBD_STATUS AnswerClass2(bool get, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                             const std::vector<uint8_t>& out, std::vector<uint8_t>& in);
    USBD_STATUS AnswerClass1(bool get, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                             const std::vector<uint8_t>& out, std::vector<uint8_t>& in);
    USBD_STATUS AnswerEndpoint1(bool get, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                const std::vector<uint8_t>& out, std::vector<uint8_t>& in);

    PipeState* LookupPipe(USBD_PIPE_HANDLE handle, USHORT function);
    uint32_t FrameLocked() const;
    uint64_t MicroLocked() const;
    void PipeOpenedLocked(PipeState* pipe);
    void OpenAlternateLocked(PUSBD_INTERFACE_INFORMATION info, uint8_t number, uint8_t alternate);

    // Streaming internals (usb_stream.cpp).
    void ServiceLocked(uint64_t now, std::vector<Completion>& done);
    void ServiceTick(PipeState* pipe, uint64_t tick, std::vector<Completion>& done);
    void ServicePacket(PipeState* pipe, PendingTransfer& t, uint32_t index, uint64_t tick,
                       std::vector<Completion>& done);
    void FinishTransfer(PipeState* pipe, std::vector<Completion>& done);
    void HaltPipeLocked(PipeState* pipe, std::vector<Completion>& done);
    void RemoveLocked(std::vector<Completion>& done);
    uint32_t RateLocked(const PipeState* pipe) const;
    uint32_t ClockRateLocked(uint8_t id, int depth) const;
    uint32_t FeedbackValueLocked(const PipeState* pipe, uint64_t tick, StreamFaultAction* garbage);
    EndpointStream& StreamOf(uint8_t address);
    const EndpointStream* FindStream(uint8_t address) const;

    DeviceSpec spec_;
    DeviceClock clock_;        // under mutex_
    uint64_t jitterState_ = 0; // feedback noise, under mutex_
    std::unique_ptr<Model> model_;
    mutable std::mutex mutex_;
    std::function<uint32_t()> frameSource_;
    std::function<uint64_t()> microSource_;
    uint64_t manualMicro_ = 0;
    bool serviceStarted_ = false;
    uint64_t servicedMicro_ = 0; // ticks before it are serviced
    std::vector<StreamFault> streamFaults_;
    bool recording_ = true;
    SinkObserver sinkObserver_;
    std::map<uint8_t, uint64_t> urbOrdinals_;
    std::map<uint8_t, std::unique_ptr<EndpointStream>> streams_;
    bool removed_ = false;
    bool configured_ = false;
    uint32_t maxIsoPackets_ = 40;
    uint32_t controlCount_ = 0;
    std::vector<ControlRecord> log_;
    std::vector<FaultRule> faults_;
    std::vector<ViolationRecord> violations_;

    // Pipes are never freed before the device, so a stale handle still points at
    // a (closed) record; lookups go through pipeIndex_ so a garbage handle is
    // recognised without being dereferenced.
    std::vector<std::unique_ptr<PipeState>> pipes_;
    std::map<const void*, PipeState*> pipeIndex_;
    std::map<uint8_t, int> currentAlt_;               // interface number -> alternate setting
    std::map<uint8_t, std::vector<PipeState*>> open_; // interface number -> open pipes
    int configurationTag_ = 0;                        // its address is the configuration handle
    std::map<uint8_t, int> interfaceTags_;            // their addresses are interface handles

    // Class state.
    std::map<uint8_t, ClockBehaviour> clocks_;
    std::map<uint8_t, uint8_t> selectors_;
    std::map<uint8_t, VolumeBehaviour> volumeRanges_;
    std::map<std::pair<uint8_t, uint8_t>, int16_t> volumes_;
    std::map<std::pair<uint8_t, uint8_t>, uint8_t> mutes_;
    std::map<uint8_t, uint32_t> endpointRates_;
};

} // namespace sim
