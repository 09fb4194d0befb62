// The wave miniport: interfaces, private interface, data-range intersection,
// stream creation, and the filter-level and shared property routines.
#include "miniport.h"
#include "driver/trace.h"
#include "filter_handlers.h"
#include "driver/ksaudio_defs.h"

// File-local GUIDs: a DEFINE_GUID here would only declare them in the kit's build.
// {D5A47FA8-6D98-11D1-A21A-00A0C9223196}
static const GUID UsbAudioComponentManufacturer = {
    0xD5A47FA8, 0x6D98, 0x11D1, {0xA2, 0x1A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// {25C6680F-33DA-4C4D-B75E-002C4E8E35D0}
static const GUID UsbAudioComponentProduct = {
    0x25C6680F, 0x33DA, 0x4C4D, {0xB7, 0x5E, 0x00, 0x2C, 0x4E, 0x8E, 0x35, 0xD0}};
// {9FD70A1D-D975-49CB-A2D9-38149540E115}
static const GUID UsbAudioComponentName = {
    0x9FD70A1D, 0xD975, 0x49CB, {0xA2, 0xD9, 0x38, 0x14, 0x95, 0x40, 0xE1, 0x15}};

// UMin and UMax narrow two ranges to their overlap in DataRangeIntersection: the smaller of the
// maxima and the larger of the minima.
static ULONG UMin(ULONG a, ULONG b) {
    return a < b ? a : b;
}
static ULONG UMax(ULONG a, ULONG b) {
    return a > b ? a : b;
}

// ---- shared property routines ------------------------------------------------------

NTSTATUS ValidatePropertyRequest(PPCPROPERTY_REQUEST request, ULONG valueSize, ULONG instanceSize) {
    // A ValueSize of 0 is a size query: the needed size is written back and STATUS_BUFFER_OVERFLOW
    // is returned. Otherwise only an exact value size with a non-null Value succeeds. For example,
    // with valueSize 2, a 1-byte buffer gives STATUS_BUFFER_TOO_SMALL and a 4-byte buffer gives
    // STATUS_UNSUCCESSFUL.
    if (request == NULL || valueSize == 0)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    if (request->ValueSize == 0) {
        request->ValueSize = valueSize;
        return STATUS_BUFFER_OVERFLOW;
    }
    // The too-small test comes first, so a short instance buffer fails even when the value size
    // matches exactly.
    if (request->ValueSize < valueSize || request->InstanceSize < instanceSize)
        status = STATUS_BUFFER_TOO_SMALL;
    else if (request->ValueSize == valueSize && request->Value != NULL)
        return STATUS_SUCCESS;
    else
        status = STATUS_UNSUCCESSFUL;
    // Both failure paths report that no bytes were returned.
    request->ValueSize = 0;
    return status;
}

// Answers a basic-support query at two sizes. A buffer that holds a ULONG but not a full
// description gets only the access flags. A full KSPROPERTY_DESCRIPTION gets the flags, its own
// size and, unless typeId is 0xFFFF, the general type set with typeId. A buffer smaller than a
// ULONG, or a null Value, fails with ValueSize 0.
NTSTATUS PropertyBasicSupport(PPCPROPERTY_REQUEST request, ULONG accessFlags, ULONG typeId) {
    if (request == NULL)
        return STATUS_INVALID_PARAMETER;
    if (request->ValueSize < sizeof(ULONG) || request->Value == NULL) {
        request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (request->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
        *(PULONG)request->Value = accessFlags;
        request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    PKSPROPERTY_DESCRIPTION description = (PKSPROPERTY_DESCRIPTION)request->Value;
    // Zeroing leaves PropTypeSet all zero when typeId is 0xFFFF.
    RtlZeroMemory(description, sizeof(*description));
    description->AccessFlags = accessFlags;
    description->DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
    if (typeId != 0xFFFF) {
        description->PropTypeSet.Set = KSPROPTYPESETID_General;
        description->PropTypeSet.Id = typeId;
    }
    // No members list follows the description, so the reported size is just the description.
    description->MembersListCount = 0;
    request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
    return STATUS_SUCCESS;
}

// ---- filter-level handlers -------------------------------------------------------------

NTSTATUS PropertyHandler_ComponentId(PPCPROPERTY_REQUEST request) {
    // The property exists only on the filter node. Basic support reports a get-only property with
    // no type. A get fills a KSCOMPONENTID, and any other verb fails with
    // STATUS_INVALID_PARAMETER.
    if (request == NULL)
        return STATUS_INVALID_PARAMETER;
    if (request->Node != KSFILTER_NODE) {
        request->ValueSize = 0;
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
        return PropertyBasicSupport(request, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT,
                                    0xFFFF);
    if (request->Verb & KSPROPERTY_TYPE_GET) {
        // The exact-size rule applies here. A zero ValueSize returns the size query's
        // STATUS_BUFFER_OVERFLOW together with the needed size.
        NTSTATUS status = ValidatePropertyRequest(request, sizeof(KSCOMPONENTID), 0);
        if (!NT_SUCCESS(status))
            return status;
        PKSCOMPONENTID id = (PKSCOMPONENTID)request->Value;
        // Zeroing clears every field that is not assigned below.
        RtlZeroMemory(id, sizeof(*id));
        id->Manufacturer = UsbAudioComponentManufacturer;
        id->Product = UsbAudioComponentProduct;
        id->Name = UsbAudioComponentName;
        id->Version = 1;
        id->Revision = 0;
        request->ValueSize = sizeof(KSCOMPONENTID);
        return STATUS_SUCCESS;
    }
    request->ValueSize = 0;
    return STATUS_INVALID_PARAMETER;
}

// Handles only a set of KSPROPERTY_USBAUDIO_DEVICE_MODE on the filter node and passes the mode to
// the adapter. Gets and basic-support queries are refused.
NTSTATUS PropertyHandler_PrivateFilter(PPCPROPERTY_REQUEST request) {
    if (request == NULL || request->PropertyItem == NULL)
        return STATUS_INVALID_PARAMETER;
    if (request->Node != KSFILTER_NODE ||
        request->PropertyItem->Id != KSPROPERTY_USBAUDIO_DEVICE_MODE) {
        request->ValueSize = 0;
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!(request->Verb & KSPROPERTY_TYPE_SET)) {
        request->ValueSize = 0;
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The mode is a 16-bit value, exactly.
    if (!NT_SUCCESS(ValidatePropertyRequest(request, sizeof(USHORT), 0))) {
        // Unlike ComponentId, every validation result turns into STATUS_INVALID_PARAMETER here,
        // including a size query, so no needed size is reported.
        request->ValueSize = 0;
        return STATUS_INVALID_PARAMETER;
    }
    USHORT value;
    // Copying bytes reads the value without assuming Value is aligned for a USHORT.
    RtlCopyMemory(&value, request->Value, sizeof(value));
    // A set returns no data, so ValueSize is 0 on every path from here, including the failures
    // below.
    request->ValueSize = 0;
    // Only PCM (0) and DSD (1) are modes of the device.
    if (value > 1)
        return STATUS_INVALID_PARAMETER;
    // The miniport is found through the request's major target, and its adapter applies the mode.
    CMiniportWaveCyclicUsbAudio* miniport = CMiniportWaveCyclicUsbAudio::FromRequest(request);
    if (miniport == NULL || miniport->adapter == NULL)
        return STATUS_INVALID_DEVICE_REQUEST;
    return miniport->adapter->SetDeviceMode(value);
}

// Every node property is forwarded to the adapter. A failure is only traced, with the node, the
// property id (0xFFFFFFFF when there is no item) and the status, then returned unchanged.
NTSTATUS PropertyHandler_Topology(PPCPROPERTY_REQUEST request) {
    CMiniportWaveCyclicUsbAudio* miniport = CMiniportWaveCyclicUsbAudio::FromRequest(request);
    if (miniport == NULL || miniport->adapter == NULL)
        return STATUS_INVALID_DEVICE_REQUEST;
    NTSTATUS status = miniport->adapter->PropertyHandler_Node(request);
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_WARNING, "node %u property %u: 0x%08X", request->Node,
                    request->PropertyItem ? request->PropertyItem->Id : 0xFFFFFFFFu, status);
    return status;
}

// ---- object ------------------------------------------------------------------------

void* CMiniportWaveCyclicUsbAudio::operator new(size_t size, POOL_TYPE poolType) noexcept {
    // The allocation is tagged and zero-filled, so members the constructor does not set start at
    // zero. Being noexcept, the operator reports failure with null, which the factory checks.
    void* p = ExAllocatePoolWithTag(poolType, size, ADAPTER_PCCR_TAG);
    if (p != NULL)
        RtlZeroMemory(p, size);
    return p;
}

// Frees with the same tag that operator new used.
void CMiniportWaveCyclicUsbAudio::operator delete(void* p) noexcept {
    if (p != NULL)
        ExFreePoolWithTag(p, ADAPTER_PCCR_TAG);
}

// Starts in D0 with no adapter, port, service group or streams. Init fills them in.
CMiniportWaveCyclicUsbAudio::CMiniportWaveCyclicUsbAudio(PUNKNOWN outerUnknown)
    : CUnknown(outerUnknown), adapter(NULL), filterDescriptor(NULL), port(NULL), serviceGroup(NULL),
      captureStream(NULL), renderStream(NULL), togglePending(0), powerState(PowerDeviceD0) {}

// Detaches from the adapter before releasing it, so the adapter drops its pointer to this
// miniport. The adapter, service group and port references are the ones Init took.
CMiniportWaveCyclicUsbAudio::~CMiniportWaveCyclicUsbAudio() {
    if (adapter != NULL) {
        adapter->SetWaveMiniport(NULL);
        adapter->Release();
        adapter = NULL;
    }
    if (serviceGroup != NULL) {
        serviceGroup->Release();
        serviceGroup = NULL;
    }
    if (port != NULL) {
        port->Release();
        port = NULL;
    }
}

// Maps IUnknown and the private interface to the IMiniportUsbAudio base, IMiniport and
// IMiniportWaveCyclic to the wave base, and IPowerNotify to its base. Any other id returns null
// and STATUS_INVALID_PARAMETER.
NTSTATUS CMiniportWaveCyclicUsbAudio::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (object == NULL)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniportUsbAudio)) {
        *object = static_cast<IMiniportUsbAudio*>(this);
    } else if (IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportWaveCyclic)) {
        *object = static_cast<IMiniportWaveCyclic*>(this);
    } else if (IsEqualGUID(iid, IID_IPowerNotify)) {
        *object = static_cast<IPowerNotify*>(this);
    } else {
        // A query for IPinCount is traced as a warning; other refused ids are traced at flow level
        // by their Data1.
        if (IsEqualGUID(iid, IID_IPinCount))
            TraceEvents(TRACE_LEVEL_WARNING, "IPinCount not offered");
        else
            TraceEvents(TRACE_LEVEL_FLOW, "interface %08X not offered", iid.Data1);
        *object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    // The reference is taken through one fixed base whichever interface was handed out, so every
    // interface counts on the same object.
    static_cast<PUNKNOWN>(static_cast<IMiniportUsbAudio*>(this))->AddRef();
    return STATUS_SUCCESS;
}

// Returns a pointer without a reference.
CMiniportWaveCyclicUsbAudio* CMiniportWaveCyclicUsbAudio::FromRequest(PPCPROPERTY_REQUEST request) {
    if (request == NULL || request->MajorTarget == NULL)
        return NULL;
    PMINIPORTUSBAUDIO priv = NULL;
    // A major target that does not expose the private interface yields null, so the handlers
    // refuse the request.
    if (!NT_SUCCESS(request->MajorTarget->QueryInterface(IID_IMiniportUsbAudio, (PVOID*)&priv)) ||
        priv == NULL)
        return NULL;
    CMiniportWaveCyclicUsbAudio* miniport = static_cast<CMiniportWaveCyclicUsbAudio*>(priv);
    // The port holds the miniport for as long as the request runs.
    priv->Release();
    return miniport;
}

// ---- IMiniportWaveCyclic ------------------------------------------------------------------

NTSTATUS CMiniportWaveCyclicUsbAudio::Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList,
                                           PPORTWAVECYCLIC newPort) {
    // Init takes references on the port, the adapter's private interface (through QueryInterface)
    // and a new service group, in that order.
    PAGED_CODE();
    TraceEvents(TRACE_LEVEL_FLOW, "resource list %p", (void*)resourceList);
    if (unknownAdapter == NULL || newPort == NULL)
        return STATUS_INVALID_PARAMETER;
    port = newPort;
    port->AddRef();
    NTSTATUS status = unknownAdapter->QueryInterface(IID_IAdapterUsbAudio, (PVOID*)&adapter);
    // A success that still leaves the adapter pointer null is treated as a failure.
    if (NT_SUCCESS(status) && adapter == NULL)
        status = STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(status))
        status = PcNewServiceGroup(&serviceGroup, NULL);
    if (NT_SUCCESS(status)) {
        filterDescriptor = adapter->GetFilterDescriptor();
        captureStream = renderStream = NULL;
        powerState = PowerDeviceD0;
        // The adapter learns of this miniport only on the success path, after every reference is
        // held.
        adapter->SetWaveMiniport(this);
        togglePending = 0;
        return STATUS_SUCCESS;
    }
    // On failure, each reference taken so far is released and its field reset to null, so the
    // destructor does not release it again.
    TraceEvents(TRACE_LEVEL_ERROR, "miniport not initialised: 0x%08X", status);
    if (serviceGroup != NULL) {
        serviceGroup->Release();
        serviceGroup = NULL;
    }
    if (adapter != NULL) {
        adapter->Release();
        adapter = NULL;
    }
    port->Release();
    port = NULL;
    return status;
}

// Returns the descriptor the adapter gave at Init, or null if Init has not succeeded.
NTSTATUS CMiniportWaveCyclicUsbAudio::GetDescription(PPCFILTER_DESCRIPTOR* descriptor) {
    if (descriptor == NULL)
        return STATUS_INVALID_PARAMETER;
    *descriptor = filterDescriptor;
    return STATUS_SUCCESS;
}

// Builds one KSDATAFORMAT followed by a WAVEFORMATEXTENSIBLE from the overlap of the client's
// range, the pin's range and the adapter's limits for the pin. It picks the largest channel count,
// rate and sample size in that overlap.
NTSTATUS CMiniportWaveCyclicUsbAudio::DataRangeIntersection(ULONG pin, PKSDATARANGE clientRange,
                                                            PKSDATARANGE myRange,
                                                            ULONG outputLength, PVOID resultFormat,
                                                            PULONG resultLength) {
    if (clientRange == NULL || myRange == NULL || resultLength == NULL || adapter == NULL)
        return STATUS_INVALID_PARAMETER;
    // DirectSound requests are refused before the size query, so no size is reported for them.
    if (IsEqualGUID(clientRange->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND))
        return STATUS_NOT_SUPPORTED;
    // An outputLength of 0 is a size query for the fixed result size.
    if (outputLength == 0) {
        *resultLength = WAVE_FORMAT_RESULT_SIZE;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (outputLength < WAVE_FORMAT_RESULT_SIZE || resultFormat == NULL)
        return STATUS_BUFFER_TOO_SMALL;
    // Both ranges must be audio ranges before their limits are read.
    if (clientRange->FormatSize < sizeof(KSDATARANGE_AUDIO) ||
        myRange->FormatSize < sizeof(KSDATARANGE_AUDIO))
        return STATUS_NO_MATCH;
    PKSDATARANGE_AUDIO client = (PKSDATARANGE_AUDIO)clientRange;
    PKSDATARANGE_AUDIO mine = (PKSDATARANGE_AUDIO)myRange;
    // A mono-only client is refused on a stereo (or wider) pin; a pin that
    // itself offers only one channel must still intersect with a mono client.
    if (client->MaximumChannels < 2 && (mine->MaximumChannels >= 2 || client->MaximumChannels == 0))
        return STATUS_NO_MATCH;

    PKSDATAFORMAT header = (PKSDATAFORMAT)resultFormat;
    // The header is copied from the pin's range, so the major format, subformat and specifier are
    // the pin's. FormatSize is then set to the whole result.
    RtlCopyMemory(header, myRange, sizeof(KSDATAFORMAT));
    header->FormatSize = WAVE_FORMAT_RESULT_SIZE;

    ULONG channels = UMin(client->MaximumChannels, mine->MaximumChannels);
    ULONG maxRate = UMin(client->MaximumSampleFrequency, mine->MaximumSampleFrequency);
    ULONG minRate = UMax(client->MinimumSampleFrequency, mine->MinimumSampleFrequency);
    ULONG maxBits = UMin(client->MaximumBitsPerSample, mine->MaximumBitsPerSample);
    ULONG minBits = UMax(client->MinimumBitsPerSample, mine->MinimumBitsPerSample);
    // The adapter may narrow all five limits further for this pin. For example, client 1–8
    // channels, 8000–192000 Hz and 8–32 bits against a pin of 2 channels, 44100–96000 Hz and 16–24
    // bits gives 2 channels, 96000 Hz and 24 bits.
    adapter->IntersectPinFormat(pin, &channels, &minBits, &maxBits, &minRate, &maxRate);
    if (maxRate < minRate || maxBits < minBits)
        return STATUS_NO_MATCH;
    // Whole bytes per sample and a block that fits the wave format's fields.
    if (maxBits == 0 || maxBits % 8 != 0 || channels == 0 || channels * (maxBits / 8) > 0xFFFF)
        return STATUS_NO_MATCH;

    // The wave format starts right after the header.
    PWAVEFORMATEXTENSIBLE wave = (PWAVEFORMATEXTENSIBLE)(header + 1);
    RtlZeroMemory(wave, sizeof(*wave));
    wave->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave->Format.nChannels = (WORD)channels;
    wave->Format.nSamplesPerSec = maxRate;
    wave->Format.wBitsPerSample = (WORD)maxBits;
    // For the example, the block is 2 × 24 / 8 = 6 bytes, and nAvgBytesPerSec is 96000 × 6 =
    // 576000.
    wave->Format.nBlockAlign = (WORD)(channels * maxBits / 8);
    wave->Format.nAvgBytesPerSec = maxRate * wave->Format.nBlockAlign;
    wave->Format.cbSize = (WORD)WAVEFORMATEXTENSIBLE_EXTRA;
    wave->Samples.wValidBitsPerSample = (WORD)maxBits;
    // Stereo gets mask 3, front left and right. Any other channel count gets no speaker mask.
    wave->dwChannelMask = channels == 2 ? 3 : 0;
    wave->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    // One sample of the format is one frame, so SampleSize equals the block alignment.
    header->SampleSize = wave->Format.nBlockAlign;
    *resultLength = WAVE_FORMAT_RESULT_SIZE;
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveCyclicUsbAudio::NewStream(PMINIPORTWAVECYCLICSTREAM* stream,
                                                PUNKNOWN outerUnknown, POOL_TYPE poolType,
                                                ULONG pin, BOOLEAN capture,
                                                PKSDATAFORMAT dataFormat, PDMACHANNEL* dmaChannel,
                                                PSERVICEGROUP* group) {
    // Each direction allows one open stream, and a second open of the same direction fails with
    // STATUS_INSUFFICIENT_RESOURCES.
    PAGED_CODE();
    if (stream == NULL || dmaChannel == NULL || group == NULL)
        return STATUS_INVALID_PARAMETER;
    if (Stream(capture) != NULL) {
        TraceEvents(TRACE_LEVEL_WARNING, "%s stream already open", capture ? "capture" : "render");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A new stream starts with the buffer-toggle gate open.
    togglePending = 0;
    // The stream always lives in non-paged pool: completions reach it at DISPATCH_LEVEL.
    (void)poolType;
    CMiniportWaveCyclicStreamUsbAudio* object =
        new (NonPagedPoolNx) CMiniportWaveCyclicStreamUsbAudio(outerUnknown);
    if (object == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, "no stream object");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The temporary non-delegating reference keeps the stream alive through Init and is dropped on
    // failure.
    object->NonDelegatingAddRef();
    NTSTATUS status = object->Init(this, pin, capture, dataFormat);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "stream init failed: 0x%08X", status);
        object->NonDelegatingRelease();
        return status;
    }
    // The stream is recorded only after Init succeeds. These pointers hold no reference, and
    // StreamGone clears them.
    if (capture)
        captureStream = object;
    else
        renderStream = object;
    *stream = static_cast<PMINIPORTWAVECYCLICSTREAM>(object);
    (*stream)->AddRef();
    // The Windows build declares IDmaChannel for gcc apart from the kit's type
    // behind PDMACHANNEL (same slots); the pointer is the same interface.
    *dmaChannel = reinterpret_cast<PDMACHANNEL>(static_cast<IDmaChannel*>(object));
    // The stream is handed out both as the stream and as the DMA channel, each with its own
    // reference.
    object->AddRef();
    *group = serviceGroup;
    // The service group is shared with the port and gets one more reference for the caller.
    serviceGroup->AddRef();
    // Dropping the temporary reference leaves the two references handed out.
    object->NonDelegatingRelease();
    return STATUS_SUCCESS;
}

// A slot is cleared only if it still names this stream, so an older stream going away cannot clear
// a newer one.
void CMiniportWaveCyclicUsbAudio::StreamGone(CMiniportWaveCyclicStreamUsbAudio* stream,
                                             BOOLEAN capture) {
    if (capture) {
        if (captureStream == stream)
            captureStream = NULL;
    } else if (renderStream == stream) {
        renderStream = NULL;
    }
}

void CMiniportWaveCyclicUsbAudio::PowerChangeNotify(POWER_STATE newState) {
    LONG raw = 0;
    // The first LONG of the POWER_STATE union is read as a device power state.
    RtlCopyMemory(&raw, &newState, sizeof(raw));
    // Values outside D0–D3 are traced and ignored.
    if (raw < (LONG)PowerDeviceD0 || raw > (LONG)PowerDeviceD3) {
        TraceEvents(TRACE_LEVEL_ERROR, "unknown power state %d", (int)raw);
        return;
    }
    if ((DEVICE_POWER_STATE)raw != powerState) {
        powerState = (DEVICE_POWER_STATE)raw;
        // The trace counts from D0, so PowerDeviceD2 traces as "D2".
        TraceEvents(TRACE_LEVEL_POWER, "D%d", raw - (LONG)PowerDeviceD0);
    }
}

// ---- private interface --------------------------------------------------------------------

void CMiniportWaveCyclicUsbAudio::TimingNotification(BOOLEAN capture) {
    // A missing stream makes this a no-op.
    CMiniportWaveCyclicStreamUsbAudio* stream = Stream(capture);
    // Duplex ASIO: render takes the half opposite to the one capture fills.
    if (!capture && stream != NULL && stream->HasAsioBuffers() && captureStream != NULL &&
        captureStream->HasAsioBuffers())
        InterlockedExchange(&stream->asio.halfIndex, 1 - (captureStream->asio.halfIndex & 1));
    // Setting the render half comes before the render stream's notification, so that notification
    // already uses the opposite half. For example, capture halfIndex 0 gives render 1, and 1 gives
    // 0.
    if (stream != NULL)
        stream->TimingNotification();
}

// Turns an address in a buffer into a byte offset below size. The end address base + size is
// accepted and wraps to 0. For example, with size 1000, base + 250 gives 250 and base + 1000 gives
// 0. Addresses outside the buffer, a null base or a zero size set *ok to FALSE.
static ULONG WrapOffset(PUCHAR base, ULONG size, PVOID address, BOOLEAN* ok) {
    PUCHAR p = (PUCHAR)address;
    *ok = base != NULL && size != 0 && p >= base && p <= base + size;
    if (!*ok)
        return 0;
    ULONG offset = (ULONG)(p - base);
    return offset >= size ? offset - size : offset;
}

void CMiniportWaveCyclicUsbAudio::StoreRenderPosition(ULONG value) {
    // The caller has already checked that renderStream is not null.
    InterlockedExchange(&renderStream->position, (LONG)value);
    InterlockedExchange(&renderStream->readPosition, (LONG)value);
    // A new position report clears the flag that the last ASIO half filled the buffer.
    InterlockedExchange(&renderStream->asioRenderFull, 0);
}

void CMiniportWaveCyclicUsbAudio::SetRenderPosition(PVOID address) {
    // The stream pointer is read once, so the null check and its later use refer to the same
    // stream.
    CMiniportWaveCyclicStreamUsbAudio* stream = renderStream;
    if (stream == NULL || address == NULL)
        return;
    BOOLEAN ok;
    ULONG offset = WrapOffset(stream->bufferBase, stream->BufferSize(), address, &ok);
    if (!ok) {
        TraceEvents(TRACE_LEVEL_ERROR, "render position outside the buffer");
        return;
    }
    StoreRenderPosition(offset);
}

void CMiniportWaveCyclicUsbAudio::SetCapturePosition(PVOID address) {
    CMiniportWaveCyclicStreamUsbAudio* stream = captureStream;
    if (stream == NULL || address == NULL)
        return;
    BOOLEAN ok;
    ULONG size = stream->BufferSize();
    ULONG offset = WrapOffset(stream->bufferBase, size, address, &ok);
    if (!ok) {
        TraceEvents(TRACE_LEVEL_ERROR, "capture position outside the buffer");
        return;
    }
    // Stepping back one block turns the reported offset into the offset of the last frame written,
    // wrapping to the buffer's end. For example, with size 9600 and blockAlign 8, offset 0 gives
    // 9592.
    LONG value = (LONG)offset - (LONG)stream->blockAlign;
    if (value < 0)
        value += (LONG)size;
    InterlockedExchange(&stream->position, value);
    InterlockedExchange(&stream->writePosition, value);
    // Marks that the adapter has written capture data since the run.
    InterlockedExchange(&stream->captureWritten, 1);
}

void CMiniportWaveCyclicUsbAudio::ClearBuffer(BOOLEAN capture) {
    // A missing stream makes this a no-op.
    CMiniportWaveCyclicStreamUsbAudio* stream = Stream(capture);
    if (stream != NULL)
        stream->ClearBuffer();
}

// TRUE only when the stream exists and has ASIO channels attached.
BOOLEAN CMiniportWaveCyclicUsbAudio::IsAsioStream(BOOLEAN capture) {
    CMiniportWaveCyclicStreamUsbAudio* stream = Stream(capture);
    return stream != NULL && stream->HasAsioBuffers();
}

void CMiniportWaveCyclicUsbAudio::BufferToggle() {
    CMiniportWaveCyclicStreamUsbAudio* stream = renderStream;
    // With an event registered on the render stream, only the first toggle after an OutputReady
    // goes through, and later toggles return early until OutputReady reopens the gate. Without an
    // event, every toggle goes through.
    if (stream != NULL && stream->event != NULL) {
        if (InterlockedCompareExchange(&togglePending, 1, 0) != 0)
            return;
    }
    if (adapter != NULL)
        adapter->BufferToggle();
    // The adapter toggles before the event is signalled.
    if (stream != NULL && stream->event != NULL)
        KeSetEvent(stream->event, 0, FALSE);
}

void CMiniportWaveCyclicUsbAudio::OutputReady() {
    CMiniportWaveCyclicStreamUsbAudio* stream = renderStream;
    // The gate is reopened only when the render stream has an event, which matches the condition
    // BufferToggle uses to close it.
    if (stream != NULL && stream->event != NULL)
        InterlockedExchange(&togglePending, 0);
    if (adapter != NULL)
        adapter->OutputReady();
}

void CMiniportWaveCyclicUsbAudio::Silence(BOOLEAN capture, PVOID buffer, ULONG length) {
    // A missing stream makes this a no-op.
    CMiniportWaveCyclicStreamUsbAudio* stream = Stream(capture);
    if (stream != NULL)
        stream->Silence(buffer, length);
}

void CMiniportWaveCyclicUsbAudio::OutputDelay(ULONG frames) {
    // Only forwarded to the adapter, when there is one.
    if (adapter != NULL)
        adapter->OutputDelay(frames);
}

void CMiniportWaveCyclicUsbAudio::AdvanceRenderPosition(ULONG bytes) {
    CMiniportWaveCyclicStreamUsbAudio* stream = renderStream;
    if (stream == NULL)
        return;
    ULONG size = stream->BufferSize();
    if (size == 0)
        return;
    // The sum is taken in 64 bits so it cannot overflow before the modulo. For example, with size
    // 9600, position 9000 and 1200 bytes, the result is 600.
    ULONG value = (ULONG)(((ULONGLONG)(ULONG)stream->position + bytes) % size);
    StoreRenderPosition(value);
}

void CMiniportWaveCyclicUsbAudio::ReportDeviceError(BOOLEAN capture, NTSTATUS status) {
    // The error word lives in the ASIO shared header, which only ASIO streams have.
    if (!IsAsioStream(capture))
        return;
    // Only an ASIO stream gets this far, so a non-ASIO device error is not even traced.
    TraceEvents(TRACE_LEVEL_ERROR, "device error 0x%08X", status);
    Stream(capture)->ReportAsioDeviceError(status);
}
