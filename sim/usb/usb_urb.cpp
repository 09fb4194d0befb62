// The simulated device: URBs in, completions out; configuration, interface and
// pipe requests, and transfers queued for isochronous servicing (usb_stream.cpp).
#include "sim/usb/usb_device.h"

#include <usbaudio.h>
#include <wdm.h>

#include "sim/usb/device_model.h"
#include "sim/usb/stream_state.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sim {

// ---- URB entry -------------------------------------------------------------------------

NTSTATUS UsbDevice::Finish(PURB urb, USBD_STATUS status) {
    // Stores the USBD status in the URB header, where the driver reads it, and returns the
    // NTSTATUS mapping of the same status as the dispatch result. Every request that ends without
    // being queued goes through here.
    urb->UrbHeader.Status = status;
    return NtStatusFromUsbd(status);
}

// Callers invoke this only after releasing mutex_. A completion routine that resubmits through
// SubmitUrb therefore does not block on the non-recursive lock it would otherwise already hold.
void UsbDevice::FlushCompletions(std::vector<Completion>& done) {
    if (done.empty())
        return;
    // The host controller completes transfers from its DPC.
    KIRQL old = KeGetCurrentIrql();
    // The IRQL is raised only when it is below DISPATCH_LEVEL, and it is lowered back only in that
    // same case. A caller already at DISPATCH_LEVEL or above stays where it is, and `old` keeps
    // its IRQL either way.
    if (old < DISPATCH_LEVEL)
        KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (Completion& c : done) {
        // The final status is written before the callback runs, so a routine that inspects the URB
        // sees the same value it is handed.
        c.urb->UrbHeader.Status = c.status;
        if (c.complete)
            c.complete(NtStatusFromUsbd(c.status));
    }
    if (old < DISPATCH_LEVEL)
        KeLowerIrql(old);
    // Emptying the list means a second flush of the same vector delivers nothing twice.
    done.clear();
}

// Requires mutex_ to be held. It drains the pipe's queue and appends one Completion per URB to
// `done`, but invokes nothing. Callbacks run later, through FlushCompletions, once the lock is
// gone.
void UsbDevice::CancelPipeLocked(PipeState* pipe, USBD_STATUS status,
                                 std::vector<Completion>& done) {
    while (!pipe->queue.empty()) {
        PendingTransfer t = std::move(pipe->queue.front());
        pipe->queue.pop_front();
        // Isochronous URBs get their unserviced tail rewritten. Example: an IN URB of 8 packets
        // with nextPacket 3, whose first three packets succeeded at 192 bytes each, ends with 5
        // failed packets, an ErrorCount of 5 and a TransferBufferLength of 576.
        if (t.urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
            struct _URB_ISOCH_TRANSFER& iso = t.urb->UrbIsochronousTransfer;
            const bool in = (iso.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
            // Packets already serviced keep their outcome.
            for (ULONG i = t.nextPacket; i < iso.NumberOfPackets; ++i) {
                iso.IsoPacket[i].Status = status;
                if (in)
                    iso.IsoPacket[i].Length = 0;
            }
            // ErrorCount is recounted over all packets, so failures from packets serviced before
            // the cancel are included alongside the cancelled ones.
            iso.ErrorCount = 0;
            ULONG received = 0;
            for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
                if (!USBD_SUCCESS(iso.IsoPacket[i].Status))
                    ++iso.ErrorCount;
                else if (in)
                    received += iso.IsoPacket[i].Length;
            }
            if (in)
                iso.TransferBufferLength = received;
        }
        // Bulk and interrupt URBs only receive the status; their buffers and lengths are left as
        // they were.
        done.push_back(Completion{t.urb, std::move(t.complete), status});
    }
    // Clearing the schedule makes the next ASAP transfer start at the frame after now, instead of
    // continuing after frames that were cancelled.
    pipe->scheduled = false;
}

// The whole dispatch runs under mutex_. Completions produced along the way are gathered in `done`
// and delivered after the lock is released. A null URB is refused before anything is touched.
NTSTATUS UsbDevice::SubmitUrb(PURB urb, UrbCompletionFn complete) {
    if (urb == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::vector<Completion> done;
    NTSTATUS result;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // This snapshot lets the check after dispatch tell whether this request itself set
        // removed_.
        const bool wasRemoved = removed_;
        USHORT function = urb->UrbHeader.Function;
        USBD_STATUS status = USBD_STATUS_SUCCESS;
        bool queued = false;
        // Once the device is removed, every function, transfers included, is finished with
        // DEVICE_GONE and not dispatched.
        if (removed_) {
            status = USBD_STATUS_DEVICE_GONE;
        } else if (urb->UrbHeader.Length < sizeof(struct _URB_HEADER)) {
            RecordViolation(Violation::MalformedUrb, function, 0, "header length");
            status = USBD_STATUS_INVALID_PARAMETER;
        } else {
            switch (function) {
            case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
            case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
            case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
                status = DoGetDescriptor(urb, function);
                break;
            case URB_FUNCTION_SELECT_CONFIGURATION:
                status = DoSelectConfiguration(urb, done);
                break;
            case URB_FUNCTION_SELECT_INTERFACE:
                status = DoSelectInterface(urb, done);
                break;
            case URB_FUNCTION_VENDOR_DEVICE:
            case URB_FUNCTION_VENDOR_INTERFACE:
            case URB_FUNCTION_VENDOR_ENDPOINT:
            case URB_FUNCTION_VENDOR_OTHER:
            case URB_FUNCTION_CLASS_DEVICE:
            case URB_FUNCTION_CLASS_INTERFACE:
            case URB_FUNCTION_CLASS_ENDPOINT:
            case URB_FUNCTION_CLASS_OTHER:
                status = DoVendorOrClass(urb, function);
                break;
            case URB_FUNCTION_CONTROL_TRANSFER:
                status = DoControlTransfer(urb);
                break;
            case URB_FUNCTION_ABORT_PIPE:
            case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
            case URB_FUNCTION_SYNC_RESET_PIPE:
            case URB_FUNCTION_SYNC_CLEAR_STALL:
                status = DoPipeRequest(urb, function, done);
                break;
            case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
                // This request carries no other input, so only its length needs checking before
                // the frame number is written back.
                if (urb->UrbHeader.Length < sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER)) {
                    RecordViolation(Violation::MalformedUrb, function, 0, "length");
                    status = USBD_STATUS_INVALID_PARAMETER;
                } else {
                    urb->UrbGetCurrentFrameNumber.FrameNumber = FrameLocked();
                }
                break;
            case URB_FUNCTION_ISOCH_TRANSFER:
            case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
                // `queued` is set even when DoTransfer rejects the URB, because DoTransfer has
                // already called Finish itself. Finishing again here would overwrite its failure
                // status with SUCCESS.
                result = DoTransfer(urb, function, std::move(complete));
                queued = true;
                break;
            default:
                // Functions this device does not model are refused without a violation being
                // recorded.
                status = USBD_STATUS_INVALID_URB_FUNCTION;
                break;
            }
        }
        // Every path sets `result`: either DoTransfer sets it or it comes from Finish here.
        if (!queued)
            result = Finish(urb, status);
        // A request that made the device disappear takes every pending URB with it.
        if (removed_ && !wasRemoved)
            for (auto& pipe : pipes_)
                CancelPipeLocked(pipe.get(), USBD_STATUS_DEVICE_GONE, done);
    }
    // Completions run outside the lock, after the device state is consistent again.
    FlushCompletions(done);
    return result;
}

// Removal from outside a request: the state changes under the lock, and cancelled URBs complete
// after it is released.
void UsbDevice::Remove() {
    std::vector<Completion> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        RemoveLocked(done);
    }
    FlushCompletions(done);
}

// Requires mutex_ to be held. Setting removed_ first makes any later SubmitUrb answer DEVICE_GONE.
// Every pipe's queue is cancelled, but the pipe objects themselves stay in pipes_.
void UsbDevice::RemoveLocked(std::vector<Completion>& done) {
    removed_ = true;
    for (auto& pipe : pipes_)
        CancelPipeLocked(pipe.get(), USBD_STATUS_DEVICE_GONE, done);
}

namespace {

// The low bits hold the packet size. On high speed, isochronous and interrupt endpoints add
// further transactions per microframe. Example: wMaxPacketSize 0x1400 gives a size of 1024 and an
// additional count of 2, so the result is 3072. On full speed the additional count is ignored.
USHORT EffectiveMaxPacket(uint16_t wMaxPacketSize, uint8_t attributes, bool highSpeed) {
    USHORT size = wMaxPacketSize & USB_ENDPOINT_MAX_PACKET_SIZE_MASK;
    uint8_t type = attributes & USB_ENDPOINT_TYPE_MASK;
    if (highSpeed &&
        (type == USB_ENDPOINT_TYPE_ISOCHRONOUS || type == USB_ENDPOINT_TYPE_INTERRUPT)) {
        USHORT mult = (wMaxPacketSize >> USB_ENDPOINT_ADDITIONAL_TRANSACTIONS_SHIFT) &
                      USB_ENDPOINT_ADDITIONAL_TRANSACTIONS_MASK;
        size = static_cast<USHORT>(size * (1 + mult));
    }
    return size;
}

// What an isochronous endpoint carries, from its setting's descriptors.
void DescribePipe(UsbDevice::PipeState& pipe, const AltModel& alt, const EndpointModel& e,
                  bool uac2);

// Non-isochronous endpoints return at once and are left as constructed, so PipeOpenedLocked sees
// them with whatever role they were built with.
void DescribePipe(UsbDevice::PipeState& pipe, const AltModel& alt, const EndpointModel& e,
                  bool uac2) {
    if ((e.attributes & USB_ENDPOINT_TYPE_MASK) != USB_ENDPOINT_TYPE_ISOCHRONOUS)
        return;
    // The first isochronous OUT endpoint of the same setting is the data pipe that a feedback
    // endpoint serves.
    const EndpointModel* out = nullptr;
    for (const EndpointModel& other : alt.endpoints)
        if ((other.attributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_ISOCHRONOUS &&
            (other.address & USB_ENDPOINT_DIRECTION_MASK) == 0) {
            out = &other;
            break;
        }
    const bool in = (e.address & USB_ENDPOINT_DIRECTION_MASK) != 0;
    // Bits 4 and 5 of bmAttributes hold the usage type: 0 means data, 1 feedback, 2 implicit
    // feedback. Example: an IN endpoint with usage 0, a wMaxPacketSize of 3 and an OUT sibling
    // becomes Feedback. An IN endpoint with usage 2 becomes CaptureData.
    const uint8_t usage = (e.attributes >> 4) & 3;
    if (!in)
        pipe.role = EndpointRole::OutData;
    else if (usage == 1 || (usage == 0 && out != nullptr &&
                            (out->synchAddress == e.address ||
                             (e.wMaxPacketSize & USB_ENDPOINT_MAX_PACKET_SIZE_MASK) <= 4)))
        pipe.role = EndpointRole::Feedback; // explicit, or a class 1.0 synch endpoint
    else
        pipe.role = EndpointRole::CaptureData;
    // Linking the feedback pipe to its OUT endpoint lets RateLocked read the rate from the data
    // endpoint's state.
    if (pipe.role == EndpointRole::Feedback && out != nullptr)
        pipe.dataEndpoint = out->address;

    const std::vector<uint8_t>& f = alt.formatType;
    const std::vector<uint8_t>& g = alt.asGeneral;
    // Byte 3 of the AS general descriptor is bTerminalLink in both class versions.
    if (g.size() >= 4)
        pipe.terminalLink = g[3];
    // In class 2.0, the subslot size and bit resolution come from format bytes 4 and 5, and the
    // channel count comes from byte 10 of the AS general descriptor. Both descriptors must be long
    // enough, or the format keeps its prior values.
    if (uac2) {
        if (f.size() >= 6 && g.size() >= 11) {
            pipe.format.subslot = f[4];
            pipe.format.bits = f[5];
            pipe.format.channels = g[10];
        }
    } else if (f.size() >= 8) {
        pipe.format.channels = f[4];
        pipe.format.subslot = f[5];
        pipe.format.bits = f[6];
        if (f.size() >= 11)
            pipe.format.rate = ReadLe(&f[8], 3);
        // A rate count of 0 means a continuous range, stored as two entries: the lower bound, then
        // the upper. The loop stops at the descriptor's end. Example: a count of 3 with 14 bytes
        // reads only 2 rates.
        const size_t count = f[7] == 0 ? 2 : f[7];
        pipe.continuousRates = f[7] == 0;
        for (size_t i = 0; i < count && 8 + 3 * i + 3 <= f.size(); ++i)
            pipe.rates.push_back(ReadLe(&f[8 + 3 * i], 3));
    }
    // A missing resolution, or one wider than the slot, becomes the full slot width. Example:
    // subslot 3 with 32 bits becomes 24. With a subslot of 0 the result is 0.
    if (pipe.format.bits == 0 || pipe.format.bits > 8 * pipe.format.subslot)
        pipe.format.bits = static_cast<uint8_t>(8 * pipe.format.subslot);
}

// Where an interface information lies in a URB and whether it has room for the
// pipes of a setting.
bool InterfaceInfoFits(const USBD_INTERFACE_INFORMATION* info, size_t available) {
    // The fixed header must be readable before Length is trusted. Length must cover that header
    // and stay within the bytes the URB has left.
    if (available < FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes))
        return false;
    return info->Length >= FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) &&
           info->Length <= available;
}

// Counts the whole pipe entries after the fixed header; any partial entry at the end is dropped.
// Callers use this only after InterfaceInfoFits has held.
size_t PipeRoom(const USBD_INTERFACE_INFORMATION* info) {
    return (info->Length - FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes)) /
           sizeof(USBD_PIPE_INFORMATION);
}

} // namespace

USBD_STATUS UsbDevice::DoSelectConfiguration(PURB urb, std::vector<Completion>& done) {
    const USHORT function = URB_FUNCTION_SELECT_CONFIGURATION;
    // A URB whose length is exactly this offset, with a descriptor given, walks no interfaces and
    // configures the device with none open.
    const size_t first = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
    const size_t length = urb->UrbHeader.Length;
    if (length < first) {
        RecordViolation(Violation::MalformedUrb, function, 0, "select-configuration length");
        return USBD_STATUS_INVALID_PARAMETER;
    }
    struct _URB_SELECT_CONFIGURATION& r = urb->UrbSelectConfiguration;
    uint32_t delivered = 0;
    // A null descriptor means unconfigure. It sends SET_CONFIGURATION with value 0 and then closes
    // every pipe. Closed pipes stay indexed, so later use of their handles is reported as
    // PipeNotInCurrentSetting.
    if (r.ConfigurationDescriptor == nullptr) {
        // Unconfigure.
        USBD_STATUS status = ControlRequest(function, 0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0,
                                            nullptr, &delivered);
        // If the device refuses, the pipes and configuration state are left unchanged.
        if (!USBD_SUCCESS(status))
            return status;
        for (auto& pipe : pipes_) {
            CancelPipeLocked(pipe.get(), USBD_STATUS_CANCELED, done);
            pipe->open = false;
        }
        open_.clear();
        currentAlt_.clear();
        configured_ = false;
        return USBD_STATUS_SUCCESS;
    }

    // First pass: every interface information must be well formed and name a
    // setting the device has, with room for its pipes; nothing changes otherwise.
    std::vector<std::pair<PUSBD_INTERFACE_INFORMATION, const AltModel*>> chosen;
    size_t offset = first;
    uint8_t* base = reinterpret_cast<uint8_t*>(urb);
    // Interface information records vary in length and are walked by their own Length fields.
    // InterfaceInfoFits guarantees each Length is at least the header size, so the offset always
    // advances and the loop ends.
    while (offset < length) {
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(base + offset);
        if (!InterfaceInfoFits(info, length - offset)) {
            RecordViolation(Violation::MalformedUrb, function, 0, "interface information length");
            return USBD_STATUS_INVALID_PARAMETER;
        }
        // Naming the same interface twice is refused, without a violation being recorded.
        for (auto& c : chosen)
            if (c.second->number == info->InterfaceNumber)
                return USBD_STATUS_INVALID_PARAMETER;
        const AltModel* alt = model_->FindAlt(info->InterfaceNumber, info->AlternateSetting);
        if (alt == nullptr)
            return USBD_STATUS_INTERFACE_NOT_FOUND;
        // A setting that declares more endpoints than it describes is refused here, before the
        // device is touched.
        if (alt->endpoints.size() < alt->declaredEndpoints)
            return USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR;
        if (PipeRoom(info) < alt->endpoints.size())
            return USBD_STATUS_BUFFER_TOO_SMALL;
        chosen.emplace_back(info, alt);
        offset += info->Length;
    }

    // The device sees SET_CONFIGURATION only after every record has passed validation.
    USBD_STATUS status = ControlRequest(function, 0x00, USB_REQUEST_SET_CONFIGURATION,
                                        model_->configurationValue, 0, 0, nullptr, &delivered);
    if (!USBD_SUCCESS(status))
        return status == USBD_STATUS_STALL_PID ? USBD_STATUS_SET_CONFIG_FAILED : status;

    // The old pipes are cancelled and closed only after the device has accepted the new
    // configuration.
    for (auto& pipe : pipes_) {
        CancelPipeLocked(pipe.get(), USBD_STATUS_CANCELED, done);
        pipe->open = false;
    }
    open_.clear();
    currentAlt_.clear();
    configured_ = true;
    // Each setting is opened in URB order, and its pipe details are written back into its own
    // record in the URB.
    for (auto& [info, alt] : chosen)
        OpenAlternateLocked(info, alt->number, alt->alternate);
    // The handle is the address of a member. DoSelectInterface compares against it, so only a
    // handle from this device passes.
    r.ConfigurationHandle = &configurationTag_;
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS UsbDevice::DoSelectInterface(PURB urb, std::vector<Completion>& done) {
    const USHORT function = URB_FUNCTION_SELECT_INTERFACE;
    const size_t first = FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface);
    const size_t length = urb->UrbHeader.Length;
    // The URB must hold at least the interface information header before its fields are read.
    if (length < first + FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes)) {
        RecordViolation(Violation::MalformedUrb, function, 0, "select-interface length");
        return USBD_STATUS_INVALID_PARAMETER;
    }
    struct _URB_SELECT_INTERFACE& r = urb->UrbSelectInterface;
    // Selection requires a configuration, and the driver must pass the handle
    // DoSelectConfiguration returned.
    if (!configured_ || r.ConfigurationHandle != &configurationTag_) {
        RecordViolation(Violation::MalformedUrb, function, 0, "configuration handle");
        return USBD_STATUS_INVALID_PARAMETER;
    }
    PUSBD_INTERFACE_INFORMATION info = &r.Interface;
    if (!InterfaceInfoFits(info, length - first)) {
        RecordViolation(Violation::MalformedUrb, function, 0, "interface information length");
        return USBD_STATUS_INVALID_PARAMETER;
    }
    // Only interfaces opened by the current configuration have an entry in currentAlt_.
    if (!currentAlt_.count(info->InterfaceNumber))
        return USBD_STATUS_INTERFACE_NOT_FOUND;
    const AltModel* alt = model_->FindAlt(info->InterfaceNumber, info->AlternateSetting);
    if (alt == nullptr)
        return USBD_STATUS_INTERFACE_NOT_FOUND;
    // A setting that declares endpoints it does not describe cannot be opened.
    if (alt->endpoints.size() < alt->declaredEndpoints)
        return USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR;
    if (PipeRoom(info) < alt->endpoints.size())
        return USBD_STATUS_BUFFER_TOO_SMALL;

    uint32_t delivered = 0;
    // The request goes to the interface recipient, with the alternate setting as wValue and the
    // interface number as wIndex.
    USBD_STATUS status = ControlRequest(function, 0x01, USB_REQUEST_SET_INTERFACE, alt->alternate,
                                        alt->number, 0, nullptr, &delivered);
    if (!USBD_SUCCESS(status))
        return status;

    // Only this interface's pipes are cancelled and closed; other interfaces keep streaming.
    // Reselecting the current setting still replaces its pipes with new handles.
    for (PipeState* pipe : open_[alt->number]) {
        CancelPipeLocked(pipe, USBD_STATUS_CANCELED, done);
        pipe->open = false;
    }
    open_[alt->number].clear();
    OpenAlternateLocked(info, alt->number, alt->alternate);
    return USBD_STATUS_SUCCESS;
}

// Opens the pipes of an alternate setting and describes them to the driver in
// the interface information, as the bus driver does on a selection.
void UsbDevice::OpenAlternateLocked(PUSBD_INTERFACE_INFORMATION info, uint8_t number,
                                    uint8_t alternate) {
    // Callers have already checked that this setting exists.
    const AltModel* alt = model_->FindAlt(number, alternate);
    info->Class = alt->cls;
    info->SubClass = alt->subclass;
    info->Protocol = alt->protocol;
    // The handle points at a per-interface member, so it stays the same across reselection of that
    // interface.
    info->InterfaceHandle = &interfaceTags_[alt->number];
    info->NumberOfPipes = static_cast<ULONG>(alt->endpoints.size());
    for (size_t i = 0; i < alt->endpoints.size(); ++i) {
        const EndpointModel& e = alt->endpoints[i];
        // Each opening creates new pipe objects. Older ones remain in pipes_ and keep their queues
        // separate.
        auto pipe = std::make_unique<PipeState>();
        pipe->interfaceNumber = alt->number;
        pipe->address = e.address;
        pipe->interval = e.interval;
        pipe->type = static_cast<USBD_PIPE_TYPE>(e.attributes & USB_ENDPOINT_TYPE_MASK);
        pipe->maxPacket = EffectiveMaxPacket(e.wMaxPacketSize, e.attributes, spec_.highSpeed);
        DescribePipe(*pipe, *alt, e, model_->Uac2());
        // This runs after DescribePipe, so the role and format it reads are already set.
        PipeOpenedLocked(pipe.get());
        USBD_PIPE_INFORMATION& p = info->Pipes[i];
        p.MaximumPacketSize = pipe->maxPacket;
        p.EndpointAddress = e.address;
        p.Interval = e.interval;
        p.PipeType = pipe->type;
        p.PipeHandle = pipe.get();
        // A maximum transfer size the driver supplied is kept; only 0 is replaced with the
        // default.
        if (p.MaximumTransferSize == 0)
            p.MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        // Handles stay in the index after a later selection closes them. That lets LookupPipe tell
        // a stale handle from one never given out.
        pipeIndex_[pipe.get()] = pipe.get();
        open_[alt->number].push_back(pipe.get());
        pipes_.push_back(std::move(pipe));
    }
    currentAlt_[alt->number] = alt->alternate;
}

// Both failures record a violation and return null. Callers map null to INVALID_PIPE_HANDLE.
UsbDevice::PipeState* UsbDevice::LookupPipe(USBD_PIPE_HANDLE handle, USHORT function) {
    auto it = pipeIndex_.find(handle);
    if (it == pipeIndex_.end()) {
        RecordViolation(Violation::UnknownPipe, function, 0, "handle never given out");
        return nullptr;
    }
    if (!it->second->open) {
        RecordViolation(Violation::PipeNotInCurrentSetting, function, it->second->address,
                        "pipe closed by a later selection");
        return nullptr;
    }
    return it->second;
}

void UsbDevice::PipeOpenedLocked(PipeState* pipe) {
    // A tick is one microframe on high speed and eight microframes (one frame) on full speed. The
    // epoch is rounded down to a tick boundary. Example: a clock of 1237 on full speed gives 1232.
    const uint64_t tickLen = spec_.highSpeed ? 1 : 8;
    pipe->epochTick = MicroLocked() / tickLen * tickLen;
    if (pipe->role == EndpointRole::None)
        return;
    // A class 1.0 setting runs at a rate it lists: one it does not list falls
    // back to its first.
    if (!model_->Uac2() && pipe->role != EndpointRole::Feedback && pipe->format.rate != 0) {
        // operator[] creates a missing entry as 0, which no list is expected to hold, so a new
        // endpoint takes the format's first rate. Example: rates {44100, 48000} with 96000 stored
        // resets to 44100. A continuous range needs exactly two entries; otherwise the rate counts
        // as unlisted.
        uint32_t& rate = endpointRates_[pipe->address];
        bool listed = false;
        if (pipe->continuousRates)
            listed = pipe->rates.size() == 2 && rate >= pipe->rates[0] && rate <= pipe->rates[1];
        else
            listed = std::find(pipe->rates.begin(), pipe->rates.end(), rate) != pipe->rates.end();
        if (!listed)
            rate = pipe->format.rate;
    }
    // The endpoint's stream state is reset on every opening, so fill, dry and play state do not
    // carry over from a previous setting.
    EndpointStream& st = StreamOf(pipe->address);
    st.stats.role = pipe->role;
    st.stats.format = pipe->format;
    st.fill = 0;
    st.dry = false;
    st.playTicks = 0;
    st.stats.playing = false;
    pipe->stream = &st;
}

// The rate the device clock runs at for a pipe: class 1.0 from the endpoint's
// sampling-frequency state, class 2.0 from the clock entity behind the
// setting's terminal.
uint32_t UsbDevice::RateLocked(const PipeState* pipe) const {
    if (!model_->Uac2()) {
        // A class 1.0 feedback pipe reports the rate of the OUT endpoint it serves. If no rate is
        // stored, the format rate is used, then 48000.
        uint8_t address = pipe->role == EndpointRole::Feedback && pipe->dataEndpoint != 0
                              ? pipe->dataEndpoint
                              : pipe->address;
        auto it = endpointRates_.find(address);
        if (it != endpointRates_.end() && it->second != 0)
            return it->second;
        return pipe->format.rate ? pipe->format.rate : 48000;
    }
    uint32_t rate = 0;
    // The clock source ID sits at byte 7 of a class 2.0 input terminal and at byte 8 of an output
    // terminal.
    if (const Entity* terminal = model_->FindEntity(pipe->terminalLink)) {
        const std::vector<uint8_t>& d = terminal->bytes;
        if (terminal->subtype == USB_AUDIO_AC_INPUT_TERMINAL && d.size() > 7)
            rate = ClockRateLocked(d[7], 0);
        else if (terminal->subtype == USB_AUDIO_AC_OUTPUT_TERMINAL && d.size() > 8)
            rate = ClockRateLocked(d[8], 0);
    }
    // If the terminal leads to no known clock, the first entry in clocks_ is used, then 48000.
    if (rate == 0 && !clocks_.empty())
        rate = clocks_.begin()->second.current;
    return rate ? rate : 48000;
}

// Follows selectors and multipliers back to a clock source. The depth limit ends the walk after
// nine levels, so a descriptor loop returns 0 instead of recursing forever.
uint32_t UsbDevice::ClockRateLocked(uint8_t id, int depth) const {
    const Entity* entity = model_->FindEntity(id);
    if (entity == nullptr || depth > 8)
        return 0;
    const std::vector<uint8_t>& d = entity->bytes;
    switch (entity->subtype) {
    case USB_AUDIO2_AC_CLOCK_SOURCE: {
        auto it = clocks_.find(id);
        return it == clocks_.end() ? 0 : it->second.current;
    }
    case USB_AUDIO2_AC_CLOCK_SELECTOR: {
        auto it = selectors_.find(id);
        if (it == selectors_.end() || d.size() <= 4u + it->second)
            return 0;
        // The stored selection indexes the source list after the pin count at byte 4. A value of 1
        // reads byte 5, the first source ID.
        return ClockRateLocked(d[4 + it->second], depth + 1);
    }
    case USB_AUDIO2_AC_CLOCK_MULTIPLIER:
        // A multiplier reports the rate of the source named at its byte 4.
        return d.size() > 4 ? ClockRateLocked(d[4], depth + 1) : 0;
    default:
        return 0;
    }
}

USBD_STATUS UsbDevice::DoPipeRequest(PURB urb, USHORT function, std::vector<Completion>& done) {
    if (urb->UrbHeader.Length < sizeof(struct _URB_PIPE_REQUEST)) {
        RecordViolation(Violation::MalformedUrb, function, 0, "pipe request length");
        return USBD_STATUS_INVALID_PARAMETER;
    }
    PipeState* pipe = LookupPipe(urb->UrbPipeRequest.PipeHandle, function);
    if (pipe == nullptr)
        return USBD_STATUS_INVALID_PIPE_HANDLE;
    // Abort cancels the queued transfers but leaves the halt flag and schedule state to the cancel
    // itself.
    if (function == URB_FUNCTION_ABORT_PIPE) {
        CancelPipeLocked(pipe, USBD_STATUS_CANCELED, done);
        return USBD_STATUS_SUCCESS;
    }
    if (function != URB_FUNCTION_SYNC_RESET_PIPE) {
        // Clearing the stall is a CLEAR_FEATURE(ENDPOINT_HALT) to the device.
        uint32_t delivered = 0;
        USBD_STATUS status =
            ControlRequest(function, 0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL,
                           pipe->address, 0, nullptr, &delivered);
        if (!USBD_SUCCESS(status))
            return status;
    }
    // A reset clears the halt so transfers are accepted again. Clearing `scheduled` makes the next
    // ASAP transfer start fresh. Transfers still queued are not cancelled.
    pipe->halted = false;
    pipe->scheduled = false;
    StreamOf(pipe->address).stats.resets++;
    return USBD_STATUS_SUCCESS;
}

NTSTATUS UsbDevice::DoTransfer(PURB urb, USHORT function, UrbCompletionFn complete) {
    const bool iso = function == URB_FUNCTION_ISOCH_TRANSFER;
    // The isochronous URB must reach its packet array; the bulk URB must be complete.
    const size_t fixed = iso ? FIELD_OFFSET(struct _URB_ISOCH_TRANSFER, IsoPacket)
                             : sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    if (urb->UrbHeader.Length < fixed) {
        RecordViolation(Violation::MalformedUrb, function, 0, "transfer URB length");
        return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
    }
    // The bulk and isochronous layouts agree up to the HCD area.
    struct _URB_BULK_OR_INTERRUPT_TRANSFER& t = urb->UrbBulkOrInterruptTransfer;
    PipeState* pipe = LookupPipe(t.PipeHandle, function);
    if (pipe == nullptr)
        return Finish(urb, USBD_STATUS_INVALID_PIPE_HANDLE);
    const uint8_t ep = pipe->address;
    const bool pipeIso = pipe->type == UsbdPipeTypeIsochronous;
    // Isochronous URBs must target isochronous pipes and bulk URBs must not, and control pipes
    // take neither.
    if (iso != pipeIso || pipe->type == UsbdPipeTypeControl) {
        RecordViolation(Violation::WrongPipeType, function, ep,
                        "URB function and pipe type differ");
        return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
    }
    if (t.TransferBufferLength > 0 && t.TransferBuffer == nullptr &&
        t.TransferBufferMDL == nullptr) {
        RecordViolation(Violation::MalformedUrb, function, ep, "no transfer buffer");
        return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
    }
    // A halted endpoint refuses transfers until the pipe is reset.
    if (pipe->halted)
        return Finish(urb, USBD_STATUS_ENDPOINT_HALTED);

    PendingTransfer pending{urb, std::move(complete), 0, 0, 0, 8, 0, 0, false, std::nullopt};
    if (iso) {
        struct _URB_ISOCH_TRANSFER& r = urb->UrbIsochronousTransfer;
        const ULONG n = r.NumberOfPackets;
        if (n == 0) {
            RecordViolation(Violation::BadPacketCount, function, ep, "no packets");
            return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
        }
        if (n > maxIsoPackets_) {
            RecordViolation(Violation::TooManyPackets, function, ep,
                            std::to_string(n) + " packets, limit " +
                                std::to_string(maxIsoPackets_));
            return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
        }
        // The stated length must hold all n packet descriptors.
        if (urb->UrbHeader.Length < GET_ISO_URB_SIZE(n)) {
            RecordViolation(Violation::MalformedUrb, function, ep, "length below packet count");
            return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
        }
        const bool in = (ep & USB_ENDPOINT_DIRECTION_MASK) != 0;
        if (((r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0) != in) {
            RecordViolation(Violation::DirectionMismatch, function, ep, "transfer flags");
            return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
        }
        // High-speed isochronous transfers are scheduled in whole 1 ms frames.
        const uint8_t interval = std::clamp<uint8_t>(pipe->interval, 1, 16);
        uint32_t frames;
        if (spec_.highSpeed) {
            const uint32_t perFrame = interval <= 4 ? (8u >> (interval - 1)) : 1u;
            if (n % perFrame != 0) {
                RecordViolation(Violation::BadPacketCount, function, ep,
                                std::to_string(n) + " packets, not whole frames of " +
                                    std::to_string(perFrame));
                return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
            }
            frames = interval <= 4 ? n / perFrame : n << (interval - 4);
            pending.periodMicro = 1u << (interval - 1);
        } else {
            // Windows' host controller drivers poll a full-speed isochronous pipe
            // every frame, whatever its bInterval: each packet is one frame.
            frames = n;
            pending.periodMicro = 8;
        }
        // Packet sizes follow from the offsets (the host controller ignores an OUT
        // packet's Length).
        for (ULONG i = 0; i < n; ++i) {
            // A packet runs from its offset to the next packet's offset; the last one runs to the
            // buffer length. Example: a buffer of 576 with offsets 0, 192 and 384 gives three
            // 192-byte packets. Offsets must not decrease.
            ULONG offset = r.IsoPacket[i].Offset;
            ULONG end = i + 1 < n ? r.IsoPacket[i + 1].Offset : r.TransferBufferLength;
            if (offset > end || end > r.TransferBufferLength) {
                RecordViolation(Violation::PacketOutsideBuffer, function, ep,
                                "packet " + std::to_string(i));
                return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
            }
            // Only OUT packets are checked against the pipe's maximum packet size.
            if (!in && end - offset > pipe->maxPacket) {
                RecordViolation(Violation::OutPacketTooLong, function, ep,
                                "packet " + std::to_string(i) + ": " +
                                    std::to_string(end - offset) + " > " +
                                    std::to_string(pipe->maxPacket));
                return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
            }
        }
        // Frame numbers are the microframe clock divided by 8 and truncated to 32 bits.
        // Comparisons use signed differences so they survive wraparound.
        const uint64_t nowAbs = MicroLocked() >> 3;
        const uint32_t now = static_cast<uint32_t>(nowAbs);
        uint32_t start;
        ULONG late = 0;
        // ASAP continues right after the pipe's previous transfer when that point is not in the
        // past. Example: with now at 1000, a nextFrame of 1005 starts at 1005, while a nextFrame
        // of 999 starts at 1001.
        if (r.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
            const bool continues =
                pipe->scheduled && static_cast<int32_t>(pipe->nextFrame - (now + 1)) >= 0;
            start = continues ? pipe->nextFrame : now + 1;
            r.StartFrame = start;
        } else {
            start = r.StartFrame;
            int32_t ahead = static_cast<int32_t>(start - now);
            if (ahead >= USBD_ISO_START_FRAME_RANGE || ahead <= -USBD_ISO_START_FRAME_RANGE) {
                RecordViolation(Violation::BadStartFrame, function, ep,
                                "start " + std::to_string(start) + " at frame " +
                                    std::to_string(now));
                return Finish(urb, USBD_STATUS_BAD_START_FRAME);
            }
            // Example on full speed with a period of 8: now is 1000 and start is 998. The packets
            // fall at microframes 7984, 7992 and 8000, all below 8008, so 3 are late. With n equal
            // to 3, the URB is refused.
            if (ahead <= 0) {
                // Packets of the current frame and earlier are too late to go out.
                const uint64_t first = (nowAbs + ahead) * 8;
                while (late < n && first + uint64_t(late) * pending.periodMicro < (nowAbs + 1) * 8)
                    ++late;
                if (late == n) {
                    RecordViolation(Violation::BadStartFrame, function, ep,
                                    "start " + std::to_string(start) + " at frame " +
                                        std::to_string(now) + ": every packet in the past");
                    return Finish(urb, USBD_STATUS_BAD_START_FRAME);
                }
                // A partly late URB is still accepted; only the violation is recorded.
                RecordViolation(Violation::LateStartFrame, function, ep,
                                "start " + std::to_string(start) + " at frame " +
                                    std::to_string(now) + ": " + std::to_string(late) +
                                    " packets late");
            }
        }
        // The start is kept as an absolute 64-bit microframe, computed from the signed distance,
        // so it does not depend on 32-bit wraparound.
        pending.firstMicro = (nowAbs + static_cast<int32_t>(start - now)) * 8;
        pending.nextPacket = late;
        // Servicing begins after the late packets, which are marked not sent, with IN lengths
        // zeroed.
        for (ULONG i = 0; i < late; ++i) {
            r.IsoPacket[i].Status = USBD_STATUS_ISO_NA_LATE_USBPORT;
            if (in)
                r.IsoPacket[i].Length = 0;
        }
        // Ordinals count, per endpoint, the isochronous URBs that reached this point, starting at
        // 1. The first matching fault applies when its nth is 0 (any URB) or equals the ordinal. A
        // positive `times` counts down; a negative one never runs out.
        pending.ordinal = ++urbOrdinals_[ep];
        for (StreamFault& f : streamFaults_) {
            if (f.endpoint != ep || f.times == 0 || (f.nth != 0 && f.nth != pending.ordinal))
                continue;
            if (f.times > 0)
                --f.times;
            pending.fault = f;
            break;
        }
        // Records where an ASAP successor should begin.
        pipe->nextFrame = start + frames;
        pipe->scheduled = true;
        pending.firstFrame = start;
        pending.frames = frames;
        r.ErrorCount = 0;
    }
    // A queued URB reports PENDING, and SubmitUrb returns this result without calling Finish.
    urb->UrbHeader.Status = USBD_STATUS_PENDING;
    pipe->queue.push_back(std::move(pending));
    return STATUS_PENDING;
}

size_t UsbDevice::PendingCount(uint8_t endpointAddress) const {
    // This takes mutex_ itself, so it must not be called while that lock is held. Only open pipes
    // are counted.
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const auto& pipe : pipes_)
        if (pipe->open && pipe->address == endpointAddress)
            count += pipe->queue.size();
    return count;
}

// Removes the oldest transfer from the first open pipe with a queue, under the lock. Then `fill`,
// if given, sets the status without the lock held. Without `fill` the status is SUCCESS. Returns
// false when nothing is queued.
bool UsbDevice::CompletePending(uint8_t endpointAddress,
                                const std::function<USBD_STATUS(URB&)>& fill) {
    PendingTransfer t{nullptr, nullptr, 0, 0, 0, 8, 0, 0, false, std::nullopt};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        PipeState* found = nullptr;
        for (const auto& pipe : pipes_)
            if (pipe->open && pipe->address == endpointAddress && !pipe->queue.empty()) {
                found = pipe.get();
                break;
            }
        if (found == nullptr)
            return false;
        t = std::move(found->queue.front());
        found->queue.pop_front();
        // Once the queue empties, the next ASAP transfer starts fresh instead of continuing the
        // schedule.
        if (found->queue.empty())
            found->scheduled = false;
    }
    USBD_STATUS status = fill ? fill(*t.urb) : USBD_STATUS_SUCCESS;
    t.urb->UrbHeader.Status = status;
    if (t.complete)
        t.complete(NtStatusFromUsbd(status));
    return true;
}

} // namespace sim
