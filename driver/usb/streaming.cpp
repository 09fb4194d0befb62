// Audio-streaming interfaces: parsing their alternate settings, describing the
// formats they carry as KS audio data ranges, and choosing and activating an
// alternate setting for a requested format.
//
// Every descriptor comes from the device. Walks stay inside the configuration
// buffer, and a class-specific descriptor is only read after its bLength was
// found to cover the fields used; a setting whose format descriptor does not
// hold together is skipped (traced), never read past its end.
#include "usbaudiocl.h"
#include "streaming.h"
#include "packettable.h"
#include "driver/trace.h"
#include "uac_defs.h"

namespace {

// Compared with bInterfaceSubClass of each candidate interface's setting 0.
const UCHAR USB_SUBCLASS_AUDIOSTREAMING = 0x02;
// Class-specific interface subtypes, read from byte 2 by FindClassSpecific within one setting.
const UCHAR AS_GENERAL = 0x01;
const UCHAR AS_FORMAT_TYPE = 0x02;
// Subtype of the class-specific endpoint descriptor looked for after the data endpoint.
const UCHAR EP_GENERAL = 0x01;
const UCHAR FORMAT_TYPE_I = 0x01;

// Shortest descriptors holding the fields read here.
const ULONG ENDPOINT_LENGTH_UAC1 = 9;  // .. bSynchAddress
const ULONG AS_GENERAL_LENGTH_MIN = 3; // bTerminalLink

// Class 2.0 bmFormats bits of format type I.
const ULONG UAC2_FORMAT_PCM = 0x01;
const ULONG UAC2_FORMAT_PCM8 = 0x02;
const ULONG UAC2_FORMAT_IEEE_FLOAT = 0x04;
const ULONG UAC2_FORMAT_ALAW = 0x08;
const ULONG UAC2_FORMAT_MULAW = 0x10;

// Class 1.0 wFormatTag values of format type I.
const USHORT UAC1_FORMAT_PCM = 1;
const USHORT UAC1_FORMAT_PCM8 = 2;
const USHORT UAC1_FORMAT_IEEE_FLOAT = 3;
const USHORT UAC1_FORMAT_ALAW = 4;
const USHORT UAC1_FORMAT_MULAW = 5;

// Class 1.0 endpoint bmAttributes: the sampling-frequency control exists.
const UCHAR UAC1_EP_SAMPLING_FREQ_CONTROL = 0x01;

// Values of bits 5..4 of an endpoint's bmAttributes, as EndpointUsage extracts them.
const UCHAR USAGE_DATA = 0;
const UCHAR USAGE_FEEDBACK = 1;
const UCHAR USAGE_IMPLICIT_FEEDBACK_DATA = 2;

// Shifts out the transfer-type and sync bits. For example, bmAttributes 0x25 gives (0x25 >> 4) & 3
// = 2, an implicit-feedback data endpoint.
UCHAR EndpointUsage(const USB_ENDPOINT_DESCRIPTOR* ep) {
    return (UCHAR)((ep->bmAttributes >> 4) & 3);
}

// Byte view of a descriptor, so its length and type read as d[0] and d[1].
const UCHAR* Bytes(const void* p) {
    return static_cast<const UCHAR*>(p);
}

// The descriptors of a configuration buffer, one after the other. A descriptor
// that claims less than 2 bytes or runs past the buffer ends the walk.
class DescriptorWalk {
public:
    // end is one past the last byte of the buffer, and no step ever goes beyond it.
    DescriptorWalk(const UCHAR* begin, const UCHAR* end) : p(begin), end(end) {}

    // Null stops every loop, both at the real end and at a malformed descriptor; the walk cannot
    // resume after either.
    const UCHAR* Current() const { return Fits() ? p : NULL; }
    // Advances by bLength only while the current descriptor fits. Otherwise p stays where it is
    // and Current keeps returning null.
    void Next() {
        if (Fits()) {
            p += p[0];
        }
    }
    // The position where the walk stands, valid or not; the end of a range.
    const UCHAR* Position() const { return Fits() ? p : end; }

private:
    // Four checks in order: p is set, both header bytes lie inside the buffer, bLength is at least
    // 2 so Next always moves forward (a zero length would loop forever), and the whole descriptor
    // ends inside the buffer. For example, with 10 bytes left and bLength 12 the walk stops.
    BOOLEAN Fits() const { return p && p + 2 <= end && p[0] >= 2 && p[0] <= end - p; }

    const UCHAR* p;
    const UCHAR* end;
};

// A checked view of one setting's format: type I, with every field used
// inside its descriptors and no zero channel count or container size.
struct FormatTypeI {
    ULONG channels;
    ULONG container; // bits
    // Bits actually used per sample, at most the container. A 24-bit sample in a 4-byte slot has
    // container 32 and resolution 24.
    ULONG resolution;
    ULONG formats;      // class 2.0 bmFormats
    USHORT formatTag;   // class 1.0 wFormatTag
    ULONG rateCount;    // class 1.0: 0 continuous, else the number of discrete rates
    const UCHAR* rates; // class 1.0 rate table (3 bytes each; 2 entries when continuous)
};

// Result of CheckFormatTypeI; callers read the FormatTypeI only when it is FormatUsable.
enum FormatCheck {
    FormatMissing,   // no AS_GENERAL or FORMAT_TYPE descriptor
    FormatOtherType, // not format type I
    FormatMalformed, // type I whose descriptors do not hold its fields
    FormatUsable,
};

// Each bLength is compared with the struct size before the struct is read. FormatMissing returns
// before out is cleared, leaving it as it was; every other result zeroes it first. Class 2.0 takes
// channels and bmFormats from AS_GENERAL and the sizes from FORMAT_TYPE. Class 1.0 takes only
// wFormatTag from AS_GENERAL and everything else, including the rate table, from FORMAT_TYPE.
FormatCheck CheckFormatTypeI(BOOLEAN isUac2, const AltSetting& alt, FormatTypeI* out) {
    const UCHAR* general = Bytes(alt.asGeneral);
    const UCHAR* format = Bytes(alt.formatType);
    if (!general || !format) {
        return FormatMissing;
    }
    memset(out, 0, sizeof(*out));
    if (isUac2) {
        if (general[0] < sizeof(UacAsGeneral2)) {
            return FormatMalformed;
        }
        const UacAsGeneral2* g = UacAs<UacAsGeneral2>(general);
        if (g->bFormatType != FORMAT_TYPE_I) {
            return FormatOtherType;
        }
        if (format[0] < sizeof(UacFormatTypeI2)) {
            return FormatMalformed;
        }
        const UacFormatTypeI2* f = UacAs<UacFormatTypeI2>(format);
        out->formats = g->bmFormats;
        out->channels = g->bNrChannels;
        // bSubslotSize counts bytes, so 3 gives a 24-bit container.
        out->container = f->bSubslotSize * 8u;
        out->resolution = f->bBitResolution;
    } else {
        if (format[0] < sizeof(UacFormatTypeHead)) {
            return FormatMalformed;
        }
        if (UacAs<UacFormatTypeHead>(format)->bFormatType != FORMAT_TYPE_I) {
            return FormatOtherType;
        }
        if (general[0] < sizeof(UacAsGeneral1) || format[0] < sizeof(UacFormatTypeI1)) {
            return FormatMalformed;
        }
        const UacFormatTypeI1* f = UacAs<UacFormatTypeI1>(format);
        out->formatTag = UacAs<UacAsGeneral1>(general)->wFormatTag;
        out->channels = f->bNrChannels;
        out->container = f->bSubframeSize * 8u;
        out->resolution = f->bBitResolution;
        out->rateCount = f->bSamFreqType;
        // The rate table must lie inside the descriptor: two bounds when
        // continuous, bSamFreqType entries otherwise.
        ULONG tableBytes = out->rateCount ? 3 * out->rateCount : 6;
        if (sizeof(UacFormatTypeI1) + tableBytes > format[0]) {
            return FormatMalformed;
        }
        // Points into the device's descriptor, inside the bound just checked. Uac1RateBounds and
        // Uac1OffersRate read from here with no further checks.
        out->rates = format + sizeof(UacFormatTypeI1);
    }
    // Both fields end up in byte counts that are later divided by, so a setting with no bytes per
    // frame is refused here.
    if (out->channels == 0 || out->container == 0) {
        return FormatMalformed;
    }
    return FormatUsable;
}

// Class 1.0: smallest and largest rate a setting offers.
void Uac1RateBounds(const FormatTypeI& f, PULONG low, PULONG high) {
    // Needs a FormatUsable f, whose table size was checked. A continuous setting gives its two
    // stored bounds; a discrete table is scanned, so 44100, 48000, 32000 yields 32000 and 48000.
    if (f.rateCount == 0) {
        *low = ReadLe24(f.rates);
        *high = ReadLe24(f.rates + 3);
        return;
    }
    *low = *high = ReadLe24(f.rates);
    for (ULONG i = 1; i < f.rateCount; i++) {
        ULONG rate = ReadLe24(f.rates + 3 * i);
        if (rate < *low) {
            *low = rate;
        }
        if (rate > *high) {
            *high = rate;
        }
    }
}

// Class 1.0: the setting can run at rate.
BOOLEAN Uac1OffersRate(const FormatTypeI& f, ULONG rate) {
    // A continuous range has inclusive bounds, so 8000 to 48000 accepts 44100. A discrete table
    // matches only an exact entry.
    if (f.rateCount == 0) {
        return rate >= ReadLe24(f.rates) && rate <= ReadLe24(f.rates + 3);
    }
    for (ULONG i = 0; i < f.rateCount; i++) {
        if (ReadLe24(f.rates + 3 * i) == rate) {
            return TRUE;
        }
    }
    return FALSE;
}

// FormatUsable falls to the default; the text is only traced.
const char* FormatCheckText(FormatCheck check) {
    switch (check) {
    case FormatMissing:
        return "no format descriptors";
    case FormatOtherType:
        return "not format type I";
    case FormatMalformed:
        return "malformed format descriptors";
    default:
        return "usable";
    }
}

} // namespace

// Zeroed nonpaged allocation, so next, alts and dataRanges start null. feedbackValue is
// initialized after the memset, which would otherwise wipe it. Returns null when the allocation
// fails.
StreamingInterface* AllocateStreamingInterface() {
    StreamingInterface* si = static_cast<StreamingInterface*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(StreamingInterface), USBCL_POOL_TAG));
    if (si) {
        memset(si, 0, sizeof(*si));
        si->feedbackValue.Initialize();
    }
    return si;
}

// Releases the range block, the settings array and the struct itself. next is not followed, so the
// caller either unlinks the struct first or, as EnumStreamingInterfaces does, frees it before
// linking.
void FreeStreamingInterface(StreamingInterface* si) {
    if (!si) {
        return;
    }
    if (si->dataRanges) {
        ExFreePoolWithTag(si->dataRanges, USBCL_POOL_TAG);
    }
    if (si->alts) {
        ExFreePoolWithTag(si->alts, USBCL_POOL_TAG);
    }
    ExFreePoolWithTag(si, USBCL_POOL_TAG);
}

// ---- descriptor lookup -----------------------------------------------------

namespace {

// The interface descriptor (number, alternate) and the end of its setting: the
// next interface descriptor or the end of the configuration.
const USB_INTERFACE_DESCRIPTOR* FindSetting(const UCHAR* config, ULONG length, UCHAR number,
                                            UCHAR alternate, const UCHAR** settingEnd) {
    const UCHAR* end = config + length;
    DescriptorWalk walk(config, end);
    for (const UCHAR* d = walk.Current(); d; walk.Next(), d = walk.Current()) {
        // Interface descriptors too short for the struct are stepped over rather than read.
        if (d[1] != USB_INTERFACE_DESCRIPTOR_TYPE || d[0] < sizeof(USB_INTERFACE_DESCRIPTOR)) {
            continue;
        }
        auto intf = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(d);
        // The first descriptor with this number and alternate wins; a duplicate later in the
        // buffer is never seen.
        if (intf->bInterfaceNumber != number || intf->bAlternateSetting != alternate) {
            continue;
        }
        // The setting ends at the next interface descriptor of any number or alternate. When the
        // tail is malformed, Position returns the buffer end, so the range still stays in bounds.
        if (settingEnd) {
            walk.Next();
            for (const UCHAR* e = walk.Current(); e; walk.Next(), e = walk.Current()) {
                if (e[1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
                    break;
                }
            }
            *settingEnd = walk.Position();
        }
        return intf;
    }
    return NULL;
}

// Up to max endpoint descriptors of the setting [intf, end), in order.
ULONG SettingEndpoints(const USB_INTERFACE_DESCRIPTOR* intf, const UCHAR* end,
                       PUSB_ENDPOINT_DESCRIPTOR* endpoints, ULONG max) {
    // Starts after the interface descriptor itself. Only full-size standard endpoint descriptors
    // are collected; class-specific ones have another type and are passed over.
    ULONG count = 0;
    DescriptorWalk walk(Bytes(intf), end);
    walk.Next();
    for (const UCHAR* d = walk.Current(); d && count < max; walk.Next(), d = walk.Current()) {
        if (d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && d[0] >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
            endpoints[count++] = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(const_cast<UCHAR*>(d));
        }
    }
    return count;
}

// The first class-specific descriptor of type and subtype in [from, end).
PUSB_COMMON_DESCRIPTOR FindClassSpecific(const UCHAR* from, const UCHAR* end, UCHAR type,
                                         UCHAR subtype) {
    DescriptorWalk walk(from, end);
    for (const UCHAR* d = walk.Current(); d; walk.Next(), d = walk.Current()) {
        // bLength of at least 3 is required before byte 2, the subtype, is read.
        if (d[1] == type && d[0] >= 3 && d[2] == subtype) {
            return reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(const_cast<UCHAR*>(d));
        }
    }
    return NULL;
}

} // namespace

// Non-isochronous endpoints always pass. Isochronous ones need bInterval below 5 at high speed (a
// period of at most 2^3 = 8 microframes) or below 16 at full speed; bInterval 0 passes both tests.
BOOLEAN CUSBAudioCL::IsUsableEndpoint(const USB_ENDPOINT_DESCRIPTOR* endpoint) {
    if (!endpoint) {
        return FALSE;
    }
    if ((endpoint->bmAttributes & USB_ENDPOINT_TYPE_MASK) != USB_ENDPOINT_TYPE_ISOCHRONOUS) {
        return TRUE;
    }
    return isHighSpeed ? endpoint->bInterval < 5 : endpoint->bInterval < 16;
}

// ---- enumeration and parsing -----------------------------------------------

NTSTATUS CUSBAudioCL::EnumStreamingInterfaces() {
    const UCHAR* config = Bytes(GetConfigurationDescriptor());
    ULONG length = GetConfigurationLength();
    // The audio-control interface must already be known, because streaming interfaces are looked
    // for right after its number.
    if (!config || !acInterface) {
        TraceEvents(TRACE_LEVEL_ERROR, "no configuration");
        return STATUS_NOT_SUPPORTED;
    }
    // Finds the current tail, so a second call appends to the list instead of replacing it.
    StreamingInterface* tail = streamingInterfaces;
    while (tail && tail->next) {
        tail = tail->next;
    }
    // Interface numbers are taken consecutively after the control interface. The scan stops at the
    // first number whose setting 0 is missing or is not an audio-streaming interface of the
    // expected class. For example, control at 0, streaming at 1 and 2 and something else at 3
    // gives two interfaces. number is a ULONG, so the 0xFF bound ends the loop without wrapping.
    for (ULONG number = acInterface->bInterfaceNumber + 1u; number <= 0xFF; number++) {
        const USB_INTERFACE_DESCRIPTOR* intf = FindSetting(config, length, (UCHAR)number, 0, NULL);
        if (!intf || intf->bInterfaceClass != AudioInterfaceClass() ||
            intf->bInterfaceSubClass != USB_SUBCLASS_AUDIOSTREAMING) {
            break;
        }
        StreamingInterface* si = AllocateStreamingInterface();
        if (!si) {
            TraceEvents(TRACE_LEVEL_ERROR, "no memory");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        si->interfaceNumber = (UCHAR)number;
        si->vendorValue = 0;
        // A refused interface ends the whole scan with its status; interfaces already linked stay
        // in the list.
        NTSTATUS status = ParseStreamingInterface(si);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, "interface %u refused, 0x%08x", number, (ULONG)status);
            FreeStreamingInterface(si);
            return status;
        }
        // Linked only after a successful parse, so a failed interface is freed without touching
        // the list.
        if (tail) {
            tail->next = si;
        } else {
            streamingInterfaces = si;
        }
        tail = si;
        streamingCount++;
        TraceEvents(TRACE_LEVEL_FLOW, "interface %u %s, %u settings", number,
                    si->isInput ? "in" : "out", si->altCount);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::ParseStreamingInterface(StreamingInterface* si) {
    const UCHAR* config = Bytes(GetConfigurationDescriptor());
    ULONG length = GetConfigurationLength();
    if (!si || !config) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR number = si->interfaceNumber;

    // Setting 1 names the direction through its first endpoint.
    const UCHAR* end = NULL;
    // Setting 1 must exist with at least one endpoint descriptor. If its first endpoint's
    // direction bit (0x80) is set, the endpoint is IN and the interface is capture.
    const USB_INTERFACE_DESCRIPTOR* first = FindSetting(config, length, number, 1, &end);
    PUSB_ENDPOINT_DESCRIPTOR endpoint = NULL;
    if (!first || first->bNumEndpoints == 0 || SettingEndpoints(first, end, &endpoint, 1) == 0) {
        TraceEvents(TRACE_LEVEL_ERROR, "interface %u has no setting 1 with an endpoint", number);
        return STATUS_NOT_SUPPORTED;
    }
    si->isInput = (endpoint->bEndpointAddress & USB_ENDPOINT_DIRECTION_MASK) ? TRUE : FALSE;
    si->currentAlt = 0;

    // Settings 0 and 1, then every further consecutive one.
    ULONG altCount = 2;
    while (altCount <= 0xFF && FindSetting(config, length, number, (UCHAR)altCount, NULL)) {
        altCount++;
    }

    AltSetting* alts = static_cast<AltSetting*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, altCount * sizeof(AltSetting), USBCL_POOL_TAG));
    if (!alts) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(alts, 0, altCount * sizeof(AltSetting));

    // Each setting is looked up again together with its end, so everything recorded for it comes
    // from inside [intf, settingEnd).
    for (ULONG i = 0; i < altCount; i++) {
        AltSetting& alt = alts[i];
        const UCHAR* settingEnd = NULL;
        const USB_INTERFACE_DESCRIPTOR* intf =
            FindSetting(config, length, number, (UCHAR)i, &settingEnd);
        // A missing setting below altCount, such as setting 0, fails the whole interface and frees
        // the array.
        if (!intf) {
            TraceEvents(TRACE_LEVEL_ERROR, "interface %u lacks setting %u", number, i);
            ExFreePoolWithTag(alts, USBCL_POOL_TAG);
            return STATUS_NOT_SUPPORTED;
        }
        alt.interfaceDescriptor = const_cast<PUSB_INTERFACE_DESCRIPTOR>(intf);

        // Only the endpoints the interface descriptor declares get pipes.
        PUSB_ENDPOINT_DESCRIPTOR endpoints[32];
        ULONG count = SettingEndpoints(intf, settingEnd, endpoints,
                                       intf->bNumEndpoints < 32 ? intf->bNumEndpoints : 32);
        // A setting without endpoints keeps only its interface descriptor. With no AS_GENERAL or
        // FORMAT_TYPE recorded, it later checks as FormatMissing.
        if (count == 0) {
            continue;
        }
        if (count < intf->bNumEndpoints) {
            TraceEvents(TRACE_LEVEL_WARNING,
                        "interface %u setting %u declares %u endpoints, has %u", number, i,
                        intf->bNumEndpoints, count);
        }

        // Class 2.0 chooses by usage bits. The first usable data or implicit-feedback-data
        // endpoint carries audio and the first usable feedback endpoint carries feedback; later
        // ones are ignored.
        if (isUac2) {
            for (ULONG e = 0; e < count; e++) {
                UCHAR usage = EndpointUsage(endpoints[e]);
                if ((usage == USAGE_DATA || usage == USAGE_IMPLICIT_FEEDBACK_DATA) &&
                    IsUsableEndpoint(endpoints[e])) {
                    if (!alt.dataEndpoint) {
                        alt.dataEndpoint = endpoints[e];
                    }
                } else if (usage == USAGE_FEEDBACK && IsUsableEndpoint(endpoints[e])) {
                    if (!alt.feedbackEndpoint) {
                        alt.feedbackEndpoint = endpoints[e];
                    }
                }
            }
        } else {
            // Class 1.0 takes the first endpoint as data only when its usage bits say data or
            // implicit feedback data.
            UCHAR usage = EndpointUsage(endpoints[0]);
            if (usage == USAGE_DATA || usage == USAGE_IMPLICIT_FEEDBACK_DATA) {
                alt.dataEndpoint = endpoints[0];
            }
            // The synch endpoint is the first other usable endpoint with zero synchronization bits
            // whose address equals the data endpoint's bSynchAddress. Once one is found, or when
            // there is no data endpoint, every remaining endpoint is skipped.
            for (ULONG e = 0; e < count; e++) {
                PUSB_ENDPOINT_DESCRIPTOR ep = endpoints[e];
                // The data endpoint cannot be its own synch endpoint.
                if (!alt.dataEndpoint || alt.feedbackEndpoint || ep == alt.dataEndpoint ||
                    !IsUsableEndpoint(ep) ||
                    (ep->bmAttributes & USB_ENDPOINT_TYPE_ISOCHRONOUS_SYNCHRONIZATION_MASK) != 0) {
                    continue;
                }
                if (alt.dataEndpoint->bLength < ENDPOINT_LENGTH_UAC1) {
                    TraceEvents(TRACE_LEVEL_WARNING, "data endpoint too short for bSynchAddress");
                    continue;
                }
                // bSynchAddress is byte 8 of the 9-byte class 1.0 endpoint descriptor, readable
                // because bLength was checked just above.
                UCHAR synchAddress = Bytes(alt.dataEndpoint)[8];
                if (synchAddress != ep->bEndpointAddress) {
                    TraceEvents(TRACE_LEVEL_WARNING, "synch address 0x%02x is not endpoint 0x%02x",
                                synchAddress, ep->bEndpointAddress);
                    continue;
                }
                alt.feedbackEndpoint = ep;
            }
        }

        // Class-specific descriptors are searched from just past the interface descriptor to the
        // end of the setting, so none can come from a neighbouring setting.
        const UCHAR* body = Bytes(intf) + intf->bLength;
        alt.asGeneral =
            FindClassSpecific(body, settingEnd, UAC_CS_INTERFACE_DESCRIPTOR_TYPE, AS_GENERAL);
        alt.formatType =
            FindClassSpecific(body, settingEnd, UAC_CS_INTERFACE_DESCRIPTOR_TYPE, AS_FORMAT_TYPE);
        // Keeps the rule that a non-null asGeneral has at least AS_GENERAL_LENGTH_MIN bytes.
        if (alt.asGeneral && alt.asGeneral->bLength < AS_GENERAL_LENGTH_MIN) {
            alt.asGeneral = NULL;
        }
        if (alt.dataEndpoint) {
            // EP_GENERAL is looked for after the data endpoint's own descriptor. A short one is
            // dropped, so every reader of dataEndpointGeneral can read the whole
            // UacEndpointGeneral.
            const UCHAR* after = Bytes(alt.dataEndpoint) + alt.dataEndpoint->bLength;
            alt.dataEndpointGeneral =
                FindClassSpecific(after, settingEnd, UAC_CS_ENDPOINT_DESCRIPTOR_TYPE, EP_GENERAL);
            if (alt.dataEndpointGeneral &&
                alt.dataEndpointGeneral->bLength < sizeof(UacEndpointGeneral)) {
                TraceEvents(TRACE_LEVEL_WARNING, "EP_GENERAL too short");
                alt.dataEndpointGeneral = NULL;
            }
        }
    }

    // The array is attached only on success; every failure path above freed it, so si never holds
    // a half-built array.
    si->alts = alts;
    si->altCount = altCount;
    return STATUS_SUCCESS;
}

// ---- data ranges -------------------------------------------------------------

NTSTATUS CUSBAudioCL::BuildDataRanges(StreamingInterface* si) {
    if (!si || !si->alts || si->altCount == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Frees the ranges of an earlier call first, so rebuilding them does not leak.
    FreeDataRanges(si);

    ULONG count = si->altCount;
    // One block holds count pointers followed by count entries. With altCount 3, the entries start
    // after three pointers, and a single free releases both.
    SIZE_T size = count * (sizeof(PKSDATARANGE_AUDIO) + sizeof(KSDATARANGE_AUDIO));
    PUCHAR block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, size, USBCL_POOL_TAG));
    if (!block) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(block, 0, size);
    PKSDATARANGE_AUDIO* pointers = reinterpret_cast<PKSDATARANGE_AUDIO*>(block);
    PKSDATARANGE_AUDIO entries =
        reinterpret_cast<PKSDATARANGE_AUDIO>(block + count * sizeof(PKSDATARANGE_AUDIO));

    // Class 2.0 rates come from the terminal's clock and hold for every setting.
    ULONG clockMin = 0, clockMax = 0;
    // Class 2.0 settings carry no rates, so the clock's full range is fetched once for every
    // entry. If that fails, the block is released.
    if (isUac2) {
        CUSBAudioClock* clock = TerminalClock(si);
        NTSTATUS status =
            clock ? clock->GetRateRange(&clockMin, &clockMax, 0, 0xFFFFFFFF) : STATUS_NOT_SUPPORTED;
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, "interface %u: no rate range, 0x%08x",
                        si->interfaceNumber, (ULONG)status);
            ExFreePoolWithTag(block, USBCL_POOL_TAG);
            return status;
        }
    }

    // Index i always matches setting i. Slot 0 stays a null pointer. A rejected setting still gets
    // a pointer, to its entry left all zero by the memset.
    for (ULONG i = 1; i < count; i++) {
        pointers[i] = &entries[i];
        FormatTypeI f;
        FormatCheck check = CheckFormatTypeI(isUac2, si->alts[i], &f);
        if (check != FormatUsable) {
            TraceEvents(TRACE_LEVEL_WARNING, "interface %u setting %u: %s", si->interfaceNumber, i,
                        FormatCheckText(check));
            continue;
        }
        KSDATARANGE_AUDIO& range = entries[i];
        range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
        range.DataRange.Flags = 0;
        range.DataRange.SampleSize = 0;
        range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        if (isUac2) {
            // When several bmFormats bits are set, PCM wins over float, then A-law, then mu-law.
            // With none of these bits set, SubFormat stays zero.
            if (f.formats & (UAC2_FORMAT_PCM | UAC2_FORMAT_PCM8)) {
                range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
            } else if (f.formats & UAC2_FORMAT_IEEE_FLOAT) {
                range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
            } else if (f.formats & UAC2_FORMAT_ALAW) {
                range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_ALAW;
            } else if (f.formats & UAC2_FORMAT_MULAW) {
                range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_MULAW;
            }
            range.MinimumSampleFrequency = clockMin;
            range.MaximumSampleFrequency = clockMax;
        } else {
            switch (f.formatTag) {
            case UAC1_FORMAT_PCM:
            case UAC1_FORMAT_PCM8:
                range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
                break;
            case UAC1_FORMAT_IEEE_FLOAT:
                range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
                break;
            case UAC1_FORMAT_ALAW:
                range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_ALAW;
                break;
            case UAC1_FORMAT_MULAW:
                range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_MULAW;
                break;
            default:
                break;
            }
            // Class 1.0 bounds are per setting: a discrete 32000, 44100, 48000 table gives 32000
            // to 48000.
            Uac1RateBounds(f, &range.MinimumSampleFrequency, &range.MaximumSampleFrequency);
        }
        range.MaximumChannels = f.channels;
        // Bits per sample are the resolution, not the container, so a 24-in-32 setting reports 24.
        range.MinimumBitsPerSample = f.resolution;
        range.MaximumBitsPerSample = f.resolution;
    }

    si->dataRanges = pointers;
    // The count includes the null slot 0.
    si->dataRangeCount = count;
    return STATUS_SUCCESS;
}

VOID CUSBAudioCL::FreeDataRanges(StreamingInterface* si) {
    if (si && si->dataRanges) {
        // Pointers and entries are one block starting at the pointer array.
        ExFreePoolWithTag(si->dataRanges, USBCL_POOL_TAG);
        si->dataRanges = NULL;
        si->dataRangeCount = 0;
    }
}

// ---- capabilities and rate ranges -------------------------------------------

NTSTATUS CUSBAudioCL::GetStreamCapabilities(BOOLEAN isInput, PULONG maxChannels, PULONG minBits,
                                            PULONG maxBits, PULONG minRate, PULONG maxRate) {
    // All five outputs are required. They are zeroed right after, so every later return leaves
    // defined values.
    if (!maxChannels || !minBits || !maxBits || !minRate || !maxRate) {
        return STATUS_INVALID_PARAMETER;
    }
    *maxChannels = *minBits = *maxBits = *minRate = *maxRate = 0;
    StreamingInterface* si = isInput ? capture : render;
    if (!si || !si->alts) {
        return STATUS_INVALID_PARAMETER;
    }
    // any lets the first usable setting set the minimums, while the maximums can grow from zero.
    BOOLEAN any = FALSE;
    for (ULONG i = 0; i < si->altCount; i++) {
        FormatTypeI f;
        if (CheckFormatTypeI(isUac2, si->alts[i], &f) != FormatUsable) {
            continue;
        }
        if (f.channels > *maxChannels) {
            *maxChannels = f.channels;
        }
        // Bits here are container sizes, unlike the resolution BuildDataRanges reports: a 24-in-32
        // setting counts as 32.
        if (!any || f.container < *minBits) {
            *minBits = f.container;
        }
        if (f.container > *maxBits) {
            *maxBits = f.container;
        }
        if (!isUac2) {
            ULONG low, high;
            Uac1RateBounds(f, &low, &high);
            if (!any || low < *minRate) {
                *minRate = low;
            }
            if (high > *maxRate) {
                *maxRate = high;
            }
        }
        any = TRUE;
    }
    // Class 2.0 rates come from the terminal clock. Channels and bits stay filled even when the
    // clock is missing and STATUS_NOT_SUPPORTED is returned.
    if (isUac2) {
        CUSBAudioClock* clock = TerminalClock(si);
        if (!clock) {
            return STATUS_NOT_SUPPORTED;
        }
        return clock->GetRateRange(minRate, maxRate, 0, 0xFFFFFFFF);
    }
    // With no usable setting, class 1.0 still succeeds and leaves all zeros.
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::IntersectRateRange(BOOLEAN isInput, PULONG low, PULONG high) {
    // Missing pointers are not an error: nothing is narrowed and success is returned.
    if (!low || !high) {
        return STATUS_SUCCESS;
    }
    StreamingInterface* si = isInput ? capture : render;
    if (!si || !si->alts) {
        return STATUS_INVALID_PARAMETER;
    }
    if (isUac2) {
        CUSBAudioClock* clock = TerminalClock(si);
        if (!clock) {
            return STATUS_NOT_SUPPORTED;
        }
        return clock->GetRateRange(low, high, *low, *high);
    }
    // Candidates inside [L, H] only; with none the bounds cross (low H, high L).
    ULONG L = *low, H = *high;
    // Starting newHigh at L and newLow at H means a candidate must beat the opposite bound to
    // count.
    ULONG newHigh = L, newLow = H;
    NTSTATUS status = STATUS_SUCCESS;
    // Each candidate is judged separately for the upper and the lower result, and counts only
    // inside [L, H]. For example, [44100, 48000] against a 32000, 44100, 48000 table gives low
    // 44100 and high 48000; 32000 is ignored.
    auto offer = [&](ULONG forHigh, ULONG forLow) {
        if (forHigh >= L && forHigh <= H && forHigh > newHigh) {
            newHigh = forHigh;
        }
        if (forLow >= L && forLow <= H && forLow < newLow) {
            newLow = forLow;
        }
    };
    for (ULONG i = 1; i < si->altCount; i++) {
        FormatTypeI f;
        // Always checked as class 1.0, since class 2.0 returned above.
        FormatCheck check = CheckFormatTypeI(FALSE, si->alts[i], &f);
        // A setting of another format type marks the result STATUS_INVALID_PARAMETER, but the scan
        // goes on and the bounds are still written.
        if (check == FormatOtherType) {
            status = STATUS_INVALID_PARAMETER;
            continue;
        }
        if (check != FormatUsable) {
            continue;
        }
        if (f.rateCount == 0) {
            // A continuous setting offers its upper bound for the high result and its lower bound
            // for the low result.
            offer(ReadLe24(f.rates + 3), ReadLe24(f.rates));
        } else {
            for (ULONG r = 0; r < f.rateCount; r++) {
                ULONG rate = ReadLe24(f.rates + 3 * r);
                offer(rate, rate);
            }
        }
    }
    *low = newLow;
    *high = newHigh;
    return status;
}

// ---- format matching ---------------------------------------------------------

NTSTATUS CUSBAudioCL::FindAlternate(StreamingInterface* si, ULONG channels, ULONG bits, ULONG rate,
                                    PULONG alt, PULONG channelsOut, PULONG bitsOut) {
    if (!si || !alt || !channelsOut || !bitsOut) {
        return STATUS_INVALID_PARAMETER;
    }
    // A zero channel count, bit depth or rate means stop. Setting 0 is returned with bits 0 and
    // the channels echoed back, and the device is not touched.
    if (channels == 0 || bits == 0 || rate == 0) {
        *alt = 0;
        *channelsOut = channels;
        *bitsOut = 0;
        return STATUS_SUCCESS;
    }
    // Class 2.0 settings carry no rates, so the clock alone decides whether the rate is possible.
    if (isUac2) {
        CUSBAudioClock* clock = TerminalClock(si);
        NTSTATUS status = clock ? clock->IsRateSupported(rate) : STATUS_NOT_SUPPORTED;
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_WARNING, "clock refuses %u Hz", rate);
            return status;
        }
    }

    ULONG best = 0, bestChannels = 0, bestContainer = 0;
    BOOLEAN probed = FALSE;
    NTSTATUS result = STATUS_NOT_SUPPORTED;
    // Setting 0 is never a candidate, and neither is a setting without a data endpoint. Only
    // malformed settings are traced; missing or other-type formats are skipped silently.
    for (ULONG i = 1; si->alts && i < si->altCount; i++) {
        const AltSetting& setting = si->alts[i];
        if (!setting.dataEndpoint) {
            continue;
        }
        FormatTypeI f;
        FormatCheck check = CheckFormatTypeI(isUac2, setting, &f);
        if (check != FormatUsable) {
            if (check == FormatMalformed) {
                TraceEvents(TRACE_LEVEL_WARNING, "interface %u setting %u skipped: %s",
                            si->interfaceNumber, i, FormatCheckText(check));
            }
            continue;
        }
        if (isUac2) {
            // 8-bit resolution needs the PCM8 bit or tag, and every other resolution needs plain
            // PCM, so a setting offering only float or companded formats never matches.
            ULONG needed = f.resolution == 8 ? UAC2_FORMAT_PCM8 : UAC2_FORMAT_PCM;
            if (!(f.formats & needed)) {
                continue;
            }
        } else {
            USHORT needed = f.resolution == 8 ? UAC1_FORMAT_PCM8 : UAC1_FORMAT_PCM;
            if (f.formatTag != needed || !Uac1OffersRate(f, rate)) {
                continue;
            }
            const UacEndpointGeneral* general =
                UacAs<UacEndpointGeneral>(setting.dataEndpointGeneral);
            BOOLEAN hasRateControl =
                general && (general->bmAttributes & UAC1_EP_SAMPLING_FREQ_CONTROL);
            // Only capture settings with several discrete rates and no sampling-frequency control
            // are probed. Continuous settings and render settings are accepted on their rate table
            // alone.
            if (si->isInput && f.rateCount > 1 && !hasRateControl) {
                // A capture setting listing several rates without a rate control may
                // still run at only one of them: select it and ask.
                probed = TRUE;
                ULONG current = 0;
                // The probe really switches the interface to setting i, reads the endpoint's
                // current rate, and then switches back to currentAlt.
                NTSTATUS status = SelectAlternate(si->interfaceNumber, (UCHAR)i);
                if (NT_SUCCESS(status)) {
                    status =
                        GetEndpointSamplingRate(setting.dataEndpoint->bEndpointAddress, &current);
                    SelectAlternate(si->interfaceNumber, (UCHAR)si->currentAlt);
                }
                if (!NT_SUCCESS(status) || current != rate) {
                    TraceEvents(TRACE_LEVEL_FLOW, "setting %u runs at %u Hz, not %u (0x%08x)", i,
                                current, rate, (ULONG)status);
                    continue;
                }
            }
        }
        // An exact match of channels and resolution ends the search at once.
        if (f.channels == channels && f.resolution == bits) {
            best = i;
            bestChannels = channels;
            bestContainer = f.container;
            result = STATUS_SUCCESS;
            break;
        }
        // Otherwise the search keeps the latest setting whose channels and container are both at
        // least those of the best so far, so ties go to the later setting. For example, asking for
        // 2 channels of 24 bits against a 2-channel 16-bit setting and then a 2-channel 32-bit
        // setting picks the second, reported as 32 bits.
        if (f.channels >= bestChannels && f.container >= bestContainer) {
            best = i;
            bestChannels = f.channels;
            bestContainer = f.container;
            result = STATUS_SUCCESS;
        }
    }
    if (probed) {
        // The probe replaced the interface's pipe information.
        BindPipes();
    }
    // bitsOut carries the chosen setting's container size, not its resolution.
    if (!NT_SUCCESS(result)) {
        TraceEvents(TRACE_LEVEL_WARNING, "interface %u has no setting for %u ch %u bits %u Hz",
                    si->interfaceNumber, channels, bits, rate);
        return result;
    }
    *alt = best;
    *channelsOut = bestChannels;
    *bitsOut = bestContainer;
    return STATUS_SUCCESS;
}

namespace {

// Holds the layer's selection mutex for a scope.
class SelectionLock {
public:
    // Waits with no timeout until the mutex is free, so the calling thread must be able to block.
    // The destructor releases it on every return path of the scope.
    explicit SelectionLock(PKMUTEX m) : mutex(m) {
        KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, NULL);
    }
    ~SelectionLock() { KeReleaseMutex(mutex, FALSE); }

private:
    PKMUTEX mutex;
};

} // namespace

NTSTATUS CUSBAudioCL::IsFormatSupported(BOOLEAN isInput, ULONG channels, ULONG bits, ULONG rate) {
    StreamingInterface* si = isInput ? capture : render;
    if (!si) {
        return STATUS_INVALID_PARAMETER;
    }
    // Render without implicit feedback paces packets by the rate's table row.
    if (!isInput && channels && bits && rate && !HasImplicitSource() && !FindPacketSizeRow(rate)) {
        return STATUS_NOT_SUPPORTED;
    }
    // A class 1.0 capture probe selects alternate settings.
    SelectionLock lock(&selectionMutex);
    ULONG alt, channelsOut, bitsOut;
    // The chosen setting is discarded; only whether one exists is returned.
    return FindAlternate(si, channels, bits, rate, &alt, &channelsOut, &bitsOut);
}

// ---- format selection --------------------------------------------------------

namespace {

// Where SelectFormat writes its results; any member may be null, and Put then skips it.
struct SelectOutputs {
    PULONG channelsChosen;
    PULONG bitsChosen;
    PULONG urbBytesNominal;
    PLONG framesBelow;
    PLONG framesAbove;
    PULONG maxBytesPerUrb;
};

// Writes only through a non-null pointer.
template <typename T> void Put(T* p, T value) {
    if (p) {
        *p = value;
    }
}

} // namespace

// Declared ahead so the overloads below can call it while it stays private to this file.
static NTSTATUS SelectFormat(CUSBAudioCL* model, BOOLEAN isInput, ULONG channels, ULONG bits,
                             ULONG rate, ULONG framesPerUrb, BOOLEAN implicit,
                             const SelectOutputs& out);

NTSTATUS CUSBAudioCL::SelectStreamingFormat(BOOLEAN isInput, ULONG channels, ULONG bits, ULONG rate,
                                            ULONG framesPerUrb, PULONG channelsChosen,
                                            PULONG bitsChosen, PULONG maxBytesPerUrb) {
    // The plain form passes implicit FALSE and no URB figures, so those three outputs are never
    // written.
    SelectOutputs out = {channelsChosen, bitsChosen, NULL, NULL, NULL, maxBytesPerUrb};
    SelectionLock lock(&selectionMutex);
    return SelectFormat(this, isInput, channels, bits, rate, framesPerUrb, FALSE, out);
}

NTSTATUS CUSBAudioCL::SelectStreamingFormat(BOOLEAN isInput, ULONG channels, ULONG bits, ULONG rate,
                                            ULONG framesPerUrb, PULONG channelsChosen,
                                            PULONG bitsChosen, PULONG urbBytesNominal,
                                            PLONG framesBelow, PLONG framesAbove,
                                            PULONG maxBytesPerUrb) {
    // The implicit-feedback form: SelectFormat also fills the nominal URB bytes and the frame
    // slack below and above them.
    SelectOutputs out = {channelsChosen, bitsChosen,  urbBytesNominal,
                         framesBelow,    framesAbove, maxBytesPerUrb};
    SelectionLock lock(&selectionMutex);
    return SelectFormat(this, isInput, channels, bits, rate, framesPerUrb, TRUE, out);
}

namespace {

// The clock of a class 2.0 stream's terminal set to rate. A clock the other
// direction streams on is never retuned under it: that stream would go on at
// its old rate while the device runs at the new one.
NTSTATUS SetStreamClock(CUSBAudioCL* model, StreamingInterface* si, BOOLEAN isInput, ULONG rate,
                        BOOLEAN implicit) {
    CUSBAudioClock* clock = model->TerminalClock(si);
    StreamingInterface* other = isInput ? model->render : model->capture;
    // Refused only when all of these hold: the form is not implicit, the other interface is a
    // distinct one with a nonzero setting and rate, that rate differs, and both terminals resolve
    // to the same clock. For example, with render running at 48000 on clock X, capture asking for
    // 44100 on X gets STATUS_DEVICE_BUSY, while asking for 48000 goes on to SetRate.
    if (clock && !implicit && other && other != si && other->currentAlt != 0 &&
        other->currentRate != 0 && other->currentRate != rate &&
        model->TerminalClock(other) == clock) {
        TraceEvents(TRACE_LEVEL_ERROR, "clock %ld runs the other direction at %u Hz, %u Hz refused",
                    (long)clock->GetId(), other->currentRate, rate);
        return STATUS_DEVICE_BUSY;
    }
    NTSTATUS status = clock ? clock->SetRate(rate) : STATUS_NOT_SUPPORTED;
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, "clock refused %u Hz, 0x%08x", rate, (ULONG)status);
    return status;
}

// Class 1.0: a setting offering more than one rate is set to rate through its
// endpoint, or, for capture without the control, asked whether it runs at it.
NTSTATUS SetEndpointRate(CUSBAudioCL* model, const AltSetting& setting, BOOLEAN isInput,
                         ULONG rate) {
    FormatTypeI f;
    // Continues only for a usable setting that offers something other than exactly one discrete
    // rate; continuous settings (rateCount 0) go on.
    if (CheckFormatTypeI(FALSE, setting, &f) != FormatUsable || f.rateCount == 1)
        return STATUS_SUCCESS;
    const UacEndpointGeneral* general = UacAs<UacEndpointGeneral>(setting.dataEndpointGeneral);
    // dataEndpoint is set here: SelectFormat calls this only for a nonzero format, and for one
    // FindAlternate returns only settings that have a data endpoint.
    UCHAR address = setting.dataEndpoint->bEndpointAddress;
    // With the sampling-frequency control, the rate is written; a refusal is traced but still
    // returns success.
    if (general && (general->bmAttributes & UAC1_EP_SAMPLING_FREQ_CONTROL)) {
        NTSTATUS set = model->SetEndpointSamplingRate(address, rate);
        if (!NT_SUCCESS(set)) {
            TraceEvents(TRACE_LEVEL_WARNING, "endpoint 0x%02x kept its rate, 0x%08x", address,
                        (ULONG)set);
        }
    } else if (isInput) {
        ULONG current = 0;
        // Capture without the control can only be asked, and a failed read or a different rate
        // refuses the format. Render without the control is left as it is.
        NTSTATUS get = model->GetEndpointSamplingRate(address, &current);
        if (!NT_SUCCESS(get) || current != rate) {
            TraceEvents(TRACE_LEVEL_ERROR, "capture runs at %u Hz, not %u (0x%08x)", current, rate,
                        (ULONG)get);
            return STATUS_NOT_SUPPORTED;
        }
    }
    return STATUS_SUCCESS;
}

// Packet geometry of a data endpoint for a format.
struct PacketGeometry {
    // Number of (micro)frames one packet spans; always 1 at full speed.
    ULONG slots;
    ULONG bytesPerFrame;
    ULONG bytesPerPacket;
    ULONG maxPacketBytes;
    // TRUE when each packet holds a whole number of frames, so every packet has its nominal size.
    BOOLEAN ratesEven;
    ULONGLONG nominal, minimum, maximum; // per packet; minimum and maximum for implicit
};

PacketGeometry ComputeGeometry(const USB_ENDPOINT_DESCRIPTOR* ep, BOOLEAN highSpeed, ULONG channels,
                               ULONG bits, ULONG rate, BOOLEAN implicit) {
    PacketGeometry g;
    RtlZeroMemory(&g, sizeof(g));
    // An interval beyond the largest USB allows is taken as that largest. At
    // full speed Windows polls an isochronous pipe every frame whatever its
    // bInterval: every packet of a URB is one frame, so one slot.
    ULONG interval = ep->bInterval > 16 ? 16 : ep->bInterval;
    // At high speed, bInterval 1 gives 1 slot and 4 gives 2^3 = 8 slots, one packet per
    // millisecond.
    g.slots = !highSpeed || interval <= 1 ? 1 : 1u << (interval - 1);
    ULONG base = highSpeed ? 8000 : 1000;
    // bits is the container size here: 2 channels of 32-bit containers make 8 bytes per frame.
    g.bytesPerFrame = channels * bits / 8;
    ULONGLONG n = (ULONGLONG)g.slots * rate;
    // Whole frames per packet, rounded down. For example, at high speed with one slot, 44100 Hz
    // and 2 channels of 16 bits: 44100 / 8000 = 5, so 20 bytes, and the remainder 4100 makes
    // ratesEven FALSE; 48000 Hz gives exactly 24 bytes.
    g.nominal = (n / base) * g.bytesPerFrame;
    g.bytesPerPacket = (ULONG)g.nominal;
    g.ratesEven = (n % base) == 0;
    USHORT wMaxPacketSize = ep->wMaxPacketSize;
    if (highSpeed) {
        // At high speed this is the most bytes per millisecond. It is 8 / slots packets (1 from 8
        // slots up), times one more than bits 12..11 of wMaxPacketSize, times the size in bits
        // 10..0. For example, 0x0400 with one slot gives 8 * 1 * 1024 = 8192.
        ULONG perFrame = g.slots <= 7 ? 8 / g.slots : 1;
        g.maxPacketBytes = perFrame * (((wMaxPacketSize >> 11) & 3) + 1) * (wMaxPacketSize & 0x7FF);
    } else {
        // At full speed there is one packet per frame, with its size in bits 10..0.
        g.maxPacketBytes = wMaxPacketSize & 0x7FF;
    }
    if (implicit) {
        // Implicit feedback lets a packet carry one frame more than nominal, or one fewer only
        // when the rate divides evenly. For the example above, 44100 Hz gives 20 minimum, 20
        // nominal and 24 maximum; 48000 Hz gives 20, 24 and 28.
        g.maximum = g.nominal + g.bytesPerFrame;
        g.minimum = (n % base) ? g.nominal : g.nominal - g.bytesPerFrame;
        // nominal differs from minimum exactly when the rate divides evenly and bytesPerFrame is
        // nonzero, so ratesEven keeps its meaning.
        g.ratesEven = g.nominal != g.minimum;
    }
    return g;
}

// The implicit-feedback form's URB figures: nominal bytes and how many frames
// a URB may run below and above them.
void PutImplicitOutputs(const PacketGeometry& g, BOOLEAN nonZero, BOOLEAN highSpeed, ULONG rate,
                        ULONG framesPerUrb, const SelectOutputs& out) {
    LONGLONG urbNominal = 0, below = 0, above = 0;
    // All three figures stay zero when stopping or when the frame size is zero, which also avoids
    // dividing by zero.
    if (nonZero && g.bytesPerFrame) {
        // Packets per URB: one per frame at full speed, eight per frame at high speed.
        ULONGLONG packets = (ULONGLONG)framesPerUrb * (highSpeed ? 8 : 1);
        ULONGLONG urbMax = g.maximum * packets;
        urbNominal =
            (LONGLONG)(g.bytesPerFrame * (((ULONGLONG)g.slots * rate * framesPerUrb) / 1000));
        // Worked at full speed with 44100 Hz, 2 channels of 16 bits and 10 frames per URB. Per
        // packet this gives 176 nominal, 176 minimum and 180 maximum bytes. urbNominal is 4 * 441
        // = 1764, with a minimum URB of 1760 and a maximum of 1800, so below is -(4 / 4) = -1 and
        // above is 36 / 4 = 9 frames.
        below = -((urbNominal - (LONGLONG)(g.minimum * packets)) / (LONGLONG)g.bytesPerFrame);
        above = ((LONGLONG)urbMax - urbNominal) / (LONGLONG)g.bytesPerFrame;
    }
    // Written even when zero, so the caller never keeps figures from an earlier format.
    Put(out.urbBytesNominal, (ULONG)urbNominal);
    Put(out.framesBelow, (LONG)below);
    Put(out.framesAbove, (LONG)above);
}

} // namespace

static NTSTATUS SelectFormat(CUSBAudioCL* model, BOOLEAN isInput, ULONG channels, ULONG bits,
                             ULONG rate, ULONG framesPerUrb, BOOLEAN implicit,
                             const SelectOutputs& out) {
    // Both public overloads hold the selection mutex for this whole sequence.
    StreamingInterface* si = isInput ? model->capture : model->render;
    if (!si) {
        return STATUS_INVALID_PARAMETER;
    }
    // Any zero among channels, bits and rate means stopping: FindAlternate gives setting 0, and no
    // rate is set anywhere.
    BOOLEAN nonZero = channels && bits && rate;
    BOOLEAN highSpeed = model->IsHighSpeed();

    const PacketSizeRow* row = NULL;
    if (!isInput) {
        // A bound render feedback pipe has its value reset to 0 and committed before the setting
        // changes; a nominal value is set pending again further down.
        if (si->feedbackPipe) {
            si->feedbackValue.SetPending(0);
            si->feedbackValue.Commit();
        }
        // Checked before anything is selected, so a rate without a pattern leaves the device and
        // the current setting as they were.
        if (nonZero && !implicit) {
            row = FindPacketSizeRow(rate);
            if (!row) {
                TraceEvents(TRACE_LEVEL_WARNING, "no packet pattern for %u Hz", rate);
                return STATUS_NOT_SUPPORTED;
            }
        }
    }

    ULONG alt = 0, channelsOut = 0, bitsOut = 0;
    NTSTATUS status = model->FindAlternate(si, channels, bits, rate, &alt, &channelsOut, &bitsOut);
    // Class 2.0 sets the clock before the setting is switched. A refusal, including
    // STATUS_DEVICE_BUSY from a shared clock, leaves the setting unchanged.
    if (NT_SUCCESS(status) && model->IsUac2() && nonZero)
        status = SetStreamClock(model, si, isInput, rate, implicit);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // currentAlt is recorded only after the device accepted the switch; BindPipes reads it to pick
    // the pipes of the new setting.
    status = model->SelectAlternate(si->interfaceNumber, (UCHAR)alt);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "interface %u setting %u: 0x%08x", si->interfaceNumber, alt,
                    (ULONG)status);
        return status;
    }
    si->currentAlt = alt;
    status = model->BindPipes();
    if (!NT_SUCCESS(status)) {
        return status;
    }

    const AltSetting& setting = si->alts[alt];
    // Class 1.0 sets the rate on the endpoint after the switch. A refusal returns with the new
    // setting already selected and its pipes bound.
    if (!model->IsUac2() && nonZero) {
        NTSTATUS rateStatus = SetEndpointRate(model, setting, isInput, rate);
        if (!NT_SUCCESS(rateStatus))
            return rateStatus;
    }

    // When stopping, the sizes stay zero with one slot.
    PacketGeometry g;
    RtlZeroMemory(&g, sizeof(g));
    g.slots = 1;
    if (nonZero && setting.dataEndpoint) {
        g = ComputeGeometry(setting.dataEndpoint, highSpeed, channelsOut, bitsOut, rate, implicit);
    }

    si->bytesPerFrame = g.bytesPerFrame;
    si->bytesPerPacket = g.bytesPerPacket;
    si->ratesEven = g.ratesEven;
    // The implicit form leaves currentRate, the packet pattern and the feedback value untouched;
    // only the byte figures above change.
    if (!implicit) {
        si->currentRate = nonZero ? rate : 0;
        if (!isInput) {
            // Stopping keeps the previous row, while patternIndex always restarts at the first
            // entry of the pattern.
            if (row) {
                model->packetTable = row;
            }
            model->patternIndex = 0;
            model->slotsPerPacket = g.slots;
        }
        // The engine's own nominal value, the one feedback reads are checked against.
        if (si->feedbackPipe) {
            si->feedbackValue.SetPending(model->NominalFeedback(isInput));
        }
    }

    Put(out.channelsChosen, channelsOut);
    Put(out.bitsChosen, bitsOut);
    // The most bytes a URB can carry: the per-frame maximum times framesPerUrb, for example 8192 *
    // 10 = 81920 at high speed, and 0 when stopping.
    Put(out.maxBytesPerUrb, nonZero ? g.maxPacketBytes * framesPerUrb : 0);
    if (implicit) {
        PutImplicitOutputs(g, nonZero, highSpeed, rate, framesPerUrb, out);
    }
    TraceEvents(TRACE_LEVEL_FLOW,
                "interface %u setting %u, %u ch %u bits %u Hz, %u bytes per packet",
                si->interfaceNumber, alt, channelsOut, bitsOut, rate, g.bytesPerPacket);
    // status is success here, because every failure returned above.
    return status;
}

// ---- pipes -------------------------------------------------------------------

// The pipe of an endpoint with its interval adjusted; null (and *result set) when
// the endpoint has no pipe.
static PUSBD_PIPE_INFORMATION BindPipe(CUSBAudioCL* model, const USB_ENDPOINT_DESCRIPTOR* endpoint,
                                       NTSTATUS* result) {
    // An absent endpoint, such as a setting without feedback, is not an error: null is returned
    // and result is left untouched.
    if (!endpoint) {
        return NULL;
    }
    PUSBD_PIPE_INFORMATION pipe = model->FindPipe(endpoint->bEndpointAddress);
    if (pipe) {
        // A found pipe has its interval clamped before it is stored.
        model->AdjustPipeInterval(pipe);
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, "no pipe for endpoint 0x%02x", endpoint->bEndpointAddress);
        *result = STATUS_NOT_SUPPORTED;
    }
    return pipe;
}

NTSTATUS CUSBAudioCL::BindPipes() {
    NTSTATUS result = STATUS_SUCCESS;
    // Every streaming interface is rebound, not only the one whose setting changed. A failure is
    // recorded and the walk goes on, so the last failure is the one returned.
    for (StreamingInterface* si = streamingInterfaces; si; si = si->next) {
        // A currentAlt outside the array, or no array at all, clears both pipes.
        const AltSetting* setting =
            si->alts && si->currentAlt < si->altCount ? &si->alts[si->currentAlt] : NULL;
        // The other direction may be streaming: a field is written only when its
        // pipe really changes, so a pipe that stays bound is never touched while its
        // transfers read it.
        PUSBD_PIPE_INFORMATION data =
            setting ? BindPipe(this, setting->dataEndpoint, &result) : NULL;
        PUSBD_PIPE_INFORMATION feedback =
            setting ? BindPipe(this, setting->feedbackEndpoint, &result) : NULL;
        if (si->dataPipe != data)
            si->dataPipe = data;
        if (si->feedbackPipe != feedback)
            si->feedbackPipe = feedback;
    }
    return result;
}

VOID CUSBAudioCL::AdjustPipeInterval(PUSBD_PIPE_INFORMATION pipe) {
    // Only isochronous pipes are changed.
    if (!pipe || pipe->PipeType != UsbdPipeTypeIsochronous) {
        return;
    }
    // High speed keeps the interval within 1..4, so 0 becomes 1 and 6 becomes 4. Full speed always
    // polls every frame, which matches the single slot ComputeGeometry assumes.
    if (isHighSpeed) {
        if (pipe->Interval == 0) {
            pipe->Interval = 1;
        } else if (pipe->Interval > 4) {
            pipe->Interval = 4;
        }
    } else if (pipe->Interval != 1) {
        pipe->Interval = 1;
    }
}

BOOLEAN CUSBAudioCL::HasImplicitSource() {
    // Implicit feedback is judged from capture setting 1 alone: its data endpoint's usage bits
    // must be 2. Without a capture interface or that setting, the answer is FALSE.
    if (!capture || capture->altCount < 2 || !capture->alts) {
        return FALSE;
    }
    const USB_ENDPOINT_DESCRIPTOR* ep = capture->alts[1].dataEndpoint;
    return ep && EndpointUsage(ep) == USAGE_IMPLICIT_FEEDBACK_DATA;
}
