// The streaming half of the ASIO driver object: buffers attached to the
// kernel driver's pins, start and stop, the streaming thread and the buffer
// switch, sample position and output ready. See asiodriver.h.
#include "asio/asiodriver.h"

#include <avrt.h>
#include <mmsystem.h>

#include <cstring>
#include <new>

// The private property set of the kernel driver
// ({DF63878C-CBB4-47E1-94E6-9BF55F7BD0F7}), a constant of this file: the
// Windows build instantiates no GUID of a shared header.
static const GUID kPrivateSet = {
    0xDF63878CL, 0xCBB4, 0x47E1, {0x94, 0xE6, 0x9B, 0xF5, 0x5F, 0x7B, 0xD0, 0xF7}};

// Splits a nanosecond count into two 32-bit halves. For example, 5e9 ns gives hi 1 and lo 5e9 -
// 4294967296 = 705032704.
static void TimeStampFrom(double nanoseconds, ASIOTimeStamp* stamp) {
    const double two32 = 4294967296.0;
    uint32_t hi = (uint32_t)(nanoseconds / two32);
    stamp->hi = hi;
    stamp->lo = (uint32_t)(nanoseconds - (double)hi * two32);
}

void CVornAsioDriver::RequestReset() {
    // The pointer is read once, so the check and the call use the same value.
    ASIOCallbacks* host = callbacks;
    if (host != nullptr && host->asioMessage != nullptr)
        host->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
}

// Opens the pin with both size arguments equal to bits. If that fails for 24 or 32 bits outside
// DSD, it retries once with 24 and 32 swapped and the last argument at 24. For example, 24 becomes
// 32 and 24, and 32 becomes 24 and 24.
CKsAudPin* CVornAsioDriver::OpenPinForFormat(bool input, ULONG channels, ULONG rate, ULONG bits) {
    CKsAudFilter2* filter = devInfo.getCurrentSelected();
    if (filter == nullptr)
        return nullptr;
    WAVEFORMATEXTENSIBLE format;
    MakeWaveFormat(&format, channels, rate, bits, bits);
    CKsAudPin* pin = input ? filter->OpenCapturePinForFormat(&format.Format)
                           : filter->OpenRenderPinForFormat(&format.Format);
    if (pin == nullptr && (bits == 24 || bits == 32) && !IsDsd()) {
        MakeWaveFormat(&format, channels, rate, bits == 24 ? 32 : 24, 24);
        pin = input ? filter->OpenCapturePinForFormat(&format.Format)
                    : filter->OpenRenderPinForFormat(&format.Format);
    }
    return pin;
}

// Makes up to 10 attempts; a refused ChangeState is only logged. Success is judged by QueryState
// reporting the wanted state, and -1 means no attempt reached it.
int CVornAsioDriver::SetPinState(CKsAudPin* pin, KSSTATE wanted) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        HRESULT hr = pin->ChangeState(wanted);
        if (FAILED(hr))
            AsioTrace("pin %lu: state %d refused (0x%08lx)", (unsigned long)pin->pinId, (int)wanted,
                      (unsigned long)hr);
        KSSTATE now = KSSTATE_STOP;
        if (SUCCEEDED(pin->QueryState(&now)) && now == wanted)
            return 0;
    }
    return -1;
}

bool CVornAsioDriver::SendDeviceMode() {
    CKsAudFilter2* filter = devInfo.getCurrentSelected();
    if (filter == nullptr)
        return false;
    // The filter is told 1 for DSD and 0 for PCM through the private property set.
    USHORT mode = IsDsd() ? 1 : 0;
    return SUCCEEDED(CKsIrpTarget::PropertySet(
        filter->Handle(), kPrivateSet, KSPROPERTY_USBAUDIO_DEVICE_MODE, &mode, sizeof(mode)));
}

// Attaches the buffers of one direction to its pin and reads their halves
// into the host's entries; the header pointer of the direction's block.
static bool AttachDirection(CKsAudPin* pin, ASIOBufferInfo* infos, ASIOLong count, bool input,
                            ULONG active, LONG frames, ASIOSampleType type,
                            volatile AsioSharedHeader** header) {
    // The request has one entry per active channel, with a minimum size. totalFrames covers both
    // halves, so a 512-frame buffer asks for 1024 frames.
    ULONG requestBytes = ASIO_BUFFER_REQUEST_BYTES(active);
    if (requestBytes < ASIO_BUFFER_REQUEST_MIN_BYTES)
        requestBytes = ASIO_BUFFER_REQUEST_MIN_BYTES;
    BYTE* request = new (std::nothrow) BYTE[requestBytes];
    BYTE* records = new (std::nothrow) BYTE[active * ASIO_CHANNEL_RECORD_BYTES];
    bool ok = request != nullptr && records != nullptr;
    if (ok) {
        memset(request, 0, requestBytes);
        AsioBufferRequest* r = (AsioBufferRequest*)request;
        r->count = active;
        r->totalFrames = 2u * (ULONG)frames;
        ULONG n = 0;
        // Entries follow the host's order of the channels of this direction; createBuffers counted
        // active from the same array, so n ends equal to active.
        for (ASIOLong i = 0; i < count; ++i) {
            if ((infos[i].isInput != 0) != input)
                continue;
            r->channels[n].sampleType = (ULONG)type;
            r->channels[n].channelSlot = (ULONG)infos[i].channelNum;
            ++n;
        }
        ok = SUCCEEDED(CKsIrpTarget::PropertySet(pin->Handle(), kPrivateSet,
                                                 KSPROPERTY_USBAUDIO_ASIO_BUFFERS, nullptr, 0,
                                                 request, requestBytes));
        if (!ok)
            AsioTrace("buffers refused on pin %lu", (unsigned long)pin->pinId);
    }
    if (ok) {
        ULONG bytes = active * ASIO_CHANNEL_RECORD_BYTES, got = 0;
        // The kernel must return exactly one record per active channel; a short read fails the
        // direction.
        ok = SUCCEEDED(CKsIrpTarget::PropertyGet(pin->Handle(), kPrivateSet,
                                                 KSPROPERTY_USBAUDIO_ASIO_BUFFERS, records, bytes,
                                                 nullptr, 0, &got)) &&
             got == bytes;
    }
    if (ok) {
        ULONG n = 0;
        for (ASIOLong i = 0; i < count && ok; ++i) {
            if ((infos[i].isInput != 0) != input)
                continue;
            // Only the two addresses are read, unaligned, from each record; a
            // 32-bit host cannot use one its pointers do not hold.
            ULONG64 half0 = 0, half1 = 0;
            memcpy(&half0, records + n * ASIO_CHANNEL_RECORD_BYTES + ASIO_CHANNEL_RECORD_HALF0, 8);
            memcpy(&half1, records + n * ASIO_CHANNEL_RECORD_BYTES + ASIO_CHANNEL_RECORD_HALF1, 8);
            // A zero address, or one that a pointer of this build cannot hold, fails the
            // direction; the loop then ends with the entry already written.
            if (half0 == 0 || half1 == 0 || (ULONG64)(ULONG_PTR)half0 != half0 ||
                (ULONG64)(ULONG_PTR)half1 != half1)
                ok = false;
            infos[i].buffers[0] = (void*)(ULONG_PTR)half0;
            infos[i].buffers[1] = (void*)(ULONG_PTR)half1;
            // The shared header sits ASIO_SHARED_HEADER_BYTES before half 0 of the first channel
            // of this direction; only that channel's address is used for it.
            if (n == 0)
                *header = (volatile AsioSharedHeader*)(ULONG_PTR)(half0 - ASIO_SHARED_HEADER_BYTES);
            ++n;
        }
    }
    // Both arrays are freed on every path; delete[] of a null pointer does nothing.
    delete[] request;
    delete[] records;
    return ok;
}

ASIOError CVornAsioDriver::createBuffers(ASIOBufferInfo* bufferInfos, ASIOLong numChannels,
                                         ASIOLong bufferSize, ASIOCallbacks* hostCallbacks) {
    AsioTrace("createBuffers %ld channels, %ld", (long)numChannels, (long)bufferSize);
    // The states gate the call: Loaded means no device, and Prepared or Running means buffers
    // already exist.
    if (state == Loaded)
        return ASE_NotPresent;
    // A second call without disposeBuffers would lose the pins and the event
    // the streaming side uses: refused.
    if (state == Prepared || state == Running)
        return ASE_InvalidMode;
    if (bufferInfos == nullptr || hostCallbacks == nullptr || numChannels <= 0 ||
        numChannels > (ASIOLong)numInputs + (ASIOLong)numOutputs)
        return ASE_InvalidParameter;
    if (resetPending != 0)
        return ASE_InvalidParameter;
    // The configuration is reloaded, so the channel limit is checked again against the possibly
    // changed counts.
    LoadConfiguration();
    if (numChannels > (ASIOLong)numInputs + (ASIOLong)numOutputs)
        return ASE_InvalidParameter; // the device list changed under the host
    // A DSD size must be a multiple of 32 and is divided by 8, so 2048 becomes 256, the smallest
    // DSD size allowed below.
    if (IsDsd()) {
        if (bufferSize % 32 != 0)
            return ASE_InvalidParameter;
        bufferSize /= 8;
    }
    pendingRate = 0;
    bool inRange = IsDsd() ? bufferSize >= 256 && bufferSize <= 15360
                           : bufferSize >= (ASIOLong)SmallestPcmBuffer() && bufferSize <= 3840;
    // For a size out of range, the host is asked to reset before the call is refused.
    if (!inRange) {
        if (hostCallbacks->asioMessage != nullptr)
            hostCallbacks->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
        return ASE_InvalidMode;
    }
    bufferFrames = bufferSize;
    // Bytes per half, for example 256 frames × 4 bytes per sample = 1024.
    bufferBytes = bufferSize * bytesPerSample;
    ChangeSettings();

    ASIOError result = ASE_OK;
    // Zeroed flag arrays mark each channel used. A channel that is out of range or appears twice
    // in one direction fails with ASE_InvalidMode.
    if (numInputs > 0)
        inputActive = new (std::nothrow) ULONG[numInputs]();
    if (numOutputs > 0)
        outputActive = new (std::nothrow) ULONG[numOutputs]();
    if ((numInputs > 0 && inputActive == nullptr) || (numOutputs > 0 && outputActive == nullptr))
        result = ASE_NoMemory;
    activeInputs = activeOutputs = 0;
    for (ASIOLong i = 0; i < numChannels && result == ASE_OK; ++i) {
        const ASIOBufferInfo& b = bufferInfos[i];
        bool input = b.isInput != 0;
        ULONG limit = input ? numInputs : numOutputs;
        ULONG* flags = input ? inputActive : outputActive;
        if (b.channelNum < 0 || (ULONG)b.channelNum >= limit || flags[b.channelNum] != 0) {
            result = ASE_InvalidMode;
            break;
        }
        flags[b.channelNum] = 1;
        ++(input ? activeInputs : activeOutputs);
    }
    // Inputs are attached first. The single buffer event is registered with the input pin when
    // there are inputs, otherwise with the output pin.
    if (result == ASE_OK && activeInputs > 0) {
        inputPin = OpenPinForFormat(true, numInputs, sampleRate, bitsPerSample);
        bool ok = inputPin != nullptr &&
                  AttachDirection(inputPin, bufferInfos, numChannels, true, activeInputs,
                                  bufferFrames, sampleType, &inputHeader);
        if (ok) {
            bufferEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            ULONG64 handle = (ULONG64)(ULONG_PTR)bufferEvent;
            ok = bufferEvent != nullptr &&
                 SUCCEEDED(CKsIrpTarget::PropertySet(inputPin->Handle(), kPrivateSet,
                                                     KSPROPERTY_USBAUDIO_ASIO_EVENT_REGISTER,
                                                     nullptr, 0, &handle, sizeof(handle)));
        }
        if (!ok) {
            AsioTrace("inputs not attached (pin %s)", inputPin != nullptr ? "open" : "refused");
            result = ASE_NoMemory;
        }
    }
    if (result == ASE_OK && activeOutputs > 0) {
        outputPin = OpenPinForFormat(false, numOutputs, sampleRate, bitsPerSample);
        bool ok = outputPin != nullptr &&
                  AttachDirection(outputPin, bufferInfos, numChannels, false, activeOutputs,
                                  bufferFrames, sampleType, &outputHeader);
        if (ok && activeInputs == 0) {
            bufferEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            ULONG64 handle = (ULONG64)(ULONG_PTR)bufferEvent;
            ok = bufferEvent != nullptr &&
                 SUCCEEDED(CKsIrpTarget::PropertySet(outputPin->Handle(), kPrivateSet,
                                                     KSPROPERTY_USBAUDIO_ASIO_EVENT_REGISTER,
                                                     nullptr, 0, &handle, sizeof(handle)));
        }
        if (ok) {
            // The output delay is 64 without inputs; with inputs it is one buffer in milliseconds,
            // rounded and at least 2. For example, 256 frames at 48000 Hz give 5.33 + 0.5, which
            // is 5 ms.
            ULONG delay = 64;
            if (activeInputs > 0 && sampleRate != 0) {
                ULONG ms = (ULONG)((double)bufferFrames * 1000.0 / (double)sampleRate + 0.5);
                delay = ms > 2 ? ms : 2;
            }
            ok = SUCCEEDED(CKsIrpTarget::PropertySet(outputPin->Handle(), kPrivateSet,
                                                     KSPROPERTY_USBAUDIO_OUTPUT_DELAY, nullptr, 0,
                                                     &delay, sizeof(delay)));
        }
        if (!ok) {
            AsioTrace("outputs not attached (pin %s)", outputPin != nullptr ? "open" : "refused");
            result = ASE_NoMemory;
        }
    }
    if (result != ASE_OK) {
        AsioTrace("createBuffers failed: %ld", (long)result);
        // ReleaseBuffers undoes whatever was attached so far and sets the state to Initialized.
        ReleaseBuffers();
        return result;
    }
    callbacks = hostCallbacks;
    // Time-info switching is used only when the host answers kAsioSupportsTimeInfo with nonzero;
    // asioTime is then preset with its valid flags and the rate.
    if (callbacks->asioMessage != nullptr &&
        callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) != 0) {
        timeInfoMode = 1;
        memset(&asioTime, 0, sizeof(asioTime));
        asioTime.timeInfo.speed = 1.0;
        asioTime.timeInfo.sampleRate = (double)sampleRate;
        asioTime.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
        asioTime.timeCode.speed = 1.0;
        asioTime.timeCode.flags = kTcValid | kTcRunning;
    } else {
        timeInfoMode = 0;
    }
    // The stop event is first: WaitForMultipleObjects reports the lowest signalled index, so a
    // stop wins over a pending buffer event.
    waitHandles[0] = stopEvent;
    waitHandles[1] = bufferEvent;
    state = Prepared;
    return ASE_OK;
}

// Closes both pins and clears every per-buffer field, including callbacks and resetPending. It is
// used both by disposeBuffers and by the failure path of createBuffers.
void CVornAsioDriver::ReleaseBuffers() {
    if (inputPin != nullptr) {
        inputPin->Close();
        inputPin = nullptr;
    }
    if (outputPin != nullptr) {
        outputPin->Close();
        outputPin = nullptr;
    }
    inputHeader = outputHeader = nullptr;
    callbacks = nullptr;
    waitHandles[0] = waitHandles[1] = nullptr;
    timeInfoMode = 0;
    memset(&asioTime, 0, sizeof(asioTime));
    delete[] inputActive;
    delete[] outputActive;
    inputActive = outputActive = nullptr;
    activeInputs = activeOutputs = 0;
    if (bufferEvent != nullptr) {
        CloseHandle(bufferEvent);
        bufferEvent = nullptr;
    }
    resetPending = 0;
    state = Initialized;
}

ASIOError CVornAsioDriver::disposeBuffers() {
    AsioTrace("disposeBuffers");
    // Only Prepared is accepted, so a running stream must be stopped first.
    if (state != Prepared)
        return ASE_NotPresent;
    ReleaseBuffers();
    return ASE_OK;
}

ASIOError CVornAsioDriver::start() {
    AsioTrace("start");
    if (state != Prepared || callbacks == nullptr || resetPending != 0 ||
        activeInputs + activeOutputs == 0)
        return ASE_NotPresent;
    // StopStreamingThread keeps the handle when the thread does not end within its wait, so this
    // loop repeats until the thread has ended.
    while (streamingThread != nullptr)
        StopStreamingThread();
    if (!SendDeviceMode())
        return ASE_NotPresent;
    // Clears the gate that stop sets, so buffer switches reach the host again.
    InterlockedExchange(&switchGate, 0);
    NotifyRunning(true);
    samplePosition = 0;
    bufferIndex = 0;
    lastBufferIndex = -1;
    // The first switch does not advance samplePosition, so the position starts at 0.
    firstSwitch = 1;
    ResetEvent(bufferEvent);
    ResetEvent(stopEvent);
    // The state becomes Running before the thread starts, because ProcessBufferEvent only sleeps
    // while the state is anything else.
    state = Running;
    StartStreamingThread();
    // The pins move to ACQUIRE, outputs before inputs, and then to RUN in the same order; the
    // chain stops at the first pin that does not reach its state.
    bool ok = (outputPin == nullptr || SetPinState(outputPin, KSSTATE_ACQUIRE) == 0) &&
              (inputPin == nullptr || SetPinState(inputPin, KSSTATE_ACQUIRE) == 0) &&
              (outputPin == nullptr || SetPinState(outputPin, KSSTATE_RUN) == 0) &&
              (inputPin == nullptr || SetPinState(inputPin, KSSTATE_RUN) == 0);
    if (!ok) {
        stop();
        // If stop could not stop the pins, the state is still Running; the thread is then ended
        // here and the state forced back to Prepared.
        if (state == Running) {
            SetEvent(stopEvent);
            StopStreamingThread();
            state = Prepared;
        }
        return ASE_HWMalfunction;
    }
    return ASE_OK;
}

ASIOError CVornAsioDriver::stop() {
    AsioTrace("stop");
    // The gate is set before taking the mutex, so a non-time-info switch already under way sees 1
    // and skips its bufferSwitch.
    InterlockedExchange(&switchGate, 1);
    if (stopMutex == nullptr)
        return ASE_NotPresent;
    // The mutex serializes stop calls from the host and from the failure path of start.
    WaitForSingleObject(stopMutex, INFINITE);
    ASIOError result = ASE_OK;
    if (state != Running) {
        result = ASE_NotPresent;
    } else {
        SetEvent(stopEvent);
        StopStreamingThread();
        // A pin that will not stop leaves the state Running and gives ASE_HWMalfunction, so a
        // later stop can try again.
        if ((outputPin != nullptr && SetPinState(outputPin, KSSTATE_STOP) != 0) ||
            (inputPin != nullptr && SetPinState(inputPin, KSSTATE_STOP) != 0)) {
            result = ASE_HWMalfunction;
        } else {
            NotifyRunning(false);
            ResetEvent(stopEvent);
            state = Prepared;
        }
    }
    ReleaseMutex(stopMutex);
    return result;
}

void CVornAsioDriver::StartStreamingThread() {
    // The flag is set before the thread exists, so its loop does not end on its first pass.
    InterlockedExchange(&streamingRun, 1);
    streamingThread = CreateThread(nullptr, 0, StreamingThreadProc, this, 0, nullptr);
    if (streamingThread == nullptr)
        AsioTrace("streaming thread not started");
}

void CVornAsioDriver::StopStreamingThread() {
    InterlockedExchange(&streamingRun, 0);
    if (streamingThread == nullptr)
        return;
    // Waits up to 1000 ms. On a timeout the handle is kept, so streamingThread stays non-null.
    if (WaitForSingleObject(streamingThread, 1000) != WAIT_TIMEOUT) {
        CloseHandle(streamingThread);
        streamingThread = nullptr;
    }
}

typedef HANDLE(WINAPI* AvSetFn)(LPCWSTR, LPDWORD);
typedef BOOL(WINAPI* AvRevertFn)(HANDLE);

DWORD WINAPI CVornAsioDriver::StreamingThreadProc(LPVOID object) {
    CVornAsioDriver* self = (CVornAsioDriver*)object;
    if (self == nullptr || stopEvent == nullptr)
        return 0;
    HMODULE avrt = nullptr;
    HANDLE task = nullptr;
    OSVERSIONINFOW version;
    memset(&version, 0, sizeof(version));
    version.dwOSVersionInfoSize = sizeof(version);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    BOOL known = GetVersionExW(&version);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    // Windows versions before 6 get a raised thread priority; newer ones load avrt.dll at run time
    // and join the "Pro Audio" task.
    if (known && version.dwMajorVersion < 6) {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    } else {
        avrt = LoadLibraryW(WSTR("avrt.dll"));
        AvSetFn set = avrt != nullptr
                          ? (AvSetFn)(void*)GetProcAddress(avrt, "AvSetMmThreadCharacteristicsW")
                          : nullptr;
        DWORD taskIndex = 0;
        if (set != nullptr)
            task = set(WSTR("Pro Audio"), &taskIndex);
        if (task == nullptr)
            AsioTrace("no Pro Audio task (%lu)", (unsigned long)GetLastError());
    }
    // Each pass handles at most one event; the loop ends when the stop event is signalled or
    // streamingRun is cleared.
    for (;;) {
        self->ProcessBufferEvent();
        if (WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0 || self->streamingRun == 0)
            break;
    }
    // The task is reverted and the library freed on the thread's own exit path.
    if (avrt != nullptr) {
        AvRevertFn revert =
            (AvRevertFn)(void*)GetProcAddress(avrt, "AvRevertMmThreadCharacteristics");
        if (revert != nullptr && task != nullptr && !revert(task))
            AsioTrace("task not reverted");
        FreeLibrary(avrt);
    }
    return 0;
}

void CVornAsioDriver::ProcessBufferEvent() {
    if (state != Running) {
        // When not running, the thread sleeps about one buffer length in integer milliseconds, for
        // example 512 frames at 48000 Hz give 10 ms; a zero rate gives 0.
        Sleep(sampleRate == 0 ? 0 : (DWORD)((ULONG)bufferFrames * 1000u / sampleRate));
        return;
    }
    DWORD wait = WaitForMultipleObjects(2, waitHandles, FALSE, 1000);
    if (wait == WAIT_OBJECT_0 + 1) {
        // timeGetTime counts milliseconds, so it is scaled to nanoseconds for the time stamp.
        TimeStampFrom((double)timeGetTime() * 1000000.0, &systemTime);
        volatile AsioSharedHeader* header =
            activeInputs > 0 ? inputHeader : (activeOutputs > 0 ? outputHeader : nullptr);
        if (header != nullptr) {
            // The host gets the half the device is not using: a halfIndex of 0 gives bufferIndex
            // 1.
            bufferIndex = header->halfIndex == 0 ? 1 : 0;
            if ((lastBufferIndex == 0 || lastBufferIndex == 1) && lastBufferIndex == bufferIndex)
                AsioTrace("half %ld given twice", (long)bufferIndex);
            lastBufferIndex = bufferIndex;
            // A toggle count above 1 means halves were switched without an event being handled;
            // the count is cleared for the next event.
            if (header->toggleCount > 1)
                AsioTrace("%ld half switches missed", (long)header->toggleCount - 1);
            header->toggleCount = 0;
        }
        if (firstSwitch != 0) {
            if (timeInfoMode != 0)
                SwitchWithTimeInfo();
            else if (callbacks != nullptr && callbacks->bufferSwitch != nullptr)
                callbacks->bufferSwitch(bufferIndex, ASIOTrue);
            firstSwitch = 0;
        } else {
            // Each later switch advances the position by one buffer, so after three switches of
            // 256 frames it is 512.
            samplePosition += (double)bufferFrames;
            if (timeInfoMode != 0) {
                SwitchWithTimeInfo();
            } else if (InterlockedExchange(&switchGate, 2) != 1) {
                if (callbacks != nullptr && callbacks->bufferSwitch != nullptr)
                    callbacks->bufferSwitch(bufferIndex, ASIOTrue);
            }
        }
    } else if (wait == WAIT_TIMEOUT) {
        AsioTrace("no buffer event within 1000 ms");
        RequestReset();
    }
    // A device error raised in the output header requests a reset on every pass while it stays
    // set.
    if (outputHeader != nullptr && outputHeader->deviceError != 0)
        RequestReset();
}

void CVornAsioDriver::SwitchWithTimeInfo() {
    getSamplePosition(&asioTime.timeInfo.samplePosition, &asioTime.timeInfo.systemTime);
    if (timeCodeRead != 0) {
        asioTime.timeCode.timeCodeSamples.hi = 0;
        asioTime.timeCode.timeCodeSamples.lo =
            (uint32_t)((double)sampleRate * 600.0 + asioTime.timeInfo.samplePosition.lo);
    }
    if (callbacks != nullptr && callbacks->bufferSwitchTimeInfo != nullptr)
        callbacks->bufferSwitchTimeInfo(&asioTime, bufferIndex, ASIOTrue);
    // The changed flags are cleared after the callback, so each change reaches the host once.
    asioTime.timeInfo.flags &= ~(uint32_t)(kSampleRateChanged | kClockSourceChanged);
}

ASIOError CVornAsioDriver::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) {
    if (state == Loaded)
        return ASE_NotPresent;
    if (sPos == nullptr || tStamp == nullptr)
        return ASE_InvalidParameter;
    *tStamp = systemTime;
    const double two32 = 4294967296.0;
    // Splits the double position into two 32-bit halves; below 2^32 only lo is used.
    if (samplePosition >= two32) {
        uint32_t hi = (uint32_t)(samplePosition / two32);
        sPos->hi = hi;
        sPos->lo = (uint32_t)(samplePosition - (double)hi * two32);
    } else {
        sPos->hi = 0;
        sPos->lo = (uint32_t)samplePosition;
    }
    return ASE_OK;
}

ASIOError CVornAsioDriver::outputReady() {
    // The kernel is told only while running with an output pin. A refusal is logged, and the host
    // always gets ASE_OK.
    if (state == Running && outputPin != nullptr) {
        HRESULT hr = CKsIrpTarget::PropertySet(outputPin->Handle(), kPrivateSet,
                                               KSPROPERTY_USBAUDIO_OUTPUT_READY, nullptr, 0);
        if (FAILED(hr))
            AsioTrace("output ready refused (0x%08lx)", (unsigned long)hr);
    }
    return ASE_OK;
}
