// Test doubles for the adapter's two neighbours: a scripted streaming engine
// (the device side) that records every selection and holds every transfer
// until the test completes it, and a wave miniport that records positions and
// notifications.
#pragma once

#include "adapter.h"

#include <plat/kernel.h>
#include <plat/thread.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace adaptertest {

// How long the tests wait, in simulated time, for what the adapter's threads
// do on their own (plat::WaitUntil).
const ULONGLONG kWaitLimit = plat::Ms(3000);

// One transfer the adapter handed to the engine, kept so a test can complete it later through its
// callback and context. Render fills frames and data, capture fills startFrame and packets, and
// feedback fills only buffer and length.
struct SubmittedTransfer {
    UrbCallback callback = nullptr;
    PVOID context = nullptr;
    ULONG length = 0;
    ULONG frames = 0;
    ULONG startFrame = 0;
    PUCHAR buffer = nullptr;
    IsoInPackets* packets = nullptr; // capture: where the packets' layout may go
    std::vector<UCHAR> data;         // render: the bytes at submission
};

// Each submission waits in renders, captures or feedbacks until a Complete call pops it. Render
// and capture submissions also go to a history that is never popped. The atomic settings can
// change while the adapter's threads run; the plain ones are set before streaming.
class FakeEngine : public IStreamEngine {
public:
    // ---- device description, set by the test before streaming ------------
    BOOLEAN dsd = FALSE;
    BOOLEAN implicit = FALSE;
    BOOLEAN feedbackPipe = FALSE;
    // Each IsClockStable call reads this and counts one poll.
    std::atomic<bool> clockStable{true};
    // Returned by every IsFormatSupported call, whatever its arguments.
    NTSTATUS formatStatus = STATUS_SUCCESS;
    // Applied only to selections with nonzero channels, bits and rate.
    NTSTATUS selectStatus = STATUS_SUCCESS;
    ULONG deviceChannels = 0; // 0: as requested
    ULONG deviceBits = 0;     // 0: as requested
    ULONG maxBytesPerUrb = 4096;
    // urbBytesNominal, framesBelow and framesAbove are copied only into implicit-form selections.
    ULONG urbBytesNominal = 0;
    LONG framesBelow = 0;
    LONG framesAbove = 0;
    ULONG renderBytesPerUrb = 0; // what BytesForFrames answers
    // Returned for either direction. DevicePump also completes feedback transfers with this value.
    ULONG nominalFeedback = 0;
    ULONG feedbackLength = 12;
    // A failing status makes SendRenderUrb return it without queueing or recording the transfer.
    std::atomic<NTSTATUS> renderSubmitStatus{STATUS_SUCCESS};
    std::atomic<NTSTATUS> renderPipeAbortStatus{STATUS_SUCCESS};
    // The bus frame QueryCurrentFrame reports, starting at 1000.
    std::atomic<ULONG> frame{1000};

    // ---- what the adapter did ----------------------------------------------
    std::mutex lock;
    std::vector<StreamSelection> selections;
    // Each vector holds the request as the adapter passed it, before the fake fills the chosen
    // fields.
    std::vector<StreamSelection> selectionsImplicitForm;
    std::deque<SubmittedTransfer> renders, captures, feedbacks;
    std::vector<SubmittedTransfer> renderHistory, captureHistory;
    // Every SetPendingFeedback value in order. pendingFeedback holds the latest; currentFeedback
    // changes only on CommitFeedback.
    std::vector<ULONG> pendingFeedbackSet;
    std::atomic<int> formatQueries{0};
    std::atomic<int> abortRender{0}, renderPipeAbort{0}, resetRender{0}, resetFeedback{0};
    std::atomic<int> clockPolls{0};
    std::atomic<long> feedbackLengthQueries{0};
    ULONG pendingFeedback = 0, currentFeedback = 0;

    BOOLEAN IsDsd() override { return dsd; }
    BOOLEAN HasImplicitSource() override { return implicit; }
    NTSTATUS IsFormatSupported(BOOLEAN, ULONG, ULONG, ULONG) override {
        formatQueries++;
        return formatStatus;
    }
    // A request with zero channels, bits or rate is a release. It succeeds with every chosen field
    // zeroed, even when selectStatus fails. Otherwise channels and bits echo the request unless
    // deviceChannels or deviceBits is nonzero: a 2-channel request with deviceChannels 4 chooses
    // 4.
    NTSTATUS SelectStreamingFormat(StreamSelection* s, BOOLEAN implicitForm) override {
        std::lock_guard<std::mutex> g(lock);
        (implicitForm ? selectionsImplicitForm : selections).push_back(*s);
        if (s->channels == 0 || s->bits == 0 || s->rate == 0) {
            s->channelsChosen = s->bitsChosen = s->maxBytesPerUrb = s->urbBytesNominal = 0;
            s->framesBelow = s->framesAbove = 0;
            return STATUS_SUCCESS;
        }
        if (!NT_SUCCESS(selectStatus))
            return selectStatus;
        s->channelsChosen = deviceChannels ? deviceChannels : s->channels;
        s->bitsChosen = deviceBits ? deviceBits : s->bits;
        s->maxBytesPerUrb = maxBytesPerUrb;
        if (implicitForm) {
            s->urbBytesNominal = urbBytesNominal;
            s->framesBelow = framesBelow;
            s->framesAbove = framesAbove;
        }
        return STATUS_SUCCESS;
    }
    BOOLEAN IsClockStable(BOOLEAN) override {
        clockPolls++;
        return clockStable.load();
    }
    NTSTATUS QueryCurrentFrame(PULONG f) override {
        *f = frame.load();
        return STATUS_SUCCESS;
    }
    // The MDL is ignored. The context is taken as the adapter's TransferEntry, and its buffer is
    // copied into data at submission, so the test sees the bytes as sent.
    NTSTATUS SendRenderUrb(PVOID, PMDL, ULONG length, ULONG frames, UrbCallback callback,
                           PVOID context) override {
        NTSTATUS submit = renderSubmitStatus.load();
        if (!NT_SUCCESS(submit))
            return submit;
        SubmittedTransfer t;
        t.callback = callback;
        t.context = context;
        t.length = length;
        t.frames = frames;
        t.buffer = ((TransferEntry*)context)->buffer;
        t.data.assign(t.buffer, t.buffer + length);
        std::lock_guard<std::mutex> g(lock);
        renders.push_back(t);
        renderHistory.push_back(t);
        return STATUS_SUCCESS;
    }
    // Capture submissions always succeed. The buffer stays the adapter's and is filled only when
    // the test completes the transfer.
    NTSTATUS ReadCapture(PVOID buffer, ULONG length, UrbCallback callback, PVOID context,
                         ULONG startFrame, IsoInPackets* packets) override {
        SubmittedTransfer t;
        t.callback = callback;
        t.context = context;
        t.length = length;
        t.startFrame = startFrame;
        t.buffer = (PUCHAR)buffer;
        t.packets = packets;
        std::lock_guard<std::mutex> g(lock);
        captures.push_back(t);
        captureHistory.push_back(t);
        return STATUS_SUCCESS;
    }
    NTSTATUS RecvFeedback(PVOID buffer, ULONG length, UrbCallback callback,
                          PVOID context) override {
        SubmittedTransfer t;
        t.callback = callback;
        t.context = context;
        t.length = length;
        t.buffer = (PUCHAR)buffer;
        std::lock_guard<std::mutex> g(lock);
        feedbacks.push_back(t);
        return STATUS_SUCCESS;
    }
    ULONG BytesForFrames(ULONG, ULONG) override { return renderBytesPerUrb; }
    ULONG NominalFeedback(BOOLEAN) override { return nominalFeedback; }
    ULONG FeedbackBufferLength() override {
        feedbackLengthQueries++;
        return feedbackLength;
    }
    VOID SetPendingFeedback(ULONG value) override {
        std::lock_guard<std::mutex> g(lock);
        pendingFeedback = value;
        pendingFeedbackSet.push_back(value);
    }
    ULONG CommitFeedback() override {
        std::lock_guard<std::mutex> g(lock);
        currentFeedback = pendingFeedback;
        return currentFeedback;
    }
    ULONG GetFeedback() override {
        std::lock_guard<std::mutex> g(lock);
        return currentFeedback;
    }
    // Only the render direction can report a feedback pipe.
    BOOLEAN HasFeedbackPipe(BOOLEAN isInput) override { return isInput ? FALSE : feedbackPipe; }
    // Completes every pending transfer in all three queues, not just renders, with
    // STATUS_CANCELLED, synchronously on the calling thread.
    VOID AbortRender() override {
        abortRender++;
        CompleteAll(STATUS_CANCELLED);
    }
    // Completes all pending transfers before returning renderPipeAbortStatus; the counter rises
    // even when that status is a failure.
    NTSTATUS RenderPipeAbort() override {
        renderPipeAbort++;
        CompleteAll(STATUS_CANCELLED);
        return renderPipeAbortStatus;
    }
    NTSTATUS ResetRenderPipe() override {
        resetRender++;
        return STATUS_SUCCESS;
    }
    NTSTATUS ResetFeedbackPipe() override {
        resetFeedback++;
        return STATUS_SUCCESS;
    }

    // ---- completing transfers as the bus would (at DISPATCH_LEVEL) ---------
    // How many transfers a history holds (renderHistory, captureHistory).
    size_t Count(const std::vector<SubmittedTransfer>& history) {
        std::lock_guard<std::mutex> g(lock);
        return history.size();
    }
    // Reads under the lock, so a test can poll it while the adapter's threads submit.
    size_t Pending(std::deque<SubmittedTransfer>& q) {
        std::lock_guard<std::mutex> g(lock);
        return q.size();
    }
    // Returns a copy, so the callback later runs without the lock held. A callback that submits
    // again calls back into the fake, which takes the lock itself.
    bool Pop(std::deque<SubmittedTransfer>& q, SubmittedTransfer* out) {
        std::lock_guard<std::mutex> g(lock);
        if (q.empty())
            return false;
        *out = q.front();
        q.pop_front();
        return true;
    }
    // Raises IRQL to DISPATCH_LEVEL around the callback, as a bus completion would, then restores
    // the caller's level. value is the byte count the callback receives.
    static void Complete(const SubmittedTransfer& t, NTSTATUS status, ULONG value) {
        KIRQL old = KeGetCurrentIrql();
        plat_set_irql(DISPATCH_LEVEL);
        t.callback(status, value, t.context);
        plat_set_irql(old);
    }
    // Completes the oldest render transfer with its full length (or a failure).
    bool CompleteRender(NTSTATUS status = STATUS_SUCCESS) {
        SubmittedTransfer t;
        if (!Pop(renders, &t))
            return false;
        // A failed completion reports 0 bytes.
        Complete(t, status, NT_SUCCESS(status) ? t.length : 0);
        return true;
    }
    bool CompleteFeedback(NTSTATUS status, ULONG value) {
        SubmittedTransfer t;
        if (!Pop(feedbacks, &t))
            return false;
        Complete(t, status, value);
        return true;
    }
    // Fills the oldest capture transfer with `data` and completes it.
    bool CompleteCapture(NTSTATUS status, const std::vector<UCHAR>& data, ULONG reported = ~0u) {
        SubmittedTransfer t;
        if (!Pop(captures, &t))
            return false;
        // Copies at most the transfer's length: 300 bytes into a 256-byte transfer copies 256. A
        // reported value other than ~0u replaces the copied count, so a test can report more or
        // less than was written.
        ULONG n = (ULONG)std::min<size_t>(data.size(), t.length);
        if (n != 0)
            memcpy(t.buffer, data.data(), n);
        Complete(t, status, reported == ~0u ? n : reported);
        return true;
    }
    // Completes the oldest capture transfer as a bus layer that leaves the packets
    // where the device wrote them: each packet's bytes at its offset, the rest of
    // the buffer garbage, and the layout recorded for the adapter.
    struct CapturePacket {
        ULONG offset;
        std::vector<UCHAR> data;
    };
    // Returns false when no capture is pending, when the transfer carried no packet record, when
    // more than USBCL_MAX_ISO_PACKETS packets are given, or when a packet falls outside the
    // buffer.
    bool CompleteCapturePackets(const std::vector<CapturePacket>& packets) {
        SubmittedTransfer t;
        if (!Pop(captures, &t) || t.packets == nullptr || packets.size() > USBCL_MAX_ISO_PACKETS)
            return false;
        // The whole buffer is filled with 0xCC first, so bytes between packets are recognisable
        // garbage.
        memset(t.buffer, 0xCC, t.length);
        ULONG total = 0;
        t.packets->recorded = TRUE;
        t.packets->count = 0;
        for (const CapturePacket& p : packets) {
            // The offset is checked first, then the size against the space left, so the sum cannot
            // overflow. With length 100 and offset 90, at most 10 bytes fit.
            if (p.offset > t.length || p.data.size() > t.length - p.offset)
                return false;
            memcpy(t.buffer + p.offset, p.data.data(), p.data.size());
            t.packets->packet[t.packets->count].offset = p.offset;
            t.packets->packet[t.packets->count].length = (ULONG)p.data.size();
            t.packets->count++;
            total += (ULONG)p.data.size();
        }
        // The completion reports the sum of the packet lengths, not the buffer length: packets of
        // 192 and 188 bytes report 380.
        Complete(t, STATUS_SUCCESS, total);
        return true;
    }
    // Each loop runs until its queue is empty. Transfers that a callback resubmits during a loop
    // are completed by that same loop.
    void CompleteAll(NTSTATUS status) {
        while (CompleteRender(status)) {
        }
        while (CompleteFeedback(status, 0)) {
        }
        while (CompleteCapture(status, {})) {
        }
    }
};

// Completes every transfer the adapter submits, as a working device would,
// until destroyed. Used while streams stop so that their threads can drain.
class DevicePump {
public:
    // Each pass completes at most one render, one feedback and one capture, until the destructor
    // sets done. Captures complete with their full length and their buffer contents untouched.
    explicit DevicePump(FakeEngine* e, NTSTATUS s = STATUS_SUCCESS) : engine(e), status(s) {
        worker.Start("device pump", [this] {
            while (!done.load()) {
                engine->CompleteRender(status);
                engine->CompleteFeedback(status, engine->nominalFeedback);
                SubmittedTransfer t;
                if (engine->Pop(engine->captures, &t))
                    FakeEngine::Complete(t, status, NT_SUCCESS(status) ? t.length : 0);
                plat_sleep_100ns(2000); // 200 us
            }
        });
    }
    // done is set before the join, so the current pass finishes and no transfer is completed after
    // the destructor returns.
    ~DevicePump() {
        done = true;
        worker.join();
    }

private:
    FakeEngine* engine;
    NTSTATUS status;
    std::atomic<bool> done{false};
    plat::Thread worker;
};

// Records what the adapter reports. Reference counting does nothing, and every QueryInterface is
// refused with a null result.
class FakeMiniport : public IMiniportUsbAudio {
public:
    std::mutex lock;
    std::vector<PVOID> renderPositions, capturePositions;
    std::vector<ULONG> advances;
    std::atomic<int> renderNotifications{0}, captureNotifications{0}, toggles{0};
    std::atomic<int> clearBuffers{0};
    // IsAsioStream answers from these, one flag per direction.
    BOOLEAN asioRender = FALSE, asioCapture = FALSE;

    NTSTATUS QueryInterface(REFIID, PVOID* object) override {
        *object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    void TimingNotification(BOOLEAN capture) override {
        (capture ? captureNotifications : renderNotifications)++;
    }
    void SetRenderPosition(PVOID address) override {
        std::lock_guard<std::mutex> g(lock);
        renderPositions.push_back(address);
    }
    void SetCapturePosition(PVOID address) override {
        std::lock_guard<std::mutex> g(lock);
        capturePositions.push_back(address);
    }
    void ClearBuffer(BOOLEAN) override { clearBuffers++; }
    BOOLEAN IsAsioStream(BOOLEAN capture) override { return capture ? asioCapture : asioRender; }
    void BufferToggle() override { toggles++; }
    void OutputReady() override {}
    void Silence(BOOLEAN, PVOID, ULONG) override {}
    void OutputDelay(ULONG) override {}
    // Each advance is recorded in order, under the lock.
    void AdvanceRenderPosition(ULONG bytes) override {
        std::lock_guard<std::mutex> g(lock);
        advances.push_back(bytes);
    }
    void ReportDeviceError(BOOLEAN, NTSTATUS) override {}
};

} // namespace adaptertest
