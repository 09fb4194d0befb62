// The simulated device: descriptor model, standard and audio-class requests,
// pipes and the host-controller checks. See usb_device.h.
#include "sim/usb/usb_device.h"

#include <usbaudio.h>
#include <wdm.h>

#include "sim/usb/stream_state.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sim {

namespace {

const uint32_t kDefaultRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

uint32_t Le(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

void AppendLe(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

bool IsAudioControl(uint8_t cls, uint8_t subclass) {
    return (cls == USB_DEVICE_CLASS_AUDIO || cls == USB_DEVICE_CLASS_VENDOR_SPECIFIC) &&
           subclass == USB_AUDIO_SUBCLASS_AUDIOCONTROL;
}

bool IsAudioStreaming(uint8_t cls, uint8_t subclass) {
    return (cls == USB_DEVICE_CLASS_AUDIO || cls == USB_DEVICE_CLASS_VENDOR_SPECIFIC) &&
           subclass == USB_AUDIO_SUBCLASS_AUDIOSTREAMING;
}

const ScriptedReply* FindScriptedReply(const std::vector<ScriptedReply>& replies,
                                       uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                                       uint16_t wIndex) {
    for (const ScriptedReply& r : replies) {
        if ((!r.bmRequestType || *r.bmRequestType == bmRequestType) &&
            (!r.bRequest || *r.bRequest == bRequest) && (!r.wValue || *r.wValue == wValue) &&
            (!r.wIndex || *r.wIndex == wIndex))
            return &r;
    }
    return nullptr;
}

bool RateInRanges(const std::vector<RangeTriple>& ranges, uint32_t rate) {
    for (const RangeTriple& r : ranges) {
        if (rate < r.min || rate > r.max)
            continue;
        if (r.min == r.max || r.res == 0)
            return true; // a single rate, or a continuous range
        if ((rate - r.min) % r.res == 0)
            return true;
    }
    return false;
}

} // namespace

// ---- descriptor model ----------------------------------------------------------------

namespace {

struct EndpointModel {
    uint8_t address = 0;
    uint8_t attributes = 0;
    uint16_t wMaxPacketSize = 0;
    uint8_t interval = 0;
    uint8_t synchAddress = 0;      // bSynchAddress of a 9-byte audio endpoint descriptor
    bool hasGeneral = false;       // class-specific EP_GENERAL present
    uint8_t generalAttributes = 0; // its bmAttributes
};

struct AltModel {
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t cls = 0;
    uint8_t subclass = 0;
    uint8_t protocol = 0;
    uint8_t declaredEndpoints = 0; // bNumEndpoints
    std::vector<EndpointModel> endpoints;
    std::vector<uint8_t> formatType; // FORMAT_TYPE descriptor of a streaming setting
    std::vector<uint8_t> asGeneral;  // AS_GENERAL descriptor of a streaming setting
};

struct Entity {
    uint8_t subtype = 0;
    std::vector<uint8_t> bytes;
};

int16_t ClampVolume(int16_t v, const VolumeBehaviour& range) {
    if (range.min > range.max)
        return v;
    return std::clamp<int16_t>(v, range.min, range.max);
}

} // namespace

struct UsbDevice::Model {
    std::vector<AltModel> alts;
    bool hasAudioControl = false;
    uint8_t acInterface = 0;
    uint16_t bcdADC = 0;
    std::map<uint8_t, Entity> entities;
    uint8_t configurationValue = 1;

    const AltModel* FindAlt(uint8_t number, uint8_t alternate) const {
        for (const AltModel& a : alts)
            if (a.number == number && a.alternate == alternate)
                return &a;
        return nullptr;
    }
    const Entity* FindEntity(uint8_t id) const {
        auto it = entities.find(id);
        return it == entities.end() ? nullptr : &it->second;
    }
    // The endpoint with that address in the alternate setting an interface has
    // selected now: an address may come back in another setting (a vendor
    // setting reusing a streaming endpoint) as a different endpoint.
    const EndpointModel* FindCurrentEndpoint(uint8_t address,
                                             const std::map<uint8_t, int>& currentAlt) const {
        for (const auto& [number, alternate] : currentAlt) {
            const AltModel* a = FindAlt(number, static_cast<uint8_t>(alternate));
            if (a == nullptr)
                continue;
            for (const EndpointModel& e : a->endpoints)
                if (e.address == address)
                    return &e;
        }
        return nullptr;
    }
    bool Uac2() const { return bcdADC >= USB_AUDIO_BCD_ADC_2_0; }

    // The descriptor set is device data and may be malformed: the walk stops at
    // the first descriptor that does not fit.
    void Parse(const std::vector<uint8_t>& config) {
        if (config.size() >= 9 && config[1] == USB_CONFIGURATION_DESCRIPTOR_TYPE)
            configurationValue = config[5];
        size_t total = config.size();
        if (total >= 4)
            total = std::min<size_t>(total, Le(&config[2], 2));
        size_t pos = 0;
        AltModel* current = nullptr;
        EndpointModel* lastEndpoint = nullptr;
        bool inAudioControl = false;
        while (pos + 2 <= total) {
            uint8_t len = config[pos];
            if (len < 2 || pos + len > total)
                break;
            const uint8_t* d = &config[pos];
            uint8_t type = d[1];
            if (type == USB_INTERFACE_DESCRIPTOR_TYPE && len >= 9) {
                AltModel a;
                a.number = d[2];
                a.alternate = d[3];
                a.declaredEndpoints = d[4];
                a.cls = d[5];
                a.subclass = d[6];
                a.protocol = d[7];
                alts.push_back(a);
                current = &alts.back();
                lastEndpoint = nullptr;
                inAudioControl = IsAudioControl(a.cls, a.subclass) && !hasAudioControl;
                if (inAudioControl && a.alternate == 0) {
                    hasAudioControl = true;
                    acInterface = a.number;
                }
            } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && len >= 7 && current) {
                // Endpoints beyond bNumEndpoints are not part of the setting.
                lastEndpoint = nullptr;
                if (current->endpoints.size() < current->declaredEndpoints) {
                    EndpointModel e;
                    e.address = d[2];
                    e.attributes = d[3];
                    e.wMaxPacketSize = static_cast<uint16_t>(Le(d + 4, 2));
                    e.interval = d[6];
                    if (len >= 9)
                        e.synchAddress = d[8];
                    current->endpoints.push_back(e);
                    lastEndpoint = &current->endpoints.back();
                }
            } else if (type == USB_AUDIO_CS_INTERFACE && len >= 3 && current) {
                if (inAudioControl) {
                    if (d[2] == USB_AUDIO_AC_HEADER && len >= 5)
                        bcdADC = static_cast<uint16_t>(Le(d + 3, 2));
                    else if (d[2] != USB_AUDIO_AC_HEADER && len >= 4)
                        entities[d[3]] = Entity{d[2], std::vector<uint8_t>(d, d + len)};
                } else if (IsAudioStreaming(current->cls, current->subclass) &&
                           d[2] == USB_AUDIO_AS_FORMAT_TYPE) {
                    current->formatType.assign(d, d + len);
                } else if (IsAudioStreaming(current->cls, current->subclass) && d[2] == 0x01) {
                    current->asGeneral.assign(d, d + len);
                }
            } else if (type == USB_AUDIO_CS_ENDPOINT && len >= 4 && lastEndpoint &&
                       d[2] == USB_AUDIO_EP_GENERAL) {
                lastEndpoint->hasGeneral = true;
                lastEndpoint->generalAttributes = d[3];
            }
            pos += len;
        }
    }
};

// ---- helpers ---------------------------------------------------------------------------

const char* ViolationName(Violation v) {
    switch (v) {
    case Violation::UnknownPipe:
        return "unknown pipe";
    case Violation::PipeNotInCurrentSetting:
        return "pipe not in the current alternate setting";
    case Violation::WrongPipeType:
        return "wrong pipe type";
    case Violation::DirectionMismatch:
        return "direction mismatch";
    case Violation::TooManyPackets:
        return "too many isochronous packets";
    case Violation::BadPacketCount:
        return "bad packet count";
    case Violation::OutPacketTooLong:
        return "OUT packet longer than the maximum packet size";
    case Violation::PacketOutsideBuffer:
        return "packet outside the transfer buffer";
    case Violation::BadStartFrame:
        return "bad start frame";
    case Violation::MalformedUrb:
        return "malformed URB";
    case Violation::LateStartFrame:
        return "start frame already begun";
    case Violation::InBufferTooSmall:
        return "IN packet room below the data sent";
    }
    return "?";
}

NTSTATUS NtStatusFromUsbd(USBD_STATUS status) {
    if (USBD_SUCCESS(status))
        return STATUS_SUCCESS;
    switch (status) {
    case USBD_STATUS_DEVICE_GONE:
        // What the port driver completes requests with once the device is gone.
        return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_CANCELED:
        return STATUS_CANCELLED;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INTERFACE_NOT_FOUND:
        return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_INSUFFICIENT_RESOURCES:
        return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_BUFFER_TOO_SMALL:
        return STATUS_BUFFER_TOO_SMALL;
    case USBD_STATUS_NOT_SUPPORTED:
        return STATUS_NOT_SUPPORTED;
    case USBD_STATUS_TIMEOUT:
        return STATUS_IO_TIMEOUT;
    case USBD_STATUS_DEV_NOT_RESPONDING:
        return STATUS_DEVICE_NOT_CONNECTED;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

bool UsbDevice::IsQueuedFunction(USHORT function) {
    return function == URB_FUNCTION_ISOCH_TRANSFER ||
           function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
}

// ---- construction and state ------------------------------------------------------------

UsbDevice::UsbDevice(DeviceSpec spec) : spec_(std::move(spec)), model_(new Model) {
    model_->Parse(spec_.configuration);
    const Behaviour& b = spec_.behaviour;
    clock_.Configure(b.clockDriftPpm, b.driftWanderPpm, b.driftWanderSeconds, b.noiseSeed,
                     spec_.highSpeed ? 8000 : 1000);
    jitterState_ = b.noiseSeed ^ 0x6A09E667F3BCC909ULL;
    for (const auto& [id, entity] : model_->entities) {
        if (!model_->Uac2() && entity.subtype == USB_AUDIO_AC_FEATURE_UNIT) {
            VolumeBehaviour v;
            v.unitId = id;
            for (const VolumeBehaviour& vb : b.volumes)
                if (vb.unitId == id)
                    v = vb;
            volumeRanges_[id] = v;
            continue;
        }
        if (!model_->Uac2())
            continue;
        switch (entity.subtype) {
        case USB_AUDIO2_AC_CLOCK_SOURCE: {
            ClockBehaviour c;
            c.id = id;
            for (const ClockBehaviour& cb : b.clocks)
                if (cb.id == id)
                    c = cb;
            if (c.ranges.empty())
                for (uint32_t r : kDefaultRates)
                    c.ranges.push_back(RangeTriple{r, r, 0});
            if (c.current == 0)
                c.current = static_cast<uint32_t>(c.ranges.front().min);
            clocks_[id] = c;
            break;
        }
        case USB_AUDIO2_AC_CLOCK_SELECTOR: {
            uint8_t pins = entity.bytes.size() > 4 ? entity.bytes[4] : 0;
            uint8_t pin = b.selectorPin;
            if (pin == 0 || pin > pins)
                pin = 1;
            selectors_[id] = pin;
            break;
        }
        case USB_AUDIO2_AC_FEATURE_UNIT: {
            VolumeBehaviour v;
            v.unitId = id;
            for (const VolumeBehaviour& vb : b.volumes)
                if (vb.unitId == id)
                    v = vb;
            volumeRanges_[id] = v;
            break;
        }
        default:
            break;
        }
    }
    // Class 1.0 endpoints start at the first rate their setting's format lists.
    for (const AltModel& a : model_->alts) {
        const std::vector<uint8_t>& f = a.formatType;
        if (f.size() < 11 || a.endpoints.empty())
            continue;
        uint32_t rate = Le(&f[8], 3);
        for (const EndpointModel& e : a.endpoints)
            if (!endpointRates_.count(e.address))
                endpointRates_[e.address] = rate;
    }
}

UsbDevice::~UsbDevice() = default;

void UsbDevice::SetFrameSource(std::function<uint32_t()> source) {
    std::lock_guard<std::mutex> lock(mutex_);
    frameSource_ = std::move(source);
}

void UsbDevice::SetMicroframeSource(std::function<uint64_t()> source) {
    std::lock_guard<std::mutex> lock(mutex_);
    microSource_ = std::move(source);
}

void UsbDevice::SetFrame(uint32_t frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moves by the shorter way round the 32-bit frame number, so the microframe
    // count keeps running across the wrap.
    const uint64_t current = manualMicro_ >> 3;
    const uint32_t ahead = frame - static_cast<uint32_t>(current);
    uint64_t micro;
    if (ahead < 0x80000000u)
        micro = (current + ahead) << 3;
    else if (current >= uint32_t(0 - ahead))
        micro = (current - uint32_t(0 - ahead)) << 3;
    else
        micro = uint64_t(frame) << 3;
    manualMicro_ = micro;
}

uint32_t UsbDevice::FrameLocked() const {
    if (microSource_)
        return static_cast<uint32_t>(microSource_() >> 3);
    return frameSource_ ? frameSource_() : static_cast<uint32_t>(manualMicro_ >> 3);
}

uint64_t UsbDevice::MicroLocked() const {
    if (microSource_)
        return microSource_();
    if (frameSource_)
        return uint64_t(frameSource_()) << 3;
    return manualMicro_;
}

uint64_t UsbDevice::CurrentMicroframe() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return MicroLocked();
}

uint32_t UsbDevice::CurrentFrame() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return FrameLocked();
}

bool UsbDevice::IsRemoved() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return removed_;
}

std::vector<ControlRecord> UsbDevice::ControlLog() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

void UsbDevice::ClearControlLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
}

void UsbDevice::AddFault(const FaultRule& rule) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(rule);
}

void UsbDevice::ClearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

std::vector<ViolationRecord> UsbDevice::Violations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return violations_;
}

void UsbDevice::ClearViolations() {
    std::lock_guard<std::mutex> lock(mutex_);
    violations_.clear();
}

void UsbDevice::SetMaxIsoPackets(uint32_t packets) {
    std::lock_guard<std::mutex> lock(mutex_);
    maxIsoPackets_ = packets;
}

bool UsbDevice::IsConfigured() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return configured_;
}

int UsbDevice::CurrentAlternate(uint8_t interfaceNumber) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = currentAlt_.find(interfaceNumber);
    return it == currentAlt_.end() ? -1 : it->second;
}

uint16_t UsbDevice::AudioClassVersion() const {
    return model_->hasAudioControl ? model_->bcdADC : 0;
}

std::optional<uint32_t> UsbDevice::ClockRate(uint8_t clockId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = clocks_.find(clockId);
    if (it == clocks_.end())
        return std::nullopt;
    return it->second.current;
}

bool UsbDevice::SetClockValid(uint8_t clockId, bool valid) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = clocks_.find(clockId);
    if (it == clocks_.end())
        return false;
    it->second.valid = valid;
    return true;
}

std::optional<uint8_t> UsbDevice::SelectorPin(uint8_t selectorId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = selectors_.find(selectorId);
    if (it == selectors_.end())
        return std::nullopt;
    return it->second;
}

std::optional<int16_t> UsbDevice::Volume(uint8_t unitId, uint8_t channel) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto range = volumeRanges_.find(unitId);
    if (range == volumeRanges_.end())
        return std::nullopt;
    auto it = volumes_.find({unitId, channel});
    return it == volumes_.end() ? range->second.current : it->second;
}

std::optional<uint8_t> UsbDevice::Mute(uint8_t unitId, uint8_t channel) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!volumeRanges_.count(unitId))
        return std::nullopt;
    auto it = mutes_.find({unitId, channel});
    return it == mutes_.end() ? 0 : it->second;
}

std::optional<uint32_t> UsbDevice::EndpointRate(uint8_t endpointAddress) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = endpointRates_.find(endpointAddress);
    if (it == endpointRates_.end())
        return std::nullopt;
    return it->second;
}

void UsbDevice::RecordViolation(Violation kind, USHORT function, uint8_t endpoint,
                                std::string detail) {
    violations_.push_back(ViolationRecord{kind, function, endpoint, std::move(detail)});
}

// ---- URB entry -------------------------------------------------------------------------

NTSTATUS UsbDevice::Finish(PURB urb, USBD_STATUS status) {
    urb->UrbHeader.Status = status;
    return NtStatusFromUsbd(status);
}

void UsbDevice::FlushCompletions(std::vector<Completion>& done) {
    if (done.empty())
        return;
    // The host controller completes transfers from its DPC.
    KIRQL old = KeGetCurrentIrql();
    if (old < DISPATCH_LEVEL)
        KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (Completion& c : done) {
        c.urb->UrbHeader.Status = c.status;
        if (c.complete)
            c.complete(NtStatusFromUsbd(c.status));
    }
    if (old < DISPATCH_LEVEL)
        KeLowerIrql(old);
    done.clear();
}

void UsbDevice::CancelPipeLocked(PipeState* pipe, USBD_STATUS status,
                                 std::vector<Completion>& done) {
    while (!pipe->queue.empty()) {
        PendingTransfer t = std::move(pipe->queue.front());
        pipe->queue.pop_front();
        if (t.urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
            struct _URB_ISOCH_TRANSFER& iso = t.urb->UrbIsochronousTransfer;
            const bool in = (iso.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
            // Packets already serviced keep their outcome.
            for (ULONG i = t.nextPacket; i < iso.NumberOfPackets; ++i) {
                iso.IsoPacket[i].Status = status;
                if (in)
                    iso.IsoPacket[i].Length = 0;
            }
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
        done.push_back(Completion{t.urb, std::move(t.complete), status});
    }
    pipe->scheduled = false;
}

NTSTATUS UsbDevice::SubmitUrb(PURB urb, UrbCompletionFn complete) {
    if (urb == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::vector<Completion> done;
    NTSTATUS result;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool wasRemoved = removed_;
        USHORT function = urb->UrbHeader.Function;
        USBD_STATUS status = USBD_STATUS_SUCCESS;
        bool queued = false;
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
                if (urb->UrbHeader.Length < sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER)) {
                    RecordViolation(Violation::MalformedUrb, function, 0, "length");
                    status = USBD_STATUS_INVALID_PARAMETER;
                } else {
                    urb->UrbGetCurrentFrameNumber.FrameNumber = FrameLocked();
                }
                break;
            case URB_FUNCTION_ISOCH_TRANSFER:
            case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
                result = DoTransfer(urb, function, std::move(complete));
                queued = true;
                break;
            default:
                status = USBD_STATUS_INVALID_URB_FUNCTION;
                break;
            }
        }
        if (!queued)
            result = Finish(urb, status);
        // A request that made the device disappear takes every pending URB with it.
        if (removed_ && !wasRemoved)
            for (auto& pipe : pipes_)
                CancelPipeLocked(pipe.get(), USBD_STATUS_DEVICE_GONE, done);
    }
    FlushCompletions(done);
    return result;
}

void UsbDevice::Remove() {
    std::vector<Completion> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        RemoveLocked(done);
    }
    FlushCompletions(done);
}

void UsbDevice::RemoveLocked(std::vector<Completion>& done) {
    removed_ = true;
    for (auto& pipe : pipes_)
        CancelPipeLocked(pipe.get(), USBD_STATUS_DEVICE_GONE, done);
}

// ---- control requests ------------------------------------------------------------------

USBD_STATUS UsbDevice::ControlRequest(USHORT function, uint8_t bmRequestType, uint8_t bRequest,
                                      uint16_t wValue, uint16_t wIndex, uint16_t wLength,
                                      uint8_t* buffer, uint32_t* delivered) {
    ControlRecord rec;
    rec.urbFunction = function;
    rec.bmRequestType = bmRequestType;
    rec.bRequest = bRequest;
    rec.wValue = wValue;
    rec.wIndex = wIndex;
    rec.wLength = wLength;
    const bool in = (bmRequestType & 0x80) != 0;
    if (!in && wLength > 0 && buffer)
        rec.dataOut.assign(buffer, buffer + wLength);
    *delivered = 0;
    ++controlCount_;

    std::optional<FaultRule> fired;
    for (FaultRule& f : faults_) {
        if (f.times == 0)
            continue;
        bool match;
        if (f.nth > 0) {
            match = f.nth == controlCount_;
        } else {
            match = (!f.bmRequestType || *f.bmRequestType == bmRequestType) &&
                    (!f.bRequest || *f.bRequest == bRequest) &&
                    (!f.wValue || *f.wValue == wValue) && (!f.wIndex || *f.wIndex == wIndex);
        }
        if (!match)
            continue;
        if (f.times > 0)
            --f.times;
        fired = f;
        break;
    }

    USBD_STATUS status;
    if (fired && fired->action == FaultAction::Stall) {
        status = USBD_STATUS_STALL_PID;
    } else if (fired && fired->action == FaultAction::Fail) {
        status = fired->failStatus;
    } else if (fired && fired->action == FaultAction::RemoveDevice) {
        removed_ = true;
        status = USBD_STATUS_DEVICE_GONE;
    } else {
        std::vector<uint8_t> reply;
        const ScriptedReply* scripted =
            in ? FindScriptedReply(spec_.behaviour.replies, bmRequestType, bRequest, wValue, wIndex)
               : nullptr;
        if (scripted) {
            reply = scripted->data;
            status = USBD_STATUS_SUCCESS;
        } else {
            status =
                AnswerRequest(bmRequestType, bRequest, wValue, wIndex, rec.dataOut, reply, wLength);
        }
        if (USBD_SUCCESS(status) && in) {
            size_t n = std::min<size_t>(reply.size(), wLength);
            if (fired && fired->action == FaultAction::ShortTransfer)
                n = std::min<size_t>(n, fired->shortLength);
            reply.resize(n);
            if (n > 0)
                memcpy(buffer, reply.data(), n);
            *delivered = static_cast<uint32_t>(n);
            rec.dataIn = reply;
        }
    }
    rec.status = status;
    log_.push_back(std::move(rec));
    return status;
}

USBD_STATUS UsbDevice::AnswerRequest(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                                     uint16_t wIndex, const std::vector<uint8_t>& out,
                                     std::vector<uint8_t>& in, uint16_t wLength) {
    const uint8_t type = bmRequestType & 0x60;
    const uint8_t recipient = bmRequestType & 0x1F;
    const bool get = (bmRequestType & 0x80) != 0;
    switch (type) {
    case 0x00:
        return AnswerStandard(bmRequestType, bRequest, wValue, wIndex, in);
    case 0x40:
        // Vendor requests to an interface are accepted (and logged by the caller).
        if (recipient != BMREQUEST_TO_INTERFACE)
            return USBD_STATUS_STALL_PID;
        if (get)
            in.assign(wLength, 0);
        return USBD_STATUS_SUCCESS;
    case 0x20:
        if (!model_->hasAudioControl)
            return USBD_STATUS_STALL_PID;
        if (recipient == BMREQUEST_TO_INTERFACE)
            return model_->Uac2() ? AnswerClass2(get, bRequest, wValue, wIndex, out, in)
                                  : AnswerClass1(get, bRequest, wValue, wIndex, out, in);
        if (recipient == BMREQUEST_TO_ENDPOINT && !model_->Uac2())
            return AnswerEndpoint1(get, bRequest, wValue, wIndex, out, in);
        return USBD_STATUS_STALL_PID;
    default:
        return USBD_STATUS_STALL_PID;
    }
}

USBD_STATUS UsbDevice::AnswerStandard(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                                      uint16_t wIndex, std::vector<uint8_t>& in) {
    const uint8_t recipient = bmRequestType & 0x1F;
    const bool get = (bmRequestType & 0x80) != 0;
    switch (bRequest) {
    case USB_REQUEST_GET_DESCRIPTOR: {
        if (!get || recipient != BMREQUEST_TO_DEVICE)
            return USBD_STATUS_STALL_PID;
        uint8_t type = static_cast<uint8_t>(wValue >> 8);
        uint8_t index = static_cast<uint8_t>(wValue);
        if (type == USB_DEVICE_DESCRIPTOR_TYPE && !spec_.deviceDescriptor.empty()) {
            in = spec_.deviceDescriptor;
            return USBD_STATUS_SUCCESS;
        }
        if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && index == 0 &&
            !spec_.configuration.empty()) {
            in = spec_.configuration;
            return USBD_STATUS_SUCCESS;
        }
        if (type == USB_STRING_DESCRIPTOR_TYPE) {
            if (index == 0) {
                if (spec_.languageIds.empty())
                    return USBD_STATUS_STALL_PID;
                size_t n = std::min<size_t>(spec_.languageIds.size(), 126);
                in.push_back(static_cast<uint8_t>(2 + 2 * n));
                in.push_back(USB_STRING_DESCRIPTOR_TYPE);
                for (size_t i = 0; i < n; ++i)
                    AppendLe(in, spec_.languageIds[i], 2);
                return USBD_STATUS_SUCCESS;
            }
            auto it = spec_.strings.find(index);
            if (it == spec_.strings.end())
                return USBD_STATUS_STALL_PID;
            size_t n = std::min<size_t>(it->second.size(), 126);
            in.push_back(static_cast<uint8_t>(2 + 2 * n));
            in.push_back(USB_STRING_DESCRIPTOR_TYPE);
            for (size_t i = 0; i < n; ++i)
                AppendLe(in, it->second[i], 2);
            return USBD_STATUS_SUCCESS;
        }
        return USBD_STATUS_STALL_PID;
    }
    case USB_REQUEST_GET_STATUS:
        if (!get)
            return USBD_STATUS_STALL_PID;
        in.assign(2, 0);
        return USBD_STATUS_SUCCESS;
    case USB_REQUEST_SET_CONFIGURATION:
    case USB_REQUEST_SET_INTERFACE:
    case USB_REQUEST_CLEAR_FEATURE:
    case USB_REQUEST_SET_FEATURE:
        // Reached only through the bus driver's own requests, which validated them.
        return get ? USBD_STATUS_STALL_PID : USBD_STATUS_SUCCESS;
    default:
        (void)wIndex;
        return USBD_STATUS_STALL_PID;
    }
}

// Class 2.0 requests to the audio-control interface: clock sources, clock
// selectors and feature units, as far as the descriptors declare the control.
USBD_STATUS UsbDevice::AnswerClass2(bool get, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                    const std::vector<uint8_t>& out, std::vector<uint8_t>& in) {
    const uint8_t entityId = static_cast<uint8_t>(wIndex >> 8);
    const uint8_t iface = static_cast<uint8_t>(wIndex);
    const uint8_t cs = static_cast<uint8_t>(wValue >> 8);
    const uint8_t cn = static_cast<uint8_t>(wValue);
    if (iface != model_->acInterface || entityId == 0)
        return USBD_STATUS_STALL_PID;
    if (bRequest != USB_AUDIO2_CUR && bRequest != USB_AUDIO2_RANGE)
        return USBD_STATUS_STALL_PID;
    if (bRequest == USB_AUDIO2_RANGE && !get)
        return USBD_STATUS_STALL_PID;
    const Entity* entity = model_->FindEntity(entityId);
    if (entity == nullptr)
        return USBD_STATUS_STALL_PID;
    const std::vector<uint8_t>& d = entity->bytes;
    // Controls are readable with 0b01 and writable with 0b1x.
    auto allowed = [get](uint32_t bits) { return get ? (bits & 1) != 0 : (bits & 2) != 0; };

    switch (entity->subtype) {
    case USB_AUDIO2_AC_CLOCK_SOURCE: {
        if (d.size() < sizeof(USB_AUDIO2_CLOCK_SOURCE_DESCRIPTOR) || cn != 0)
            return USBD_STATUS_STALL_PID;
        const uint8_t controls = d[5];
        ClockBehaviour& clock = clocks_[entityId];
        if (cs == USB_AUDIO2_CS_SAM_FREQ_CONTROL) {
            if (!allowed(controls & 3))
                return USBD_STATUS_STALL_PID;
            if (bRequest == USB_AUDIO2_RANGE) {
                AppendLe(in, static_cast<uint32_t>(clock.ranges.size()), 2);
                for (const RangeTriple& r : clock.ranges) {
                    AppendLe(in, static_cast<uint32_t>(r.min), 4);
                    AppendLe(in, static_cast<uint32_t>(r.max), 4);
                    AppendLe(in, static_cast<uint32_t>(r.res), 4);
                }
                return USBD_STATUS_SUCCESS;
            }
            if (get) {
                AppendLe(in, clock.current, 4);
                return USBD_STATUS_SUCCESS;
            }
            if (out.size() < 4)
                return USBD_STATUS_STALL_PID;
            uint32_t rate = Le(out.data(), 4);
            if (!RateInRanges(clock.ranges, rate))
                return USBD_STATUS_STALL_PID;
            clock.current = rate;
            return USBD_STATUS_SUCCESS;
        }
        if (cs == USB_AUDIO2_CS_CLOCK_VALID_CONTROL) {
            if (!get || bRequest != USB_AUDIO2_CUR || !allowed((controls >> 2) & 3))
                return USBD_STATUS_STALL_PID;
            in.push_back(clock.valid ? 1 : 0);
            return USBD_STATUS_SUCCESS;
        }
        return USBD_STATUS_STALL_PID;
    }
    case USB_AUDIO2_AC_CLOCK_SELECTOR: {
        if (d.size() < 5)
            return USBD_STATUS_STALL_PID;
        const uint8_t pins = d[4];
        if (d.size() < 7u + pins || cs != USB_AUDIO2_CX_CLOCK_SELECTOR_CONTROL || cn != 0 ||
            bRequest != USB_AUDIO2_CUR)
            return USBD_STATUS_STALL_PID;
        if (!allowed(d[5 + pins] & 3))
            return USBD_STATUS_STALL_PID;
        if (get) {
            in.push_back(selectors_[entityId]);
            return USBD_STATUS_SUCCESS;
        }
        if (out.empty() || out[0] < 1 || out[0] > pins)
            return USBD_STATUS_STALL_PID;
        selectors_[entityId] = out[0];
        return USBD_STATUS_SUCCESS;
    }
    case USB_AUDIO2_AC_FEATURE_UNIT: {
        if (d.size() < 10)
            return USBD_STATUS_STALL_PID;
        const size_t channels = (d.size() - 6) / 4;
        if (cn >= channels)
            return USBD_STATUS_STALL_PID;
        const uint32_t bma = Le(&d[5 + 4 * cn], 4);
        if (cs != USB_AUDIO_FU_MUTE_CONTROL && cs != USB_AUDIO_FU_VOLUME_CONTROL)
            return USBD_STATUS_STALL_PID;
        if (!allowed((bma >> (2 * (cs - 1))) & 3))
            return USBD_STATUS_STALL_PID;
        const VolumeBehaviour& range = volumeRanges_[entityId];
        if (cs == USB_AUDIO_FU_MUTE_CONTROL) {
            if (bRequest != USB_AUDIO2_CUR)
                return USBD_STATUS_STALL_PID;
            if (get) {
                in.push_back(mutes_[{entityId, cn}]);
                return USBD_STATUS_SUCCESS;
            }
            if (out.empty())
                return USBD_STATUS_STALL_PID;
            mutes_[{entityId, cn}] = out[0];
            return USBD_STATUS_SUCCESS;
        }
        if (bRequest == USB_AUDIO2_RANGE) {
            AppendLe(in, 1, 2);
            AppendLe(in, static_cast<uint16_t>(range.min), 2);
            AppendLe(in, static_cast<uint16_t>(range.max), 2);
            AppendLe(in, static_cast<uint16_t>(range.res), 2);
            return USBD_STATUS_SUCCESS;
        }
        auto key = std::make_pair(entityId, cn);
        if (get) {
            auto it = volumes_.find(key);
            AppendLe(in, static_cast<uint16_t>(it == volumes_.end() ? range.current : it->second),
                     2);
            return USBD_STATUS_SUCCESS;
        }
        if (out.size() < 2)
            return USBD_STATUS_STALL_PID;
        int16_t v = static_cast<int16_t>(Le(out.data(), 2));
        volumes_[key] = ClampVolume(v, range);
        return USBD_STATUS_SUCCESS;
    }
    default:
        return USBD_STATUS_STALL_PID;
    }
}

// Class 1.0 requests to the audio-control interface: feature-unit mute and volume.
USBD_STATUS UsbDevice::AnswerClass1(bool get, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                    const std::vector<uint8_t>& out, std::vector<uint8_t>& in) {
    const uint8_t entityId = static_cast<uint8_t>(wIndex >> 8);
    const uint8_t iface = static_cast<uint8_t>(wIndex);
    const uint8_t cs = static_cast<uint8_t>(wValue >> 8);
    const uint8_t cn = static_cast<uint8_t>(wValue);
    if (iface != model_->acInterface || entityId == 0)
        return USBD_STATUS_STALL_PID;
    // The request code carries the direction too; the two must agree.
    if (get != ((bRequest & 0x80) != 0))
        return USBD_STATUS_STALL_PID;
    const Entity* entity = model_->FindEntity(entityId);
    if (entity == nullptr || entity->subtype != USB_AUDIO_AC_FEATURE_UNIT)
        return USBD_STATUS_STALL_PID;
    const std::vector<uint8_t>& d = entity->bytes;
    if (d.size() < 8 || d[5] == 0)
        return USBD_STATUS_STALL_PID;
    const size_t controlSize = d[5];
    const size_t channels = (d.size() - 7) / controlSize;
    if (cn >= channels)
        return USBD_STATUS_STALL_PID;
    const uint32_t bma =
        Le(&d[6 + cn * controlSize], static_cast<int>(std::min<size_t>(controlSize, 4)));
    if (cs != USB_AUDIO_FU_MUTE_CONTROL && cs != USB_AUDIO_FU_VOLUME_CONTROL)
        return USBD_STATUS_STALL_PID;
    if ((bma & (1u << (cs - 1))) == 0)
        return USBD_STATUS_STALL_PID;
    const VolumeBehaviour& range = volumeRanges_[entityId];
    auto key = std::make_pair(entityId, cn);
    if (cs == USB_AUDIO_FU_MUTE_CONTROL) {
        if (bRequest == USB_AUDIO_GET_CUR) {
            in.push_back(mutes_[key]);
            return USBD_STATUS_SUCCESS;
        }
        if (bRequest == USB_AUDIO_SET_CUR && !out.empty()) {
            mutes_[key] = out[0];
            return USBD_STATUS_SUCCESS;
        }
        return USBD_STATUS_STALL_PID;
    }
    int16_t value;
    switch (bRequest) {
    case USB_AUDIO_GET_CUR: {
        auto it = volumes_.find(key);
        value = it == volumes_.end() ? range.current : it->second;
        break;
    }
    case USB_AUDIO_GET_MIN:
        value = range.min;
        break;
    case USB_AUDIO_GET_MAX:
        value = range.max;
        break;
    case USB_AUDIO_GET_RES:
        value = range.res;
        break;
    case USB_AUDIO_SET_CUR:
        if (out.size() < 2)
            return USBD_STATUS_STALL_PID;
        volumes_[key] = ClampVolume(static_cast<int16_t>(Le(out.data(), 2)), range);
        return USBD_STATUS_SUCCESS;
    default:
        return USBD_STATUS_STALL_PID;
    }
    AppendLe(in, static_cast<uint16_t>(value), 2);
    return USBD_STATUS_SUCCESS;
}

// Class 1.0 endpoint sampling frequency, present when the EP_GENERAL descriptor
// of the endpoint in its interface's current alternate setting declares it; an
// endpoint no selected setting holds is not there to answer.
USBD_STATUS UsbDevice::AnswerEndpoint1(bool get, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                       const std::vector<uint8_t>& out, std::vector<uint8_t>& in) {
    const uint8_t address = static_cast<uint8_t>(wIndex);
    if ((wValue >> 8) != USB_AUDIO_SAMPLING_FREQ_CONTROL)
        return USBD_STATUS_STALL_PID;
    const EndpointModel* e = model_->FindCurrentEndpoint(address, currentAlt_);
    if (e == nullptr)
        return USBD_STATUS_STALL_PID;
    const bool control =
        e->hasGeneral && (e->generalAttributes & USB_AUDIO_EP_ATTR_SAMPLING_FREQ) != 0;
    const Behaviour& b = spec_.behaviour;
    if (get && bRequest == USB_AUDIO_GET_CUR && (control || b.endpointRateWithoutControl)) {
        AppendLe(in, b.endpointRateReadBack ? b.endpointRateReadBack : endpointRates_[address], 3);
        return USBD_STATUS_SUCCESS;
    }
    if (!control)
        return USBD_STATUS_STALL_PID;
    if (!get && bRequest == USB_AUDIO_SET_CUR && out.size() >= 3) {
        endpointRates_[address] = Le(out.data(), 3);
        return USBD_STATUS_SUCCESS;
    }
    return USBD_STATUS_STALL_PID;
}

// ---- URB functions ----------------------------------------------------------------------

USBD_STATUS UsbDevice::DoGetDescriptor(PURB urb, USHORT function) {
    if (urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)) {
        RecordViolation(Violation::MalformedUrb, function, 0, "descriptor request length");
        return USBD_STATUS_INVALID_PARAMETER;
    }
    struct _URB_CONTROL_DESCRIPTOR_REQUEST& r = urb->UrbControlDescriptorRequest;
    if (r.TransferBufferLength > 0xFFFF ||
        (r.TransferBufferLength > 0 && r.TransferBuffer == nullptr)) {
        RecordViolation(Violation::MalformedUrb, function, 0, "descriptor buffer");
        return USBD_STATUS_INVALID_PARAMETER;
    }
    uint8_t recipient = function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE      ? 0
                        : function == URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE ? 1
                                                                                 : 2;
    uint32_t delivered = 0;
    USBD_STATUS status =
        ControlRequest(function, static_cast<uint8_t>(0x80 | recipient), USB_REQUEST_GET_DESCRIPTOR,
                       static_cast<uint16_t>(r.DescriptorType << 8 | r.Index), r.LanguageId,
                       static_cast<uint16_t>(r.TransferBufferLength),
                       static_cast<uint8_t*>(r.TransferBuffer), &delivered);
    r.TransferBufferLength = delivered;
    return status;
}

USBD_STATUS UsbDevice::DoVendorOrClass(PURB urb, USHORT function) {
    if (urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST)) {
        RecordViolation(Violation::MalformedUrb, function, 0, "class request length");
        return USBD_STATUS_INVALID_PARAMETER;
    }
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& r = urb->UrbControlVendorClassRequest;
    if (r.TransferBufferLength > 0xFFFF ||
        (r.TransferBufferLength > 0 && r.TransferBuffer == nullptr)) {
        RecordViolation(Violation::MalformedUrb, function, 0, "class request buffer");
        return USBD_STATUS_INVALID_PARAMETER;
    }
    uint8_t type = 0;
    uint8_t recipient = 0;
    switch (function) {
    case URB_FUNCTION_VENDOR_DEVICE:
        type = 0x40, recipient = 0;
        break;
    case URB_FUNCTION_VENDOR_INTERFACE:
        type = 0x40, recipient = 1;
        break;
    case URB_FUNCTION_VENDOR_ENDPOINT:
        type = 0x40, recipient = 2;
        break;
    case URB_FUNCTION_VENDOR_OTHER:
        type = 0x40, recipient = 3;
        break;
    case URB_FUNCTION_CLASS_DEVICE:
        type = 0x20, recipient = 0;
        break;
    case URB_FUNCTION_CLASS_INTERFACE:
        type = 0x20, recipient = 1;
        break;
    case URB_FUNCTION_CLASS_ENDPOINT:
        type = 0x20, recipient = 2;
        break;
    default:
        type = 0x20, recipient = 3;
        break;
    }
    const bool in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    uint8_t bmRequestType = static_cast<uint8_t>((in ? 0x80 : 0) | type | recipient);
    uint32_t delivered = 0;
    USBD_STATUS status = ControlRequest(function, bmRequestType, r.Request, r.Value, r.Index,
                                        static_cast<uint16_t>(r.TransferBufferLength),
                                        static_cast<uint8_t*>(r.TransferBuffer), &delivered);
    if (in)
        r.TransferBufferLength = delivered;
    else if (!USBD_SUCCESS(status))
        r.TransferBufferLength = 0;
    return status;
}

USBD_STATUS UsbDevice::DoControlTransfer(PURB urb) {
    const USHORT function = URB_FUNCTION_CONTROL_TRANSFER;
    if (urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_TRANSFER)) {
        RecordViolation(Violation::MalformedUrb, function, 0, "control transfer length");
        return USBD_STATUS_INVALID_PARAMETER;
    }
    struct _URB_CONTROL_TRANSFER& r = urb->UrbControlTransfer;
    const uint8_t* s = r.SetupPacket;
    uint8_t bmRequestType = s[0];
    uint16_t wLength = static_cast<uint16_t>(Le(s + 6, 2));
    if (r.TransferBufferLength < wLength || (wLength > 0 && r.TransferBuffer == nullptr)) {
        RecordViolation(Violation::MalformedUrb, function, 0, "control transfer buffer");
        return USBD_STATUS_INVALID_PARAMETER;
    }
    // The bus driver owns configuration and interface selection.
    if ((bmRequestType & 0x60) == 0 &&
        (s[1] == USB_REQUEST_SET_CONFIGURATION || s[1] == USB_REQUEST_SET_INTERFACE))
        return USBD_STATUS_INVALID_PARAMETER;
    uint32_t delivered = 0;
    USBD_STATUS status =
        ControlRequest(function, bmRequestType, s[1], static_cast<uint16_t>(Le(s + 2, 2)),
                       static_cast<uint16_t>(Le(s + 4, 2)), wLength,
                       static_cast<uint8_t*>(r.TransferBuffer), &delivered);
    if (bmRequestType & 0x80)
        r.TransferBufferLength = delivered;
    return status;
}

namespace {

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

void DescribePipe(UsbDevice::PipeState& pipe, const AltModel& alt, const EndpointModel& e,
                  bool uac2) {
    if ((e.attributes & USB_ENDPOINT_TYPE_MASK) != USB_ENDPOINT_TYPE_ISOCHRONOUS)
        return;
    const EndpointModel* out = nullptr;
    for (const EndpointModel& other : alt.endpoints)
        if ((other.attributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_ISOCHRONOUS &&
            (other.address & USB_ENDPOINT_DIRECTION_MASK) == 0) {
            out = &other;
            break;
        }
    const bool in = (e.address & USB_ENDPOINT_DIRECTION_MASK) != 0;
    const uint8_t usage = (e.attributes >> 4) & 3;
    if (!in)
        pipe.role = EndpointRole::OutData;
    else if (usage == 1 || (usage == 0 && out != nullptr &&
                            (out->synchAddress == e.address ||
                             (e.wMaxPacketSize & USB_ENDPOINT_MAX_PACKET_SIZE_MASK) <= 4)))
        pipe.role = EndpointRole::Feedback; // explicit, or a class 1.0 synch endpoint
    else
        pipe.role = EndpointRole::CaptureData;
    if (pipe.role == EndpointRole::Feedback && out != nullptr)
        pipe.dataEndpoint = out->address;

    const std::vector<uint8_t>& f = alt.formatType;
    const std::vector<uint8_t>& g = alt.asGeneral;
    if (g.size() >= 4)
        pipe.terminalLink = g[3];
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
            pipe.format.rate = Le(&f[8], 3);
        const size_t count = f[7] == 0 ? 2 : f[7];
        pipe.continuousRates = f[7] == 0;
        for (size_t i = 0; i < count && 8 + 3 * i + 3 <= f.size(); ++i)
            pipe.rates.push_back(Le(&f[8 + 3 * i], 3));
    }
    if (pipe.format.bits == 0 || pipe.format.bits > 8 * pipe.format.subslot)
        pipe.format.bits = static_cast<uint8_t>(8 * pipe.format.subslot);
}

// Where an interface information lies in a URB and whether it has room for the
// pipes of a setting.
bool InterfaceInfoFits(const USBD_INTERFACE_INFORMATION* info, size_t available) {
    if (available < FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes))
        return false;
    return info->Length >= FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) &&
           info->Length <= available;
}

size_t PipeRoom(const USBD_INTERFACE_INFORMATION* info) {
    return (info->Length - FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes)) /
           sizeof(USBD_PIPE_INFORMATION);
}

} // namespace

USBD_STATUS UsbDevice::DoSelectConfiguration(PURB urb, std::vector<Completion>& done) {
    const USHORT function = URB_FUNCTION_SELECT_CONFIGURATION;
    const size_t first = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
    const size_t length = urb->UrbHeader.Length;
    if (length < first) {
        RecordViolation(Violation::MalformedUrb, function, 0, "select-configuration length");
        return USBD_STATUS_INVALID_PARAMETER;
    }
    struct _URB_SELECT_CONFIGURATION& r = urb->UrbSelectConfiguration;
    uint32_t delivered = 0;
    if (r.ConfigurationDescriptor == nullptr) {
        // Unconfigure.
        USBD_STATUS status = ControlRequest(function, 0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0,
                                            nullptr, &delivered);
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
    while (offset < length) {
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(base + offset);
        if (!InterfaceInfoFits(info, length - offset)) {
            RecordViolation(Violation::MalformedUrb, function, 0, "interface information length");
            return USBD_STATUS_INVALID_PARAMETER;
        }
        for (auto& c : chosen)
            if (c.second->number == info->InterfaceNumber)
                return USBD_STATUS_INVALID_PARAMETER;
        const AltModel* alt = model_->FindAlt(info->InterfaceNumber, info->AlternateSetting);
        if (alt == nullptr)
            return USBD_STATUS_INTERFACE_NOT_FOUND;
        if (alt->endpoints.size() < alt->declaredEndpoints)
            return USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR;
        if (PipeRoom(info) < alt->endpoints.size())
            return USBD_STATUS_BUFFER_TOO_SMALL;
        chosen.emplace_back(info, alt);
        offset += info->Length;
    }

    USBD_STATUS status = ControlRequest(function, 0x00, USB_REQUEST_SET_CONFIGURATION,
                                        model_->configurationValue, 0, 0, nullptr, &delivered);
    if (!USBD_SUCCESS(status))
        return status == USBD_STATUS_STALL_PID ? USBD_STATUS_SET_CONFIG_FAILED : status;

    for (auto& pipe : pipes_) {
        CancelPipeLocked(pipe.get(), USBD_STATUS_CANCELED, done);
        pipe->open = false;
    }
    open_.clear();
    currentAlt_.clear();
    configured_ = true;
    for (auto& [info, alt] : chosen)
        OpenAlternateLocked(info, alt->number, alt->alternate);
    r.ConfigurationHandle = &configurationTag_;
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS UsbDevice::DoSelectInterface(PURB urb, std::vector<Completion>& done) {
    const USHORT function = URB_FUNCTION_SELECT_INTERFACE;
    const size_t first = FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface);
    const size_t length = urb->UrbHeader.Length;
    if (length < first + FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes)) {
        RecordViolation(Violation::MalformedUrb, function, 0, "select-interface length");
        return USBD_STATUS_INVALID_PARAMETER;
    }
    struct _URB_SELECT_INTERFACE& r = urb->UrbSelectInterface;
    if (!configured_ || r.ConfigurationHandle != &configurationTag_) {
        RecordViolation(Violation::MalformedUrb, function, 0, "configuration handle");
        return USBD_STATUS_INVALID_PARAMETER;
    }
    PUSBD_INTERFACE_INFORMATION info = &r.Interface;
    if (!InterfaceInfoFits(info, length - first)) {
        RecordViolation(Violation::MalformedUrb, function, 0, "interface information length");
        return USBD_STATUS_INVALID_PARAMETER;
    }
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
    USBD_STATUS status = ControlRequest(function, 0x01, USB_REQUEST_SET_INTERFACE, alt->alternate,
                                        alt->number, 0, nullptr, &delivered);
    if (!USBD_SUCCESS(status))
        return status;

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
    const AltModel* alt = model_->FindAlt(number, alternate);
    info->Class = alt->cls;
    info->SubClass = alt->subclass;
    info->Protocol = alt->protocol;
    info->InterfaceHandle = &interfaceTags_[alt->number];
    info->NumberOfPipes = static_cast<ULONG>(alt->endpoints.size());
    for (size_t i = 0; i < alt->endpoints.size(); ++i) {
        const EndpointModel& e = alt->endpoints[i];
        auto pipe = std::make_unique<PipeState>();
        pipe->interfaceNumber = alt->number;
        pipe->address = e.address;
        pipe->interval = e.interval;
        pipe->type = static_cast<USBD_PIPE_TYPE>(e.attributes & USB_ENDPOINT_TYPE_MASK);
        pipe->maxPacket = EffectiveMaxPacket(e.wMaxPacketSize, e.attributes, spec_.highSpeed);
        DescribePipe(*pipe, *alt, e, model_->Uac2());
        PipeOpenedLocked(pipe.get());
        USBD_PIPE_INFORMATION& p = info->Pipes[i];
        p.MaximumPacketSize = pipe->maxPacket;
        p.EndpointAddress = e.address;
        p.Interval = e.interval;
        p.PipeType = pipe->type;
        p.PipeHandle = pipe.get();
        if (p.MaximumTransferSize == 0)
            p.MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        pipeIndex_[pipe.get()] = pipe.get();
        open_[alt->number].push_back(pipe.get());
        pipes_.push_back(std::move(pipe));
    }
    currentAlt_[alt->number] = alt->alternate;
}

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
    const uint64_t tickLen = spec_.highSpeed ? 1 : 8;
    pipe->epochTick = MicroLocked() / tickLen * tickLen;
    if (pipe->role == EndpointRole::None)
        return;
    // A class 1.0 setting runs at a rate it lists: one it does not list falls
    // back to its first.
    if (!model_->Uac2() && pipe->role != EndpointRole::Feedback && pipe->format.rate != 0) {
        uint32_t& rate = endpointRates_[pipe->address];
        bool listed = false;
        if (pipe->continuousRates)
            listed = pipe->rates.size() == 2 && rate >= pipe->rates[0] && rate <= pipe->rates[1];
        else
            listed = std::find(pipe->rates.begin(), pipe->rates.end(), rate) != pipe->rates.end();
        if (!listed)
            rate = pipe->format.rate;
    }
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
        uint8_t address = pipe->role == EndpointRole::Feedback && pipe->dataEndpoint != 0
                              ? pipe->dataEndpoint
                              : pipe->address;
        auto it = endpointRates_.find(address);
        if (it != endpointRates_.end() && it->second != 0)
            return it->second;
        return pipe->format.rate ? pipe->format.rate : 48000;
    }
    uint32_t rate = 0;
    if (const Entity* terminal = model_->FindEntity(pipe->terminalLink)) {
        const std::vector<uint8_t>& d = terminal->bytes;
        if (terminal->subtype == USB_AUDIO_AC_INPUT_TERMINAL && d.size() > 7)
            rate = ClockRateLocked(d[7], 0);
        else if (terminal->subtype == USB_AUDIO_AC_OUTPUT_TERMINAL && d.size() > 8)
            rate = ClockRateLocked(d[8], 0);
    }
    if (rate == 0 && !clocks_.empty())
        rate = clocks_.begin()->second.current;
    return rate ? rate : 48000;
}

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
        return ClockRateLocked(d[4 + it->second], depth + 1);
    }
    case USB_AUDIO2_AC_CLOCK_MULTIPLIER:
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
    pipe->halted = false;
    pipe->scheduled = false;
    StreamOf(pipe->address).stats.resets++;
    return USBD_STATUS_SUCCESS;
}

NTSTATUS UsbDevice::DoTransfer(PURB urb, USHORT function, UrbCompletionFn complete) {
    const bool iso = function == URB_FUNCTION_ISOCH_TRANSFER;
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
            ULONG offset = r.IsoPacket[i].Offset;
            ULONG end = i + 1 < n ? r.IsoPacket[i + 1].Offset : r.TransferBufferLength;
            if (offset > end || end > r.TransferBufferLength) {
                RecordViolation(Violation::PacketOutsideBuffer, function, ep,
                                "packet " + std::to_string(i));
                return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
            }
            if (!in && end - offset > pipe->maxPacket) {
                RecordViolation(Violation::OutPacketTooLong, function, ep,
                                "packet " + std::to_string(i) + ": " +
                                    std::to_string(end - offset) + " > " +
                                    std::to_string(pipe->maxPacket));
                return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
            }
        }
        const uint64_t nowAbs = MicroLocked() >> 3;
        const uint32_t now = static_cast<uint32_t>(nowAbs);
        uint32_t start;
        ULONG late = 0;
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
                RecordViolation(Violation::LateStartFrame, function, ep,
                                "start " + std::to_string(start) + " at frame " +
                                    std::to_string(now) + ": " + std::to_string(late) +
                                    " packets late");
            }
        }
        pending.firstMicro = (nowAbs + static_cast<int32_t>(start - now)) * 8;
        pending.nextPacket = late;
        for (ULONG i = 0; i < late; ++i) {
            r.IsoPacket[i].Status = USBD_STATUS_ISO_NA_LATE_USBPORT;
            if (in)
                r.IsoPacket[i].Length = 0;
        }
        pending.ordinal = ++urbOrdinals_[ep];
        for (StreamFault& f : streamFaults_) {
            if (f.endpoint != ep || f.times == 0 || (f.nth != 0 && f.nth != pending.ordinal))
                continue;
            if (f.times > 0)
                --f.times;
            pending.fault = f;
            break;
        }
        pipe->nextFrame = start + frames;
        pipe->scheduled = true;
        pending.firstFrame = start;
        pending.frames = frames;
        r.ErrorCount = 0;
    }
    urb->UrbHeader.Status = USBD_STATUS_PENDING;
    pipe->queue.push_back(std::move(pending));
    return STATUS_PENDING;
}

size_t UsbDevice::PendingCount(uint8_t endpointAddress) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const auto& pipe : pipes_)
        if (pipe->open && pipe->address == endpointAddress)
            count += pipe->queue.size();
    return count;
}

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
