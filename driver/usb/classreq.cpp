// Class-specific control requests: clock sources and selectors, sampling
// rates, feature-unit volume and mute, the class 1.0 endpoint sampling
// frequency and the vendor value sent to every streaming interface.
#include "usbaudiocl.h"
#include "streaming.h"

#define REQUEST_GET_INTERFACE 0xA1 // class, device to host, interface
// The other request types differ from 0xA1 only in their bits: bit 7 clear is host to device,
// recipient 2 is an endpoint, and type bits 6:5 set to 2 make 0x41 a vendor request to an
// interface.
#define REQUEST_SET_INTERFACE 0x21
#define REQUEST_GET_ENDPOINT 0xA2
#define REQUEST_SET_ENDPOINT 0x22
#define REQUEST_VENDOR_INTERFACE 0x41

#define CS_SAM_FREQ_CONTROL 0x01
#define CS_CLOCK_VALID_CONTROL 0x02
#define CX_CLOCK_SELECTOR_CONTROL 0x01
#define EP_SAMPLING_FREQ_CONTROL 0x01

// wLength is 16 bits: a RANGE block cannot hold more triplets than this.
#define MAX_RATE_SUBRANGES ((0xFFFF - 2) / 12)

// Takes the 16 bits as two's complement, so a raw 0x8000 becomes -32768 and 0xFF00 becomes -256,
// as volume values need.
static SHORT ReadLe16s(const UCHAR* p) {
    return (SHORT)(USHORT)ReadLe16(p);
}

NTSTATUS CUSBAudioCL::EntityRequest(UCHAR bmRequestType, UCHAR bRequest, UCHAR controlSelector,
                                    UCHAR channel, UCHAR entityId, USHORT length, PVOID buffer) {
    // wValue carries the control selector high and the channel low; wIndex carries the entity ID
    // high and the audio control interface number low. For example, selector 1, channel 0, entity
    // 10 and interface 0 give wValue 0x0100 and wIndex 0x0A00.
    USHORT wValue = (USHORT)((controlSelector << 8) | channel);
    USHORT wIndex = (USHORT)((entityId << 8) | AcInterfaceNumber());
    NTSTATUS status = ControlRequest(bmRequestType, bRequest, wValue, wIndex, length, buffer);
    // Every request is traced with its status, whether it succeeded or failed.
    TraceEvents(TRACE_LEVEL_CONTROL, "%02x %02x wValue %04x wIndex %04x len %u: 0x%08x",
                bmRequestType, bRequest, wValue, wIndex, length, (unsigned)status);
    return status;
}

// ---- clock source ------------------------------------------------------------

NTSTATUS CUSBAudioCL::ReadRateRangeBlock(UCHAR clockId, PUCHAR* block, ULONG* subRanges) {
    *block = NULL;
    *subRanges = 0;
    UCHAR head[16];
    RtlZeroMemory(head, sizeof(head));
    // The first read only needs the 2-byte wNumSubRanges, and 16 bytes hold it plus one 12-byte
    // triplet; the full block size is known only after this.
    NTSTATUS status = EntityRequest(REQUEST_GET_INTERFACE, UAC_REQUEST_RANGE, CS_SAM_FREQ_CONTROL,
                                    0, clockId, sizeof(head), head);
    if (!NT_SUCCESS(status))
        return status;
    ULONG n = ReadLe16(head);
    // The bound keeps 2 + 12 * n within the USHORT wLength of the second read: 5461 subranges take
    // 65534 bytes.
    if (n > MAX_RATE_SUBRANGES) {
        TraceEvents(TRACE_LEVEL_ERROR, "clock %u: %lu subranges do not fit", clockId,
                    (unsigned long)n);
        return STATUS_DEVICE_DATA_ERROR;
    }
    // For example, n = 3 gives a 2-byte count plus three MIN, MAX and RES triplets of 4 bytes
    // each, which is 38 bytes.
    ULONG size = 2 + 12 * n;
    PUCHAR buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, size, USBCL_POOL_TAG);
    if (!buffer)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Zeroed so that a short reply leaves empty (skipped) subranges, never stale bytes.
    RtlZeroMemory(buffer, size);
    status = EntityRequest(REQUEST_GET_INTERFACE, UAC_REQUEST_RANGE, CS_SAM_FREQ_CONTROL, 0,
                           clockId, (USHORT)size, buffer);
    if (!NT_SUCCESS(status)) {
        ExFreePool(buffer);
        return status;
    }
    ULONG again = ReadLe16(buffer);
    // If the count changes between the two reads, the triplet offsets derived from n would not
    // describe this buffer, so the block is refused and freed.
    if (again != n) {
        TraceEvents(TRACE_LEVEL_ERROR, "clock %u: wNumSubRanges %lu then %lu", clockId,
                    (unsigned long)n, (unsigned long)again);
        ExFreePool(buffer);
        return STATUS_DEVICE_DATA_ERROR;
    }
    *block = buffer;
    *subRanges = n;
    // On success the caller owns *block and frees it with ExFreePool. On every failure *block
    // stays NULL and nothing is left allocated.
    return STATUS_SUCCESS;
}

// A subrange offers rates only when it is ordered and, when it spans more than
// one rate, has a step to count them by.
static BOOLEAN SubrangeUsable(ULONG minRate, ULONG maxRate, ULONG resolution) {
    // For example, [48000, 44100, x] is inverted and [0, 0, 0], which is what a zeroed short reply
    // leaves, has maxRate 0, so both are refused. [44100, 48000, 0] has no step and is refused,
    // while [48000, 48000, 0] is a single rate and is accepted.
    if (maxRate < minRate || maxRate == 0)
        return FALSE;
    return minRate == maxRate || resolution != 0;
}

NTSTATUS CUSBAudioClockSource::GetCurrentRate(PULONG rate) {
    if (!rate)
        return STATUS_INVALID_PARAMETER;
    UCHAR value[4] = {0, 0, 0, 0};
    NTSTATUS status = owner->EntityRequest(REQUEST_GET_INTERFACE, UAC_REQUEST_CUR,
                                           CS_SAM_FREQ_CONTROL, 0, (UCHAR)GetId(), 4, value);
    if (NT_SUCCESS(status))
        *rate = ReadLe32(value);
    return status;
}

NTSTATUS CUSBAudioClockSource::GetRateRange(PULONG minRate, PULONG maxRate, ULONG lowLimit,
                                            ULONG highLimit) {
    if (!minRate || !maxRate)
        return STATUS_INVALID_PARAMETER;
    PUCHAR block;
    ULONG n;
    NTSTATUS status = owner->ReadRateRangeBlock((UCHAR)GetId(), &block, &n);
    if (!NT_SUCCESS(status))
        return status;
    // Zero means that no usable subrange has been seen yet.
    ULONG low = 0, high = 0;
    for (ULONG i = 0; i < n; ++i) {
        const UCHAR* t = block + 2 + 12 * i;
        ULONG dMin = ReadLe32(t), dMax = ReadLe32(t + 4), dRes = ReadLe32(t + 8);
        if (!SubrangeUsable(dMin, dMax, dRes)) {
            TraceEvents(TRACE_LEVEL_WARNING, "clock %ld subrange %lu [%lu, %lu, %lu] skipped",
                        (long)GetId(), (unsigned long)i, (unsigned long)dMin, (unsigned long)dMax,
                        (unsigned long)dRes);
            continue;
        }
        // The first usable subrange is taken whole, and the limits only decide whether later
        // subranges replace it. With limits 32000 and 96000, [44100..48000] followed by
        // [8000..192000] keeps 44100..48000, because 8000 falls below lowLimit and 192000 falls
        // above highLimit.
        if (low == 0 || (dMin < low && dMin >= lowLimit))
            low = dMin;
        if (high == 0 || (dMax > high && dMax <= highLimit))
            high = dMax;
    }
    ExFreePool(block);
    *minRate = low;
    *maxRate = high;
    // If no subrange is usable, this still succeeds, with both rates 0. Callers such as the
    // selector's GetRateRange treat 0 as no contribution.
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioClockSource::IsRateSupported(ULONG rate) {
    PUCHAR block;
    ULONG n;
    NTSTATUS status = owner->ReadRateRangeBlock((UCHAR)GetId(), &block, &n);
    if (!NT_SUCCESS(status))
        return status;
    status = STATUS_NOT_SUPPORTED;
    for (ULONG i = 0; i < n; ++i) {
        const UCHAR* t = block + 2 + 12 * i;
        ULONG dMin = ReadLe32(t), dMax = ReadLe32(t + 4), dRes = ReadLe32(t + 8);
        // The rate must lie on the step grid counted from dMin. With [44100, 48000, 3900], 48000 -
        // 44100 = 3900 matches, while 46000 leaves 1900 and does not.
        if (dMin <= rate && rate <= dMax &&
            (dMin == dMax || (dRes != 0 && (rate - dMin) % dRes == 0))) {
            status = STATUS_SUCCESS;
            break;
        }
    }
    ExFreePool(block);
    return status;
}

NTSTATUS CUSBAudioClockSource::SetRate(ULONG rate) {
    // bmControls bits 1:0 describe the sampling-frequency control; only 11b lets the
    // host write it. A fixed clock stalls SET_CUR, so it is asked what it runs at
    // instead, and the rate is accepted when it is that one.
    if ((Byte(5) & 0x03) != 0x03) {
        ULONG current = 0;
        NTSTATUS status = GetCurrentRate(&current);
        if (!NT_SUCCESS(status))
            return status;
        if (current != rate) {
            TraceEvents(TRACE_LEVEL_ERROR, "clock %ld is fixed at %lu Hz, %lu Hz asked",
                        (long)GetId(), (unsigned long)current, (unsigned long)rate);
            return STATUS_NOT_SUPPORTED;
        }
        return STATUS_SUCCESS;
    }
    UCHAR value[4];
    // The 4-byte CUR value is little-endian, so 48000 (0xBB80) goes out as 80 BB 00 00.
    WriteLe32(value, rate);
    return owner->EntityRequest(REQUEST_SET_INTERFACE, UAC_REQUEST_CUR, CS_SAM_FREQ_CONTROL, 0,
                                (UCHAR)GetId(), 4, value);
}

BOOLEAN CUSBAudioClockSource::IsValid() {
    // bmControls bits 3:2 describe the validity control; bit 2 = readable.
    if (!(Byte(5) & 0x04))
        return TRUE;
    UCHAR valid = 0;
    NTSTATUS status = owner->EntityRequest(REQUEST_GET_INTERFACE, UAC_REQUEST_CUR,
                                           CS_CLOCK_VALID_CONTROL, 0, (UCHAR)GetId(), 1, &valid);
    if (!NT_SUCCESS(status)) {
        // A clock that cannot confirm it is valid is not taken as valid.
        TraceEvents(TRACE_LEVEL_WARNING, "clock %ld: request failed 0x%08x", (long)GetId(),
                    (unsigned)status);
        return FALSE;
    }
    // Any nonzero byte counts as valid.
    return valid != 0;
}

// ---- clock selector ------------------------------------------------------------

NTSTATUS CUSBAudioClockSelector::SelectedPin(PULONG pin) {
    // Input pins are numbered from 1. A selector with one input is not asked, because only pin 1
    // can be selected.
    ULONG pins = InputPins();
    if (pins == 0)
        return STATUS_UNSUCCESSFUL;
    if (pins == 1) {
        *pin = 1;
        return STATUS_SUCCESS;
    }
    UCHAR value = 0;
    NTSTATUS status = owner->EntityRequest(REQUEST_GET_INTERFACE, UAC_REQUEST_CUR,
                                           CX_CLOCK_SELECTOR_CONTROL, 0, (UCHAR)GetId(), 1, &value);
    if (!NT_SUCCESS(status))
        return status;
    // The selector's CUR byte must name an existing pin. Zero or a number past InputPins is
    // refused rather than passed to PinClock.
    if (value == 0 || value > pins) {
        TraceEvents(TRACE_LEVEL_ERROR, "selector %ld reports pin %u of %lu", (long)GetId(), value,
                    (unsigned long)pins);
        return STATUS_DEVICE_DATA_ERROR;
    }
    *pin = value;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioClockSelector::GetCurrentRate(PULONG rate) {
    ULONG pin;
    NTSTATUS status = SelectedPin(&pin);
    if (!NT_SUCCESS(status))
        return status;
    // The rate comes from whichever clock the selected pin leads to, and a pin with no clock gives
    // STATUS_NOT_SUPPORTED.
    CUSBAudioClock* clock = PinClock(pin);
    if (!clock)
        return STATUS_NOT_SUPPORTED;
    return clock->GetCurrentRate(rate);
}

NTSTATUS CUSBAudioClockSelector::GetRateRange(PULONG minRate, PULONG maxRate, ULONG lowLimit,
                                              ULONG highLimit) {
    if (!minRate || !maxRate)
        return STATUS_INVALID_PARAMETER;
    // The result is the union of the pins' ranges: the lowest minimum and the highest maximum over
    // the pins that answered. The status returned is that of the last pin asked. A missing clock
    // stops the loop with STATUS_NOT_SUPPORTED but keeps what was gathered, and a selector with no
    // pins returns STATUS_NOT_SUPPORTED with 0..0.
    ULONG low = 0, high = 0;
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    for (ULONG pin = 1; pin <= InputPins(); ++pin) {
        CUSBAudioClock* clock = PinClock(pin);
        if (!clock) {
            status = STATUS_NOT_SUPPORTED;
            break;
        }
        ULONG pinLow = 0, pinHigh = 0;
        status = clock->GetRateRange(&pinLow, &pinHigh, lowLimit, highLimit);
        // A pin that could not tell its range contributes nothing.
        if (!NT_SUCCESS(status))
            continue;
        // A pin that reported 0, because it had no usable subrange, leaves the totals unchanged.
        if (pinLow && (low == 0 || pinLow < low))
            low = pinLow;
        if (pinHigh && (high == 0 || pinHigh > high))
            high = pinHigh;
    }
    *minRate = low;
    *maxRate = high;
    return status;
}

NTSTATUS CUSBAudioClockSelector::IsRateSupported(ULONG rate) {
    // The first pin whose clock supports the rate decides the result. Otherwise the last pin's
    // status is returned, or STATUS_NOT_SUPPORTED when there are no pins.
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    for (ULONG pin = 1; pin <= InputPins(); ++pin) {
        CUSBAudioClock* clock = PinClock(pin);
        if (!clock)
            return STATUS_NOT_SUPPORTED;
        status = clock->IsRateSupported(rate);
        if (NT_SUCCESS(status))
            return STATUS_SUCCESS;
    }
    return status;
}

NTSTATUS CUSBAudioClockSelector::SetRate(ULONG rate) {
    // Pins are tried in order. For each pin whose clock supports the rate, the clock is set first,
    // and only then is the selector switched to that pin. A clock whose rate was set may stay at
    // that rate even when its selector switch fails and a later pin is tried.
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    for (ULONG pin = 1; pin <= InputPins(); ++pin) {
        CUSBAudioClock* clock = PinClock(pin);
        if (!clock)
            return STATUS_NOT_SUPPORTED;
        status = clock->IsRateSupported(rate);
        if (!NT_SUCCESS(status))
            continue;
        status = clock->SetRate(rate);
        if (!NT_SUCCESS(status))
            continue;
        // The selector CUR is one byte holding the 1-based pin number, the same encoding
        // SelectedPin reads.
        UCHAR value = (UCHAR)pin;
        status = owner->EntityRequest(REQUEST_SET_INTERFACE, UAC_REQUEST_CUR,
                                      CX_CLOCK_SELECTOR_CONTROL, 0, (UCHAR)GetId(), 1, &value);
        if (NT_SUCCESS(status))
            return STATUS_SUCCESS;
    }
    return status;
}

BOOLEAN CUSBAudioClockSelector::IsValid() {
    ULONG pin;
    if (!NT_SUCCESS(SelectedPin(&pin)))
        return FALSE;
    CUSBAudioClock* clock = PinClock(pin);
    return clock ? clock->IsValid() : FALSE;
}

BOOLEAN CUSBAudioCL::IsClockStable(BOOLEAN isInput) {
    // Class 1.0 devices have no clock entities, so they are always reported stable.
    if (!isUac2)
        return TRUE;
    CUSBAudioClock* clock = GetStreamClock(isInput);
    if (!clock) {
        TraceEvents(TRACE_LEVEL_WARNING, "no %s clock", isInput ? "capture" : "render");
        return FALSE;
    }
    return clock->IsValid();
}

// ---- feature units ----------------------------------------------------------------

static BOOLEAN IsFeatureUnit(CUSBAudioEntity* unit) {
    // A descriptor is required because ChannelCount and HasControl read its bytes directly.
    return unit && unit->descriptor && unit->GetSubtype() == AC_FEATURE_UNIT;
}

ULONG CUSBAudioCL::ChannelCount(CUSBAudioEntity* unit) {
    if (!IsFeatureUnit(unit))
        return 0;
    // In class 2.0, a feature unit has 6 fixed bytes plus a 4-byte control bitmap for each
    // channel, counting master channel 0, so a length of 14 gives 2 channels. In class 1.0, there
    // are 7 fixed bytes and bControlSize (byte 5) bytes per channel, so a length of 13 with size 2
    // gives 3 channels.
    ULONG length = unit->GetLength();
    if (isUac2)
        return length < 6 ? 0 : (length - 6) / 4;
    ULONG controlSize = unit->Byte(5);
    if (controlSize == 0 || length < 7)
        return 0;
    return (length - 7) / controlSize;
}

BOOLEAN CUSBAudioCL::HasControl(CUSBAudioEntity* unit, ULONG channel, ULONG control, BOOLEAN get) {
    if (channel >= ChannelCount(unit))
        return FALSE;
    // In class 2.0 each control has two bits: bit 0 means readable and bit 1 means writable. The
    // control index is the selector minus 1, so volume (index 1) sits in bits 3:2. A bitmap of
    // 0x0F reads bits 3, meaning readable and writable.
    if (isUac2) {
        if (control >= 16)
            return FALSE;
        const UCHAR* controls = unit->descriptor + 5 + 4 * channel;
        ULONG bits = (ReadLe32(controls) >> (2 * control)) & 3;
        return get ? (bits & 1) != 0 : (bits & 2) != 0;
    }
    // In class 1.0 each control has one presence bit, with no read or write split, so get is
    // ignored. At most 4 bitmap bytes are assembled, which limits the index to 31. For example,
    // size 1 with bitmap 0x03 marks controls 0 and 1.
    ULONG controlSize = unit->Byte(5);
    ULONG bytes = controlSize < 4 ? controlSize : 4;
    if (control >= 8 * bytes)
        return FALSE;
    const UCHAR* controls = unit->descriptor + 6 + channel * controlSize;
    ULONG value = 0;
    for (ULONG i = 0; i < bytes; ++i)
        value |= (ULONG)controls[i] << (8 * i);
    return (value >> control) & 1;
}

BOOLEAN CUSBAudioCL::HasControlOnAnyChannel(CUSBAudioEntity* unit, ULONG control) {
    ULONG channels = ChannelCount(unit);
    // The cap keeps ch within the UCHAR channel numbers that FeatureRequest takes. Only readable
    // controls are counted.
    if (channels > 255)
        channels = 255;
    for (ULONG ch = 0; ch < channels; ++ch)
        if (HasControl(unit, ch, control, TRUE))
            return TRUE;
    return FALSE;
}

NTSTATUS CUSBAudioCL::FeatureRequest(CUSBAudioEntity* unit, UCHAR channel, ULONG control,
                                     BOOLEAN get, UCHAR request, PVOID buffer, USHORT length) {
    if (!IsFeatureUnit(unit) || !buffer)
        return STATUS_INVALID_PARAMETER;
    BOOLEAN valid;
    // Only these shapes are sent: mute CUR with 1 byte; class 2.0 volume CUR with 2 bytes or RANGE
    // with 8 bytes (a count plus one MIN, MAX and RES triplet); and class 1.0 volume with any
    // request from CUR through RES, at 2 bytes.
    if (control == FU_CONTROL_MUTE)
        valid = request == UAC_REQUEST_CUR && length == 1;
    else if (control == FU_CONTROL_VOLUME && isUac2)
        valid = (request == UAC_REQUEST_CUR && length == 2) ||
                (request == UAC_REQUEST_RANGE && length == 8);
    else if (control == FU_CONTROL_VOLUME)
        valid = request >= UAC_REQUEST_CUR && request <= UAC1_REQUEST_RES && length == 2;
    else
        valid = FALSE;
    if (!valid) {
        TraceEvents(TRACE_LEVEL_ERROR, "control %lu request %u length %u refused",
                    (unsigned long)control, request, length);
        return STATUS_NOT_SUPPORTED;
    }
    if (!HasControl(unit, channel, control, get)) {
        TraceEvents(TRACE_LEVEL_ERROR, "Feature(%ld) channel %u has no %s control %lu",
                    (long)unit->GetId(), channel, get ? "readable" : "writable",
                    (unsigned long)control);
        return STATUS_NOT_SUPPORTED;
    }
    // Class 1.0 puts the direction in bit 7 of bRequest, so a GET code is its SET code ORed with
    // 0x80. Class 2.0 uses one code for both directions and carries the direction only in
    // bmRequestType. The control selector on the wire is the control index plus 1.
    UCHAR bRequest = isUac2 ? request : (UCHAR)(request | (get ? 0x80 : 0));
    return EntityRequest(get ? REQUEST_GET_INTERFACE : REQUEST_SET_INTERFACE, bRequest,
                         (UCHAR)(control + 1), channel, (UCHAR)unit->GetId(), length, buffer);
}

NTSTATUS CUSBAudioCL::SetVolume(CUSBAudioEntity* unit, UCHAR channel, SHORT value) {
    if (!unit)
        return STATUS_INVALID_PARAMETER;
    UCHAR bytes[2];
    // The volume goes out as a signed 16-bit little-endian value. For example, -256 goes out as 00
    // FF.
    WriteLe16(bytes, (USHORT)value);
    return FeatureRequest(unit, channel, FU_CONTROL_VOLUME, FALSE, UAC_REQUEST_CUR, bytes, 2);
}

NTSTATUS CUSBAudioCL::GetVolume(CUSBAudioEntity* unit, UCHAR channel, PSHORT value) {
    if (!unit || !value)
        return STATUS_INVALID_PARAMETER;
    UCHAR bytes[2] = {0, 0};
    NTSTATUS status =
        FeatureRequest(unit, channel, FU_CONTROL_VOLUME, TRUE, UAC_REQUEST_CUR, bytes, 2);
    if (NT_SUCCESS(status))
        *value = ReadLe16s(bytes);
    return status;
}

NTSTATUS CUSBAudioCL::GetVolumeRange(CUSBAudioEntity* unit, UCHAR channel, PSHORT minimum,
                                     PSHORT maximum, PSHORT resolution) {
    if (!unit || !minimum || !maximum || !resolution)
        return STATUS_INVALID_PARAMETER;
    SHORT values[3];
    NTSTATUS status;
    if (isUac2) {
        // Only the first subrange is read. A count of zero means the device offered no range at
        // all.
        UCHAR block[8];
        RtlZeroMemory(block, sizeof(block));
        status = FeatureRequest(unit, channel, FU_CONTROL_VOLUME, TRUE, UAC_REQUEST_RANGE, block,
                                sizeof(block));
        if (!NT_SUCCESS(status))
            return status;
        if (ReadLe16(block) == 0) {
            TraceEvents(TRACE_LEVEL_ERROR, "Feature(%ld): no subrange", (long)unit->GetId());
            return STATUS_DEVICE_DATA_ERROR;
        }
        for (ULONG i = 0; i < 3; ++i)
            values[i] = ReadLe16s(block + 2 + 2 * i);
    } else {
        // Class 1.0 has no RANGE request, so the minimum, maximum and resolution are fetched one
        // at a time, and any failure aborts the whole read.
        static const UCHAR requests[3] = {UAC1_REQUEST_MIN, UAC1_REQUEST_MAX, UAC1_REQUEST_RES};
        for (ULONG i = 0; i < 3; ++i) {
            UCHAR bytes[2] = {0, 0};
            status = FeatureRequest(unit, channel, FU_CONTROL_VOLUME, TRUE, requests[i], bytes, 2);
            if (!NT_SUCCESS(status))
                return status;
            values[i] = ReadLe16s(bytes);
        }
    }
    // Callers step through the range by its resolution: an inverted range or
    // a zero step across a real range cannot be used.
    if (values[1] < values[0] || (values[1] > values[0] && values[2] <= 0)) {
        // For example, -12800..0 with step 0 ends here, whereas 0..0 with step 0 passes as a
        // single fixed level.
        TraceEvents(TRACE_LEVEL_ERROR, "Feature(%ld): range %d..%d step %d unusable",
                    (long)unit->GetId(), values[0], values[1], values[2]);
        return STATUS_DEVICE_DATA_ERROR;
    }
    *minimum = values[0];
    *maximum = values[1];
    *resolution = values[2];
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::SetMute(CUSBAudioEntity* unit, UCHAR channel, UCHAR value) {
    if (!unit)
        return STATUS_INVALID_PARAMETER;
    return FeatureRequest(unit, channel, FU_CONTROL_MUTE, FALSE, UAC_REQUEST_CUR, &value, 1);
}

NTSTATUS CUSBAudioCL::GetMute(CUSBAudioEntity* unit, UCHAR channel, PUCHAR value) {
    if (!unit || !value)
        return STATUS_INVALID_PARAMETER;
    UCHAR byte = 0;
    NTSTATUS status =
        FeatureRequest(unit, channel, FU_CONTROL_MUTE, TRUE, UAC_REQUEST_CUR, &byte, 1);
    if (NT_SUCCESS(status))
        *value = byte;
    return status;
}

// ---- vendor value ----------------------------------------------------------------------

NTSTATUS CUSBAudioCL::SendVendorValue(USHORT value) {
    // Each streaming interface gets a vendor request with no data, carrying the value in wValue
    // and the interface number in wIndex. The loop stops at the first failure: interfaces before
    // it have taken and recorded the new value, and those after it keep their old one.
    for (StreamingInterface* si = streamingInterfaces; si; si = si->next) {
        NTSTATUS status =
            ControlRequest(REQUEST_VENDOR_INTERFACE, 0x00, value, si->interfaceNumber, 0, NULL);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, "interface %u: 0x%08x", si->interfaceNumber,
                        (unsigned)status);
            return status;
        }
        si->vendorValue = value;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::ResendVendorValue() {
    for (StreamingInterface* si = streamingInterfaces; si; si = si->next) {
        // This replays the value each interface last recorded in vendorValue through
        // SendVendorValue, again stopping at the first failure.
        NTSTATUS status = ControlRequest(REQUEST_VENDOR_INTERFACE, 0x00, si->vendorValue,
                                         si->interfaceNumber, 0, NULL);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, "interface %u: 0x%08x", si->interfaceNumber,
                        (unsigned)status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// ---- class 1.0 endpoint sampling frequency -------------------------------------------------

NTSTATUS CUSBAudioCL::SetEndpointSamplingRate(UCHAR endpointAddress, ULONG rate) {
    UCHAR bytes[3];
    // The class 1.0 endpoint sampling frequency is 3 bytes, so 44100 (0x00AC44) goes out as 44 AC
    // 00. wValue carries selector 1 in its high byte, and wIndex is the endpoint address including
    // its direction bit.
    WriteLe24(bytes, rate);
    NTSTATUS status = ControlRequest(REQUEST_SET_ENDPOINT, UAC_REQUEST_CUR,
                                     EP_SAMPLING_FREQ_CONTROL << 8, endpointAddress, 3, bytes);
    TraceEvents(TRACE_LEVEL_CONTROL, "ep %02x %lu: 0x%08x", endpointAddress, (unsigned long)rate,
                (unsigned)status);
    return status;
}

NTSTATUS CUSBAudioCL::GetEndpointSamplingRate(UCHAR endpointAddress, PULONG rate) {
    if (!rate)
        return STATUS_INVALID_PARAMETER;
    UCHAR bytes[3] = {0, 0, 0};
    // The GET code is given directly here, rather than being derived from UAC_REQUEST_CUR with the
    // 0x80 bit the way FeatureRequest does.
    NTSTATUS status = ControlRequest(REQUEST_GET_ENDPOINT, UAC1_GET_CUR,
                                     EP_SAMPLING_FREQ_CONTROL << 8, endpointAddress, 3, bytes);
    TraceEvents(TRACE_LEVEL_CONTROL, "ep %02x: 0x%08x", endpointAddress, (unsigned)status);
    if (NT_SUCCESS(status))
        *rate = ReadLe24(bytes);
    return status;
}
