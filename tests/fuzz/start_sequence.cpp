/*
 * Drives a CUSBAudioCL through start, configure, filter building, feature-unit controls and format
 * selection against a simulated USB bus carrying the FuzzCase's device and fault rules. It reports
 * each stage's status and the selection counts in an Outcome. Each stage runs only when the one
 * before it succeeded. Leaks are found by comparing live pool blocks under the "USBA" tag and live
 * IRPs before and after the run. Fixed loop bounds keep a single run short.
 */
#include "start_sequence.h"

#include <cstdio>
#include <cstring>

#include <plat/kernel.h>

#include "driver/usb/filter.h"
#include "driver/usb/streaming.h"
#include "driver/usb/usbaudiocl.h"
#include "sim/usb/usb_bus.h"

namespace fuzz {
namespace {

// Bounds that keep one run short whatever the descriptors declare.
constexpr ULONG kMaxSettingsTried = 12;
// Caps the channels exercised per feature unit, so a unit declaring many channels costs at most
// four per control.
constexpr ULONG kMaxChannelsTouched = 4;

// `guard` stops the entity walk after 256 steps, even if the list is longer or loops back on
// itself. Volume is set to the minimum only when the range read succeeds, but it is read back
// either way. Mute is read first, then set.
void Topology(CUSBAudioCL& model) {
    ULONG guard = 0;
    for (CUSBAudioEntity* e = model.entities; e && guard < 256; e = e->next, ++guard) {
        if (e->GetSubtype() != AC_FEATURE_UNIT)
            continue;
        ULONG channels = model.ChannelCount(e);
        for (ULONG ch = 0; ch < channels && ch < kMaxChannelsTouched; ++ch) {
            if (model.HasControl(e, ch, FU_CONTROL_VOLUME, TRUE)) {
                SHORT minimum = 0, maximum = 0, resolution = 0, value = 0;
                if (NT_SUCCESS(model.GetVolumeRange(e, (UCHAR)ch, &minimum, &maximum, &resolution)))
                    model.SetVolume(e, (UCHAR)ch, minimum);
                model.GetVolume(e, (UCHAR)ch, &value);
            }
            if (model.HasControl(e, ch, FU_CONTROL_MUTE, TRUE)) {
                UCHAR mute = 0;
                model.GetMute(e, (UCHAR)ch, &mute);
                model.SetMute(e, (UCHAR)ch, 1);
            }
        }
    }
}

// Calls the SelectStreamingFormat overload with extra feedback outputs when the model has an
// implicit source, and the shorter one otherwise. Both get the same fourth argument, 1 for input
// and 4 for output. Every call counts in `selections`; only successes count in
// `selectionsSucceeded`.
void Select(CUSBAudioCL& model, BOOLEAN isInput, ULONG channels, ULONG bits, ULONG rate,
            Outcome& out) {
    ULONG channelsChosen = 0, bitsChosen = 0, maxBytes = 0, nominal = 0;
    LONG below = 0, above = 0;
    NTSTATUS status;
    ++out.selections;
    if (model.HasImplicitSource()) {
        status = model.SelectStreamingFormat(isInput, channels, bits, rate, isInput ? 1 : 4,
                                             &channelsChosen, &bitsChosen, &nominal, &below, &above,
                                             &maxBytes);
    } else {
        status = model.SelectStreamingFormat(isInput, channels, bits, rate, isInput ? 1 : 4,
                                             &channelsChosen, &bitsChosen, &maxBytes);
    }
    // The geometry queries' results are discarded. Running them only exercises those paths on the
    // state the selection left.
    if (NT_SUCCESS(status)) {
        ++out.selectionsSucceeded;
        // What the streaming path asks next about the geometry just chosen.
        model.BytesForFrames(4, model.NominalFeedback(isInput));
        model.SlotsPerPacketFor(isInput);
        model.FeedbackBufferLength();
    }
}

// Handles render, then capture, skipping a direction the model lacks. Data ranges start at index
// 1, so entry 0 is never tried. Each tried range selects at its minimum rate, and also at its
// maximum when that differs. With the 12-range cap this gives at most 24 selections, plus the two
// closing ones, per direction.
void Directions(CUSBAudioCL& model, Outcome& out) {
    for (BOOLEAN isInput : {FALSE, TRUE}) {
        StreamingInterface* si = isInput ? model.capture : model.render;
        if (!si)
            continue;
        ULONG maxChannels = 0, minBits = 0, maxBits = 0, minRate = 0, maxRate = 0;
        model.GetStreamCapabilities(isInput, &maxChannels, &minBits, &maxBits, &minRate, &maxRate);
        ULONG low = 8000, high = 768000;
        model.IntersectRateRange(isInput, &low, &high);
        model.IsClockStable(isInput);
        ULONG tried = 0;
        for (ULONG i = 1; si->dataRanges && i < si->dataRangeCount && tried < kMaxSettingsTried;
             ++i) {
            const KSDATARANGE_AUDIO* range = si->dataRanges[i];
            if (!range || range->DataRange.FormatSize == 0)
                continue;
            ++tried;
            ULONG channels = range->MaximumChannels;
            ULONG bits = range->MaximumBitsPerSample;
            model.IsFormatSupported(isInput, channels, bits, range->MinimumSampleFrequency);
            Select(model, isInput, channels, bits, range->MinimumSampleFrequency, out);
            if (range->MaximumSampleFrequency != range->MinimumSampleFrequency)
                Select(model, isInput, channels, bits, range->MaximumSampleFrequency, out);
        }
        // A format nothing offers, then the stream closed again.
        Select(model, isInput, 2, 16, 48000, out);
        // An all-zero request follows the 2/16/48000 one, so every direction ends with its stream
        // closed.
        Select(model, isInput, 0, 0, 0, out);
    }
}

} // namespace

Outcome RunStartSequence(const FuzzCase& c) {
    Outcome out;
    // Counts are taken before the bus exists, so anything the simulation or driver allocates under
    // this tag shows up in the difference.
    const ULONG tag = plat_tag("USBA");
    const SIZE_T poolBefore = plat_pool_live_count(tag);
    const SIZE_T irpsBefore = plat_irp_live_count();
    {
        sim::UsbBus bus;
        sim::UsbDevice& device = bus.AddDevice(c.spec);
        for (const sim::FaultRule& f : c.faults)
            device.AddFault(f);
        CUSBAudioCL* model = new CUSBAudioCL();
        out.start = model->Start(bus.DeviceObject(device), 2);
        // Preset failure statuses show which stages were never reached.
        out.configure = STATUS_UNSUCCESSFUL;
        out.filter = STATUS_UNSUCCESSFUL;
        if (NT_SUCCESS(out.start)) {
            out.configure = model->Configure();
            if (NT_SUCCESS(out.configure)) {
                model->SendVendorValue(0);
                PCFILTER_DESCRIPTOR descriptor;
                // The descriptor is zeroed before BuildFilter fills it, and it is freed whatever
                // status BuildFilter returned.
                std::memset(&descriptor, 0, sizeof(descriptor));
                out.filter = BuildFilter(model, &descriptor);
                FreeFilterDescriptor(&descriptor);
                Topology(*model);
                Directions(*model, out);
            }
        }
        delete model;
    }
    const SIZE_T poolAfter = plat_pool_live_count(tag);
    const SIZE_T irpsAfter = plat_irp_live_count();
    // Any change in either count is reported as one text line. The run tool turns a non-empty leak
    // into exit status 2, and the tests expect it to be empty.
    if (poolAfter != poolBefore || irpsAfter != irpsBefore) {
        char text[128];
        std::snprintf(text, sizeof(text), "pool blocks %zu -> %zu, IRPs %zu -> %zu",
                      (size_t)poolBefore, (size_t)poolAfter, (size_t)irpsBefore, (size_t)irpsAfter);
        out.leak = text;
    }
    return out;
}

} // namespace fuzz
