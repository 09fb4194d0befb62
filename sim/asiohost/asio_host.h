// An ASIO host of our own, written from the published interface's semantics:
// it registers and loads the driver through COM as hosts do, walks the
// lifecycle (init, channels, buffer size, channel info, rate, createBuffers,
// start, buffer switches, stop, disposeBuffers, release), answers the
// driver's messages, plays per-channel sample streams on the outputs and
// records the inputs, and keeps what it saw of every buffer switch.
#pragma once

#include "asio/asio_iface.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace asiohost {

class RecordingCheck;

struct SwitchRecord {
    ASIOLong index = 0;
    bool timeInfo = false;
    uint64_t time = 0; // simulated time when the switch began, 100 ns
    ASIOSamples position = {};
    ASIOTimeStamp stamp = {};
    uint32_t flags = 0; // timeInfo.flags of a time-info switch
    bool outputReadyLate = false;
};

struct HostOptions {
    ASIOLong bufferSize = 0;       // 0: the driver's preferred size
    double rate = 0;               // 0: the driver's current rate
    bool dsd = false;              // kAsioSetIoFormat with the DSD format first
    bool timeInfo = true;          // answers kAsioSupportsTimeInfo with 1
    bool outputReady = true;       // reports every filled output half
    int inputs = -1, outputs = -1; // channels to activate from 0 on (-1: all)
    // Output: the bytes of sample `frame` of `channel` (bytesPerSample of them).
    std::function<void(uint64_t frame, int channel, uint8_t* sample)> source;
    // From this switch on the host neither fills outputs nor reports them.
    uint64_t feedSwitches = UINT64_MAX;
    // Called inside each switch after the host's own work (for tests that
    // call into the driver from its thread).
    std::function<void(ASIOLong index)> inSwitch;
    // Long runs: no per-switch records and no recorded input; the checks
    // below run as the switches come.
    bool keepRecords = true;
    // Without records: every input half goes here as the host reads it.
    RecordingCheck* checkInputs = nullptr;
};

// What the host checks at every switch, kept for runs of any length.
struct SwitchTally {
    uint64_t switches = 0;
    uint64_t positionErrors = 0;  // position not whole halves since start
    uint64_t repeatedHalves = 0;  // the same half twice in a row
    uint64_t late = 0;            // more than one and a half halves after the one before
    uint64_t maxGap = 0;          // the longest time between two switches, 100 ns
    uint64_t first = 0, last = 0; // simulated time of the first and the last switch
};

class AsioHost {
public:
    AsioHost();
    ~AsioHost();
    AsioHost(const AsioHost&) = delete;
    AsioHost& operator=(const AsioHost&) = delete;

    // DllRegisterServer of the module at `dllPath`, as an installer does.
    static bool Register(const std::string& dllPath, std::string* error);
    static bool Unregister(const std::string& dllPath);

    // CoInitialize and CoCreateInstance with the driver's class id as
    // interface id; false with *error (the HRESULT) when it fails.
    bool Create(std::string* error);
    // The last Release and CoUninitialize.
    void Release();
    IASIO* Driver() const { return driver_; }

    // init, getChannels, getBufferSize, getChannelInfo of every channel,
    // canSampleRate/setSampleRate and createBuffers; false with *error at
    // the first refusal.
    bool Prepare(const HostOptions& options, std::string* error);
    // start, `switches` buffer switches (simulated time), stop; false when a
    // call failed or the switches did not come within their time.
    bool Run(uint64_t switches, std::string* error);
    // The same in steps: start, wait for `switches` more, stop.
    bool Start(std::string* error);
    bool WaitSwitches(uint64_t switches, std::string* error);
    ASIOError Stop();
    // Stops filling and reporting outputs from the next switch on.
    void StopFeeding() { options.feedSwitches = 0; }
    // disposeBuffers.
    ASIOError Dispose();

    // What the host got from the driver.
    ASIOLong inputChannels = 0, outputChannels = 0;
    ASIOLong minSize = 0, maxSize = 0, preferredSize = 0, granularity = 0;
    ASIOLong bufferSize = 0; // the size given to createBuffers
    ASIOLong halfFrames = 0; // samples per half
    uint32_t bytesPerSample = 4;
    ASIOSampleRate rate = 0;
    ASIOLong inputLatency = 0, outputLatency = 0;
    std::vector<ASIOChannelInfo> channelInfos;
    std::vector<ASIOBufferInfo> buffers;
    std::vector<SwitchRecord> switches;
    SwitchTally tally;
    std::vector<ASIOLong> messages; // asioMessage selectors, in order
    std::atomic<int> resetRequests{0};
    // Per active input channel, every byte the host read from its halves.
    std::vector<std::vector<uint8_t>> recorded;
    HostOptions options;

    // Checks: positions advance by one half per switch (none skipped or
    // repeated), the halves alternate, time stamps do not go back.
    bool CheckSwitches(std::string* detail) const;
    // Buffer switches per simulated second over the run (records or not).
    double SwitchesPerSecond() const;

    // The callbacks' host: one at a time, as a process has one ASIO host.
    static AsioHost* current;
    void OnSwitch(ASIOLong index, bool timeInfo, const ASIOTime* time);
    ASIOLong OnMessage(ASIOLong selector, ASIOLong value);

private:
    IASIO* driver_ = nullptr;
    bool comInitialized_ = false;
    ASIOCallbacks callbacks_ = {};
    void* done_ = nullptr; // event set when the wanted number of switches came
    std::atomic<uint64_t> target_{0};
    std::atomic<uint64_t> count_{0}; // switches so far (the streaming thread writes)
    uint64_t framesDone_ = 0;
    uint64_t lastTime_ = 0;
    std::vector<const uint8_t*> inputHalves_; // of the switch in hand
    ASIOLong lastIndex_ = -1;
};

} // namespace asiohost
