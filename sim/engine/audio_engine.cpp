// The simulated audio engine; see audio_engine.h.
#include "sim/engine/audio_engine.h"

#include "entry.h"

#include <pc/pctest.h>
#include <plat/kernel.h>

#include <algorithm>
#include <cstring>

namespace sim {

// ---- driver host ------------------------------------------------------------------

std::unique_ptr<DriverHost> DriverHost::Start(const DeviceSpec& spec, std::string* error) {
    // Start is Plug followed by the PnP start; when the start fails, the host is dropped here and
    // its destructor runs Stop, which removes the device and unloads the driver again.
    std::unique_ptr<DriverHost> host = Plug(spec, error);
    if (host == nullptr)
        return nullptr;
    NTSTATUS status = host->StartDevice();
    if (!NT_SUCCESS(status)) {
        if (error) {
            char text[64];
            // The status is printed as eight hex digits, which fits the 64-byte buffer with the
            // prefix.
            snprintf(text, sizeof(text), "device start failed: 0x%08X", (unsigned)status);
            *error = text;
        }
        return nullptr;
    }
    return host;
}

std::unique_ptr<DriverHost> DriverHost::Plug(const DeviceSpec& spec, std::string* error) {
    // The device is on the bus and the bus clock runs before DriverEntry and AddDevice are called,
    // so the driver is loaded and then given the bus's physical device object, as the PnP manager
    // would.
    std::unique_ptr<DriverHost> host(new DriverHost());
    host->bus_ = std::make_unique<UsbBus>();
    host->device_ = &host->bus_->AddDevice(spec);
    host->bus_->StartClock();
    host->driver_ = plat_create_driver_object(u"\\Driver\\ta_usbaudio");
    UNICODE_STRING path;
    RtlInitUnicodeString(&path,
                         u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ta_usbaudio");
    // AddDevice is called only when DriverEntry succeeded; a driver that attached no functional
    // device to the PDO is reported as STATUS_NO_SUCH_DEVICE.
    NTSTATUS status = DriverEntry(host->driver_, &path);
    PDEVICE_OBJECT pdo = host->bus_->DeviceObject(*host->device_);
    if (NT_SUCCESS(status))
        status = host->driver_->DriverExtension->AddDevice(host->driver_, pdo);
    if (NT_SUCCESS(status)) {
        host->fdo_ = pc::FunctionalDevice(pdo);
        if (host->fdo_ == nullptr)
            status = STATUS_NO_SUCH_DEVICE;
    }
    // Returning nullptr destroys the host, so Stop still runs: fdo_ is null and removal is
    // skipped, but the driver is unloaded and its driver object deleted.
    if (!NT_SUCCESS(status)) {
        if (error) {
            char text[64];
            snprintf(text, sizeof(text), "device add failed: 0x%08X", (unsigned)status);
            *error = text;
        }
        return nullptr;
    }
    return host;
}

NTSTATUS DriverHost::StartDevice() {
    // Without a functional device (add failed, or after Unplug or Stop) there is nothing to start.
    return fdo_ != nullptr ? pc::StartDevice(fdo_) : STATUS_NO_SUCH_DEVICE;
}

void DriverHost::Unplug() {
    // Does nothing after Stop or a previous Unplug; clearing fdo_ below keeps Stop from removing
    // the device a second time.
    if (stopped_ || fdo_ == nullptr)
        return;
    // The device leaves the bus first, so its transfers already fail when the driver handles the
    // removal.
    bus_->SurpriseRemove(*device_);
    pc::RemoveDevice(fdo_);
    fdo_ = nullptr;
}

void DriverHost::Stop() {
    if (stopped_)
        return;
    // Stop runs once, from an explicit call or the destructor; the order is removal, unload,
    // draining queued work with a limit of 5000, stopping the bus clock, and only then deleting
    // the driver object.
    stopped_ = true;
    if (fdo_ != nullptr)
        pc::RemoveDevice(fdo_);
    fdo_ = nullptr;
    if (driver_ != nullptr && driver_->DriverUnload != nullptr)
        driver_->DriverUnload(driver_);
    plat_drain_work(5000);
    bus_->StopClock();
    if (driver_ != nullptr)
        plat_delete_driver_object(driver_);
    driver_ = nullptr;
}

DriverHost::~DriverHost() {
    Stop();
}

// ---- formats and properties ----------------------------------------------------------------

std::vector<uint8_t> WaveDataFormat(const EngineFormat& f) {
    // The buffer is a KSDATAFORMAT header followed by a WAVEFORMATEX, or by a WAVEFORMATEXTENSIBLE
    // when the format is extensible; FormatSize covers both parts.
    std::vector<uint8_t> bytes(sizeof(KSDATAFORMAT) + (f.extensible ? sizeof(WAVEFORMATEXTENSIBLE)
                                                                    : sizeof(WAVEFORMATEX)));
    KSDATAFORMAT header = {};
    header.FormatSize = (ULONG)bytes.size();
    header.SampleSize = f.FrameBytes();
    header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    header.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    memcpy(bytes.data(), &header, sizeof(header));
    WAVEFORMATEXTENSIBLE wave = {};
    wave.Format.wFormatTag = f.extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
    wave.Format.nChannels = (WORD)f.channels;
    wave.Format.nSamplesPerSec = f.rate;
    wave.Format.wBitsPerSample = (WORD)f.bits;
    wave.Format.nBlockAlign = (WORD)f.FrameBytes();
    // For example 48000 frames per second at 8 bytes per frame gives 384000 bytes per second.
    wave.Format.nAvgBytesPerSec = f.rate * f.FrameBytes();
    wave.Format.cbSize =
        f.extensible ? (WORD)(sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) : 0;
    wave.Samples.wValidBitsPerSample = (WORD)f.bits;
    // Mask 3 is front left plus front right; any other channel count gets no speaker assignment.
    wave.dwChannelMask = f.channels == 2 ? 3 : 0;
    wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    // Only as many bytes as the buffer holds are copied, so for plain PCM the extensible fields
    // (valid bits, mask, subformat) are dropped.
    memcpy(bytes.data() + sizeof(header), &wave, bytes.size() - sizeof(header));
    return bytes;
}

// The create-pin input is the KSPIN_CONNECT immediately followed by the KSDATAFORMAT/wave format
// built above.
std::vector<uint8_t> PinConnection(uint32_t pin, const EngineFormat& format) {
    KSPIN_CONNECT connect = {};
    connect.Interface.Set = KSINTERFACESETID_Standard;
    connect.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
    connect.Medium.Set = KSMEDIUMSETID_Standard;
    connect.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    connect.PinId = pin;
    connect.Priority.PriorityClass = KSPRIORITY_NORMAL;
    connect.Priority.PrioritySubClass = 1;
    std::vector<uint8_t> bytes(sizeof(connect));
    memcpy(bytes.data(), &connect, sizeof(connect));
    std::vector<uint8_t> wave = WaveDataFormat(format);
    bytes.insert(bytes.end(), wave.begin(), wave.end());
    return bytes;
}

PropertyResult GetProperty(PFILE_OBJECT file, const GUID& set, ULONG id, ULONG flags,
                           const void* instance, ULONG instanceBytes, ULONG valueBytes,
                           const void* value) {
    // The request's input is a KSPROPERTY followed by the instance bytes; the output buffer has
    // valueBytes bytes, preloaded from `value` for a SET and zeroed otherwise.
    std::vector<uint8_t> input(sizeof(KSPROPERTY) + instanceBytes);
    KSPROPERTY property = {};
    property.Set = set;
    property.Id = id;
    property.Flags = flags;
    memcpy(input.data(), &property, sizeof(property));
    if (instanceBytes != 0)
        memcpy(input.data() + sizeof(property), instance, instanceBytes);
    PropertyResult result;
    result.value.assign(valueBytes, 0);
    if (value != nullptr && valueBytes != 0)
        memcpy(result.value.data(), value, valueBytes);
    // With valueBytes 0 no output buffer is passed: callers use this to learn a size, expecting
    // STATUS_BUFFER_OVERFLOW with `returned` holding the bytes needed.
    result.status = pc::KsDeviceIoControl(
        file, IOCTL_KS_PROPERTY, input.data(), (ULONG)input.size(),
        valueBytes ? result.value.data() : nullptr, valueBytes, &result.returned);
    return result;
}

// ---- filter ------------------------------------------------------------------------------

std::unique_ptr<EngineFilter> EngineFilter::Open(const GUID& category, NTSTATUS* status) {
    // The first interface registered in the category is opened; with none, *status is
    // STATUS_OBJECT_NAME_NOT_FOUND, so `status` must not be null.
    std::vector<std::u16string> links = pc::DeviceInterfaces(category);
    if (links.empty()) {
        *status = STATUS_OBJECT_NAME_NOT_FOUND;
        return nullptr;
    }
    std::unique_ptr<EngineFilter> filter(new EngineFilter());
    *status = pc::KsOpen(links.front(), &filter->file_);
    if (!NT_SUCCESS(*status))
        return nullptr;
    return filter;
}

EngineFilter::~EngineFilter() {
    if (file_ != nullptr)
        pc::KsClose(file_);
}

uint32_t EngineFilter::PinCount() {
    PropertyResult r = GetProperty(file_, KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES,
                                   KSPROPERTY_TYPE_GET, nullptr, 0, sizeof(ULONG));
    ULONG count = 0;
    // A failed query yields 0 pins.
    if (NT_SUCCESS(r.status))
        memcpy(&count, r.value.data(), sizeof(count));
    return count;
}

PinFacts EngineFilter::Pin(uint32_t id) {
    PinFacts facts;
    facts.id = id;
    KSP_PIN p = {};
    p.PinId = id;
    // GetProperty writes its own KSPROPERTY, so only the part of KSP_PIN after it (the pin id) is
    // passed as instance data; a failed query leaves that field of PinFacts at its default.
    auto get = [&](ULONG property, ULONG size) {
        return GetProperty(file_, KSPROPSETID_Pin, property, KSPROPERTY_TYPE_GET,
                           (const UCHAR*)&p + sizeof(KSPROPERTY), sizeof(p) - sizeof(KSPROPERTY),
                           size);
    };
    PropertyResult r = get(KSPROPERTY_PIN_DATAFLOW, sizeof(KSPIN_DATAFLOW));
    if (NT_SUCCESS(r.status))
        memcpy(&facts.dataFlow, r.value.data(), sizeof(facts.dataFlow));
    r = get(KSPROPERTY_PIN_COMMUNICATION, sizeof(KSPIN_COMMUNICATION));
    if (NT_SUCCESS(r.status))
        memcpy(&facts.communication, r.value.data(), sizeof(facts.communication));
    r = get(KSPROPERTY_PIN_CINSTANCES, sizeof(KSPIN_CINSTANCES));
    if (NT_SUCCESS(r.status))
        memcpy(&facts.instances, r.value.data(), sizeof(facts.instances));
    // Data ranges: the size first, then the list.
    r = get(KSPROPERTY_PIN_DATARANGES, 0);
    // The first query only learns the size of the KSMULTIPLE_ITEM list; the second fetches exactly
    // that many bytes.
    if (r.status == STATUS_BUFFER_OVERFLOW && r.returned >= sizeof(KSMULTIPLE_ITEM)) {
        r = get(KSPROPERTY_PIN_DATARANGES, (ULONG)r.returned);
        if (NT_SUCCESS(r.status)) {
            KSMULTIPLE_ITEM item;
            memcpy(&item, r.value.data(), sizeof(item));
            size_t offset = sizeof(item);
            // Stops after item.Count ranges or when another KSDATARANGE no longer fits in the
            // returned bytes.
            for (ULONG i = 0; i < item.Count && offset + sizeof(KSDATARANGE) <= r.returned; ++i) {
                // Each data range starts on an 8-byte boundary: an offset of 52 becomes 56, 56
                // stays 56.
                offset = (offset + 7) & ~size_t(7);
                KSDATARANGE range;
                memcpy(&range, r.value.data() + offset, sizeof(range));
                // Only ranges large enough to be audio ranges, and fully inside the reply, are
                // kept; the others are skipped but still stepped over.
                if (range.FormatSize >= sizeof(KSDATARANGE_AUDIO) &&
                    offset + sizeof(KSDATARANGE_AUDIO) <= r.returned) {
                    KSDATARANGE_AUDIO audio;
                    memcpy(&audio, r.value.data() + offset, sizeof(audio));
                    facts.ranges.push_back(audio);
                }
                // Stepping by at least sizeof(KSDATARANGE) keeps a range reporting FormatSize 0
                // from stalling the loop.
                offset += std::max<ULONG>(range.FormatSize, sizeof(KSDATARANGE));
            }
        }
    }
    return facts;
}

std::vector<GUID> EngineFilter::NodeTypes() {
    std::vector<GUID> types;
    PropertyResult r = GetProperty(file_, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES,
                                   KSPROPERTY_TYPE_GET, nullptr, 0, 0);
    // Same two-step size query as for data ranges; any failure returns an empty list.
    if (r.status != STATUS_BUFFER_OVERFLOW || r.returned < sizeof(KSMULTIPLE_ITEM))
        return types;
    r = GetProperty(file_, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET,
                    nullptr, 0, (ULONG)r.returned);
    if (!NT_SUCCESS(r.status) || r.returned < sizeof(KSMULTIPLE_ITEM))
        return types;
    KSMULTIPLE_ITEM item;
    memcpy(&item, r.value.data(), sizeof(item));
    // Node types are consecutive GUIDs right after the KSMULTIPLE_ITEM, with no padding; the loop
    // ends at Count or at the end of the reply.
    for (ULONG i = 0; i < item.Count && sizeof(item) + (i + 1) * sizeof(GUID) <= r.returned; ++i) {
        GUID type;
        memcpy(&type, r.value.data() + sizeof(item) + i * sizeof(GUID), sizeof(type));
        types.push_back(type);
    }
    return types;
}

PropertyResult EngineFilter::NodeProperty(ULONG id, ULONG verb, uint32_t node, LONG channel,
                                          ULONG valueBytes, const void* value) {
    KSNODEPROPERTY_AUDIO_CHANNEL instance = {};
    instance.NodeProperty.NodeId = node;
    instance.Channel = channel;
    // Audio node properties need the topology flag, with the node id and channel as instance data
    // after the KSPROPERTY.
    return GetProperty(file_, KSPROPSETID_Audio, id, verb | KSPROPERTY_TYPE_TOPOLOGY,
                       (const UCHAR*)&instance + sizeof(KSPROPERTY),
                       sizeof(instance) - sizeof(KSPROPERTY), valueBytes, value);
}

int EngineFilter::StreamingPin(bool capture) {
    uint32_t count = PinCount();
    for (uint32_t i = 0; i < count; ++i) {
        PinFacts facts = Pin(i);
        // A capture streaming pin sends data out of the filter (KSPIN_DATAFLOW_OUT), a render pin
        // takes it in; the first sink pin with data ranges and the wanted direction wins, -1 when
        // none does.
        if (facts.communication == KSPIN_COMMUNICATION_SINK && !facts.ranges.empty() &&
            (facts.dataFlow == KSPIN_DATAFLOW_OUT) == capture)
            return (int)i;
    }
    return -1;
}

// ---- pin ----------------------------------------------------------------------------------

struct EnginePin::Request {
    // header.Data points into `data`, so a Request lives in inFlight_ until Reap takes it after
    // completion; `done` and `status` are written by Completed under the pin's lock.
    KSSTREAM_HEADER header;
    std::vector<uint8_t> data;
    EnginePin* pin;
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
};

std::unique_ptr<EnginePin> EnginePin::Create(EngineFilter& filter, uint32_t pin, bool capture,
                                             const EngineFormat& format, NTSTATUS* status) {
    std::vector<uint8_t> connect = PinConnection(pin, format);
    std::unique_ptr<EnginePin> object(new EnginePin());
    // A synchronization event resets as a waiter is released, so each completion wakes one wait in
    // Pump or Drain.
    KeInitializeEvent(&object->completion_, SynchronizationEvent, FALSE);
    object->capture_ = capture;
    object->format_ = format;
    *status =
        pc::KsCreatePin(filter.Handle(), connect.data(), (ULONG)connect.size(), &object->file_);
    if (!NT_SUCCESS(*status))
        return nullptr;
    return object;
}

EnginePin::~EnginePin() {
    Close();
}

NTSTATUS EnginePin::Close() {
    if (file_ == nullptr)
        return STATUS_SUCCESS;
    // Reap afterwards collects whatever completed by then; requests not yet marked done stay
    // queued.
    NTSTATUS status = pc::KsClose(file_);
    file_ = nullptr;
    Reap();
    return status;
}

NTSTATUS EnginePin::SetState(KSSTATE state) {
    if (state != KSSTATE_RUN) {
        // Requests the port holds back while paused are not late.
        std::lock_guard<std::mutex> guard(lock_);
        // running_ is cleared before the state request so completions during the transition are
        // not judged late.
        running_ = false;
    }
    PropertyResult r = GetProperty(file_, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE,
                                   KSPROPERTY_TYPE_SET, nullptr, 0, sizeof(state), &state);
    if (state == KSSTATE_RUN && NT_SUCCESS(r.status)) {
        std::lock_guard<std::mutex> guard(lock_);
        running_ = true;
        // lastCompletion_ is reset so the gap spent paused is not measured against the first
        // completion after starting.
        lastCompletion_ = 0;
    }
    return r.status;
}

bool EnginePin::Position(KSAUDIO_POSITION* position) {
    KSPROPERTY property = {};
    property.Set = KSPROPSETID_Audio;
    property.Id = KSPROPERTY_AUDIO_POSITION;
    property.Flags = KSPROPERTY_TYPE_GET;
    ULONG_PTR returned = 0;
    NTSTATUS status = pc::KsDeviceIoControl(file_, IOCTL_KS_PROPERTY, &property, sizeof(property),
                                            position, sizeof(*position), &returned);
    // True only when the whole KSAUDIO_POSITION came back.
    return NT_SUCCESS(status) && returned == sizeof(*position);
}

NTSTATUS EnginePin::SetFormat(const EngineFormat& format) {
    std::vector<uint8_t> wave = WaveDataFormat(format);
    PropertyResult r =
        GetProperty(file_, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT,
                    KSPROPERTY_TYPE_SET, nullptr, 0, (ULONG)wave.size(), wave.data());
    // format_ changes only when the pin accepted the format, so Submit keeps sizing requests by
    // the format in force.
    if (NT_SUCCESS(r.status))
        format_ = format;
    return r.status;
}

void EnginePin::SetSource(std::vector<uint8_t> bytes) {
    // The reader's copies share ownership of the bytes, keeping them alive for as long as the
    // reader is kept.
    auto held = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    SetSource(held->size(), [held](uint64_t offset, uint8_t* out, size_t n) {
        memcpy(out, held->data() + offset, n);
    });
}

void EnginePin::SetSource(uint64_t bytes, SourceReader read) {
    sourceBytes_ = bytes;
    readSource_ = std::move(read);
    // A new source restarts playback from its first byte.
    sourceOffset_ = 0;
}

void EnginePin::SetCaptureSink(CaptureSink sink) {
    // Taking reapLock_ keeps the sink from changing while Reap is handing data to it.
    std::lock_guard<std::mutex> guard(reapLock_);
    captureSink_ = std::move(sink);
}

void EnginePin::Completed(NTSTATUS status, ULONG_PTR, PVOID context) {
    Request* request = (Request*)context;
    EnginePin* pin = request->pin;
    {
        std::lock_guard<std::mutex> guard(pin->lock_);
        request->status = status;
        request->done = true;
        // A successful completion while running counts as late when it comes more than two periods
        // after the previous one: with a 10 ms period, a gap over 20 ms.
        if (NT_SUCCESS(status) && pin->running_) {
            const ULONGLONG now = plat_clock_now();
            if (pin->lastCompletion_ != 0 &&
                now - pin->lastCompletion_ > 2 * plat::Ms(pin->periodMs_))
                pin->counters_.late++;
            pin->lastCompletion_ = now;
        }
    }
    // The event is set after the lock is released, waking Pump or Drain to reap and refill.
    KeSetEvent(&pin->completion_, 0, FALSE);
}

void EnginePin::Submit(uint32_t periodMs) {
    // Frames are truncated before multiplying by the frame size: 44100 Hz over 10 ms is 441
    // frames, but over 1 ms it is 44, not 44.1.
    uint32_t bytes = format_.rate * periodMs / 1000 * format_.FrameBytes();
    Request* request = new Request();
    request->pin = this;
    if (!capture_) {
        // The last render request is shortened to what is left of the source; when nothing is left
        // no request is made, which is how Pump detects the end.
        uint64_t left = sourceBytes_ - std::min<uint64_t>(sourceOffset_, sourceBytes_);
        bytes = (uint32_t)std::min<uint64_t>(bytes, left);
        if (bytes == 0) {
            delete request;
            return;
        }
        request->data.resize(bytes);
        readSource_(sourceOffset_, request->data.data(), bytes);
        sourceOffset_ += bytes;
    } else {
        // A capture buffer starts zeroed with DataUsed 0; the completion reports how much was
        // filled.
        request->data.assign(bytes, 0);
    }
    memset(&request->header, 0, sizeof(request->header));
    request->header.Size = sizeof(KSSTREAM_HEADER);
    request->header.FrameExtent = bytes;
    request->header.DataUsed = capture_ ? 0 : bytes;
    request->header.Data = request->data.data();
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The request is queued and counted before it is submitted, so a completion arriving at
        // any point finds it in inFlight_.
        inFlight_.push_back(request);
        outstanding_++;
        counters_.submitted++;
    }
    NTSTATUS status = pc::KsSubmit(file_, capture_ ? IOCTL_KS_READ_STREAM : IOCTL_KS_WRITE_STREAM,
                                   &request->header, sizeof(request->header), Completed, request);
    (void)status; // the completion reports it
}

// Takes the completed requests in order: capture data is appended as it came,
// or handed to the sink once the pin's lock is let go.
void EnginePin::Reap() {
    // reapLock_ serializes reaping so data reaches the sink in completion order even from several
    // threads; only finished requests at the front are taken, so a later request finishing first
    // waits for earlier ones.
    std::lock_guard<std::mutex> order(reapLock_);
    std::vector<Request*> delivered;
    {
        std::lock_guard<std::mutex> guard(lock_);
        while (!inFlight_.empty() && inFlight_.front()->done) {
            Request* request = inFlight_.front();
            inFlight_.pop_front();
            outstanding_--;
            if (NT_SUCCESS(request->status)) {
                counters_.completed++;
                uint32_t used =
                    std::min<uint32_t>(request->header.DataUsed, (uint32_t)request->data.size());
                counters_.bytes += used;
                if (capture_ && captureSink_) {
                    request->data.resize(used);
                    delivered.push_back(request);
                    continue;
                }
                if (capture_)
                    captured_.insert(captured_.end(), request->data.begin(),
                                     request->data.begin() + used);
            } else {
                counters_.failed++;
                if (request->status == STATUS_CANCELLED)
                    counters_.cancelled++;
                counters_.lastError = request->status;
            }
            delete request;
        }
    }
    // The sink runs with lock_ released, so completions can still be recorded while it works, but
    // reapLock_ is still held.
    for (Request* request : delivered) {
        captureSink_(request->data.data(), request->data.size());
        delete request;
    }
}

void EnginePin::Pump(uint32_t ms, uint32_t periodMs, uint32_t depth) {
    const ULONGLONG end = plat_clock_now() + plat::Ms(ms);
    uint64_t failedBefore;
    {
        std::lock_guard<std::mutex> guard(lock_);
        failedBefore = counters_.failed;
        // periodMs_ is the gap Completed uses to judge lateness.
        periodMs_ = periodMs;
    }
    for (;;) {
        Reap();
        {
            // A pin whose requests fail (the device is gone) is fed no more:
            // requests refused at once would otherwise be resubmitted forever
            // without simulated time moving on.
            std::lock_guard<std::mutex> guard(lock_);
            if (counters_.failed != failedBefore)
                break;
        }
        // Keeps up to `depth` requests outstanding.
        while (file_ != nullptr) {
            uint32_t outstanding;
            {
                std::lock_guard<std::mutex> guard(lock_);
                outstanding = outstanding_;
            }
            if (outstanding >= depth)
                break;
            uint64_t before = counters_.submitted;
            Submit(periodMs);
            // Submit made no request because the source is used up.
            if (counters_.submitted == before)
                break; // nothing left to play
        }
        ULONGLONG now = plat_clock_now();
        if (now >= end)
            break;
        LARGE_INTEGER timeout;
        // A negative timeout is relative, in 100 ns units; waiting at most one period lets the
        // loop refill and check the end even when no completion comes.
        timeout.QuadPart = -(LONGLONG)std::min<ULONGLONG>(end - now, plat::Ms(periodMs));
        KeWaitForSingleObject(&completion_, Executive, KernelMode, FALSE, &timeout);
    }
}

bool EnginePin::Drain(uint32_t timeoutMs) {
    const ULONGLONG end = plat_clock_now() + plat::Ms(timeoutMs);
    for (;;) {
        Reap();
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (outstanding_ == 0)
                return true;
        }
        ULONGLONG now = plat_clock_now();
        if (now >= end)
            return false;
        LARGE_INTEGER timeout;
        // Polls at least every 10 ms until no request is outstanding; false when the timeout
        // passes first.
        timeout.QuadPart = -(LONGLONG)std::min<ULONGLONG>(end - now, plat::Ms(10));
        KeWaitForSingleObject(&completion_, Executive, KernelMode, FALSE, &timeout);
    }
}

std::vector<uint8_t> EnginePin::Captured() {
    Reap();
    std::lock_guard<std::mutex> guard(lock_);
    // A copy of the captured bytes; stays empty while a capture sink takes the data.
    return captured_;
}

EngineCounters EnginePin::Counters() {
    Reap();
    EngineCounters c;
    {
        std::lock_guard<std::mutex> guard(lock_);
        c = counters_;
    }
    // Starvation figures come from the port's statistics only while the pin is open; after Close
    // they keep the values in counters_.
    if (file_ != nullptr) {
        pc::PinCounters p = pc::PinStatistics(file_);
        c.starvations = p.starvations;
        c.starved = p.starved;
    }
    return c;
}

} // namespace sim
