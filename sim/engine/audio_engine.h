// A simulated Windows audio engine: it brings the driver up on a simulated
// device through the port-class library (DriverEntry, AddDevice, START), finds
// the wave filter through its device interfaces, reads the pins' data ranges,
// creates a pin with a format, runs it and keeps stream requests of a small
// period queued, as the engine does with a WaveCyclic filter.
#pragma once

#include "sim/device_spec.h"
#include "sim/usb/usb_bus.h"
#include "sim/usb/usb_device.h"

#include <wdm.h>
#include <ks.h>
#include <ksmedia.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

// The driver on a simulated device, started the way the PnP manager does it.
class DriverHost {
public:
    // Null with *error set when the device does not start.
    static std::unique_ptr<DriverHost> Start(const DeviceSpec& spec, std::string* error);
    // The device on the bus with the driver added above it, not started yet:
    // for tests that fault the start (the device's rules are set before it).
    static std::unique_ptr<DriverHost> Plug(const DeviceSpec& spec, std::string* error);
    // IRP_MN_START_DEVICE; after a failed start it may be sent again.
    NTSTATUS StartDevice();
    ~DriverHost();

    UsbBus& Bus() { return *bus_; }
    UsbDevice& Device() { return *device_; }
    PDEVICE_OBJECT Fdo() const { return fdo_; }
    // IRP_MN_REMOVE_DEVICE after a surprise removal of the device from the bus.
    void Unplug();
    // Stops and removes the device, stops the bus.
    void Stop();

private:
    DriverHost() = default;
    std::unique_ptr<UsbBus> bus_;
    UsbDevice* device_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    bool stopped_ = false;
};

struct EngineFormat {
    uint32_t channels = 2, bits = 16, rate = 48000;
    bool extensible = true;
    uint32_t FrameBytes() const { return channels * bits / 8; }
};

// Builds a KSPIN_CONNECT and KSDATAFORMAT_WAVEFORMATEX(TENSIBLE) for pin.
std::vector<uint8_t> PinConnection(uint32_t pin, const EngineFormat& format);
// KSDATAFORMAT + WAVEFORMATEX(TENSIBLE) alone.
std::vector<uint8_t> WaveDataFormat(const EngineFormat& format);

// A property request on a handle: status, and the bytes returned.
struct PropertyResult {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG_PTR returned = 0;
    std::vector<uint8_t> value;
};
PropertyResult GetProperty(PFILE_OBJECT file, const GUID& set, ULONG id, ULONG flags,
                           const void* instance, ULONG instanceBytes, ULONG valueBytes,
                           const void* value = nullptr);

// Pin facts the engine reads from the filter.
struct PinFacts {
    uint32_t id = 0;
    KSPIN_DATAFLOW dataFlow = KSPIN_DATAFLOW_IN;
    KSPIN_COMMUNICATION communication = KSPIN_COMMUNICATION_NONE;
    std::vector<KSDATARANGE_AUDIO> ranges;
    KSPIN_CINSTANCES instances = {};
};

class EngineFilter {
public:
    // Opens the first filter in the category (KSCATEGORY_AUDIO by default).
    static std::unique_ptr<EngineFilter> Open(const GUID& category, NTSTATUS* status);
    ~EngineFilter();
    PFILE_OBJECT Handle() const { return file_; }
    uint32_t PinCount();
    PinFacts Pin(uint32_t id);
    // The streaming pin of a direction (sink communication), or -1.
    int StreamingPin(bool capture);
    // The node types in node-id order (KSPROPERTY_TOPOLOGY_NODES).
    std::vector<GUID> NodeTypes();
    // A node property with a KSNODEPROPERTY_AUDIO_CHANNEL instance (channel -1:
    // the master channel, as KS numbers it).
    PropertyResult NodeProperty(ULONG id, ULONG verb, uint32_t node, LONG channel, ULONG valueBytes,
                                const void* value = nullptr);

private:
    PFILE_OBJECT file_ = nullptr;
};

// What the engine saw on one pin.
struct EngineCounters {
    uint64_t submitted = 0, completed = 0, failed = 0, bytes = 0;
    // Of the failed ones, those cancelled (a stop or a close takes back what is queued).
    uint64_t cancelled = 0;
    NTSTATUS lastError = STATUS_SUCCESS;
    // Requests that came back late: while the pin ran, more than two periods
    // passed since the one before (the engine would have missed its deadline).
    uint64_t late = 0;
    // The port ran out of requests while running, or the device played past them.
    uint64_t starvations = 0, starved = 0;
    // Glitches as the client sees them.
    uint64_t Glitches() const { return late + starvations + starved; }
};

class EnginePin {
public:
    // Creates the pin; null with *status set when the filter refuses it.
    static std::unique_ptr<EnginePin> Create(EngineFilter& filter, uint32_t pin, bool capture,
                                             const EngineFormat& format, NTSTATUS* status);
    ~EnginePin();

    NTSTATUS SetState(KSSTATE state);
    // KSPROPERTY_AUDIO_POSITION: bytes played and written (render), or read (capture).
    bool Position(KSAUDIO_POSITION* position);
    NTSTATUS SetFormat(const EngineFormat& format);
    // Render source (client bytes, played once from the start): in memory, or
    // `bytes` long and read a request at a time, so it need not be held whole.
    using SourceReader = std::function<void(uint64_t offset, uint8_t* out, size_t n)>;
    void SetSource(std::vector<uint8_t> bytes);
    void SetSource(uint64_t bytes, SourceReader read);
    // Captured bytes go to `sink` in order as requests come back (called on the
    // thread that pumps, outside the pin's lock) instead of being kept for Captured.
    using CaptureSink = std::function<void(const uint8_t* data, size_t bytes)>;
    void SetCaptureSink(CaptureSink sink);
    // Keeps `depth` requests of `periodMs` queued while `ms` of simulated time pass.
    void Pump(uint32_t ms, uint32_t periodMs = 10, uint32_t depth = 4);
    // Waits for the requests in flight to come back.
    bool Drain(uint32_t timeoutMs);
    std::vector<uint8_t> Captured();
    uint64_t SourceOffset() const { return sourceOffset_; }
    EngineCounters Counters();
    PFILE_OBJECT Handle() const { return file_; }
    NTSTATUS Close();

private:
    struct Request;
    static void Completed(NTSTATUS status, ULONG_PTR information, PVOID context);
    void Submit(uint32_t periodMs);
    void Reap();

    PFILE_OBJECT file_ = nullptr;
    bool capture_ = false;
    EngineFormat format_;
    uint64_t sourceBytes_ = 0;
    SourceReader readSource_;
    uint64_t sourceOffset_ = 0;
    std::vector<uint8_t> captured_;
    CaptureSink captureSink_;
    std::mutex reapLock_; // keeps the sink's calls in order
    std::mutex lock_;
    std::deque<Request*> inFlight_;
    uint32_t outstanding_ = 0;
    KEVENT completion_;
    EngineCounters counters_;
    // The request period, whether the pin runs, and when the last request came
    // back while it ran (0: none since the run began).
    uint32_t periodMs_ = 10;
    bool running_ = false;
    ULONGLONG lastCompletion_ = 0;
};

} // namespace sim
