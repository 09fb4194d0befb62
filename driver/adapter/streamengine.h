// The streaming side of the device as the adapter's stream control and transfer
// paths see it: format selection, clock state, the isochronous transfers and
// their feedback. In the driver it is the embedded audio-class layer
// (CUsbStreamEngine); tests put a scripted device behind the same calls.
#pragma once

#include <wdm.h>
#include "usbcl.h"

// Pool tag "PcCr" of the adapter object; everything else the adapter allocates
// carries the driver's USBCL_POOL_TAG.
#define ADAPTER_PCCR_TAG DRIVER_POOL_TAG('P', 'c', 'C', 'r')

// What opening (or, with a zero format, closing) one direction's stream asks for
// and what the device chose.
struct StreamSelection {
    BOOLEAN isInput;
    ULONG channels;
    ULONG bits;
    ULONG rate;
    ULONG framesPerUrb;
    // Outputs.
    ULONG channelsChosen;
    ULONG bitsChosen;
    ULONG maxBytesPerUrb;
    // Outputs of the implicit-feedback form only.
    ULONG urbBytesNominal;
    LONG framesBelow;
    LONG framesAbove;
};

class IStreamEngine {
public:
    // Engines live in non-paged pool (tag "USBA"), like the rest of the driver.
    static void* operator new(size_t size) noexcept {
        void* p = ExAllocatePoolWithTag(NonPagedPoolNx, size, USBCL_POOL_TAG);
        if (p != NULL)
            RtlZeroMemory(p, size);
        return p;
    }
    static void operator delete(void* p) noexcept {
        if (p != NULL)
            ExFreePool(p);
    }
    virtual ~IStreamEngine() {}

    // Device and format facts.
    virtual BOOLEAN IsDsd() = 0;
    virtual BOOLEAN HasImplicitSource() = 0;
    virtual NTSTATUS IsFormatSupported(BOOLEAN isInput, ULONG channels, ULONG bits, ULONG rate) = 0;
    // The implicit-feedback form is used when implicit is TRUE.
    virtual NTSTATUS SelectStreamingFormat(StreamSelection* selection, BOOLEAN implicit) = 0;
    virtual BOOLEAN IsClockStable(BOOLEAN isInput) = 0;
    virtual NTSTATUS QueryCurrentFrame(PULONG frame) = 0;

    // Isochronous transfers.
    virtual NTSTATUS SendRenderUrb(PVOID buffer, PMDL mdl, ULONG length, ULONG frames,
                                   UrbCallback callback, PVOID context) = 0;
    // packets, when given, receives where the packets' data lies in the buffer
    // (packets->recorded set); an engine that leaves it unset delivers the data
    // contiguous at the start of the buffer.
    virtual NTSTATUS ReadCapture(PVOID buffer, ULONG length, UrbCallback callback, PVOID context,
                                 ULONG startFrame, IsoInPackets* packets) = 0;
    virtual NTSTATUS RecvFeedback(PVOID buffer, ULONG length, UrbCallback callback,
                                  PVOID context) = 0;
    virtual ULONG BytesForFrames(ULONG frames, ULONG feedback) = 0;
    virtual ULONG NominalFeedback(BOOLEAN isInput) = 0;
    virtual ULONG FeedbackBufferLength() = 0;
    virtual VOID SetPendingFeedback(ULONG value) = 0;
    virtual ULONG CommitFeedback() = 0;
    virtual ULONG GetFeedback() = 0;
    virtual BOOLEAN HasFeedbackPipe(BOOLEAN isInput) = 0;
    virtual VOID AbortRender() = 0;
    virtual NTSTATUS RenderPipeAbort() = 0;
    virtual NTSTATUS ResetRenderPipe() = 0;
    virtual NTSTATUS ResetFeedbackPipe() = 0;
};

class CUSBAudioCL;

// The driver's engine: every call goes to the adapter's audio-class layer.
// Allocated from pool; owned and deleted by the adapter it is attached to.
IStreamEngine* CreateUsbStreamEngine(CUSBAudioCL* usb);
