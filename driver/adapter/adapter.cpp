// The adapter object: lifetime, interfaces, start-up, registry parameters,
// power management and the small slots of the private interface.
#include "adapter.h"
#include "driver/trace.h"
#include "filter.h"
#include "common/wstr.h"

// ---- CUnknown ------------------------------------------------------------

CUnknown::CUnknown(PUNKNOWN outer) : refCount(0), outerUnknown(outer) {}

CUnknown::~CUnknown() {}

// Only IID_IUnknown is answered here, with a reference added. Any other iid clears *object and
// returns STATUS_INVALID_PARAMETER, so the caller never sees a stale pointer.
NTSTATUS CUnknown::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (object == NULL)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(iid, IID_IUnknown)) {
        *object = this;
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    *object = NULL;
    return STATUS_INVALID_PARAMETER;
}

ULONG CUnknown::NonDelegatingAddRef() {
    // Returns the incremented count, read atomically, not a later read of refCount.
    return (ULONG)InterlockedIncrement(&refCount);
}

ULONG CUnknown::NonDelegatingRelease() {
    LONG count = InterlockedDecrement(&refCount);
    // The object deletes itself when the last reference goes.
    if (count == 0) {
        // Guards against a re-entrant release while the destructor runs.
        refCount = 1;
        delete this;
        // Returns the literal 0 rather than refCount, because the object no longer exists after
        // the delete.
        return 0;
    }
    return (ULONG)count;
}

// ---- driver-wide values ----------------------------------------------------

ULONG CAdapterUsbAudio::renderFramesPerTransfer = DefaultRenderFramesPerTransfer;
ULONG CAdapterUsbAudio::renderTransfers = DefaultRenderTransfers;
ULONG CAdapterUsbAudio::captureFramesPerTransfer = DefaultCaptureFramesPerTransfer;
ULONG CAdapterUsbAudio::captureTransfers = DefaultCaptureTransfers;
// Lead in frames a fresh capture start allows; TakeStreamParameters also uses it to find the
// smallest transfer count that can stream.
ULONG CAdapterUsbAudio::captureStartLead = 7;
// Frames OutputReady tolerates between a buffer switch and output being ready before it warns;
// OutputDelay keeps it within 2 to 768.
ULONG CAdapterUsbAudio::outputDelay = 128;

// ---- allocation, construction, destruction ---------------------------------

void* CAdapterUsbAudio::operator new(size_t size, POOL_TYPE poolType) noexcept {
    // Allocates from the requested pool under the adapter tag and zeroes the block, so members the
    // constructor does not set start at zero. On failure it returns NULL, and the noexcept
    // declaration means the new-expression then yields NULL without running the constructor.
    void* p = ExAllocatePoolWithTag(poolType, size, ADAPTER_PCCR_TAG);
    if (p != NULL)
        RtlZeroMemory(p, size);
    return p;
}

void CAdapterUsbAudio::operator delete(void* p) noexcept {
    if (p != NULL)
        ExFreePool(p);
}

// Events, semaphores and spin locks are not set up here but in InitializeStreamObjects during
// Init. Until then streamObjectsReady stays FALSE, and the destructor relies on that.
CAdapterUsbAudio::CAdapterUsbAudio(PUNKNOWN outerUnknown) : CUnknown(outerUnknown), usb() {
    // NoteCompletionFrame treats the next completion of each direction as the first, so no frame
    // difference is taken against the zero lastFrame below.
    captureStream.firstCompletion = TRUE;
    renderStream.firstCompletion = TRUE;
    captureRestart = TRUE;
    captureStream.lastFrame = 0;
    renderStream.lastFrame = 0;
    captureNextFrame = 0;
    queuedRenderBytes = 0;
    waveMiniport = NULL;
    engine = NULL;
    streamObjectsReady = FALSE;
    renderStream.thread = NULL;
    captureStream.thread = NULL;
    InitializeListHead(&freeTransferList);
    InitializeListHead(&renderDataList);
    InitializeListHead(&captureSpaceList);
    RtlZeroMemory(&filterDescriptor, sizeof(filterDescriptor));
    // Nonpaged lookaside lists for region and transfer entries; they last until the destructor
    // deletes them.
    ExInitializeNPagedLookasideList(&bufferEntryPool, NULL, NULL, 0, sizeof(BufferEntry),
                                    USBCL_POOL_TAG, 0);
    ExInitializeNPagedLookasideList(&transferEntryPool, NULL, NULL, 0, sizeof(TransferEntry),
                                    USBCL_POOL_TAG, 0);
}

// Threads are stopped and lists flushed only when InitializeStreamObjects has run, since before
// that the events and locks they use are uninitialised. The lookaside lists are deleted only after
// the flushes.
CAdapterUsbAudio::~CAdapterUsbAudio() {
    if (streamObjectsReady) {
        // The owners pause their streams before releasing us; this only makes
        // sure nothing still runs against the object being destroyed.
        WaitForStopStreamThread(TRUE);
        WaitForStopStreamThread(FALSE);
        FlushRenderData();
        FlushCaptureSpace();
    }
    FreeFilterDescriptor(&filterDescriptor);
    ExDeleteNPagedLookasideList(&bufferEntryPool);
    ExDeleteNPagedLookasideList(&transferEntryPool);
    // The adapter owns the engine once it is attached, so it is deleted here.
    if (engine != NULL) {
        delete engine;
        engine = NULL;
    }
}

// Replaces the owned engine. The old one is deleted unless the same pointer is passed again, which
// keeps it alive. Passing NULL deletes the current engine, and frame queries then fall back to
// usb.
void CAdapterUsbAudio::AttachStreamEngine(IStreamEngine* streamEngine) {
    if (engine != NULL && engine != streamEngine)
        delete engine;
    engine = streamEngine;
}

NTSTATUS CAdapterUsbAudio::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (object == NULL)
        return STATUS_INVALID_PARAMETER;
    // IUnknown and IAdapterUsbAudio share one answer. The static_cast picks the matching base
    // subobject, which is needed with multiple inheritance.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IAdapterUsbAudio)) {
        *object = static_cast<IAdapterUsbAudio*>(this);
    } else if (IsEqualGUID(iid, IID_IAdapterPowerManagement)) {
        *object = static_cast<IAdapterPowerManagement*>(this);
    } else {
        *object = NULL;
        TraceEvents(TRACE_LEVEL_WARNING, "interface not offered: {%08X-%04X-%04X}", iid.Data1,
                    iid.Data2, iid.Data3);
        return STATUS_INVALID_PARAMETER;
    }
    // The reference is added through the interface actually handed out.
    static_cast<IUnknown*>(*object)->AddRef();
    return STATUS_SUCCESS;
}

// ---- registry parameters -----------------------------------------------------

LONG CAdapterUsbAudio::ReadPerformanceParameters(BOOLEAN capture, PULONG first, PULONG second,
                                                 ULONG defaultFirst, ULONG defaultSecond) {
    // Bad arguments return -1 or -2 without storing anything; the defaults themselves must lie
    // within the clamp ranges 1..5 and 1..20.
    if (first == NULL || second == NULL)
        return -1;
    if (defaultFirst < 1 || defaultFirst > 5 || defaultSecond < 1 || defaultSecond > 20)
        return -2;

    ULONG valueFirst = defaultFirst;
    ULONG valueSecond = defaultSecond;
    // The defaults get their own copies, separate from the EntryContext targets the query writes
    // into.
    ULONG defaultDataFirst = defaultFirst;
    ULONG defaultDataSecond = defaultSecond;
    // Two entries are used; the zeroed third terminates the table for RtlQueryRegistryValues.
    RTL_QUERY_REGISTRY_TABLE table[3];
    RtlZeroMemory(table, sizeof(table));
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = (PWSTR)(capture ? WSTR("param3") : WSTR("param1"));
    table[0].EntryContext = &valueFirst;
    table[0].DefaultType = REG_DWORD;
    table[0].DefaultData = &defaultDataFirst;
    table[0].DefaultLength = sizeof(ULONG);
    table[1].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[1].Name = (PWSTR)(capture ? WSTR("param4") : WSTR("param2"));
    table[1].EntryContext = &valueSecond;
    table[1].DefaultType = REG_DWORD;
    table[1].DefaultData = &defaultDataSecond;
    table[1].DefaultLength = sizeof(ULONG);

    // With RTL_QUERY_REGISTRY_DIRECT each REG_DWORD is written straight into its ULONG, and a
    // missing value takes its default. If the key itself is missing, the query fails and the path
    // below stores both defaults, returning 1.
    NTSTATUS status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, WSTR(ADAPTER_PERFORMANCE_KEY),
                                             table, NULL, NULL);
    if (!NT_SUCCESS(status)) {
        *first = defaultFirst;
        *second = defaultSecond;
        TraceEvents(TRACE_LEVEL_FLOW, "no performance parameters (0x%08X): defaults %u, %u", status,
                    defaultFirst, defaultSecond);
        return 1;
    }

    LONG flags = 0;
    // Example: param1 = 9 and param2 = 0 with defaults 4 and 3 store 5 and 3 and return 4 | 8 =
    // 12.
    if (valueFirst == 0) {
        *first = defaultFirst;
        flags |= 2;
    } else if (valueFirst > 5) {
        *first = 5;
        flags |= 4;
    } else {
        *first = valueFirst;
    }
    if (valueSecond == 0) {
        *second = defaultSecond;
        flags |= 8;
    } else if (valueSecond > 20) {
        *second = 20;
        flags |= 16;
    } else {
        *second = valueSecond;
    }
    TraceEvents(TRACE_LEVEL_FLOW, "%s parameters %u, %u (flags 0x%x)",
                capture ? "capture" : "render", *first, *second, flags);
    return flags;
}

// The results land in the driver-wide statics that every device shares. A negative return means
// nothing was stored, so the defaults are written explicitly.
void CAdapterUsbAudio::ReadAllPerformanceParameters(BOOLEAN capture) {
    if (capture) {
        if (ReadPerformanceParameters(TRUE, &captureFramesPerTransfer, &captureTransfers,
                                      DefaultCaptureFramesPerTransfer,
                                      DefaultCaptureTransfers) < 0) {
            captureFramesPerTransfer = DefaultCaptureFramesPerTransfer;
            captureTransfers = DefaultCaptureTransfers;
        }
    } else {
        if (ReadPerformanceParameters(FALSE, &renderFramesPerTransfer, &renderTransfers,
                                      DefaultRenderFramesPerTransfer, DefaultRenderTransfers) < 0) {
            renderFramesPerTransfer = DefaultRenderFramesPerTransfer;
            renderTransfers = DefaultRenderTransfers;
        }
    }
}

// The values are clamped again here because the statics may have been changed since they were
// read.
void CAdapterUsbAudio::TakeStreamParameters(BOOLEAN capture) {
    StreamParameters taken;
    taken.framesPerTransfer = capture ? captureFramesPerTransfer : renderFramesPerTransfer;
    taken.transfers = capture ? captureTransfers : renderTransfers;
    if (taken.framesPerTransfer < 1)
        taken.framesPerTransfer = 1;
    if (taken.framesPerTransfer > 5)
        taken.framesPerTransfer = 5;
    // A transfer is refilled or replaced only once it has completed; the transfers
    // behind it must carry the stream for as long as a new submission may take to
    // reach the bus, which is the lead a fresh capture start allows
    // (captureStartLead frames). Fewer leave a gap after every transfer.
    ULONG needed = (captureStartLead + taken.framesPerTransfer - 1) / taken.framesPerTransfer + 1;
    if (taken.transfers < needed) {
        TraceEvents(TRACE_LEVEL_WARNING, "%s: %u transfers of %u frames cannot stream; %u are used",
                    capture ? "capture" : "render", taken.transfers, taken.framesPerTransfer,
                    needed);
        taken.transfers = needed;
    }
    // The cap of 20 applies after the count has been raised.
    if (taken.transfers > 20)
        taken.transfers = 20;
    // The result goes into the direction's own copy, so a later re-read of the statics does not
    // change a running stream.
    Stream(capture).params = taken;
}

// ---- start-up ------------------------------------------------------------------

void CAdapterUsbAudio::PrepareStreaming(PDEVICE_OBJECT fdo) {
    deviceObject = fdo;
    powerState = PowerDeviceD0;
    RtlZeroMemory(&captureStream.format, sizeof(StreamFormat));
    RtlZeroMemory(&renderStream.format, sizeof(StreamFormat));
    RtlZeroMemory(&captureStream.deviceFormat, sizeof(StreamFormat));
    RtlZeroMemory(&renderStream.deviceFormat, sizeof(StreamFormat));
    renderStream.thread = NULL;
    captureStream.thread = NULL;
    duplexStartCount = 0;
    queuedRenderBytes = 0;
    // The parameters must be read and copied before InitializeStreamObjects, which sizes the
    // semaphores from params.transfers.
    ReadAllPerformanceParameters(FALSE);
    ReadAllPerformanceParameters(TRUE);
    TakeStreamParameters(FALSE);
    TakeStreamParameters(TRUE);
    InitializeStreamObjects();
}

void CAdapterUsbAudio::InitializeStreamObjects() {
    // Render slots start empty with the stream's transfer count as limit: nothing goes out until
    // slots are granted. Capture slots start full, so every capture transfer may be submitted at
    // once.
    KeInitializeSemaphore(&renderSlots, 0, (LONG)renderStream.params.transfers);
    KeInitializeSemaphore(&captureSlots, (LONG)captureStream.params.transfers,
                          (LONG)captureStream.params.transfers);
    KeInitializeSemaphore(&feedbackSlots, FeedbackSlots, FeedbackSlots);
    // Idle events start signalled because nothing is in flight. Running and error events start
    // cleared.
    KeInitializeEvent(&captureStream.idleEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&renderStream.idleEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&renderStream.errorEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&captureStream.errorEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&renderStream.runningEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&captureStream.runningEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&renderStream.stopEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&captureStream.stopEvent, NotificationEvent, TRUE);
    renderStream.inFlight = 0;
    captureStream.inFlight = 0;
    renderStream.completions = captureStream.completions = 0;
    // Every spare region entry starts free.
    for (ULONG i = 0; i < SpareBufferEntries; i++)
        spareBusy[i] = 0;
    KeInitializeSpinLock(&renderStream.inFlightLock);
    KeInitializeSpinLock(&captureStream.inFlightLock);
    KeInitializeSpinLock(&implicitCreditLock);
    // A kernel mutex can be reacquired by the thread that owns it, which SetDeviceMode relies on
    // when StartStream calls in while holding it.
    KeInitializeMutex(&streamMutex, 0);
    KeInitializeSpinLock(&renderListLock);
    KeInitializeSpinLock(&captureListLock);
    InitializeListHead(&renderDataList);
    InitializeListHead(&captureSpaceList);
    InitializeListHead(&freeTransferList);
    KeInitializeSpinLock(&transferLock);
    KeInitializeSpinLock(&captureFrameLock);
    KeInitializeSpinLock(&completionFrameLock);
    // Set last, so the destructor only waits on and flushes objects that all exist.
    streamObjectsReady = TRUE;
}

// PAGED_CODE asserts the caller runs at an IRQL low enough for paged code. Each step runs only if
// the previous one succeeded, and the first failure is returned.
NTSTATUS CAdapterUsbAudio::Init(PDEVICE_OBJECT physicalDevice, PDEVICE_OBJECT fdo) {
    PAGED_CODE();
    // This must come before usb.Start, which receives the combined transfer count taken from
    // params.
    PrepareStreaming(fdo);

    // With the defaults this asks for 8 + 3 = 11 transfers.
    NTSTATUS status =
        usb.Start(physicalDevice, captureStream.params.transfers + renderStream.params.transfers);
    if (NT_SUCCESS(status))
        status = usb.Configure();
    if (NT_SUCCESS(status)) {
        // Mode 0 is sent at start. If that fails, deviceMode is marked unknown and Init fails.
        status = usb.SendVendorValue(0);
        deviceMode = NT_SUCCESS(status) ? 0 : 0xFFFFFFFF;
    }
    if (NT_SUCCESS(status)) {
        RtlZeroMemory(&filterDescriptor, sizeof(filterDescriptor));
        status = usb.BuildFilter(&filterDescriptor);
    }
    if (NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_FLOW, "Success");
    else
        TraceEvents(TRACE_LEVEL_ERROR, "Failure 0x%08X", status);
    return status;
}

// ---- small slots -----------------------------------------------------------------

void CAdapterUsbAudio::SetWaveMiniport(PMINIPORTUSBAUDIO miniport) {
    // Stores the pointer without adding a reference. NULL detaches the miniport, and the
    // notification helpers then do nothing.
    waveMiniport = miniport;
}

// The query's status is passed through unchanged, but the channel count is still capped at 8 even
// when the query failed.
NTSTATUS CAdapterUsbAudio::GetFormatRange(BOOLEAN capture, PULONG maxChannels, PULONG minBits,
                                          PULONG maxBits, PULONG minRate, PULONG maxRate) {
    if (maxChannels == NULL || minBits == NULL || maxBits == NULL || minRate == NULL ||
        maxRate == NULL)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status =
        usb.GetStreamCapabilities(capture, maxChannels, minBits, maxBits, minRate, maxRate);
    if (*maxChannels > 8)
        *maxChannels = 8;
    return status;
}

PPCFILTER_DESCRIPTOR CAdapterUsbAudio::GetFilterDescriptor() {
    return &filterDescriptor;
}

// The value is clamped to 2..768 (for example 1000 becomes 768) and stored in a static, so it
// applies to every device.
void CAdapterUsbAudio::OutputDelay(ULONG frames) {
    KLOCK_QUEUE_HANDLE lockHandle;
    KeAcquireInStackQueuedSpinLock(&transferLock, &lockHandle);
    if (frames < 2)
        frames = 2;
    if (frames > 768)
        frames = 768;
    outputDelay = frames;
    KeReleaseInStackQueuedSpinLock(&lockHandle);
}

// The current frame comes from the attached engine, or from usb when there is none. It is recorded
// even when the query fails.
NTSTATUS CAdapterUsbAudio::BufferToggle() {
    ULONG frame = 0;
    NTSTATUS status =
        engine != NULL ? engine->QueryCurrentFrame(&frame) : usb.QueryCurrentFrame(&frame);
    bufferToggleFrame = frame;
    return status;
}

// The whole sequence runs under transferLock, so RenderNotify is called with that lock held.
void CAdapterUsbAudio::OutputReady() {
    KLOCK_QUEUE_HANDLE lockHandle;
    KeAcquireInStackQueuedSpinLock(&transferLock, &lockHandle);
    ULONG frame = 0;
    if (engine != NULL)
        engine->QueryCurrentFrame(&frame);
    else
        usb.QueryCurrentFrame(&frame);
    outputReadyFrame = frame;
    // Unsigned subtraction survives frame-counter wrap: a toggle at 0xFFFFFFF0 and ready at 0x10
    // give 0x20, which is 32 frames.
    if ((ULONG)(outputReadyFrame - bufferToggleFrame) > outputDelay)
        TraceEvents(TRACE_LEVEL_WARNING, "output ready %u frames after the buffer switch",
                    outputReadyFrame - bufferToggleFrame);
    // After this, IsRenderRunning reports TRUE.
    KeSetEvent(&renderStream.runningEvent, 8, FALSE);
    RenderNotify();
    KeReleaseInStackQueuedSpinLock(&lockHandle);
}

NTSTATUS CAdapterUsbAudio::SetDeviceMode(ULONG value) {
    PAGED_CODE();
    // Serialised with stream starts: a start that ran while this waits for a
    // thread would find no thread to wait for and open the stream under it.
    // StartStream calls in with the mutex held; it is taken again recursively.
    KeWaitForSingleObject(&streamMutex, Executive, KernelMode, FALSE, NULL);
    // Both directions' threads are waited for before the value is sent, so no stream uses the
    // interfaces while the mode changes.
    WaitForStopStreamThread(TRUE);
    WaitForStopStreamThread(FALSE);
    // Only the low 16 bits of value are sent, while deviceMode records the full value.
    NTSTATUS status = usb.SendVendorValue((USHORT)value);
    // After a failure some interfaces may hold the new value: the mode is
    // unknown, so the next PCM start sends 0 again.
    deviceMode = NT_SUCCESS(status) ? value : 0xFFFFFFFF;
    KeReleaseMutex(&streamMutex, FALSE);
    // The trace runs after the mutex is released.
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, "device mode %u not set: 0x%08X", value, status);
    return status;
}

// Only the rate range is intersected here; channels and bit depths are left as the caller passed
// them.
NTSTATUS CAdapterUsbAudio::IntersectPinFormat(ULONG pin, PULONG channels, PULONG minBits,
                                              PULONG maxBits, PULONG minRate, PULONG maxRate) {
    FilterPinEntry* entry = GetFilterPin(&filterDescriptor, pin);
    if (entry == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, "pin %u beyond the pin count", pin);
        return STATUS_INVALID_PARAMETER;
    }
    // Walk the pin's signal path to its USB-streaming pin: an input terminal
    // streams render data, an output terminal capture data.
    FilterElement* start = &entry->link;
    FilterElement* element = start;
    ULONG steps = 0;
    // The walk ends on a null link, on returning to its start, or after more steps than there are
    // pins and nodes, so a cycle that never returns to start cannot loop forever.
    ULONG limit = filterDescriptor.PinCount + filterDescriptor.NodeCount;
    do {
        if (element->isPin) {
            CUSBAudioEntity* terminal = FilterPinFromElement(element)->entity;
            if (terminal != NULL && usb.GetTerminalType(terminal) == UAC_TERMINAL_USB_STREAMING) {
                // An input terminal means render data, so capture is FALSE.
                BOOLEAN capture = !usb.IsInputTerminal(terminal);
                return usb.IntersectRateRange(capture, minRate, maxRate);
            }
        }
        element = element->next;
    } while (element != NULL && element != start && ++steps <= limit);
    TraceEvents(TRACE_LEVEL_ERROR, "pin %u has no streaming pin on its path", pin);
    return STATUS_NOT_SUPPORTED;
}

// ---- power management --------------------------------------------------------------

void CAdapterUsbAudio::PowerChangeState(POWER_STATE newState) {
    // The caller may pass any value; read it as a number before trusting it as
    // one of the states.
    LONG raw = 0;
    // The first bytes of the POWER_STATE union are copied as a plain number, so an out-of-range
    // value is never used as an enum.
    memcpy(&raw, &newState, sizeof(raw));
    if (raw < (LONG)PowerDeviceD0 || raw > (LONG)PowerDeviceD3) {
        TraceEvents(TRACE_LEVEL_POWER, "unknown power state %d ignored", (int)raw);
        return;
    }
    DEVICE_POWER_STATE state = (DEVICE_POWER_STATE)raw;
    // Repeating the current state does nothing, so the mode is re-sent only on an actual
    // transition into D0.
    if (state == powerState)
        return;
    powerState = state;
    if (state == PowerDeviceD0) {
        // The device may have lost its mode while powered down.
        NTSTATUS status = usb.ResendVendorValue();
        TraceEvents(TRACE_LEVEL_POWER, "D0, device mode re-sent: 0x%08X", status);
    } else {
        // D1 to D3 print as 1 to 3, since PowerDeviceD0 is subtracted.
        TraceEvents(TRACE_LEVEL_POWER, "D%d", (int)state - (int)PowerDeviceD0);
    }
}

NTSTATUS CAdapterUsbAudio::QueryPowerChangeState(POWER_STATE newStateQuery) {
    // Every power-state change is accepted.
    return STATUS_SUCCESS;
}

NTSTATUS CAdapterUsbAudio::QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) {
    if (capabilities != NULL)
        capabilities->SurpriseRemovalOK = TRUE;
    return STATUS_SUCCESS;
}
