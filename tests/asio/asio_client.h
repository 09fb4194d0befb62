// A minimal ASIO-side client for the tests: it speaks the kernel driver's
// private property set over the port's Kernel Streaming dispatch the way the
// ASIO driver does (pins opened with a PCM format, buffers attached and their
// records read, one event registered, the output delay and device mode set,
// the pins run, then one exchange per event with output ready on render).
#pragma once

#include "sim/engine/audio_engine.h"

#include "common/asio_protocol.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace asiotest {

struct DirectionSetup {
    bool used = false;
    sim::EngineFormat format; // the pin's PCM format
    ULONG sampleType = ASIO_TYPE_INT32_LSB;
    std::vector<ULONG> slots; // one ASIO channel per slot, in order
};

struct ClientSetup {
    DirectionSetup render, capture;
    ULONG totalFrames = 512;
    ULONG outputDelay = 16;
    USHORT deviceMode = 0;
};

// The half the client works on: one pointer per channel, halfFrames samples.
struct Half {
    ULONG index = 0;
    std::vector<uint8_t*> channels;
};

class AsioClient {
public:
    // Opens the pins, attaches the buffers, reads their records and registers
    // the event; null with *status (and *step) at the first refusal.
    static std::unique_ptr<AsioClient> Open(sim::EngineFilter& filter, const ClientSetup& setup,
                                            NTSTATUS* status, const char** step = nullptr);
    ~AsioClient();

    // Device mode on the filter, then the pins through ACQUIRE and PAUSE to RUN.
    NTSTATUS Start();
    // Waits for the event (simulated time); then, with the header's half index
    // read, `capture` sees the half just completed and `render` fills the half
    // the driver takes next; output ready follows on the render pin unless
    // `reportReady` is false. False on time-out.
    bool Service(uint32_t timeoutMs, const std::function<void(const Half&)>& capture,
                 const std::function<void(const Half&)>& render, bool reportReady = true);
    NTSTATUS OutputReady();
    NTSTATUS Stop();
    // Unregisters the event (detach of the client's side); the buffers stay
    // with the stream until the pin closes.
    NTSTATUS Unregister();
    // Closes the pins without detaching anything.
    void ClosePins();

    sim::EnginePin* RenderPin() { return render_.get(); }
    sim::EnginePin* CapturePin() { return capture_.get(); }
    HANDLE Event() const { return event_; }
    const AsioSharedHeader* Header() const { return header_; }
    const std::vector<AsioChannelRecord>& Records(bool capture) const {
        return capture ? captureRecords_ : renderRecords_;
    }
    ULONG HalfFrames() const { return halfFrames_; }
    uint64_t Events() const { return events_; }

private:
    AsioClient() = default;
    sim::EngineFilter* filter_ = nullptr;
    ClientSetup setup_;
    std::unique_ptr<sim::EnginePin> render_, capture_;
    std::vector<AsioChannelRecord> renderRecords_, captureRecords_;
    HANDLE event_ = nullptr;
    sim::EnginePin* eventPin_ = nullptr;
    const AsioSharedHeader* header_ = nullptr;
    ULONG halfFrames_ = 0;
    uint64_t events_ = 0;
};

// Property helpers on a pin or filter handle.
sim::PropertyResult SetAsioBuffers(PFILE_OBJECT pin, const std::vector<ULONG>& request);
std::vector<ULONG> BufferRequest(ULONG totalFrames, ULONG sampleType,
                                 const std::vector<ULONG>& slots);
sim::PropertyResult GetAsioRecords(PFILE_OBJECT pin, ULONG valueBytes);
sim::PropertyResult SetHandle(PFILE_OBJECT pin, ULONG id, HANDLE handle);
sim::PropertyResult SetDeviceMode(PFILE_OBJECT filter, USHORT mode);

} // namespace asiotest
