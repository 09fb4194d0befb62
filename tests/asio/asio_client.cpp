/*
 * Drives the driver's private ASIO property set from the test side. Small helpers pack and send
 * each request. Open runs them in a fixed order: for each used direction it creates the pin,
 * attaches the buffers and reads the channel records, then registers one event and sets the output
 * delay. Start sets the device mode and steps the pins to RUN. Service waits on the event, gives
 * the callbacks the half opposite the header's index and reports output ready. Stop, Unregister
 * and ClosePins undo these steps separately.
 */
#include "asio_client.h"

#include <plat/kernel.h>
#include <plat/thread.h>

#include <cstring>

namespace asiotest {

// The request is the channel count, the total frames, then a (sample type, slot) pair per channel;
// slots {0,1} with 512 frames and type T give {2, 512, T, 0, T, 1}.
std::vector<ULONG> BufferRequest(ULONG totalFrames, ULONG sampleType,
                                 const std::vector<ULONG>& slots) {
    std::vector<ULONG> words = {(ULONG)slots.size(), totalFrames};
    for (ULONG slot : slots) {
        words.push_back(sampleType);
        words.push_back(slot);
    }
    return words;
}

sim::PropertyResult SetAsioBuffers(PFILE_OBJECT pin, const std::vector<ULONG>& request) {
    return sim::GetProperty(pin, KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_ASIO_BUFFERS,
                            KSPROPERTY_TYPE_SET, request.data(),
                            (ULONG)(request.size() * sizeof(ULONG)), 0);
}

sim::PropertyResult GetAsioRecords(PFILE_OBJECT pin, ULONG valueBytes) {
    return sim::GetProperty(pin, KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_ASIO_BUFFERS,
                            KSPROPERTY_TYPE_GET, nullptr, 0, valueBytes);
}

sim::PropertyResult SetHandle(PFILE_OBJECT pin, ULONG id, HANDLE handle) {
    return sim::GetProperty(pin, KSPROPSETID_UsbAudioPrivate, id, KSPROPERTY_TYPE_SET, &handle,
                            sizeof(handle), 0);
}

// The mode travels as the 2-byte value buffer rather than as property data, so its size is exactly
// sizeof(USHORT).
sim::PropertyResult SetDeviceMode(PFILE_OBJECT filter, USHORT mode) {
    return sim::GetProperty(filter, KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_DEVICE_MODE,
                            KSPROPERTY_TYPE_SET, nullptr, 0, sizeof(mode), &mode);
}

std::unique_ptr<AsioClient> AsioClient::Open(sim::EngineFilter& filter, const ClientSetup& setup,
                                             NTSTATUS* status, const char** step) {
    // Every early return drops c, and its members then close the pins already created.
    std::unique_ptr<AsioClient> c(new AsioClient());
    c->filter_ = &filter;
    c->setup_ = setup;
    // The fallback lets the *step writes below skip null checks.
    const char* dummy;
    if (step == nullptr)
        step = &dummy;
    // Render is opened before capture; an unused direction is skipped entirely.
    for (bool capture : {false, true}) {
        const DirectionSetup& d = capture ? setup.capture : setup.render;
        if (!d.used)
            continue;
        *step = "pin";
        int id = filter.StreamingPin(capture);
        if (id < 0) {
            *status = STATUS_NOT_FOUND;
            return nullptr;
        }
        auto pin = sim::EnginePin::Create(filter, (uint32_t)id, capture, d.format, status);
        if (pin == nullptr)
            return nullptr;
        *step = "attach";
        *status =
            SetAsioBuffers(pin->Handle(), BufferRequest(setup.totalFrames, d.sampleType, d.slots))
                .status;
        if (!NT_SUCCESS(*status))
            return nullptr;
        *step = "records";
        // The reply must be exactly one AsioChannelRecord per slot; any other returned length
        // fails with STATUS_INFO_LENGTH_MISMATCH.
        ULONG bytes = (ULONG)(d.slots.size() * sizeof(AsioChannelRecord));
        sim::PropertyResult r = GetAsioRecords(pin->Handle(), bytes);
        *status = r.status;
        if (!NT_SUCCESS(*status))
            return nullptr;
        if (r.returned != bytes) {
            *status = STATUS_INFO_LENGTH_MISMATCH;
            return nullptr;
        }
        std::vector<AsioChannelRecord>& records = capture ? c->captureRecords_ : c->renderRecords_;
        records.resize(d.slots.size());
        memcpy(records.data(), r.value.data(), bytes);
        // Each direction overwrites this value, so with both directions used, capture's record
        // decides it.
        c->halfFrames_ = records.front().halfFrames;
        // The header lies 16 bytes before the first channel's half 0.
        if (c->header_ == nullptr)
            c->header_ = (const AsioSharedHeader*)(records.front().userHalf[0] - 16);
        (capture ? c->capture_ : c->render_) = std::move(pin);
    }
    *step = "event";
    c->event_ = plat_create_user_event(SynchronizationEvent, FALSE);
    // The event goes on the capture pin when there is one, else on render; Unregister later uses
    // this same pin.
    c->eventPin_ = c->capture_ ? c->capture_.get() : c->render_.get();
    *status = SetHandle(c->eventPin_->Handle(), KSPROPERTY_USBAUDIO_ASIO_EVENT_REGISTER, c->event_)
                  .status;
    if (!NT_SUCCESS(*status))
        return nullptr;
    if (c->render_) {
        *step = "delay";
        ULONG delay = setup.outputDelay;
        *status = sim::GetProperty(c->render_->Handle(), KSPROPSETID_UsbAudioPrivate,
                                   KSPROPERTY_USBAUDIO_OUTPUT_DELAY, KSPROPERTY_TYPE_SET, &delay,
                                   sizeof(delay), 0)
                      .status;
        if (!NT_SUCCESS(*status))
            return nullptr;
    }
    *status = STATUS_SUCCESS;
    return c;
}

// Pins close before the event handle they registered.
AsioClient::~AsioClient() {
    render_.reset();
    capture_.reset();
    if (event_ != nullptr)
        ZwClose(event_);
}

NTSTATUS AsioClient::Start() {
    NTSTATUS status = SetDeviceMode(filter_->Handle(), setup_.deviceMode).status;
    if (!NT_SUCCESS(status))
        return status;
    // Each state reaches every pin, capture first, before the next state begins, so no pin runs
    // while another is still in ACQUIRE.
    for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
        for (sim::EnginePin* pin : {capture_.get(), render_.get()}) {
            if (pin == nullptr)
                continue;
            status = pin->SetState(state);
            if (!NT_SUCCESS(status))
                return status;
        }
    }
    return STATUS_SUCCESS;
}

static Half HalfOf(const std::vector<AsioChannelRecord>& records, ULONG index) {
    Half h;
    h.index = index;
    for (const AsioChannelRecord& r : records)
        h.channels.push_back((uint8_t*)r.userHalf[index]);
    return h;
}

bool AsioClient::Service(uint32_t timeoutMs, const std::function<void(const Half&)>& capture,
                         const std::function<void(const Half&)>& render, bool reportReady) {
    LARGE_INTEGER timeout;
    // A negative value makes the kernel wait relative rather than absolute.
    timeout.QuadPart = -(LONGLONG)plat::Ms(timeoutMs);
    NTSTATUS status = KeWaitForSingleObject(plat_user_event_object(event_), Executive, KernelMode,
                                            FALSE, &timeout);
    // STATUS_TIMEOUT or any other non-success status means no event; events_ is left unchanged.
    if (status != STATUS_SUCCESS)
        return false;
    ++events_;
    // Only the low bit counts, so a halfIndex of 3 gives the callbacks half 0.
    ULONG other = 1 - (ULONG)(header_->halfIndex & 1);
    if (capture_ && capture)
        capture(HalfOf(captureRecords_, other));
    if (render_) {
        if (render)
            render(HalfOf(renderRecords_, other));
        // With reportReady false the render half stays unreported until OutputReady is called.
        if (reportReady)
            OutputReady();
    }
    return true;
}

NTSTATUS AsioClient::OutputReady() {
    return sim::GetProperty(render_->Handle(), KSPROPSETID_UsbAudioPrivate,
                            KSPROPERTY_USBAUDIO_OUTPUT_READY, KSPROPERTY_TYPE_SET, nullptr, 0, 0)
        .status;
}

NTSTATUS AsioClient::Stop() {
    NTSTATUS result = STATUS_SUCCESS;
    // Render stops before capture, the reverse of Start. Every pin is stopped even after a
    // failure, and the last failing status is returned.
    for (sim::EnginePin* pin : {render_.get(), capture_.get()}) {
        if (pin == nullptr)
            continue;
        NTSTATUS status = pin->SetState(KSSTATE_STOP);
        if (!NT_SUCCESS(status))
            result = status;
    }
    return result;
}

NTSTATUS AsioClient::Unregister() {
    return SetHandle(eventPin_->Handle(), KSPROPERTY_USBAUDIO_ASIO_EVENT_UNREGISTER, event_).status;
}

// The event stays registered and open; only the destructor closes it.
void AsioClient::ClosePins() {
    render_.reset();
    capture_.reset();
}

} // namespace asiotest
