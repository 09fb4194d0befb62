// The wave stream: its cyclic buffer as a DMA channel, formats, positions and
// the KS state machine driving the adapter's stream control.
#include "miniport.h"
#include "driver/trace.h"

// Sizes the cyclic buffer as the larger of 100 ms of audio (blockAlign × rate / 10) and 11520
// blocks. For 4-byte blocks at 48000 Hz that is max(19200, 46080) = 46080 bytes, while at 192000
// Hz the timed 76800 wins. A size beyond 32 bits returns 0, which Init and SetFormat reject as an
// unusable format.
ULONG StreamBufferBytes(ULONG blockAlign, ULONG rate) {
    ULONGLONG timed = (ULONGLONG)blockAlign * rate * 100 / 1000;
    ULONGLONG floor = (ULONGLONG)blockAlign * 11520;
    ULONGLONG bytes = timed > floor ? timed : floor;
    return bytes > 0xFFFFFFFFull ? 0 : (ULONG)bytes;
}

// Checks formatBytes against the whole specifier-specific structure before the cast, so the
// embedded WAVEFORMATEX is never read past the given size. Any major format other than audio, and
// any other specifier, gives NULL.
PWAVEFORMATEX FindWaveFormat(PKSDATAFORMAT dataFormat, ULONG formatBytes) {
    if (dataFormat == NULL || formatBytes < sizeof(KSDATAFORMAT) ||
        !IsEqualGUID(dataFormat->MajorFormat, KSDATAFORMAT_TYPE_AUDIO))
        return NULL;
    if (IsEqualGUID(dataFormat->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
        if (formatBytes < sizeof(KSDATAFORMAT_WAVEFORMATEX))
            return NULL;
        return &((PKSDATAFORMAT_WAVEFORMATEX)dataFormat)->WaveFormatEx;
    }
    if (IsEqualGUID(dataFormat->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND)) {
        if (formatBytes < sizeof(KSDATAFORMAT_DSOUND))
            return NULL;
        return &((PKSDATAFORMAT_DSOUND)dataFormat)->BufferDesc.WaveFormatEx;
    }
    return NULL;
}

// A wave format the stream can size a buffer for: whole-byte samples and a
// block align that matches them.
static BOOLEAN UsableWaveFormat(const WAVEFORMATEX* wave) {
    return wave != NULL && wave->nChannels != 0 && wave->wBitsPerSample != 0 &&
           wave->wBitsPerSample % 8 == 0 && wave->nSamplesPerSec != 0 &&
           wave->nBlockAlign == wave->nChannels * (wave->wBitsPerSample / 8);
}

// Zeroes each allocation, so members the constructor does not initialize start at zero.
void* CMiniportWaveCyclicStreamUsbAudio::operator new(size_t size, POOL_TYPE poolType) noexcept {
    void* p = ExAllocatePoolWithTag(poolType, size, USBCL_POOL_TAG);
    if (p != NULL)
        RtlZeroMemory(p, size);
    return p;
}

void CMiniportWaveCyclicStreamUsbAudio::operator delete(void* p) noexcept {
    if (p != NULL)
        ExFreePoolWithTag(p, USBCL_POOL_TAG);
}

// Starts stopped, with no owner, buffer or format; Init supplies all three.
CMiniportWaveCyclicStreamUsbAudio::CMiniportWaveCyclicStreamUsbAudio(PUNKNOWN outerUnknown)
    : CUnknown(outerUnknown), state(KSSTATE_STOP), miniport(NULL), pin((ULONG)-1), capture(FALSE),
      position(0), bufferBase(NULL), allocatedSize(0), bufferSize(0), formatValid(FALSE),
      channels(0), bitsPerSample(0), samplesPerSecond(0), blockAlign(0), notificationFrames(0),
      writePosition(0), readPosition(0), eventHandle(NULL), event(NULL), outputReady(0),
      renderWriteOffset(0), captureWritten(0) {}

// Walks the state down one step at a time, because StepState only accepts adjacent transitions.
// The adapter format is cleared only if Init succeeded, and the owner is told the stream is gone
// before the buffer is freed. Without an owner, only the buffer and the event are released.
CMiniportWaveCyclicStreamUsbAudio::~CMiniportWaveCyclicStreamUsbAudio() {
    if (miniport != NULL) {
        // Step down as a client closing a running pin would.
        if (state == KSSTATE_RUN)
            SetState(KSSTATE_PAUSE);
        if (state == KSSTATE_PAUSE)
            SetState(KSSTATE_ACQUIRE);
        if (state == KSSTATE_ACQUIRE)
            SetState(KSSTATE_STOP);
        if (formatValid && Adapter() != NULL)
            Adapter()->ClearFormat(capture);
        miniport->StreamGone(this, capture);
    }
    FreeBuffer();
    if (event != NULL) {
        ObDereferenceObject(event);
        event = NULL;
    }
}

NTSTATUS CMiniportWaveCyclicStreamUsbAudio::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (object == NULL)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniportWaveCyclicStream)) {
        *object = static_cast<IMiniportWaveCyclicStream*>(this);
    } else if (IsEqualGUID(iid, IID_IDmaChannel)) {
        *object = static_cast<IDmaChannel*>(this);
    } else {
        *object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    // The AddRef goes through one base so the IUnknown is unambiguous under multiple inheritance.
    // Each successful query adds one reference for the caller to release.
    static_cast<PUNKNOWN>(static_cast<IMiniportWaveCyclicStream*>(this))->AddRef();
    return STATUS_SUCCESS;
}

// Records the owner, pin and direction first, then validates the format and allocates the buffer,
// and only then programs the adapter. On any failure formatValid stays FALSE, so the destructor
// clears no adapter format, and a buffer already allocated is freed there.
NTSTATUS CMiniportWaveCyclicStreamUsbAudio::Init(CMiniportWaveCyclicUsbAudio* owner, ULONG pinId,
                                                 BOOLEAN isCapture, PKSDATAFORMAT dataFormat) {
    PAGED_CODE();
    miniport = owner;
    capture = isCapture;
    pin = pinId;
    state = KSSTATE_STOP;
    position = writePosition = readPosition = 0;
    asioBusy = 0;
    asioRenderFull = 0;
    asioRenderLead = 0;
    PWAVEFORMATEX wave =
        FindWaveFormat(dataFormat, dataFormat != NULL ? dataFormat->FormatSize : 0);
    if (!UsableWaveFormat(wave)) {
        TraceEvents(TRACE_LEVEL_ERROR, "unsupported data format");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    TraceEvents(TRACE_LEVEL_FLOW, "format tag 0x%04X: %u ch, %u bits, %u Hz", wave->wFormatTag,
                wave->nChannels, wave->wBitsPerSample, wave->nSamplesPerSec);
    ULONG bytes = StreamBufferBytes(wave->nBlockAlign, wave->nSamplesPerSec);
    NTSTATUS status = bytes != 0 ? AllocateBuffer(bytes, NULL) : STATUS_INVALID_DEVICE_REQUEST;
    if (NT_SUCCESS(status))
        status = Adapter()->SetFormat(capture, wave->nChannels, wave->wBitsPerSample,
                                      wave->nSamplesPerSec);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "stream format not set: 0x%08X", status);
        return status;
    }
    formatValid = TRUE;
    channels = wave->nChannels;
    bitsPerSample = wave->wBitsPerSample;
    samplesPerSecond = wave->nSamplesPerSec;
    blockAlign = wave->nBlockAlign;
    miniport->OutputDelay(128);
    return STATUS_SUCCESS;
}

// ---- IMiniportWaveCyclicStream ------------------------------------------------------------

NTSTATUS CMiniportWaveCyclicStreamUsbAudio::SetFormat(PKSDATAFORMAT dataFormat) {
    PAGED_CODE();
    // ASIO buffers address the channels and buffer of the format they were attached to.
    if (state == KSSTATE_RUN || HasAsioBuffers())
        return STATUS_INVALID_DEVICE_REQUEST;
    PWAVEFORMATEX wave =
        FindWaveFormat(dataFormat, dataFormat != NULL ? dataFormat->FormatSize : 0);
    if (!UsableWaveFormat(wave))
        return STATUS_INVALID_DEVICE_REQUEST;
    ULONG bytes = StreamBufferBytes(wave->nBlockAlign, wave->nSamplesPerSec);
    if (bytes == 0)
        return STATUS_INVALID_DEVICE_REQUEST;
    // The adapter is switched first; if it refuses, the old buffer and format fields stay as they
    // were.
    NTSTATUS status = Adapter()->ChangeFormat(capture, wave->nChannels, wave->wBitsPerSample,
                                              wave->nSamplesPerSec);
    if (!NT_SUCCESS(status))
        return status;
    FreeBuffer();
    status = AllocateBuffer(bytes, NULL);
    channels = wave->nChannels;
    bitsPerSample = wave->wBitsPerSample;
    samplesPerSecond = wave->nSamplesPerSec;
    // This equals nBlockAlign, which UsableWaveFormat requires; for example, 2 channels of 24 bits
    // give 6.
    blockAlign = (ULONG)bitsPerSample * channels / 8;
    // Positions restart at zero because offsets into the old buffer mean nothing in the new one.
    position = writePosition = readPosition = 0;
    renderWriteOffset = 0;
    return status;
}

// Converts the interval in milliseconds to frames: 10 ms at 48000 Hz gives 480 frames, or a
// 1920-byte frame size with 4-byte blocks. The interval itself is returned unchanged.
ULONG CMiniportWaveCyclicStreamUsbAudio::SetNotificationFreq(ULONG interval, PULONG frameSize) {
    notificationFrames = (ULONG)((ULONGLONG)interval * samplesPerSecond / 1000);
    if (frameSize != NULL)
        *frameSize = notificationFrames * blockAlign;
    return interval;
}

// Performs one adjacent KS transition; any other pair, such as STOP to RUN, returns
// STATUS_INVALID_PARAMETER and leaves the state unchanged. The state field is written only when
// the step succeeds, except that RUN to PAUSE sets it before pausing the adapter.
NTSTATUS CMiniportWaveCyclicStreamUsbAudio::StepState(KSSTATE from, KSSTATE to) {
    PADAPTERUSBAUDIO adapter = Adapter();
    if (from == KSSTATE_STOP && to == KSSTATE_ACQUIRE) {
        state = to;
    } else if (from == KSSTATE_ACQUIRE && to == KSSTATE_STOP) {
        // Stopping resets every position and the render write offset, so the next run starts from
        // an empty buffer and QueueUnplayedRenderData finds nothing stale.
        adapter->StopStream(capture);
        renderWriteOffset = 0;
        InterlockedExchange(&position, 0);
        InterlockedExchange(&writePosition, 0);
        InterlockedExchange(&readPosition, 0);
        state = to;
    } else if ((from == KSSTATE_ACQUIRE && to == KSSTATE_PAUSE) ||
               (from == KSSTATE_PAUSE && to == KSSTATE_ACQUIRE)) {
        state = to;
    } else if (from == KSSTATE_PAUSE && to == KSSTATE_RUN) {
        // The adapter is started before any data is queued, and RunStream comes last, after the
        // queueing and the ASIO step.
        NTSTATUS status = adapter->StartStream(capture);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, "%s start failed: 0x%08X",
                        capture ? "capture" : "render", status);
            return status;
        }
        if (capture) {
            InterlockedExchange(&position, 0);
            InterlockedExchange(&writePosition, 0);
            InterlockedExchange(&readPosition, 0);
            InterlockedExchange(&captureWritten, 0);
            // Without its buffer queued a capture stream would run and never
            // deliver: refuse the run instead, and stay paused.
            status = adapter->QueueCaptureSpace(bufferBase, bufferSize);
            if (!NT_SUCCESS(status)) {
                adapter->StopStream(capture);
                return status;
            }
        } else {
            // Render clears the pending flags and requeues what the port wrote while not running,
            // from the play position up to renderWriteOffset.
            InterlockedExchange(&miniport->togglePending, 0);
            InterlockedExchange(&outputReady, 0);
            QueueUnplayedRenderData();
        }
        if (HasAsioBuffers())
            AsioRunStep();
        adapter->RunStream(capture);
        state = to;
    } else if (from == KSSTATE_RUN && to == KSSTATE_PAUSE) {
        // The state leaves RUN before the adapter pauses, so CopyTo and CopyFrom stop queueing
        // from here on. If capture data arrived, the position becomes the byte after the last
        // block written; for example, writePosition 4092 with 4-byte blocks in a 4096-byte buffer
        // gives 0.
        state = to;
        adapter->PauseStream(capture);
        // The capture transfers have all completed: the last frame they wrote is
        // the client's too, before the next run records from the start again.
        if (capture && !HasAsioBuffers() && InterlockedExchange(&captureWritten, 0) != 0 &&
            bufferSize != 0)
            InterlockedExchange(&position, (LONG)((writePosition + blockAlign) % bufferSize));
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// Asking for the current state succeeds without touching the adapter. Without an owner or adapter,
// nothing changes.
NTSTATUS CMiniportWaveCyclicStreamUsbAudio::SetState(KSSTATE newState) {
    PAGED_CODE();
    if (newState == state)
        return STATUS_SUCCESS;
    if (miniport == NULL || Adapter() == NULL)
        return STATUS_INVALID_DEVICE_STATE;
    return StepState(state, newState);
}

NTSTATUS CMiniportWaveCyclicStreamUsbAudio::GetPosition(PULONG value) {
    if (value == NULL)
        return STATUS_INVALID_PARAMETER;
    *value = (ULONG)InterlockedCompareExchange(&position, 0, 0);
    return STATUS_SUCCESS;
}

// Converts a byte count to 100-ns units. For example, 192000 bytes with 4-byte blocks at 48000 Hz
// give 192000 × 10000000 / 4 / 48000 = 10000000, one second. Multiplying first keeps precision,
// and the product fits 64 bits for counts below about 9.2 × 10^11 bytes.
NTSTATUS CMiniportWaveCyclicStreamUsbAudio::NormalizePhysicalPosition(PLONGLONG physicalPosition) {
    if (physicalPosition == NULL)
        return STATUS_INVALID_PARAMETER;
    if (blockAlign == 0 || samplesPerSecond == 0)
        return STATUS_INVALID_DEVICE_STATE;
    *physicalPosition =
        *physicalPosition * 10000000LL / (LONGLONG)blockAlign / (LONGLONG)samplesPerSecond;
    return STATUS_SUCCESS;
}

void CMiniportWaveCyclicStreamUsbAudio::Silence(PVOID buffer, ULONG byteCount) {
    if (buffer == NULL)
        return;
    // 8-bit PCM is unsigned, so its silence is the midpoint 0x80; wider PCM is signed and uses 0.
    // A DSD stream on the ASIO side is filled with the 0xAA pattern.
    UCHAR silence = asio.IsDsd() ? 0xAA : (bitsPerSample == 8 ? 0x80 : 0);
    RtlFillMemory(buffer, byteCount, silence);
}

// ---- IDmaChannel ----------------------------------------------------------------------------

NTSTATUS CMiniportWaveCyclicStreamUsbAudio::AllocateBuffer(ULONG size,
                                                           PPHYSICAL_ADDRESS constraint) {
    (void)constraint;
    // Does not free an earlier buffer, which is why SetFormat calls FreeBuffer first. The address
    // constraint is ignored, since the buffer comes from plain nonpaged, non-executable pool.
    if (size == 0)
        return STATUS_INVALID_PARAMETER;
    PUCHAR buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, size, USBCL_POOL_TAG);
    if (buffer == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, "no %u-byte cyclic buffer", size);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    bufferBase = buffer;
    allocatedSize = bufferSize = size;
    return STATUS_SUCCESS;
}

void CMiniportWaveCyclicStreamUsbAudio::FreeBuffer() {
    if (bufferBase != NULL)
        ExFreePoolWithTag(bufferBase, USBCL_POOL_TAG);
    // With no buffer and both sizes zero, the copy, queue and pending routines all return early
    // until a new allocation.
    bufferBase = NULL;
    allocatedSize = bufferSize = 0;
}

ULONG CMiniportWaveCyclicStreamUsbAudio::TransferCount() {
    return BufferSize();
}

ULONG CMiniportWaveCyclicStreamUsbAudio::MaximumBufferSize() {
    // Recomputed from the current format, so it matches what Init or SetFormat allocated for that
    // format; before any format is set it is 0.
    return StreamBufferBytes(blockAlign, samplesPerSecond);
}

ULONG CMiniportWaveCyclicStreamUsbAudio::AllocatedBufferSize() {
    return allocatedSize;
}

ULONG CMiniportWaveCyclicStreamUsbAudio::BufferSize() {
    return bufferSize;
}

void CMiniportWaveCyclicStreamUsbAudio::SetBufferSize(ULONG size) {
    // Only shrinks within the allocation; a larger request is ignored without an error.
    if (size <= allocatedSize)
        bufferSize = size;
}

PVOID CMiniportWaveCyclicStreamUsbAudio::SystemAddress() {
    return bufferBase;
}

PPHYSICAL_ADDRESS CMiniportWaveCyclicStreamUsbAudio::PhysicalAddress(PPHYSICAL_ADDRESS address) {
    address->QuadPart = (LONGLONG)(ULONG_PTR)bufferBase;
    return address;
}

PADAPTER_OBJECT CMiniportWaveCyclicStreamUsbAudio::GetAdapterObject() {
    return NULL;
}

// Copies port data into the cyclic buffer, splitting at its end. With a 4096-byte buffer, 200
// bytes written at offset 4000 put 96 at the end and 104 at the start, leaving renderWriteOffset
// at 104. While running, each piece is queued to the adapter, which is notified once after both.
void CMiniportWaveCyclicStreamUsbAudio::CopyTo(PVOID destination, PVOID source, ULONG count) {
    PUCHAR dst = (PUCHAR)destination;
    PUCHAR end = bufferBase + bufferSize;
    // The destination must lie in the cyclic buffer; anything else is dropped.
    if (bufferBase == NULL || dst < bufferBase || dst >= end || source == NULL || count == 0)
        return;
    // Clamping to one lap keeps the second piece from reaching past the destination's own start.
    if (count > bufferSize)
        count = bufferSize;
    ULONG first = (ULONG)(end - dst) < count ? (ULONG)(end - dst) : count;
    // The state is sampled once, so both pieces and the notification agree even if it changes
    // meanwhile.
    BOOLEAN running = state == KSSTATE_RUN;
    RtlCopyMemory(dst, source, first);
    if (running)
        Adapter()->QueueRenderData(dst, first);
    if (count > first) {
        RtlCopyMemory(bufferBase, (PUCHAR)source + first, count - first);
        if (running)
            Adapter()->QueueRenderData(bufferBase, count - first);
    }
    renderWriteOffset = (ULONG)((dst - bufferBase) + count) % bufferSize;
    if (running)
        Adapter()->RenderNotify();
}

// Hands the adapter what lies between the play position and the last byte
// copied in: everything the port wrote that has not been played.
void CMiniportWaveCyclicStreamUsbAudio::QueueUnplayedRenderData() {
    // Equal offsets read as nothing unplayed, so a completely full buffer is not requeued. With
    // play position 4000, write offset 104 and a 4096-byte buffer, (104 + 4096 − 4000) % 4096 =
    // 200 bytes are queued: 96 from offset 4000, then 104 from the start.
    if (bufferBase == NULL || bufferSize == 0)
        return;
    ULONG start = (ULONG)InterlockedCompareExchange(&position, 0, 0) % bufferSize;
    ULONG unplayed = (renderWriteOffset + bufferSize - start) % bufferSize;
    ULONG first = bufferSize - start < unplayed ? bufferSize - start : unplayed;
    if (first != 0)
        Adapter()->QueueRenderData(bufferBase + start, first);
    if (unplayed > first)
        Adapter()->QueueRenderData(bufferBase, unplayed - first);
}

// Works as CopyTo does, but for capture: it copies recorded bytes out, wrapping at the end, and
// while running hands each piece back to the adapter as free recording space.
void CMiniportWaveCyclicStreamUsbAudio::CopyFrom(PVOID destination, PVOID source, ULONG count) {
    PUCHAR src = (PUCHAR)source;
    PUCHAR end = bufferBase + bufferSize;
    if (bufferBase == NULL || src < bufferBase || src >= end || destination == NULL || count == 0)
        return;
    if (count > bufferSize)
        count = bufferSize;
    ULONG first = (ULONG)(end - src) < count ? (ULONG)(end - src) : count;
    // Space read out while the stream is not running is not handed back: the
    // next run hands over the whole buffer, recording from its start again.
    BOOLEAN running = state == KSSTATE_RUN;
    RtlCopyMemory(destination, src, first);
    if (running)
        Adapter()->QueueCaptureSpace(src, first);
    if (count > first) {
        RtlCopyMemory((PUCHAR)destination + first, bufferBase, count - first);
        if (running)
            Adapter()->QueueCaptureSpace(bufferBase, count - first);
    }
}

// ---- notifications ----------------------------------------------------------------------

void CMiniportWaveCyclicStreamUsbAudio::TimingNotification() {
    // Streams with ASIO buffers take their own timing path instead of notifying the port.
    if (HasAsioBuffers()) {
        AsioTimingNotification();
        return;
    }
    if (miniport != NULL && miniport->port != NULL && miniport->serviceGroup != NULL)
        miniport->port->Notify(miniport->serviceGroup);
}

void CMiniportWaveCyclicStreamUsbAudio::ClearBuffer() {
    // The read position catches up with the write position, so PendingBytes returns 0 until more
    // is written.
    InterlockedExchange(&readPosition, writePosition);
    InterlockedExchange(&outputReady, 0);
}

ULONG CMiniportWaveCyclicStreamUsbAudio::PendingBytes() {
    if (writePosition == readPosition || bufferSize == 0)
        return 0;
    // Measures from read to write with wrapping, then adds one block. For example, write 100 and
    // read 4000 in a 4096-byte buffer with 4-byte blocks give −3900 + 4096 = 196, returned as 200.
    LONG difference = writePosition - readPosition;
    if (difference < 0)
        difference += (LONG)bufferSize;
    return (ULONG)difference % bufferSize + blockAlign;
}
