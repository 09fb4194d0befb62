// The Kernel Streaming client layer; see ksclient.h.
#include "kslib/ksclient.h"

#include <cstring>
#include <new>

namespace {

// A pin count above this is not a filter this layer can use.
const ULONG kMaxPins = 1024;
const ULONG kConnectHeader = 136; // KSPIN_CONNECT (72) + KSDATAFORMAT (64)
// The KSDATAFORMAT starts right after the KSPIN_CONNECT, and the wave format follows it at
// kConnectHeader. CKsAudPin points dataFormat here each time it allocates connectBuffer.
const ULONG kDataFormatOffset = 72;

// Matches how Create calls KsCreatePin from ksuser.dll: the filter handle, the connect buffer, the
// access mask and the new pin handle out. The DWORD is a Win32 error code, 0 on success.
typedef DWORD(WINAPI* KsCreatePinFn)(HANDLE, PKSPIN_CONNECT, ACCESS_MASK, PHANDLE);

// Loaded on first use and kept for the life of the process; written without
// a lock, only ever from empty to the final value.
HMODULE ksUserModule = nullptr;
KsCreatePinFn ksCreatePin = nullptr;

// Compares all 16 bytes. It is used for the interface, medium and format GUIDs below.
bool SameGuid(const GUID& a, const GUID& b) {
    return memcmp(&a, &b, sizeof(GUID)) == 0;
}

// A KSMULTIPLE_ITEM reply whose items must fit in it: the count and the
// first item, or false.
bool Items(const BYTE* reply, ULONG size, ULONG itemSize, ULONG* count, BYTE** first) {
    // A missing reply, or one too short to hold its own KSMULTIPLE_ITEM header, is rejected before
    // the header is read.
    if (reply == nullptr || size < sizeof(KSMULTIPLE_ITEM))
        return false;
    KSMULTIPLE_ITEM item;
    memcpy(&item, reply, sizeof(item));
    // room is the byte count after the 8-byte header. Dividing room by itemSize, instead of
    // multiplying Count, cannot overflow. Example: size 40 gives room 32; with 16-byte GUID items
    // at most 2 fit, so Count 3 fails. With itemSize 0 (variable-size items) only Size ≤ size is
    // checked.
    ULONG room = size - (ULONG)sizeof(KSMULTIPLE_ITEM);
    if (item.Size > size || (itemSize != 0 && item.Count > room / itemSize))
        return false;
    *count = item.Count;
    *first = const_cast<BYTE*>(reply) + sizeof(KSMULTIPLE_ITEM);
    return true;
}

} // namespace

// ---- CKsIrpTarget ---------------------------------------------------------------------------

HRESULT CKsIrpTarget::IoctlAndWait(HANDLE handle, DWORD code, PVOID in, ULONG inSize, PVOID out,
                                   ULONG outSize, PULONG count) {
    // Every request path starts here, so a null or INVALID_HANDLE_VALUE handle fails with E_FAIL
    // before any event is made.
    if (!IsValid(handle))
        return E_FAIL;
    // Lets callers pass a null count while the code below still writes through it.
    ULONG local = 0;
    if (count == nullptr)
        count = &local;
    // An auto-reset, unsignaled event made for each call and closed before returning. The handle
    // must have been opened for overlapped I/O.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr)
        return E_OUTOFMEMORY;
    OVERLAPPED overlapped;
    memset(&overlapped, 0, sizeof(overlapped));
    // The low bit keeps the completion off any completion port.
    overlapped.hEvent = (HANDLE)((ULONG_PTR)event | 1);
    DWORD returned = 0;
    HRESULT hr;
    // The request completed at once, and returned already holds the byte count.
    if (DeviceIoControl(handle, code, in, inSize, out, outSize, &returned, &overlapped)) {
        *count = returned;
        hr = S_OK;
    } else {
        DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            // The request's own outcome decides, not only that the wait ended.
            *count = 0;
            hr = E_FAIL;
            // Waits without limit. GetOverlappedResult is called with FALSE because the event has
            // already signaled, and it yields the request's own status and byte count.
            if (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0 &&
                GetOverlappedResult(handle, &overlapped, &returned, FALSE)) {
                *count = returned;
                hr = S_OK;
            }
        } else if ((error == ERROR_INSUFFICIENT_BUFFER || error == ERROR_MORE_DATA) &&
                   code == IOCTL_KS_PROPERTY && outSize == 0) {
            *count = returned; // a size query: the size needed
            hr = S_OK;
        } else {
            *count = 0;
            hr = E_FAIL;
        }
    }
    CloseHandle(event);
    return hr;
}

// Builds one heap buffer holding the KSPROPERTY header and then any trailing bytes. Example: a
// 4-byte ULONG trailing value gives requestSize 24 + 4 = 28. The buffer is freed whatever the
// request returns.
static HRESULT PropertyRequest(HANDLE handle, REFGUID set, ULONG id, ULONG flags, PVOID buffer,
                               ULONG size, const void* trailing, ULONG trailingSize, PULONG count) {
    if (!CKsIrpTarget::IsValid(handle))
        return E_FAIL;
    // A null trailing pointer makes its size count as zero, so a stray size cannot make memcpy
    // read from null.
    if (trailing == nullptr)
        trailingSize = 0;
    ULONG requestSize = (ULONG)sizeof(KSPROPERTY) + trailingSize;
    BYTE* request = new (std::nothrow) BYTE[requestSize];
    if (request == nullptr)
        return E_OUTOFMEMORY;
    KSPROPERTY property;
    property.Set = set;
    property.Id = id;
    property.Flags = flags;
    memcpy(request, &property, sizeof(property));
    if (trailingSize != 0)
        memcpy(request + sizeof(property), trailing, trailingSize);
    HRESULT hr = CKsIrpTarget::IoctlAndWait(handle, IOCTL_KS_PROPERTY, request, requestSize, buffer,
                                            size, count);
    delete[] request;
    return hr;
}

// The reply lands in out, and count, when given, receives the bytes returned.
HRESULT CKsIrpTarget::PropertyGet(HANDLE handle, REFGUID set, ULONG id, PVOID out, ULONG outSize,
                                  const void* trailing, ULONG trailingSize, PULONG count) {
    return PropertyRequest(handle, set, id, KSPROPERTY_TYPE_GET, out, outSize, trailing,
                           trailingSize, count);
}

HRESULT CKsIrpTarget::PropertySet(HANDLE handle, REFGUID set, ULONG id, PVOID value,
                                  ULONG valueSize, const void* trailing, ULONG trailingSize) {
    // A set's value travels in the output buffer, as KS expects.
    return PropertyRequest(handle, set, id, KSPROPERTY_TYPE_SET, value, valueSize, trailing,
                           trailingSize, nullptr);
}

// Works in two passes: a zero-length get learns the size, then a buffer of that size is read. The
// trailing bytes are sent on both passes.
HRESULT CKsIrpTarget::PropertyGetAlloc(HANDLE handle, REFGUID set, ULONG id, BYTE** reply,
                                       ULONG* replySize, const void* trailing, ULONG trailingSize) {
    if (reply == nullptr)
        return E_INVALIDARG;
    *reply = nullptr;
    if (replySize != nullptr)
        *replySize = 0;
    ULONG needed = 0;
    HRESULT hr = PropertyGet(handle, set, id, nullptr, 0, trailing, trailingSize, &needed);
    // A success with needed 0 returns hr with *reply still null, unlike PinPropertyGetAlloc, which
    // returns E_FAIL. Callers must check *reply, not only hr.
    if (FAILED(hr) || needed == 0)
        return hr;
    BYTE* buffer = new (std::nothrow) BYTE[needed];
    if (buffer == nullptr)
        return E_OUTOFMEMORY;
    ULONG got = 0;
    hr = PropertyGet(handle, set, id, buffer, needed, trailing, trailingSize, &got);
    if (FAILED(hr)) {
        delete[] buffer;
        return hr;
    }
    *reply = buffer;
    if (replySize != nullptr)
        *replySize = got < needed ? got : needed;
    return hr;
}

// Every node request carries KSPROPERTY_TYPE_TOPOLOGY together with GET or SET, so the driver
// reads the NodeId field.
static HRESULT NodeRequest(HANDLE handle, ULONG nodeId, LONG channel, REFGUID set, ULONG id,
                           ULONG verb, PVOID buffer, ULONG size, PULONG count) {
    if (!CKsIrpTarget::IsValid(handle))
        return E_FAIL;
    KSNODEPROPERTY_AUDIO_CHANNEL request;
    memset(&request, 0, sizeof(request));
    request.NodeProperty.Property.Set = set;
    request.NodeProperty.Property.Id = id;
    request.NodeProperty.Property.Flags = verb | KSPROPERTY_TYPE_TOPOLOGY;
    request.NodeProperty.NodeId = nodeId;
    request.Channel = channel;
    // A negative channel sends only the KSNODEPROPERTY part, so Channel is zeroed but not sent.
    // Example: channel -1 sends sizeof(KSNODEPROPERTY); channel 0 sends the whole struct with
    // Channel 0.
    ULONG requestSize = channel < 0 ? (ULONG)sizeof(KSNODEPROPERTY) : (ULONG)sizeof(request);
    return CKsIrpTarget::IoctlAndWait(handle, IOCTL_KS_PROPERTY, &request, requestSize, buffer,
                                      size, count);
}

HRESULT CKsIrpTarget::NodePropertyGet(HANDLE handle, ULONG nodeId, LONG channel, REFGUID set,
                                      ULONG id, PVOID out, ULONG outSize, PULONG count) {
    return NodeRequest(handle, nodeId, channel, set, id, KSPROPERTY_TYPE_GET, out, outSize, count);
}

HRESULT CKsIrpTarget::NodePropertySet(HANDLE handle, ULONG nodeId, LONG channel, REFGUID set,
                                      ULONG id, PVOID value, ULONG valueSize) {
    return NodeRequest(handle, nodeId, channel, set, id, KSPROPERTY_TYPE_SET, value, valueSize,
                       nullptr);
}

// ---- CKsFilter --------------------------------------------------------------------------------

CKsFilter::CKsFilter(LPCWSTR path, HRESULT* result) : CKsIrpTarget(INVALID_HANDLE_VALUE), role(0) {
    // Zero-filling first means devicePath stays terminated however much of the path the loop below
    // copies.
    memset(devicePath, 0, sizeof(devicePath));
    memset(friendlyName, 0, sizeof(friendlyName));
    memset(instanceId, 0, sizeof(instanceId));
    HRESULT hr = S_OK;
    if (path == nullptr) {
        hr = E_INVALIDARG;
    } else {
        // Copies at most MAX_PATH - 1 characters. Example: a 300-character path keeps its first
        // 259 characters, followed by the zero.
        for (ULONG i = 0; i + 1 < MAX_PATH && path[i] != 0; ++i)
            devicePath[i] = path[i];
    }
    // The constructor never opens the device. Open must be called before any property or pin work.
    if (result != nullptr)
        *result = hr;
}

CKsFilter::~CKsFilter() {
    // Pins and nodes are freed before the filter handle is closed. Each pin's destructor stops and
    // closes its own handle.
    ReleaseLists();
    if (IsValid(handle))
        CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
}

HRESULT CKsFilter::Open() {
    if (IsValid(handle))
        CloseHandle(handle);
    // Share mode 0 asks for exclusive access. FILE_FLAG_OVERLAPPED is required because every
    // request goes through IoctlAndWait with an OVERLAPPED. Calling Open again first closes the
    // earlier handle.
    handle = CreateFileW(devicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (!IsValid(handle)) {
        handle = INVALID_HANDLE_VALUE;
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CKsFilter::LoadNodes() {
    // The old nodes are discarded even if the query below fails, so a failed reload leaves the
    // list empty.
    nodes.DeleteAll();
    BYTE* reply = nullptr;
    ULONG size = 0;
    HRESULT hr =
        PropertyGetAlloc(handle, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, &reply, &size);
    if (FAILED(hr))
        return hr;
    ULONG count = 0;
    BYTE* first = nullptr;
    // Each item of the topology reply is one node-type GUID. The item's position becomes the node
    // index.
    if (!Items(reply, size, sizeof(GUID), &count, &first)) {
        delete[] reply;
        return E_FAIL;
    }
    for (ULONG i = 0; i < count; ++i) {
        // An allocation failure does not stop the loop; the count check below catches the missing
        // node.
        TopologyNode* node = new (std::nothrow) TopologyNode;
        if (node == nullptr) {
            hr = E_OUTOFMEMORY;
            continue;
        }
        node->index = i;
        // Fills all four bytes with no terminator, as tag holds exactly four chars.
        memcpy(node->tag, "NONE", 4);
        memcpy(&node->type, first + (size_t)i * sizeof(GUID), sizeof(GUID));
        if (!nodes.Append(node)) {
            delete node;
            hr = E_OUTOFMEMORY;
        }
    }
    // All or nothing: if any node was lost, the whole list is emptied, and E_FAIL replaces
    // E_OUTOFMEMORY.
    if (nodes.Count() != count) {
        nodes.DeleteAll();
        hr = E_FAIL;
    }
    delete[] reply;
    return hr;
}

HRESULT CKsFilter::ReleaseLists() {
    // The sorted lists hold the same pin pointers as allPins. They are emptied with Clear, and
    // only allPins deletes the pins, so each pin is freed once.
    inSinkPins.Clear();
    outSourcePins.Clear();
    outSinkPins.Clear();
    inSourcePins.Clear();
    noCommPins.Clear();
    allPins.DeleteAll();
    nodes.DeleteAll();
    return S_OK;
}

// A KSP_PIN get sent to the filter's handle. Here PinId picks which pin's property the filter
// answers.
HRESULT CKsFilter::PinPropertyGet(ULONG pinId, ULONG id, PVOID out, ULONG outSize, PULONG count) {
    KSP_PIN request;
    memset(&request, 0, sizeof(request));
    request.Property.Set = KSPROPSETID_Pin;
    request.Property.Id = id;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    request.PinId = pinId;
    return IoctlAndWait(handle, IOCTL_KS_PROPERTY, &request, sizeof(request), out, outSize, count);
}

HRESULT CKsFilter::PinPropertyGetAlloc(ULONG pinId, ULONG id, BYTE** reply, ULONG* replySize) {
    if (reply == nullptr)
        return E_INVALIDARG;
    *reply = nullptr;
    if (replySize != nullptr)
        *replySize = 0;
    ULONG needed = 0;
    HRESULT hr = PinPropertyGet(pinId, id, nullptr, 0, &needed);
    if (FAILED(hr))
        return hr;
    // Unlike PropertyGetAlloc, an empty reply is an error here, so callers that succeed always get
    // a buffer.
    if (needed == 0)
        return E_FAIL; // nothing to read into
    BYTE* buffer = new (std::nothrow) BYTE[needed];
    if (buffer == nullptr)
        return E_OUTOFMEMORY;
    ULONG got = 0;
    hr = PinPropertyGet(pinId, id, buffer, needed, &got);
    if (FAILED(hr)) {
        delete[] buffer;
        return hr;
    }
    *reply = buffer;
    if (replySize != nullptr)
        *replySize = got < needed ? got : needed;
    return hr;
}

HRESULT CKsFilter::PinCount(ULONG* count) {
    *count = 0;
    // On failure the count is forced back to 0. A reported count above kMaxPins is clamped: 5000
    // becomes 1024.
    HRESULT hr = PinPropertyGet(0, KSPROPERTY_PIN_CTYPES, count, sizeof(*count));
    if (FAILED(hr))
        *count = 0;
    if (*count > kMaxPins)
        *count = kMaxPins;
    return hr;
}

HRESULT CKsFilter::LoadPins() {
    ULONG count = 0;
    // The result is ignored. A failed count gives zero pins, and the empty-list test below turns
    // that into E_FAIL.
    PinCount(&count);
    for (ULONG id = 0; id < count; ++id) {
        HRESULT hr = S_OK;
        // The constructor's hr is discarded, so a pin is kept even when some of its property reads
        // failed.
        CKsPin* pin = new (std::nothrow) CKsPin(this, id, &hr);
        if (pin != nullptr && !allPins.Append(pin))
            delete pin;
    }
    // SortPins' result is returned unless every sorted list is empty, in which case the filter
    // reports E_FAIL.
    HRESULT hr = SortPins();
    if (inSinkPins.Empty() && outSourcePins.Empty() && outSinkPins.Empty() &&
        inSourcePins.Empty() && noCommPins.Empty())
        return E_FAIL;
    return hr;
}

HRESULT CKsFilter::SortPins() {
    for (auto* n = allPins.Head(); n != nullptr; n = n->next) {
        CKsPin* pin = n->item;
        // Every data flow other than IN, OUT included, is sorted into the out lists.
        bool in = pin->dataFlow == KSPIN_DATAFLOW_IN;
        bool ok = true;
        switch (pin->communication) {
        case KSPIN_COMMUNICATION_NONE:
            ok = noCommPins.Append(pin);
            break;
        case KSPIN_COMMUNICATION_SINK:
            ok = (in ? inSinkPins : outSinkPins).Append(pin);
            break;
        case KSPIN_COMMUNICATION_SOURCE:
            ok = (in ? inSourcePins : outSourcePins).Append(pin);
            break;
        // A BOTH pin goes into both the sink and the source list for its direction, so it appears
        // twice. Values outside the four cases stay only in allPins.
        case KSPIN_COMMUNICATION_BOTH:
            ok = (in ? inSinkPins : outSinkPins).Append(pin) &&
                 (in ? inSourcePins : outSourcePins).Append(pin);
            break;
        default:
            break;
        }
        if (!ok)
            return E_OUTOFMEMORY;
    }
    return S_OK;
}

// ---- CKsAudFilter -----------------------------------------------------------------------------

HRESULT CKsAudFilter::LoadPins() {
    ULONG count = 0;
    PinCount(&count);
    for (ULONG id = 0; id < count; ++id) {
        ULONG communication = 0, dataFlow = 0;
        // Reads communication and data flow here to choose the class. Only SINK, SOURCE and BOTH
        // pass; NONE and BRIDGE pins are skipped before any object is built.
        if (FAILED(PinPropertyGet(id, KSPROPERTY_PIN_COMMUNICATION, &communication,
                                  sizeof(communication))) ||
            communication < KSPIN_COMMUNICATION_SINK || communication > KSPIN_COMMUNICATION_BOTH)
            continue;
        if (FAILED(PinPropertyGet(id, KSPROPERTY_PIN_DATAFLOW, &dataFlow, sizeof(dataFlow))))
            continue;
        HRESULT hr = S_OK;
        CKsAudPin* pin;
        // SINK with IN becomes a render pin (role 1), SINK with OUT a capture pin (role 2), and
        // any other combination a plain audio pin.
        if (communication == KSPIN_COMMUNICATION_SINK && dataFlow == KSPIN_DATAFLOW_IN)
            pin = new (std::nothrow) CKsAudRenPin(this, id, &hr);
        else if (communication == KSPIN_COMMUNICATION_SINK && dataFlow == KSPIN_DATAFLOW_OUT)
            pin = new (std::nothrow) CKsAudCapPin(this, id, &hr);
        else
            pin = new (std::nothrow) CKsAudPin(this, id, &hr);
        // A construction failure, such as CheckAudioPin finding no standard interface, medium or
        // audio range, drops only this pin.
        if (pin != nullptr && FAILED(hr)) {
            delete pin;
            continue;
        }
        // A pin object that could not be allocated or appended empties allPins and ends the load,
        // so no partial pin list survives.
        if (pin == nullptr || !allPins.Append(pin)) {
            // Out of memory while collecting: the filter keeps no pin.
            delete pin;
            allPins.DeleteAll();
            return E_OUTOFMEMORY;
        }
    }
    // SortPins' result is ignored. noCommPins is left out of the test because NONE pins are never
    // created here.
    SortPins();
    if (inSinkPins.Empty() && outSourcePins.Empty() && outSinkPins.Empty() && inSourcePins.Empty())
        return E_FAIL;
    return S_OK;
}

// Picks the first pin in list order that accepts the format, stores the format in its connect
// buffer and creates it with standard streaming. Returns nullptr if no pin accepts the format or
// either step fails. The pin stays in the lists either way.
CKsAudPin* CKsAudFilter::OpenPinForFormat(CKsList<CKsPin>& pins, const WAVEFORMATEX* format) {
    CKsAudPin* candidate = nullptr;
    for (auto* n = pins.Head(); n != nullptr && candidate == nullptr; n = n->next) {
        CKsAudPin* pin = static_cast<CKsAudPin*>(n->item); // an audio filter holds audio pins
        if (pin->AcceptsFormat(format))
            candidate = pin;
    }
    if (candidate == nullptr || FAILED(candidate->StoreFormat(format)) ||
        FAILED(candidate->Create(FALSE)))
        return nullptr;
    return candidate;
}

CKsAudPin* CKsAudFilter::OpenRenderPinForFormat(const WAVEFORMATEX* format) {
    // Render pins are the sink pins whose data flows into the filter.
    return OpenPinForFormat(inSinkPins, format);
}

CKsAudPin* CKsAudFilter::OpenCapturePinForFormat(const WAVEFORMATEX* format) {
    return OpenPinForFormat(outSinkPins, format);
}

// ---- CKsPin
// ---------------------------------------------------------------------------------------

CKsPin::CKsPin(CKsFilter* owner, ULONG id, HRESULT* result)
    : CKsIrpTarget(INVALID_HANDLE_VALUE), connectBuffer(nullptr), connectSize(0), pinId(id),
      filter(owner), category(), interfaceCount(0), interfaces(nullptr), mediumCount(0),
      mediums(nullptr), dataRangeCount(0), dataRanges(nullptr), dataFlow((KSPIN_DATAFLOW)0),
      communication(KSPIN_COMMUNICATION_NONE), instances(), globalInstances(), role(0),
      state(KSSTATE_STOP), looped(FALSE), linkedPin(nullptr), interfacesReply(nullptr),
      mediumsReply(nullptr), dataRangesReply(nullptr), dataRangesSize(0) {
    memset(name, 0, sizeof(name));
    // QueryPinProperties returns 1, which is S_FALSE, a success code. A partial read therefore
    // does not make FAILED true for CKsAudPin's constructor or for CKsAudFilter::LoadPins.
    HRESULT hr = QueryPinProperties();
    if (result != nullptr)
        *result = hr;
}

CKsPin::~CKsPin() {
    if (IsValid(handle)) {
        // The pin is stopped before its handle closes. A pin that was never created skips both
        // steps.
        ChangeState(KSSTATE_STOP);
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
    // interfaces, mediums and dataRanges point into these replies, so they become invalid together
    // here.
    delete[] connectBuffer;
    delete[] interfacesReply;
    delete[] mediumsReply;
    delete[] dataRangesReply;
}

HRESULT CKsPin::QueryPinProperties() {
    bool failed = false;
    ULONG value = 0;
    if (SUCCEEDED(
            filter->PinPropertyGet(pinId, KSPROPERTY_PIN_COMMUNICATION, &value, sizeof(value))))
        communication = (KSPIN_COMMUNICATION)value;
    else
        failed = true;

    ULONG size = 0;
    BYTE* first = nullptr;
    // interfaces points inside interfacesReply. The count and pointer are set only if the reply's
    // items fit.
    if (SUCCEEDED(filter->PinPropertyGetAlloc(pinId, KSPROPERTY_PIN_INTERFACES, &interfacesReply,
                                              &size)) &&
        Items(interfacesReply, size, sizeof(KSIDENTIFIER), &interfaceCount, &first))
        interfaces = (PKSIDENTIFIER)first;
    else
        failed = true;
    if (SUCCEEDED(
            filter->PinPropertyGetAlloc(pinId, KSPROPERTY_PIN_MEDIUMS, &mediumsReply, &size)) &&
        Items(mediumsReply, size, sizeof(KSIDENTIFIER), &mediumCount, &first))
        mediums = (PKSIDENTIFIER)first;
    else
        failed = true;
    // Data ranges differ in size, so itemSize 0 checks only the header. dataRangesSize records the
    // bytes after the 8-byte header for CheckAudioPin's walk.
    if (SUCCEEDED(filter->PinPropertyGetAlloc(pinId, KSPROPERTY_PIN_DATARANGES, &dataRangesReply,
                                              &size)) &&
        Items(dataRangesReply, size, 0, &dataRangeCount, &first)) {
        dataRanges = (PKSDATARANGE)first;
        dataRangesSize = size - (ULONG)sizeof(KSMULTIPLE_ITEM);
    } else {
        failed = true;
    }
    if (SUCCEEDED(filter->PinPropertyGet(pinId, KSPROPERTY_PIN_DATAFLOW, &value, sizeof(value))))
        dataFlow = (KSPIN_DATAFLOW)value;
    else
        failed = true;
    failed |= FAILED(
        filter->PinPropertyGet(pinId, KSPROPERTY_PIN_CINSTANCES, &instances, sizeof(instances)));
    failed |= FAILED(filter->PinPropertyGet(pinId, KSPROPERTY_PIN_GLOBALCINSTANCES,
                                            &globalInstances, sizeof(globalInstances)));
    failed |=
        FAILED(filter->PinPropertyGet(pinId, KSPROPERTY_PIN_CATEGORY, &category, sizeof(category)));
    // One byte short of the field, so the name always ends in a zero character.
    failed |= FAILED(filter->PinPropertyGet(pinId, KSPROPERTY_PIN_NAME, name, sizeof(name) - 1));
    name[MAX_PATH - 1] = 0;
    return failed ? 1 : 0;
}

HRESULT CKsPin::Create(BOOL loop) {
    // A plain CKsPin has no connect buffer, so Create returns S_OK without making a handle. Only
    // CKsAudPin builds one.
    if (connectBuffer == nullptr)
        return S_OK;
    if (IsValid(handle))
        return E_FAIL; // already created: close it first
    PKSPIN_CONNECT connect = (PKSPIN_CONNECT)connectBuffer;
    // A linked pin's handle is written into the connect data so the new pin connects to that pin.
    if (linkedPin != nullptr)
        connect->PinToHandle = linkedPin->handle;
    looped = loop;
    // looped picks the looped or the standard streaming interface in the connect data.
    connect->Interface.Id =
        loop ? KSINTERFACE_STANDARD_LOOPED_STREAMING : KSINTERFACE_STANDARD_STREAMING;
    DWORD error = ERROR_FILE_NOT_FOUND;
    // ksuser.dll is loaded on first use. If it or KsCreatePin is missing, error stays
    // ERROR_FILE_NOT_FOUND, which becomes 0x80070002.
    if (ksCreatePin == nullptr) {
        if (ksUserModule == nullptr)
            ksUserModule = LoadLibraryW(WSTR("ksuser.dll"));
        if (ksUserModule != nullptr)
            ksCreatePin = (KsCreatePinFn)(void*)GetProcAddress(ksUserModule, "KsCreatePin");
    }
    HANDLE created = INVALID_HANDLE_VALUE;
    if (ksCreatePin != nullptr)
        error = ksCreatePin(filter->Handle(), connect, GENERIC_READ | GENERIC_WRITE, &created);
    if (error != 0) {
        handle = INVALID_HANDLE_VALUE;
        // A code with the high bit set is passed through as is. Any other code becomes 0x80070000
        // plus its low 16 bits. Example: error 5 gives 0x80070005.
        return (error & 0x80000000u) ? (HRESULT)error : (HRESULT)(0x80070000u | (error & 0xFFFF));
    }
    handle = created;
    // A newly created pin is taken to be in KSSTATE_STOP.
    state = KSSTATE_STOP;
    return S_OK;
}

HRESULT CKsPin::ChangeState(KSSTATE newState) {
    if (!IsValid(handle))
        return E_FAIL;
    ULONG value = (ULONG)newState;
    HRESULT hr = PropertySet(handle, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, &value,
                             sizeof(value));
    // The cached state changes only when the driver accepted the new state.
    if (SUCCEEDED(hr))
        state = newState;
    // E_OUTOFMEMORY is kept, every other failure becomes E_FAIL, and any success becomes S_OK.
    return hr == E_OUTOFMEMORY ? hr : (FAILED(hr) ? E_FAIL : S_OK);
}

HRESULT CKsPin::QueryState(KSSTATE* out) {
    if (out == nullptr)
        return E_INVALIDARG;
    if (!IsValid(handle))
        return E_FAIL;
    ULONG value = 0;
    HRESULT hr =
        PropertyGet(handle, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, &value, 4);
    if (SUCCEEDED(hr))
        *out = (KSSTATE)value;
    return hr;
}

void CKsPin::Close() {
    if (!IsValid(handle))
        return;
    // The stop request's result is ignored; the handle is closed regardless.
    ChangeState(KSSTATE_STOP);
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
}

HRESULT CKsPin::ApplyDataFormat(const KSDATAFORMAT* format) {
    if (format == nullptr)
        return E_INVALIDARG;
    // FormatSize covers the KSDATAFORMAT and the wave format that follows it, so both are sent.
    // The pin must already be created.
    return PropertySet(handle, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT,
                       (PVOID)format, format->FormatSize);
}

HRESULT CKsPin::ResetStream() {
    ULONG begin = KSRESET_BEGIN, end = KSRESET_END;
    // The begin request's result is ignored; only the end request's result is returned.
    IoctlAndWait(handle, IOCTL_KS_RESET_STATE, &begin, sizeof(begin), nullptr, 0);
    return IoctlAndWait(handle, IOCTL_KS_RESET_STATE, &end, sizeof(end), nullptr, 0);
}

static HRESULT StreamRequest(HANDLE handle, DWORD code, PKSSTREAM_HEADER header,
                             LPOVERLAPPED overlapped) {
    if (!CKsIrpTarget::IsValid(handle) || header == nullptr || overlapped == nullptr)
        return E_FAIL;
    // header->Size is the output length. A pending request counts as success, and the caller waits
    // on its own OVERLAPPED for completion and the byte count.
    if (DeviceIoControl(handle, code, nullptr, 0, header, header->Size, nullptr, overlapped) ||
        GetLastError() == ERROR_IO_PENDING)
        return S_OK;
    return E_FAIL;
}

HRESULT CKsPin::WriteStream(PKSSTREAM_HEADER header, LPOVERLAPPED overlapped) {
    return StreamRequest(handle, IOCTL_KS_WRITE_STREAM, header, overlapped);
}

HRESULT CKsPin::ReadStream(PKSSTREAM_HEADER header, LPOVERLAPPED overlapped) {
    return StreamRequest(handle, IOCTL_KS_READ_STREAM, header, overlapped);
}

// ---- CKsAudPin --------------------------------------------------------------------------------

CKsAudPin::CKsAudPin(CKsFilter* owner, ULONG id, HRESULT* result)
    : CKsPin(owner, id, result), dataFormat(nullptr), currentFormat(nullptr) {
    // If the base constructor already failed, no connect buffer is built, so a later Create
    // returns S_OK with no handle.
    if (result != nullptr && FAILED(*result))
        return;
    // 136 + 18 = 154 bytes, enough for a plain WAVEFORMATEX. StoreFormat grows the buffer for
    // larger formats.
    const ULONG size = kConnectHeader + (ULONG)sizeof(WAVEFORMATEX);
    connectBuffer = new (std::nothrow) BYTE[size];
    if (connectBuffer == nullptr) {
        if (result != nullptr)
            *result = E_OUTOFMEMORY;
        return;
    }
    memset(connectBuffer, 0, size);
    connectSize = size;
    KSPIN_CONNECT connect;
    memset(&connect, 0, sizeof(connect));
    connect.Interface.Set = KSINTERFACESETID_Standard;
    connect.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
    connect.Medium.Set = KSMEDIUMSETID_Standard;
    connect.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    connect.PinId = id;
    connect.PinToHandle = nullptr;
    connect.Priority.PriorityClass = KSPRIORITY_NORMAL;
    connect.Priority.PrioritySubClass = 1;
    memcpy(connectBuffer, &connect, sizeof(connect));
    dataFormat = (PKSDATAFORMAT)(connectBuffer + kDataFormatOffset);
    // 64 + 18 = 82 bytes, the KSDATAFORMAT plus a plain WAVEFORMATEX.
    dataFormat->FormatSize = (ULONG)sizeof(KSDATAFORMAT) + (ULONG)sizeof(WAVEFORMATEX);
    dataFormat->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    dataFormat->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    dataFormat->Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    // CheckAudioPin's result replaces the base result (S_OK or S_FALSE), so it alone decides
    // whether the pin is kept.
    HRESULT hr = CheckAudioPin();
    if (result != nullptr)
        *result = hr;
}

CKsAudPin::~CKsAudPin() {
    audioRanges.DeleteAll();
    // currentFormat was allocated as a BYTE array in StoreFormat, so it is freed as one.
    delete[](BYTE*) currentFormat;
}

HRESULT CKsAudPin::CheckAudioPin() {
    bool standard = false;
    // The pin must offer standard streaming in the standard interface set. Otherwise it is
    // rejected before the ranges are read.
    for (ULONG i = 0; interfaces != nullptr && i < interfaceCount; ++i)
        standard = standard || (SameGuid(interfaces[i].Set, KSINTERFACESETID_Standard) &&
                                interfaces[i].Id == KSINTERFACE_STANDARD_STREAMING);
    if (!standard)
        return E_FAIL;
    bool medium = false;
    for (ULONG i = 0; mediums != nullptr && i < mediumCount; ++i)
        medium = medium || (SameGuid(mediums[i].Set, KSMEDIUMSETID_Standard) &&
                            mediums[i].Id == KSMEDIUM_TYPE_ANYINSTANCE);
    if (!medium)
        return E_FAIL;
    if (dataRanges == nullptr || dataRangeCount == 0)
        return E_FAIL;
    bool viable = false;
    HRESULT hr = S_OK;
    const BYTE* base = (const BYTE*)dataRanges;
    ULONG offset = 0;
    // Walks at most dataRangeCount ranges, stopping early at the first one that would run past the
    // reply.
    for (ULONG i = 0; i < dataRangeCount; ++i) {
        // Every range must lie inside the reply; ranges follow one another on
        // 8-byte boundaries, as KS lays them out.
        if (offset > dataRangesSize || dataRangesSize - offset < sizeof(KSDATARANGE))
            break;
        KSDATARANGE range;
        memcpy(&range, base + offset, sizeof(range));
        if (range.FormatSize < sizeof(KSDATARANGE) || range.FormatSize > dataRangesSize - offset)
            break;
        // Once viable is set it stays set. Ranges before the first one with a qualifying subformat
        // are not copied. After it, every audio range is copied whatever its subformat.
        if (!viable) {
            viable = IS_VALID_WAVEFORMATEX_GUID(&range.SubFormat) ||
                     SameGuid(range.SubFormat, KSDATAFORMAT_SUBTYPE_PCM) ||
                     SameGuid(range.SubFormat, KSDATAFORMAT_SUBTYPE_WILDCARD);
        }
        if (viable && SameGuid(range.MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) {
            KSDATARANGE_AUDIO* copy = new (std::nothrow) KSDATARANGE_AUDIO;
            if (copy == nullptr) {
                hr = E_OUTOFMEMORY;
            } else {
                memset(copy, 0, sizeof(*copy));
                // A range shorter than KSDATARANGE_AUDIO (84 bytes) is zero-filled past its end.
                // Example: a bare 64-byte range gets zero channel, bit and frequency limits.
                ULONG n =
                    range.FormatSize < sizeof(*copy) ? range.FormatSize : (ULONG)sizeof(*copy);
                memcpy(copy, base + offset, n);
                if (!audioRanges.Append(copy)) {
                    delete copy;
                    hr = E_OUTOFMEMORY;
                }
            }
        }
        // Rounds up to the next multiple of 8: 84 advances by 88, while 64 stays 64.
        offset += (range.FormatSize + 7) & ~7u;
    }
    // An allocation failure is reported only for a viable pin; a pin with no qualifying range is
    // E_FAIL.
    return viable ? hr : E_FAIL;
}

bool CKsAudPin::AcceptsFormat(const WAVEFORMATEX* format) const {
    if (format == nullptr)
        return false;
    // The PCM subtype GUID with Data1 replaced by the format tag gives the GUID for that tag.
    // Example: tag 3 yields the IEEE float subtype.
    GUID sub = KSDATAFORMAT_SUBTYPE_PCM;
    if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        // An extensible format needs cbSize of at least 22 bytes to hold its SubFormat.
        if (format->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX))
            return false;
        sub = ((const WAVEFORMATEXTENSIBLE*)format)->SubFormat;
    } else {
        sub.Data1 = format->wFormatTag;
    }
    for (auto* n = audioRanges.Head(); n != nullptr; n = n->next) {
        const KSDATARANGE_AUDIO& r = *n->item;
        // A GUID_NULL major format, subformat or specifier in a range matches anything.
        if (!SameGuid(r.DataRange.MajorFormat, GUID_NULL) &&
            !SameGuid(r.DataRange.MajorFormat, KSDATAFORMAT_TYPE_AUDIO))
            continue;
        if (!SameGuid(r.DataRange.SubFormat, GUID_NULL) && !SameGuid(r.DataRange.SubFormat, sub))
            continue;
        if (!SameGuid(r.DataRange.Specifier, GUID_NULL) &&
            !SameGuid(r.DataRange.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
            continue;
        // Only the maximum channel count is checked. Bits and rate must lie within the range's
        // inclusive limits: 48000 Hz passes 8000–192000.
        if (r.MaximumChannels < format->nChannels)
            continue;
        if (format->wBitsPerSample < r.MinimumBitsPerSample ||
            format->wBitsPerSample > r.MaximumBitsPerSample)
            continue;
        if (format->nSamplesPerSec < r.MinimumSampleFrequency ||
            format->nSamplesPerSec > r.MaximumSampleFrequency)
            continue;
        return true;
    }
    return false;
}

HRESULT CKsAudPin::StoreFormat(const WAVEFORMATEX* format) {
    if (format == nullptr || dataFormat == nullptr)
        return E_FAIL;
    // PCM ignores cbSize; other tags add it. Example: an extensible format with cbSize 22 gives 40
    // bytes, so needed is 176.
    ULONG size = format->wFormatTag == WAVE_FORMAT_PCM
                     ? (ULONG)sizeof(WAVEFORMATEX)
                     : (ULONG)sizeof(WAVEFORMATEX) + format->cbSize;
    ULONG needed = kConnectHeader + size;
    // The buffer is reallocated only when the size changes, carrying the connect header over.
    // FormatSize is rewritten only here, so an 82-byte PCM format keeps the constructor's value.
    if (needed != connectSize) {
        BYTE* grown = new (std::nothrow) BYTE[needed];
        if (grown == nullptr)
            return E_OUTOFMEMORY;
        memset(grown, 0, needed);
        memcpy(grown, connectBuffer, needed < connectSize ? needed : connectSize);
        delete[] connectBuffer;
        connectBuffer = grown;
        connectSize = needed;
        dataFormat = (PKSDATAFORMAT)(connectBuffer + kDataFormatOffset);
        dataFormat->FormatSize = (ULONG)sizeof(KSDATAFORMAT) + size;
    }
    memcpy(connectBuffer + kConnectHeader, format, size);
    // Bytes per frame: 2 channels of 16 bits give 4.
    dataFormat->SampleSize = ((ULONG)format->nChannels * format->wBitsPerSample / 8) & 0xFFFF;
    // If the copy cannot be allocated, currentFormat stays null, yet S_OK is returned because the
    // connect buffer already holds the format.
    delete[](BYTE*) currentFormat;
    currentFormat = nullptr;
    BYTE* copy = new (std::nothrow) BYTE[size];
    if (copy != nullptr) {
        memcpy(copy, format, size);
        currentFormat = (WAVEFORMATEX*)copy;
    }
    return S_OK;
}

void CKsAudPin::UseFormat(const WAVEFORMATEX* format) {
    // The format reaches the driver only through a created pin's handle. Without one the request
    // fails, and its result is ignored here.
    if (SUCCEEDED(StoreFormat(format)))
        ApplyDataFormat(dataFormat);
}

HRESULT CKsAudPin::QueryPosition(KSAUDIO_POSITION* position) {
    if (position == nullptr)
        return E_INVALIDARG;
    // Reads the position from the pin's own handle, so the pin must be created first.
    return PropertyGet(handle, KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, position,
                       sizeof(*position));
}

HRESULT CKsAudPin::ApplyPosition(KSAUDIO_POSITION* position) {
    if (position == nullptr)
        return E_INVALIDARG;
    return PropertySet(handle, KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, position,
                       sizeof(*position));
}
