// The simulated device: control requests on the default pipe (standard, class
// 1.0 and 2.0, endpoint), their faults and the request log.
#include "sim/usb/usb_device.h"

#include <usbaudio.h>
#include <wdm.h>

#include "sim/usb/device_model.h"
#include "sim/usb/stream_state.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

namespace sim {

namespace {

// Where a class request to the audio-control interface points, as both class
// versions address it: entity and interface in wIndex, control selector and
// channel in wValue.
struct ControlTarget {
    // Worked example: wValue 0x0201 and wIndex 0x0A00 give entity 10, interface 0, selector 2 and
    // channel 1.
    uint8_t entityId, iface, cs, cn;
    ControlTarget(uint16_t wValue, uint16_t wIndex)
        : entityId(static_cast<uint8_t>(wIndex >> 8)), iface(static_cast<uint8_t>(wIndex)),
          cs(static_cast<uint8_t>(wValue >> 8)), cn(static_cast<uint8_t>(wValue)) {}
};

using ChannelKey = std::pair<uint8_t, uint8_t>; // entity, channel

// A feature unit's mute or volume CUR, the same in both class versions: a get
// answers the value (a volume never set reads the unit's current one), a set
// stores it (a volume clamped to the unit's range).
USBD_STATUS AnswerFeatureCur(bool get, uint8_t cs, ChannelKey key, const VolumeBehaviour& range,
                             std::map<ChannelKey, uint8_t>& mutes,
                             std::map<ChannelKey, int16_t>& volumes,
                             const std::vector<uint8_t>& out, std::vector<uint8_t>& in) {
    if (cs == USB_AUDIO_FU_MUTE_CONTROL) {
        if (get) {
            // operator[] inserts 0 for a mute that was never set, so the first read stores and
            // reports unmuted.
            in.push_back(mutes[key]);
            return USBD_STATUS_SUCCESS;
        }
        // A mute set needs one byte of data, and a volume set needs two.
        if (out.empty())
            return USBD_STATUS_STALL_PID;
        mutes[key] = out[0];
        return USBD_STATUS_SUCCESS;
    }
    if (get) {
        // find, rather than operator[], keeps a read from storing a volume, so a later change to
        // the unit's current value still shows.
        auto it = volumes.find(key);
        desc::PutLe(in, static_cast<uint16_t>(it == volumes.end() ? range.current : it->second), 2);
        return USBD_STATUS_SUCCESS;
    }
    if (out.size() < 2)
        return USBD_STATUS_STALL_PID;
    // Worked example: with range -6400..0, setting 0x0100 (256) stores 0.
    volumes[key] = ClampVolume(static_cast<int16_t>(ReadLe(out.data(), 2)), range);
    return USBD_STATUS_SUCCESS;
}

} // namespace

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
    // Bit 7 of bmRequestType is the direction: set means device to host.
    const bool in = (bmRequestType & 0x80) != 0;
    // OUT data is captured before any fault or answer, so the log holds what the host sent even
    // when the request stalls.
    if (!in && wLength > 0 && buffer)
        rec.dataOut.assign(buffer, buffer + wLength);
    *delivered = 0;
    // This counts every control request, faulted ones included. nth rules compare against it,
    // starting at 1.
    ++controlCount_;

    std::optional<FaultRule> fired;
    for (FaultRule& f : faults_) {
        // A rule with times 0 is spent. A negative count never decreases, so such a rule fires on
        // every match.
        if (f.times == 0)
            continue;
        bool match;
        // An nth rule matches only by position and ignores the field filters.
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
        // The copy is taken after the decrement. Only the first matching rule fires for each
        // request.
        fired = f;
        break;
    }

    USBD_STATUS status;
    if (fired && fired->action == FaultAction::Stall) {
        status = USBD_STATUS_STALL_PID;
    } else if (fired && fired->action == FaultAction::Fail) {
        status = fired->failStatus;
    } else if (fired && fired->action == FaultAction::RemoveDevice) {
        // From here on removed_ marks the device as gone to the rest of the device's code.
        removed_ = true;
        status = USBD_STATUS_DEVICE_GONE;
    } else {
        std::vector<uint8_t> reply;
        // Scripted replies answer IN requests only, and they bypass the model entirely, so even
        // requests the model would stall succeed. OUT requests always reach AnswerRequest.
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
            // Worked example: an 18-byte reply to wLength 64 delivers 18 bytes; a ShortTransfer
            // rule with length 8 cuts that to 8. On an OUT request or a failure, a ShortTransfer
            // rule is used up without effect.
            size_t n = std::min<size_t>(reply.size(), wLength);
            if (fired && fired->action == FaultAction::ShortTransfer)
                n = std::min<size_t>(n, fired->shortLength);
            reply.resize(n);
            if (n > 0)
                memcpy(buffer, reply.data(), n);
            *delivered = static_cast<uint32_t>(n);
            // The log keeps exactly the bytes delivered, not the full reply.
            rec.dataIn = reply;
        }
    }
    rec.status = status;
    // Every request is logged, stalled and faulted ones included.
    log_.push_back(std::move(rec));
    return status;
}

USBD_STATUS UsbDevice::AnswerRequest(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                                     uint16_t wIndex, const std::vector<uint8_t>& out,
                                     std::vector<uint8_t>& in, uint16_t wLength) {
    // Bits 5-6 give the type (0x00 standard, 0x20 class, 0x40 vendor); the reserved value 0x60
    // stalls. Bits 0-4 give the recipient.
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
        // The class version comes from the bcdADC that Parse read from the audio-control header.
        if (!model_->hasAudioControl)
            return USBD_STATUS_STALL_PID;
        if (recipient == BMREQUEST_TO_INTERFACE)
            return model_->Uac2() ? AnswerClass2(get, bRequest, wValue, wIndex, out, in)
                                  : AnswerClass1(get, bRequest, wValue, wIndex, out, in);
        // Class requests to an endpoint are answered only under class 1.0. Under 2.0 they stall.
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
        // Only a device recipient is answered. A GET_DESCRIPTOR aimed at an interface or endpoint
        // stalls.
        if (!get || recipient != BMREQUEST_TO_DEVICE)
            return USBD_STATUS_STALL_PID;
        uint8_t type = static_cast<uint8_t>(wValue >> 8);
        uint8_t index = static_cast<uint8_t>(wValue);
        // The whole descriptor is returned; ControlRequest cuts it to wLength.
        if (type == USB_DEVICE_DESCRIPTOR_TYPE && !spec_.deviceDescriptor.empty()) {
            in = spec_.deviceDescriptor;
            return USBD_STATUS_SUCCESS;
        }
        // Only configuration index 0 exists. Any other index stalls.
        if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && index == 0 &&
            !spec_.configuration.empty()) {
            in = spec_.configuration;
            return USBD_STATUS_SUCCESS;
        }
        if (type == USB_STRING_DESCRIPTOR_TYPE) {
            if (index == 0) {
                if (spec_.languageIds.empty())
                    return USBD_STATUS_STALL_PID;
                // The cap of 126 entries keeps bLength = 2+2n within a byte, at 254 at most. For
                // example, three language IDs give bLength 8.
                size_t n = std::min<size_t>(spec_.languageIds.size(), 126);
                in.push_back(static_cast<uint8_t>(2 + 2 * n));
                in.push_back(USB_STRING_DESCRIPTOR_TYPE);
                for (size_t i = 0; i < n; ++i)
                    desc::PutLe(in, spec_.languageIds[i], 2);
                return USBD_STATUS_SUCCESS;
            }
            auto it = spec_.strings.find(index);
            if (it == spec_.strings.end())
                return USBD_STATUS_STALL_PID;
            // Each element of the string is written as two little-endian bytes, under the same
            // 126-element cap.
            size_t n = std::min<size_t>(it->second.size(), 126);
            in.push_back(static_cast<uint8_t>(2 + 2 * n));
            in.push_back(USB_STRING_DESCRIPTOR_TYPE);
            for (size_t i = 0; i < n; ++i)
                desc::PutLe(in, it->second[i], 2);
            return USBD_STATUS_SUCCESS;
        }
        return USBD_STATUS_STALL_PID;
    }
    case USB_REQUEST_GET_STATUS:
        if (!get)
            return USBD_STATUS_STALL_PID;
        // Two zero bytes, whatever the recipient.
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
    const ControlTarget target(wValue, wIndex);
    const uint8_t entityId = target.entityId, cs = target.cs, cn = target.cn;
    // wIndex must address the audio-control interface that Parse found, and entity 0 names no
    // unit.
    if (target.iface != model_->acInterface || entityId == 0)
        return USBD_STATUS_STALL_PID;
    // Class 2.0 knows only CUR and RANGE here, and RANGE may only be read.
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
        // A clock source has a single control channel, so any channel other than 0 stalls.
        if (d.size() < sizeof(USB_AUDIO2_CLOCK_SOURCE_DESCRIPTOR) || cn != 0)
            return USBD_STATUS_STALL_PID;
        // In bmControls, bits 0-1 govern the frequency and bits 2-3 govern validity.
        const uint8_t controls = d[5];
        // operator[] supplies a default behaviour for a clock that the spec never configured.
        ClockBehaviour& clock = clocks_[entityId];
        if (cs == USB_AUDIO2_CS_SAM_FREQ_CONTROL) {
            if (!allowed(controls & 3))
                return USBD_STATUS_STALL_PID;
            if (bRequest == USB_AUDIO2_RANGE) {
                // The RANGE layout is a 2-byte count, then 12 bytes per subrange. Two subranges
                // give 26 bytes.
                desc::PutLe(in, static_cast<uint32_t>(clock.ranges.size()), 2);
                for (const RangeTriple& r : clock.ranges) {
                    desc::PutLe(in, static_cast<uint32_t>(r.min), 4);
                    desc::PutLe(in, static_cast<uint32_t>(r.max), 4);
                    desc::PutLe(in, static_cast<uint32_t>(r.res), 4);
                }
                return USBD_STATUS_SUCCESS;
            }
            if (get) {
                desc::PutLe(in, clock.current, 4);
                return USBD_STATUS_SUCCESS;
            }
            if (out.size() < 4)
                return USBD_STATUS_STALL_PID;
            uint32_t rate = ReadLe(out.data(), 4);
            // With no configured ranges, every rate set stalls.
            if (!RateInRanges(clock.ranges, rate))
                return USBD_STATUS_STALL_PID;
            clock.current = rate;
            return USBD_STATUS_SUCCESS;
        }
        if (cs == USB_AUDIO2_CS_CLOCK_VALID_CONTROL) {
            // Validity is read-only and answers CUR only.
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
        // bNrInPins is at offset 4, the pin IDs follow it, and bmControls sits at 5+pins. For
        // example, with 2 pins bmControls is at offset 7 and the descriptor needs at least 9
        // bytes.
        const uint8_t pins = d[4];
        if (d.size() < 7u + pins || cs != USB_AUDIO2_CX_CLOCK_SELECTOR_CONTROL || cn != 0 ||
            bRequest != USB_AUDIO2_CUR)
            return USBD_STATUS_STALL_PID;
        if (!allowed(d[5 + pins] & 3))
            return USBD_STATUS_STALL_PID;
        if (get) {
            // A selector that was never set reads 0, because operator[] inserts it.
            in.push_back(selectors_[entityId]);
            return USBD_STATUS_SUCCESS;
        }
        // Pins are numbered from 1. With 2 pins, only 1 and 2 are accepted.
        if (out.empty() || out[0] < 1 || out[0] > pins)
            return USBD_STATUS_STALL_PID;
        selectors_[entityId] = out[0];
        return USBD_STATUS_SUCCESS;
    }
    case USB_AUDIO2_AC_FEATURE_UNIT: {
        if (d.size() < 10)
            return USBD_STATUS_STALL_PID;
        // The unit has 5 header bytes, then 4 bytes per channel with the master included, then
        // iFeature. Two logical channels make 18 bytes, and (18-6)/4=3 gives channels 0..2.
        const size_t channels = (d.size() - 6) / 4;
        if (cn >= channels)
            return USBD_STATUS_STALL_PID;
        const uint32_t bma = ReadLe(&d[5 + 4 * cn], 4);
        if (cs != USB_AUDIO_FU_MUTE_CONTROL && cs != USB_AUDIO_FU_VOLUME_CONTROL)
            return USBD_STATUS_STALL_PID;
        // Each control takes two bits: mute (selector 1) uses bits 0-1, volume (selector 2) bits
        // 2-3. For example, bma 0x0F lets volume be read and written.
        if (!allowed((bma >> (2 * (cs - 1))) & 3))
            return USBD_STATUS_STALL_PID;
        // A unit without a configured range gets a default one through operator[].
        const VolumeBehaviour& range = volumeRanges_[entityId];
        if (bRequest == USB_AUDIO2_RANGE) {
            if (cs == USB_AUDIO_FU_MUTE_CONTROL)
                return USBD_STATUS_STALL_PID;
            // A single subrange, with each value sent as 16-bit two's complement.
            desc::PutLe(in, 1, 2);
            desc::PutLe(in, static_cast<uint16_t>(range.min), 2);
            desc::PutLe(in, static_cast<uint16_t>(range.max), 2);
            desc::PutLe(in, static_cast<uint16_t>(range.res), 2);
            return USBD_STATUS_SUCCESS;
        }
        return AnswerFeatureCur(get, cs, {entityId, cn}, range, mutes_, volumes_, out, in);
    }
    default:
        return USBD_STATUS_STALL_PID;
    }
}

// Class 1.0 requests to the audio-control interface: feature-unit mute and volume.
USBD_STATUS UsbDevice::AnswerClass1(bool get, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                    const std::vector<uint8_t>& out, std::vector<uint8_t>& in) {
    const ControlTarget target(wValue, wIndex);
    const uint8_t entityId = target.entityId, cs = target.cs, cn = target.cn;
    if (target.iface != model_->acInterface || entityId == 0)
        return USBD_STATUS_STALL_PID;
    // The request code carries the direction too; the two must agree.
    if (get != ((bRequest & 0x80) != 0))
        return USBD_STATUS_STALL_PID;
    const Entity* entity = model_->FindEntity(entityId);
    if (entity == nullptr || entity->subtype != USB_AUDIO_AC_FEATURE_UNIT)
        return USBD_STATUS_STALL_PID;
    const std::vector<uint8_t>& d = entity->bytes;
    // bControlSize is at offset 5. Zero is rejected, because the channel count divides by it.
    if (d.size() < 8 || d[5] == 0)
        return USBD_STATUS_STALL_PID;
    const size_t controlSize = d[5];
    // The unit has 6 header bytes, then bControlSize bytes per channel with the master included,
    // then iFeature. A control size of 1 and 10 bytes give (10-7)/1=3 channels.
    const size_t channels = (d.size() - 7) / controlSize;
    if (cn >= channels)
        return USBD_STATUS_STALL_PID;
    // At most four bytes of each channel's bitmap are read.
    const uint32_t bma =
        ReadLe(&d[6 + cn * controlSize], static_cast<int>(std::min<size_t>(controlSize, 4)));
    if (cs != USB_AUDIO_FU_MUTE_CONTROL && cs != USB_AUDIO_FU_VOLUME_CONTROL)
        return USBD_STATUS_STALL_PID;
    // Class 1.0 uses one bit per control: bit 0 for mute, bit 1 for volume.
    if ((bma & (1u << (cs - 1))) == 0)
        return USBD_STATUS_STALL_PID;
    const VolumeBehaviour& range = volumeRanges_[entityId];
    if (bRequest == USB_AUDIO_GET_CUR || bRequest == USB_AUDIO_SET_CUR)
        return AnswerFeatureCur(get, cs, {entityId, cn}, range, mutes_, volumes_, out, in);
    // MIN, MAX and RES exist only for volume.
    if (cs == USB_AUDIO_FU_MUTE_CONTROL)
        return USBD_STATUS_STALL_PID;
    int16_t value;
    switch (bRequest) {
    case USB_AUDIO_GET_MIN:
        value = range.min;
        break;
    case USB_AUDIO_GET_MAX:
        value = range.max;
        break;
    case USB_AUDIO_GET_RES:
        value = range.res;
        break;
    default:
        return USBD_STATUS_STALL_PID;
    }
    desc::PutLe(in, static_cast<uint16_t>(value), 2);
    return USBD_STATUS_SUCCESS;
}

// Class 1.0 endpoint sampling frequency, present when the EP_GENERAL descriptor
// of the endpoint in its interface's current alternate setting declares it; an
// endpoint no selected setting holds is not there to answer.
USBD_STATUS UsbDevice::AnswerEndpoint1(bool get, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                       const std::vector<uint8_t>& out, std::vector<uint8_t>& in) {
    // wIndex carries the endpoint address and the high byte of wValue the control selector.
    const uint8_t address = static_cast<uint8_t>(wIndex);
    if ((wValue >> 8) != USB_AUDIO_SAMPLING_FREQ_CONTROL)
        return USBD_STATUS_STALL_PID;
    // The endpoint must belong to the alternate setting its interface has selected now.
    const EndpointModel* e = model_->FindCurrentEndpoint(address, currentAlt_);
    if (e == nullptr)
        return USBD_STATUS_STALL_PID;
    const bool control =
        e->hasGeneral && (e->generalAttributes & USB_AUDIO_EP_ATTR_SAMPLING_FREQ) != 0;
    const Behaviour& b = spec_.behaviour;
    // A nonzero endpointRateReadBack replaces the stored rate in the reply. A rate never set reads
    // 0, because operator[] inserts it.
    if (get && bRequest == USB_AUDIO_GET_CUR && (control || b.endpointRateWithoutControl)) {
        desc::PutLe(in, b.endpointRateReadBack ? b.endpointRateReadBack : endpointRates_[address],
                    3);
        return USBD_STATUS_SUCCESS;
    }
    if (!control)
        return USBD_STATUS_STALL_PID;
    if (!get && bRequest == USB_AUDIO_SET_CUR && out.size() >= 3) {
        // The rate is stored as a 3-byte little-endian value with no range check. For example,
        // 48000 arrives as 80 BB 00.
        endpointRates_[address] = ReadLe(out.data(), 3);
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
    // The length must fit the 16-bit wLength, and a nonzero length needs a buffer.
    if (r.TransferBufferLength > 0xFFFF ||
        (r.TransferBufferLength > 0 && r.TransferBuffer == nullptr)) {
        RecordViolation(Violation::MalformedUrb, function, 0, "descriptor buffer");
        return USBD_STATUS_INVALID_PARAMETER;
    }
    // A GET_DESCRIPTOR URB aimed at an interface or endpoint maps to recipient 1 or 2, and
    // AnswerStandard stalls both.
    uint8_t recipient = function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE      ? 0
                        : function == URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE ? 1
                                                                                 : 2;
    uint32_t delivered = 0;
    // The URB's LanguageId becomes wIndex.
    USBD_STATUS status =
        ControlRequest(function, static_cast<uint8_t>(0x80 | recipient), USB_REQUEST_GET_DESCRIPTOR,
                       static_cast<uint16_t>(r.DescriptorType << 8 | r.Index), r.LanguageId,
                       static_cast<uint16_t>(r.TransferBufferLength),
                       static_cast<uint8_t*>(r.TransferBuffer), &delivered);
    // On failure nothing was delivered, so the length reads 0.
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
    // Any other function reaching here is treated as a class request to recipient "other".
    default:
        type = 0x20, recipient = 3;
        break;
    }
    // The direction comes from TransferFlags, not from the function code.
    const bool in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    uint8_t bmRequestType = static_cast<uint8_t>((in ? 0x80 : 0) | type | recipient);
    uint32_t delivered = 0;
    USBD_STATUS status = ControlRequest(function, bmRequestType, r.Request, r.Value, r.Index,
                                        static_cast<uint16_t>(r.TransferBufferLength),
                                        static_cast<uint8_t*>(r.TransferBuffer), &delivered);
    // IN reports the bytes delivered. OUT keeps the requested length on success and reports 0 on
    // failure.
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
    // The 8-byte setup packet holds bmRequestType, bRequest, wValue at 2, wIndex at 4 and wLength
    // at 6.
    const uint8_t* s = r.SetupPacket;
    uint8_t bmRequestType = s[0];
    uint16_t wLength = static_cast<uint16_t>(ReadLe(s + 6, 2));
    // A buffer larger than wLength is allowed, and only wLength bytes move.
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
        ControlRequest(function, bmRequestType, s[1], static_cast<uint16_t>(ReadLe(s + 2, 2)),
                       static_cast<uint16_t>(ReadLe(s + 4, 2)), wLength,
                       static_cast<uint8_t*>(r.TransferBuffer), &delivered);
    // Unlike DoVendorOrClass, an OUT transfer keeps its length even when the request fails.
    if (bmRequestType & 0x80)
        r.TransferBufferLength = delivered;
    return status;
}

} // namespace sim
