// The simulated USB Audio Class device: status helpers, construction from the
// descriptor model (device_model.h) and the state tests read. See usb_device.h.
#include "sim/usb/usb_device.h"

#include <usbaudio.h>
#include <wdm.h>

#include "sim/usb/device_model.h"
#include "sim/usb/stream_state.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sim {

// ---- helpers ---------------------------------------------------------------------------

const char* ViolationName(Violation v) {
    // Gives a readable label for each Violation; the switch has a case for all twelve enumerators,
    // so "?" comes back only for a value cast from outside the enum.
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
    // Any success code maps to STATUS_SUCCESS before the switch, so only error codes reach the
    // cases below.
    if (USBD_SUCCESS(status))
        return STATUS_SUCCESS;
    switch (status) {
    case USBD_STATUS_DEVICE_GONE:
        // What the port driver completes requests with once the device is gone.
        return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_CANCELED:
        return STATUS_CANCELLED;
    // These parameter, handle, function and interface errors all become one NTSTATUS, so a caller
    // looking only at the IRP status cannot tell them apart.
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
    // Every USBD error not listed falls through to here; a stall (USBD_STATUS_STALL_PID), for
    // example, reaches the IRP as STATUS_UNSUCCESSFUL.
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

bool UsbDevice::IsQueuedFunction(USHORT function) {
    // Only these two functions can leave SubmitUrb pending; every other function completes inside
    // the call.
    return function == URB_FUNCTION_ISOCH_TRANSFER ||
           function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
}

// ---- construction and state ------------------------------------------------------------

UsbDevice::UsbDevice(DeviceSpec spec) : spec_(std::move(spec)), model_(new Model) {
    // Parse has to run first, because the entity loop and the alternate-setting loop below read
    // what it fills in, and Uac2() depends on it.
    model_->Parse(spec_.configuration);
    const Behaviour& b = spec_.behaviour;
    clock_.Configure(b.clockDriftPpm, b.driftWanderPpm, b.driftWanderSeconds, b.noiseSeed,
                     spec_.highSpeed ? 8000 : 1000);
    // Seeded from the same noiseSeed, so a given spec always produces the same feedback noise. The
    // XOR with a fixed constant keeps this state from being the raw seed.
    jitterState_ = b.noiseSeed ^ 0x6A09E667F3BCC909ULL;
    for (const auto& [id, entity] : model_->entities) {
        // A class 1.0 device keeps state only for its feature units. Clock sources and selectors
        // get state only under class 2.0.
        if (!model_->Uac2() && entity.subtype == USB_AUDIO_AC_FEATURE_UNIT) {
            VolumeBehaviour v;
            v.unitId = id;
            // Behaviour entries are matched by unit id, and with duplicates the last one wins. A
            // unit with no entry keeps the VolumeBehaviour defaults, with only unitId set.
            for (const VolumeBehaviour& vb : b.volumes)
                if (vb.unitId == id)
                    v = vb;
            volumeRanges_[id] = v;
            continue;
        }
        // Under class 1.0 every other entity is skipped, so the switch below runs only for class
        // 2.0 devices.
        if (!model_->Uac2())
            continue;
        switch (entity.subtype) {
        case USB_AUDIO2_AC_CLOCK_SOURCE: {
            ClockBehaviour c;
            c.id = id;
            for (const ClockBehaviour& cb : b.clocks)
                if (cb.id == id)
                    c = cb;
            // A clock with no configured ranges gets one discrete range per kDefaultRates entry,
            // with min equal to max and a resolution of 0.
            if (c.ranges.empty())
                for (uint32_t r : kDefaultRates)
                    c.ranges.push_back(RangeTriple{r, r, 0});
            // A current rate of 0 counts as unset, and the clock starts at the minimum of its
            // first range.
            if (c.current == 0)
                c.current = static_cast<uint32_t>(c.ranges.front().min);
            clocks_[id] = c;
            break;
        }
        case USB_AUDIO2_AC_CLOCK_SELECTOR: {
            // Byte 4 of a class 2.0 clock selector descriptor is its input pin count. A descriptor
            // too short to hold it counts as having 0 pins.
            uint8_t pins = entity.bytes.size() > 4 ? entity.bytes[4] : 0;
            uint8_t pin = b.selectorPin;
            // Pins are numbered from 1. A configured pin of 0 or beyond the count falls back to 1,
            // even when the count is 0; for example, selectorPin 3 with 2 pins gives pin 1.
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
        uint32_t rate = ReadLe(&f[8], 3);
        for (const EndpointModel& e : a.endpoints)
            if (!endpointRates_.count(e.address))
                endpointRates_[e.address] = rate;
    }
}

UsbDevice::~UsbDevice() = default;

void UsbDevice::SetFrameSource(std::function<uint32_t()> source) {
    // Sources are called by FrameLocked and MicroLocked while mutex_ is held, so a source must not
    // call back into the device, or it would deadlock on this non-recursive mutex.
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
    // ahead is the modular distance from the current frame's low 32 bits. For example, current
    // 0x1FFFFFFFE and frame 1 give ahead 3, a step forward to 0x200000001. Current 10 and frame 5
    // step back by 5. Current 2 and frame 0xFFFFFFF0 cannot step back by 18 without going below
    // zero, so the count jumps to frame × 8. Each branch lands on the start of a frame, so any
    // microframe offset within the old frame is dropped.
    if (ahead < 0x80000000u)
        micro = (current + ahead) << 3;
    else if (current >= uint32_t(0 - ahead))
        micro = (current - uint32_t(0 - ahead)) << 3;
    else
        micro = uint64_t(frame) << 3;
    manualMicro_ = micro;
}

uint32_t UsbDevice::FrameLocked() const {
    // The microframe source takes precedence over the frame source, and the frame source over the
    // manual count. The caller must hold mutex_.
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
    // Returns a copy taken under the lock, so a test can read it while the bus thread keeps
    // logging.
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
    // Returns -1 when no alternate setting has been recorded for this interface number.
    return it == currentAlt_.end() ? -1 : it->second;
}

uint16_t UsbDevice::AudioClassVersion() const {
    // Reads only the parsed descriptor model and does not take mutex_.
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
    // A channel that was never set reports the unit's configured current volume. An id with no
    // volume range, such as a clock, gives nullopt.
    return it == volumes_.end() ? range->second.current : it->second;
}

std::optional<uint8_t> UsbDevice::Mute(uint8_t unitId, uint8_t channel) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!volumeRanges_.count(unitId))
        return std::nullopt;
    auto it = mutes_.find({unitId, channel});
    // Mute reads 0 for any channel never set, but only on units that have a volume range, which
    // means feature units.
    return it == mutes_.end() ? 0 : it->second;
}

std::optional<uint32_t> UsbDevice::EndpointRate(uint8_t endpointAddress) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = endpointRates_.find(endpointAddress);
    // Only endpoints seeded from a class 1.0 format in the constructor, or recorded later under
    // the lock, have a rate here; others give nullopt.
    if (it == endpointRates_.end())
        return std::nullopt;
    return it->second;
}

void UsbDevice::RecordViolation(Violation kind, USHORT function, uint8_t endpoint,
                                std::string detail) {
    // Takes no lock, unlike Violations and ClearViolations, so the caller must already hold
    // mutex_.
    violations_.push_back(ViolationRecord{kind, function, endpoint, std::move(detail)});
}

} // namespace sim
