// The simulated machine of the ASIO host; see machine.h. Kernel side.
#include "sim/asiohost/machine.h"

#include "sim/engine/audio_engine.h"
#include "sim/harness/devices.h"
#include "sim/harness/stream_run.h"
#include "sim/source/fixture.h"

#include <pc/pctest.h>
#include <plat/kernel.h>
#include <plat/thread.h>

#include <plat/trace.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace asiohost {

// flow is appended by the monitor thread and copied by Flow, hence flowLock. monitoring is the
// monitor loop's stop flag.
struct Machine::Impl {
    std::unique_ptr<sim::DriverHost> host;
    sim::DeviceSpec spec;
    std::unique_ptr<plat::Thread> monitor;
    std::atomic<bool> monitoring{false};
    mutable std::mutex flowLock;
    std::vector<FlowSample> flow;
};

namespace {

// Process-wide, reset by each Plug and raised from the trace callback. It counts across all
// machines since the last Plug.
std::atomic<uint64_t> g_lateOutputReady{0};

// Counts traces whose level has the bit of value 2 set, whose name contains OutputReady and whose
// text contains "output ready". Null name or text never counts.
void CountTraces(ULONG level, const char* name, const char* text, void*) {
    // The adapter's warning when output ready comes after the output delay.
    if ((level & 2u) != 0 && name != nullptr && strstr(name, "OutputReady") != nullptr &&
        text != nullptr && strstr(text, "output ready") != nullptr)
        g_lateOutputReady++;
}

// A known stream device's name is tried first. Otherwise the name is loaded as a fixture file,
// with names without a slash taken from the fixture directory. Only a failed file load fills
// *error.
bool LoadSpec(const std::string& name, sim::DeviceSpec* spec, std::string* error) {
    if (sim::FindStreamDevice(name, *spec))
        return true;
    std::string path = name;
    if (name.find('/') == std::string::npos)
        path = std::string(TA_ASIOHOST_FIXTURE_DIR) + "/" + name;
    return sim::LoadFixtureFile(path, *spec, *error);
}

// Scans 15 addresses from first: 0x01 to 0x0F for render, 0x81 to 0x8F for capture. It returns the
// first endpoint with the role, and 0 means none was found.
uint8_t FindEndpoint(const sim::UsbDevice& device, uint8_t first, sim::EndpointRole role) {
    for (uint8_t a = first; a < first + 15; ++a)
        if (device.Stats(a).role == role)
            return a;
    return 0;
}

} // namespace

std::unique_ptr<Machine> Machine::Plug(const MachineOptions& options, std::string* error) {
    std::unique_ptr<Machine> m(new Machine());
    m->impl_ = std::make_unique<Impl>();
    if (!LoadSpec(options.device, &m->impl_->spec, error))
        return nullptr;
    sim::DeviceSpec& spec = m->impl_->spec;
    if (options.clockDriftPpm != 0)
        spec.behaviour.clockDriftPpm = options.clockDriftPpm;
    // Bytes 8 to 11 of a USB device descriptor hold idVendor and idProduct, low byte first. The
    // patch is skipped when the descriptor is shorter than 12 bytes.
    if (options.vid != 0 && spec.deviceDescriptor.size() >= 12) {
        spec.deviceDescriptor[8] = (uint8_t)options.vid;
        spec.deviceDescriptor[9] = (uint8_t)(options.vid >> 8);
        spec.deviceDescriptor[10] = (uint8_t)options.pid;
        spec.deviceDescriptor[11] = (uint8_t)(options.pid >> 8);
    }
    static const char16_t* const names[] = {u"param1", u"param2", u"param3", u"param4"};
    const char16_t* key = u"\\Registry\\Machine\\SOFTWARE\\VORN\\Sample Device Performance";
    // A zero option deletes the value, so a setting left by an earlier machine does not carry
    // over.
    for (int i = 0; i < 4; ++i) {
        if (options.performance[i] != 0)
            plat_registry_set_dword(key, names[i], options.performance[i]);
        else
            plat_registry_delete_value(key, names[i]);
    }
    // The counter is reset and the callback installed before the driver is plugged, so warnings
    // from the very start are counted.
    g_lateOutputReady = 0;
    plat_trace_set_callback(CountTraces, nullptr);
    m->impl_->host = sim::DriverHost::Plug(spec, error);
    if (m->impl_->host == nullptr)
        return nullptr;
    PDEVICE_OBJECT fdo = m->impl_->host->Fdo();
    m->instanceId_ = pc::DeviceInstancePath(fdo);
    // The description needs the instance path, which exists only after Plug. It is written before
    // StartDevice.
    if (!options.description.empty()) {
        std::u16string key =
            u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\" + m->instanceId_;
        // The byte length of a REG_SZ includes the terminating null: (size + 1) wide characters.
        plat_registry_set_value(key.c_str(), u"DeviceDesc", REG_SZ, options.description.c_str(),
                                (ULONG)((options.description.size() + 1) * sizeof(WCHAR)));
    }
    NTSTATUS status = m->impl_->host->StartDevice();
    if (!NT_SUCCESS(status)) {
        *error = "the driver did not start on the device";
        return nullptr;
    }
    return m;
}

void Machine::StartFlowMonitor() {
    // Any earlier monitor is stopped and its samples cleared. Each run's flow then starts from
    // this call.
    StopFlowMonitor();
    impl_->flow.clear();
    impl_->monitoring = true;
    Impl* impl = impl_.get();
    const Machine* self = this;
    // The thread holds raw pointers to impl and this, so StopFlowMonitor must run before the
    // machine goes, as the destructor does. It samples interrupt time and render bytes every 125
    // µs, that is 1250 × 100 ns.
    impl_->monitor = std::make_unique<plat::Thread>("flow monitor", [impl, self] {
        while (impl->monitoring) {
            FlowSample s{KeQueryInterruptTime(), self->RenderBytes()};
            {
                std::lock_guard<std::mutex> g(impl->flowLock);
                impl->flow.push_back(s);
            }
            plat_sleep_100ns(1250);
        }
    });
}

void Machine::StopFlowMonitor() {
    // The flag is cleared before the thread object is dropped, so the loop can see it and end.
    impl_->monitoring = false;
    impl_->monitor.reset();
}

std::vector<FlowSample> Machine::Flow() const {
    std::lock_guard<std::mutex> g(impl_->flowLock);
    // Returned by value under the lock, so the caller gets a snapshot while the monitor keeps
    // appending.
    return impl_->flow;
}

Machine::~Machine() {
    // The monitor is stopped first because its thread reads the device. The tap is cleared next,
    // so no sink bytes reach a PlaybackCheck while the host stops.
    if (impl_)
        StopFlowMonitor();
    if (impl_ && impl_->host)
        impl_->host->Device().SetSinkObserver(nullptr);
    if (impl_ && impl_->host)
        impl_->host->Stop();
}

std::string Machine::DeviceName() const {
    return impl_->spec.name;
}

void Machine::Unplug() {
    // The device leaves the bus; IRP_MN_REMOVE_DEVICE follows when the
    // machine goes, after the programs closed their handles, as the PnP
    // manager waits for them on Windows (a removal under open pins would free
    // the memory the kernel driver mapped into the program).
    impl_->host->Bus().SurpriseRemove(impl_->host->Device());
}

bool Machine::RenderSink(EndpointLayout* layout, std::vector<uint8_t>* bytes) const {
    sim::UsbDevice& device = impl_->host->Device();
    uint8_t ep = FindEndpoint(device, 0x01, sim::EndpointRole::OutData);
    if (ep == 0)
        return false;
    sim::StreamFormat f = device.Stats(ep).format;
    *layout = {f.channels, f.subslot, f.rate, f.bits};
    *bytes = device.SinkBytes(ep);
    return true;
}

uint64_t Machine::LateOutputReadyReports() const {
    return g_lateOutputReady.load();
}

uint64_t Machine::RenderBytes() const {
    sim::UsbDevice& device = impl_->host->Device();
    uint8_t ep = FindEndpoint(device, 0x01, sim::EndpointRole::OutData);
    return ep == 0 ? 0 : device.Stats(ep).bytes;
}

uint32_t Machine::RenderUnderruns() const {
    sim::UsbDevice& device = impl_->host->Device();
    uint8_t ep = FindEndpoint(device, 0x01, sim::EndpointRole::OutData);
    return ep == 0 ? 0 : device.Stats(ep).underruns;
}

void Machine::KeepRecords(bool keep) {
    impl_->host->Device().SetRecording(keep);
}

void Machine::TapRender(RenderTap take) {
    sim::UsbDevice& device = impl_->host->Device();
    // An empty function removes the observer.
    if (!take) {
        device.SetSinkObserver(nullptr);
        return;
    }
    // The observer sees every endpoint. Addresses with bit 0x80 set are IN (capture) endpoints, so
    // only OUT bytes reach the tap.
    device.SetSinkObserver([take = std::move(take)](uint8_t address, const sim::StreamFormat& f,
                                                    const uint8_t* data, size_t bytes) {
        // Only the render endpoint's bytes (0x01 to 0x0F).
        if ((address & 0x80) == 0)
            take(EndpointLayout{f.channels, f.subslot, f.rate, f.bits}, data, bytes);
    });
}

namespace {

class DeviceCaptureStream : public CaptureStream {
public:
    // Wraps sim::CaptureCheck. The lambda keeps the device by reference and reads its capture runs
    // and current format each time it is called, so the device must outlive the stream.
    DeviceCaptureStream(sim::UsbDevice& device, const sim::DeviceSpec& spec, uint8_t ep,
                        uint32_t channels, uint32_t bytes)
        : check_({channels, bytes}, spec.behaviour.captureSignal, [&device, ep] {
              return sim::CaptureOrigin{device.CaptureRuns(ep), device.Stats(ep).format};
          }) {}
    void Feed(const uint8_t* frames, size_t bytes) override { check_.Feed(frames, bytes); }
    bool Verdict(uint64_t* firstSample, std::string* detail) override {
        return check_.Verdict(firstSample, detail);
    }

private:
    sim::CaptureCheck check_;
};

} // namespace

std::unique_ptr<CaptureStream> Machine::CheckCaptureStream(uint32_t channels,
                                                           uint32_t bytes) const {
    sim::UsbDevice& device = impl_->host->Device();
    // Returns null when the device has no capture endpoint. RecordingCheck reports that as no
    // capture endpoint.
    uint8_t ep = FindEndpoint(device, 0x81, sim::EndpointRole::CaptureData);
    if (ep == 0)
        return nullptr;
    return std::make_unique<DeviceCaptureStream>(device, impl_->spec, ep, channels, bytes);
}

bool Machine::CaptureLayout(EndpointLayout* layout) const {
    sim::UsbDevice& device = impl_->host->Device();
    uint8_t ep = FindEndpoint(device, 0x81, sim::EndpointRole::CaptureData);
    if (ep == 0)
        return false;
    sim::StreamFormat f = device.Stats(ep).format;
    *layout = {f.channels, f.subslot, f.rate, f.bits};
    return true;
}

bool Machine::CheckCapture(const std::vector<uint8_t>& captured, uint32_t channels, uint32_t bytes,
                           uint64_t* firstSample, std::string* detail) const {
    sim::UsbDevice& device = impl_->host->Device();
    uint8_t ep = FindEndpoint(device, 0x81, sim::EndpointRole::CaptureData);
    if (ep == 0) {
        *detail = "no capture endpoint";
        return false;
    }
    // Compares the whole interleaved capture with the device's capture log and signal in one call,
    // the batch form of CheckCaptureStream.
    return sim::CheckCapture(captured, {channels, bytes}, device.CaptureLog(ep),
                             impl_->spec.behaviour.captureSignal, device.Stats(ep).format,
                             firstSample, detail);
}

bool Machine::CaptureTime(uint64_t index, uint64_t* time) const {
    sim::UsbDevice& device = impl_->host->Device();
    uint8_t ep = FindEndpoint(device, 0x81, sim::EndpointRole::CaptureData);
    if (ep == 0)
        return false;
    // The bus counts 125 us microframes on the same clock.
    uint64_t now = KeQueryInterruptTime();
    uint64_t micro = device.CurrentMicroframe();
    // Finds the logged capture run holding the sample and dates it back from the current
    // microframe. Example: now 10,000,000, record 8 microframes ago, gives 10,000,000 - 8 × 1250 =
    // 9,990,000. It returns false when the index was never logged.
    for (const sim::CaptureRecord& r : device.CaptureLog(ep)) {
        if (index >= r.firstSample && index < r.firstSample + r.samples) {
            *time = now - (micro - r.microframe) * 1250;
            return true;
        }
    }
    return false;
}

uint64_t Now() {
    return KeQueryInterruptTime();
}

void SleepMs(uint32_t ms) {
    // Milliseconds to 100 ns units. Example: 5 ms gives 50000.
    plat_sleep_100ns((ULONGLONG)ms * 10000);
}

std::string KernelResidue::Describe() const {
    return "pool " + std::to_string(poolBlocks) + ", devices " + std::to_string(devices) +
           ", MDLs " + std::to_string(mdls) + ", system threads " + std::to_string(systemThreads);
}

KernelResidue Residue() {
    // Live counts of pool blocks, devices, MDLs and system threads. Taken before and after a run,
    // they show what was left behind.
    KernelResidue r;
    r.poolBlocks = plat_pool_live_total();
    r.devices = plat_device_live_count();
    r.mdls = plat_mdl_live_count();
    r.systemThreads = plat_system_thread_count();
    return r;
}

void Drain() {
    plat_drain_work(5000);
}

} // namespace asiohost

namespace asiohost {
void KernelTrace(unsigned mask) {
    plat_trace_set_print_mask(mask);
}
} // namespace asiohost
