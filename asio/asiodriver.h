// CVornAsioDriver: the object an ASIO host holds, for one USB audio device at
// a time. Its states, settings and device choice, the descriptive,
// capability and rate calls (asiodriver.cpp); buffers, start and stop, the
// streaming thread and the buffer switch (streaming.cpp); the settings
// watcher thread (watcher.cpp).
#pragma once

#include "asio/asio_iface.h"
#include "asio/comserver.h"
#include "kslib/cdevinfo.h"
#include "kslib/settings.h"

#include <windows.h>
#include <evntprov.h>
#include <mmreg.h>

#include "common/asio_protocol.h"

enum AsioDriverState : LONG { Loaded = 0, Initialized = 1, Prepared = 2, Running = 3 };

// The private property requests of the ASIO road as this driver sends them.
class CVornAsioDriver : public IASIO, public CUnknown {
public:
    CVornAsioDriver(LPUNKNOWN outer, HRESULT* result);
    ~CVornAsioDriver() override;

    // IUnknown, through the owner.
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        return GetOwner()->QueryInterface(iid, out);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }
    HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID iid, void** out) override;

    // IASIO.
    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    ASIOLong getDriverVersion() override;
    void getErrorMessage(char* string) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(ASIOLong* numInputChannels, ASIOLong* numOutputChannels) override;
    ASIOError getLatencies(ASIOLong* inputLatency, ASIOLong* outputLatency) override;
    ASIOError getBufferSize(ASIOLong* minSize, ASIOLong* maxSize, ASIOLong* preferredSize,
                            ASIOLong* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, ASIOLong* numSources) override;
    ASIOError setClockSource(ASIOLong reference) override;
    ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, ASIOLong numChannels, ASIOLong bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(ASIOLong selector, void* opt) override;
    ASIOError outputReady() override;

    // Internal operations.
    void LoadConfiguration();
    void ChangeSettings();
    void NotifyRunning(bool running);
    bool IsSampleRateSupported(double rate) const;
    void MakeWaveFormat(WAVEFORMATEXTENSIBLE* format, ULONG channels, ULONG rate,
                        ULONG containerBits, ULONG validBits) const;
    bool changeSamplingRate(double rate);
    bool IsDsd() const { return ioFormat.FormatType == kASIODSDFormat; }
    // The smallest PCM buffer at the current rate: the kernel driver signals a
    // half per transfer completion, and a capture transfer spans at least one
    // 1 ms frame, so a half holds at least 1 ms (in the panel's steps of 32).
    ULONG SmallestPcmBuffer() const {
        ULONG frames = (sampleRate / 1000 + 31) / 32 * 32;
        return frames < 64 ? 64 : frames;
    }

    CKsAudPin* OpenPinForFormat(bool input, ULONG channels, ULONG rate, ULONG bits);
    int SetPinState(CKsAudPin* pin, KSSTATE state);
    bool SendDeviceMode();
    void StartStreamingThread();
    void StopStreamingThread();
    void ProcessBufferEvent();
    void SwitchWithTimeInfo();
    void ReleaseBuffers();
    void RequestReset();
    static DWORD WINAPI StreamingThreadProc(LPVOID object);
    static DWORD WINAPI SettingsWatcherProc(LPVOID object);
    void ApplyDeviceRecord(const DeviceRecord* record);
    void SetError(const char* text);

    // Fields, in the order the driver object keeps them.
    ASIOIoFormat ioFormat;
    CDevInfo devInfo;
    ULONG rateLocked = 0;
    ULONG notifyFlag = 0;
    ULONG latencyMs = 0;
    ULONG bufferSizeSetting = 2048;
    ULONG sampleRate = 0;
    WCHAR selectedInstanceId[128];
    NotificationEvents notificationEvents = {};
    USHORT numInputs = 0, numOutputs = 0;
    USHORT bitsPerSample = 32;
    USHORT bytesPerSample = 4;
    ASIOSampleType sampleType = ASIOSTInt32LSB;
    ULONG minRate = 0, maxRate = 0;
    LONG bufferFrames = 0;
    LONG bufferBytes = 0;
    ULONG activeInputs = 0, activeOutputs = 0;
    ULONG* inputActive = nullptr;
    ULONG* outputActive = nullptr;
    LONG bufferIndex = 0;
    volatile LONG state = Loaded;
    ULONG resetPending = 0;
    ASIOCallbacks* callbacks = nullptr;
    char errorText[128];
    ULONG firstSwitch = 0, timeInfoMode = 0, timeCodeRead = 0;
    double samplePosition = 0;
    ASIOTimeStamp systemTime = {};
    ASIOTime asioTime;
    volatile LONG streamingRun = 0;
    HANDLE streamingThread = nullptr;
    HANDLE waitHandles[2] = {};
    HANDLE bufferEvent = nullptr;
    HANDLE stopMutex = nullptr;
    HANDLE watcherEvents[3] = {}; // alive, changed, quit
    HANDLE watcherThread = nullptr;
    volatile LONG switchGate = 0;
    double pendingRate = 0;
    CKsAudPin* inputPin = nullptr;
    CKsAudPin* outputPin = nullptr;
    LONG lastBufferIndex = -1;
    volatile AsioSharedHeader* outputHeader = nullptr;
    volatile AsioSharedHeader* inputHeader = nullptr;
    REGHANDLE traceHandle = 0;
};

// Process-wide, created by init and closed by the destructor.
extern HANDLE stopEvent;

// Diagnostic lines to the debugger (OutputDebugStringW), printf style.
void AsioTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
