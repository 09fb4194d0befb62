// A simulated USB Audio Class device, answering URBs the way the hardware and
// the host controller would.
//
// The device is built from a DeviceSpec: its descriptor bytes decide what it
// answers (descriptors, configurations, alternate settings, pipes, which
// class controls exist) and the spec's behaviour table decides the values
// (clock ranges and rates, volume ranges). Standard and class requests are
// answered synchronously; isochronous and bulk/interrupt URBs are queued per
// endpoint and stay pending until the streaming model (or a test) completes
// them.
//
// How streaming plugs in (the next step): every open pipe has a PipeState
// with a FIFO of PendingTransfer records, each stamped with the (micro)frame
// range it occupies: StartFrame for explicit starts, the frame after the
// previous URB's last packet for USBD_START_ISO_TRANSFER_ASAP. A frame pump
// driven by the bus frame clock (milliseconds of the platform clock, times 8
// microframes at high speed) will, for each elapsed (micro)frame, take the
// packet of that frame from the head URB of every isochronous pipe:
//   - OUT data: consume the packet at the device clock (nominal rate scaled by
//     Behaviour::clockDriftPpm), keeping a per-endpoint sample account that
//     detects over- and underruns;
//   - explicit feedback IN: produce the device clock's samples per (micro)frame
//     as 16.16 (high speed, 4 bytes) or 10.14 (full speed, 3 bytes);
//   - capture IN: produce the samples the device clock yields in that frame
//     (implicit feedback: these sizes are what the host follows);
//   - late packets (their frame already passed at submission) complete with
//     USBD_STATUS_ISO_NA_LATE_USBPORT, injected faults per endpoint likewise.
// A URB whose last packet was serviced completes with its packet statuses,
// ErrorCount and (IN) packet lengths set. CompletePending is the manual form
// of the same step, used by tests until the pump exists.
#pragma once

#include <ntdef.h>
#include <usb.h>

#include "sim/device_spec.h"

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

class UsbDevice {
public:
    explicit UsbDevice(DeviceSpec spec);
    ~UsbDevice();
    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    const DeviceSpec& Spec() const { return spec_; }
    bool IsHighSpeed() const { return spec_.highSpeed; }

    // The bus frame clock (1 ms frames). Without a source the frame stays at
    // the value given to SetFrame.
    void SetFrameSource(std::function<uint32_t()> source);
    void SetFrame(uint32_t frame);
    uint32_t CurrentFrame() const;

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
        uint32_t firstFrame; // frame of the first packet
        uint32_t frames;     // frames the URB covers
    };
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

    DeviceSpec spec_;
    std::unique_ptr<Model> model_;
    mutable std::mutex mutex_;
    std::function<uint32_t()> frameSource_;
    uint32_t manualFrame_ = 0;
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
