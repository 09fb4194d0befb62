// The ASIO driver object: construction and destruction, init and the
// configuration load, the descriptive, capability and rate calls, the
// control panel and the future selectors. See asiodriver.h.
#include "asio/asiodriver.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// One handle for the whole process, shared by every driver object. init creates it only while it
// is still null, as a manual-reset event that starts unsignalled. The destructor closes it and
// sets it back to null, so the next init makes a new one.
HANDLE stopEvent = nullptr;

// {1BD6AE97-0FA4-4961-B3CE-C7726572715A}: the user-mode programs' provider.
static const GUID kTraceProvider = {
    0x1BD6AE97L, 0x0FA4, 0x4961, {0xB3, 0xCE, 0xC7, 0x72, 0x65, 0x72, 0x71, 0x5A}};

// Texts for SetError, which getErrorMessage hands back; each ends with a newline.
static const char kInitializedBefore[] = "ASIO driver was initialized before this time.\n";
static const char kNoMemory[] = "Memories are not enough.\n";
static const char kNoDevice[] = "No supported USB audio device was found.\n";

// Formats into 256 chars (vsnprintf cuts longer text), then widens it byte by byte behind a
// 10-character prefix. The prefix plus at most 255 characters reach 265, so the n + 2 < 300 bound
// is never the limit; it keeps room for the newline and terminator.
void AsioTrace(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    WCHAR line[300];
    size_t n = 0;
    for (const char* p = "VornAsio: "; *p != 0; ++p)
        line[n++] = (WCHAR)*p;
    // Through unsigned char, so a byte above 0x7F becomes the code point of the same value instead
    // of a sign-extended WCHAR.
    for (const char* p = text; *p != 0 && n + 2 < 300; ++p)
        line[n++] = (WCHAR)(unsigned char)*p;
    line[n++] = '\n';
    line[n] = 0;
    OutputDebugStringW(line);
}

// Zeroes the fields the header leaves uninitialised. A zero ioFormat means FormatType
// kASIOPCMFormat, so the object starts in PCM mode. The result is S_OK whatever EventRegister
// returns.
CVornAsioDriver::CVornAsioDriver(LPUNKNOWN outer, HRESULT* result)
    : CUnknown(TA_ASIO_CLASS_NAME, outer) {
    memset(&ioFormat, 0, sizeof(ioFormat));
    memset(selectedInstanceId, 0, sizeof(selectedInstanceId));
    memset(errorText, 0, sizeof(errorText));
    memset(&asioTime, 0, sizeof(asioTime));
    EventRegister(&kTraceProvider, nullptr, nullptr, &traceHandle);
    if (result != nullptr)
        *result = S_OK;
}

CVornAsioDriver::~CVornAsioDriver() {
    // Calls below must not bring the count to zero again.
    refCount = 1;
    // Teardown runs backwards through the states. Running is stopped and Prepared loses its
    // buffers. Then the watcher ends, the events close and the streaming thread is waited for.
    // Only then are the pins closed and the arrays freed, so no thread still runs this object's
    // code.
    AsioTrace("destroy in state %ld", (long)state);
    if (state == Running) {
        stop();
        if (state == Running) {
            // The pins did not stop (a device gone): the thread is ended
            // anyway and the buffers are released below with the pins.
            SetEvent(stopEvent);
            StopStreamingThread();
            state = Prepared;
        }
    }
    // Also reached when the Running branch above forced the state to Prepared.
    if (state == Prepared)
        disposeBuffers();
    // Setting the quit event is the only way the watcher is asked to end, and the wait has no
    // limit, so the watcher must answer that event. Without the event the handle is only closed.
    if (watcherThread != nullptr) {
        if (watcherEvents[2] != nullptr) {
            SetEvent(watcherEvents[2]);
            WaitForSingleObject(watcherThread, INFINITE);
        }
        CloseHandle(watcherThread);
        watcherThread = nullptr;
    }
    CloseNotificationEvents(&notificationEvents);
    // NotifyRunning(false) is repeated here only for an object that left Loaded.
    if (state != Loaded)
        NotifyRunning(false);
    if (stopMutex != nullptr)
        CloseHandle(stopMutex);
    if (stopEvent != nullptr) {
        CloseHandle(stopEvent);
        stopEvent = nullptr;
    }
    if (streamingThread != nullptr) {
        // Only when it did not end within its limit: it is waited for here,
        // since it runs this object's code.
        WaitForSingleObject(streamingThread, INFINITE);
        CloseHandle(streamingThread);
        streamingThread = nullptr;
    }
    if (inputPin != nullptr)
        inputPin->Close();
    if (outputPin != nullptr)
        outputPin->Close();
    if (bufferEvent != nullptr)
        CloseHandle(bufferEvent);
    delete[] inputActive;
    delete[] outputActive;
    EventUnregister(traceHandle);
    // Cleared last, once the watcher and streaming threads have been waited for.
    activeDriver = nullptr;
}

// Only the driver's class id is answered here: this object is given out as IASIO and counted
// through the owner. A null out pointer gives E_POINTER, and every other id goes to CUnknown.
HRESULT STDMETHODCALLTYPE CVornAsioDriver::InnerQueryInterface(REFIID iid, void** out) {
    if (out == nullptr)
        return E_POINTER;
    // Hosts ask with the driver's class id as the interface id.
    if (IsEqualIID(iid, CLSID_VornAsioDriver)) {
        *out = static_cast<IASIO*>(this);
        AddRef();
        return S_OK;
    }
    return CUnknown::InnerQueryInterface(iid, out);
}

// Through "%s", so the text is never read as a format; longer text is cut to 127 characters plus
// the terminator.
void CVornAsioDriver::SetError(const char* text) {
    snprintf(errorText, sizeof(errorText), "%s", text);
}

// ---- init and configuration ----------------------------------------------------------------

ASIOBool CVornAsioDriver::init(void*) {
    // Runs once per object: only from Loaded, and state becomes Initialized only when every step
    // succeeds. The device is looked up before any handle is made, so a machine without a device
    // fails with nothing to undo. Each later failure closes what earlier steps opened and leaves
    // the state Loaded.
    AsioTrace("init");
    if (state != Loaded) {
        SetError(kInitializedBefore);
        return ASIOFalse;
    }
    // Clears a rate left over, so getSampleRate reports sampleRate.
    pendingRate = 0;
    LoadConfiguration();
    NotifyRunning(false);
    // Without hardware the published interface has init fail, so that hosts
    // do not offer a driver with no channels.
    if (devInfo.getCurrentSelected() == nullptr) {
        SetError(kNoDevice);
        return ASIOFalse;
    }
    if (stopEvent == nullptr)
        stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stopEvent == nullptr) {
        SetError(kNoMemory);
        return ASIOFalse;
    }
    stopMutex = CreateMutexW(nullptr, FALSE, nullptr);
    if (stopMutex == nullptr) {
        SetError(kNoMemory);
        return ASIOFalse;
    }
    if (!CreateNotificationEvents(&notificationEvents)) {
        SetError(kNoMemory);
        CloseHandle(stopMutex);
        stopMutex = nullptr;
        return ASIOFalse;
    }
    watcherEvents[0] = notificationEvents.aliveEvent;
    watcherEvents[1] = notificationEvents.changedEvent;
    watcherEvents[2] = notificationEvents.quitEvent;
    if (watcherEvents[0] == nullptr || watcherEvents[1] == nullptr || watcherEvents[2] == nullptr) {
        CloseNotificationEvents(&notificationEvents);
        CloseHandle(stopMutex);
        stopMutex = nullptr;
        return ASIOFalse;
    }
    // Started last, when all three events it waits on exist; the thread receives this object.
    watcherThread = CreateThread(nullptr, 0, SettingsWatcherProc, this, 0, nullptr);
    if (watcherThread == nullptr) {
        CloseNotificationEvents(&notificationEvents);
        memset(watcherEvents, 0, sizeof(watcherEvents));
        CloseHandle(stopMutex);
        stopMutex = nullptr;
        return ASIOFalse;
    }
    state = Initialized;
    return ASIOTrue;
}

// Reads up to size bytes (at most 8) into a zeroed buffer and copies the smaller of size and
// sizeof(T). On x86 a 1-byte flag becomes the low byte and the rest stays zero: a stored 1 gives
// rateLocked 1. A non-zero ReadSetting result counts as failure.
template <class T> static void ReadInto(int id, T* field, ULONG size) {
    // A failed read leaves the field as it was; one-byte flags fill the low byte.
    BYTE buffer[8] = {};
    if (ReadSetting(id, buffer, size) != 0)
        return;
    T value = 0;
    memcpy(&value, buffer, size < sizeof(T) ? size : sizeof(T));
    *field = value;
}

// Each value keeps its earlier one when its setting is absent, so the header defaults (2048
// frames, rate 0) hold until something is stored.
static void ReadNumbers(CVornAsioDriver* d) {
    ReadInto(TA_SETTING_LOCK, &d->rateLocked, 1);
    ReadInto(TA_SETTING_NOTIFY, &d->notifyFlag, 1);
    ReadInto(TA_SETTING_BUFFER_SIZE, &d->bufferSizeSetting, 4);
    ReadInto(TA_SETTING_SAMPLING_RATE, &d->sampleRate, 4);
}

// With both directions present the result is the intersection of their ranges: render 44100–384000
// and capture 48000–192000 give 48000–192000. With one direction it is that direction's range. A
// record with no channels either way leaves minRate and maxRate as they were.
void CVornAsioDriver::ApplyDeviceRecord(const DeviceRecord* record) {
    if (record == nullptr) {
        numInputs = numOutputs = 0;
        minRate = maxRate = 0;
        return;
    }
    numInputs = (USHORT)record->captureRange.channels;
    numOutputs = (USHORT)record->renderRange.channels;
    if (numInputs == 0 && numOutputs != 0) {
        minRate = record->renderRange.minRate;
        maxRate = record->renderRange.maxRate;
    } else if (numInputs != 0 && numOutputs == 0) {
        minRate = record->captureRange.minRate;
        maxRate = record->captureRange.maxRate;
    } else if (numInputs != 0 && numOutputs != 0) {
        maxRate = record->renderRange.maxRate < record->captureRange.maxRate
                      ? record->renderRange.maxRate
                      : record->captureRange.maxRate;
        minRate = record->renderRange.minRate > record->captureRange.minRate
                      ? record->renderRange.minRate
                      : record->captureRange.minRate;
    }
}

// Picks the device in three cases. If the stored instance id still matches a device, that one is
// used. If there are no devices, fixed defaults apply and the id is cleared. If devices exist but
// none matches, the first is taken and its id stored, so the next load finds it.
void CVornAsioDriver::LoadConfiguration() {
    WCHAR selected[128];
    memset(selected, 0, sizeof(selected));
    // On a failed read selectedInstanceId keeps what it held; the copy is 128 WCHARs, exactly its
    // size.
    if (ReadSetting(TA_SETTING_SELECTED, selected, sizeof(selected)) == 0)
        memcpy(selectedInstanceId, selected, sizeof(selected));
    selectedInstanceId[127] = 0;
    // The list is rebuilt before the lookup, so the stored id is matched against the list as it is
    // now.
    devInfo.makeActiveDeviceList();
    devInfo.setCurrentSelectedByDeviceInstanceId(selectedInstanceId);
    if (devInfo.getCurrentSelected() != nullptr) {
        ReadNumbers(this);
        ChangeSettings();
        LONG index = -1;
        DeviceRecord* record =
            devInfo.getCurrentSelectedIndex(&index) ? devInfo.getDeviceRecord(index) : nullptr;
        if (record != nullptr)
            ApplyDeviceRecord(record);
        else
            ApplyDeviceRecord(nullptr);
    } else if (devInfo.RecordCount() == 0) {
        bufferSizeSetting = 2048;
        rateLocked = 0;
        notifyFlag = 0;
        sampleRate = 44100;
        ChangeSettings();
        ApplyDeviceRecord(nullptr);
        memset(selectedInstanceId, 0, sizeof(selectedInstanceId));
    } else {
        devInfo.setCurrentSelectedByIndex(0);
        ReadNumbers(this);
        ChangeSettings();
        DeviceRecord* record = devInfo.getDeviceRecord(0);
        if (record != nullptr) {
            memcpy(selectedInstanceId, record->hwid, sizeof(selectedInstanceId));
            selectedInstanceId[127] = 0;
            ApplyDeviceRecord(record);
            // Length in bytes, without the terminator.
            WriteSetting(TA_SETTING_SELECTED, selectedInstanceId,
                         (ULONG)(lstrlenW(selectedInstanceId) * sizeof(WCHAR)));
        } else {
            ApplyDeviceRecord(nullptr);
        }
    }
    // The sample format is 32-bit in all three cases. The final ChangeSettings recomputes
    // bufferBytes with these values; the earlier calls used whatever bytesPerSample held before.
    bytesPerSample = 4;
    bitsPerSample = 32;
    ChangeSettings();
}

// latencyMs is the buffer length in milliseconds, rounded to nearest: tenths of a millisecond
// first, then +5 and /10. Example: 512 frames at 48000 give 5120000 / 48000 = 106, then (106 + 5)
// / 10 = 11 ms. With DSD the rate is divided by 8, since bufferFrames counts bytes per channel. A
// zero rate gives 0 instead of dividing.
void CVornAsioDriver::ChangeSettings() {
    ULONG frames = (ULONG)bufferFrames;
    ULONG divisor = IsDsd() ? sampleRate / 8 : sampleRate;
    latencyMs = divisor == 0 ? 0 : (frames * 10000u / divisor + 5u) / 10u;
    bufferBytes = (LONG)(frames * bytesPerSample);
}

// A failed write is only traced; callers go on.
void CVornAsioDriver::NotifyRunning(bool running) {
    int rc = NotifyAsioRunning(running);
    if (rc != 0)
        AsioTrace("streaming = %d not written (%d)", running ? 1 : 0, rc);
}

// DSD accepts just the two DSD rates and ignores the device range. PCM needs both the device range
// and the fixed list: 44100 with minRate 48000 fails, and with no device (range 0–0) every rate
// fails.
bool CVornAsioDriver::IsSampleRateSupported(double rate) const {
    if (IsDsd())
        return rate == 2822400.0 || rate == 5644800.0;
    static const double rates[] = {32000,  44100,  48000,  88200, 96000,
                                   176400, 192000, 352800, 384000};
    if (rate < (double)minRate || rate > (double)maxRate)
        return false;
    for (double r : rates)
        if (r == rate)
            return true;
    return false;
}

// For DSD the rate becomes 32-bit words per second, e.g. 2822400 >> 5 = 88200, and the container
// is 32 bits. For PCM, 2 channels at 48000 with 32 bits give nBlockAlign 8 and nAvgBytesPerSec
// 384000. cbSize 22 is the extensible part's size. The channel mask is set only for 1 or 2
// channels, and the subformat is PCM in both modes.
void CVornAsioDriver::MakeWaveFormat(WAVEFORMATEXTENSIBLE* f, ULONG channels, ULONG rate,
                                     ULONG containerBits, ULONG validBits) const {
    if (IsDsd()) {
        // DSD travels in 32-bit words, 32 DSD bits of a channel per word.
        rate >>= 5;
        containerBits = 32;
    }
    memset(f, 0, sizeof(*f));
    f->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f->Format.nChannels = (WORD)channels;
    f->Format.nSamplesPerSec = rate;
    f->Format.wBitsPerSample = (WORD)containerBits;
    f->Format.nBlockAlign = (WORD)(channels * (containerBits / 8));
    f->Format.nAvgBytesPerSec = rate * f->Format.nBlockAlign;
    f->Format.cbSize = 22;
    f->Samples.wValidBitsPerSample = (WORD)(validBits != 0 ? validBits : containerBits);
    f->dwChannelMask = channels == 1   ? SPEAKER_FRONT_CENTER
                       : channels == 2 ? (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT)
                                       : 0;
    f->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
}

// ---- descriptive and capability calls ----------------------------------------------------

void CVornAsioDriver::getDriverName(char* name) {
    if (name != nullptr)
        memcpy(name, "Talvo ASIO Device", 18);
}

ASIOLong CVornAsioDriver::getDriverVersion() {
    return 1;
}

// Copies the text with its terminator, at most 128 bytes. With no error set it writes an empty
// string, since the constructor zeroed errorText.
void CVornAsioDriver::getErrorMessage(char* string) {
    if (string != nullptr)
        memcpy(string, errorText, strlen(errorText) + 1);
}

// The counts come from ApplyDeviceRecord during init's configuration load.
ASIOError CVornAsioDriver::getChannels(ASIOLong* numInputChannels, ASIOLong* numOutputChannels) {
    if (state == Loaded)
        return ASE_NotPresent;
    if (numInputChannels != nullptr)
        *numInputChannels = numInputs;
    if (numOutputChannels != nullptr)
        *numOutputChannels = numOutputs;
    return ASE_OK;
}

// Sample frames, as the interface defines latencies: the host's buffer plus
// what the stack adds, as measured on the simulated device (a capture
// transfer of about 1 ms before the input half is complete; the kernel
// driver's cyclic buffer and the transfers in flight after an output half is
// handed over, about 15 ms for PCM and 20 ms for DSD, whose cyclic buffer
// leads by more words). Before createBuffers the preferred size stands
// for the buffer.
ASIOError CVornAsioDriver::getLatencies(ASIOLong* inputLatency, ASIOLong* outputLatency) {
    // Worked example, PCM at 48000 with a setting of 256 before createBuffers: offered 256, perMs
    // 48, input 256 + 48 = 304. pcmLead is 6 * 96 + 96 + 2 * 48 = 768, so output is 256 + 768 =
    // 1024. For DSD, setting * 4 bytes per channel times 8 gives setting * 32, the same count
    // getBufferSize reports.
    if (state == Loaded)
        return ASE_NotPresent;
    ULONG offered =
        bufferSizeSetting < SmallestPcmBuffer() ? SmallestPcmBuffer() : bufferSizeSetting;
    ULONG frames =
        bufferFrames != 0 ? (ULONG)bufferFrames : (IsDsd() ? bufferSizeSetting * 4 : offered);
    // DSD: bufferFrames counts bytes per channel, the host counts DSD samples.
    ULONG hostFrames = IsDsd() ? frames * 8 : frames;
    ULONG perMs = sampleRate / 1000;
    if (inputLatency != nullptr)
        *inputLatency = (ASIOLong)(hostFrames + perMs);
    // PCM: the kernel driver's lead ahead of each half (96 frames per 8 kHz of
    // rate, plus 96) and up to 2 ms of transfer granularity.
    ULONG pcmLead = (sampleRate / 8000) * 96 + 96 + 2 * perMs;
    if (outputLatency != nullptr)
        *outputLatency = (ASIOLong)(hostFrames + (IsDsd() ? 20 * perMs : pcmLead));
    return ASE_OK;
}

ASIOError CVornAsioDriver::getBufferSize(ASIOLong* minSize, ASIOLong* maxSize,
                                         ASIOLong* preferredSize, ASIOLong* granularity) {
    if (state == Loaded)
        return ASE_NotPresent;
    // One fixed size is reported as minimum, maximum and preferred, with granularity 0. PCM is
    // raised to SmallestPcmBuffer: a setting of 32 at 96000 gives (96 + 31) / 32 * 32 = 96. DSD is
    // the setting times 32 DSD samples, with no floor.
    ASIOLong size = (ASIOLong)(IsDsd() ? bufferSizeSetting * 32 : bufferSizeSetting);
    if (!IsDsd() && size < (ASIOLong)SmallestPcmBuffer())
        size = (ASIOLong)SmallestPcmBuffer();
    if (minSize != nullptr)
        *minSize = size;
    if (maxSize != nullptr)
        *maxSize = size;
    if (preferredSize != nullptr)
        *preferredSize = size;
    if (granularity != nullptr)
        *granularity = 0;
    return ASE_OK;
}

// A locked rate allows only the current one; nothing is changed here.
ASIOError CVornAsioDriver::canSampleRate(ASIOSampleRate rate) {
    if (state == Loaded)
        return ASE_NotPresent;
    if (rateLocked != 0)
        return rate == (double)sampleRate ? ASE_OK : ASE_NoClock;
    return IsSampleRateSupported(rate) ? ASE_OK : ASE_NoClock;
}

// A pending rate that differs from sampleRate is reported ahead of it. setSampleRate sets one only
// when changing a running stream, and once that change succeeds sampleRate equals it.
ASIOError CVornAsioDriver::getSampleRate(ASIOSampleRate* rate) {
    if (state == Loaded)
        return ASE_NotPresent;
    if (rate == nullptr)
        return ASE_InvalidParameter;
    *rate = pendingRate > 0 && pendingRate != (double)sampleRate ? pendingRate : (double)sampleRate;
    return ASE_OK;
}

// Refused while Running. Each open pin gets the new rate at bitsPerSample, stored and then used. A
// missing pin is skipped, so with no pins the result is true. The input pin comes first, so a
// failure on the output pin returns false after the input pin already holds the new format.
bool CVornAsioDriver::changeSamplingRate(double rate) {
    if (state == Running)
        return false;
    WAVEFORMATEXTENSIBLE format;
    struct {
        CKsAudPin* pin;
        ULONG channels;
    } pins[2] = {{inputPin, numInputs}, {outputPin, numOutputs}};
    for (auto& p : pins) {
        if (p.pin == nullptr)
            continue;
        MakeWaveFormat(&format, p.channels, (ULONG)rate, bitsPerSample, bitsPerSample);
        if (FAILED(p.pin->StoreFormat(&format.Format)))
            return false;
        p.pin->UseFormat(&format.Format);
    }
    return true;
}

// Checks run in order. Zero gives ASE_InvalidMode, and a locked rate allows only the current one.
// An unsupported rate gives ASE_NoClock, and the current rate returns at once without writing the
// setting.
ASIOError CVornAsioDriver::setSampleRate(ASIOSampleRate rate) {
    if (state == Loaded)
        return ASE_NotPresent;
    if (rate == 0)
        return ASE_InvalidMode;
    if (rateLocked != 0)
        return rate == (double)sampleRate ? ASE_OK : ASE_NoClock;
    if (!IsSampleRateSupported(rate))
        return ASE_NoClock;
    if (rate == (double)sampleRate)
        return ASE_OK;
    ULONG stored = (ULONG)rate;
    // While running, the new rate is stored and made pending, the stream is stopped, the pins are
    // reformatted and the stream is started again. If the pins refuse, the host is asked to reset.
    // Either way the host gets ASE_OK.
    if (state == Running) {
        WriteSetting(TA_SETTING_SAMPLING_RATE, &stored, sizeof(stored));
        pendingRate = rate;
        stop();
        if (changeSamplingRate(rate)) {
            sampleRate = stored;
            start();
        } else {
            RequestReset();
        }
        return ASE_OK;
    }
    // With buffers but no stream, a reset is marked pending; the rest of the path is shared with
    // the Initialized case.
    if (state == Prepared)
        resetPending = 1;
    WriteSetting(TA_SETTING_SAMPLING_RATE, &stored, sizeof(stored));
    sampleRate = stored;
    ChangeSettings();
    return ASE_OK;
}

// Exactly one internal clock, tied to no channel or group. One entry is written whatever count the
// host passed in *numSources.
ASIOError CVornAsioDriver::getClockSources(ASIOClockSource* clocks, ASIOLong* numSources) {
    if (state == Loaded)
        return ASE_NotPresent;
    if (clocks == nullptr || numSources == nullptr)
        return ASE_InvalidParameter;
    memset(clocks, 0, sizeof(*clocks));
    clocks->index = 0;
    clocks->associatedChannel = -1;
    clocks->associatedGroup = -1;
    clocks->isCurrentSource = ASIOTrue;
    memcpy(clocks->name, "Internal", 9);
    *numSources = 1;
    return ASE_OK;
}

// Only source 0 exists; choosing it sets kClockSourceChanged in asioTime, and nothing here clears
// it.
ASIOError CVornAsioDriver::setClockSource(ASIOLong reference) {
    if (state == Loaded)
        return ASE_NotPresent;
    if (reference != 0)
        return ASE_NotPresent;
    asioTime.timeInfo.flags |= kClockSourceChanged;
    return ASE_OK;
}

// The channel must lie below numInputs or numOutputs for its direction. Before buffers exist every
// channel is inactive; afterwards the active arrays decide.
ASIOError CVornAsioDriver::getChannelInfo(ASIOChannelInfo* info) {
    if (state == Loaded)
        return ASE_NotPresent;
    if (info == nullptr || info->channel < 0 ||
        (info->isInput ? info->channel >= numInputs : info->channel >= numOutputs))
        return ASE_InvalidParameter;
    info->type = sampleType;
    info->channelGroup = 0;
    if (state == Initialized) {
        info->isActive = 0;
    } else {
        ULONG count = info->isInput ? activeInputs : activeOutputs;
        ULONG* flags = info->isInput ? inputActive : outputActive;
        info->isActive = count > 0 && flags != nullptr && flags[info->channel] != 0 ? 1 : 0;
    }
    char device[32];
    memset(device, 0, sizeof(device));
    // The friendly name is narrowed to 31 chars only if every character of it, up to MAX_PATH,
    // fits a byte; otherwise the device part stays empty.
    if (CKsAudFilter2* filter = devInfo.getCurrentSelected()) {
        bool narrow = true;
        size_t i = 0;
        for (; i < 31 && filter->friendlyName[i] != 0; ++i) {
            if (filter->friendlyName[i] > 0xFF)
                narrow = false;
            device[i] = (char)filter->friendlyName[i];
        }
        for (size_t j = i; j < MAX_PATH && filter->friendlyName[j] != 0; ++j)
            if (filter->friendlyName[j] > 0xFF)
                narrow = false;
        if (!narrow)
            memset(device, 0, sizeof(device));
        // Leading digits, '-' and spaces are dropped: "2- USB DAC" becomes "USB DAC". A name made
        // only of them is kept whole, since skip then stops on the terminator.
        size_t skip = 0;
        while (skip < 31 && device[skip] != 0 &&
               ((device[skip] >= '0' && device[skip] <= '9') || device[skip] == '-' ||
                device[skip] == ' '))
            ++skip;
        if (skip < 31 && device[skip] != 0)
            memmove(device, device + skip, sizeof(device) - skip);
    }
    const char* direction = info->isInput ? "In" : "Out";
    char name[64];
    memset(name, 0, sizeof(name));
    // The 7 is " Out 01", the longer suffix, so a device name of up to 24 chars fits whole, e.g.
    // "USB DAC In 01". A longer one keeps its first 21 chars followed by the tail, e.g. "... In
    // 03".
    if (strlen(device) + 7 < 32) {
        char whole[64] = {};
        snprintf(whole, sizeof(whole), "%.31s %s %02d", device, direction, (int)info->channel + 1);
        memcpy(name, whole, 31);
    } else {
        // Written at character 21 within 11 bytes: at most 10 characters.
        char tail[32] = {};
        snprintf(tail, sizeof(tail), "... %s %02d", direction, (int)info->channel + 1);
        memcpy(name, device, 21);
        memcpy(name + 21, tail, 10);
        name[31] = 0;
    }
    name[31] = 0;
    memcpy(info->name, name, 32);
    return ASE_OK;
}

// ---- control panel and future ----------------------------------------------------------------

ASIOError CVornAsioDriver::controlPanel() {
    // Reads the same setup value as the applet and starts that program without waiting for it.
    // Every failure is only traced, and ASE_OK is returned. At most 256 bytes are read, so
    // path[128] is always free for the terminator. A value shorter than one character is refused.
    AsioTrace("controlPanel");
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, TA_SETUP_KEY, 0, KEY_READ | KEY_WOW64_64KEY, &key) !=
        ERROR_SUCCESS) {
        AsioTrace("no setup key");
        return ASE_OK;
    }
    WCHAR path[129];
    memset(path, 0, sizeof(path));
    DWORD type = 0, size = 256;
    LSTATUS rc = RegQueryValueExW(key, TA_SETUP_CONTROL_PANEL, nullptr, &type, (BYTE*)path, &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ || size < sizeof(WCHAR)) {
        AsioTrace("no control panel path");
        return ASE_OK;
    }
    path[128] = 0;
    STARTUPINFOW startup;
    memset(&startup, 0, sizeof(startup));
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process;
    memset(&process, 0, sizeof(process));
    if (CreateProcessW(path, nullptr, nullptr, nullptr, FALSE,
                       NORMAL_PRIORITY_CLASS | CREATE_NEW_CONSOLE, nullptr, nullptr, &startup,
                       &process)) {
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    } else {
        AsioTrace("control panel not started (%lu)", (unsigned long)GetLastError());
    }
    return ASE_OK;
}

// Handled selectors return ASE_SUCCESS rather than ASE_OK. The monitor and capability queries
// succeed without doing anything. Every other selector, transport, gains and meters included,
// gives ASE_InvalidParameter, and no selector checks the state.
ASIOError CVornAsioDriver::future(ASIOLong selector, void* opt) {
    switch (selector) {
    case kAsioEnableTimeCodeRead:
        timeCodeRead = 1;
        return ASE_SUCCESS;
    case kAsioDisableTimeCodeRead:
        timeCodeRead = 0;
        return ASE_SUCCESS;
    case kAsioSetInputMonitor:
    case kAsioCanInputMonitor:
    case kAsioCanTimeInfo:
    case kAsioCanTimeCode:
        return ASE_SUCCESS;
    // Only PCM and DSD are accepted. With buffers prepared, a change of type marks a reset
    // pending; while running, only the current type is accepted. The whole 512-byte record is then
    // kept. Switching to DSD leaves sampleRate as it was, but from then on only the two DSD rates
    // pass the rate checks unless the rate is locked.
    case kAsioSetIoFormat: {
        const ASIOIoFormat* format = (const ASIOIoFormat*)opt;
        if (format == nullptr)
            return ASE_InvalidParameter;
        ASIOIoFormatType type = format->FormatType;
        if (type != kASIOPCMFormat && type != kASIODSDFormat)
            return ASE_InvalidParameter;
        bool buffers = state == Prepared || state == Running;
        if (state == Prepared && ioFormat.FormatType != type)
            resetPending = 1;
        if (state == Running && ioFormat.FormatType != type) {
            // The running stream keeps its format; the host resets to switch.
            return ASE_InvalidMode;
        }
        memcpy(&ioFormat, format, sizeof(ioFormat));
        if (type == kASIOPCMFormat) {
            sampleType = ASIOSTInt32LSB;
            // A new device list would discard the open pins: with buffers the
            // list is read again by the next createBuffers.
            if (!buffers)
                LoadConfiguration();
            else
                ChangeSettings();
        } else {
            sampleType = ASIOSTDSDInt8MSB1;
            ChangeSettings();
        }
        return ASE_SUCCESS;
    }
    // Copies the whole 512-byte record the last set stored; before any set it is all zero, that is
    // PCM.
    case kAsioGetIoFormat:
        if (opt == nullptr)
            return ASE_InvalidParameter;
        memcpy(opt, &ioFormat, sizeof(ioFormat));
        return ASE_SUCCESS;
    // Answers from the type alone; neither the state nor the device is consulted.
    case kAsioCanDoIoFormat: {
        const ASIOIoFormat* format = (const ASIOIoFormat*)opt;
        if (format == nullptr)
            return ASE_InvalidParameter;
        return format->FormatType == kASIOPCMFormat || format->FormatType == kASIODSDFormat
                   ? ASE_SUCCESS
                   : ASE_InvalidParameter;
    }
    default:
        return ASE_InvalidParameter;
    }
}
