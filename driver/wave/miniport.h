// The wave miniport of the "vornwave" subdevice and its streams. The miniport
// hands the port the filter description, intersects data ranges, creates at
// most one stream per direction and lets the adapter reach the streams through
// its private interface. Each stream owns its cyclic buffer and is its own DMA
// channel: the port's copies hand the touched regions straight to the adapter.
#pragma once

#include <wdm.h>
#include <portcls.h>

#include "adapter.h"
#include "cunknown.h"
#include "miniport_if.h"
#include "filter_handlers.h"
#include "asio_buffer.h"

class CMiniportWaveCyclicStreamUsbAudio;

// Bytes of a stream's cyclic buffer: 100 ms of audio, never fewer than 11520 frames.
ULONG StreamBufferBytes(ULONG blockAlign, ULONG rate);

// Size of a KSDATAFORMAT followed by a WAVEFORMATEXTENSIBLE.
#define WAVE_FORMAT_RESULT_SIZE ((ULONG)(sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE)))

class CMiniportWaveCyclicUsbAudio : public IMiniportUsbAudio,
                                    public IMiniportWaveCyclic,
                                    public IPowerNotify,
                                    public CUnknown {
public:
    static void* operator new(size_t size, POOL_TYPE poolType) noexcept;
    static void operator delete(void* p) noexcept;

    explicit CMiniportWaveCyclicUsbAudio(PUNKNOWN outerUnknown);
    ~CMiniportWaveCyclicUsbAudio() override;

    IMP_CUNKNOWN_FORWARDERS
    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;

    // IMiniportUsbAudio
    void TimingNotification(BOOLEAN capture) override;
    void SetRenderPosition(PVOID address) override;
    void SetCapturePosition(PVOID address) override;
    void ClearBuffer(BOOLEAN capture) override;
    BOOLEAN IsAsioStream(BOOLEAN capture) override;
    void BufferToggle() override;
    void OutputReady() override;
    void Silence(BOOLEAN capture, PVOID buffer, ULONG length) override;
    void OutputDelay(ULONG frames) override;
    void AdvanceRenderPosition(ULONG bytes) override;
    void ReportDeviceError(BOOLEAN capture, NTSTATUS status) override;

    // IMiniport / IMiniportWaveCyclic
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* descriptor) override;
    NTSTATUS DataRangeIntersection(ULONG pin, PKSDATARANGE clientRange, PKSDATARANGE myRange,
                                   ULONG outputLength, PVOID resultFormat,
                                   PULONG resultLength) override;
    NTSTATUS Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList,
                  PPORTWAVECYCLIC port) override;
    NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN outerUnknown, POOL_TYPE poolType,
                       ULONG pin, BOOLEAN capture, PKSDATAFORMAT dataFormat,
                       PDMACHANNEL* dmaChannel, PSERVICEGROUP* serviceGroup) override;

    // IPowerNotify
    void PowerChangeNotify(POWER_STATE newState) override;

    // The miniport behind a property request's major target, or null.
    static CMiniportWaveCyclicUsbAudio* FromRequest(PPCPROPERTY_REQUEST request);
    // Called by a stream's destructor.
    void StreamGone(CMiniportWaveCyclicStreamUsbAudio* stream, BOOLEAN capture);

    PADAPTERUSBAUDIO adapter;
    PPCFILTER_DESCRIPTOR filterDescriptor;
    PPORTWAVECYCLIC port;
    PSERVICEGROUP serviceGroup;
    CMiniportWaveCyclicStreamUsbAudio* captureStream;
    CMiniportWaveCyclicStreamUsbAudio* renderStream;
    volatile LONG togglePending;
    DEVICE_POWER_STATE powerState;

private:
    CMiniportWaveCyclicStreamUsbAudio* Stream(BOOLEAN capture) {
        return capture ? captureStream : renderStream;
    }
    // Stores a render position (a byte offset) as the stream's position and play position.
    void StoreRenderPosition(ULONG position);
};

class CMiniportWaveCyclicStreamUsbAudio : public IMiniportWaveCyclicStream,
                                          public IDmaChannel,
                                          public CUnknown {
public:
    static void* operator new(size_t size, POOL_TYPE poolType) noexcept;
    static void operator delete(void* p) noexcept;

    explicit CMiniportWaveCyclicStreamUsbAudio(PUNKNOWN outerUnknown);
    ~CMiniportWaveCyclicStreamUsbAudio() override;

    IMP_CUNKNOWN_FORWARDERS
    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;

    NTSTATUS Init(CMiniportWaveCyclicUsbAudio* owner, ULONG pinId, BOOLEAN isCapture,
                  PKSDATAFORMAT dataFormat);

    // IMiniportWaveCyclicStream
    NTSTATUS SetFormat(PKSDATAFORMAT dataFormat) override;
    ULONG SetNotificationFreq(ULONG interval, PULONG frameSize) override;
    NTSTATUS SetState(KSSTATE newState) override;
    NTSTATUS GetPosition(PULONG position) override;
    NTSTATUS NormalizePhysicalPosition(PLONGLONG physicalPosition) override;
    void Silence(PVOID buffer, ULONG byteCount) override;

    // IDmaChannel
    NTSTATUS AllocateBuffer(ULONG size, PPHYSICAL_ADDRESS constraint) override;
    void FreeBuffer() override;
    ULONG TransferCount() override;
    ULONG MaximumBufferSize() override;
    ULONG AllocatedBufferSize() override;
    ULONG BufferSize() override;
    void SetBufferSize(ULONG size) override;
    PVOID SystemAddress() override;
    // The slot's by-value return in the Microsoft convention (see portcls.h).
    PPHYSICAL_ADDRESS PhysicalAddress(PPHYSICAL_ADDRESS address) override;
    PADAPTER_OBJECT GetAdapterObject() override;
    void CopyTo(PVOID destination, PVOID source, ULONG count) override;
    void CopyFrom(PVOID destination, PVOID source, ULONG count) override;

    void TimingNotification();
    void ClearBuffer();
    ULONG PendingBytes();
    BOOLEAN HasAsioBuffers() { return asio.channelCount != 0; }

    // The private ASIO properties on this stream's pin (asio_stream.cpp).
    NTSTATUS AttachAsioBuffers(const void* instance, ULONG instanceSize);
    NTSTATUS GetAsioChannels(PVOID value, PULONG valueSize);
    NTSTATUS RegisterAsioEvent(const void* instance, ULONG instanceSize);
    NTSTATUS UnregisterAsioEvent(const void* instance, ULONG instanceSize);
    NTSTATUS AsioOutputReady();
    void SignalAsioEvent();
    void ReportAsioDeviceError(NTSTATUS status);

    CAsioDeviceBuffer asio;
    volatile LONG asioBusy;
    // Render: the last half taken filled the cyclic buffer up to the USB
    // side's position (pending bytes then read 0, as when it is empty); the
    // next position report clears it.
    volatile LONG asioRenderFull;
    // Render: silence still to be queued ahead of the first half (bytes from
    // readPosition); 0 once queued.
    ULONG asioRenderLead;

    KSSTATE state;
    CMiniportWaveCyclicUsbAudio* miniport;
    ULONG pin;
    BOOLEAN capture;
    volatile LONG position;
    PUCHAR bufferBase;
    ULONG allocatedSize;
    ULONG bufferSize;
    BOOLEAN formatValid;
    USHORT channels;
    USHORT bitsPerSample;
    ULONG samplesPerSecond;
    ULONG blockAlign;
    ULONG notificationFrames;
    volatile LONG writePosition;
    volatile LONG readPosition;
    HANDLE eventHandle;
    PKEVENT event;
    volatile LONG outputReady;
    // Render: offset just after the last byte the port copied in. Data copied
    // while the stream is not running is handed to the adapter when it runs,
    // after the adapter's previous thread has gone (it flushes its list as it ends).
    ULONG renderWriteOffset;
    // Capture: the adapter wrote data since the run. Its position holds the last
    // frame written back, until a pause releases it (nothing follows it then).
    volatile LONG captureWritten;

private:
    void QueueUnplayedRenderData();
    // ASIO streaming: the run step, one notification and the copies of a half.
    void AsioRunStep();
    void AsioTimingNotification();
    ULONG AsioHalfBytes() { return asio.DeviceFramesPerHalf() * blockAlign; }
    ULONG AsioPendingBytes();
    ULONG AsioRenderRoom();
    void QueueAsioRenderLead();
    void CopyToAsioBuffer(PUCHAR address, ULONG bytes);
    void CopyFromAsioBuffer(PUCHAR address, ULONG bytes);
    PADAPTERUSBAUDIO Adapter() { return miniport->adapter; }
    NTSTATUS StepState(KSSTATE from, KSSTATE to);
};

// The wave format inside an audio data format with a WAVEFORMATEX or
// DirectSound specifier, or null. formatBytes is the size of the whole format
// as far as it is known to be readable.
PWAVEFORMATEX FindWaveFormat(PKSDATAFORMAT dataFormat, ULONG formatBytes);
