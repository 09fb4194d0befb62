// The ASIO host of our own; see asio_host.h. User side.
#include "sim/asiohost/asio_host.h"

#include "sim/asiohost/checks.h"
#include "sim/asiohost/machine.h"

#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstring>
#include <mutex>

// {6F9754DA-2036-4E9C-A616-AAF438E1A83D}: the driver's class id, as a host
// reads it from the ASIO registration.
static const GUID kDriverClass = {
    0x6F9754DAL, 0x2036, 0x4E9C, {0xA6, 0x16, 0xAA, 0xF4, 0x38, 0xE1, 0xA8, 0x3D}};

namespace asiohost {

// Driver callbacks carry no context pointer, so they reach the host through this. Create, Prepare
// and Start set it; the destructor clears it only if it still points here.
AsioHost* AsioHost::current = nullptr;

namespace {

// Guards only the messages list; allocated once and never freed.
std::mutex& MessageLock() {
    static auto* m = new std::mutex();
    return *m;
}

// Each byte becomes one UTF-16 unit, so only single-byte characters keep their meaning.
std::u16string Widen(const std::string& s) {
    std::u16string out;
    for (char c : s)
        out.push_back((char16_t)(unsigned char)c);
    return out;
}

// Prints the low 32 bits, so an HRESULT of -1 appears as 0xffffffff.
std::string Hex(long value) {
    char text[16];
    snprintf(text, sizeof(text), "0x%08lx", (unsigned long)(uint32_t)value);
    return text;
}

// The callback without time info: OnSwitch asks the driver for the sample position itself.
void BufferSwitch(ASIOLong index, ASIOBool) {
    if (AsioHost::current != nullptr)
        AsioHost::current->OnSwitch(index, false, nullptr);
}

void RateChanged(ASIOSampleRate) {}

ASIOLong Message(ASIOLong selector, ASIOLong value, void*, double*) {
    return AsioHost::current != nullptr ? AsioHost::current->OnMessage(selector, value) : 0;
}

// Returns params unchanged, after OnSwitch has read its time info.
ASIOTime* BufferSwitchTimeInfo(ASIOTime* params, ASIOLong index, ASIOBool) {
    if (AsioHost::current != nullptr)
        AsioHost::current->OnSwitch(index, true, params);
    return params;
}

typedef HRESULT (*ExportFn)();

// Loads the module, calls the export and unloads it. The result is true only when the export
// exists and returns S_OK exactly, so S_FALSE counts as failure.
bool CallExport(const std::string& dllPath, const char* name) {
    HMODULE module = LoadLibraryW(Widen(dllPath).c_str());
    if (module == nullptr)
        return false;
    ExportFn fn = (ExportFn)(void*)GetProcAddress(module, name);
    bool ok = fn != nullptr && fn() == S_OK;
    FreeLibrary(module);
    return ok;
}

} // namespace

// Each callback routes through current. done_ is a manual-reset event, created non-signaled, that
// WaitSwitches waits on.
AsioHost::AsioHost() {
    callbacks_.bufferSwitch = BufferSwitch;
    callbacks_.sampleRateDidChange = RateChanged;
    callbacks_.asioMessage = Message;
    callbacks_.bufferSwitchTimeInfo = BufferSwitchTimeInfo;
    done_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

// Release runs first so the driver is released while COM is still initialized.
AsioHost::~AsioHost() {
    Release();
    if (current == this)
        current = nullptr;
    CloseHandle(done_);
}

bool AsioHost::Register(const std::string& dllPath, std::string* error) {
    if (!CallExport(dllPath, "DllRegisterServer")) {
        *error = "DllRegisterServer of " + dllPath + " failed";
        return false;
    }
    return true;
}

bool AsioHost::Unregister(const std::string& dllPath) {
    return CallExport(dllPath, "DllUnregisterServer");
}

// COM is initialized at most once per host. The class id also serves as the interface id requested
// from CoCreateInstance, the ASIO convention.
bool AsioHost::Create(std::string* error) {
    if (!comInitialized_) {
        HRESULT hr = CoInitialize(nullptr);
        if (FAILED(hr)) {
            *error = "CoInitialize: " + Hex(hr);
            return false;
        }
        comInitialized_ = true;
    }
    void* object = nullptr;
    HRESULT hr =
        CoCreateInstance(kDriverClass, nullptr, CLSCTX_INPROC_SERVER, kDriverClass, &object);
    if (FAILED(hr) || object == nullptr) {
        *error = "CoCreateInstance: " + Hex(hr);
        return false;
    }
    driver_ = (IASIO*)object;
    current = this;
    return true;
}

// The driver is released before CoUninitialize, and both flags are reset, so Release can safely
// run again from the destructor.
void AsioHost::Release() {
    if (driver_ != nullptr) {
        driver_->Release();
        driver_ = nullptr;
    }
    if (comInitialized_) {
        CoUninitialize();
        comInitialized_ = false;
    }
}

// Needs a successful Create, because driver_ is dereferenced directly. The steps follow the ASIO
// order: init, optional DSD format, channel counts, buffer sizes, channel infos, sample rate,
// createBuffers, then latencies.
bool AsioHost::Prepare(const HostOptions& o, std::string* error) {
    options = o;
    current = this;
    if (driver_->init(nullptr) != ASIOTrue) {
        char text[128] = {};
        driver_->getErrorMessage(text);
        *error = std::string("init: ") + text;
        return false;
    }
    if (o.dsd) {
        ASIOIoFormat format;
        memset(&format, 0, sizeof(format));
        format.FormatType = kASIODSDFormat;
        if (driver_->future(kAsioCanDoIoFormat, &format) != ASE_SUCCESS ||
            driver_->future(kAsioSetIoFormat, &format) != ASE_SUCCESS) {
            *error = "the DSD format was refused";
            return false;
        }
    }
    ASIOError rc = driver_->getChannels(&inputChannels, &outputChannels);
    if (rc != ASE_OK) {
        *error = "getChannels: " + std::to_string(rc);
        return false;
    }
    rc = driver_->getBufferSize(&minSize, &maxSize, &preferredSize, &granularity);
    if (rc != ASE_OK) {
        *error = "getBufferSize: " + std::to_string(rc);
        return false;
    }
    channelInfos.clear();
    // input runs 1 then 0, so channelInfos holds every input channel before every output channel.
    for (int input = 1; input >= 0; --input) {
        ASIOLong count = input ? inputChannels : outputChannels;
        for (ASIOLong c = 0; c < count; ++c) {
            ASIOChannelInfo info;
            memset(&info, 0, sizeof(info));
            info.channel = c;
            info.isInput = input;
            rc = driver_->getChannelInfo(&info);
            if (rc != ASE_OK) {
                *error = "getChannelInfo: " + std::to_string(rc);
                return false;
            }
            channelInfos.push_back(info);
        }
    }
    // A rate of 0 keeps the driver's current rate; rate is read back from the driver either way.
    if (o.rate != 0) {
        rc = driver_->canSampleRate(o.rate);
        if (rc != ASE_OK) {
            *error = "canSampleRate(" + std::to_string((long)o.rate) + "): " + std::to_string(rc);
            return false;
        }
        rc = driver_->setSampleRate(o.rate);
        if (rc != ASE_OK) {
            *error = "setSampleRate: " + std::to_string(rc);
            return false;
        }
    }
    driver_->getSampleRate(&rate);
    bufferSize = o.bufferSize != 0 ? o.bufferSize : preferredSize;
    // One half holds halfFrames * bytesPerSample bytes: DSD with bufferSize 2048 gives 256
    // one-byte frames, PCM with 512 gives 2048 bytes.
    halfFrames = o.dsd ? bufferSize / 8 : bufferSize;
    bytesPerSample = o.dsd ? 1 : 4;
    // A negative option means every channel the driver reports; otherwise the count is clamped to
    // it.
    int ins = o.inputs < 0 ? inputChannels : std::min<int>(o.inputs, inputChannels);
    int outs = o.outputs < 0 ? outputChannels : std::min<int>(o.outputs, outputChannels);
    buffers.clear();
    // Inputs come first, so in OnSwitch the n-th input buffer feeds recorded[n].
    for (int c = 0; c < ins; ++c)
        buffers.push_back({ASIOTrue, c, {nullptr, nullptr}});
    for (int c = 0; c < outs; ++c)
        buffers.push_back({ASIOFalse, c, {nullptr, nullptr}});
    rc = driver_->createBuffers(buffers.data(), (ASIOLong)buffers.size(), bufferSize, &callbacks_);
    if (rc != ASE_OK) {
        *error = "createBuffers(" + std::to_string(bufferSize) + "): " + std::to_string(rc);
        return false;
    }
    driver_->getLatencies(&inputLatency, &outputLatency);
    recorded.assign(ins, {});
    switches.clear();
    // Counters restart so positions are checked from zero for this run.
    tally = SwitchTally();
    framesDone_ = 0;
    lastIndex_ = -1;
    return true;
}

bool AsioHost::Start(std::string* error) {
    current = this;
    ASIOError rc = driver_->start();
    if (rc != ASE_OK) {
        *error = "start: " + std::to_string(rc);
        return false;
    }
    return true;
}

bool AsioHost::WaitSwitches(uint64_t count, std::string* error) {
    ResetEvent(done_);
    // The target is relative to switches already counted, and done_ is reset first so an earlier
    // signal cannot end this wait.
    target_ = count_.load() + count;
    double halfMs = rate > 0 ? (double)halfFrames * (options.dsd ? 8.0 : 1.0) * 1000.0 / rate : 10;
    // Twice the expected time plus 2 seconds. At 48000 Hz with 480-frame halves (10 ms), 100
    // switches allow 4000 ms; an unknown rate assumes 10 ms.
    DWORD limit = (DWORD)(halfMs * (double)count * 2 + 2000);
    if (WaitForSingleObject(done_, limit) != WAIT_OBJECT_0) {
        *error = "only " + std::to_string(count_.load()) + " of " + std::to_string(target_.load()) +
                 " buffer switches came";
        return false;
    }
    return true;
}

ASIOError AsioHost::Stop() {
    return driver_->stop();
}

// Stop always runs, even after a timeout. A stop error is reported only when the switches came, so
// it never replaces the timeout message.
bool AsioHost::Run(uint64_t count, std::string* error) {
    if (!Start(error))
        return false;
    bool came = WaitSwitches(count, error);
    ASIOError rc = Stop();
    if (came && rc != ASE_OK) {
        *error = "stop: " + std::to_string(rc);
        return false;
    }
    return came;
}

ASIOError AsioHost::Dispose() {
    return driver_->disposeBuffers();
}

void AsioHost::OnSwitch(ASIOLong index, bool timeInfo, const ASIOTime* time) {
    SwitchRecord r;
    r.index = index;
    r.timeInfo = timeInfo;
    r.time = Now();
    if (timeInfo && time != nullptr) {
        r.position = time->timeInfo.samplePosition;
        r.stamp = time->timeInfo.systemTime;
        r.flags = time->timeInfo.flags;
    } else {
        // Without time info, the position and stamp are asked of the driver.
        driver_->getSamplePosition(&r.position, &r.stamp);
    }
    uint64_t n = tally.switches;
    // Output buffers are filled, and outputReady sent, only for the first feedSwitches switches.
    bool feed = n < options.feedSwitches;
    uint64_t position = ((uint64_t)r.position.hi << 32) | r.position.lo;
    // The n-th switch must report n whole halves: with halfFrames 256, the fourth switch (n = 3)
    // expects 768.
    if (position != n * (uint64_t)halfFrames)
        tally.positionErrors++;
    if (n > 0) {
        if (r.index == lastIndex_)
            tally.repeatedHalves++;
        uint64_t gap = r.time - lastTime_;
        tally.maxGap = std::max(tally.maxGap, gap);
        // A half's length in 1e7-per-second units, the scale SwitchesPerSecond also uses for
        // Now(). At 48000 Hz with 480 frames that is 100000, so a gap above 150000 counts as late.
        double halfTime = (double)halfFrames * (options.dsd ? 8.0 : 1.0) / rate * 1e7;
        if ((double)gap > 1.5 * halfTime)
            tally.late++;
    }
    if (n == 0)
        tally.first = r.time;
    tally.last = r.time;
    lastIndex_ = r.index;
    lastTime_ = r.time;
    tally.switches++;
    int input = 0;
    inputHalves_.clear();
    for (const ASIOBufferInfo& b : buffers) {
        // A half index outside 0 and 1 skips buffer handling; the switch is still counted.
        if (index < 0 || index > 1)
            break;
        const uint8_t* half = (const uint8_t*)b.buffers[index];
        size_t bytes = (size_t)halfFrames * bytesPerSample;
        if (b.isInput) {
            if (options.keepRecords)
                recorded[input].insert(recorded[input].end(), half, half + bytes);
            else
                inputHalves_.push_back(half);
            ++input;
        } else if (feed && options.source) {
            uint8_t* out = (uint8_t*)b.buffers[index];
            // source receives the absolute frame number, which continues across switches through
            // framesDone_.
            for (ASIOLong f = 0; f < halfFrames; ++f)
                options.source(framesDone_ + (uint64_t)f, b.channelNum, out + f * bytesPerSample);
        }
    }
    framesDone_ += (uint64_t)halfFrames;
    if (feed && options.outputReady)
        driver_->outputReady();
    // The halves stay the host's until the next switch: checked once the
    // output is reported, as a host does its heavier work.
    if (!options.keepRecords && options.checkInputs != nullptr && !inputHalves_.empty())
        options.checkInputs->Feed(inputHalves_.data(), (uint64_t)halfFrames);
    if (options.keepRecords)
        switches.push_back(r);
    if (options.inSwitch)
        options.inSwitch(index);
    count_ = tally.switches;
    // Exact equality signals done_ once, when the count reaches the target.
    if (count_ == target_)
        SetEvent(done_);
}

ASIOLong AsioHost::OnMessage(ASIOLong selector, ASIOLong value) {
    {
        std::lock_guard<std::mutex> g(MessageLock());
        // Every selector is logged before it is answered, unknown ones included.
        messages.push_back(selector);
    }
    switch (selector) {
    // Confirms only the six selectors handled below.
    case kAsioSelectorSupported:
        return value == kAsioResetRequest || value == kAsioEngineVersion ||
               value == kAsioResyncRequest || value == kAsioLatenciesChanged ||
               value == kAsioSupportsTimeInfo || value == kAsioBufferSizeChange;
    case kAsioEngineVersion:
        return 2;
    case kAsioResetRequest:
        resetRequests++;
        return 1;
    case kAsioBufferSizeChange:
    case kAsioResyncRequest:
    case kAsioLatenciesChanged:
        return 1;
    case kAsioSupportsTimeInfo:
        // Time info is offered only when the options ask for it.
        return options.timeInfo ? 1 : 0;
    default:
        return 0;
    }
}

// Only switches recorded with keepRecords are checked. Each must give half 0 or 1 at the expected
// position, alternate halves, and keep stamps and host times non-decreasing.
bool AsioHost::CheckSwitches(std::string* detail) const {
    auto pos = [](const ASIOSamples& s) { return ((uint64_t)s.hi << 32) | s.lo; };
    auto stamp = [](const ASIOTimeStamp& s) { return ((uint64_t)s.hi << 32) | s.lo; };
    for (size_t i = 0; i < switches.size(); ++i) {
        const SwitchRecord& r = switches[i];
        if (r.index != 0 && r.index != 1) {
            *detail = "switch " + std::to_string(i) + ": half " + std::to_string(r.index);
            return false;
        }
        uint64_t want = i == 0 ? 0 : (uint64_t)(i - 0) * (uint64_t)halfFrames;
        // The first switch after start and the second both report a position
        // of whole halves since start: 0, then one half per later switch.
        if (pos(r.position) != want) {
            *detail = "switch " + std::to_string(i) + ": position " +
                      std::to_string(pos(r.position)) + ", expected " + std::to_string(want);
            return false;
        }
        if (i == 0)
            continue;
        const SwitchRecord& p = switches[i - 1];
        if (r.index == p.index) {
            *detail = "switch " + std::to_string(i) + ": half " + std::to_string(r.index) +
                      " given twice in a row";
            return false;
        }
        if (stamp(r.stamp) < stamp(p.stamp) || r.time < p.time) {
            *detail = "switch " + std::to_string(i) + ": time went back";
            return false;
        }
    }
    return true;
}

// Counts intervals, not switches: 101 switches spread over 1 second give 100 per second.
double AsioHost::SwitchesPerSecond() const {
    if (tally.switches < 2)
        return 0;
    double seconds = (double)(tally.last - tally.first) / 1e7;
    return seconds > 0 ? (double)(tally.switches - 1) / seconds : 0;
}

} // namespace asiohost
