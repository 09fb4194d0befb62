// The whole driver stack on a simulated device; see stack.h.
#include "sim/harness/stack.h"

#include "adapter.h"
#include "streamengine.h"

#include <pc/pctest.h>
#include <plat/kernel.h>
#include <plat/thread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace sim {

namespace {

// Packs four characters into a pool tag, first character in the low byte, so LeakCheck can count
// live blocks under it as it does the driver's own tags.
const ULONG kBpmtTag = ((ULONG)'B' | ((ULONG)'P' << 8) | ((ULONG)'M' << 16) | ((ULONG)'T' << 24));
// Size of the guard zone before and after each cyclic buffer; SetFormat fills both zones with
// kGuardByte and BuffersIntact checks that they still hold it.
const size_t kGuard = 64;
const uint8_t kGuardByte = 0xA5;

// Counters shared by the engine tap (allocated from pool and owned by the
// adapter) and the stack (which outlives the adapter).
struct TapCounters {
    // Held only around counter updates and around the copy in Stack::Counters, with no other lock
    // taken while it is held.
    std::mutex lock;
    StackCounters c;
};

// The driver's own streaming engine, with every call counted on the way through.
class TapEngine : public IStreamEngine {
public:
    // Owns engine, which the destructor deletes, but only borrows counters, which live in
    // Stack::Impl and must outlive the tap.
    TapEngine(IStreamEngine* engine, TapCounters* counters) : inner(engine), tap(counters) {}
    ~TapEngine() override { delete inner; }

    BOOLEAN IsDsd() override { return inner->IsDsd(); }
    BOOLEAN HasImplicitSource() override { return inner->HasImplicitSource(); }
    NTSTATUS IsFormatSupported(BOOLEAN isInput, ULONG channels, ULONG bits, ULONG rate) override {
        return inner->IsFormatSupported(isInput, channels, bits, rate);
    }
    NTSTATUS SelectStreamingFormat(StreamSelection* s, BOOLEAN implicit) override {
        return inner->SelectStreamingFormat(s, implicit);
    }
    BOOLEAN IsClockStable(BOOLEAN isInput) override { return inner->IsClockStable(isInput); }
    NTSTATUS QueryCurrentFrame(PULONG frame) override { return inner->QueryCurrentFrame(frame); }
    NTSTATUS SendRenderUrb(PVOID buffer, PMDL mdl, ULONG length, ULONG frames, UrbCallback callback,
                           PVOID context) override {
        // The render URB and its length are counted only when the inner engine accepted it, so
        // renderUrbs counts submissions, not completions.
        NTSTATUS status = inner->SendRenderUrb(buffer, mdl, length, frames, callback, context);
        if (NT_SUCCESS(status)) {
            std::lock_guard<std::mutex> g(tap->lock);
            tap->c.renderUrbs++;
            tap->c.renderUrbBytes += length;
        }
        return status;
    }
    NTSTATUS ReadCapture(PVOID buffer, ULONG length, UrbCallback callback, PVOID context,
                         ULONG startFrame, IsoInPackets* packets) override {
        // The completion passes through the tap, which counts the failed ones.
        auto* pass = new CaptureCompletion{callback, context, tap};
        // The inner engine gets CaptureCompleted with a heap wrapper as its context, so the
        // caller's callback and context ride along and the outcome can be counted before they are
        // called.
        NTSTATUS status =
            inner->ReadCapture(buffer, length, CaptureCompleted, pass, startFrame, packets);
        if (NT_SUCCESS(status)) {
            std::lock_guard<std::mutex> g(tap->lock);
            tap->c.captureUrbs++;
        } else {
            // A rejected read frees its wrapper here; only accepted reads leave the wrapper to
            // CaptureCompleted.
            delete pass;
        }
        return status;
    }
    NTSTATUS RecvFeedback(PVOID buffer, ULONG length, UrbCallback callback,
                          PVOID context) override {
        NTSTATUS status = inner->RecvFeedback(buffer, length, callback, context);
        if (NT_SUCCESS(status)) {
            std::lock_guard<std::mutex> g(tap->lock);
            tap->c.feedbackReads++;
        }
        return status;
    }
    ULONG BytesForFrames(ULONG frames, ULONG feedback) override {
        return inner->BytesForFrames(frames, feedback);
    }
    ULONG NominalFeedback(BOOLEAN isInput) override { return inner->NominalFeedback(isInput); }
    ULONG FeedbackBufferLength() override { return inner->FeedbackBufferLength(); }
    VOID SetPendingFeedback(ULONG value) override { inner->SetPendingFeedback(value); }
    // The value the driver sizes a render transfer with: the one it commits.
    ULONG CommitFeedback() override {
        ULONG value = inner->CommitFeedback();
        // Feedback statistics are kept only when the render direction has a feedback pipe;
        // otherwise the committed value passes through uncounted.
        if (inner->HasFeedbackPipe(FALSE)) {
            std::lock_guard<std::mutex> g(tap->lock);
            StackCounters& c = tap->c;
            // The first sample seeds both min and max, since both start at 0. Example: committed
            // values 49, 48, 50 give min 48, max 50, last 50 and 3 samples.
            if (c.feedbackSamples == 0 || value < c.feedbackMin)
                c.feedbackMin = value;
            if (c.feedbackSamples == 0 || value > c.feedbackMax)
                c.feedbackMax = value;
            c.feedbackLast = value;
            c.feedbackSamples++;
        }
        return value;
    }
    ULONG GetFeedback() override { return inner->GetFeedback(); }
    BOOLEAN HasFeedbackPipe(BOOLEAN isInput) override { return inner->HasFeedbackPipe(isInput); }
    VOID AbortRender() override {
        // AbortRender and RenderPipeAbort both add to renderAborts, so that counter cannot tell
        // them apart.
        Count(&StackCounters::renderAborts);
        inner->AbortRender();
    }
    NTSTATUS RenderPipeAbort() override {
        Count(&StackCounters::renderAborts);
        return inner->RenderPipeAbort();
    }
    NTSTATUS ResetRenderPipe() override {
        Count(&StackCounters::renderPipeResets);
        return inner->ResetRenderPipe();
    }
    NTSTATUS ResetFeedbackPipe() override {
        Count(&StackCounters::feedbackPipeResets);
        return inner->ResetFeedbackPipe();
    }

private:
    struct CaptureCompletion {
        UrbCallback callback;
        PVOID context;
        TapCounters* tap;
    };
    static void CaptureCompleted(NTSTATUS status, ULONG bytes, PVOID context) {
        // The wrapper is copied out and freed before anything else, so each accepted read frees it
        // here exactly once.
        CaptureCompletion pass = *static_cast<CaptureCompletion*>(context);
        delete static_cast<CaptureCompletion*>(context);
        if (!NT_SUCCESS(status)) {
            std::lock_guard<std::mutex> g(pass.tap->lock);
            pass.tap->c.captureFailures++;
        }
        // A null callback is allowed: a failure is still counted, but nothing is called.
        if (pass.callback != NULL)
            pass.callback(status, bytes, pass.context);
    }

    // Takes a pointer to a StackCounters member, such as &StackCounters::renderPipeResets, so each
    // counted engine call is one locked increment.
    void Count(uint64_t StackCounters::*field) {
        std::lock_guard<std::mutex> g(tap->lock);
        (tap->c.*field)++;
    }

    // The owned engine every call is forwarded to.
    IStreamEngine* inner;
    TapCounters* tap;
};

// One direction of the stand-in wave stream.
struct StreamSide {
    // Set by SetFormat; its FrameBytes sizes the buffer and is the unit render data is written in.
    ClientFormat format;
    std::vector<uint8_t> storage; // guard + buffer + guard
    uint32_t size = 0;            // cyclic buffer bytes (whole frames)
    bool running = false;
    // Render: what was written into the buffer and handed over, and what the
    // adapter took by its position.
    uint64_t written = 0;
    // The sum of forward distances between successive render positions, so it keeps counting
    // across laps of the buffer.
    uint64_t taken = 0;
    // The last render position as a buffer offset; the next position is measured from it.
    uint32_t positionOffset = 0;
    // Capture: the adapter's position, and what was read out of the buffer.
    uint64_t positionUpdates = 0, updatesSeen = 0;
    // Where the last service pass stopped reading captured bytes; each pass catches it up to
    // positionOffset.
    uint32_t readOffset = 0;
    // Holds captured bytes only while no sink is set; collectedBytes counts them either way.
    std::vector<uint8_t> collected;
    uint64_t collectedBytes = 0;

    // Start of the cyclic buffer, just past the front guard, or null before SetFormat allocated
    // storage.
    uint8_t* Base() { return storage.empty() ? nullptr : storage.data() + kGuard; }
};

} // namespace

struct Stack::Impl final : public IMiniportUsbAudio {
    StackOptions options;
    std::unique_ptr<LeakCheck> leaks;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    // Shared with the TapEngine, which keeps a pointer to this member for as long as the adapter
    // has it.
    TapCounters tap;

    // Guards both StreamSides, the source and its offset, captureSink, badPositions and
    // serviceStop. It is mutable so Stack's const readers can take it. Wherever both locks are
    // taken, serviceLock comes first.
    mutable std::mutex lock;
    // Held for a whole service pass, so that a stream being paused is not
    // handed a region after the adapter flushed its list.
    std::mutex serviceLock;
    // A synchronization event, so each set releases the single service wait and then resets
    // itself.
    KEVENT wake; // a timing notification or a stream start: service now
    StreamSide render, capture;
    std::shared_ptr<const PcmSource> source;
    // Bytes of the source already written into the render buffer; reset by a render SetFormat and
    // by SetRenderSource.
    uint64_t sourceOffset = 0;
    Stack::CaptureSink captureSink;
    // Positions that fell outside their buffer; any at all makes BuffersIntact return false.
    uint64_t badPositions = 0;
    bool serviceStop = false;
    plat::Thread service;
    // The adapter the service pass calls; TearDown clears it only after the service thread has
    // been joined.
    CAdapterUsbAudio* adapter = nullptr;

    // ---- IMiniportUsbAudio ----
    NTSTATUS QueryInterface(REFIID, PVOID* object) override {
        *object = NULL;
        // No other interfaces are offered; object is nulled before the failure is returned.
        return STATUS_INVALID_PARAMETER;
    }
    // The reference count is fixed: the Impl lives as long as its Stack, whatever references the
    // adapter holds.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    // Counts the notification for its direction, then sets wake so the service thread runs a pass
    // without waiting out its 10 ms period.
    void TimingNotification(BOOLEAN isCapture) override {
        {
            std::lock_guard<std::mutex> g(tap.lock);
            (isCapture ? tap.c.captureNotifications : tap.c.renderNotifications)++;
        }
        KeSetEvent(&wake, 0, FALSE);
    }
    // Offset of an address within the side's buffer, or false when outside.
    bool OffsetOf(StreamSide& side, PVOID address, uint32_t* offset) {
        uint8_t* base = side.Base();
        uint8_t* p = static_cast<uint8_t*>(address);
        // An address exactly at the buffer end is accepted, and the modulo maps it to offset 0.
        // Example: with size 76800, p = base + 76800 gives offset 0.
        if (base == nullptr || p < base || p > base + side.size) {
            badPositions++;
            return false;
        }
        *offset = static_cast<uint32_t>(p - base) % side.size;
        return true;
    }
    void SetRenderPosition(PVOID address) override {
        {
            std::lock_guard<std::mutex> g(lock);
            uint32_t offset;
            if (OffsetOf(render, address, &offset)) {
                // Adds the forward distance from the last position, wrapping at the buffer end.
                // Example: size 1000, old offset 900, new offset 100: (100 + 1000 - 900) % 1000 =
                // 200 bytes taken. A move of exactly one lap adds 0.
                render.taken += (offset + render.size - render.positionOffset) % render.size;
                render.positionOffset = offset;
            }
        }
        // The update is counted even when its address was rejected; lock is released before
        // tap.lock is taken, so this method never holds both.
        std::lock_guard<std::mutex> g(tap.lock);
        tap.c.renderPositionUpdates++;
    }
    void SetCapturePosition(PVOID address) override {
        {
            std::lock_guard<std::mutex> g(lock);
            uint32_t offset;
            if (OffsetOf(capture, address, &offset)) {
                capture.positionOffset = offset;
                // ServiceOnce looks for a new update count rather than a changed offset, so a
                // position that lands on the same offset after a full lap still gets read.
                capture.positionUpdates++;
            }
        }
        std::lock_guard<std::mutex> g(tap.lock);
        tap.c.capturePositionUpdates++;
    }
    void ClearBuffer(BOOLEAN) override {}
    BOOLEAN IsAsioStream(BOOLEAN) override { return FALSE; }
    void BufferToggle() override {
        std::lock_guard<std::mutex> g(tap.lock);
        tap.c.bufferToggles++;
    }
    void OutputReady() override {}
    void Silence(BOOLEAN, PVOID buffer, ULONG length) override {
        // Zeroes the given span; a null buffer does nothing.
        if (buffer != NULL)
            memset(buffer, 0, length);
    }
    void OutputDelay(ULONG) override {}
    void AdvanceRenderPosition(ULONG bytes) override {
        std::lock_guard<std::mutex> g(tap.lock);
        tap.c.renderUnderruns++;
        tap.c.renderUnderrunBytes += bytes;
    }
    void ReportDeviceError(BOOLEAN, NTSTATUS) override {}

    // ---- the stream's service routine ----
    // Runs as the port's service group DPC would, at DISPATCH_LEVEL: render
    // data is written ahead of the play position and queued, captured data is
    // read up to the capture position and its space queued again.
    void ServiceOnce() {
        // Each direction needs up to two regions, because a span of the cyclic buffer splits in
        // two where it wraps.
        struct Region {
            uint8_t* address;
            uint32_t length;
        };
        Region renderRegions[2] = {}, captureRegions[2] = {};
        bool notify = false;
        // Held for the whole pass, including the sink call and the adapter calls, so Pause and
        // SetCaptureSink wait for a pass in flight to finish.
        std::lock_guard<std::mutex> pass(serviceLock);
        // Bytes for the sink are gathered here under lock and delivered only after lock is
        // released.
        std::vector<uint8_t> toSink;
        {
            std::lock_guard<std::mutex> g(lock);
            StreamSide& r = render;
            // Render needs a buffer and a non-empty source; once the source is used up, n stays 0
            // and nothing is queued.
            if (r.size != 0 && source && source->Bytes() != 0) {
                const uint32_t frame = r.format.FrameBytes();
                // Target lead over the play position, capped at one frame less than the buffer.
                // Example: 48000 Hz with 4-byte frames and aheadMs 100 gives 19200 bytes; a 400 ms
                // buffer is 76800 bytes, so the cap is 76796 and 19200 stands.
                const uint64_t ahead = std::min<uint64_t>(
                    uint64_t(r.format.rate) * frame * options.aheadMs / 1000, r.size - frame);
                // room is how far written trails taken plus the lead, or 0 when written is already
                // that far ahead; both counters only grow, which is why they are 64-bit.
                uint64_t room = r.taken + ahead > r.written ? r.taken + ahead - r.written : 0;
                uint64_t n = std::min<uint64_t>(room, source->Bytes() - sourceOffset);
                // Only whole frames are written, so a source tail shorter than one frame is never
                // queued.
                n -= n % frame;
                uint32_t offset = static_cast<uint32_t>(r.written % r.size);
                for (int i = 0; i < 2 && n != 0; ++i) {
                    // Example: size 76800, offset 70000 and n 19200 give a first part of 6800
                    // bytes up to the end and a second of 12400 bytes from offset 0.
                    uint32_t part = static_cast<uint32_t>(std::min<uint64_t>(n, r.size - offset));
                    source->Read(sourceOffset, r.Base() + offset, part);
                    renderRegions[i] = {r.Base() + offset, part};
                    sourceOffset += part;
                    r.written += part;
                    n -= part;
                    offset = 0;
                }
                // RenderNotify goes out only while the stream runs; the pre-fill in Run happens
                // before running is set, so it queues data without notifying.
                notify = r.running && renderRegions[0].length != 0;
            }
            StreamSide& c = capture;
            // Capture is read only when SetCapturePosition reported at least once since the last
            // pass.
            if (c.size != 0 && c.running && c.positionUpdates != c.updatesSeen) {
                uint32_t delta = (c.positionOffset + c.size - c.readOffset) % c.size;
                // A delta of 0 together with a new update count means the position went a whole
                // lap since the last read.
                if (delta == 0)
                    delta = c.size; // a whole lap: the buffer is full
                uint32_t offset = c.readOffset;
                for (int i = 0; i < 2 && delta != 0; ++i) {
                    uint32_t part = std::min(delta, c.size - offset);
                    // With a sink set, the bytes go to the sink after the lock is released;
                    // otherwise they are appended to collected.
                    std::vector<uint8_t>& into = captureSink ? toSink : c.collected;
                    into.insert(into.end(), c.Base() + offset, c.Base() + offset + part);
                    c.collectedBytes += part;
                    // The span just read is handed back to the adapter as free space.
                    captureRegions[i] = {c.Base() + offset, part};
                    delta -= part;
                    offset = 0;
                }
                // Reading catches up fully, so the next pass starts where this position stood.
                c.readOffset = c.positionOffset;
                c.updatesSeen = c.positionUpdates;
            }
        }
        // Still under the service pass, so the sink sees the bytes in order.
        if (!toSink.empty())
            captureSink(toSink.data(), toSink.size());
        // The adapter is called at DISPATCH_LEVEL, as from the port's DPC, and outside lock, so
        // adapter callbacks such as SetRenderPosition can still take it.
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        for (const Region& region : renderRegions)
            if (region.length != 0)
                adapter->QueueRenderData(region.address, region.length);
        for (const Region& region : captureRegions)
            if (region.length != 0)
                adapter->QueueCaptureSpace(region.address, region.length);
        if (notify)
            adapter->RenderNotify();
        KeLowerIrql(old);
    }

    // Services every 10 ms, and at once when the adapter notifies.
    void ServiceLoop() {
        LARGE_INTEGER period;
        // A negative time is relative in the kernel wait convention, so each wait lasts at most 10
        // ms from when it begins.
        period.QuadPart = -(LONGLONG)plat::Ms(10);
        for (;;) {
            // Returns on timeout or when wake is set; either way the stop flag is checked before a
            // pass runs.
            KeWaitForSingleObject(&wake, Executive, KernelMode, FALSE, &period);
            {
                std::lock_guard<std::mutex> g(lock);
                // Read under lock, the same lock TearDown sets it under.
                if (serviceStop)
                    break;
            }
            ServiceOnce();
        }
    }
};

// Snapshots every counter when made; Start makes one before building anything, so everything the
// stack leaves alive shows as a positive delta.
LeakCheck::LeakCheck()
    : usba_(plat_pool_live_count(USBCL_POOL_TAG)), pccr_(plat_pool_live_count(ADAPTER_PCCR_TAG)),
      bpmt_(plat_pool_live_count(kBpmtTag)), irps_(plat_irp_live_count()),
      mdls_(plat_mdl_live_count()), threads_(plat_system_thread_count()),
      objects_(plat_object_live_count()), handles_(pc::KsOpenHandles()) {}

LeakReport LeakCheck::Compare(bool workDrained) const {
    // System threads end a little after they signal their object.
    plat::WaitUntil([&] { return plat_system_thread_count() <= threads_; }, plat::Ms(5000),
                    "system threads ending");
    LeakReport report;
    report.workDrained = workDrained;
    // Deltas are signed, so a count below its snapshot shows as a negative number instead of
    // wrapping.
    auto delta = [](size_t now, size_t before) { return int64_t(now) - int64_t(before); };
    report.usbaBlocks = delta(plat_pool_live_count(USBCL_POOL_TAG), usba_);
    report.pccrBlocks = delta(plat_pool_live_count(ADAPTER_PCCR_TAG), pccr_);
    report.bpmtBlocks = delta(plat_pool_live_count(kBpmtTag), bpmt_);
    report.irps = delta(plat_irp_live_count(), irps_);
    report.mdls = delta(plat_mdl_live_count(), mdls_);
    report.threads = delta(plat_system_thread_count(), threads_);
    report.objects = delta(plat_object_live_count(), objects_);
    report.ksHandles = delta(pc::KsOpenHandles(), handles_);
    return report;
}

void WritePerformanceParameters(const StackOptions& options, bool clear) {
    // Clearing first drops any values already there; a second device on a shared bus leaves the
    // registry as it is.
    if (clear)
        plat_registry_clear();
    const char16_t* key = u"\\Registry\\Machine\\SOFTWARE\\VORN\\Sample Device Performance";
    plat_registry_create_key(key);
    const struct {
        const char16_t* name;
        uint32_t value;
    } params[] = {{u"param1", options.renderFramesPerTransfer},
                  {u"param2", options.renderTransfers},
                  {u"param3", options.captureFramesPerTransfer},
                  {u"param4", options.captureTransfers}};
    // A zero option is skipped, so the driver's default applies to that parameter.
    for (const auto& p : params)
        if (p.value != 0)
            plat_registry_set_dword(key, p.name, p.value);
}

uint8_t StreamEndpoint(const UsbDevice& device, EndpointRole role) {
    // OutData is searched among OUT addresses 0x01 to 0x0F and every other role among IN addresses
    // 0x81 to 0x8F; the lowest match wins, and 0 means none.
    const uint8_t first = role == EndpointRole::OutData ? 0x01 : 0x81;
    for (uint8_t a = first; a < first + 15; ++a)
        if (device.Stats(a).role == role)
            return a;
    return 0;
}

std::string LeakReport::Describe() const {
    std::string s;
    // Each non-zero delta becomes "name +n" or "name -n", joined by commas; the result is "none"
    // only when nothing was added.
    auto add = [&](const char* name, int64_t v) {
        if (v != 0)
            s += std::string(s.empty() ? "" : ", ") + name + " " + (v > 0 ? "+" : "") +
                 std::to_string(v);
    };
    add("USBA blocks", usbaBlocks);
    add("PcCr blocks", pccrBlocks);
    add("BPMT blocks", bpmtBlocks);
    add("IRPs", irps);
    add("MDLs", mdls);
    add("system threads", threads);
    add("objects", objects);
    add("KS handles", ksHandles);
    if (!workDrained)
        s += std::string(s.empty() ? "" : ", ") + "work items still queued";
    return s.empty() ? "none" : s;
}

std::string StatusName(int32_t status) {
    if (const char* name = plat_status_name(static_cast<NTSTATUS>(status)))
        return name;
    char text[32];
    // Statuses without a platform name are printed as 0x followed by eight upper-case hex digits.
    snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
    return text;
}

std::unique_ptr<Stack> Stack::Create(const DeviceSpec& spec, const StackOptions& options,
                                     std::string* error) {
    std::unique_ptr<Stack> stack(new Stack());
    // Start has already torn down whatever it built, and the unique_ptr then deletes the Stack.
    if (!stack->Start(spec, options, error))
        return nullptr;
    return stack;
}

std::unique_ptr<Stack> Stack::CreateOnBus(UsbBus& bus, const DeviceSpec& spec,
                                          const StackOptions& options, std::string* error) {
    std::unique_ptr<Stack> stack(new Stack());
    // The device joins the caller's bus, which the caller keeps owning and must keep alive while
    // this stack uses it.
    if (!stack->Start(spec, options, error, &bus))
        return nullptr;
    return stack;
}

bool Stack::Start(const DeviceSpec& spec, const StackOptions& options, std::string* error,
                  UsbBus* sharedBus) {
    // The leak snapshot is taken before anything else is built. Each failure below calls TearDown,
    // which copes with a half-built stack.
    impl_ = std::make_unique<Impl>();
    Impl& m = *impl_;
    m.options = options;
    m.leaks = std::make_unique<LeakCheck>();
    // wake must be ready before anything can call TimingNotification or Run.
    KeInitializeEvent(&m.wake, SynchronizationEvent, FALSE);
    plat_name_object(&m.wake, "stand-in stream service");

    // The registry is cleared only when this stack owns its bus.
    WritePerformanceParameters(options, sharedBus == nullptr);

    if (sharedBus == nullptr)
        bus_ = std::make_unique<UsbBus>();
    busInUse_ = sharedBus != nullptr ? sharedBus : bus_.get();
    device_ = &busInUse_->AddDevice(spec);
    // The bus clock runs before the adapter is started against the device.
    busInUse_->StartClock();
    m.driver = plat_create_driver_object(u"\\Driver\\simstack");
    if (m.driver == nullptr || IoCreateDevice(m.driver, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                              &m.fdo) != STATUS_SUCCESS) {
        if (error)
            *error = "no device object";
        TearDown();
        return false;
    }
    // Built in non-paged pool; a null result is reported as no adapter.
    adapter_ = new (NonPagedPool) CAdapterUsbAudio(nullptr);
    if (adapter_ == nullptr) {
        if (error)
            *error = "no adapter";
        TearDown();
        return false;
    }
    // The stack's own reference; TearDown drops it with NonDelegatingRelease.
    adapter_->NonDelegatingAddRef();
    m.adapter = adapter_;
    IStreamEngine* engine = CreateUsbStreamEngine(adapter_->Usb());
    // The engine is wrapped so its calls are counted; with no engine, nothing is attached and the
    // engine counters stay at 0.
    if (engine != nullptr)
        adapter_->AttachStreamEngine(new TapEngine(engine, &m.tap));
    NTSTATUS status = adapter_->Init(busInUse_->DeviceObject(*device_), m.fdo);
    if (!NT_SUCCESS(status)) {
        if (error)
            *error = "adapter start-up failed: " + StatusName(status);
        TearDown();
        return false;
    }
    adapter_->SetWaveMiniport(&m);
    // Started last, once the adapter has its miniport; the lambda holds the Impl by reference, and
    // TearDown joins the thread before the Impl can go away.
    m.service.Start("stand-in stream service", [&m] { m.ServiceLoop(); });
    return true;
}

Stack::~Stack() {
    // Destruction tears down if the caller did not, discarding the leak report.
    if (!tornDown_)
        TearDown();
}

int32_t Stack::SetFormat(bool capture, const ClientFormat& format) {
    Impl& m = *impl_;
    // The adapter must accept the format first; on failure the side's old buffer and state are
    // left untouched.
    NTSTATUS status = adapter_->SetFormat(capture, format.channels, format.bits, format.rate);
    if (!NT_SUCCESS(status))
        return status;
    std::lock_guard<std::mutex> g(m.lock);
    StreamSide& side = capture ? m.capture : m.render;
    // At least 1, so a zero-size frame cannot divide by zero in the rounding below.
    const uint32_t frame = std::max<uint32_t>(format.FrameBytes(), 1);
    uint64_t bytes = uint64_t(format.rate) * frame * m.options.bufferMs / 1000;
    // Rounded down to whole frames, with a floor of two frames. Example: 44100 Hz, 6-byte frames,
    // 400 ms gives 105840 bytes, already whole frames; 8000 Hz, 2-byte frames, 0 ms gives 0,
    // raised to 4.
    bytes = std::max<uint64_t>(bytes - bytes % frame, 2 * frame);
    // A fresh side drops the old buffer, positions, counts and collected bytes.
    side = StreamSide();
    side.format = format;
    side.size = static_cast<uint32_t>(bytes);
    side.storage.assign(side.size + 2 * kGuard, 0);
    memset(side.storage.data(), kGuardByte, kGuard);
    memset(side.storage.data() + kGuard + side.size, kGuardByte, kGuard);
    if (capture) {
        // The implicit-feedback pair shares one format: the adapter set both.
    } else {
        // A new render format plays the source again from its start.
        m.sourceOffset = 0;
    }
    return STATUS_SUCCESS;
}

int32_t Stack::Run(bool capture) {
    Impl& m = *impl_;
    if (!capture)
        m.ServiceOnce(); // the port fills the buffer before the stream runs
    NTSTATUS status = adapter_->StartStream(capture);
    if (!NT_SUCCESS(status))
        return status;
    if (capture) {
        uint8_t* base;
        uint32_t size;
        {
            std::lock_guard<std::mutex> g(m.lock);
            StreamSide& c = m.capture;
            // Positions restart at the buffer start, to match the whole buffer handed over as free
            // space below.
            c.readOffset = c.positionOffset = 0;
            c.positionUpdates = c.updatesSeen = 0;
            base = c.Base();
            size = c.size;
        }
        if (base != nullptr)
            adapter_->QueueCaptureSpace(base, size);
    }
    {
        // running is set before RunStream, and wake is set after it, so the first service pass
        // sees the stream running.
        std::lock_guard<std::mutex> g(m.lock);
        (capture ? m.capture : m.render).running = true;
    }
    status = adapter_->RunStream(capture);
    KeSetEvent(&m.wake, 0, FALSE);
    return status;
}

int32_t Stack::Pause(bool capture) {
    {
        // serviceLock comes first, in the order ServiceOnce uses, and waits out a pass in flight
        // before running goes false.
        std::lock_guard<std::mutex> pass(impl_->serviceLock);
        std::lock_guard<std::mutex> g(impl_->lock);
        (capture ? impl_->capture : impl_->render).running = false;
    }
    return adapter_->PauseStream(capture);
}

int32_t Stack::Halt(bool capture) {
    return adapter_->HaltStream(capture);
}

int32_t Stack::Stop(bool capture) {
    return adapter_->StopStream(capture);
}

void Stack::Close(bool capture) {
    adapter_->ClearFormat(capture);
}

void Stack::SetRenderSource(std::vector<uint8_t> clientBytes) {
    // The bytes are wrapped in a memory source, which plays from offset 0.
    SetRenderSource(MemorySource(std::move(clientBytes)));
}

void Stack::SetRenderSource(std::shared_ptr<const PcmSource> source) {
    // A new source is read from its start; bytes already written into the buffer stay queued.
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->source = std::move(source);
    impl_->sourceOffset = 0;
}

uint64_t Stack::RenderSourceBytes() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->source ? impl_->source->Bytes() : 0;
}

uint64_t Stack::RenderBytesTaken() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->render.taken;
}

uint64_t Stack::RenderBytesQueued() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->render.written;
}

std::vector<uint8_t> Stack::Captured() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->capture.collected;
}

uint64_t Stack::CapturedBytes() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->capture.collectedBytes;
}

void Stack::SetCaptureSink(CaptureSink sink) {
    // Taken with serviceLock so a pass never switches target halfway; the sink is then called on
    // the service thread.
    std::lock_guard<std::mutex> pass(impl_->serviceLock);
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->captureSink = std::move(sink);
}

bool Stack::WaitRenderTaken(uint64_t bytes, int timeoutMs) {
    // Polls RenderBytesTaken, which takes lock on every check, until it reaches bytes or the time
    // runs out.
    return plat::WaitUntil([&] { return RenderBytesTaken() >= bytes; }, plat::Ms(timeoutMs),
                           "render bytes taken");
}

bool Stack::WaitCaptured(uint64_t bytes, int timeoutMs) {
    return plat::WaitUntil([&] { return CapturedBytes() >= bytes; }, plat::Ms(timeoutMs),
                           "captured bytes");
}

bool Stack::RunFor(uint32_t ms) {
    while (ms != 0) {
        // Runs in steps of at most 500 ms: 1200 ms runs as 500, 500 and 200, stopping at the first
        // step the bus refuses.
        uint32_t step = std::min<uint32_t>(ms, 500);
        if (!busInUse_->RunFrames(step))
            return false;
        ms -= step;
    }
    return true;
}

StackCounters Stack::Counters() const {
    std::lock_guard<std::mutex> g(impl_->tap.lock);
    return impl_->tap.c;
}

bool Stack::BuffersIntact() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    // A rejected position counts as damage, like any changed guard byte; a side never formatted is
    // skipped.
    if (impl_->badPositions != 0)
        return false;
    for (const StreamSide* side : {&impl_->render, &impl_->capture}) {
        if (side->storage.empty())
            continue;
        const uint8_t* lo = side->storage.data();
        // hi is the first byte after the buffer, where the back guard begins.
        const uint8_t* hi = lo + kGuard + side->size;
        for (size_t i = 0; i < kGuard; ++i)
            if (lo[i] != kGuardByte || hi[i] != kGuardByte)
                return false;
    }
    return true;
}

uint8_t Stack::RenderEndpoint() const {
    return StreamEndpoint(*device_, EndpointRole::OutData);
}

uint8_t Stack::CaptureEndpoint() const {
    return StreamEndpoint(*device_, EndpointRole::CaptureData);
}

uint8_t Stack::FeedbackEndpoint() const {
    return StreamEndpoint(*device_, EndpointRole::Feedback);
}

LeakReport Stack::TearDown() {
    LeakReport report;
    // Runs only once: a second call, or a stack without Impl, returns an empty report.
    if (tornDown_ || !impl_)
        return report;
    tornDown_ = true;
    Impl& m = *impl_;
    if (adapter_ != nullptr) {
        // As closing wave streams do: RUN -> PAUSE, then the format goes.
        for (bool capture : {true, false}) {
            bool running;
            {
                std::lock_guard<std::mutex> g(m.lock);
                running = (capture ? m.capture : m.render).running;
            }
            if (running)
                Pause(capture);
        }
        adapter_->ClearFormat(TRUE);
        adapter_->ClearFormat(FALSE);
    }
    // The stop flag and a wake end the loop; the join comes before the adapter is released, so no
    // service pass uses a released adapter.
    if (m.service.joinable()) {
        {
            std::lock_guard<std::mutex> g(m.lock);
            m.serviceStop = true;
        }
        KeSetEvent(&m.wake, 0, FALSE);
        m.service.join();
    }
    if (adapter_ != nullptr) {
        adapter_->NonDelegatingRelease();
        adapter_ = nullptr;
        m.adapter = nullptr;
    }
    // Work items get up to 5000 ms to drain; the result goes into the leak report.
    report.workDrained = plat_drain_work(5000) != FALSE;
    if (bus_)
        bus_->StopClock(); // a shared bus runs on for the other devices
    if (m.fdo != nullptr)
        IoDeleteDevice(m.fdo);
    if (m.driver != nullptr)
        plat_delete_driver_object(m.driver);
    m.fdo = nullptr;
    m.driver = nullptr;
    device_ = nullptr;
    // Destroys an owned bus; with a shared bus, bus_ is already null.
    bus_.reset();
    busInUse_ = nullptr;

    const bool drained = report.workDrained;
    // Compare builds the final report and carries the drain result over from the earlier one.
    report = m.leaks->Compare(drained);
    // Clears the name given to wake in Start.
    plat_name_object(&m.wake, nullptr);
    return report;
}

} // namespace sim
