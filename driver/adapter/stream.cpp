// Stream control: formats, start, run, halt, pause and stop per direction, and
// the streaming threads that keep transfers in flight.
#include "adapter.h"
#include "driver/trace.h"

namespace {

// Holds a kernel mutex for one scope: the constructor waits without timeout and not alertably, and
// the destructor releases it, so every return path of a function that declares one leaves the
// mutex free. Because it waits, it is used only from the PAGED_CODE functions below.
class MutexHolder {
public:
    explicit MutexHolder(PKMUTEX m) : mutex(m) {
        KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, NULL);
    }
    ~MutexHolder() { KeReleaseMutex(mutex, FALSE); }

private:
    PKMUTEX mutex;
};

// Blocks the calling thread, not alertably, for the interval RelativeTimeout gives for ms. The
// retry and polling loops below use it as their back-off.
void SleepMilliseconds(LONG ms) {
    LARGE_INTEGER interval = RelativeTimeout(ms);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

} // namespace

// ---- formats -----------------------------------------------------------------

NTSTATUS CAdapterUsbAudio::SetFormat(BOOLEAN capture, ULONG channels, ULONG bits, ULONG rate) {
    // Queued regions are dropped first, even when ChangeFormat then finds the format unchanged or
    // refuses it.
    if (capture)
        FlushCaptureSpace();
    else
        FlushRenderData();
    return ChangeFormat(capture, channels, bits, rate);
}

NTSTATUS CAdapterUsbAudio::ChangeFormat(BOOLEAN capture, ULONG channels, ULONG bits, ULONG rate) {
    PAGED_CODE();
    // StartStream, PauseStream and ClearFormat take the same mutex, so a format never changes
    // while a start or pause is under way.
    MutexHolder lock(&streamMutex);
    StreamFormat* format = &Stream(capture).format;
    // An unchanged format succeeds before the thread state or the engine is looked at, so
    // repeating the current format while streaming is accepted.
    if (format->channels == channels && format->bitsPerSample == bits &&
        format->samplesPerSecond == rate)
        return STATUS_SUCCESS;
    // StartStreamThread clears stopEvent before it creates a thread and sets it again on each
    // failure; StopStreamThread and WaitForStopStreamThread set it. A non-signalled event
    // therefore means a thread of this direction was started and not yet told to stop.
    if (!KeReadStateEvent(&Stream(capture).stopEvent)) {
        TraceEvents(TRACE_LEVEL_ERROR, "format change while the %s thread runs",
                    capture ? "capture" : "render");
        return STATUS_UNSUCCESSFUL;
    }
    if (engine == NULL)
        return STATUS_DEVICE_NOT_READY;
    NTSTATUS status = engine->IsFormatSupported(capture, channels, bits, rate);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "%u ch %u bits %u Hz not supported: 0x%08X", channels, bits,
                    rate, status);
        return status;
    }
    // For example, 2 channels of 24 bits give 2 * 3 = 6 bytes per frame. Bits below 8 give 0,
    // which StartStream later refuses.
    StreamFormat next = {channels, bits, rate, channels * (bits / 8)};
    // The other direction is checked before anything is written, so either both formats take the
    // new value or neither changes.
    if (engine->HasImplicitSource()) {
        // Both directions share one format on an implicit-feedback device.
        status = engine->IsFormatSupported(!capture, channels, bits, rate);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, "other direction refuses the format: 0x%08X", status);
            return status;
        }
        Stream(!capture).format = next;
    }
    *format = next;
    TraceEvents(TRACE_LEVEL_FLOW, "%s format %u ch %u bits %u Hz", capture ? "capture" : "render",
                channels, bits, rate);
    return STATUS_SUCCESS;
}

// Threads are waited for, not only signalled, so no thread reads the format while it is zeroed. A
// zeroed format makes StartStream fail with STATUS_INVALID_DEVICE_STATE until a new format is set.
void CAdapterUsbAudio::ClearFormat(BOOLEAN capture) {
    PAGED_CODE();
    MutexHolder lock(&streamMutex);
    WaitForStopStreamThread(capture);
    if (ImplicitFeedback()) {
        // Both directions share this format: the other thread must not run on
        // while it is cleared under it.
        WaitForStopStreamThread(!capture);
        RtlZeroMemory(&captureStream.format, sizeof(StreamFormat));
        RtlZeroMemory(&renderStream.format, sizeof(StreamFormat));
    } else {
        RtlZeroMemory(&Stream(capture).format, sizeof(StreamFormat));
    }
}

// ---- start, pause, stop, run, halt ---------------------------------------------

// The next capture transfer takes a fresh start frame.
void CAdapterUsbAudio::RestartCaptureFrames() {
    KIRQL oldIrql;
    KeAcquireSpinLock(&captureFrameLock, &oldIrql);
    // The flag and the frame number change together under captureFrameLock, so code reading them
    // under that lock sees both reset at once.
    captureRestart = TRUE;
    captureNextFrame = 0;
    KeReleaseSpinLock(&captureFrameLock, oldIrql);
}

// Stops any earlier thread of this direction (both on an implicit-feedback device), checks the
// format and the DSD/ASIO rule, and changes the device mode if needed. It then hands off to
// DuplexStart, or reads parameters, opens the pipes, initialises the slot semaphores and starts
// the thread. A failure after the pipes opened closes them again.
NTSTATUS CAdapterUsbAudio::StartStream(BOOLEAN capture) {
    PAGED_CODE();
    // The engine is checked before the mutex is taken; every later step calls into it.
    if (engine == NULL)
        return STATUS_DEVICE_NOT_READY;
    MutexHolder lock(&streamMutex);
    BOOLEAN implicit = engine->HasImplicitSource();

    // duplexStartCount counts the starts of an implicit-feedback pair. For example, render starts
    // (count 1, both threads run), capture starts (2, nothing restarted), capture pauses (1,
    // threads keep running), render pauses (0, both threads stop).
    if (implicit && duplexStartCount > 0 && renderStream.thread != NULL &&
        captureStream.thread != NULL) {
        // The other direction already started both threads; stopping them here
        // would cut off the stream that is running.
        InterlockedIncrement(&duplexStartCount);
        return STATUS_SUCCESS;
    }
    // Both threads are waited for and the count reset, because DuplexStart reopens both directions
    // together. This branch is reached when the count was 0 or either thread is gone.
    if (implicit) {
        WaitForStopStreamThread(TRUE);
        WaitForStopStreamThread(FALSE);
        duplexStartCount = 0;
    } else {
        WaitForStopStreamThread(capture);
    }

    StreamFormat* format = &Stream(capture).format;
    // A zero bytesPerFrame also catches a format whose bits per sample were below 8.
    if (format->channels == 0 || format->bytesPerFrame == 0) {
        TraceEvents(TRACE_LEVEL_ERROR, "start without a format");
        return STATUS_INVALID_DEVICE_STATE;
    }
    BOOLEAN asio = IsAsio(capture);
    // On a DSD device, a stream that is not ASIO is refused before any mode change or pipe work.
    if (engine->IsDsd() && !asio) {
        TraceEvents(TRACE_LEVEL_ERROR, "only ASIO streams run on this device");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!asio && deviceMode != 0) {
        // Leaving DSD: both directions stop while the device changes mode.
        NTSTATUS status = SetDeviceMode(0);
        // A failed mode change returns before any parameters, pipes or threads are touched.
        if (!NT_SUCCESS(status))
            return status;
    }
    // DuplexStart does its own parameter, semaphore and pipe work for both directions, so the
    // single-direction setup below is skipped.
    if (implicit)
        return DuplexStart();

    // Parameters come before OpenStreamPipes, which reads params.framesPerTransfer, and before the
    // semaphores below, which are sized from params.transfers.
    ReadAllPerformanceParameters(capture);
    TakeStreamParameters(capture);
    // Only a capture start begins a new capture schedule; render starting beside a
    // running capture leaves that capture's queued transfers where they are.
    if (capture)
        RestartCaptureFrames();

    // On failure the pipes are closed anyway; CloseStreamPipes passes the engine a zeroed
    // selection for this direction.
    NTSTATUS status = OpenStreamPipes(capture);
    if (!NT_SUCCESS(status)) {
        CloseStreamPipes(capture);
        TraceEvents(TRACE_LEVEL_ERROR, "%s stream not opened: 0x%08X",
                    capture ? "capture" : "render", status);
        return status;
    }
    // With an explicit feedback pipe, feedbackSlots starts full and render starts with no credit,
    // so render transfers wait for grants. Without one, feedbackSlots stays empty and render
    // starts with RenderSlotGrant() credits. The renderSlots limit, params.transfers, is the same
    // cap GrantRenderSlot keeps.
    if (!capture) {
        LONG credits;
        if (engine->HasFeedbackPipe(FALSE)) {
            KeInitializeSemaphore(&feedbackSlots, FeedbackSlots, FeedbackSlots);
            credits = 0;
        } else {
            KeInitializeSemaphore(&feedbackSlots, 0, FeedbackSlots);
            credits = (LONG)RenderSlotGrant();
        }
        // renderCredits starts at the semaphore's initial count; GrantRenderSlot refuses any grant
        // that would take it past params.transfers.
        renderCredits = credits;
        KeInitializeSemaphore(&renderSlots, credits, (LONG)renderStream.params.transfers);
        // These counters restart at each render start, so nothing from an earlier run carries
        // over.
        feedbackErrorCount = 0;
        acceptedFeedback = 0;
        renderDeviceLost = 0;
        positionSkipCount = 0;
    } else {
        // Capture begins with all params.transfers slots free, so its thread can queue that many
        // transfers at once.
        KeInitializeSemaphore(&captureSlots, (LONG)captureStream.params.transfers,
                              (LONG)captureStream.params.transfers);
    }
    // StartStreamThread leaves stopEvent set on failure; no thread will close the pipes, so they
    // are closed here.
    status = StartStreamThread(capture);
    if (!NT_SUCCESS(status))
        CloseStreamPipes(capture);
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_FLOW : TRACE_LEVEL_ERROR, "%s start: 0x%08X",
                capture ? "capture" : "render", status);
    return status;
}

// Both directions of an implicit-feedback device open and start together.
// Called with streamMutex held and no thread running.
NTSTATUS CAdapterUsbAudio::DuplexStart() {
    // StartStream resets the count to 0 just before this call, so here it becomes 1. PauseStream's
    // matching decrement to 0 stops both threads.
    if (InterlockedIncrement(&duplexStartCount) != 1)
        return STATUS_SUCCESS;
    ReadAllPerformanceParameters(FALSE);
    ReadAllPerformanceParameters(TRUE);
    TakeStreamParameters(FALSE);
    TakeStreamParameters(TRUE);
    KeInitializeSemaphore(&captureSlots, (LONG)captureStream.params.transfers,
                          (LONG)captureStream.params.transfers);

    // Unlike a single render start, render here starts with all params.transfers slots, whatever
    // the feedback pipe, and positionSkipCount starts at params.transfers instead of 0.
    if (engine->HasFeedbackPipe(FALSE))
        KeInitializeSemaphore(&feedbackSlots, FeedbackSlots, FeedbackSlots);
    else
        KeInitializeSemaphore(&feedbackSlots, 0, FeedbackSlots);
    renderCredits = (LONG)renderStream.params.transfers;
    KeInitializeSemaphore(&renderSlots, (LONG)renderStream.params.transfers,
                          (LONG)renderStream.params.transfers);
    positionSkipCount = renderStream.params.transfers;
    feedbackErrorCount = 0;
    acceptedFeedback = 0;
    renderDeviceLost = 0;
    // The pair begins a new capture schedule together.
    RestartCaptureFrames();

    // Capture opens first, and render is not tried if it fails. Either failure closes both
    // directions and resets the count, so the next start begins from scratch.
    NTSTATUS status = OpenStreamPipes(TRUE);
    if (NT_SUCCESS(status))
        status = OpenStreamPipes(FALSE);
    if (!NT_SUCCESS(status)) {
        CloseStreamPipes(TRUE);
        CloseStreamPipes(FALSE);
        duplexStartCount = 0;
        TraceEvents(TRACE_LEVEL_ERROR, "duplex open failed: 0x%08X", status);
        return status;
    }
    // The capture thread starts first. If render's thread then fails, WaitForStopStreamThread sets
    // capture's stop event, halts it and waits for the thread object.
    status = StartStreamThread(TRUE);
    if (NT_SUCCESS(status)) {
        status = StartStreamThread(FALSE);
        if (!NT_SUCCESS(status)) {
            // The capture thread closes its own pipes as it ends.
            WaitForStopStreamThread(TRUE);
            CloseStreamPipes(FALSE);
        }
    } else {
        CloseStreamPipes(TRUE);
        CloseStreamPipes(FALSE);
    }
    if (!NT_SUCCESS(status))
        duplexStartCount = 0;
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_FLOW : TRACE_LEVEL_ERROR, "duplex start: 0x%08X",
                status);
    return status;
}

// Without implicit feedback, the thread is only signalled here; the thread object is waited for
// and released by the next WaitForStopStreamThread, from StartStream or ClearFormat. A pause with
// no matching start takes the count below 0; it is clamped to 0 and stops nothing.
NTSTATUS CAdapterUsbAudio::PauseStream(BOOLEAN capture) {
    PAGED_CODE();
    MutexHolder lock(&streamMutex);
    if (ImplicitFeedback()) {
        LONG count = InterlockedDecrement(&duplexStartCount);
        if (count < 0) {
            duplexStartCount = 0;
        } else if (count == 0) {
            if (renderStream.thread != NULL)
                StopStreamThread(FALSE);
            if (captureStream.thread != NULL)
                StopStreamThread(TRUE);
        }
    } else {
        StopStreamThread(capture);
    }
    if (capture) {
        // The capture transfers in flight hold what the device recorded up to the
        // pause: they complete into the stream's buffer before its space goes.
        WaitForCaptureInFlight();
        FlushCaptureSpace();
    }
    return STATUS_SUCCESS;
}

// Only render's queued byte count is zeroed; threads, pipes and queued regions stay as they are.
NTSTATUS CAdapterUsbAudio::StopStream(BOOLEAN capture) {
    if (!capture)
        InterlockedExchange(&queuedRenderBytes, 0);
    return STATUS_SUCCESS;
}

// Setting a running event lets that direction's thread pass its event wait and submit. The render
// wake gives the waiting thread a priority increment of 8, capture's none. implicitCredit is
// zeroed under its lock before render wakes.
NTSTATUS CAdapterUsbAudio::RunStream(BOOLEAN capture) {
    KIRQL oldIrql;
    if (capture) {
        MarkFirstCompletion(TRUE);
        KeSetEvent(&captureStream.runningEvent, 0, FALSE);
    } else {
        KeAcquireSpinLock(&implicitCreditLock, &oldIrql);
        implicitCredit = 0;
        KeReleaseSpinLock(&implicitCreditLock, oldIrql);
        MarkFirstCompletion(FALSE);
        KeSetEvent(&renderStream.runningEvent, 8, FALSE);
    }
    // Capture transfers already queued keep their schedule: a fresh start frame
    // would land inside the frames they cover (render starting under a running
    // capture, or an implicit-feedback pair). A falling-behind schedule still
    // restarts on its own.
    KeAcquireSpinLock(&captureStream.inFlightLock, &oldIrql);
    BOOLEAN captureQueued = captureStream.inFlight != 0;
    KeReleaseSpinLock(&captureStream.inFlightLock, oldIrql);
    if (!captureQueued) {
        KeAcquireSpinLock(&captureFrameLock, &oldIrql);
        captureRestart = TRUE;
        KeReleaseSpinLock(&captureFrameLock, oldIrql);
    }
    return STATUS_SUCCESS;
}

// Clearing a running event makes that thread stop at its event wait, holding the slot it took.
// Render also waits up to 1 s for its idle event, but only below DISPATCH_LEVEL, where a wait with
// a timeout is allowed. A timeout is only traced; success is returned either way.
NTSTATUS CAdapterUsbAudio::HaltStream(BOOLEAN capture) {
    if (capture) {
        KeClearEvent(&captureStream.runningEvent);
        return STATUS_SUCCESS;
    }
    KeClearEvent(&renderStream.runningEvent);
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        LARGE_INTEGER timeout = RelativeTimeout(1000);
        if (KeWaitForSingleObject(&renderStream.idleEvent, Executive, KernelMode, FALSE,
                                  &timeout) == STATUS_TIMEOUT)
            TraceEvents(TRACE_LEVEL_WARNING, "render transfers still in flight after 1 s");
    }
    return STATUS_SUCCESS;
}

// ---- buffer lists ----------------------------------------------------------------

// A region entry from the lookaside list or, when it has none, one of the spares.
BufferEntry* CAdapterUsbAudio::AllocateBufferEntry() {
    // Spares are claimed by an interlocked compare-exchange from 0 to 1, so two callers never take
    // the same spare. NULL means the lookaside list and all SpareBufferEntries spares are used up.
    BufferEntry* entry = (BufferEntry*)ExAllocateFromNPagedLookasideList(&bufferEntryPool);
    if (entry != NULL)
        return entry;
    for (ULONG i = 0; i < SpareBufferEntries; i++) {
        if (InterlockedCompareExchange(&spareBusy[i], 1, 0) == 0) {
            TraceEvents(TRACE_LEVEL_WARNING, "no region entry: spare %u used", i);
            return &spareEntries[i];
        }
    }
    return NULL;
}

void CAdapterUsbAudio::FreeBufferEntry(BufferEntry* entry) {
    // Spares are recognised by address and freed by clearing their busy flag; every other entry
    // goes back to the lookaside list, so each entry passed here must come from
    // AllocateBufferEntry.
    if (entry >= spareEntries && entry < spareEntries + SpareBufferEntries) {
        InterlockedExchange(&spareBusy[entry - spareEntries], 0);
        return;
    }
    ExFreeToNPagedLookasideList(&bufferEntryPool, entry);
}

// Null or empty regions are ignored. The byte count rises before the entry is listed; the flush
// below subtracts each entry's remaining bytes. When no entry is available the bytes are dropped,
// and the caller only sees a trace.
void CAdapterUsbAudio::QueueRenderData(PVOID address, ULONG length) {
    if (address == NULL || length == 0)
        return;
    BufferEntry* entry = AllocateBufferEntry();
    if (entry == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, "no buffer entry: %u render bytes dropped", length);
        return;
    }
    entry->start = entry->current = (PUCHAR)address;
    entry->remaining = length;
    InterlockedExchangeAdd(&queuedRenderBytes, (LONG)length);
    KIRQL oldIrql;
    KeAcquireSpinLock(&renderListLock, &oldIrql);
    InsertTailList(&renderDataList, &entry->link);
    KeReleaseSpinLock(&renderListLock, oldIrql);
}

// Same as QueueRenderData, but there is no byte count, and a missing entry is returned to the
// caller as STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS CAdapterUsbAudio::QueueCaptureSpace(PVOID address, ULONG length) {
    if (address == NULL || length == 0)
        return STATUS_SUCCESS;
    BufferEntry* entry = AllocateBufferEntry();
    if (entry == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, "no buffer entry: %u capture bytes dropped", length);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    entry->start = entry->current = (PUCHAR)address;
    entry->remaining = length;
    KIRQL oldIrql;
    KeAcquireSpinLock(&captureListLock, &oldIrql);
    InsertTailList(&captureSpaceList, &entry->link);
    KeReleaseSpinLock(&captureListLock, oldIrql);
    return STATUS_SUCCESS;
}

// Frees every queued render region; the caller holds transferLock.
void CAdapterUsbAudio::FlushRenderDataLocked() {
    // transferLock is already held, so the IRQL is DISPATCH_LEVEL and the DPC-level variant
    // applies; the lock order is transferLock, then renderListLock.
    KeAcquireSpinLockAtDpcLevel(&renderListLock);
    while (!IsListEmpty(&renderDataList)) {
        BufferEntry* entry = CONTAINING_RECORD(RemoveHeadList(&renderDataList), BufferEntry, link);
        // InterlockedExchangeAdd returns the old value, so subtracting remaining gives the new
        // one. For example, a count of 100 and an entry with 300 remaining gives -200, and the
        // count is reset to 0. StopStream zeroing the count while entries stay listed leads to
        // this.
        LONG left = InterlockedExchangeAdd(&queuedRenderBytes, -(LONG)entry->remaining) -
                    (LONG)entry->remaining;
        if (left < 0)
            InterlockedExchange(&queuedRenderBytes, 0);
        FreeBufferEntry(entry);
    }
    KeReleaseSpinLockFromDpcLevel(&renderListLock);
}

void CAdapterUsbAudio::FlushRenderData() {
    KLOCK_QUEUE_HANDLE lockHandle;
    // transferLock is taken first, the same order RecoverRenderError uses when it flushes under
    // transferLock.
    KeAcquireInStackQueuedSpinLock(&transferLock, &lockHandle);
    FlushRenderDataLocked();
    KeReleaseInStackQueuedSpinLock(&lockHandle);
}

void CAdapterUsbAudio::FlushCaptureSpace() {
    KIRQL oldIrql;
    // Capture regions carry no byte count; each entry is only unlinked and freed.
    KeAcquireSpinLock(&captureListLock, &oldIrql);
    while (!IsListEmpty(&captureSpaceList)) {
        BufferEntry* entry =
            CONTAINING_RECORD(RemoveHeadList(&captureSpaceList), BufferEntry, link);
        FreeBufferEntry(entry);
    }
    KeReleaseSpinLock(&captureListLock, oldIrql);
}

// ---- render slots ------------------------------------------------------------------

void CAdapterUsbAudio::GrantRenderSlot() {
    // The credit is raised first; if it passes params.transfers it is undone and the semaphore is
    // not released, which keeps it within its limit. For example, with 4 transfers and 4 credits,
    // the increment gives 5, it is undone to 4, and nothing is granted.
    LONG credits = InterlockedIncrement(&renderCredits);
    if (credits > (LONG)renderStream.params.transfers) {
        InterlockedDecrement(&renderCredits);
        return;
    }
    KeReleaseSemaphore(&renderSlots, 0, 1, FALSE);
}

void CAdapterUsbAudio::GrantRenderSlots(ULONG count) {
    // Each grant is capped on its own, so granting params.transfers fills the semaphore to its
    // limit and never past it.
    for (ULONG i = 0; i < count; i++)
        GrantRenderSlot();
}

void CAdapterUsbAudio::RenderNotify() {
    // An ASIO half is taken when the client reports it, not at the next refill:
    // with halves shorter than a transfer, reports would otherwise collapse.
    // Only another client needs to know whether the data list ran empty.
    BOOLEAN notify = IsAsio(FALSE);
    if (!notify) {
        KIRQL oldIrql;
        KeAcquireSpinLock(&renderListLock, &oldIrql);
        notify = IsListEmpty(&renderDataList);
        KeReleaseSpinLock(&renderListLock, oldIrql);
    }
    if (notify)
        NotifyMiniport(FALSE);
    // Slots are granted after the miniport is notified, or not, and each grant stops at the
    // params.transfers cap.
    GrantRenderSlots(RenderSlotGrant());
}

// ---- in-flight counters ---------------------------------------------------------------

void CAdapterUsbAudio::InFlightIncrement(BOOLEAN capture) {
    // The idle event is cleared on the 0 to 1 step, under the lock, so a waiter never finds the
    // stream idle while a transfer is counted.
    PKSPIN_LOCK lock = &Stream(capture).inFlightLock;
    LONG* count = &Stream(capture).inFlight;
    KIRQL oldIrql;
    KeAcquireSpinLock(lock, &oldIrql);
    if ((*count)++ == 0)
        KeClearEvent(&Stream(capture).idleEvent);
    KeReleaseSpinLock(lock, oldIrql);
}

// A decrement below zero is traced and clamped. At 0 the idle event is set under the lock, which
// keeps the event signalled exactly while the count is 0.
void CAdapterUsbAudio::InFlightDecrement(BOOLEAN capture) {
    PKSPIN_LOCK lock = &Stream(capture).inFlightLock;
    LONG* count = &Stream(capture).inFlight;
    KIRQL oldIrql;
    KeAcquireSpinLock(lock, &oldIrql);
    if (*count <= 0) {
        TraceEvents(TRACE_LEVEL_ERROR, "%s in-flight count below zero",
                    capture ? "capture" : "render");
        *count = 0;
    } else {
        --*count;
    }
    if (*count == 0)
        KeSetEvent(&Stream(capture).idleEvent, 0, FALSE);
    KeReleaseSpinLock(lock, oldIrql);
}

// Waits without a timeout until no transfer of the direction is counted in flight. The thread
// bodies call it before they free transfer entries and close pipes.
void CAdapterUsbAudio::WaitForIdle(BOOLEAN capture) {
    PKSPIN_LOCK lock = &Stream(capture).inFlightLock;
    KeWaitForSingleObject(&Stream(capture).idleEvent, Executive, KernelMode, FALSE, NULL);
    // The last decrement sets the event under the lock and releases the lock
    // after it; once we hold the lock, that release is behind us.
    KIRQL oldIrql;
    KeAcquireSpinLock(lock, &oldIrql);
    KeReleaseSpinLock(lock, oldIrql);
}

// Waits until the capture transfers in flight now have completed, at most 1 s
// (a transfer completes, with data or an error, once its frames have passed).
// The stream keeps running meanwhile, so their data still reaches its buffer.
void CAdapterUsbAudio::WaitForCaptureInFlight() {
    KIRQL oldIrql;
    KeAcquireSpinLock(&captureStream.inFlightLock, &oldIrql);
    LONG pending = captureStream.inFlight;
    KeReleaseSpinLock(&captureStream.inFlightLock, oldIrql);
    // The reads use compare-exchange of 0 with 0 as an atomic read. For example, with 50
    // completions and 3 pending, the target is 53. Comparing by signed difference stays correct
    // when the counter wraps.
    const LONG target = InterlockedCompareExchange(&captureStream.completions, 0, 0) + pending;
    // The wait ends on the target rather than on inFlight reaching 0, because the running stream
    // keeps submitting new transfers. It also ends when inFlight reads 0.
    for (ULONG waited = 0; pending != 0; waited++) {
        if (InterlockedCompareExchange(&captureStream.completions, 0, 0) - target >= 0)
            return;
        KeAcquireSpinLock(&captureStream.inFlightLock, &oldIrql);
        pending = captureStream.inFlight;
        KeReleaseSpinLock(&captureStream.inFlightLock, oldIrql);
        if (pending == 0)
            return;
        // 1000 rounds of a 1 ms sleep give the 1 s limit; each sleep may last longer, so the limit
        // is at least 1 s.
        if (waited == 1000) {
            TraceEvents(TRACE_LEVEL_WARNING, "capture transfers still in flight after 1 s");
            return;
        }
        SleepMilliseconds(1);
    }
}

// ---- pipes and threads -------------------------------------------------------------------

NTSTATUS CAdapterUsbAudio::OpenStreamPipes(BOOLEAN capture) {
    // The engine may choose different channels and bits from the client's format, so deviceFormat
    // is kept apart from format, with the client's rate. For example, a 2-channel 16-bit client on
    // a 24-bit device gets 6 bytes per device frame against 4. The engine must exist, which
    // StartStream checks.
    StreamFormat* format = &Stream(capture).format;
    StreamSelection selection;
    RtlZeroMemory(&selection, sizeof(selection));
    selection.isInput = capture;
    selection.channels = format->channels;
    selection.bits = format->bitsPerSample;
    selection.rate = format->samplesPerSecond;
    selection.framesPerUrb = Stream(capture).params.framesPerTransfer;
    BOOLEAN implicit = engine->HasImplicitSource();
    NTSTATUS status = engine->SelectStreamingFormat(&selection, implicit);
    if (!NT_SUCCESS(status))
        return status;
    StreamFormat device = {selection.channelsChosen, selection.bitsChosen, format->samplesPerSecond,
                           selection.channelsChosen * (selection.bitsChosen / 8)};
    if (capture) {
        captureStream.deviceFormat = device;
        // maxBytesPerUrb sizes each render transfer buffer in AllocateRenderTransfers. The nominal
        // and frames fields are written only on implicit-feedback devices and otherwise keep
        // earlier values.
        captureStream.transferBytes = selection.maxBytesPerUrb;
        if (implicit) {
            captureStream.nominalBytes = selection.urbBytesNominal;
            captureStream.framesBelow = selection.framesBelow;
            captureStream.framesAbove = selection.framesAbove;
        }
    } else {
        renderStream.deviceFormat = device;
        renderStream.transferBytes = selection.maxBytesPerUrb;
        if (implicit) {
            renderStream.nominalBytes = selection.urbBytesNominal;
            renderStream.framesBelow = selection.framesBelow;
            renderStream.framesAbove = selection.framesAbove;
        }
    }
    TraceEvents(TRACE_LEVEL_FLOW, "%s open: device %u ch %u bits, %u bytes per transfer",
                capture ? "capture" : "render", device.channels, device.bitsPerSample,
                selection.maxBytesPerUrb);
    return STATUS_SUCCESS;
}

// Closing selects a zeroed selection that keeps only the direction. Without an engine nothing
// happens, and an engine failure is only traced.
void CAdapterUsbAudio::CloseStreamPipes(BOOLEAN capture) {
    if (engine == NULL)
        return;
    StreamSelection selection;
    RtlZeroMemory(&selection, sizeof(selection));
    selection.isInput = capture;
    NTSTATUS status = engine->SelectStreamingFormat(&selection, engine->HasImplicitSource());
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, "%s close: 0x%08X", capture ? "capture" : "render", status);
}

NTSTATUS CAdapterUsbAudio::StartStreamThread(BOOLEAN capture) {
    PKEVENT stopEvent = &Stream(capture).stopEvent;
    PKSTART_ROUTINE routine;
    // Cleared before any thread exists, so a new thread never sees an old stop. Each failure below
    // sets it again, so ChangeFormat sees no running thread.
    KeClearEvent(stopEvent);
    if (capture) {
        routine = CaptureThread;
    } else {
        MarkFirstCompletion(FALSE);
        // The device's clock must lock to the new rate before data flows.
        KTIMER timer;
        KeInitializeTimer(&timer);
        LARGE_INTEGER due = RelativeTimeout(100);
        KeSetTimer(&timer, due, NULL);
        BOOLEAN stable = FALSE;
        // The 1 ms wait on the 100 ms timer is also the poll interval: a timeout means time is
        // left, and any other result means the timer fired and the clock is still unstable.
        for (;;) {
            if (engine->IsClockStable(FALSE)) {
                stable = TRUE;
                break;
            }
            LARGE_INTEGER oneMs = RelativeTimeout(1);
            if (KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &oneMs) !=
                STATUS_TIMEOUT)
                break;
        }
        KeCancelTimer(&timer);
        if (!stable) {
            KeSetEvent(stopEvent, 0, FALSE);
            TraceEvents(TRACE_LEVEL_ERROR, "render clock not stable within 100 ms");
            return STATUS_UNSUCCESSFUL;
        }
        routine = engine->HasFeedbackPipe(FALSE) ? StreamOutWithExplicitFeedbackEndpointThread
                                                 : RenderThread;
    }

    HANDLE handle = NULL;
    // this is the thread's context, so the adapter must stay valid until the thread ends, which
    // WaitForStopStreamThread waits for.
    NTSTATUS status =
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, routine, this);
    if (!NT_SUCCESS(status)) {
        KeSetEvent(stopEvent, 0, FALSE);
        TraceEvents(TRACE_LEVEL_ERROR, "thread not created: 0x%08X", status);
        return status;
    }
    PVOID thread = NULL;
    // The handle is closed once the thread object is referenced; that reference is what
    // WaitForStopStreamThread waits on and then drops.
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, NULL, KernelMode, &thread, NULL);
    ZwClose(handle);
    if (!NT_SUCCESS(status)) {
        // The thread runs but cannot be waited for: tell it to stop at once.
        KeSetEvent(stopEvent, 0, FALSE);
        TraceEvents(TRACE_LEVEL_ERROR, "thread object not referenced: 0x%08X", status);
        return status;
    }
    // WaitForStopStreamThread takes the pointer with an exchange to NULL, so exactly one caller
    // waits for and dereferences each thread object.
    InterlockedExchangePointer(&Stream(capture).thread, thread);
    return STATUS_SUCCESS;
}

void CAdapterUsbAudio::StopStreamThread(BOOLEAN capture) {
    // Only signals; the thread object stays published for WaitForStopStreamThread.
    KeSetEvent(&Stream(capture).stopEvent, 0, FALSE);
    if (!capture) {
        // A render thread that has spent its slots waits for one before it looks
        // at the stop event; nothing else may grant it one once the stream pauses.
        GrantRenderSlots(renderStream.params.transfers);
    }
}

void CAdapterUsbAudio::WaitForStopStreamThread(BOOLEAN capture) {
    // A second call finds NULL and returns, so stopping twice is harmless. Capture is waited for
    // without limit.
    PVOID thread = InterlockedExchangePointer(&Stream(capture).thread, NULL);
    if (thread == NULL)
        return;
    if (capture) {
        KeSetEvent(&captureStream.stopEvent, 0, FALSE);
        HaltStream(TRUE);
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
    } else {
        KeSetEvent(&renderStream.stopEvent, 0, FALSE);
        HaltStream(FALSE);
        GrantRenderSlots(renderStream.params.transfers);
        // Render is waited for in 10 s rounds. Each round halts the stream and grants slots again,
        // because the thread may have used the earlier grants and be back waiting for a slot.
        for (;;) {
            LARGE_INTEGER timeout = RelativeTimeout(10 * 1000);
            if (KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &timeout) !=
                STATUS_TIMEOUT)
                break;
            TraceEvents(TRACE_LEVEL_ERROR, "render thread still running 10 s after stop");
            HaltStream(FALSE);
            GrantRenderSlots(renderStream.params.transfers);
        }
    }
    ObDereferenceObject(thread);
}

// ---- render threads ----------------------------------------------------------------------

ULONG CAdapterUsbAudio::AllocateRenderTransfers() {
    // Each entry needs a buffer, an MDL and a work item, each built only if the one before exists,
    // so a missing work item means some step failed. Zeroing first lets FreeTransferEntry free
    // only the parts that exist. Failed entries are skipped, so fewer than params.transfers
    // entries may exist.
    ULONG made = 0;
    for (ULONG i = 0; i < renderStream.params.transfers; i++) {
        TransferEntry* entry =
            (TransferEntry*)ExAllocateFromNPagedLookasideList(&transferEntryPool);
        if (entry == NULL)
            continue;
        RtlZeroMemory(entry, sizeof(*entry));
        entry->adapter = this;
        if (renderStream.transferBytes != 0)
            entry->buffer = (PUCHAR)ExAllocatePoolWithTag(
                NonPagedPoolNx, renderStream.transferBytes, USBCL_POOL_TAG);
        if (entry->buffer != NULL)
            entry->mdl =
                IoAllocateMdl(entry->buffer, renderStream.transferBytes, FALSE, FALSE, NULL);
        if (entry->mdl != NULL)
            entry->workItem = IoAllocateWorkItem(deviceObject);
        if (entry->workItem == NULL) {
            TraceEvents(TRACE_LEVEL_ERROR, "render transfer %u not allocated", i);
            FreeTransferEntry(entry);
            continue;
        }
        MmBuildMdlForNonPagedPool(entry->mdl);
        KLOCK_QUEUE_HANDLE lockHandle;
        KeAcquireInStackQueuedSpinLock(&transferLock, &lockHandle);
        InsertTailList(&freeTransferList, &entry->link);
        KeReleaseInStackQueuedSpinLock(&lockHandle);
        made++;
    }
    return made;
}

// Parts are freed in reverse order of allocation, skipping any that are null.
void CAdapterUsbAudio::FreeTransferEntry(TransferEntry* entry) {
    if (entry->workItem != NULL)
        IoFreeWorkItem(entry->workItem);
    if (entry->mdl != NULL)
        IoFreeMdl(entry->mdl);
    if (entry->buffer != NULL)
        ExFreePool(entry->buffer);
    ExFreeToNPagedLookasideList(&transferEntryPool, entry);
}

// Entries are moved to a local list under transferLock and freed after it is released. Only
// entries on the free list are freed, which is why the thread body calls this after WaitForIdle.
void CAdapterUsbAudio::FreeRenderTransfers() {
    KLOCK_QUEUE_HANDLE lockHandle;
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    KeAcquireInStackQueuedSpinLock(&transferLock, &lockHandle);
    while (!IsListEmpty(&freeTransferList))
        InsertTailList(&taken, RemoveHeadList(&freeTransferList));
    KeReleaseInStackQueuedSpinLock(&lockHandle);
    while (!IsListEmpty(&taken))
        FreeTransferEntry(CONTAINING_RECORD(RemoveHeadList(&taken), TransferEntry, link));
}

// Aborts the render traffic (the pipe abort with explicit feedback, AbortRender otherwise), waits
// without a timeout until nothing is in flight, then resets the pipes. Only after that, under
// transferLock, does it restart the first-completion mark and halt the stream when needed.
void CAdapterUsbAudio::RecoverRenderError(BOOLEAN explicitFeedback) {
    if (explicitFeedback) {
        NTSTATUS status = engine->RenderPipeAbort();
        // After a device loss the thread pauses 100 ms before resetting.
        if (IsDeviceGone(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, "render device gone: 0x%08X", status);
            SleepMilliseconds(100);
        }
    } else {
        engine->AbortRender();
    }
    KeWaitForSingleObject(&renderStream.idleEvent, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = engine->ResetRenderPipe();
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, "render pipe reset: 0x%08X", status);
    if (explicitFeedback) {
        status = engine->ResetFeedbackPipe();
        if (!NT_SUCCESS(status))
            TraceEvents(TRACE_LEVEL_ERROR, "feedback pipe reset: 0x%08X", status);
        feedbackErrorCount = 0;
    }

    // The flag is read and cleared in one exchange, so each loss halts the stream once.
    BOOLEAN deviceLost = InterlockedExchange(&renderDeviceLost, 0) != 0;
    KLOCK_QUEUE_HANDLE lockHandle;
    KeAcquireInStackQueuedSpinLock(&transferLock, &lockHandle);
    MarkFirstCompletion(FALSE);
    if (deviceLost && !IsAsio(FALSE)) {
        // Every transfer to a gone device fails at once: retrying would spin. The
        // stream halts until the client runs it again.
        KeClearEvent(&renderStream.runningEvent);
        TraceEvents(TRACE_LEVEL_ERROR, "render device gone: stream halted");
    }
    // ASIO recovery clears the client buffer, drops the queued regions (transferLock is held, as
    // FlushRenderDataLocked needs) and halts the stream. The buffer is toggled only when capture
    // is not running.
    if (IsAsio(FALSE)) {
        // The ASIO client must run the stream again after an error.
        waveMiniport->ClearBuffer(FALSE);
        FlushRenderDataLocked();
        KeClearEvent(&renderStream.runningEvent);
        if (!IsCaptureRunning())
            MiniportBufferToggle();
    }
    KeReleaseInStackQueuedSpinLock(&lockHandle);
    // Cleared last, so that a cleared error means the recovery is complete.
    KeClearEvent(&renderStream.errorEvent);
    TraceEvents(TRACE_LEVEL_WARNING, "render recovered");
}

// Each round takes a slot, then waits for stop, error or running. With WaitAny the lowest
// satisfied index is returned, so stop wins over error and error over running. A halted stream
// blocks here holding its slot.
void CAdapterUsbAudio::RenderThreadBody(BOOLEAN explicitFeedback) {
    // The count made is not used; a thread with no transfer entries still runs its loop.
    AllocateRenderTransfers();
    PVOID events[3] = {&renderStream.stopEvent, &renderStream.errorEvent,
                       &renderStream.runningEvent};
    PVOID slots[2] = {&renderSlots, &feedbackSlots};
    for (;;) {
        BOOLEAN renderSlot = TRUE;
        if (explicitFeedback) {
            // STATUS_WAIT_0 is a render slot and STATUS_WAIT_1 a feedback slot; when both are
            // available, the render slot is taken.
            NTSTATUS taken = KeWaitForMultipleObjects(2, slots, WaitAny, Executive, KernelMode,
                                                      FALSE, NULL, NULL);
            renderSlot = taken == STATUS_WAIT_0;
        } else {
            KeWaitForSingleObject(&renderSlots, Executive, KernelMode, FALSE, NULL);
        }
        NTSTATUS which =
            KeWaitForMultipleObjects(3, events, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
        if (which == STATUS_WAIT_0 || which == STATUS_WAIT_1) {
            // Give back what was taken; the semaphore and its credit stay balanced.
            KeReleaseSemaphore(renderSlot ? &renderSlots : &feedbackSlots, 0, 1, FALSE);
            if (which == STATUS_WAIT_0) {
                FlushPartialRenderTransfer();
                break;
            }
            RecoverRenderError(explicitFeedback);
            continue;
        }
        // The transfer is counted before it is submitted, in both branches, so WaitForIdle and
        // HaltStream never find render idle while it is being handed over.
        InFlightIncrement(FALSE);
        if (renderSlot) {
            SubmitRenderTransfer(NULL);
        } else if (!ExplicitFeedbackStart(NULL, NULL)) {
            // The slot is back at once: a feedback endpoint that can never be
            // read (no packet size, not isochronous) must not make this loop spin.
            SleepMilliseconds(1);
        }
    }
    // Teardown order: wait until no render transfer is in flight, free the listed transfer
    // entries, close the pipes, then drop the queued regions.
    WaitForIdle(FALSE);
    FreeRenderTransfers();
    CloseStreamPipes(FALSE);
    FlushRenderData();
    TraceEvents(TRACE_LEVEL_FLOW, "render thread ends");
}

// Runs the body without explicit feedback and ends the system thread.
void CAdapterUsbAudio::RenderThread(PVOID context) {
    ((CAdapterUsbAudio*)context)->RenderThreadBody(FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Runs the body with explicit feedback and ends the system thread.
void CAdapterUsbAudio::StreamOutWithExplicitFeedbackEndpointThread(PVOID context) {
    ((CAdapterUsbAudio*)context)->RenderThreadBody(TRUE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// ---- capture thread --------------------------------------------------------------------------

void CAdapterUsbAudio::CaptureThreadBody() {
    // Capture transfers are needed while capture runs, and on an implicit-feedback
    // device also while render runs (they pace it).
    PVOID events[4] = {&captureStream.stopEvent, &captureStream.errorEvent,
                       &captureStream.runningEvent, &renderStream.runningEvent};
    // KeWaitForMultipleObjects needs caller-supplied wait blocks for more than THREAD_WAIT_OBJECTS
    // (3) objects, and four events are waited for on implicit-feedback devices.
    KWAIT_BLOCK waitBlocks[4];
    // Only an implicit-feedback device adds render's running event, so render running alone still
    // drives capture submissions.
    ULONG eventCount = ImplicitFeedback() ? 4 : 3;
    for (;;) {
        // The slot wait limits the queued capture transfers to the semaphore's count,
        // params.transfers at start.
        KeWaitForSingleObject(&captureSlots, Executive, KernelMode, FALSE, NULL);
        NTSTATUS which = KeWaitForMultipleObjects(eventCount, events, WaitAny, Executive,
                                                  KernelMode, FALSE, NULL, waitBlocks);
        // A stop leaves the loop still holding this round's slot, which is given back after the
        // loop.
        if (which == STATUS_WAIT_0)
            break;
        // On error the slot is returned and the error cleared before the 1 ms pause.
        if (which == STATUS_WAIT_1) {
            KeReleaseSemaphore(&captureSlots, 0, 1, FALSE);
            KeClearEvent(&captureStream.errorEvent);
            // A device that fails every transfer must not make this loop spin.
            SleepMilliseconds(1);
            continue;
        }
        InFlightIncrement(TRUE);
        SubmitCaptureTransfer(NULL, NULL);
    }
    // After its slot is returned, the thread waits for idle and then closes the capture pipes
    // itself, which DuplexStart's failure path relies on.
    KeReleaseSemaphore(&captureSlots, 0, 1, FALSE);
    WaitForIdle(TRUE);
    CloseStreamPipes(TRUE);
    TraceEvents(TRACE_LEVEL_FLOW, "capture thread ends");
}

// Runs the capture body and ends the system thread.
void CAdapterUsbAudio::CaptureThread(PVOID context) {
    ((CAdapterUsbAudio*)context)->CaptureThreadBody();
    PsTerminateSystemThread(STATUS_SUCCESS);
}
