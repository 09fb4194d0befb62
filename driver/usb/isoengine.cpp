// Isochronous transfer engine: lays out render URBs (fixed per-rate pattern,
// explicit feedback or implicit feedback), reads capture data and explicit
// feedback, predicts render sizes and aborts or resets the render pipes.
//
// Units: a "slot" is one frame at full speed and one microframe at high speed.
// Pattern entries, feedback values (16.16 samples) and the nominal feedback are
// all per slot; a packet carries slotsPerPacket slots.
#include "usbaudiocl.h"
#include "streaming.h"
#include "packettable.h"
#include "driver/usb/feedback.h"

#include <string.h>

// Pool tag "BPMT" of the length-prefixed render bounce buffer.
#define ISO_BOUNCE_POOL_TAG DRIVER_POOL_TAG('B', 'P', 'M', 'T')

namespace {

enum RenderMode { ModeImplicit, ModeFeedback, ModePattern };

// One render URB's packet lengths and the render state after it, computed
// before anything is allocated so that a refused request changes nothing.
struct RenderLayout {
    ULONG packets;
    ULONG length[USBCL_MAX_ISO_PACKETS];
    ULONG patternIndex;
    ULONG phase;
};

const ULONG kMaxUlong = 0xFFFFFFFFu;

ULONG Saturate(ULONGLONG value) {
    return value > kMaxUlong ? kMaxUlong : (ULONG)value;
}

// Slots per render packet; at high speed a packet never spans more than one frame.
ULONG RenderSlots(const CUSBAudioCL* model) {
    ULONG slots = model->slotsPerPacket ? model->slotsPerPacket : 1;
    if (model->IsHighSpeed() && slots > 8)
        slots = 8;
    return slots;
}

// Packets that make one 1 ms frame at high speed.
ULONG PacketsPerFrame(ULONG slots) {
    return slots >= 8 ? 1 : 8 / slots;
}

// The speed's pattern of the selected render rate, or null.
const ULONG* RenderPattern(const CUSBAudioCL* model, ULONG* length) {
    const PacketSizeRow* row = model->packetTable;
    if (!row)
        return NULL;
    const ULONG* pattern = model->IsHighSpeed() ? row->hsPattern : row->fsPattern;
    *length = model->IsHighSpeed() ? row->hsLength : row->fsLength;
    return *length ? pattern : NULL;
}

ULONG StartIndex(const CUSBAudioCL* model, ULONG patternLength) {
    return model->patternIndex < patternLength ? model->patternIndex : 0;
}

// Pads a high-speed URB with empty packets up to whole frames; they take no slot.
BOOLEAN RoundToFrames(RenderLayout* layout, ULONG perFrame) {
    while (layout->packets % perFrame) {
        if (layout->packets >= USBCL_MAX_ISO_PACKETS)
            return FALSE;
        layout->length[layout->packets++] = 0;
    }
    return TRUE;
}

} // namespace

// A device feedback value the step arithmetic can use. Zero falls back to the
// nominal rate. A value whose largest packet would not fit the data endpoint is
// cut to the largest value whose packets all fit when it is one a real clock
// reports (inside the window the adapter accepts): the stream follows the device
// as far as the endpoint carries it. Any other oversized value falls back to
// nominal.
static ULONG UsableFeedback(CUSBAudioCL* model, ULONG feedback) {
    StreamingInterface* si = model->render;
    if (!si)
        return 0;
    ULONG nominal = model->NominalFeedback(FALSE);
    if (feedback == 0)
        return nominal;
    ULONG maximum = si->dataPipe ? si->dataPipe->MaximumPacketSize : 0;
    ULONG bytesPerFrame = si->bytesPerFrame;
    if (maximum == 0 || bytesPerFrame == 0)
        return feedback;
    ULONG header = model->HasQuirk(QUIRK_RENDER_LENGTH_HEADER) ? QUIRK_RENDER_HEADER_BYTES : 0;
    ULONGLONG slots = RenderSlots(model);
    // A packet of `slots` steps carries at most (0xFFFF + slots * F) >> 16 samples:
    // the phase carried in is below one sample.
    ULONGLONG packetSamples = (0xFFFFull + slots * feedback) >> 16;
    if (packetSamples * bytesPerFrame + header <= maximum)
        return feedback;
    ULONG usable = nominal;
    if (FeedbackAcceptable(feedback, nominal)) {
        ULONGLONG fitSamples = maximum > header ? (maximum - header) / bytesPerFrame : 0;
        // (0xFFFF + slots * F) >> 16 <= fitSamples exactly when slots * F <= fitSamples << 16.
        ULONGLONG largest = (fitSamples << 16) / slots;
        if (largest > nominal)
            usable = Saturate(largest);
    }
    TraceEvents(TRACE_LEVEL_DATA, "feedback 0x%08x exceeds %u-byte packets, 0x%08x used", feedback,
                maximum, usable);
    return usable;
}

// Mode A: packet sizes follow the length the caller derived from the capture stream.
static NTSTATUS LayoutImplicit(CUSBAudioCL* model, ULONG length, ULONG frames,
                               RenderLayout* layout) {
    StreamingInterface* si = model->render;
    LONGLONG d = si->bytesPerPacket;
    LONGLONG b = si->bytesPerFrame;
    if (d == 0 || b == 0) {
        TraceEvents(TRACE_LEVEL_ERROR, "no render packet geometry");
        return STATUS_INVALID_DEVICE_STATE;
    }
    LONGLONG f = (LONGLONG)frames * (model->IsHighSpeed() ? 8 : 1);
    LONGLONG s = ((LONGLONG)length - f * d) / b;
    LONGLONG longCount = 0, normalCount, shortCount = 0;
    if (s < 0 && s >= -f && si->ratesEven) {
        shortCount = -s;
        normalCount = f + s;
    } else if (s <= 0 || s > f) {
        normalCount = ((LONGLONG)length + d - 1) / d;
    } else {
        longCount = s;
        normalCount = f - s;
    }
    LONGLONG packets = longCount + normalCount + shortCount;
    if (model->IsHighSpeed()) {
        LONGLONG padding = (8 - packets % 8) % 8;
        shortCount += padding;
        packets += padding;
    }
    if (packets > USBCL_MAX_ISO_PACKETS) {
        TraceEvents(TRACE_LEVEL_ERROR, "%u bytes over %u frames need %lld packets, more than %u",
                    length, frames, (long long)packets, USBCL_MAX_ISO_PACKETS);
        return STATUS_INVALID_PARAMETER;
    }
    ULONG shortSize = (ULONG)(si->ratesEven ? d - b : d);
    ULONG left = length;
    layout->packets = 0;
    for (LONGLONG i = 0; i < packets; ++i) {
        ULONG size = i < longCount                 ? (ULONG)(d + b)
                     : i < longCount + normalCount ? (ULONG)d
                                                   : shortSize;
        ULONG take = size < left ? size : left;
        layout->length[layout->packets++] = take;
        left -= take;
    }
    if (left)
        TraceEvents(TRACE_LEVEL_WARNING, "%u bytes of %u are not whole frames and stay unsent",
                    left, length);
    return STATUS_SUCCESS;
}

// Modes B and C: slotsPerPacket feedback steps or pattern slots per packet, each
// cut to the bytes left; slots stop being taken once the length is used up.
static NTSTATUS LayoutSlots(CUSBAudioCL* model, RenderMode mode, ULONG length,
                            RenderLayout* layout) {
    StreamingInterface* si = model->render;
    ULONG bytesPerFrame = si->bytesPerFrame;
    ULONG slots = RenderSlots(model);
    ULONG patternLength = 0;
    const ULONG* pattern = NULL;
    ULONG feedback = 0;
    if (mode == ModePattern) {
        pattern = RenderPattern(model, &patternLength);
        if (!pattern) {
            TraceEvents(TRACE_LEVEL_ERROR, "no packet pattern for the render rate");
            return STATUS_INVALID_DEVICE_STATE;
        }
    } else {
        feedback = UsableFeedback(model, model->GetFeedback());
    }
    if (bytesPerFrame == 0) {
        TraceEvents(TRACE_LEVEL_ERROR, "no render format");
        return STATUS_INVALID_DEVICE_STATE;
    }

    ULONG index = pattern ? StartIndex(model, patternLength) : model->patternIndex;
    ULONG phase = si->feedbackPhase & 0xFFFF;
    ULONG left = length;
    layout->packets = 0;
    while (left) {
        if (layout->packets >= USBCL_MAX_ISO_PACKETS) {
            TraceEvents(TRACE_LEVEL_ERROR, "%u bytes need more than %u packets", length,
                        USBCL_MAX_ISO_PACKETS);
            return STATUS_INVALID_PARAMETER;
        }
        ULONG packet = 0;
        for (ULONG slot = 0; slot < slots && left; ++slot) {
            ULONGLONG samples;
            if (pattern) {
                samples = pattern[index];
                index = index + 1 == patternLength ? 0 : index + 1;
            } else {
                ULONGLONG sum = (ULONGLONG)feedback + phase;
                samples = sum >> 16;
                phase = (ULONG)(sum & 0xFFFF);
            }
            ULONGLONG bytes = samples * bytesPerFrame;
            ULONG take = bytes < left ? (ULONG)bytes : left;
            packet += take;
            left -= take;
        }
        layout->length[layout->packets++] = packet;
    }
    // Whole frames at high speed, as the host controller schedules them.
    if (model->IsHighSpeed() && !RoundToFrames(layout, PacketsPerFrame(slots))) {
        TraceEvents(TRACE_LEVEL_ERROR, "%u bytes need more than %u packets in whole frames", length,
                    USBCL_MAX_ISO_PACKETS);
        return STATUS_INVALID_PARAMETER;
    }
    layout->patternIndex = index;
    layout->phase = phase;
    return STATUS_SUCCESS;
}

// System address of the caller's render bytes: the buffer, or the MDL's mapping.
static PVOID RenderSource(PVOID buffer, PMDL mdl) {
    if (buffer)
        return buffer;
    if (!mdl)
        return NULL;
    if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
        return mdl->MappedSystemVa;
    return MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, NULL, FALSE, NormalPagePriority);
}

NTSTATUS CUSBAudioCL::SendRenderUrb(PVOID buffer, PMDL mdl, ULONG length, ULONG frames,
                                    UrbCallback callback, PVOID context) {
    if (!render || !render->dataPipe) {
        TraceEvents(TRACE_LEVEL_ERROR, "no render data pipe");
        return STATUS_NOT_SUPPORTED;
    }
    if (length == 0)
        TraceEvents(TRACE_LEVEL_WARNING, "render URB of 0 bytes");
    if (length && !buffer && !mdl) {
        TraceEvents(TRACE_LEVEL_ERROR, "%u bytes without a buffer", length);
        return STATUS_INVALID_PARAMETER;
    }
    if (!buffer && mdl && length > MmGetMdlByteCount(mdl)) {
        TraceEvents(TRACE_LEVEL_ERROR, "%u bytes from an MDL of %u", length,
                    MmGetMdlByteCount(mdl));
        return STATUS_INVALID_PARAMETER;
    }

    RenderMode mode = HasImplicitSource()    ? ModeImplicit
                      : render->feedbackPipe ? ModeFeedback
                                             : ModePattern;
    RenderLayout layout;
    // Only the slot layouts set these; the implicit path leaves them unused.
    layout.patternIndex = 0;
    layout.phase = 0;
    NTSTATUS status = mode == ModeImplicit ? LayoutImplicit(this, length, frames, &layout)
                                           : LayoutSlots(this, mode, length, &layout);
    if (NT_SUCCESS(status))
        status = CheckIsoPacketCount(layout.packets);
    if (!NT_SUCCESS(status))
        return status;

    UrbContext* urbContext = AllocateUrbContext();
    if (!urbContext)
        return STATUS_INSUFFICIENT_RESOURCES;
    urbContext->callback = callback;
    urbContext->callbackContext = context;

    // A device with the length-header quirk takes every packet as a 4-byte payload
    // length followed by the payload, so the data moves into a private buffer.
    PVOID transferBuffer = buffer;
    PMDL transferMdl = buffer ? NULL : mdl;
    ULONG transferLength = length;
    BOOLEAN bounce = mode != ModeImplicit && HasQuirk(QUIRK_RENDER_LENGTH_HEADER);
    if (bounce) {
        ULONGLONG size = (ULONGLONG)length + 4ull * layout.packets;
        const UCHAR* source = length ? (const UCHAR*)RenderSource(buffer, mdl) : NULL;
        PUCHAR copy = NULL;
        if (size <= kMaxUlong && (source || length == 0))
            copy = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, (SIZE_T)size, ISO_BOUNCE_POOL_TAG);
        if (!copy) {
            TraceEvents(TRACE_LEVEL_ERROR, "no bounce buffer of %llu bytes (source %p)",
                        (unsigned long long)size, (const void*)source);
            FreeUrbContext(urbContext);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        urbContext->bounceBuffer = copy;
        ULONG in = 0, out = 0;
        for (ULONG i = 0; i < layout.packets; ++i) {
            ULONG n = layout.length[i];
            WriteLe32(copy + out, n);
            if (n)
                memcpy(copy + out + 4, source + in, n);
            in += n;
            out += n + 4;
            layout.length[i] = n + 4;
        }
        transferBuffer = copy;
        transferMdl = NULL;
        transferLength = (ULONG)size;
    }

    PURB urb = AllocateIsoUrb(layout.packets, &status);
    if (!urb) {
        FreeUrbContext(urbContext);
        return status;
    }
    struct _URB_ISOCH_TRANSFER* iso = &urb->UrbIsochronousTransfer;
    iso->PipeHandle = render->dataPipe->PipeHandle;
    iso->TransferFlags = USBD_START_ISO_TRANSFER_ASAP;
    iso->TransferBuffer = transferBuffer;
    iso->TransferBufferMDL = transferMdl;
    iso->TransferBufferLength = transferLength;
    ULONG offset = 0;
    for (ULONG i = 0; i < layout.packets; ++i) {
        iso->IsoPacket[i].Offset = offset;
        iso->IsoPacket[i].Length = layout.length[i];
        offset += layout.length[i];
    }
    urbContext->urb = urb;

    // The render thread is the only one moving these; a refused submission puts
    // them back so that the next URB continues where this one would have started.
    ULONG oldIndex = patternIndex;
    ULONG oldPhase = render->feedbackPhase;
    if (mode == ModePattern)
        patternIndex = layout.patternIndex;
    else if (mode == ModeFeedback)
        render->feedbackPhase = layout.phase;

    TraceEvents(TRACE_LEVEL_FLOW, "%u bytes in %u packets, frames %u, mode %u", length,
                layout.packets, frames, (ULONG)mode);
    status = SubmitUrbAsync(urb, urbContext);
    if (!NT_SUCCESS(status)) {
        patternIndex = oldIndex;
        render->feedbackPhase = oldPhase;
        FreeIsoUrb(urb);
        FreeUrbContext(urbContext);
    }
    return status;
}

NTSTATUS CUSBAudioCL::ReadCapture(PVOID buffer, ULONG length, UrbCallback callback, PVOID context,
                                  ULONG startFrame, IsoInPackets* packets) {
    if (!capture) {
        TraceEvents(TRACE_LEVEL_ERROR, "no capture interface");
        return STATUS_INVALID_PARAMETER;
    }
    if (!capture->dataPipe) {
        TraceEvents(TRACE_LEVEL_ERROR, "no capture data pipe");
        return STATUS_NOT_SUPPORTED;
    }
    return TransferAsync(capture->dataPipe, buffer, length, TRUE, callback, context, startFrame,
                         packets);
}

NTSTATUS CUSBAudioCL::RecvFeedback(PVOID buffer, ULONG length, UrbCallback callback,
                                   PVOID context) {
    PUSBD_PIPE_INFORMATION pipe = render ? render->feedbackPipe : NULL;
    if (!pipe || pipe->PipeType != UsbdPipeTypeIsochronous) {
        TraceEvents(TRACE_LEVEL_ERROR, "no isochronous render feedback pipe");
        return STATUS_INVALID_PARAMETER;
    }
    ULONG maximum = pipe->MaximumPacketSize;
    if (maximum == 0 || !buffer || length == 0) {
        TraceEvents(TRACE_LEVEL_ERROR, "packet size %u, buffer %p, length %u", maximum, buffer,
                    length);
        return STATUS_INVALID_PARAMETER;
    }
    ULONGLONG packets = length <= maximum ? 1 : ((ULONGLONG)length + maximum - 1) / maximum;
    if (packets > USBCL_MAX_ISO_PACKETS) {
        TraceEvents(TRACE_LEVEL_ERROR, "%u bytes need %llu packets, more than %u", length,
                    (unsigned long long)packets, USBCL_MAX_ISO_PACKETS);
        return STATUS_INVALID_PARAMETER;
    }

    UrbContext* urbContext = AllocateUrbContext();
    if (!urbContext)
        return STATUS_INSUFFICIENT_RESOURCES;
    urbContext->callback = callback;
    urbContext->callbackContext = context;
    urbContext->bufferLength = length;

    NTSTATUS status;
    PURB urb = AllocateIsoUrb((ULONG)packets, &status);
    if (!urb) {
        FreeUrbContext(urbContext);
        return status;
    }
    struct _URB_ISOCH_TRANSFER* iso = &urb->UrbIsochronousTransfer;
    iso->PipeHandle = pipe->PipeHandle;
    iso->TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
    iso->TransferBuffer = buffer;
    iso->TransferBufferLength = length;
    for (ULONG i = 0; i < (ULONG)packets; ++i) {
        iso->IsoPacket[i].Offset = i * maximum;
        iso->IsoPacket[i].Length = 0;
    }
    urbContext->urb = urb;

    PIRP irp = AcquireIrp();
    if (!irp) {
        TraceEvents(TRACE_LEVEL_ERROR, "no IRP for a feedback read");
        FreeIsoUrb(urb);
        FreeUrbContext(urbContext);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    stack->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, _RecvFeedbackCompletionRoutine, urbContext, TRUE, TRUE, TRUE);
    CallLowerDriver(irp);
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::_RecvFeedbackCompletionRoutine(PDEVICE_OBJECT deviceObject, PIRP irp,
                                                     PVOID context) {
    UNREFERENCED_PARAMETER(deviceObject);
    UrbContext* urbContext = (UrbContext*)context;
    CUSBAudioCL* self = static_cast<CUSBAudioCL*>(urbContext->owner);
    PURB urb = urbContext->urb;
    struct _URB_ISOCH_TRANSFER* iso = &urb->UrbIsochronousTransfer;
    NTSTATUS status = irp->IoStatus.Status;

    ULONG average = 0;
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "feedback read failed: 0x%08x, URB status 0x%08x",
                    (unsigned)status, (unsigned)iso->Hdr.Status);
    } else if (iso->TransferBufferLength != 0) {
        const UCHAR* data = (const UCHAR*)iso->TransferBuffer;
        if (!data && iso->TransferBufferMDL)
            data = (const UCHAR*)RenderSource(NULL, iso->TransferBufferMDL);
        // Offsets and lengths come back from the device side: only bytes inside
        // the buffer that was submitted are read.
        ULONG capacity = urbContext->bufferLength;
        ULONG packets = iso->NumberOfPackets;
        if (packets > USBCL_MAX_ISO_PACKETS)
            packets = USBCL_MAX_ISO_PACKETS;
        ULONGLONG sum = 0;
        ULONG count = 0;
        for (ULONG i = 0; data && i < packets; ++i) {
            const USBD_ISO_PACKET_DESCRIPTOR& p = iso->IsoPacket[i];
            if (!USBD_SUCCESS(p.Status) || (p.Length != 3 && p.Length != 4))
                continue;
            if (p.Offset > capacity || p.Length > capacity - p.Offset) {
                TraceEvents(TRACE_LEVEL_ERROR, "feedback packet %u at %u+%u outside %u bytes", i,
                            p.Offset, p.Length, capacity);
                continue;
            }
            sum += FeedbackPacketTo16_16(data + p.Offset, p.Length, self->IsHighSpeed());
            ++count;
        }
        average = count ? (ULONG)(sum / count) : 0;
    }
    TraceEvents(TRACE_LEVEL_FLOW, "feedback average 0x%08x", average);

    // Everything goes back before the callback: once it has run, the caller may
    // stop the stream and destroy this object.
    UrbCallback callback = urbContext->callback;
    PVOID callbackContext = urbContext->callbackContext;
    self->FreeIsoUrb(urb);
    urbContext->urb = NULL;
    self->FreeUrbContext(urbContext);
    self->ReleaseIrp(irp);
    if (callback)
        callback(status, average, callbackContext);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

ULONG CUSBAudioCL::BytesForFrames(ULONG frames, ULONG feedback) {
    if (!render)
        return 0;
    ULONG slots = RenderSlots(this);
    // Whole packets of slots: 8 microframes per frame at high speed, one slot per
    // frame at full speed.
    ULONGLONG n = IsHighSpeed() ? (ULONGLONG)frames * PacketsPerFrame(slots) * slots : frames;
    ULONGLONG samples = 0;
    if (render->feedbackPipe) {
        ULONG f = UsableFeedback(this, feedback);
        samples = ((ULONGLONG)(render->feedbackPhase & 0xFFFF) + n * f) >> 16;
    } else {
        ULONG patternLength = 0;
        const ULONG* pattern = RenderPattern(this, &patternLength);
        if (!pattern)
            return 0;
        ULONGLONG cycle = 0;
        for (ULONG i = 0; i < patternLength; ++i)
            cycle += pattern[i];
        samples = n / patternLength * cycle;
        ULONG index = StartIndex(this, patternLength);
        for (ULONGLONG i = n % patternLength; i; --i) {
            samples += pattern[index];
            index = index + 1 == patternLength ? 0 : index + 1;
        }
    }
    return Saturate(samples * render->bytesPerFrame);
}

ULONG CUSBAudioCL::NominalFeedback(BOOLEAN isInput) {
    StreamingInterface* si = isInput ? capture : render;
    if (!si)
        return 0;
    // Per slot, as device feedback and the explicit steps count: per frame at full
    // speed, per microframe at high speed whatever the endpoint's interval.
    ULONGLONG v = (ULONGLONG)si->currentRate * 65536 / (IsHighSpeed() ? 8000 : 1000);
    return Saturate(v);
}

ULONG CUSBAudioCL::FeedbackBufferLength() {
    if (!render || !render->feedbackPipe)
        return 0;
    PUSBD_PIPE_INFORMATION pipe = render->feedbackPipe;
    ULONG packets = 16;
    if (IsHighSpeed()) {
        ULONG interval = pipe->Interval < 1 ? 1 : pipe->Interval > 4 ? 4 : pipe->Interval;
        packets <<= 4 - interval;
        // An isochronous URB holds at most 40 packets; 32 keeps whole frames for
        // every interval (a capped read covers 4 ms at interval 1, 8 ms at 2).
        const ULONG limit = 32;
        if (packets > limit)
            packets = limit;
    }
    return (ULONG)pipe->MaximumPacketSize * packets;
}

VOID CUSBAudioCL::SetPendingFeedback(ULONG value) {
    if (render && render->feedbackPipe)
        render->feedbackValue.SetPending(value);
}

ULONG CUSBAudioCL::CommitFeedback() {
    if (!render || !render->feedbackPipe)
        return 0;
    return render->feedbackValue.Commit();
}

ULONG CUSBAudioCL::GetFeedback() {
    if (!render || !render->feedbackPipe)
        return 0;
    return render->feedbackValue.Get();
}

BOOLEAN CUSBAudioCL::HasFeedbackPipe(BOOLEAN isInput) {
    StreamingInterface* si = isInput ? capture : render;
    return si && si->feedbackPipe ? TRUE : FALSE;
}

ULONG CUSBAudioCL::SlotsPerPacketFor(BOOLEAN isInput) {
    return isInput ? 1 : RenderSlots(this);
}

VOID CUSBAudioCL::AbortRender() {
    if (!render || !render->dataPipe)
        return;
    NTSTATUS status = render->feedbackPipe ? RenderPipeAbort() : AbortPipe(render->dataPipe);
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, "render abort: 0x%08x", (unsigned)status);
}

NTSTATUS CUSBAudioCL::StreamOutPipeAbortCompletion(PDEVICE_OBJECT deviceObject, PIRP irp,
                                                   PVOID context) {
    UNREFERENCED_PARAMETER(deviceObject);
    UNREFERENCED_PARAMETER(irp);
    KeSetEvent((PKEVENT)context, 8, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS CUSBAudioCL::RenderPipeAbort() {
    if (!render || !render->dataPipe || !render->dataPipe->PipeHandle) {
        TraceEvents(TRACE_LEVEL_ERROR, "no render data pipe");
        return STATUS_UNSUCCESSFUL;
    }
    if (KeGetCurrentIrql() > PASSIVE_LEVEL || !lowerDevice) {
        TraceEvents(TRACE_LEVEL_ERROR, "cannot wait here or no lower device");
        return STATUS_UNSUCCESSFUL;
    }
    USBD_PIPE_HANDLE handles[2] = {render->dataPipe->PipeHandle,
                                   render->feedbackPipe ? render->feedbackPipe->PipeHandle : NULL};
    struct _URB_PIPE_REQUEST urbs[2];
    KEVENT events[2];
    PIRP irps[2] = {NULL, NULL};
    PVOID waits[2];
    ULONG issued = 0;
    NTSTATUS result = STATUS_SUCCESS;
    for (ULONG i = 0; i < 2; ++i) {
        if (!handles[i])
            continue;
        PIRP irp = IoAllocateIrp(lowerDevice->StackSize, FALSE);
        if (!irp) {
            // That pipe is not aborted: the caller must not take this for success.
            TraceEvents(TRACE_LEVEL_ERROR, "no IRP to abort pipe %u", i);
            if (NT_SUCCESS(result))
                result = STATUS_INSUFFICIENT_RESOURCES;
            continue;
        }
        RtlZeroMemory(&urbs[i], sizeof(urbs[i]));
        urbs[i].Hdr.Length = sizeof(urbs[i]);
        urbs[i].Hdr.Function = URB_FUNCTION_ABORT_PIPE;
        urbs[i].PipeHandle = handles[i];
        KeInitializeEvent(&events[i], NotificationEvent, FALSE);
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        stack->Parameters.Others.Argument1 = &urbs[i];
        IoSetCompletionRoutine(irp, StreamOutPipeAbortCompletion, &events[i], TRUE, TRUE, TRUE);
        irps[issued] = irp;
        waits[issued] = &events[i];
        ++issued;
        IofCallDriver(lowerDevice, irp);
    }
    if (issued)
        KeWaitForMultipleObjects(issued, waits, WaitAll, Executive, KernelMode, FALSE, NULL, NULL);
    NTSTATUS first = STATUS_SUCCESS;
    for (ULONG i = 0; i < issued; ++i) {
        if (NT_SUCCESS(first) && !NT_SUCCESS(irps[i]->IoStatus.Status))
            first = irps[i]->IoStatus.Status;
        IoFreeIrp(irps[i]);
    }
    if (!NT_SUCCESS(first))
        result = first;
    if (!NT_SUCCESS(result))
        TraceEvents(TRACE_LEVEL_ERROR, "render pipe abort: 0x%08x", (unsigned)result);
    return result;
}

NTSTATUS CUSBAudioCL::ResetRenderPipe() {
    if (!render || !render->dataPipe)
        return STATUS_INVALID_PARAMETER;
    return ResetPipe(render->dataPipe);
}

NTSTATUS CUSBAudioCL::ResetFeedbackPipe() {
    if (!render || !render->feedbackPipe)
        return STATUS_INVALID_PARAMETER;
    return ResetPipe(render->feedbackPipe);
}
