// Transfer paths: sizing, filling and submitting render transfers, explicit
// feedback reads, capture transfers at explicit start frames, their completions,
// and the sample repacking between client and device formats.
#include "adapter.h"
#include "driver/sample_move.h"
#include "driver/trace.h"
#include "feedback.h"

namespace {

inline void CopyBytes(PUCHAR destination, const UCHAR* source, ULONG count, BOOLEAN flipSign) {
    if (!flipSign) {
        memcpy(destination, source, count);
        return;
    }
    for (ULONG i = 0; i < count; i++)
        destination[i] = (UCHAR)(source[i] ^ 0x80);
}

// Samples wider than 4 bytes: byte by byte.
void ConvertWideSamples(PUCHAR destination, const UCHAR* source, ULONG frames, ULONG sourceChannels,
                        ULONG sourceSample, ULONG destinationChannels, ULONG destinationSample) {
    const ULONG sourceFrame = sourceChannels * sourceSample;
    const ULONG destinationFrame = destinationChannels * destinationSample;
    // Unsigned 8-bit against signed wider samples: the sign bit of the top byte flips.
    BOOLEAN flipSign = (sourceSample == 1) != (destinationSample == 1);
    for (ULONG f = 0; f < frames; f++) {
        const UCHAR* in = source + (size_t)f * sourceFrame;
        PUCHAR out = destination + (size_t)f * destinationFrame;
        for (ULONG c = 0; c < destinationChannels; c++, out += destinationSample) {
            if (c >= sourceChannels) {
                memset(out, destinationSample == 1 ? 0x80 : 0, destinationSample);
                continue;
            }
            const UCHAR* sample = in + (size_t)c * sourceSample;
            if (destinationSample >= sourceSample) {
                ULONG pad = destinationSample - sourceSample;
                memset(out, 0, pad);
                CopyBytes(out + pad, sample, sourceSample, flipSign);
            } else {
                CopyBytes(out, sample + (sourceSample - destinationSample), destinationSample,
                          flipSign);
            }
        }
    }
}

typedef void (*FrameMover)(const UCHAR*, UCHAR*, SIZE_T, ULONG, ULONG);

// By source and destination sample bytes, 1 to 4.
const FrameMover kFrameMovers[4][4] = {
    {samplemove::MoveFrames<1, 1>, samplemove::MoveFrames<1, 2>, samplemove::MoveFrames<1, 3>,
     samplemove::MoveFrames<1, 4>},
    {samplemove::MoveFrames<2, 1>, samplemove::MoveFrames<2, 2>, samplemove::MoveFrames<2, 3>,
     samplemove::MoveFrames<2, 4>},
    {samplemove::MoveFrames<3, 1>, samplemove::MoveFrames<3, 2>, samplemove::MoveFrames<3, 3>,
     samplemove::MoveFrames<3, 4>},
    {samplemove::MoveFrames<4, 1>, samplemove::MoveFrames<4, 2>, samplemove::MoveFrames<4, 3>,
     samplemove::MoveFrames<4, 4>},
};

} // namespace

// ---- sample repacking --------------------------------------------------------------

ULONG CAdapterUsbAudio::ConvertFrames(PUCHAR destination, const UCHAR* source, ULONG sourceBytes,
                                      ULONG sourceChannels, ULONG sourceBits,
                                      ULONG destinationChannels, ULONG destinationBits) {
    ULONG sourceSample = sourceBits / 8;
    ULONG destinationSample = destinationBits / 8;
    if (destination == NULL || source == NULL || sourceChannels == 0 || destinationChannels == 0 ||
        sourceSample == 0 || destinationSample == 0 || (sourceBits % 8) != 0 ||
        (destinationBits % 8) != 0) {
        TraceEvents(TRACE_LEVEL_ERROR, "cannot convert %u ch %u bits to %u ch %u bits",
                    sourceChannels, sourceBits, destinationChannels, destinationBits);
        return 0;
    }
    ULONG sourceFrame = sourceChannels * sourceSample;
    ULONG destinationFrame = destinationChannels * destinationSample;
    ULONG frames = sourceBytes / sourceFrame;
    if (sourceChannels == destinationChannels && sourceSample == destinationSample) {
        memcpy(destination, source, (size_t)frames * sourceFrame);
        return frames * sourceFrame;
    }
    if (sourceSample <= 4 && destinationSample <= 4)
        kFrameMovers[sourceSample - 1][destinationSample - 1](source, destination, frames,
                                                              sourceChannels, destinationChannels);
    else
        ConvertWideSamples(destination, source, frames, sourceChannels, sourceSample,
                           destinationChannels, destinationSample);
    return frames * destinationFrame;
}

ULONG CAdapterUsbAudio::ClientToDeviceBytes(BOOLEAN capture, ULONG clientBytes) {
    const StreamFormat& client = Stream(capture).format;
    const StreamFormat& device = Stream(capture).deviceFormat;
    if (client.bytesPerFrame == 0) {
        TraceEvents(TRACE_LEVEL_ERROR, "client format has no whole bytes per frame");
        return 0;
    }
    return clientBytes / client.bytesPerFrame * device.bytesPerFrame;
}

ULONG CAdapterUsbAudio::DeviceToClientBytes(BOOLEAN capture, ULONG deviceBytes) {
    const StreamFormat& client = Stream(capture).format;
    const StreamFormat& device = Stream(capture).deviceFormat;
    if (device.bytesPerFrame == 0) {
        TraceEvents(TRACE_LEVEL_ERROR, "device format has no whole bytes per frame");
        return 0;
    }
    return deviceBytes / device.bytesPerFrame * client.bytesPerFrame;
}

// ---- render -------------------------------------------------------------------------------

// One render step, from the render thread (entry null: it used one render slot)
// or from the refill work item of a completed transfer: the transfer is sized,
// filled from the client's queued data, the position reported and the transfer
// submitted. Everything runs under transferLock.
void CAdapterUsbAudio::SubmitRenderTransfer(TransferEntry* entry) {
    // Only a call from the render thread moves the credit count.
    BOOLEAN fromThread = entry == NULL;
    TransferEntry* transfer = NULL;
    BOOLEAN submitted = FALSE;
    KLOCK_QUEUE_HANDLE lockHandle;
    KeAcquireInStackQueuedSpinLock(&transferLock, &lockHandle);

    if (entry != NULL) {
        entry->deviceBytes = 0;
        entry->filledBytes = 0;
        InsertTailList(&freeTransferList, &entry->link);
    }

    BOOLEAN dataEmpty = IsRenderDataEmpty();
    if ((dataEmpty && KeReadStateEvent(&renderStream.stopEvent)) ||
        KeReadStateEvent(&renderStream.errorEvent)) {
        submitted = EndRenderStepLocked(fromThread);
    } else {
        transfer = TakeRenderTransferLocked();
        if (transfer != NULL && SizeRenderTransfer(transfer, dataEmpty) &&
            FillRenderTransfer(transfer))
            submitted = SendRenderTransfer(transfer);
    }

    if (fromThread)
        InterlockedDecrement(&renderCredits);
    if (transfer != NULL && !submitted)
        InsertHeadList(&freeTransferList, &transfer->link);
    KeReleaseInStackQueuedSpinLock(&lockHandle);
    // A submitted transfer keeps its in-flight count until its refill ends.
    if (!submitted)
        InFlightDecrement(FALSE);
}

BOOLEAN CAdapterUsbAudio::IsRenderDataEmpty() {
    KeAcquireSpinLockAtDpcLevel(&renderListLock);
    BOOLEAN empty = IsListEmpty(&renderDataList);
    KeReleaseSpinLockFromDpcLevel(&renderListLock);
    return empty;
}

BOOLEAN CAdapterUsbAudio::EndRenderStepLocked(BOOLEAN fromThread) {
    BOOLEAN submitted = FALSE;
    // The stream stops with all its data taken: what a transfer holds of the
    // end of that data is sent, not dropped.
    if (!KeReadStateEvent(&renderStream.errorEvent) && SendPartialRenderTransferLocked()) {
        if (!fromThread) {
            // The completed transfer's in-flight count passes to the one sent.
            submitted = TRUE;
        } else {
            InFlightIncrement(FALSE);
        }
    }
    if (fromThread) {
        InterlockedIncrement(&renderCredits);
        KeReleaseSemaphore(&renderSlots, 0, 1, FALSE);
    } else {
        // A refill that meets the error must still wake the thread, which waits
        // for a slot before it looks at the error; without feedback reads no one
        // else grants one once every transfer has come back failed.
        GrantRenderSlot();
    }
    return submitted;
}

TransferEntry* CAdapterUsbAudio::TakeRenderTransferLocked() {
    if (IsListEmpty(&freeTransferList))
        return NULL;
    if (renderStream.format.bytesPerFrame == 0 || renderStream.deviceFormat.bytesPerFrame == 0) {
        TraceEvents(TRACE_LEVEL_ERROR, "render stream without a format");
        return NULL;
    }
    return CONTAINING_RECORD(RemoveHeadList(&freeTransferList), TransferEntry, link);
}

BOOLEAN CAdapterUsbAudio::SizeRenderTransfer(TransferEntry* transfer, BOOLEAN dataEmpty) {
    if (transfer->deviceBytes == 0) {
        if (!IsRenderRunning())
            return FALSE;
        ULONG clientBytes;
        if (ImplicitFeedback()) {
            LONG frames;
            KeAcquireSpinLockAtDpcLevel(&implicitCreditLock);
            if (implicitCredit < renderStream.framesBelow)
                frames = renderStream.framesBelow;
            else
                frames = implicitCredit < renderStream.framesAbove ? implicitCredit
                                                                   : renderStream.framesAbove;
            implicitCredit -= frames;
            KeReleaseSpinLockFromDpcLevel(&implicitCreditLock);
            LONG bytes = (LONG)DeviceToClientBytes(FALSE, renderStream.nominalBytes) +
                         frames * (LONG)renderStream.format.bytesPerFrame;
            if (bytes <= 0) {
                TraceEvents(TRACE_LEVEL_ERROR, "implicit render transfer of %d bytes", bytes);
                KeSetEvent(&renderStream.errorEvent, 0, FALSE);
                return FALSE;
            }
            clientBytes = (ULONG)bytes;
        } else {
            // Commit hands back the value it made current: no second look under the lock.
            transfer->feedback = engine->CommitFeedback();
            clientBytes = DeviceToClientBytes(
                FALSE,
                engine->BytesForFrames(renderStream.params.framesPerTransfer, transfer->feedback));
        }
        transfer->deviceBytes = ClientToDeviceBytes(FALSE, clientBytes);
    } else if (dataEmpty && !IsRenderRunning() && transfer->filledBytes == 0) {
        transfer->deviceBytes = 0;
        return FALSE;
    }

    if (transfer->deviceBytes > renderStream.transferBytes ||
        transfer->filledBytes > transfer->deviceBytes) {
        // Never sent; dropping its size lets the next call size it afresh
        // instead of meeting the same transfer again and stalling the stream.
        TraceEvents(TRACE_LEVEL_ERROR, "render transfer of %u bytes (%u filled) exceeds %u",
                    transfer->deviceBytes, transfer->filledBytes, renderStream.transferBytes);
        transfer->deviceBytes = 0;
        transfer->filledBytes = 0;
        return FALSE;
    }
    return TRUE;
}

BOOLEAN CAdapterUsbAudio::FillRenderTransfer(TransferEntry* transfer) {
    ULONG needed = DeviceToClientBytes(FALSE, transfer->deviceBytes - transfer->filledBytes);
    PUCHAR lastAddress = NULL;
    ULONG clientFrame = renderStream.format.bytesPerFrame;
    while (needed != 0 && IsRenderRunning()) {
        KeAcquireSpinLockAtDpcLevel(&renderListLock);
        BufferEntry* head = IsListEmpty(&renderDataList)
                                ? NULL
                                : CONTAINING_RECORD(renderDataList.Flink, BufferEntry, link);
        KeReleaseSpinLockFromDpcLevel(&renderListLock);
        if (head == NULL)
            break;
        ULONG n = head->remaining < needed ? head->remaining : needed;
        n -= n % clientFrame;
        if (n != 0) {
            ULONG produced = ConvertFrames(
                transfer->buffer + transfer->filledBytes, head->current, n,
                renderStream.format.channels, renderStream.format.bitsPerSample,
                renderStream.deviceFormat.channels, renderStream.deviceFormat.bitsPerSample);
            transfer->filledBytes += produced;
            LONG left = InterlockedExchangeAdd(&queuedRenderBytes, -(LONG)n) - (LONG)n;
            if (left < 0) {
                TraceEvents(TRACE_LEVEL_WARNING, "queued render byte count short by %d", -left);
                InterlockedExchange(&queuedRenderBytes, 0);
            }
            head->current += n;
            head->remaining -= n;
            needed -= n;
            lastAddress = head->current;
        }
        if (head->remaining < clientFrame) {
            // Spent, or only a fragment of a frame left that can never be sent.
            KeAcquireSpinLockAtDpcLevel(&renderListLock);
            RemoveEntryList(&head->link);
            KeReleaseSpinLockFromDpcLevel(&renderListLock);
            FreeBufferEntry(head);
        }
    }

    if (lastAddress != NULL)
        ReportRenderPosition(lastAddress);

    if (needed != 0 && IsRenderRunning() && IsAsio(FALSE) && deviceMode == 1 &&
        waveMiniport != NULL) {
        // A DSD converter loses lock and clicks on a gap: while the host has no
        // half ready the device gets the DSD silence pattern, and the stream
        // runs on to take the next half when it comes.
        waveMiniport->Silence(FALSE, transfer->buffer + transfer->filledBytes,
                              transfer->deviceBytes - transfer->filledBytes);
        transfer->filledBytes = transfer->deviceBytes;
        return TRUE;
    }
    if (needed != 0 && IsRenderRunning()) {
        // Underrun: keep the partly filled transfer for the next call.
        if (IsAsio(FALSE)) {
            KeClearEvent(&renderStream.runningEvent);
            if (!IsCaptureRunning())
                MiniportBufferToggle();
        } else if (waveMiniport != NULL) {
            waveMiniport->AdvanceRenderPosition(needed);
            waveMiniport->TimingNotification(FALSE);
        }
        return FALSE;
    }

    // Full, or the stream stopped running: send what was filled.
    transfer->deviceBytes = transfer->filledBytes;
    return transfer->deviceBytes != 0;
}

void CAdapterUsbAudio::ReportRenderPosition(PUCHAR lastAddress) {
    // After a duplex start the first reports are held back, but never the one
    // that takes the last queued data: the client queues more only when it
    // sees the position move, and would otherwise never do so again.
    // An ASIO stream needs every report: its halves wait for the room they show.
    BOOLEAN moreQueued = !IsRenderDataEmpty() && !IsAsio(FALSE);
    if (positionSkipCount != 0 && moreQueued) {
        positionSkipCount--;
        return;
    }
    positionSkipCount = 0;
    if (waveMiniport != NULL) {
        waveMiniport->SetRenderPosition(lastAddress);
        waveMiniport->TimingNotification(FALSE);
    }
}

BOOLEAN CAdapterUsbAudio::SendRenderTransfer(TransferEntry* transfer) {
    NTSTATUS status = engine->SendRenderUrb(NULL, transfer->mdl, transfer->deviceBytes,
                                            renderStream.params.framesPerTransfer,
                                            RenderTransferCallback, transfer);
    if (NT_SUCCESS(status))
        return TRUE;
    TraceEvents(TRACE_LEVEL_ERROR, "render transfer not submitted: 0x%08X", status);
    NoteRenderDeviceLoss(status);
    KeSetEvent(&renderStream.errorEvent, 0, FALSE);
    return FALSE;
}

void CAdapterUsbAudio::NoteRenderDeviceLoss(NTSTATUS status) {
    if (IsDeviceGone(status))
        InterlockedExchange(&renderDeviceLost, 1);
}

BOOLEAN CAdapterUsbAudio::SendPartialRenderTransferLocked() {
    if (IsListEmpty(&freeTransferList))
        return FALSE;
    TransferEntry* transfer = CONTAINING_RECORD(freeTransferList.Flink, TransferEntry, link);
    if (transfer->filledBytes == 0 || transfer->filledBytes > transfer->deviceBytes ||
        transfer->filledBytes > renderStream.transferBytes)
        return FALSE;
    RemoveEntryList(&transfer->link);
    transfer->deviceBytes = transfer->filledBytes;
    NTSTATUS status = engine->SendRenderUrb(NULL, transfer->mdl, transfer->deviceBytes,
                                            renderStream.params.framesPerTransfer,
                                            RenderTransferCallback, transfer);
    if (NT_SUCCESS(status))
        return TRUE;
    TraceEvents(TRACE_LEVEL_ERROR, "last render transfer not submitted: 0x%08X", status);
    NoteRenderDeviceLoss(status);
    transfer->deviceBytes = 0;
    transfer->filledBytes = 0;
    InsertHeadList(&freeTransferList, &transfer->link);
    return FALSE;
}

void CAdapterUsbAudio::FlushPartialRenderTransfer() {
    if (KeReadStateEvent(&renderStream.errorEvent))
        return;
    InFlightIncrement(FALSE);
    KLOCK_QUEUE_HANDLE lockHandle;
    KeAcquireInStackQueuedSpinLock(&transferLock, &lockHandle);
    BOOLEAN sent = SendPartialRenderTransferLocked();
    KeReleaseInStackQueuedSpinLock(&lockHandle);
    if (!sent)
        InFlightDecrement(FALSE);
}

void CAdapterUsbAudio::RenderTransferCallback(NTSTATUS status, ULONG bytes, PVOID context) {
    TransferEntry* entry = (TransferEntry*)context;
    entry->adapter->RenderTransferComplete(status, bytes, entry);
}

void CAdapterUsbAudio::RenderRefillWorkItem(PDEVICE_OBJECT, PVOID context) {
    TransferEntry* entry = (TransferEntry*)context;
    entry->adapter->SubmitRenderTransfer(entry);
}

void CAdapterUsbAudio::MarkFirstCompletion(BOOLEAN capture) {
    KIRQL oldIrql;
    KeAcquireSpinLock(&completionFrameLock, &oldIrql);
    Stream(capture).firstCompletion = TRUE;
    KeReleaseSpinLock(&completionFrameLock, oldIrql);
}

BOOLEAN CAdapterUsbAudio::NoteCompletionFrame(BOOLEAN capture, ULONG frame, PULONG previous) {
    KIRQL oldIrql;
    KeAcquireSpinLock(&completionFrameLock, &oldIrql);
    BOOLEAN* first = &Stream(capture).firstCompletion;
    ULONG* last = &Stream(capture).lastFrame;
    BOOLEAN wasFirst = *first;
    *first = FALSE;
    *previous = *last;
    *last = frame;
    KeReleaseSpinLock(&completionFrameLock, oldIrql);
    return !wasFirst;
}

void CAdapterUsbAudio::RenderTransferComplete(NTSTATUS status, ULONG bytes, TransferEntry* entry) {
    ULONG frame = 0, previous = 0;
    engine->QueryCurrentFrame(&frame);
    if (NoteCompletionFrame(FALSE, frame, &previous)) {
        ULONG distance = frame - previous;
        if (distance > renderStream.params.transfers * renderStream.params.framesPerTransfer)
            TraceEvents(TRACE_LEVEL_TIMING, "render completion late: %u frames", distance);
        else if (distance < renderStream.params.framesPerTransfer)
            TraceEvents(TRACE_LEVEL_TIMING, "render completion early: %u frames", distance);
    }

    if (!NT_SUCCESS(status) || bytes == 0) {
        NoteRenderDeviceLoss(status);
        if (IsDeviceGone(status))
            TraceEvents(TRACE_LEVEL_ERROR, "render device lost: 0x%08X", status);
        else
            TraceEvents(TRACE_LEVEL_ERROR, "render transfer failed: 0x%08X, %u bytes", status,
                        bytes);
        KeSetEvent(&renderStream.errorEvent, 0, FALSE);
    }
    // The refill copies and converts data: it runs at PASSIVE_LEVEL on a worker.
    // Every render transfer carries its own work item, so this cannot fail here.
    IoQueueWorkItem(entry->workItem, RenderRefillWorkItem, DelayedWorkQueue, entry);
}

// ---- explicit feedback ------------------------------------------------------------------------

BOOLEAN CAdapterUsbAudio::ExplicitFeedbackStart(PUCHAR buffer, TransferEntry* entry) {
    ULONG length = 0;
    if (KeReadStateEvent(&renderStream.errorEvent) || KeReadStateEvent(&renderStream.stopEvent) ||
        !IsRenderRunning())
        goto giveUp;
    length = engine->FeedbackBufferLength();
    if (length == 0) {
        TraceEvents(TRACE_LEVEL_ERROR, "no feedback to read");
        goto giveUp;
    }
    if (buffer == NULL) {
        buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, length, USBCL_POOL_TAG);
        if (buffer == NULL) {
            TraceEvents(TRACE_LEVEL_ERROR, "no feedback buffer");
            goto giveUp;
        }
    }
    if (entry == NULL) {
        entry = (TransferEntry*)ExAllocateFromNPagedLookasideList(&transferEntryPool);
        if (entry == NULL) {
            TraceEvents(TRACE_LEVEL_ERROR, "no feedback entry");
            goto giveUp;
        }
        RtlZeroMemory(entry, sizeof(*entry));
        entry->adapter = this;
        entry->buffer = buffer;
    }
    {
        NTSTATUS status = engine->RecvFeedback(buffer, length, FeedbackCallback, entry);
        if (NT_SUCCESS(status))
            return TRUE;
        TraceEvents(TRACE_LEVEL_ERROR, "feedback read not submitted: 0x%08X", status);
        NoteRenderDeviceLoss(status);
    }

giveUp:
    if (entry != NULL)
        ExFreeToNPagedLookasideList(&transferEntryPool, entry);
    if (buffer != NULL)
        ExFreePool(buffer);
    KeReleaseSemaphore(&feedbackSlots, 0, 1, FALSE);
    InFlightDecrement(FALSE);
    return FALSE;
}

void CAdapterUsbAudio::FeedbackCallback(NTSTATUS status, ULONG value, PVOID context) {
    TransferEntry* entry = (TransferEntry*)context;
    entry->adapter->RecvFeedbackCompletion(status, value, entry);
}

void CAdapterUsbAudio::RecvFeedbackCompletion(NTSTATUS status, ULONG value, TransferEntry* entry) {
    if (!NT_SUCCESS(status)) {
        ULONG failures = (ULONG)InterlockedIncrement((volatile LONG*)&feedbackErrorCount);
        TraceEvents(TRACE_LEVEL_WARNING, "feedback read failed: 0x%08X (%u in a row)", status,
                    failures);
        NoteRenderDeviceLoss(status);
        if (failures > 2)
            KeSetEvent(&renderStream.errorEvent, 0, FALSE);
    } else {
        InterlockedExchange((volatile LONG*)&feedbackErrorCount, 0);
        ULONG nominal = engine->NominalFeedback(FALSE);
        ULONG chosen = value;
        if (FeedbackAcceptable(value, nominal)) {
            InterlockedExchange(&acceptedFeedback, (LONG)value);
        } else {
            ULONG last = (ULONG)InterlockedCompareExchange(&acceptedFeedback, 0, 0);
            chosen = last != 0 ? last : nominal;
            TraceEvents(TRACE_LEVEL_DATA, "feedback 0x%08X outside nominal 0x%08X, 0x%08X kept",
                        value, nominal, chosen);
        }
        engine->SetPendingFeedback(chosen);
    }
    GrantRenderSlots(renderStream.params.transfers);
    // Last: when the read is not restarted, its in-flight count ends here and the
    // render thread may end and the adapter go right after.
    ExplicitFeedbackStart(entry->buffer, entry);
}

// ---- capture ----------------------------------------------------------------------------------

void CAdapterUsbAudio::SubmitCaptureTransfer(PUCHAR buffer, TransferEntry* entry) {
    if (KeReadStateEvent(&captureStream.stopEvent) || KeReadStateEvent(&captureStream.errorEvent) ||
        (!ImplicitFeedback() && !IsCaptureRunning()))
        goto giveUp;
    if (buffer == NULL) {
        if (captureStream.transferBytes == 0)
            goto giveUp;
        buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, captureStream.transferBytes,
                                               USBCL_POOL_TAG);
        if (buffer == NULL) {
            TraceEvents(TRACE_LEVEL_ERROR, "no capture buffer");
            goto giveUp;
        }
    }
    if (entry == NULL) {
        entry = (TransferEntry*)ExAllocateFromNPagedLookasideList(&transferEntryPool);
        if (entry == NULL) {
            TraceEvents(TRACE_LEVEL_ERROR, "no capture entry");
            goto giveUp;
        }
        RtlZeroMemory(entry, sizeof(*entry));
        entry->adapter = this;
        entry->buffer = buffer;
    }
    {
        ULONG frame = 0;
        engine->QueryCurrentFrame(&frame);
        KIRQL oldIrql;
        KeAcquireSpinLock(&captureFrameLock, &oldIrql);
        if (captureRestart) {
            captureRestart = FALSE;
            captureNextFrame = frame + captureStartLead;
        } else {
            ULONG next = captureNextFrame + captureStream.params.framesPerTransfer;
            // A start in the frame already under way is as late as one in the past,
            // and one in the next frame is late as soon as a frame boundary passes
            // before the host controller takes the transfer.
            if ((LONG)(next - frame) < (LONG)CaptureStartMargin) {
                TraceEvents(TRACE_LEVEL_TIMING, "capture fell behind: frame %u, next %u", frame,
                            next);
                captureNextFrame = frame + captureStartLead;
            } else {
                captureNextFrame = next;
            }
        }
        ULONG startFrame = captureNextFrame;
        KeReleaseSpinLock(&captureFrameLock, oldIrql);
        // Set by an engine that leaves the packets where they are.
        entry->packets.recorded = FALSE;

        NTSTATUS status =
            engine->ReadCapture(buffer, captureStream.transferBytes, CaptureTransferCallback, entry,
                                startFrame, &entry->packets);
        if (NT_SUCCESS(status))
            return;
        TraceEvents(TRACE_LEVEL_ERROR, "capture transfer not submitted: 0x%08X", status);
        if (IsDeviceGone(status))
            HaltStream(TRUE);
        KeSetEvent(&captureStream.errorEvent, 0, FALSE);
    }

giveUp:
    KeReleaseSemaphore(&captureSlots, 0, 1, FALSE);
    if (entry != NULL)
        ExFreeToNPagedLookasideList(&transferEntryPool, entry);
    if (buffer != NULL)
        ExFreePool(buffer);
    InFlightDecrement(TRUE);
}

namespace {

// Moves the recorded packets together at the start of the buffer and leaves one
// run in their place.
void CompactCapturePackets(PUCHAR buffer, IsoInPackets* packets) {
    ULONG total = 0;
    for (ULONG i = 0; i < packets->count; i++) {
        ULONG offset = packets->packet[i].offset;
        ULONG length = packets->packet[i].length;
        if (offset != total)
            RtlMoveMemory(buffer + total, buffer + offset, length);
        total += length;
    }
    packets->count = 1;
    packets->packet[0].offset = 0;
    packets->packet[0].length = total;
}

} // namespace

// The captured device frames go straight from the transfer's packets into the
// client's capture space, converted on the way. A packet that ends inside a
// frame (not seen from a sound device) makes the packets move together first,
// so that the frame it splits is read whole.
void CAdapterUsbAudio::DeliverCapture(TransferEntry* entry, ULONG bytes) {
    const ULONG deviceFrame = captureStream.deviceFormat.bytesPerFrame;
    const ULONG clientFrame = captureStream.format.bytesPerFrame;
    IsoInPackets* packets = &entry->packets;
    if (!packets->recorded) {
        // The engine delivered the data in one block.
        packets->count = 1;
        packets->packet[0].offset = 0;
        packets->packet[0].length = bytes;
    } else {
        for (ULONG i = 0; i < packets->count; i++) {
            if (packets->packet[i].length % deviceFrame != 0) {
                CompactCapturePackets(entry->buffer, packets);
                break;
            }
        }
    }
    if (packets->count == 1)
        packets->packet[0].length -= packets->packet[0].length % deviceFrame;

    // Equal formats copy; the frame sizes and the converter's checks are settled
    // here once, not for every packet.
    const BOOLEAN plainCopy =
        captureStream.deviceFormat.channels == captureStream.format.channels &&
        captureStream.deviceFormat.bitsPerSample == captureStream.format.bitsPerSample &&
        deviceFrame == clientFrame;
    PUCHAR lastAddress = NULL;
    ULONG run = 0;
    ULONG offset = packets->count ? packets->packet[0].offset : 0;
    ULONG runLeft = packets->count ? packets->packet[0].length : 0;
    KIRQL oldIrql;
    KeAcquireSpinLock(&captureListLock, &oldIrql);
    while (run < packets->count && !IsListEmpty(&captureSpaceList)) {
        BufferEntry* head = CONTAINING_RECORD(captureSpaceList.Flink, BufferEntry, link);
        ULONG spaceFrames = head->remaining / clientFrame;
        PUCHAR out = head->current;
        // As many packets as this region holds, each taken whole where it fits.
        while (spaceFrames != 0) {
            if (runLeft < deviceFrame) {
                // Every run is whole frames; a remainder would never be taken.
                if (++run == packets->count)
                    break;
                offset = packets->packet[run].offset;
                runLeft = packets->packet[run].length;
                continue;
            }
            ULONG frames = runLeft / deviceFrame;
            if (frames > spaceFrames)
                frames = spaceFrames;
            ULONG bytes = frames * deviceFrame;
            if (plainCopy) {
                memcpy(out, entry->buffer + offset, bytes);
                out += bytes;
            } else {
                out += ConvertFrames(
                    out, entry->buffer + offset, bytes, captureStream.deviceFormat.channels,
                    captureStream.deviceFormat.bitsPerSample, captureStream.format.channels,
                    captureStream.format.bitsPerSample);
            }
            offset += bytes;
            runLeft -= bytes;
            spaceFrames -= frames;
        }
        if (out != head->current) {
            head->remaining -= (ULONG)(out - head->current);
            head->current = out;
            lastAddress = out;
        }
        if (head->remaining < clientFrame) {
            RemoveEntryList(&head->link);
            FreeBufferEntry(head);
        }
    }
    KeReleaseSpinLock(&captureListLock, oldIrql);
    if (lastAddress != NULL && waveMiniport != NULL)
        waveMiniport->SetCapturePosition(lastAddress);
}

void CAdapterUsbAudio::CaptureTransferCallback(NTSTATUS status, ULONG bytes, PVOID context) {
    TransferEntry* entry = (TransferEntry*)context;
    entry->adapter->CaptureTransferComplete(status, bytes, entry);
}

void CAdapterUsbAudio::CaptureTransferComplete(NTSTATUS status, ULONG bytes, TransferEntry* entry) {
    ULONG frame = 0, previous = 0;
    engine->QueryCurrentFrame(&frame);
    if (NoteCompletionFrame(TRUE, frame, &previous) &&
        frame - previous > captureStream.params.framesPerTransfer) {
        TraceEvents(TRACE_LEVEL_TIMING, "capture completion gap: %u frames", frame - previous);
    }

    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "capture transfer failed: 0x%08X", status);
        // A gone device fails every later transfer: capture halts until the client
        // runs it again, instead of resubmitting against it.
        if (IsDeviceGone(status))
            HaltStream(TRUE);
        KeSetEvent(&captureStream.errorEvent, 0, FALSE);
    } else {
        if (bytes > captureStream.transferBytes) {
            // The device reported more than the buffer holds; only the buffer is real.
            TraceEvents(TRACE_LEVEL_ERROR, "capture completion of %u bytes for a %u-byte buffer",
                        bytes, captureStream.transferBytes);
            bytes = captureStream.transferBytes;
        }
        if (bytes == 0)
            TraceEvents(TRACE_LEVEL_DATA, "empty capture transfer");
        ULONG deviceFrame = captureStream.deviceFormat.bytesPerFrame;
        if (ImplicitFeedback() && IsRenderRunning() && deviceFrame != 0) {
            LONG frames = ((LONG)bytes - (LONG)captureStream.nominalBytes) / (LONG)deviceFrame;
            if (frames >= captureStream.framesBelow && frames <= captureStream.framesAbove) {
                KIRQL oldIrql;
                KeAcquireSpinLock(&implicitCreditLock, &oldIrql);
                implicitCredit += frames;
                KeReleaseSpinLock(&implicitCreditLock, oldIrql);
            }
        }
        BOOLEAN running = IsCaptureRunning();
        if (running && deviceFrame != 0 && captureStream.format.bytesPerFrame != 0)
            DeliverCapture(entry, bytes);
        if (running)
            NotifyMiniport(TRUE);
    }
    InterlockedIncrement(&captureStream.completions);
    SubmitCaptureTransfer(entry->buffer, entry);
}
