// CAdapterUsbAudio: the one adapter object per started device. It owns the
// device's audio-class layer, the per-direction stream state and streaming
// threads, and offers the wave miniport the private IAdapterUsbAudio interface.
// Direction flags: FALSE = render (host to device), TRUE = capture.
#pragma once

#include <wdm.h>
#include <portcls.h>

#include "usbaudiocl.h"
#include "cunknown.h"
#include "miniport_if.h"
#include "streamengine.h"

// {C99A754E-580E-4E72-893F-8C7530493566}
DEFINE_GUID(IID_IAdapterUsbAudio, 0xC99A754E, 0x580E, 0x4E72, 0x89, 0x3F, 0x8C, 0x75, 0x30, 0x49,
            0x35, 0x66);

struct IAdapterUsbAudio : public IUnknown {
    virtual NTSTATUS Init(PDEVICE_OBJECT physicalDevice, PDEVICE_OBJECT deviceObject) = 0;
    virtual void SetWaveMiniport(PMINIPORTUSBAUDIO miniport) = 0;
    virtual NTSTATUS GetFormatRange(BOOLEAN capture, PULONG maxChannels, PULONG minBits,
                                    PULONG maxBits, PULONG minRate, PULONG maxRate) = 0;
    virtual NTSTATUS SetFormat(BOOLEAN capture, ULONG channels, ULONG bits, ULONG rate) = 0;
    virtual NTSTATUS ChangeFormat(BOOLEAN capture, ULONG channels, ULONG bits, ULONG rate) = 0;
    virtual void ClearFormat(BOOLEAN capture) = 0;
    virtual NTSTATUS StartStream(BOOLEAN capture) = 0;
    virtual NTSTATUS PauseStream(BOOLEAN capture) = 0;
    virtual NTSTATUS StopStream(BOOLEAN capture) = 0;
    virtual NTSTATUS RunStream(BOOLEAN capture) = 0;
    virtual NTSTATUS HaltStream(BOOLEAN capture) = 0;
    virtual void QueueRenderData(PVOID address, ULONG length) = 0;
    virtual NTSTATUS QueueCaptureSpace(PVOID address, ULONG length) = 0;
    virtual NTSTATUS BufferToggle() = 0;
    virtual void OutputReady() = 0;
    virtual void RenderNotify() = 0;
    virtual PPCFILTER_DESCRIPTOR GetFilterDescriptor() = 0;
    virtual NTSTATUS PropertyHandler_Node(PPCPROPERTY_REQUEST request) = 0;
    virtual void OutputDelay(ULONG frames) = 0;
    virtual NTSTATUS IntersectPinFormat(ULONG pin, PULONG channels, PULONG minBits, PULONG maxBits,
                                        PULONG minRate, PULONG maxRate) = 0;
    virtual NTSTATUS SetDeviceMode(ULONG value) = 0;
};

typedef IAdapterUsbAudio* PADAPTERUSBAUDIO;

// Client-side or bus-side format of one direction.
struct StreamFormat {
    ULONG channels;
    ULONG bitsPerSample;
    ULONG samplesPerSecond;
    ULONG bytesPerFrame; // channels * (bitsPerSample / 8)
};

// A region of a wave stream's cyclic buffer: data to send or space to fill.
struct BufferEntry {
    LIST_ENTRY link;
    PUCHAR start;
    PUCHAR current;
    ULONG remaining;
};

// One render transfer, capture transfer or feedback read.
struct TransferEntry {
    PUCHAR buffer;
    PMDL mdl;          // render only
    ULONG deviceBytes; // device bytes to send
    ULONG filledBytes; // device bytes already filled
    class CAdapterUsbAudio* adapter;
    ULONG feedback; // feedback value the transfer was sized with
    LIST_ENTRY link;
    PIO_WORKITEM workItem; // render only: refills the transfer after its completion
    IsoInPackets packets;  // capture only: where the completed packets' data lies
};

// Registry key of the performance parameters.
#define ADAPTER_PERFORMANCE_KEY "\\Registry\\Machine\\SOFTWARE\\VORN\\Sample Device Performance"

class CAdapterUsbAudio : public IAdapterUsbAudio, public IAdapterPowerManagement, public CUnknown {
public:
    static void* operator new(size_t size, POOL_TYPE poolType) noexcept;
    static void operator delete(void* p) noexcept;

    explicit CAdapterUsbAudio(PUNKNOWN outerUnknown);
    ~CAdapterUsbAudio() override;

    IMP_CUNKNOWN_FORWARDERS
    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;

    // IAdapterUsbAudio
    NTSTATUS Init(PDEVICE_OBJECT physicalDevice, PDEVICE_OBJECT deviceObject) override;
    void SetWaveMiniport(PMINIPORTUSBAUDIO miniport) override;
    NTSTATUS GetFormatRange(BOOLEAN capture, PULONG maxChannels, PULONG minBits, PULONG maxBits,
                            PULONG minRate, PULONG maxRate) override;
    NTSTATUS SetFormat(BOOLEAN capture, ULONG channels, ULONG bits, ULONG rate) override;
    NTSTATUS ChangeFormat(BOOLEAN capture, ULONG channels, ULONG bits, ULONG rate) override;
    void ClearFormat(BOOLEAN capture) override;
    NTSTATUS StartStream(BOOLEAN capture) override;
    NTSTATUS PauseStream(BOOLEAN capture) override;
    NTSTATUS StopStream(BOOLEAN capture) override;
    NTSTATUS RunStream(BOOLEAN capture) override;
    NTSTATUS HaltStream(BOOLEAN capture) override;
    void QueueRenderData(PVOID address, ULONG length) override;
    NTSTATUS QueueCaptureSpace(PVOID address, ULONG length) override;
    NTSTATUS BufferToggle() override;
    void OutputReady() override;
    void RenderNotify() override;
    PPCFILTER_DESCRIPTOR GetFilterDescriptor() override;
    NTSTATUS PropertyHandler_Node(PPCPROPERTY_REQUEST request) override;
    void OutputDelay(ULONG frames) override;
    NTSTATUS IntersectPinFormat(ULONG pin, PULONG channels, PULONG minBits, PULONG maxBits,
                                PULONG minRate, PULONG maxRate) override;
    NTSTATUS SetDeviceMode(ULONG value) override;

    // IAdapterPowerManagement
    void PowerChangeState(POWER_STATE newState) override;
    NTSTATUS QueryPowerChangeState(POWER_STATE newStateQuery) override;
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) override;

    // Reads "param1"/"param2" (render) or "param3"/"param4" (capture). Returns a
    // negative value on bad arguments (nothing stored), else flags: 1 query
    // failed (defaults stored), 2/4 first value zero/clamped, 8/16 second value
    // zero/clamped.
    static LONG ReadPerformanceParameters(BOOLEAN capture, PULONG first, PULONG second,
                                          ULONG defaultFirst, ULONG defaultSecond);

    // Repacks whole frames of little-endian integer samples; returns the
    // destination bytes written.
    static ULONG ConvertFrames(PUCHAR destination, const UCHAR* source, ULONG sourceBytes,
                               ULONG sourceChannels, ULONG sourceBits, ULONG destinationChannels,
                               ULONG destinationBits);

    // ---- volume and mute nodes ------------------------------------------------
    NTSTATUS PropertyHandler_Volume(PPCPROPERTY_REQUEST request);
    NTSTATUS PropertyHandler_Mute(PPCPROPERTY_REQUEST request);
    // Both properties' plumbing; volume FALSE is mute.
    NTSTATUS NodePropertyRequest(PPCPROPERTY_REQUEST request, BOOLEAN volume);
    NTSTATUS NodeBasicSupport(PPCPROPERTY_REQUEST request, BOOLEAN volume);
    // The feature unit behind a node (null for none) and its logical channels.
    CUSBAudioEntity* NodeUnit(ULONG node, PLONG channels);
    // channel: 0-based as KS numbers them (device channel + 1); -1 for all.
    NTSTATUS GetVolume(ULONG node, LONG channel, PLONG value);
    NTSTATUS SetVolume(ULONG node, LONG channel, LONG value);
    void GetMute(ULONG node, LONG channel, PULONG value);
    void SetMute(ULONG node, LONG channel, ULONG value);

    // The device's streaming engine; the adapter owns it from here on.
    void AttachStreamEngine(IStreamEngine* streamEngine);
    CUSBAudioCL* Usb() { return &usb; }

    // The performance parameters when the registry holds nothing usable.
    static constexpr ULONG DefaultRenderFramesPerTransfer = 4;
    static constexpr ULONG DefaultRenderTransfers = 3;
    static constexpr ULONG DefaultCaptureFramesPerTransfer = 1;
    static constexpr ULONG DefaultCaptureTransfers = 8;
    // Explicit feedback reads kept in flight; without a feedback pipe, the most
    // render slots a start or a render notification grants at once.
    static constexpr LONG FeedbackSlots = 3;

    // Driver-wide values shared by every device: what the registry said when it
    // was last read. Streams run with their own copy (StreamState::params).
    static ULONG renderFramesPerTransfer;
    static ULONG renderTransfers;
    static ULONG captureFramesPerTransfer;
    static ULONG captureTransfers;
    static ULONG captureStartLead;
    // Frames a continuing capture transfer must start ahead of the current frame;
    // closer than that it restarts captureStartLead frames ahead.
    static const ULONG CaptureStartMargin = 2;
    static ULONG outputDelay;

    // The part of Init before the device is started: formats cleared, the
    // performance parameters read, events, semaphores, locks and lists set up.
    void PrepareStreaming(PDEVICE_OBJECT fdo);

    // ---- stream control internals (also reached by tests) ----------------
    NTSTATUS StartStreamThread(BOOLEAN capture);
    void StopStreamThread(BOOLEAN capture);
    void WaitForStopStreamThread(BOOLEAN capture);
    NTSTATUS OpenStreamPipes(BOOLEAN capture);
    void CloseStreamPipes(BOOLEAN capture);
    void GrantRenderSlot();
    void GrantRenderSlots(ULONG count);
    void FlushRenderData();
    BufferEntry* AllocateBufferEntry();
    void FreeBufferEntry(BufferEntry* entry);
    void FlushRenderDataLocked();
    void FlushCaptureSpace();
    BOOLEAN ImplicitFeedback() { return engine != NULL && engine->HasImplicitSource(); }

    // ---- transfer paths --------------------------------------------------
    void SubmitRenderTransfer(TransferEntry* entry);
    void RenderTransferComplete(NTSTATUS status, ULONG bytes, TransferEntry* entry);
    // TRUE when the read is in flight; otherwise its slot has been given back.
    BOOLEAN ExplicitFeedbackStart(PUCHAR buffer, TransferEntry* entry);
    void RecvFeedbackCompletion(NTSTATUS status, ULONG value, TransferEntry* entry);
    void SubmitCaptureTransfer(PUCHAR buffer, TransferEntry* entry);
    void CaptureTransferComplete(NTSTATUS status, ULONG bytes, TransferEntry* entry);
    void DeliverCapture(TransferEntry* entry, ULONG bytes);

    // Byte counts between client and device formats, in whole frames.
    ULONG ClientToDeviceBytes(BOOLEAN capture, ULONG clientBytes);
    ULONG DeviceToClientBytes(BOOLEAN capture, ULONG deviceBytes);

    // In-flight counters: reaching 0 signals the idle event, leaving 0 clears it.
    void InFlightIncrement(BOOLEAN capture);
    void InFlightDecrement(BOOLEAN capture);
    // Waits for the idle event, then for the decrement that signalled it to let
    // go of the counter's lock: afterwards nothing of the direction's transfer
    // paths touches the adapter any more.
    void WaitForIdle(BOOLEAN capture);
    void WaitForCaptureInFlight();

private:
    static void RenderThread(PVOID context);
    static void StreamOutWithExplicitFeedbackEndpointThread(PVOID context);
    static void CaptureThread(PVOID context);
    static void RenderTransferCallback(NTSTATUS status, ULONG bytes, PVOID context);
    static void FeedbackCallback(NTSTATUS status, ULONG value, PVOID context);
    static void CaptureTransferCallback(NTSTATUS status, ULONG bytes, PVOID context);
    static void RenderRefillWorkItem(PDEVICE_OBJECT deviceObject, PVOID context);

    void RenderThreadBody(BOOLEAN explicitFeedback);
    void CaptureThreadBody();
    ULONG AllocateRenderTransfers();
    void FreeRenderTransfers();
    void FreeTransferEntry(TransferEntry* entry);
    void RecoverRenderError(BOOLEAN explicitFeedback);
    // Submits the partly filled render transfer waiting at the head of
    // freeTransferList, if there is one. Called with transferLock held when the
    // stream stops; TRUE when it went out (it then counts as in flight).
    BOOLEAN SendPartialRenderTransferLocked();
    // At the end of the render thread: the last partial transfer goes out.
    void FlushPartialRenderTransfer();
    void NoteRenderDeviceLoss(NTSTATUS status);
    // The steps of SubmitRenderTransfer, all under transferLock.
    BOOLEAN IsRenderDataEmpty();
    // The stream stops or failed: its last partial transfer goes out and the
    // render thread is woken. TRUE when a refill's in-flight count passed on.
    BOOLEAN EndRenderStepLocked(BOOLEAN fromThread);
    // The transfer at the head of the free list, or null (none, or no format).
    TransferEntry* TakeRenderTransferLocked();
    // Gives an empty transfer its size; FALSE when it is not to be filled now.
    BOOLEAN SizeRenderTransfer(TransferEntry* transfer, BOOLEAN dataEmpty);
    // Fills from the queued data and reports the position; FALSE on an underrun
    // (the transfer waits) or when nothing was filled.
    BOOLEAN FillRenderTransfer(TransferEntry* transfer);
    void ReportRenderPosition(PUCHAR lastAddress);
    // TRUE when submitted; a refusal sets the render error.
    BOOLEAN SendRenderTransfer(TransferEntry* transfer);
    NTSTATUS DuplexStart();
    void ReadAllPerformanceParameters(BOOLEAN capture);
    // Copies the driver-wide pair of a direction into its stream parameters,
    // raising a transfer count too small to stream. Called only while the
    // direction has no thread.
    void TakeStreamParameters(BOOLEAN capture);
    void RestartCaptureFrames();
    // The next completion of that direction is the first since the stream ran.
    void MarkFirstCompletion(BOOLEAN capture);
    // Records a completion's frame; returns FALSE for the first completion, else TRUE
    // with the frame of the previous one in *previous.
    BOOLEAN NoteCompletionFrame(BOOLEAN capture, ULONG frame, PULONG previous);
    void InitializeStreamObjects();
    // Render slots granted at once: the stream's transfers, at most FeedbackSlots.
    ULONG RenderSlotGrant() const {
        return renderStream.params.transfers < (ULONG)FeedbackSlots ? renderStream.params.transfers
                                                                    : (ULONG)FeedbackSlots;
    }
    BOOLEAN IsRenderRunning() { return KeReadStateEvent(&renderStream.runningEvent) != 0; }
    BOOLEAN IsCaptureRunning() { return KeReadStateEvent(&captureStream.runningEvent) != 0; }
    BOOLEAN IsAsio(BOOLEAN capture) {
        return waveMiniport != NULL && waveMiniport->IsAsioStream(capture);
    }
    void NotifyMiniport(BOOLEAN capture) {
        if (waveMiniport != NULL)
            waveMiniport->TimingNotification(capture);
    }
    void MiniportBufferToggle() {
        if (waveMiniport != NULL)
            waveMiniport->BufferToggle();
    }

public:
    PDEVICE_OBJECT deviceObject;
    CUSBAudioCL usb;
    PMINIPORTUSBAUDIO waveMiniport;
    DEVICE_POWER_STATE powerState;
    LONG implicitCredit;
    KSPIN_LOCK implicitCreditLock;
    KMUTEX streamMutex;
    NPAGED_LOOKASIDE_LIST bufferEntryPool;
    // Region entries kept back for when the lookaside list has none: a region the
    // port hands over while memory is short is still queued, in its order,
    // instead of being dropped (a lost render region would never play, a lost
    // capture region would reach the client with stale data).
    static const ULONG SpareBufferEntries = 4;
    BufferEntry spareEntries[SpareBufferEntries];
    volatile LONG spareBusy[SpareBufferEntries];
    volatile LONG duplexStartCount;
    KSEMAPHORE captureSlots;
    KSEMAPHORE renderSlots;
    KSEMAPHORE feedbackSlots;
    KSPIN_LOCK renderListLock, captureListLock;
    LIST_ENTRY renderDataList;
    LIST_ENTRY captureSpaceList;
    NPAGED_LOOKASIDE_LIST transferEntryPool;
    KSPIN_LOCK transferLock;
    LIST_ENTRY freeTransferList;
    // Leaf lock over each direction's firstCompletion and lastFrame: completions
    // of one direction may run on several processors at once.
    KSPIN_LOCK completionFrameLock;
    BOOLEAN captureRestart;
    ULONG captureNextFrame;
    ULONG feedbackErrorCount;
    ULONG bufferToggleFrame, outputReadyFrame;
    volatile LONG renderCredits;
    volatile LONG queuedRenderBytes;
    ULONG positionSkipCount;
    PCFILTER_DESCRIPTOR filterDescriptor;

    // The performance parameters each direction's stream runs with, fixed from its
    // start to its end: another device's start re-reads the driver-wide values, and
    // a running stream's semaphore limits and transfer counts must not follow them.
    struct StreamParameters {
        ULONG framesPerTransfer;
        ULONG transfers;
    };

    // The state each direction keeps for its stream.
    struct StreamState {
        StreamFormat format;       // the client's
        StreamFormat deviceFormat; // what the device streams
        StreamParameters params;
        ULONG transferBytes; // capacity of one transfer, device bytes
        // Implicit feedback: nominal device bytes of a transfer and how many frames
        // a transfer may run below and above them.
        ULONG nominalBytes;
        LONG framesBelow, framesAbove;
        PVOID thread;
        KEVENT stopEvent, errorEvent, idleEvent, runningEvent;
        LONG inFlight;
        KSPIN_LOCK inFlightLock;
        // Transfers completed so far (wraps): a pause waits on it for the ones in flight.
        volatile LONG completions;
        BOOLEAN firstCompletion; // under completionFrameLock
        ULONG lastFrame;         // under completionFrameLock
    };
    StreamState renderStream, captureStream;
    StreamState& Stream(BOOLEAN capture) { return capture ? captureStream : renderStream; }
    // The last device feedback value the render stream accepted (0: none yet). A
    // value outside the window keeps the stream on it instead of dropping it back
    // to nominal, which near the window's edge made it flip between the two.
    volatile LONG acceptedFeedback;
    // A render transfer or feedback read failed because the device is gone. The
    // render thread's recovery then halts the stream instead of retrying, so a
    // removed device costs nothing until the client runs the stream again.
    volatile LONG renderDeviceLost;

    // The engine behind `usb` for streaming, and whether Init has set up the
    // stream objects (so that destruction knows what there is to stop).
    IStreamEngine* engine;
    BOOLEAN streamObjectsReady;
    // Device-mode value last sent to every streaming interface (0 = PCM).
    ULONG deviceMode;
    // Guards captureRestart and captureNextFrame, which the capture thread and
    // concurrent capture completions both move on. A leaf lock.
    KSPIN_LOCK captureFrameLock;
};

typedef CAdapterUsbAudio* PCADAPTERUSBAUDIO;

// Volume units: the device's 1/256 dB (0x8000 silence) and KS's 1/65536 dB
// (0x80000000 silence). Towards the device the value is clamped to the
// device's range, so only silence becomes the silence value.
LONG DeviceToKsVolume(SHORT value);
SHORT KsToDeviceVolume(LONG value);
