// The simulated device's parsed descriptor set and the small helpers its
// parts share: the model (usb_device.cpp), control requests (usb_control.cpp),
// URBs (usb_urb.cpp) and isochronous servicing (usb_stream.cpp).
#pragma once

#include "common/byteorder.h"
#include "sim/usb/descriptor_builder.h"
#include "sim/usb/usb_device.h"

#include <usbaudio.h>
#include <wdm.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace sim {

namespace model_detail {

// The six rates ascend: 44.1 kHz and 48 kHz, then each of them doubled and quadrupled.
inline constexpr uint32_t kDefaultRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

// A vendor-specific class also counts when the subclass is audio control. Parse relies on this to
// find the control interface of devices that declare the vendor class.
inline bool IsAudioControl(uint8_t cls, uint8_t subclass) {
    return (cls == USB_DEVICE_CLASS_AUDIO || cls == USB_DEVICE_CLASS_VENDOR_SPECIFIC) &&
           subclass == USB_AUDIO_SUBCLASS_AUDIOCONTROL;
}

inline bool IsAudioStreaming(uint8_t cls, uint8_t subclass) {
    return (cls == USB_DEVICE_CLASS_AUDIO || cls == USB_DEVICE_CLASS_VENDOR_SPECIFIC) &&
           subclass == USB_AUDIO_SUBCLASS_AUDIOSTREAMING;
}

// The entries are searched in order and the first match wins, so a specific entry must come before
// a broader one. A field left empty matches any value. The pointer refers into the vector and is
// only valid while that vector stays unchanged.
inline const ScriptedReply* FindScriptedReply(const std::vector<ScriptedReply>& replies,
                                              uint8_t bmRequestType, uint8_t bRequest,
                                              uint16_t wValue, uint16_t wIndex) {
    for (const ScriptedReply& r : replies) {
        if ((!r.bmRequestType || *r.bmRequestType == bmRequestType) &&
            (!r.bRequest || *r.bRequest == bRequest) && (!r.wValue || *r.wValue == wValue) &&
            (!r.wIndex || *r.wIndex == wIndex))
            return &r;
    }
    return nullptr;
}

// Worked example: for the range 8000..48000 with a step of 8000, the rate 32000 gives
// (32000-8000)%8000=0, so it matches. The rate 44100 leaves 4100, so it does not. An empty list
// never matches.
inline bool RateInRanges(const std::vector<RangeTriple>& ranges, uint32_t rate) {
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

} // namespace model_detail

// ---- descriptor model ----------------------------------------------------------------

namespace model_detail {

// Parse fills this from the standard endpoint descriptor and from the class-specific endpoint
// descriptor that directly follows it.
struct EndpointModel {
    uint8_t address = 0;
    uint8_t attributes = 0;
    uint16_t wMaxPacketSize = 0;
    uint8_t interval = 0;
    uint8_t synchAddress = 0;      // bSynchAddress of a 9-byte audio endpoint descriptor
    bool hasGeneral = false;       // class-specific EP_GENERAL present
    uint8_t generalAttributes = 0; // its bmAttributes
};

// Each interface descriptor gives one of these. It holds at most declaredEndpoints endpoints, in
// descriptor order.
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

// Parse keys each entity by the ID in byte 3 of its descriptor. The subtype is byte 2, and the
// bytes are the whole descriptor, header included.
struct Entity {
    uint8_t subtype = 0;
    std::vector<uint8_t> bytes;
};

// A range whose min is above its max counts as no range, and the value passes unchanged.
// Otherwise, with min -100 and max 0, a value of 50 becomes 0.
inline int16_t ClampVolume(int16_t v, const VolumeBehaviour& range) {
    if (range.min > range.max)
        return v;
    return std::clamp<int16_t>(v, range.min, range.max);
}

} // namespace model_detail

using namespace model_detail;

// Parse builds this. The alternate settings keep descriptor order, and the control interface is
// the first audio-control interface seen with alternate 0.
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
        // The loop visits interfaces in ascending number. The first selected setting that holds
        // the address wins, and interfaces whose setting is not in the model are skipped.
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
        // bConfigurationValue sits at offset 5. It is read only when the set opens with a
        // configuration descriptor; otherwise the value stays 1.
        if (config.size() >= 9 && config[1] == USB_CONFIGURATION_DESCRIPTOR_TYPE)
            configurationValue = config[5];
        size_t total = config.size();
        // wTotalLength can shorten the walk, but it never extends the walk past the bytes actually
        // present.
        if (total >= 4)
            total = std::min<size_t>(total, ReadLe(&config[2], 2));
        size_t pos = 0;
        AltModel* current = nullptr;
        EndpointModel* lastEndpoint = nullptr;
        bool inAudioControl = false;
        // Two bytes are needed to read bLength and bDescriptorType.
        while (pos + 2 <= total) {
            uint8_t len = config[pos];
            // A bLength of 0 would never advance the walk, and a bLength of 1 would misread the
            // next byte as a header, so both end the walk.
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
                // push_back may move the vector. current and lastEndpoint are therefore set again
                // after each push, so they never point into storage that has been freed.
                current = &alts.back();
                lastEndpoint = nullptr;
                // Class descriptors are read only for audio-control interfaces that come before
                // one with alternate 0 has been recorded. Any later audio-control interface
                // contributes no header or entities.
                inAudioControl = IsAudioControl(a.cls, a.subclass) && !hasAudioControl;
                if (inAudioControl && a.alternate == 0) {
                    hasAudioControl = true;
                    acInterface = a.number;
                }
            } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && len >= 7 && current) {
                // Endpoints beyond bNumEndpoints are not part of the setting.
                lastEndpoint = nullptr;
                // Surplus endpoints are dropped. lastEndpoint stays null so that their EP_GENERAL
                // descriptor cannot attach to an endpoint that was kept.
                if (current->endpoints.size() < current->declaredEndpoints) {
                    EndpointModel e;
                    e.address = d[2];
                    e.attributes = d[3];
                    e.wMaxPacketSize = static_cast<uint16_t>(ReadLe(d + 4, 2));
                    e.interval = d[6];
                    // A 9-byte audio endpoint descriptor adds bRefresh and bSynchAddress; with 7
                    // bytes, synchAddress stays 0.
                    if (len >= 9)
                        e.synchAddress = d[8];
                    current->endpoints.push_back(e);
                    lastEndpoint = &current->endpoints.back();
                }
            } else if (type == USB_AUDIO_CS_INTERFACE && len >= 3 && current) {
                if (inAudioControl) {
                    // The header carries bcdADC at offset 3, and it decides the class version. Any
                    // other descriptor is stored under its ID, and a later descriptor with the
                    // same ID replaces the earlier one.
                    if (d[2] == USB_AUDIO_AC_HEADER && len >= 5)
                        bcdADC = static_cast<uint16_t>(ReadLe(d + 3, 2));
                    else if (d[2] != USB_AUDIO_AC_HEADER && len >= 4)
                        entities[d[3]] = Entity{d[2], std::vector<uint8_t>(d, d + len)};
                } else if (IsAudioStreaming(current->cls, current->subclass) &&
                           d[2] == USB_AUDIO_AS_FORMAT_TYPE) {
                    // When a setting holds several FORMAT_TYPE descriptors, the last one is kept.
                    current->formatType.assign(d, d + len);
                } else if (IsAudioStreaming(current->cls, current->subclass) && d[2] == 0x01) {
                    // Subtype 0x01 is the AS_GENERAL descriptor; again, the last one in the
                    // setting is kept.
                    current->asGeneral.assign(d, d + len);
                }
            } else if (type == USB_AUDIO_CS_ENDPOINT && len >= 4 && lastEndpoint &&
                       d[2] == USB_AUDIO_EP_GENERAL) {
                // This descriptor is attached only when it directly follows a kept endpoint,
                // because any other descriptor clears lastEndpoint.
                lastEndpoint->hasGeneral = true;
                lastEndpoint->generalAttributes = d[3];
            }
            pos += len;
        }
    }
};

} // namespace sim
