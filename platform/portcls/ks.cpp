// Kernel Streaming on a WaveCyclic port: filter and pin handles, the standard
// pin and connection properties answered from the filter description, every
// other property through the miniport's automation tables, and stream
// requests moved through the stream's cyclic buffer as the WaveCyclic port
// does: render data copied in ahead of the play position, capture data copied
// out behind the record position, requests completed as they are consumed.
#include "internal.h"
#include "pc/pctest.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>

namespace pc {

namespace {

// Tag stored first in every filter handle's context, so FilterOf can tell a filter from a pin
// sharing the same FsContext slot; DispatchKsClose zeroes it before deleting.
const ULONG kFilterMagic = 0x4B534631; // "KSF1"
// Tag for pin handle contexts, checked by PinOf and zeroed on close in the same way as the filter
// tag.
const ULONG kPinMagic = 0x4B535031;    // "KSP1"
// Service period in milliseconds: the pin timer fires every 10 ms while running, and the same
// value is passed to the stream's SetNotificationFreq at pin creation.
const ULONG kServiceMs = 10;

// Context of an open filter handle: it only ties the handle to its port, whose reference it takes
// at create and gives back at close.
struct KsFilter {
    ULONG magic = kFilterMagic;
    CPortWaveCyclic* port = nullptr; // counted
};

// Steps through the pin array by the descriptor's PinSize rather than sizeof(PCPIN_DESCRIPTOR), so
// a miniport can use larger pin entries; the caller must have checked i against PinCount.
const PCPIN_DESCRIPTOR* PinAt(const PCFILTER_DESCRIPTOR* d, ULONG i) {
    return (const PCPIN_DESCRIPTOR*)((const UCHAR*)d->Pins + (SIZE_T)i * d->PinSize);
}
// Same stride walk over the node array using NodeSize; callers check i against NodeCount first.
const PCNODE_DESCRIPTOR* NodeAt(const PCFILTER_DESCRIPTOR* d, ULONG i) {
    return (const PCNODE_DESCRIPTOR*)((const UCHAR*)d->Nodes + (SIZE_T)i * d->NodeSize);
}

// Returns the status it completed with, so dispatch paths can end with a single return of this
// call.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Only the range side may be a wildcard: a wildcard range GUID matches any format GUID, but a
// wildcard in the format matches only a wildcard range.
bool GuidMatches(const GUID& range, const GUID& format) {
    return IsEqualGUID(range, KSDATAFORMAT_TYPE_WILDCARD) || IsEqualGUID(range, format);
}

} // namespace

// One open pin: the miniport's stream, its DMA channel, and the client's
// queued stream requests.
class KsPin : public IServiceSink {
public:
    virtual ~KsPin() = default;
    // Checked by PinOf before the context is treated as a pin.
    ULONG magic = kPinMagic;
    // Reference on the port taken in CreatePin after NewStream succeeds and released by
    // DispatchKsClose as the last step, after the pin is deleted.
    CPortWaveCyclic* port = nullptr; // counted
    ULONG pinId = 0;
    // TRUE for a pin whose data flows out (KSPIN_DATAFLOW_OUT), picking the capture half of
    // ServiceLocked and the read-stream ioctl.
    BOOLEAN capture = FALSE;
    PMINIPORTWAVECYCLICSTREAM stream = nullptr;
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
    // Bytes of the client's KSDATAFORMAT as accepted at create or by a later format set; the
    // stream was given a pointer into this vector.
    std::vector<UCHAR> format;
    // Changed only by SetState, one KS state step at a time, and only after the stream accepted
    // that step.
    KSSTATE state = KSSTATE_STOP;
    // Once set, SetState, property requests and new stream requests return this status instead of
    // touching the stream.
    NTSTATUS gone = STATUS_SUCCESS; // set when the device was removed

    // Everything below under lock.
    std::mutex lock;
    // Set while stream->SetState or SetFormat runs outside the lock; Service checks it and skips
    // its pass, so the DPC never moves data while the stream is changing.
    bool changing = false; // a state change runs: no service pass may touch the stream
    // Pending stream IRPs in arrival order; only the front one is worked on, and
    // headerIndex/headerOffset describe progress inside it.
    std::deque<PIRP> irps;
    // headerIndex counts finished headers of the front IRP; headerOffset counts bytes already
    // moved for the current header. Both reset to 0 whenever the front IRP leaves the queue.
    ULONG headerIndex = 0, headerOffset = 0; // progress in the head request
    // bufferBytes is read from the DMA channel at creation and after a format change; while it is
    // 0 ServiceLocked moves nothing. blockAlign is the format's frame size, 1 when unknown.
    ULONG bufferBytes = 0, blockAlign = 1;
    // Render: bytes copied in and bytes played (from position moves).
    ULONGLONG written = 0, consumed = 0;
    // Last play position seen, already reduced modulo the buffer size; the next pass measures
    // movement from it.
    ULONG lastPosition = 0;
    // Capture: bytes copied out, and the read offset in the cyclic buffer.
    ULONGLONG read = 0;
    ULONG readOffset = 0;
    // True while a running pin has nothing to move, so starvations counts each dry spell once
    // rather than each pass.
    bool starving = false;
    PinCounters counters;

    // The DPC runs ServiceDpc with this pin as context. It is queued by the timer, by
    // RequestService, by SetState and by new stream requests.
    KDPC dpc;
    KTIMER timer;
    // Tracks whether the periodic timer is set, so ArmTimer only sets or cancels it on a real
    // change.
    bool timerArmed = false;

    // ---- IServiceSink: service comes from the DPC, never inside the caller ----
    STDMETHODIMP QueryInterface(REFIID iid, PVOID* object) override {
        // Answers only IUnknown and IServiceSink, returning itself without any reference count, in
        // line with the constant AddRef/Release below.
        if (object == nullptr)
            return STATUS_INVALID_PARAMETER;
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IServiceSink)) {
            *object = static_cast<IServiceSink*>(this);
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // The pin's lifetime is its handle's; the group's references do not own it.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    // Fixed return values: no count is kept, so a group's AddRef and Release never free the pin;
    // DispatchKsClose deletes it.
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    // A DPC that is already queued is not queued twice, so bursts of requests from the group or
    // the stream fold into one pass.
    STDMETHODIMP_(void) RequestService() override { KeInsertQueueDpc(&dpc, nullptr, nullptr); }

    // DPC entry point; the context is the pin set in KeInitializeDpc at creation.
    static void ServiceDpc(PKDPC, PVOID context, PVOID, PVOID) {
        static_cast<KsPin*>(context)->Service();
    }

    void Service();
    // Moves data; the caller holds lock. Completed requests go to done.
    void ServiceLocked(std::vector<PIRP>* done);
    NTSTATUS SetState(KSSTATE target);
    void CompleteAll(NTSTATUS status);
    void ArmTimer(bool on);
};

// ---- stream requests ------------------------------------------------------------------

static PKSSTREAM_HEADER HeaderAt(PIRP irp, ULONG index) {
    // Walks the request's KSSTREAM_HEADER chain by each header's Size, from the user buffer across
    // OutputBufferLength bytes; null means index is past the last header, which callers treat as a
    // finished request. CheckHeaders has already validated the sizes.
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PUCHAR base = (PUCHAR)irp->UserBuffer;
    ULONG length = stack->Parameters.DeviceIoControl.OutputBufferLength;
    ULONG offset = 0;
    for (ULONG i = 0;; ++i) {
        if (offset >= length)
            return nullptr;
        PKSSTREAM_HEADER header = (PKSSTREAM_HEADER)(base + offset);
        if (i == index)
            return header;
        offset += header->Size;
    }
}

void KsPin::ServiceLocked(std::vector<PIRP>* done) {
    // Nothing is moved until the stream, its DMA channel and a known buffer size all exist, which
    // covers a pin whose stream was already released.
    if (stream == nullptr || dma == nullptr || bufferBytes == 0)
        return;
    PUCHAR base = (PUCHAR)dma->SystemAddress();
    ULONG size = dma->BufferSize();
    if (base == nullptr || size == 0)
        return;
    ULONG position = 0;
    stream->GetPosition(&position);
    // Keeps the position inside the buffer even if the stream reports one equal to the buffer
    // size.
    position %= size;
    counters.services++;

    if (!capture) {
        // Play distance since the last pass with wrap-around: size 4096, lastPosition 4000,
        // position 100 gives (100 + 4096 - 4000) % 4096 = 196 bytes consumed.
        ULONG moved = (position + size - lastPosition) % size;
        consumed += moved;
        lastPosition = position;
        // More bytes played than were written: for example written 8192 and consumed 8300.
        if (consumed > written) {
            // The device played past the data: the adapter moved the position
            // on through a gap. Counted; writing resumes where the data ended.
            counters.starved++;
            // Clamps to 8192 played, and the next pass measures position from 8192 % 4096 = 0,
            // where new data will be copied.
            consumed = written;
            lastPosition = (ULONG)(written % size);
        }
        // One frame stays free, so that a full buffer never looks empty.
        ULONGLONG queued = written - consumed;
        // Free space minus one frame: size 4096, queued 2000, blockAlign 4 gives 4096 - 2000 - 4 =
        // 2092 bytes; when the queue fills the buffer to within one frame, room is 0.
        ULONGLONG room = size > queued + blockAlign ? size - queued - blockAlign : 0;
        // Room is cut down to whole frames, so with blockAlign 6 a room of 2092 becomes 2088.
        room -= room % blockAlign;
        while (room != 0 && !irps.empty()) {
            PIRP irp = irps.front();
            PKSSTREAM_HEADER header = HeaderAt(irp, headerIndex);
            // Every header of the front IRP has been copied into the buffer, so it goes to done
            // and the next IRP starts at header 0.
            if (header == nullptr) {
                irps.pop_front();
                headerIndex = headerOffset = 0;
                done->push_back(irp);
                counters.irpsCompleted++;
                continue;
            }
            ULONG left = header->DataUsed - headerOffset;
            // Copies as much of the current header as fits: 1000 bytes left and room 600 copies
            // 600 now, and the remaining 400 wait for the next pass.
            ULONG n = (ULONG)std::min<ULONGLONG>(left, room);
            if (n != 0) {
                // The destination wraps through written % size; n never crosses the buffer end
                // only if room does not, since room is bounded by free space, not by the distance
                // to the wrap point.
                dma->CopyTo(base + (ULONG)(written % size), (PUCHAR)header->Data + headerOffset, n);
                written += n;
                room -= n;
                headerOffset += n;
                counters.bytes += n;
            }
            // A header with DataUsed 0 gives n 0 and is passed over here at once.
            if (headerOffset == header->DataUsed) {
                headerIndex++;
                headerOffset = 0;
            }
        }
        // Dry means no requests and no unplayed data; starvations rises on the first dry pass
        // while running, and starving then suppresses further counts until data arrives again.
        bool dry = irps.empty() && written == consumed;
        if (dry && state == KSSTATE_RUN && !starving)
            counters.starvations++;
        starving = dry && state == KSSTATE_RUN;
    } else {
        // Bytes recorded since the last read with wrap-around: position 512, readOffset 3584, size
        // 4096 gives (512 + 4096 - 3584) % 4096 = 1024.
        ULONG available = (position + size - readOffset) % size;
        while (available != 0 && !irps.empty()) {
            PIRP irp = irps.front();
            PKSSTREAM_HEADER header = HeaderAt(irp, headerIndex);
            if (header == nullptr) {
                irps.pop_front();
                headerIndex = headerOffset = 0;
                done->push_back(irp);
                counters.irpsCompleted++;
                continue;
            }
            // Room left in the current header's frame; capture fills each header up to
            // FrameExtent.
            ULONG space = header->FrameExtent - headerOffset;
            ULONG n = std::min(space, available);
            if (n != 0) {
                dma->CopyFrom((PUCHAR)header->Data + headerOffset, base + readOffset, n);
                readOffset = (readOffset + n) % size;
                read += n;
                available -= n;
                headerOffset += n;
                // DataUsed follows the bytes filled so far, so a request completed early by a stop
                // or a pause still reports what it holds.
                header->DataUsed = headerOffset;
                counters.bytes += n;
            }
            if (headerOffset == header->FrameExtent) {
                headerIndex++;
                headerOffset = 0;
            }
        }
        // Requests whose headers are all full complete now.
        while (!irps.empty() && HeaderAt(irps.front(), headerIndex) == nullptr) {
            done->push_back(irps.front());
            irps.pop_front();
            headerIndex = headerOffset = 0;
            counters.irpsCompleted++;
        }
        // A capture pin is dry whenever it runs with no request to fill, whatever data the buffer
        // holds.
        bool dry = irps.empty() && state == KSSTATE_RUN;
        if (dry && !starving)
            counters.starvations++;
        starving = dry;
    }
}

// Completed outside the pin lock. Information is the request's output length, the size of the
// header chain, not the number of data bytes.
static void CompleteStreamIrps(std::vector<PIRP>& done, NTSTATUS status) {
    for (PIRP irp : done) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        Complete(irp, status, stack->Parameters.DeviceIoControl.OutputBufferLength);
    }
    done.clear();
}

// One service pass from the DPC: data moves under the pin lock and completion happens after the
// lock is released.
void KsPin::Service() {
    std::vector<PIRP> done;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Skipped during a state change, after removal, and in STOP, where the stream's buffer is
        // not being played or recorded.
        if (!changing && gone == STATUS_SUCCESS && state != KSSTATE_STOP)
            ServiceLocked(&done);
    }
    CompleteStreamIrps(done, STATUS_SUCCESS);
}

// Takes every queued request under the lock and completes them outside it, each with Information 0
// and the given status.
void KsPin::CompleteAll(NTSTATUS status) {
    std::vector<PIRP> done;
    {
        std::lock_guard<std::mutex> guard(lock);
        done.assign(irps.begin(), irps.end());
        irps.clear();
        headerIndex = headerOffset = 0;
    }
    for (PIRP irp : done)
        Complete(irp, status, 0);
}

// Not guarded by the pin lock; callers are SetState and ReleasePinStream, which call it outside
// the lock.
void KsPin::ArmTimer(bool on) {
    if (on && !timerArmed) {
        LARGE_INTEGER due;
        // A negative due time is relative in 100 ns units: 10 ms × 10000 = 100000 units, with a 10
        // ms period after that.
        due.QuadPart = -(LONGLONG)kServiceMs * 10000;
        KeSetTimerEx(&timer, due, (LONG)kServiceMs, &dpc);
        timerArmed = true;
    } else if (!on && timerArmed) {
        // Cancel, drop any queued DPC and wait for running DPCs, so no timer-driven service pass
        // runs once this returns.
        KeCancelTimer(&timer);
        KeRemoveQueueDpc(&dpc);
        KeFlushQueuedDpcs();
        timerArmed = false;
    }
}

// Steps through the states in between, as KS clients may jump.
NTSTATUS KsPin::SetState(KSSTATE target) {
    // Only STOP through RUN are valid targets; the loop below depends on the enum order STOP,
    // ACQUIRE, PAUSE, RUN.
    if (target < KSSTATE_STOP || target > KSSTATE_RUN)
        return STATUS_INVALID_PARAMETER;
    if (gone != STATUS_SUCCESS)
        return gone;
    NTSTATUS status = STATUS_SUCCESS;
    while (state != target && NT_SUCCESS(status)) {
        // One step toward the target: STOP to RUN runs through ACQUIRE, PAUSE and RUN, and RUN to
        // STOP runs back through PAUSE and ACQUIRE.
        KSSTATE next = (KSSTATE)(state + (target > state ? 1 : -1));
        std::vector<PIRP> done;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (next == KSSTATE_RUN) {
                // The buffer is filled before the stream runs.
                ServiceLocked(&done);
            }
            if (state == KSSTATE_RUN && capture) {
                // What was recorded up to now reaches the client before the pause.
                ServiceLocked(&done);
            }
            // From here until the stream answers, Service skips its passes; the flag is set under
            // the lock so a pass already inside ServiceLocked finishes first.
            changing = true;
        }
        CompleteStreamIrps(done, STATUS_SUCCESS);
        // The timer is disarmed before the stream leaves RUN, so no periodic pass is queued during
        // or after the step.
        if (state == KSSTATE_RUN)
            ArmTimer(false);
        // Called without the pin lock, because the stream may reach back into the port during the
        // step.
        status = stream->SetState(next);
        {
            std::lock_guard<std::mutex> guard(lock);
            changing = false;
            if (NT_SUCCESS(status)) {
                KSSTATE previous = state;
                state = next;
                if (next == KSSTATE_RUN && capture) {
                    // Capture reads restart from offset 0 each time the stream enters RUN.
                    readOffset = 0; // the stream starts recording at its buffer's start
                }
                if (previous == KSSTATE_RUN && !capture) {
                    // Unplayed data stays in the buffer; the stream sends it on
                    // the next run. Nothing is lost or repeated.
                }
                if (previous == KSSTATE_RUN && capture) {
                    // What the stream recorded while it paused (the transfers it
                    // had in flight) reaches the client before the pause returns.
                    ServiceLocked(&done);
                }
                // STOP forgets all stream progress, so the next run starts with an empty buffer
                // and zero positions.
                if (next == KSSTATE_STOP) {
                    written = consumed = read = 0;
                    lastPosition = readOffset = 0;
                    starving = false;
                }
            }
        }
        // Requests finished by the drain while leaving a capture RUN are completed here, outside
        // the lock.
        CompleteStreamIrps(done, STATUS_SUCCESS);
        if (NT_SUCCESS(status) && next == KSSTATE_RUN)
            ArmTimer(true);
        // Requests still queued at STOP are cancelled, because Service does not run in STOP.
        if (NT_SUCCESS(status) && next == KSSTATE_STOP)
            CompleteAll(STATUS_CANCELLED);
        // A failed step out of RUN leaves the pin running, so the timer disarmed above is set
        // again.
        if (!NT_SUCCESS(status) && state == KSSTATE_RUN)
            ArmTimer(true);
    }
    // One more pass after a successful change, so queued requests move in the new state without
    // waiting for the timer.
    if (NT_SUCCESS(status))
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
    return status;
}

// ---- handle lookup ------------------------------------------------------------------------

static KsFilter* FilterOf(PFILE_OBJECT file) {
    // FsContext holds a KsFilter or a KsPin; the leading magic field decides which, and a cleared
    // magic after close makes either lookup fail.
    if (file == nullptr || file->FsContext == nullptr)
        return nullptr;
    KsFilter* filter = (KsFilter*)file->FsContext;
    return filter->magic == kFilterMagic ? filter : nullptr;
}

// Same lookup for pin handles, using the pin tag.
static KsPin* PinOf(PFILE_OBJECT file) {
    if (file == nullptr || file->FsContext == nullptr)
        return nullptr;
    KsPin* pin = (KsPin*)file->FsContext;
    return pin->magic == kPinMagic ? pin : nullptr;
}

// ---- data formats -------------------------------------------------------------------------

// Checks a client's data format against one data range of a pin.
static bool FormatInRange(const KSDATAFORMAT* format, ULONG formatBytes, const KSDATARANGE* range) {
    // Major format, subformat and specifier must each match, where only the range may use
    // wildcards.
    if (!GuidMatches(range->MajorFormat, format->MajorFormat) ||
        !GuidMatches(range->SubFormat, format->SubFormat) ||
        !GuidMatches(range->Specifier, format->Specifier))
        return false;
    // Ranges too small to be audio ranges, and formats that are not WAVEFORMATEX, are accepted on
    // the GUID match alone.
    if (range->FormatSize < sizeof(KSDATARANGE_AUDIO) ||
        !IsEqualGUID(format->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
        return true;
    // An audio range: the wave format must be whole and inside the range.
    if (formatBytes < sizeof(KSDATAFORMAT_WAVEFORMATEX))
        return false;
    const WAVEFORMATEX* wave = &((const KSDATAFORMAT_WAVEFORMATEX*)format)->WaveFormatEx;
    // The whole WAVEFORMATEX, including its cbSize extra bytes, must lie inside the format the
    // client gave.
    if ((ULONG)sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX) + wave->cbSize > formatBytes)
        return false;
    if (wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        // Extensible formats need at least 22 extra bytes, the size of WAVEFORMATEXTENSIBLE (40)
        // minus WAVEFORMATEX (18).
        if (wave->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX))
            return false;
        const WAVEFORMATEXTENSIBLE* ext = (const WAVEFORMATEXTENSIBLE*)wave;
        if (!GuidMatches(range->SubFormat, ext->SubFormat))
            return false;
        if (ext->Samples.wValidBitsPerSample > wave->wBitsPerSample)
            return false;
    } else if (wave->wFormatTag != WAVE_FORMAT_PCM) {
        return false;
    }
    const KSDATARANGE_AUDIO* audio = (const KSDATARANGE_AUDIO*)range;
    // PCM inside the range and self-consistent: 2 channels of 16 bits at 48000 Hz need nBlockAlign
    // 2 × 2 = 4 and nAvgBytesPerSec 48000 × 4 = 192000.
    return wave->nChannels != 0 && wave->nChannels <= audio->MaximumChannels &&
           wave->wBitsPerSample >= audio->MinimumBitsPerSample &&
           wave->wBitsPerSample <= audio->MaximumBitsPerSample &&
           wave->nSamplesPerSec >= audio->MinimumSampleFrequency &&
           wave->nSamplesPerSec <= audio->MaximumSampleFrequency && wave->wBitsPerSample % 8 == 0 &&
           wave->nBlockAlign == wave->nChannels * (wave->wBitsPerSample / 8) &&
           wave->nAvgBytesPerSec == wave->nSamplesPerSec * wave->nBlockAlign;
}

static bool FormatMatchesPin(const PCPIN_DESCRIPTOR* pin, const KSDATAFORMAT* format,
                             ULONG formatBytes) {
    // The format's own FormatSize must equal the bytes given; one data range that accepts it is
    // enough.
    if (formatBytes < sizeof(KSDATAFORMAT) || format->FormatSize != formatBytes)
        return false;
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    for (ULONG r = 0; r < ks.DataRangesCount; ++r)
        if (FormatInRange(format, formatBytes, ks.DataRanges[r]))
            return true;
    return false;
}

// ---- create and close ----------------------------------------------------------------

static NTSTATUS CreatePin(PIRP irp, PFILE_OBJECT file, KsFilter* filter) {
    CPortWaveCyclic* port = filter->port;
    const PCFILTER_DESCRIPTOR* d = port->descriptor;
    const UNICODE_STRING& name = file->FileName;
    // Bytes of the leading backslash plus the pin string; the KSPIN_CONNECT and KSDATAFORMAT
    // follow in the file name's buffer.
    const ULONG prefix = (1 + KSSTRING_Pin_Chars) * sizeof(WCHAR);
    if (d == nullptr || port->miniport == nullptr || port->removed)
        return Complete(irp, STATUS_DEVICE_REMOVED);
    if (name.Buffer == nullptr || name.Length < prefix || name.Buffer[0] != u'\\' ||
        memcmp(name.Buffer + 1, KSSTRING_Pin, KSSTRING_Pin_Chars * sizeof(WCHAR)) != 0)
        return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    const UCHAR* data = (const UCHAR*)name.Buffer + prefix;
    ULONG length = name.Length - prefix;
    if (length < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT))
        return Complete(irp, STATUS_INVALID_BUFFER_SIZE);
    KSPIN_CONNECT connect;
    memcpy(&connect, data, sizeof(connect));
    KSDATAFORMAT header;
    memcpy(&header, data + sizeof(connect), sizeof(header));
    // Everything after the connect structure is format space; it is then cut to header.FormatSize,
    // so trailing bytes are ignored.
    ULONG formatBytes = length - (ULONG)sizeof(connect);
    if (header.FormatSize < sizeof(KSDATAFORMAT) || header.FormatSize > formatBytes)
        return Complete(irp, STATUS_INVALID_BUFFER_SIZE);
    formatBytes = header.FormatSize;
    if (connect.PinId >= d->PinCount)
        return Complete(irp, STATUS_INVALID_PARAMETER);
    const PCPIN_DESCRIPTOR* pin = PinAt(d, connect.PinId);
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    // Only pins a client may connect to as sink, or as both, can be created this way.
    if (ks.Communication != KSPIN_COMMUNICATION_SINK &&
        ks.Communication != KSPIN_COMMUNICATION_BOTH)
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    // Only standard streaming on the standard any-instance medium is accepted, and only without
    // connecting to another pin handle.
    if (!IsEqualGUID(connect.Interface.Set, KSINTERFACESETID_Standard) ||
        connect.Interface.Id != KSINTERFACE_STANDARD_STREAMING ||
        !IsEqualGUID(connect.Medium.Set, KSMEDIUMSETID_Standard) ||
        connect.Medium.Id != KSMEDIUM_TYPE_ANYINSTANCE || connect.PinToHandle != nullptr)
        return Complete(irp, STATUS_NO_MATCH);
    std::vector<UCHAR> format(data + sizeof(connect), data + sizeof(connect) + formatBytes);
    if (!FormatMatchesPin(pin, (const KSDATAFORMAT*)format.data(), formatBytes))
        return Complete(irp, STATUS_NO_MATCH);

    {
        std::lock_guard<std::mutex> guard(port->ksLock);
        // The per-pin instance table grows to the pin count on the first create for this port.
        if (port->pinInstances.size() < d->PinCount)
            port->pinInstances.resize(d->PinCount, 0);
        // Both the filter and the global instance limits are checked against the same counter held
        // for this port.
        if (port->pinInstances[connect.PinId] >= pin->MaxFilterInstanceCount ||
            port->pinInstances[connect.PinId] >= pin->MaxGlobalInstanceCount)
            return Complete(irp, STATUS_DEVICE_BUSY);
        port->pinInstances[connect.PinId]++;
    }
    // Gives back the instance slot taken above on every failure path after this point.
    auto release = [&] {
        std::lock_guard<std::mutex> guard(port->ksLock);
        port->pinInstances[connect.PinId]--;
    };

    KsPin* object = new (std::nothrow) KsPin();
    if (object == nullptr) {
        release();
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    object->pinId = connect.PinId;
    // Data flowing out of the filter is capture; the miniport's NewStream receives this as its
    // capture flag.
    object->capture = ks.DataFlow == KSPIN_DATAFLOW_OUT;
    object->format = format;
    NTSTATUS status = port->miniport->NewStream(
        &object->stream, nullptr, NonPagedPool, connect.PinId, object->capture,
        (PKSDATAFORMAT)object->format.data(), &object->dma, &object->group);
    // A miniport that reports success without a stream or a DMA channel is treated as failing,
    // since ServiceLocked needs both.
    if (NT_SUCCESS(status) && (object->stream == nullptr || object->dma == nullptr))
        status = STATUS_INVALID_DEVICE_STATE;
    if (!NT_SUCCESS(status)) {
        if (object->stream)
            object->stream->Release();
        if (object->dma)
            object->dma->Release();
        if (object->group)
            object->group->Release();
        delete object;
        release();
        return Complete(irp, status);
    }
    const WAVEFORMATEX* wave =
        object->format.size() >= sizeof(KSDATAFORMAT_WAVEFORMATEX)
            ? &((const KSDATAFORMAT_WAVEFORMATEX*)object->format.data())->WaveFormatEx
            : nullptr;
    // Frame size from the wave format when there is one, else 1 byte, so room rounding in
    // ServiceLocked never divides by zero.
    object->blockAlign = wave && wave->nBlockAlign ? wave->nBlockAlign : 1;
    ULONG frameSize = 0;
    object->stream->SetNotificationFreq(kServiceMs, &frameSize);
    object->bufferBytes = object->dma->BufferSize();
    // The DPC and timer are set up before the pin joins the group, so a RequestService from the
    // group can already queue a pass.
    KeInitializeDpc(&object->dpc, KsPin::ServiceDpc, object);
    KeInitializeTimerEx(&object->timer, NotificationTimer);
    if (object->group)
        object->group->AddMember(object);
    // The pin's own port reference, released by DispatchKsClose after the pin is deleted.
    port->AddRef();
    object->port = port;
    {
        std::lock_guard<std::mutex> guard(port->ksLock);
        port->pins.push_back(object);
    }
    // The handle becomes a pin only once everything above has succeeded; failed creates leave
    // FsContext untouched.
    file->FsContext = object;
    return Complete(irp, STATUS_SUCCESS);
}

// Stops the pin and gives its stream back; the handle itself stays valid.
static void ReleasePinStream(KsPin* pin, NTSTATUS completion) {
    // The stream is stopped only while the device is present; a stop first cancels requests still
    // queued.
    if (pin->stream != nullptr && pin->gone == STATUS_SUCCESS)
        pin->SetState(KSSTATE_STOP);
    pin->ArmTimer(false);
    pin->CompleteAll(completion);
    if (pin->group) {
        pin->group->RemoveMember(pin);
        pin->group->Release();
        pin->group = nullptr;
    }
    // Drops any service pass queued after the timer was disarmed and waits for a running one,
    // before the DMA channel and stream are released under the lock.
    KeRemoveQueueDpc(&pin->dpc);
    KeFlushQueuedDpcs();
    std::lock_guard<std::mutex> guard(pin->lock);
    if (pin->dma) {
        pin->dma->Release();
        pin->dma = nullptr;
    }
    if (pin->stream) {
        pin->stream->Release();
        pin->stream = nullptr;
    }
}

NTSTATUS DispatchKsCreate(PDEVICE_OBJECT fdo, PIRP irp, CPortWaveCyclic* port) {
    (void)fdo;
    // A create without a related file opens the filter; with a related file it creates a pin, and
    // that file must be a filter handle.
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (file == nullptr)
        return Complete(irp, STATUS_INVALID_PARAMETER);
    if (file->RelatedFileObject != nullptr) {
        KsFilter* filter = FilterOf(file->RelatedFileObject);
        if (filter == nullptr)
            return Complete(irp, STATUS_INVALID_HANDLE);
        return CreatePin(irp, file, filter);
    }
    // No port means the device has no subdevice behind this create.
    if (port == nullptr)
        return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    if (!port->initialized || port->removed)
        return Complete(irp, STATUS_DEVICE_NOT_READY);
    KsFilter* filter = new (std::nothrow) KsFilter();
    if (filter == nullptr)
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    // The filter handle keeps the port alive until DispatchKsClose releases it.
    port->AddRef();
    filter->port = port;
    file->FsContext = filter;
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchKsClose(PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (KsFilter* filter = FilterOf(file)) {
        // FsContext and the magic are cleared before the port reference goes, so the handle no
        // longer resolves.
        file->FsContext = nullptr;
        filter->magic = 0;
        filter->port->Release();
        delete filter;
        return Complete(irp, STATUS_SUCCESS);
    }
    if (KsPin* pin = PinOf(file)) {
        file->FsContext = nullptr;
        CPortWaveCyclic* port = pin->port;
        // The stream is stopped and released first, while the port and its lock are still
        // referenced by the pin.
        ReleasePinStream(pin, STATUS_CANCELLED);
        {
            std::lock_guard<std::mutex> guard(port->ksLock);
            port->pins.erase(std::remove(port->pins.begin(), port->pins.end(), pin),
                             port->pins.end());
            if (pin->pinId < port->pinInstances.size() && port->pinInstances[pin->pinId] > 0)
                port->pinInstances[pin->pinId]--;
        }
        // A service the stream asked for before it went may still be queued.
        KeRemoveQueueDpc(&pin->dpc);
        KeFlushQueuedDpcs();
        pin->magic = 0;
        delete pin;
        // The port reference goes last, because the steps above still use port->ksLock.
        port->Release();
        return Complete(irp, STATUS_SUCCESS);
    }
    return Complete(irp, STATUS_INVALID_HANDLE);
}

void DisconnectPins(CPortWaveCyclic* port) {
    std::vector<KsPin*> pins;
    {
        std::lock_guard<std::mutex> guard(port->ksLock);
        // Set under the port lock, so creates and property requests see removal from now on; the
        // pin list is copied so each pin is released outside that lock.
        port->removed = TRUE;
        pins = port->pins;
    }
    for (KsPin* pin : pins) {
        // The device is gone: the stream stops without touching it further
        // than its own state machine does, and every request fails.
        ReleasePinStream(pin, STATUS_DEVICE_REMOVED);
        // Set only after ReleasePinStream, because that function stops the stream only while gone
        // is still success.
        pin->gone = STATUS_DEVICE_REMOVED;
    }
}

// ---- properties ------------------------------------------------------------------------

namespace {

// A property request's buffers, copied from the client before use.
struct PropertyCall {
    KSPROPERTY property;
    std::vector<UCHAR> input; // the whole input: KSPROPERTY and instance data
    PVOID output = nullptr;   // the client's output buffer
    ULONG outputLength = 0;
    ULONG_PTR information = 0; // bytes returned, or required with STATUS_BUFFER_OVERFLOW
    // The request type with the topology flag removed, leaving GET, SET or BASICSUPPORT.
    ULONG Verb() const { return property.Flags & ~KSPROPERTY_TYPE_TOPOLOGY; }
};

// Copies a fixed-size value to the client by the KS size rules.
NTSTATUS ReturnValue(PropertyCall& call, const void* value, ULONG size) {
    // A zero-length output buffer is a size query: the required size comes back with
    // STATUS_BUFFER_OVERFLOW.
    if (call.outputLength == 0) {
        call.information = size;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (call.outputLength < size || call.output == nullptr)
        return STATUS_BUFFER_TOO_SMALL;
    memcpy(call.output, value, size);
    call.information = size;
    return STATUS_SUCCESS;
}

NTSTATUS PinProperty(CPortWaveCyclic* port, PropertyCall& call) {
    const PCFILTER_DESCRIPTOR* d = port->descriptor;
    if (call.Verb() != KSPROPERTY_TYPE_GET)
        return STATUS_INVALID_DEVICE_REQUEST;
    // The pin count needs no KSP_PIN; every other pin property names a pin in its instance data.
    if (call.property.Id == KSPROPERTY_PIN_CTYPES) {
        ULONG count = d->PinCount;
        return ReturnValue(call, &count, sizeof(count));
    }
    if (call.input.size() < sizeof(KSP_PIN))
        return STATUS_INVALID_BUFFER_SIZE;
    KSP_PIN request;
    memcpy(&request, call.input.data(), sizeof(request));
    if (request.PinId >= d->PinCount)
        return STATUS_INVALID_PARAMETER;
    const PCPIN_DESCRIPTOR* pin = PinAt(d, request.PinId);
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    switch (call.property.Id) {
    case KSPROPERTY_PIN_CINSTANCES:
    case KSPROPERTY_PIN_GLOBALCINSTANCES: {
        KSPIN_CINSTANCES value;
        // Limits come from the descriptor, and the current count is the port's instance counter
        // read under its lock.
        value.PossibleCount = call.property.Id == KSPROPERTY_PIN_CINSTANCES
                                  ? pin->MaxFilterInstanceCount
                                  : pin->MaxGlobalInstanceCount;
        std::lock_guard<std::mutex> guard(port->ksLock);
        value.CurrentCount =
            request.PinId < port->pinInstances.size() ? port->pinInstances[request.PinId] : 0;
        return ReturnValue(call, &value, sizeof(value));
    }
    case KSPROPERTY_PIN_NECESSARYINSTANCES: {
        ULONG value = pin->MinFilterInstanceCount;
        return ReturnValue(call, &value, sizeof(value));
    }
    case KSPROPERTY_PIN_DATAFLOW: {
        KSPIN_DATAFLOW value = ks.DataFlow;
        return ReturnValue(call, &value, sizeof(value));
    }
    case KSPROPERTY_PIN_COMMUNICATION: {
        KSPIN_COMMUNICATION value = ks.Communication;
        return ReturnValue(call, &value, sizeof(value));
    }
    case KSPROPERTY_PIN_CATEGORY:
        if (ks.Category == nullptr)
            return STATUS_NOT_FOUND;
        return ReturnValue(call, ks.Category, sizeof(GUID));
    case KSPROPERTY_PIN_NAME: {
        // Names come from the media-category registry on Windows; here the
        // pin's name GUID (or its category) is the name, as text.
        const GUID* guid = ks.Name != nullptr ? ks.Name : ks.Category;
        if (guid == nullptr)
            return STATUS_NOT_FOUND;
        // The braced GUID is 38 characters, so with its terminator n ends at 39 and 78 bytes are
        // returned.
        char text[40];
        snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                 guid->Data1, guid->Data2, guid->Data3, guid->Data4[0], guid->Data4[1],
                 guid->Data4[2], guid->Data4[3], guid->Data4[4], guid->Data4[5], guid->Data4[6],
                 guid->Data4[7]);
        WCHAR wide[40];
        ULONG n = 0;
        for (; text[n] != 0; ++n)
            wide[n] = (WCHAR)text[n];
        wide[n++] = 0;
        return ReturnValue(call, wide, n * sizeof(WCHAR));
    }
    case KSPROPERTY_PIN_INTERFACES:
    case KSPROPERTY_PIN_MEDIUMS: {
        // The descriptor's own list, or, when it names none, the standard
        // streaming interface and the standard medium every port-class pin has.
        bool interfaces = call.property.Id == KSPROPERTY_PIN_INTERFACES;
        ULONG count = interfaces ? ks.InterfacesCount : ks.MediumsCount;
        const KSIDENTIFIER* items =
            interfaces ? (const KSIDENTIFIER*)ks.Interfaces : (const KSIDENTIFIER*)ks.Mediums;
        KSIDENTIFIER standard = {};
        standard.Set = interfaces ? KSINTERFACESETID_Standard : KSMEDIUMSETID_Standard;
        standard.Id = interfaces ? KSINTERFACE_STANDARD_STREAMING : KSMEDIUM_TYPE_ANYINSTANCE;
        // A descriptor with no list, or a null list, reports the single standard entry.
        if (count == 0 || items == nullptr) {
            count = 1;
            items = &standard;
        }
        // Size counts the 8-byte KSMULTIPLE_ITEM header plus count identifiers; one identifier
        // gives 8 + 24 = 32 bytes.
        std::vector<UCHAR> value(sizeof(KSMULTIPLE_ITEM) + count * sizeof(KSIDENTIFIER));
        KSMULTIPLE_ITEM item = {(ULONG)value.size(), count};
        memcpy(value.data(), &item, sizeof(item));
        memcpy(value.data() + sizeof(item), items, count * sizeof(KSIDENTIFIER));
        return ReturnValue(call, value.data(), (ULONG)value.size());
    }
    case KSPROPERTY_PIN_DATARANGES:
    case KSPROPERTY_PIN_CONSTRAINEDDATARANGES: {
        std::vector<UCHAR> value(sizeof(KSMULTIPLE_ITEM));
        for (ULONG r = 0; r < ks.DataRangesCount; ++r) {
            const KSDATARANGE* range = ks.DataRanges[r];
            // Each range starts on an 8-byte boundary: after the 8-byte header and a 60-byte range
            // at 8, the size 68 pads to 72 for the next.
            value.resize((value.size() + 7) & ~size_t(7));
            const UCHAR* bytes = (const UCHAR*)range;
            value.insert(value.end(), bytes, bytes + range->FormatSize);
        }
        KSMULTIPLE_ITEM item = {(ULONG)value.size(), ks.DataRangesCount};
        memcpy(value.data(), &item, sizeof(item));
        return ReturnValue(call, value.data(), (ULONG)value.size());
    }
    case KSPROPERTY_PIN_DATAINTERSECTION: {
        // KSP_PIN, then a KSMULTIPLE_ITEM of the client's ranges, 8-byte aligned.
        size_t offset = sizeof(KSP_PIN);
        if (call.input.size() < offset + sizeof(KSMULTIPLE_ITEM))
            return STATUS_INVALID_BUFFER_SIZE;
        KSMULTIPLE_ITEM item;
        memcpy(&item, call.input.data() + offset, sizeof(item));
        // The item's size must cover its own header and stay inside the input after KSP_PIN.
        if (item.Size < sizeof(item) || item.Size > call.input.size() - offset)
            return STATUS_INVALID_BUFFER_SIZE;
        size_t end = offset + item.Size;
        offset += sizeof(item);
        // At least 1 byte, so data() points to usable storage even for a size query with no
        // output.
        std::vector<UCHAR> result(std::max<ULONG>(call.outputLength, 1));
        for (ULONG i = 0; i < item.Count; ++i) {
            offset = (offset + 7) & ~size_t(7);
            if (offset + sizeof(KSDATARANGE) > end)
                return STATUS_INVALID_BUFFER_SIZE;
            // The client's range, aligned for reading.
            ULONG rangeSize;
            memcpy(&rangeSize, call.input.data() + offset, sizeof(rangeSize));
            if (rangeSize < sizeof(KSDATARANGE) || rangeSize > end - offset)
                return STATUS_INVALID_BUFFER_SIZE;
            // The client's range is copied into LONGLONG storage so the miniport reads it 8-byte
            // aligned.
            std::vector<LONGLONG> client((rangeSize + 7) / 8);
            memcpy(client.data(), call.input.data() + offset, rangeSize);
            PKSDATARANGE clientRange = (PKSDATARANGE)client.data();
            offset += rangeSize;
            for (ULONG r = 0; r < ks.DataRangesCount; ++r) {
                PKSDATARANGE mine = ks.DataRanges[r];
                // Here the client's range is the first argument, so a client wildcard matches any
                // of the pin's ranges.
                if (!GuidMatches(clientRange->MajorFormat, mine->MajorFormat) ||
                    !GuidMatches(clientRange->SubFormat, mine->SubFormat) ||
                    !GuidMatches(clientRange->Specifier, mine->Specifier))
                    continue;
                ULONG length = 0;
                NTSTATUS status = port->miniport->DataRangeIntersection(
                    request.PinId, clientRange, mine, call.outputLength, result.data(), &length);
                // The first overflow, success or too-small answer ends the search; any other
                // miniport status tries the next range.
                if (status == STATUS_BUFFER_OVERFLOW) {
                    call.information = length;
                    return status;
                }
                if (status == STATUS_SUCCESS) {
                    if (length > call.outputLength)
                        return STATUS_BUFFER_TOO_SMALL;
                    memcpy(call.output, result.data(), length);
                    call.information = length;
                    return status;
                }
                if (status == STATUS_BUFFER_TOO_SMALL)
                    return status;
            }
        }
        return STATUS_NO_MATCH;
    }
    default:
        return STATUS_NOT_FOUND;
    }
}

const PCPROPERTY_ITEM* FindItem(const PCAUTOMATION_TABLE* table, const GUID& set, ULONG id) {
    if (table == nullptr || table->Properties == nullptr)
        return nullptr;
    for (ULONG i = 0; i < table->PropertyCount; ++i) {
        // Items are walked by PropertyItemSize; only an item naming both the set and the id
        // matches.
        const PCPROPERTY_ITEM* item = (const PCPROPERTY_ITEM*)((const UCHAR*)table->Properties +
                                                               (SIZE_T)i * table->PropertyItemSize);
        if (item->Set != nullptr && IsEqualGUID(*item->Set, set) && item->Id == id)
            return item;
    }
    return nullptr;
}

// Everything the port does not answer itself goes to the miniport's tables.
NTSTATUS AutomationProperty(CPortWaveCyclic* port, KsPin* pin, PropertyCall& call) {
    const PCFILTER_DESCRIPTOR* d = port->descriptor;
    ULONG verb = call.Verb();
    if (verb != KSPROPERTY_TYPE_GET && verb != KSPROPERTY_TYPE_SET &&
        verb != KSPROPERTY_TYPE_BASICSUPPORT)
        return STATUS_INVALID_PARAMETER;
    ULONG node = KSFILTER_NODE;
    size_t header = sizeof(KSPROPERTY);
    const PCAUTOMATION_TABLE* table = nullptr;
    // Topology requests go to the node's table; other requests use the pin's table on a pin handle
    // and the filter's table on a filter handle.
    if (call.property.Flags & KSPROPERTY_TYPE_TOPOLOGY) {
        if (call.input.size() < sizeof(KSNODEPROPERTY))
            return STATUS_INVALID_BUFFER_SIZE;
        KSP_NODE request;
        memcpy(&request, call.input.data(), sizeof(request));
        if (request.NodeId >= d->NodeCount)
            return STATUS_INVALID_DEVICE_REQUEST;
        node = request.NodeId;
        header = sizeof(KSNODEPROPERTY);
        table = NodeAt(d, node)->AutomationTable;
    } else if (pin != nullptr) {
        table = PinAt(d, pin->pinId)->AutomationTable;
    } else {
        table = d->AutomationTable;
    }
    const PCPROPERTY_ITEM* item = FindItem(table, call.property.Set, call.property.Id);
    if (item == nullptr || item->Handler == nullptr)
        return STATUS_NOT_FOUND;
    // The item must declare support for the requested verb.
    if ((item->Flags & verb) == 0)
        return STATUS_INVALID_DEVICE_REQUEST;

    // The handler works on copies: the client's buffers are never touched
    // until the result is known.
    std::vector<UCHAR> instance(call.input.begin() + header, call.input.end());
    // Value storage is at least 8 bytes, in whole LONGLONGs: outputLength 6 gives 8 bytes and
    // outputLength 20 gives 24.
    std::vector<LONGLONG> value((std::max<ULONG>(call.outputLength, 8) + 7) / 8);
    // For SET the client's value is copied in; GET and BASICSUPPORT start from zeroed storage.
    if (verb == KSPROPERTY_TYPE_SET && call.outputLength != 0)
        memcpy(value.data(), call.output, call.outputLength);
    PCPROPERTY_REQUEST request = {};
    request.MajorTarget = port->miniport;
    request.MinorTarget = pin != nullptr ? pin->stream : nullptr;
    request.Node = node;
    request.PropertyItem = item;
    request.Verb = verb;
    request.InstanceSize = (ULONG)instance.size();
    request.Instance = instance.empty() ? nullptr : instance.data();
    request.ValueSize = call.outputLength;
    request.Value = call.outputLength != 0 ? value.data() : nullptr;
    NTSTATUS status = item->Handler(&request);
    // On overflow the handler's ValueSize tells the client how many bytes it needs.
    if (status == STATUS_BUFFER_OVERFLOW) {
        call.information = request.ValueSize;
    } else if (NT_SUCCESS(status)) {
        // Never more than the client's buffer is copied back, even when the handler reports a
        // larger ValueSize.
        ULONG size = std::min(request.ValueSize, call.outputLength);
        if (verb != KSPROPERTY_TYPE_SET && size != 0)
            memcpy(call.output, value.data(), size);
        call.information = verb == KSPROPERTY_TYPE_SET ? 0 : size;
    }
    return status;
}

NTSTATUS ConnectionProperty(KsPin* pin, PropertyCall& call) {
    ULONG verb = call.Verb();
    switch (call.property.Id) {
    case KSPROPERTY_CONNECTION_STATE:
        if (verb == KSPROPERTY_TYPE_GET) {
            KSSTATE state = pin->state;
            return ReturnValue(call, &state, sizeof(state));
        }
        if (verb == KSPROPERTY_TYPE_SET) {
            // The new state must be exactly one KSSTATE; SetState then steps through any states in
            // between.
            if (call.outputLength != sizeof(KSSTATE) || call.output == nullptr)
                return STATUS_INVALID_BUFFER_SIZE;
            KSSTATE state;
            memcpy(&state, call.output, sizeof(state));
            return pin->SetState(state);
        }
        return STATUS_INVALID_DEVICE_REQUEST;
    case KSPROPERTY_CONNECTION_DATAFORMAT:
        if (verb == KSPROPERTY_TYPE_GET)
            return ReturnValue(call, pin->format.data(), (ULONG)pin->format.size());
        if (verb == KSPROPERTY_TYPE_SET) {
            if (call.outputLength < sizeof(KSDATAFORMAT) || call.output == nullptr)
                return STATUS_INVALID_BUFFER_SIZE;
            std::vector<UCHAR> format((const UCHAR*)call.output,
                                      (const UCHAR*)call.output + call.outputLength);
            const PCPIN_DESCRIPTOR* descriptor = PinAt(pin->port->descriptor, pin->pinId);
            // A new format must match one of the pin's ranges exactly as it would at create, and
            // is refused while the pin runs.
            if (!FormatMatchesPin(descriptor, (const KSDATAFORMAT*)format.data(),
                                  (ULONG)format.size()))
                return STATUS_NO_MATCH;
            if (pin->state == KSSTATE_RUN)
                return STATUS_INVALID_DEVICE_STATE;
            NTSTATUS status;
            {
                std::lock_guard<std::mutex> guard(pin->lock);
                // Blocks service passes while the stream takes the new format outside the lock.
                pin->changing = true;
            }
            status = pin->stream->SetFormat((PKSDATAFORMAT)format.data());
            std::lock_guard<std::mutex> guard(pin->lock);
            pin->changing = false;
            if (NT_SUCCESS(status)) {
                pin->format = format;
                const WAVEFORMATEX* wave =
                    &((const KSDATAFORMAT_WAVEFORMATEX*)format.data())->WaveFormatEx;
                pin->blockAlign = wave->nBlockAlign ? wave->nBlockAlign : 1;
                pin->bufferBytes = pin->dma->BufferSize();
                // The format change resets byte counts and positions, as a stop does.
                pin->written = pin->consumed = pin->read = 0;
                pin->lastPosition = pin->readOffset = 0;
            }
            return status;
        }
        return STATUS_INVALID_DEVICE_REQUEST;
    default:
        return STATUS_NOT_FOUND;
    }
}

// KSPROPERTY_TOPOLOGY_NODES and CONNECTIONS from the filter description, as
// the port answers them: how a client finds the volume and mute nodes.
NTSTATUS TopologyProperty(CPortWaveCyclic* port, PropertyCall& call) {
    const PCFILTER_DESCRIPTOR* d = port->descriptor;
    if (call.Verb() != KSPROPERTY_TYPE_GET)
        return STATUS_INVALID_DEVICE_REQUEST;
    std::vector<UCHAR> value(sizeof(KSMULTIPLE_ITEM));
    ULONG count = 0;
    if (call.property.Id == KSPROPERTY_TOPOLOGY_NODES) {
        for (ULONG i = 0; i < d->NodeCount; ++i) {
            const PCNODE_DESCRIPTOR* node =
                (const PCNODE_DESCRIPTOR*)((const UCHAR*)d->Nodes + (SIZE_T)i * d->NodeSize);
            // A node with no type is listed with a zero GUID, so node ids still equal array
            // positions.
            GUID type = node->Type != nullptr ? *node->Type : GUID{};
            const UCHAR* bytes = (const UCHAR*)&type;
            value.insert(value.end(), bytes, bytes + sizeof(type));
        }
        count = d->NodeCount;
    } else if (call.property.Id == KSPROPERTY_TOPOLOGY_CONNECTIONS) {
        const UCHAR* bytes = (const UCHAR*)d->Connections;
        // Connections are copied as the descriptor holds them; a null array reports no
        // connections.
        if (bytes != nullptr)
            value.insert(value.end(), bytes,
                         bytes + (SIZE_T)d->ConnectionCount * sizeof(PCCONNECTION_DESCRIPTOR));
        count = bytes != nullptr ? d->ConnectionCount : 0;
    } else {
        return STATUS_NOT_FOUND;
    }
    KSMULTIPLE_ITEM item = {(ULONG)value.size(), count};
    memcpy(value.data(), &item, sizeof(item));
    return ReturnValue(call, value.data(), (ULONG)value.size());
}

NTSTATUS PositionProperty(KsPin* pin, PropertyCall& call) {
    if (call.Verb() != KSPROPERTY_TYPE_GET)
        return STATUS_INVALID_DEVICE_REQUEST;
    KSAUDIO_POSITION position;
    {
        std::lock_guard<std::mutex> guard(pin->lock);
        // Render reports bytes played and bytes written; capture reports bytes read for both
        // offsets.
        if (!pin->capture) {
            position.PlayOffset = pin->consumed;
            position.WriteOffset = pin->written;
        } else {
            position.PlayOffset = pin->read;
            position.WriteOffset = pin->read;
        }
    }
    return ReturnValue(call, &position, sizeof(position));
}

NTSTATUS PropertyRequest(PFILE_OBJECT file, PropertyCall& call) {
    KsFilter* filter = FilterOf(file);
    KsPin* pin = filter == nullptr ? PinOf(file) : nullptr;
    if (filter == nullptr && pin == nullptr)
        return STATUS_INVALID_HANDLE;
    CPortWaveCyclic* port = filter != nullptr ? filter->port : pin->port;
    // The port's state is checked before any handler, so every property on a removed device fails
    // the same way.
    if (port->descriptor == nullptr || port->miniport == nullptr || port->removed)
        return STATUS_DEVICE_REMOVED;
    if (pin != nullptr && (pin->gone != STATUS_SUCCESS || pin->stream == nullptr))
        return STATUS_DEVICE_REMOVED;
    const GUID& set = call.property.Set;
    bool topology = (call.property.Flags & KSPROPERTY_TYPE_TOPOLOGY) != 0;
    // Pin and topology sets are answered on filter handles, connection and audio position on pin
    // handles; everything else, including topology-flagged requests, goes to the miniport's
    // tables.
    if (filter != nullptr && !topology && IsEqualGUID(set, KSPROPSETID_Pin))
        return PinProperty(port, call);
    if (filter != nullptr && !topology && IsEqualGUID(set, KSPROPSETID_Topology))
        return TopologyProperty(port, call);
    if (pin != nullptr && !topology && IsEqualGUID(set, KSPROPSETID_Connection))
        return ConnectionProperty(pin, call);
    if (pin != nullptr && !topology && IsEqualGUID(set, KSPROPSETID_Audio) &&
        call.property.Id == KSPROPERTY_AUDIO_POSITION)
        return PositionProperty(pin, call);
    return AutomationProperty(port, pin, call);
}

// Checks the stream headers of a request: sizes inside the buffer, lengths
// inside their frames, data present where there are bytes to move.
NTSTATUS CheckHeaders(PIRP irp, bool write) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG length = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PUCHAR base = (PUCHAR)irp->UserBuffer;
    // A request needs at least one whole header.
    if (base == nullptr || length < sizeof(KSSTREAM_HEADER))
        return STATUS_INVALID_BUFFER_SIZE;
    ULONG offset = 0;
    while (offset < length) {
        if (length - offset < sizeof(KSSTREAM_HEADER))
            return STATUS_INVALID_BUFFER_SIZE;
        PKSSTREAM_HEADER header = (PKSSTREAM_HEADER)(base + offset);
        // Each header must fit in the rest of the buffer, be at least a KSSTREAM_HEADER and a
        // multiple of 8 bytes, so HeaderAt's walk lands exactly on the buffer end.
        if (header->Size < sizeof(KSSTREAM_HEADER) || header->Size > length - offset ||
            header->Size % 8 != 0)
            return STATUS_INVALID_BUFFER_SIZE;
        if (write && header->DataUsed > header->FrameExtent)
            return STATUS_INVALID_BUFFER_SIZE;
        if (header->FrameExtent != 0 && header->Data == nullptr)
            return STATUS_INVALID_PARAMETER;
        // Read headers start empty; ServiceLocked raises DataUsed as it fills them.
        if (!write)
            header->DataUsed = 0;
        offset += header->Size;
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS DispatchKsDeviceControl(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    PFILE_OBJECT file = stack->FileObject;
    if (code == IOCTL_KS_PROPERTY) {
        ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
        PVOID input = stack->Parameters.DeviceIoControl.Type3InputBuffer;
        // The input must hold at least a KSPROPERTY; all of it is copied before the handlers look
        // at it.
        if (input == nullptr || inputLength < sizeof(KSPROPERTY))
            return Complete(irp, STATUS_INVALID_BUFFER_SIZE);
        PropertyCall call;
        call.input.assign((const UCHAR*)input, (const UCHAR*)input + inputLength);
        memcpy(&call.property, call.input.data(), sizeof(KSPROPERTY));
        call.output = irp->UserBuffer;
        // With no output buffer the length is taken as 0, which turns GETs into size queries.
        call.outputLength =
            call.output != nullptr ? stack->Parameters.DeviceIoControl.OutputBufferLength : 0;
        NTSTATUS status = PropertyRequest(file, call);
        // The returned byte count goes back only on success or on overflow, where it is the size
        // the client needs.
        return Complete(irp, status,
                        NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW ? call.information
                                                                               : 0);
    }
    if (code == IOCTL_KS_WRITE_STREAM || code == IOCTL_KS_READ_STREAM) {
        KsPin* pin = PinOf(file);
        if (pin == nullptr)
            return Complete(irp, STATUS_INVALID_HANDLE);
        bool write = code == IOCTL_KS_WRITE_STREAM;
        if (pin->gone != STATUS_SUCCESS || pin->stream == nullptr)
            return Complete(irp, STATUS_DEVICE_REMOVED);
        // A write on a capture pin or a read on a render pin is refused.
        if (write == (pin->capture != FALSE))
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        // Requests are refused in STOP, where CompleteAll would cancel them and Service never
        // runs.
        if (pin->state == KSSTATE_STOP)
            return Complete(irp, STATUS_INVALID_DEVICE_STATE);
        NTSTATUS status = CheckHeaders(irp, write);
        if (!NT_SUCCESS(status))
            return Complete(irp, status);
        // Marked pending before it is queued, because the DPC may complete it as soon as the lock
        // is released.
        IoMarkIrpPending(irp);
        {
            std::lock_guard<std::mutex> guard(pin->lock);
            pin->irps.push_back(irp);
            pin->counters.irpsQueued++;
        }
        // Queues a service pass so a paused or running pin picks up the new request without
        // waiting for the timer.
        KeInsertQueueDpc(&pin->dpc, nullptr, nullptr);
        return STATUS_PENDING;
    }
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

PinCounters PinStatistics(PFILE_OBJECT pinFile) {
    KsPin* pin = PinOf(pinFile);
    // An unknown or closed handle yields all-zero counters.
    if (pin == nullptr)
        return PinCounters();
    // A copy taken under the lock, so all six counters come from the same moment.
    std::lock_guard<std::mutex> guard(pin->lock);
    return pin->counters;
}

} // namespace pc
