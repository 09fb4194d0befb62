// The ASIO road on a wave stream: the private pin properties (buffers, event,
// output ready, output delay), the run step and the per-half exchange between
// the mapped ASIO halves and the stream's cyclic buffer.
#include "miniport.h"
#include "driver/trace.h"

// ---- pin properties ------------------------------------------------------------------------

// What one channel of the stream needs of the cyclic buffer for a request:
// the larger of two halves and one half plus the USB side's lead.
static ULONGLONG AsioCyclicBytes(ULONG framesPerHalf, ULONG rate, ULONG blockAlign) {
    ULONGLONG two = 2ull * framesPerHalf;
    ULONGLONG lead = (ULONGLONG)framesPerHalf + (rate / 8000) * 96ull + 96;
    return (two > lead ? two : lead) * blockAlign;
}

NTSTATUS CMiniportWaveCyclicStreamUsbAudio::AttachAsioBuffers(const void* instance,
                                                              ULONG instanceSize) {
    PAGED_CODE();
    if (instance == NULL || instanceSize < ASIO_BUFFER_REQUEST_MIN_BYTES) {
        TraceEvents(TRACE_LEVEL_ERROR, "buffer request of %u bytes", instanceSize);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The instance belongs to the caller: read the count once, then copy.
    ULONG count = 0, totalFrames = 0;
    RtlCopyMemory(&count, instance, sizeof(count));
    RtlCopyMemory(&totalFrames, (const UCHAR*)instance + 4, sizeof(totalFrames));
    if (count == 0 || count > 0xFFFF || instanceSize < ASIO_BUFFER_REQUEST_BYTES(count)) {
        TraceEvents(TRACE_LEVEL_ERROR, "buffer request: %u channels in %u bytes", count,
                    instanceSize);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (HasAsioBuffers()) {
        TraceEvents(TRACE_LEVEL_ERROR, "ASIO buffers already attached");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!formatValid || bufferBase == NULL || blockAlign == 0)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (state == KSSTATE_RUN)
        return STATUS_INVALID_DEVICE_STATE;
    if (count > channels || totalFrames == 0 || totalFrames % 2 != 0) {
        TraceEvents(TRACE_LEVEL_ERROR, "buffer request: %u channels of %u, %u frames", count,
                    channels, totalFrames);
        return STATUS_INVALID_PARAMETER;
    }
    ULONG requestBytes = ASIO_BUFFER_REQUEST_BYTES(count);
    AsioBufferRequest* request =
        (AsioBufferRequest*)ExAllocatePoolWithTag(NonPagedPoolNx, requestBytes, USBCL_POOL_TAG);
    if (request == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(request, instance, requestBytes);
    request->count = count;
    request->totalFrames = totalFrames;

    // Every channel: a slot of the stream, used once, a type this stream's
    // sample width converts in its direction; DSD channels all or none.
    NTSTATUS status = STATUS_SUCCESS;
    ULONG width = bitsPerSample / 8;
    ULONG usedSlots = 0; // channels is at most 0xFFFF; slots checked below it
    BOOLEAN dsd = AsioIsDsdType(request->channels[0].sampleType);
    for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
        const AsioChannelRequest& c = request->channels[i];
        AsioConverter converter = capture ? AsioToAsioConverter(c.sampleType, width)
                                          : AsioFromAsioConverter(c.sampleType, width);
        if (c.channelSlot >= channels || converter == AsioConvertError ||
            AsioIsDsdType(c.sampleType) != dsd) {
            TraceEvents(TRACE_LEVEL_ERROR, "channel %u: slot %u, type %u refused", i, c.channelSlot,
                        c.sampleType);
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        for (ULONG j = 0; j < i; ++j)
            if (request->channels[j].channelSlot == c.channelSlot)
                status = STATUS_INVALID_PARAMETER;
        ++usedSlots;
    }
    ULONG framesPerHalf = dsd ? totalFrames / 2 / 4 : totalFrames / 2;
    ULONGLONG cyclic = AsioCyclicBytes(framesPerHalf, samplesPerSecond, blockAlign);
    if (NT_SUCCESS(status) && (framesPerHalf == 0 || cyclic > allocatedSize ||
                               CAsioDeviceBuffer::BlockBytes(request) == 0)) {
        TraceEvents(TRACE_LEVEL_ERROR, "%u frames do not fit the %u-byte cyclic buffer",
                    totalFrames, allocatedSize);
        status = STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(status))
        status = asio.AllocateAndMapForUserSpace(request);
    ExFreePoolWithTag(request, USBCL_POOL_TAG);
    if (!NT_SUCCESS(status))
        return status;
    SetBufferSize((ULONG)cyclic);
    // The cyclic buffer starts as silence: the run plays it before the first half.
    RtlFillMemory(bufferBase, bufferSize, asio.IsDsd() ? 0xAA : (bitsPerSample == 8 ? 0x80 : 0));
    TraceEvents(TRACE_LEVEL_FLOW, "%u ASIO channels, %u frames, cyclic %u bytes", usedSlots,
                totalFrames, bufferSize);
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveCyclicStreamUsbAudio::GetAsioChannels(PVOID value, PULONG valueSize) {
    if (!HasAsioBuffers())
        return STATUS_INVALID_DEVICE_REQUEST;
    ULONG needed = asio.channelCount * (ULONG)sizeof(AsioChannelRecord);
    if (value == NULL || *valueSize < needed)
        return STATUS_INVALID_DEVICE_REQUEST;
    AsioChannelRecord* records = (AsioChannelRecord*)value;
    for (ULONG i = 0; i < asio.channelCount; ++i) {
        CAsioBuffer& c = asio.channels[i];
        AsioChannelRecord record;
        RtlZeroMemory(&record, sizeof(record));
        record.channelSlot = c.channelSlot;
        record.sampleType = c.sampleType;
        record.halfFrames = asio.halfFrames;
        record.userHalf[0] = c.userHalf[0];
        record.userHalf[1] = c.userHalf[1];
        RtlCopyMemory(&records[i], &record, sizeof(record));
        c.Clear();
    }
    *valueSize = needed;
    return STATUS_SUCCESS;
}

static BOOLEAN ReadHandle(const void* instance, ULONG instanceSize, HANDLE* handle) {
    if (instance == NULL || instanceSize < sizeof(HANDLE))
        return FALSE;
    RtlCopyMemory(handle, instance, sizeof(HANDLE));
    return *handle != NULL;
}

NTSTATUS CMiniportWaveCyclicStreamUsbAudio::RegisterAsioEvent(const void* instance,
                                                              ULONG instanceSize) {
    PAGED_CODE();
    HANDLE handle;
    if (!ReadHandle(instance, instanceSize, &handle) || event != NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, "event not registered: %s",
                    event != NULL ? "one is registered" : "no handle");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (state == KSSTATE_RUN)
        return STATUS_INVALID_DEVICE_STATE;
    PVOID object = NULL;
    NTSTATUS status = ObReferenceObjectByHandle(handle, SYNCHRONIZE | EVENT_MODIFY_STATE,
                                                *ExEventObjectType, UserMode, &object, NULL);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "event handle refused: 0x%08X", status);
        return status;
    }
    eventHandle = handle;
    event = (PKEVENT)object;
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveCyclicStreamUsbAudio::UnregisterAsioEvent(const void* instance,
                                                                ULONG instanceSize) {
    PAGED_CODE();
    HANDLE handle;
    if (!ReadHandle(instance, instanceSize, &handle) || event == NULL || handle != eventHandle)
        return STATUS_INVALID_DEVICE_REQUEST;
    // The streaming side signals the event while the stream runs.
    if (state == KSSTATE_RUN)
        return STATUS_INVALID_DEVICE_STATE;
    PKEVENT old = event;
    event = NULL;
    eventHandle = NULL;
    ObDereferenceObject(old);
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveCyclicStreamUsbAudio::AsioOutputReady() {
    if (capture || !HasAsioBuffers())
        return STATUS_INVALID_DEVICE_REQUEST;
    InterlockedExchange(&outputReady, 1);
    // A stopped or paused stream only keeps the flag: waking the render side
    // here would run a stream the client has not run.
    if (state == KSSTATE_RUN)
        miniport->OutputReady();
    return STATUS_SUCCESS;
}

void CMiniportWaveCyclicStreamUsbAudio::SignalAsioEvent() {
    if (event != NULL)
        KeSetEvent(event, 8, FALSE);
}

void CMiniportWaveCyclicStreamUsbAudio::ReportAsioDeviceError(NTSTATUS status) {
    if (HasAsioBuffers())
        InterlockedExchange(&asio.Header()->deviceError, status);
}

// The pin of a request, when its minor target is one of this miniport's streams.
static CMiniportWaveCyclicStreamUsbAudio* StreamFromRequest(CMiniportWaveCyclicUsbAudio* miniport,
                                                            PPCPROPERTY_REQUEST request) {
    if (miniport == NULL || request->MinorTarget == NULL)
        return NULL;
    CMiniportWaveCyclicStreamUsbAudio* streams[2] = {miniport->renderStream,
                                                     miniport->captureStream};
    for (CMiniportWaveCyclicStreamUsbAudio* s : streams)
        if (s != NULL && request->MinorTarget == static_cast<IMiniportWaveCyclicStream*>(s))
            return s;
    return NULL;
}

NTSTATUS PropertyHandler_PrivatePin(PPCPROPERTY_REQUEST request) {
    if (request == NULL || request->PropertyItem == NULL)
        return STATUS_INVALID_PARAMETER;
    ULONG id = request->PropertyItem->Id;
    CMiniportWaveCyclicStreamUsbAudio* stream =
        StreamFromRequest(CMiniportWaveCyclicUsbAudio::FromRequest(request), request);
    if (stream == NULL || request->Node != KSFILTER_NODE || id > KSPROPERTY_USBAUDIO_OUTPUT_DELAY) {
        TraceEvents(TRACE_LEVEL_ERROR, "property %u: no stream or not a pin property", id);
        request->ValueSize = 0;
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    BOOLEAN renderOnly =
        id == KSPROPERTY_USBAUDIO_OUTPUT_READY || id == KSPROPERTY_USBAUDIO_OUTPUT_DELAY;
    if (renderOnly && stream->capture) {
        request->ValueSize = 0;
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        ULONG access = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
        if (!renderOnly)
            access |= KSPROPERTY_TYPE_GET;
        return PropertyBasicSupport(request, access, 0xFFFF);
    }
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    if (request->Verb & KSPROPERTY_TYPE_GET) {
        if (id == KSPROPERTY_USBAUDIO_ASIO_BUFFERS)
            status = stream->GetAsioChannels(request->Value, &request->ValueSize);
    } else if (request->Verb & KSPROPERTY_TYPE_SET) {
        switch (id) {
        case KSPROPERTY_USBAUDIO_ASIO_BUFFERS:
            status = stream->AttachAsioBuffers(request->Instance, request->InstanceSize);
            break;
        case KSPROPERTY_USBAUDIO_ASIO_EVENT_REGISTER:
            status = stream->RegisterAsioEvent(request->Instance, request->InstanceSize);
            break;
        case KSPROPERTY_USBAUDIO_ASIO_EVENT_UNREGISTER:
            status = stream->UnregisterAsioEvent(request->Instance, request->InstanceSize);
            break;
        case KSPROPERTY_USBAUDIO_OUTPUT_READY:
            status = stream->AsioOutputReady();
            break;
        default: // output delay
            if (request->Instance != NULL && request->InstanceSize >= sizeof(ULONG)) {
                ULONG frames;
                RtlCopyMemory(&frames, request->Instance, sizeof(frames));
                stream->miniport->OutputDelay(frames);
                status = STATUS_SUCCESS;
            }
            break;
        }
    }
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_WARNING, "property %u verb 0x%X: 0x%08X", id, request->Verb,
                    status);
        request->ValueSize = 0;
    } else if (!(request->Verb & KSPROPERTY_TYPE_GET)) {
        request->ValueSize = 0;
    }
    return status;
}

// ---- streaming -------------------------------------------------------------------------------

// Bytes written into the cyclic buffer and not yet taken: the producer's last
// frame starts at writePosition, the consumer continues at readPosition.
ULONG CMiniportWaveCyclicStreamUsbAudio::AsioPendingBytes() {
    if (bufferSize == 0)
        return 0;
    ULONGLONG end = (ULONGLONG)(ULONG)writePosition + blockAlign;
    ULONGLONG start = (ULONG)readPosition;
    return (ULONG)((end + bufferSize - start) % bufferSize);
}

// Render: bytes of the cyclic buffer the next half may be written to.
ULONG CMiniportWaveCyclicStreamUsbAudio::AsioRenderRoom() {
    return asioRenderFull ? 0 : bufferSize - AsioPendingBytes();
}

void CMiniportWaveCyclicStreamUsbAudio::CopyToAsioBuffer(PUCHAR address, ULONG bytes) {
    PUCHAR end = bufferBase + bufferSize;
    if (address < bufferBase || address >= end || bytes > bufferSize)
        return;
    ULONG first = (ULONG)(end - address) < bytes ? (ULONG)(end - address) : bytes;
    asio.ConvertToAsio(address, first / blockAlign, blockAlign, bitsPerSample);
    if (first > 0)
        Adapter()->QueueCaptureSpace(address, first);
    if (bytes > first) {
        asio.ConvertToAsio(bufferBase, (bytes - first) / blockAlign, blockAlign, bitsPerSample);
        Adapter()->QueueCaptureSpace(bufferBase, bytes - first);
    }
}

void CMiniportWaveCyclicStreamUsbAudio::CopyFromAsioBuffer(PUCHAR address, ULONG bytes) {
    PUCHAR end = bufferBase + bufferSize;
    if (bytes > bufferSize) {
        TraceEvents(TRACE_LEVEL_ERROR, "%u bytes exceed the %u-byte cyclic buffer", bytes,
                    bufferSize);
        bytes = 0;
    }
    if (address < bufferBase || address >= end || bytes == 0)
        return;
    ULONG first = (ULONG)(end - address) < bytes ? (ULONG)(end - address) : bytes;
    asio.ConvertFromAsio(address, first / blockAlign, blockAlign, bitsPerSample);
    if (first > 0)
        Adapter()->QueueRenderData(address, first);
    if (bytes > first) {
        asio.ConvertFromAsio(bufferBase, (bytes - first) / blockAlign, blockAlign, bitsPerSample);
        Adapter()->QueueRenderData(bufferBase, bytes - first);
    }
}

void CMiniportWaveCyclicStreamUsbAudio::AsioRunStep() {
    ULONG halfBytes = AsioHalfBytes();
    InterlockedExchange(&position, 0);
    InterlockedExchange(&readPosition, 0);
    InterlockedExchange(&asioRenderFull, 0);
    if (capture) {
        // Nothing captured yet: the producer's last frame lies just before the start.
        InterlockedExchange(&writePosition, (LONG)(bufferSize - blockAlign));
        return;
    }
    // The cyclic buffer's content plays first; the first half follows at once.
    // That lead covers the transfers in flight and the time until the next
    // half is reported.
    ULONG lead = bufferSize - halfBytes;
    if (event == NULL) {
        // Paired with a capture stream, whose halves pace the client: the same
        // lead (without it each transfer waits for the halves that fill it and
        // the device runs dry between them), queued with the client's first
        // half, so that the capture side's start does not eat it, and without
        // the double-buffer part that large halves add (only latency).
        ULONGLONG usb = AsioCyclicBytes(0, samplesPerSecond, blockAlign);
        if (usb < lead)
            lead = (ULONG)usb;
    }
    InterlockedExchange(&readPosition, (LONG)(bufferSize - halfBytes - lead));
    InterlockedExchange(&position, readPosition);
    InterlockedExchange(&writePosition, (LONG)(bufferSize - halfBytes - blockAlign));
    asioRenderLead = lead;
    state = KSSTATE_RUN;
    if (event == NULL)
        return;
    QueueAsioRenderLead();
    InterlockedExchange(&outputReady, 1);
    AsioTimingNotification();
}

// The silence the run step set up ahead of the first half, once.
void CMiniportWaveCyclicStreamUsbAudio::QueueAsioRenderLead() {
    ULONG lead = asioRenderLead;
    asioRenderLead = 0;
    if (lead != 0 && lead <= bufferSize)
        Adapter()->QueueRenderData(bufferBase + (ULONG)readPosition, lead);
}

void CMiniportWaveCyclicStreamUsbAudio::AsioTimingNotification() {
    ULONG halfBytes = AsioHalfBytes();
    if (halfBytes == 0 || bufferSize == 0)
        return;
    // Completions of both kinds may call in at once; one exchange at a time.
    if (InterlockedCompareExchange(&asioBusy, 1, 0) != 0)
        return;
    if (capture) {
        ULONG pending = AsioPendingBytes();
        ULONG rest = (asio.DeviceFramesPerHalf() - asio.framesDone) * blockAlign;
        ULONG n = pending < rest ? pending : rest;
        n -= n % blockAlign;
        ULONG read = (ULONG)readPosition;
        CopyToAsioBuffer(bufferBase + read, n);
        if (n < rest) {
            TraceEvents(TRACE_LEVEL_DATA, "capture half at %u of %u bytes", halfBytes - rest + n,
                        halfBytes);
        } else {
            asio.ToggleHalf();
            miniport->BufferToggle();
            SignalAsioEvent();
        }
        InterlockedExchange(&readPosition, (LONG)((read + n) % bufferSize));
    } else if (state != KSSTATE_RUN) {
        TraceEvents(TRACE_LEVEL_DATA, "render notification while not running");
    } else if (outputReady == 1 && AsioRenderRoom() < halfBytes) {
        // The reported half waits for room; the next refill takes it.
        TraceEvents(TRACE_LEVEL_DATA, "no room for the reported half yet");
    } else if (InterlockedExchange(&outputReady, 0) == 1) {
        QueueAsioRenderLead();
        asio.ToggleHalf();
        ULONG g = ((ULONG)writePosition + blockAlign) % bufferSize;
        CopyFromAsioBuffer(bufferBase + g, halfBytes);
        InterlockedExchange(&writePosition, (LONG)((g + halfBytes - blockAlign) % bufferSize));
        if (AsioPendingBytes() == 0)
            InterlockedExchange(&asioRenderFull, 1);
        if (event != NULL) {
            if (AsioRenderRoom() >= halfBytes)
                miniport->BufferToggle();
            else
                TraceEvents(TRACE_LEVEL_DATA, "no room for the next half yet");
        }
    } else if (event != NULL) {
        if (AsioRenderRoom() >= halfBytes)
            miniport->BufferToggle();
        else
            TraceEvents(TRACE_LEVEL_DATA, "no room for the next half yet");
    }
    InterlockedExchange(&asioBusy, 0);
}
