// The driver's streaming engine: the adapter's stream calls, forwarded to the
// device's audio-class layer.
#include "streamengine.h"
#include "usbaudiocl.h"

namespace {

// Hands each IStreamEngine call unchanged to the held audio-class layer. It is reachable only
// through CreateUsbStreamEngine, and its memory comes from IStreamEngine's operator new.
class CUsbStreamEngine : public IStreamEngine {
public:
    // Only the pointer is kept. There is no destructor here, so deleting the engine never deletes
    // the device, and the device must outlive the engine because every call dereferences it.
    explicit CUsbStreamEngine(CUSBAudioCL* device) : usb(device) {}

    BOOLEAN IsDsd() override { return usb->IsDsd(); }
    BOOLEAN HasImplicitSource() override { return usb->HasImplicitSource(); }
    NTSTATUS IsFormatSupported(BOOLEAN isInput, ULONG channels, ULONG bits, ULONG rate) override {
        return usb->IsFormatSupported(isInput, channels, bits, rate);
    }
    // Both overloads receive the same request fields.
    NTSTATUS SelectStreamingFormat(StreamSelection* s, BOOLEAN implicit) override {
        // Only the implicit-feedback form fills urbBytesNominal, framesBelow and framesAbove. On
        // the other path those three keep whatever the caller put there.
        if (implicit)
            return usb->SelectStreamingFormat(s->isInput, s->channels, s->bits, s->rate,
                                              s->framesPerUrb, &s->channelsChosen, &s->bitsChosen,
                                              &s->urbBytesNominal, &s->framesBelow, &s->framesAbove,
                                              &s->maxBytesPerUrb);
        return usb->SelectStreamingFormat(s->isInput, s->channels, s->bits, s->rate,
                                          s->framesPerUrb, &s->channelsChosen, &s->bitsChosen,
                                          &s->maxBytesPerUrb);
    }
    BOOLEAN IsClockStable(BOOLEAN isInput) override { return usb->IsClockStable(isInput); }
    NTSTATUS QueryCurrentFrame(PULONG frame) override { return usb->QueryCurrentFrame(frame); }

    NTSTATUS SendRenderUrb(PVOID buffer, PMDL mdl, ULONG length, ULONG frames, UrbCallback callback,
                           PVOID context) override {
        return usb->SendRenderUrb(buffer, mdl, length, frames, callback, context);
    }
    // startFrame and packets pass straight through, so where the captured data lies in the buffer
    // is decided by the device layer.
    NTSTATUS ReadCapture(PVOID buffer, ULONG length, UrbCallback callback, PVOID context,
                         ULONG startFrame, IsoInPackets* packets) override {
        return usb->ReadCapture(buffer, length, callback, context, startFrame, packets);
    }
    NTSTATUS RecvFeedback(PVOID buffer, ULONG length, UrbCallback callback,
                          PVOID context) override {
        return usb->RecvFeedback(buffer, length, callback, context);
    }
    ULONG BytesForFrames(ULONG frames, ULONG feedback) override {
        return usb->BytesForFrames(frames, feedback);
    }
    ULONG NominalFeedback(BOOLEAN isInput) override { return usb->NominalFeedback(isInput); }
    ULONG FeedbackBufferLength() override { return usb->FeedbackBufferLength(); }
    VOID SetPendingFeedback(ULONG value) override { usb->SetPendingFeedback(value); }
    ULONG CommitFeedback() override { return usb->CommitFeedback(); }
    ULONG GetFeedback() override { return usb->GetFeedback(); }
    BOOLEAN HasFeedbackPipe(BOOLEAN isInput) override { return usb->HasFeedbackPipe(isInput); }
    VOID AbortRender() override { usb->AbortRender(); }
    NTSTATUS RenderPipeAbort() override { return usb->RenderPipeAbort(); }
    NTSTATUS ResetRenderPipe() override { return usb->ResetRenderPipe(); }
    NTSTATUS ResetFeedbackPipe() override { return usb->ResetFeedbackPipe(); }

private:
    // Never null, because the factory refuses a null device.
    CUSBAudioCL* usb;
};

} // namespace

// Returns NULL when usb is NULL. Because operator new is noexcept, a failed pool allocation also
// makes the new expression yield NULL without running the constructor, so callers must check the
// result.
IStreamEngine* CreateUsbStreamEngine(CUSBAudioCL* usb) {
    if (usb == NULL)
        return NULL;
    return new CUsbStreamEngine(usb);
}
