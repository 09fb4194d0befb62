// The simulated device's isochronous streaming: packet servicing per device
// tick, the OUT FIFO, explicit feedback, the capture signal and stream faults.
// See usb_device.h for the scheduling rules.
#include "sim/usb/stream_state.h"

#include "common/byteorder.h"

#include <wdm.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sim {

namespace {

// Returns a CPU pointer to the URB's data: the flat TransferBuffer when set, otherwise the MDL's
// mapped system address when its flags say it is mapped or from nonpaged pool, otherwise the MDL's
// own virtual address. It returns null when the URB has neither, and ServicePacket then skips
// copying but still sets statuses and lengths.
uint8_t* TransferData(const struct _URB_ISOCH_TRANSFER& r) {
    if (r.TransferBuffer != nullptr)
        return static_cast<uint8_t*>(r.TransferBuffer);
    PMDL mdl = r.TransferBufferMDL;
    if (mdl == nullptr)
        return nullptr;
    // The controller reaches the pages directly; here they are mapped already.
    if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
        return static_cast<uint8_t*>(mdl->MappedSystemVa);
    return static_cast<uint8_t*>(MmGetMdlVirtualAddress(mdl));
}

} // namespace

// ---- the signal ------------------------------------------------------------------------

uint32_t UsbDevice::SignalSample(CaptureSignal signal, const StreamFormat& format, uint64_t index,
                                 uint32_t channel) {
    // The bit depth is clamped to 1..32 so the shift below stays defined, and 32 takes its own
    // case because shifting 1u by 32 is undefined; with bits 16 the mask is 0xFFFF.
    const uint32_t bits = std::clamp<uint32_t>(format.bits, 1, 32);
    const uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    if (signal == CaptureSignal::Sine && format.rate != 0) {
        const double pi = 3.14159265358979323846;
        // The phase advances 997 whole cycles per `rate` samples, so reducing the index modulo
        // rate keeps the double argument small without changing the wave; each channel is shifted
        // a quarter cycle from the one before it.
        const double phase =
            2.0 * pi * 997.0 * static_cast<double>(index % format.rate) / format.rate +
            channel * pi / 2.0;
        // The amplitude is 2^(bits-2), half the positive range: at 16 bits the peak is ±16384. The
        // signed result is masked to two's complement in the low bits, so -1 at 16 bits becomes
        // 0xFFFF.
        const double amplitude = std::ldexp(1.0, static_cast<int>(bits) - 2);
        return static_cast<uint32_t>(
                   static_cast<int32_t>(std::lround(amplitude * std::sin(phase)))) &
               mask;
    }
    // A counter pattern, also used when rate is 0: sample n of channel c is n + 1 + 0x0101*c,
    // masked; at 16 bits, index 0 of channel 1 gives 0x0102, so each value shows its index and
    // channel until the mask wraps.
    return static_cast<uint32_t>(index + 1 + 0x0101u * channel) & mask;
}

std::vector<uint8_t> UsbDevice::SignalBytes(CaptureSignal signal, const StreamFormat& format,
                                            uint64_t firstSample, uint32_t samples) {
    // The frames are interleaved, each sample filling one subslot of format.subslot bytes, written
    // little-endian.
    std::vector<uint8_t> out(size_t(samples) * format.BytesPerFrame());
    const uint32_t subslot = std::min<uint32_t>(format.subslot, 4);
    // The subslot is capped at 4 because samples are 32-bit, and bits is clamped to the subslot
    // width so the left shift below is never negative. With subslot 4 and bits 24 the shift is 8,
    // so the sample fills the top three bytes; with subslot 3 it is 0.
    const uint32_t bits = std::clamp<uint32_t>(format.bits, 1, 8 * std::max<uint32_t>(subslot, 1));
    uint8_t* p = out.data();
    for (uint32_t s = 0; s < samples; ++s)
        for (uint32_t c = 0; c < format.channels; ++c) {
            uint64_t v = SignalSample(signal, format, firstSample + s, c);
            v <<= 8 * subslot - bits; // left-justified in the subslot
            WriteLe(p, static_cast<uint32_t>(v), subslot);
            p += format.subslot;
        }
    return out;
}

// ---- faults and statistics -------------------------------------------------------------

void UsbDevice::AddStreamFault(const StreamFault& fault) {
    // This runs under mutex_, the same lock Service holds around ServiceLocked, so the fault list
    // never changes in the middle of a tick.
    std::lock_guard<std::mutex> lock(mutex_);
    streamFaults_.push_back(fault);
}

void UsbDevice::ClearStreamFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    streamFaults_.clear();
}

// Creates the endpoint's stream on first use, so the reference returned is always valid; unlike
// the public accessors it takes no lock.
UsbDevice::EndpointStream& UsbDevice::StreamOf(uint8_t address) {
    auto& slot = streams_[address];
    if (!slot)
        slot = std::make_unique<EndpointStream>();
    return *slot;
}

// Unlike StreamOf this never creates anything; the accessors below turn a null result for an
// unknown address into an empty or default value.
const UsbDevice::EndpointStream* UsbDevice::FindStream(uint8_t address) const {
    auto it = streams_.find(address);
    return it == streams_.end() ? nullptr : it->second.get();
}

EndpointStats UsbDevice::Stats(uint8_t endpointAddress) const {
    // The result is a copy taken under the lock, so the caller gets a consistent snapshot while
    // the pump keeps running.
    std::lock_guard<std::mutex> lock(mutex_);
    const EndpointStream* st = FindStream(endpointAddress);
    return st ? st->stats : EndpointStats{};
}

void UsbDevice::ClearStreamStats() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counters and recordings are reset, but role, format, fifoCapacity and playing are kept, and
    // fill, playTicks and nextSample are not touched. A running stream therefore goes on without a
    // new prefill or a gap in its capture.
    for (auto& [address, st] : streams_) {
        EndpointStats fresh;
        fresh.role = st->stats.role;
        fresh.format = st->stats.format;
        fresh.fifoCapacity = st->stats.fifoCapacity;
        fresh.playing = st->stats.playing;
        st->stats = fresh;
        // Clearing fillSeen makes the next played tick seed fillMin and fillMax from the current
        // fill, not from the old range.
        st->fillSeen = false;
        st->sink.clear();
        st->sinkSizes.clear();
        st->feedback.clear();
        st->capture.clear();
        st->captureRuns.clear();
        st->feedbackSummary = FeedbackSummary{};
    }
}

void UsbDevice::SetRecording(bool keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    // recording_ gates only the per-packet logs (sink, sinkSizes, feedback, capture); stats,
    // feedbackSummary, captureRuns and the sink observer are updated either way.
    recording_ = keep;
}

void UsbDevice::SetSinkObserver(SinkObserver observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // ServicePacket calls the observer while mutex_ is held, and std::mutex is not recursive, so
    // the observer must not call any accessor here that locks mutex_.
    sinkObserver_ = std::move(observer);
}

std::vector<CaptureRecord> UsbDevice::CaptureRuns(uint8_t endpointAddress) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const EndpointStream* st = FindStream(endpointAddress);
    return st ? st->captureRuns : std::vector<CaptureRecord>{};
}

FeedbackSummary UsbDevice::FeedbackSummaryOf(uint8_t endpointAddress) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const EndpointStream* st = FindStream(endpointAddress);
    return st ? st->feedbackSummary : FeedbackSummary{};
}

std::vector<uint8_t> UsbDevice::SinkBytes(uint8_t endpointAddress) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const EndpointStream* st = FindStream(endpointAddress);
    return st ? st->sink : std::vector<uint8_t>{};
}

std::vector<uint32_t> UsbDevice::SinkPacketSizes(uint8_t endpointAddress) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const EndpointStream* st = FindStream(endpointAddress);
    return st ? st->sinkSizes : std::vector<uint32_t>{};
}

std::vector<uint32_t> UsbDevice::FeedbackValues(uint8_t endpointAddress) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const EndpointStream* st = FindStream(endpointAddress);
    return st ? st->feedback : std::vector<uint32_t>{};
}

std::vector<CaptureRecord> UsbDevice::CaptureLog(uint8_t endpointAddress) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const EndpointStream* st = FindStream(endpointAddress);
    return st ? st->capture : std::vector<CaptureRecord>{};
}

std::vector<uint32_t> UsbDevice::CaptureSizes(uint8_t endpointAddress) const {
    // CaptureLog supplies its own locked copy, so this returns empty unless recording was on.
    std::vector<uint32_t> sizes;
    for (const CaptureRecord& r : CaptureLog(endpointAddress))
        sizes.push_back(r.samples);
    return sizes;
}

std::optional<StreamFormat> UsbDevice::EndpointFormat(uint8_t endpointAddress) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Pipes whose role is None are skipped. The rate comes fresh from RateLocked because the
    // cached pipe->format.rate is only refreshed each time ServiceLocked runs.
    for (const auto& [number, pipes] : open_)
        for (const PipeState* pipe : pipes)
            if (pipe->address == endpointAddress && pipe->role != EndpointRole::None) {
                StreamFormat f = pipe->format;
                f.rate = RateLocked(pipe);
                return f;
            }
    return std::nullopt;
}

// ---- the pump --------------------------------------------------------------------------

void UsbDevice::Service(uint64_t nowMicroframe) {
    // Completions go out before the next tick is serviced, as the controller's
    // DPC would deliver them, so resubmissions can keep a stream continuous.
    for (;;) {
        // Each pass services under the lock until a tick yields completions, then FlushCompletions
        // delivers them with the lock released. Callbacks that resubmit and lock mutex_ therefore
        // do not deadlock, and the loop ends on the first pass that yields nothing.
        std::vector<Completion> done;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ServiceLocked(nowMicroframe, done);
        }
        if (done.empty())
            break;
        FlushCompletions(done);
    }
}

void UsbDevice::RunUntilFrame(uint32_t frame) {
    // Moves the clock to the given frame, then services every tick up to its microframe.
    SetFrame(frame);
    Service(CurrentMicroframe());
}

void UsbDevice::RunFrames(uint32_t frames) {
    RunUntilFrame(CurrentFrame() + frames);
}

void UsbDevice::ServiceLocked(uint64_t now, std::vector<Completion>& done) {
    // A tick is one microframe at high speed and one frame of 8 microframes at full speed;
    // servicedMicro_ is always kept on a tick boundary.
    const uint64_t tickLen = spec_.highSpeed ? 1 : 8;
    // Only isochronous pipes that have a stream take part in the pump.
    std::vector<PipeState*> active;
    for (auto& [number, pipes] : open_)
        for (PipeState* pipe : pipes)
            if (pipe->type == UsbdPipeTypeIsochronous && pipe->stream != nullptr)
                active.push_back(pipe);
    if (!serviceStarted_) {
        // On the first call, servicing starts at the earliest queued packet if it lies before now,
        // rounded down to a tick: at full speed, a first packet at microframe 1003 starts the pump
        // at 1000.
        uint64_t start = now;
        for (PipeState* pipe : active)
            if (!pipe->queue.empty())
                start = std::min(start, pipe->queue.front().firstMicro);
        servicedMicro_ = start / tickLen * tickLen;
        serviceStarted_ = true;
    }
    // A clock that jumped (a moved frame offset) is not replayed tick by tick:
    // what lies more than a second back is simply gone.
    const uint64_t horizon = 8 * 1000;
    // 8000 microframes is one second. At full speed with now 20000 and servicedMicro_ 5000, the
    // pump jumps to 12000 and earlier packets are later marked late.
    if (now > servicedMicro_ + horizon)
        servicedMicro_ = (now - horizon) / tickLen * tickLen;
    for (PipeState* pipe : active) {
        // The rate is refreshed before any tick, so packets and feedback below use the current
        // rate and stats.format reports it.
        pipe->format.rate = RateLocked(pipe);
        pipe->stream->stats.format = pipe->format;
    }
    // The loop stops after any tick that produced completions, so Service can deliver them, and
    // any resubmissions made from them, before the next tick.
    while (servicedMicro_ + tickLen <= now && !removed_ && done.empty()) {
        bool busy = false;
        for (PipeState* pipe : active)
            busy = busy || !pipe->queue.empty() || pipe->stream->stats.playing;
        if (!busy) {
            // Nothing scheduled and nothing playing: skip ahead.
            servicedMicro_ = now / tickLen * tickLen;
            break;
        }
        for (PipeState* pipe : active) {
            if (removed_)
                break;
            // Every active pipe is serviced for the same tick, in the order of open_.
            ServiceTick(pipe, servicedMicro_, done);
        }
        servicedMicro_ += tickLen;
    }
}

void UsbDevice::ServiceTick(PipeState* pipe, uint64_t tick, std::vector<Completion>& done) {
    const uint64_t tickLen = spec_.highSpeed ? 1 : 8;
    EndpointStream& st = *pipe->stream;
    // This handles all packets at the head of the queue that are due before this tick ends, then
    // plays one tick from the OUT FIFO. Halted pipes and non-isochronous URBs block the queue.
    while (!pipe->queue.empty() && !pipe->halted && !removed_) {
        PendingTransfer& t = pipe->queue.front();
        struct _URB_ISOCH_TRANSFER& r = t.urb->UrbIsochronousTransfer;
        if (t.urb->UrbHeader.Function != URB_FUNCTION_ISOCH_TRANSFER)
            break; // bulk and interrupt transfers wait for a test to complete them
        // A transfer with no packets left, including one with NumberOfPackets 0, completes as soon
        // as it reaches the head.
        if (t.nextPacket >= r.NumberOfPackets) {
            FinishTransfer(pipe, done);
            continue;
        }
        // Packet times are firstMicro + n*periodMicro: with firstMicro 800, period 8 and n 3 the
        // packet is at 824, so the full-speed tick at 816 (ending at 824) leaves it for the next
        // tick.
        const uint64_t at = t.firstMicro + uint64_t(t.nextPacket) * t.periodMicro;
        if (at >= tick + tickLen)
            break;
        if (!t.started) {
            // URB-wide faults fire once, when the URB's first packet comes due. Removal and halt
            // both rewrite the queue, so the tick for this pipe ends there.
            t.started = true;
            if (t.fault && t.fault->action == StreamFaultAction::RemoveDevice) {
                RemoveLocked(done);
                return;
            }
            if (t.fault && t.fault->action == StreamFaultAction::Stall) {
                HaltPipeLocked(pipe, done);
                return;
            }
        }
        if (at < tick) {
            // Its (micro)frame went by while an earlier URB still held the endpoint.
            r.IsoPacket[t.nextPacket].Status = USBD_STATUS_ISO_NOT_ACCESSED_LATE;
            // A late IN packet reports no data, while a late OUT packet keeps its Length.
            if (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN)
                r.IsoPacket[t.nextPacket].Length = 0;
            st.stats.failedPackets++;
        } else {
            ServicePacket(pipe, t, t.nextPacket, tick, done);
        }
        t.nextPacket++;
        if (t.nextPacket >= r.NumberOfPackets)
            FinishTransfer(pipe, done);
    }

    if (pipe->role != EndpointRole::OutData || !st.stats.playing)
        return;
    // The device plays one tick's worth of samples at its own clock.
    const uint64_t origin = tick / tickLen - st.playTicks; // the tick playback started
    // This tick's count is the difference between the cumulative counts after playTicks+1 and
    // after playTicks ticks, so the per-tick counts add up to the count for the whole run.
    const uint64_t played = clock_.Samples(origin, st.playTicks + 1, pipe->format.rate) -
                            clock_.Samples(origin, st.playTicks, pipe->format.rate);
    st.playTicks++;
    st.fill -= static_cast<double>(played);
    if (st.fill < 0) {
        st.fill = 0;
        // An empty FIFO with nothing queued ends playback; with URBs still queued it is an
        // underrun, counted once per dry spell: three dry ticks in a row count one.
        if (pipe->queue.empty()) {
            // The host stopped sending: playback ends and waits for a new prefill.
            st.stats.playing = false;
            st.stats.stops++;
            st.dry = false;
            return;
        }
        if (!st.dry)
            st.stats.underruns++;
        st.dry = true;
    } else {
        st.dry = false;
    }
    // The first played tick after a start or a ClearStreamStats seeds the range from the current
    // fill.
    if (!st.fillSeen) {
        st.stats.fillMin = st.stats.fillMax = st.fill;
        st.fillSeen = true;
    }
    st.stats.fillMin = std::min(st.stats.fillMin, st.fill);
    st.stats.fillMax = std::max(st.stats.fillMax, st.fill);
    st.stats.fillLast = st.fill;
}

void UsbDevice::ServicePacket(PipeState* pipe, PendingTransfer& t, uint32_t index, uint64_t tick,
                              std::vector<Completion>&) {
    // Fills or consumes one packet according to the pipe's role and the URB's fault;
    // FinishTransfer later sums the statuses and lengths set here.
    struct _URB_ISOCH_TRANSFER& r = t.urb->UrbIsochronousTransfer;
    USBD_ISO_PACKET_DESCRIPTOR& packet = r.IsoPacket[index];
    const bool in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    const ULONG offset = packet.Offset;
    // A packet's room runs to the next packet's offset, or to TransferBufferLength for the last
    // one: offsets 0, 192 and 384 in a 576-byte buffer give 192 bytes each.
    const ULONG end =
        index + 1 < r.NumberOfPackets ? r.IsoPacket[index + 1].Offset : r.TransferBufferLength;
    const ULONG room = end - offset; // checked at submission
    uint8_t* data = TransferData(r);
    EndpointStream& st = *pipe->stream;
    // The value -1 stands for no fault and matches none of the actions tested below.
    const StreamFaultAction action = t.fault ? t.fault->action : static_cast<StreamFaultAction>(-1);

    // The defaults are success and, for IN, a zero length, so a ZeroLength fault returns an empty
    // IN packet or an OUT packet taken with nothing recorded or counted.
    packet.Status = USBD_STATUS_SUCCESS;
    if (in)
        packet.Length = 0;
    if (action == StreamFaultAction::FailUrb) {
        packet.Status = t.fault->packetStatus;
        st.stats.failedPackets++;
        return;
    }
    if (action == StreamFaultAction::ZeroLength)
        return;

    switch (pipe->role) {
    case EndpointRole::OutData:
    case EndpointRole::None: {
        // OutData and None endpoints produce nothing for IN: the packet completes as success with
        // length 0.
        if (in)
            return;
        if (room > 0 && data != nullptr) {
            // The whole room is taken as data, whatever the host actually filled.
            if (recording_)
                st.sink.insert(st.sink.end(), data + offset, data + offset + room);
            if (sinkObserver_)
                sinkObserver_(pipe->address, pipe->format, data + offset, room);
        }
        if (recording_)
            st.sinkSizes.push_back(room);
        st.stats.packets++;
        st.stats.bytes += room;
        // A pipe whose role is None only sinks data and counts it; FIFO accounting is for OutData
        // alone.
        if (pipe->role != EndpointRole::OutData)
            return;
        const uint32_t frameBytes = pipe->format.BytesPerFrame();
        if (frameBytes == 0)
            return;
        // The vendor-class device 1686:00DD takes each packet as a 4-byte payload
        // length and the payload: only the payload is audio.
        const std::vector<uint8_t>& dd = spec_.deviceDescriptor;
        const bool lengthPrefixed =
            dd.size() >= 12 && dd[8] == 0x86 && dd[9] == 0x16 && dd[10] == 0xDD && dd[11] == 0x00;
        // With a 196-byte prefixed packet the audio is 192 bytes, or 48 frames at 4 bytes per
        // frame.
        const uint32_t audio = lengthPrefixed ? (room >= 4 ? room - 4 : 0) : room;
        if (audio % frameBytes != 0)
            st.stats.partialFrames++;
        // The FIFO counts fractional frames, so a partial frame is flagged but its bytes still add
        // to the fill.
        st.fill += static_cast<double>(audio) / frameBytes;
        // The capacity is rate*fifoMs/1000 frames and at least 2: 480 frames at 48000 Hz and 10
        // ms. Frames beyond it are dropped and counted as an overflow.
        const double capacity =
            std::max(2.0, double(pipe->format.rate) * spec_.behaviour.fifoMs / 1000.0);
        st.stats.fifoCapacity = capacity;
        if (st.fill > capacity) {
            st.stats.overflows++;
            st.fill = capacity;
        }
        // Playback starts once the prefill reaches half capacity (240 frames above); playTicks
        // restarts so ServiceTick counts playback from the next tick.
        if (!st.stats.playing && st.fill >= capacity / 2) {
            st.stats.playing = true;
            st.playTicks = 0;
            st.dry = false;
        }
        return;
    }
    case EndpointRole::Feedback: {
        StreamFaultAction garbage = action;
        uint32_t value = FeedbackValueLocked(pipe, tick, &garbage);
        // 4 bytes carry the 16.16 value at high speed and 3 bytes the 10.14 value at full speed,
        // matching the shifts in FeedbackValueLocked.
        uint32_t length = spec_.highSpeed ? 4 : 3;
        switch (action) {
        case StreamFaultAction::FeedbackZero:
            value = 0;
            break;
        case StreamFaultAction::FeedbackHuge:
            value = spec_.highSpeed ? 0xFFFFFFFFu : 0xFFFFFFu;
            break;
        case StreamFaultAction::FeedbackShort:
            length = 2;
            break;
        case StreamFaultAction::FeedbackOtherFormat:
            // The other speed's layout, as some devices get wrong.
            value = spec_.highSpeed ? value >> 2 : value << 2;
            length = spec_.highSpeed ? 3 : 4;
            break;
        default:
            break;
        }
        // When the packet is too small nothing is written and the packet fails with an overrun,
        // after the violation is recorded.
        if (length > room) {
            RecordViolation(Violation::InBufferTooSmall, URB_FUNCTION_ISOCH_TRANSFER, pipe->address,
                            "feedback packet " + std::to_string(index) + ": room " +
                                std::to_string(room) + " < " + std::to_string(length));
            packet.Status = USBD_STATUS_DATA_OVERRUN;
            st.stats.failedPackets++;
            return;
        }
        if (data != nullptr)
            WriteLe(data + offset, value, length);
        packet.Length = length;
        if (recording_)
            st.feedback.push_back(value);
        FeedbackSummary& fs = st.feedbackSummary;
        // The summary counts every delivered feedback value whether or not recording is on, and
        // its first value seeds both min and max.
        fs.min = fs.count == 0 ? value : std::min(fs.min, value);
        fs.max = fs.count == 0 ? value : std::max(fs.max, value);
        fs.last = value;
        fs.count++;
        st.stats.packets++;
        st.stats.bytes += length;
        return;
    }
    case EndpointRole::CaptureData: {
        const uint64_t tickLen = spec_.highSpeed ? 1 : 8;
        const uint32_t frameBytes = pipe->format.BytesPerFrame();
        if (frameBytes == 0)
            return;
        // The samples the device clock produced during this packet's interval.
        const uint64_t k = (tick - std::min(tick, pipe->epochTick)) / tickLen + 1;
        const uint64_t period = std::max<uint64_t>(t.periodMicro / tickLen, 1);
        const uint64_t origin = pipe->epochTick / tickLen;
        const uint64_t first =
            clock_.Samples(origin, k > period ? k - period : 0, pipe->format.rate);
        const uint64_t last = clock_.Samples(origin, k, pipe->format.rate);
        // A gap between the last delivered sample and this window counts as dropped; starting at
        // max(first, nextSample) keeps overlapping windows from sending a sample twice.
        if (first > st.nextSample)
            st.stats.droppedSamples += first - st.nextSample;
        uint64_t samples = last - std::max(first, st.nextSample);
        const uint64_t start = std::max(first, st.nextSample);
        const uint64_t fits = pipe->maxPacket / frameBytes;
        if (samples > fits) {
            st.stats.droppedSamples += samples - fits; // the device never exceeds its packet size
            samples = fits;
        }
        // The packet still carries what fits, but its status becomes an overrun, so it counts as a
        // failed packet.
        if (samples * frameBytes > room) {
            RecordViolation(Violation::InBufferTooSmall, URB_FUNCTION_ISOCH_TRANSFER, pipe->address,
                            "capture packet " + std::to_string(index) + ": room " +
                                std::to_string(room) + " < " +
                                std::to_string(samples * frameBytes));
            packet.Status = USBD_STATUS_DATA_OVERRUN;
            st.stats.droppedSamples += samples - room / frameBytes;
            samples = room / frameBytes;
        }
        // nextSample moves to the end of the window even after trimming, so trimmed samples are
        // lost, not sent later.
        st.nextSample = last;
        std::vector<uint8_t> bytes = SignalBytes(spec_.behaviour.captureSignal, pipe->format, start,
                                                 static_cast<uint32_t>(samples));
        if (data != nullptr && !bytes.empty())
            memcpy(data + offset, bytes.data(), bytes.size());
        packet.Length = static_cast<ULONG>(bytes.size());
        if (recording_)
            st.capture.push_back(CaptureRecord{tick, start, static_cast<uint32_t>(samples)});
        if (samples != 0) {
            // Contiguous samples extend the last run and any gap starts a new one; a run never
            // grows past UINT32_MAX samples.
            std::vector<CaptureRecord>& runs = st.captureRuns;
            if (!runs.empty() && runs.back().firstSample + runs.back().samples == start &&
                runs.back().samples + samples <= UINT32_MAX)
                runs.back().samples += static_cast<uint32_t>(samples);
            else
                runs.push_back(CaptureRecord{tick, start, static_cast<uint32_t>(samples)});
        }
        if (USBD_SUCCESS(packet.Status))
            st.stats.packets++;
        else
            st.stats.failedPackets++;
        st.stats.bytes += bytes.size();
        return;
    }
    }
}

// Samples per tick are the rate adjusted by the clock drift, scaled by 1e-6 as parts per million,
// then divided by ticks per second: 48000 Hz with no drift gives 48 per frame, or 6 per
// microframe.
uint32_t UsbDevice::FeedbackValueLocked(const PipeState* pipe, uint64_t tick, StreamFaultAction*) {
    const bool hs = spec_.highSpeed;
    const double tps = hs ? 8000.0 : 1000.0;
    const double rate = RateLocked(pipe);
    double perTick = rate * (1.0 + clock_.DriftAt(tick / (hs ? 1 : 8)) * 1e-6) / tps;
    if (spec_.behaviour.feedbackFillCorrection && pipe->dataEndpoint != 0) {
        const EndpointStream* out = FindStream(pipe->dataEndpoint);
        if (out != nullptr && out->stats.playing && out->stats.fifoCapacity > 0) {
            // Aims to bring the FIFO back to half full within about half a second,
            // never by more than 0.1 % of the rate.
            double correction = (out->stats.fifoCapacity / 2 - out->fill) / (tps * 0.5);
            const double limit = perTick / 1000.0;
            perTick += std::clamp(correction, -limit, limit);
        }
    }
    if (spec_.behaviour.feedbackJitterSamples > 0) {
        // Uniform in [-1, 1), in samples per millisecond.
        const double u = static_cast<double>(SplitMix(jitterState_) >> 11) * 0x1.0p-52 - 1.0;
        perTick += u * spec_.behaviour.feedbackJitterSamples * 1000.0 / tps;
    }
    // Scaling by 2^16 gives 16.16 and by 2^14 gives 10.14: 48 per frame becomes 786432, and 6 per
    // microframe becomes 393216. The value is rounded and clamped to the field width.
    const double scaled = std::ldexp(perTick, hs ? 16 : 14);
    const double max = hs ? 4294967295.0 : 16777215.0;
    return static_cast<uint32_t>(std::clamp(std::round(scaled), 0.0, max));
}

void UsbDevice::FinishTransfer(PipeState* pipe, std::vector<Completion>& done) {
    PendingTransfer t = std::move(pipe->queue.front());
    pipe->queue.pop_front();
    struct _URB_ISOCH_TRANSFER& r = t.urb->UrbIsochronousTransfer;
    const bool in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    ULONG errors = 0;
    ULONG received = 0;
    // ErrorCount counts failed packets, and an IN transfer's length becomes the sum of its
    // successful packets' lengths.
    for (ULONG i = 0; i < r.NumberOfPackets; ++i) {
        if (!USBD_SUCCESS(r.IsoPacket[i].Status))
            ++errors;
        else if (in)
            received += r.IsoPacket[i].Length;
    }
    r.ErrorCount = errors;
    if (in)
        r.TransferBufferLength = received;
    else if (t.fault && (t.fault->action == StreamFaultAction::ZeroLength ||
                         t.fault->action == StreamFaultAction::FailUrb))
        r.TransferBufferLength = 0;
    // The URB fails only when no packet made it, as the port driver reports it.
    USBD_STATUS status =
        errors == r.NumberOfPackets ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS;
    if (t.fault && t.fault->action == StreamFaultAction::FailUrb)
        status = USBD_STATUS_ISOCH_REQUEST_FAILED;
    pipe->stream->stats.urbsCompleted++;
    // The completion only queues here; Service runs its callback after releasing mutex_.
    done.push_back(Completion{t.urb, std::move(t.complete), status});
}

void UsbDevice::HaltPipeLocked(PipeState* pipe, std::vector<Completion>& done) {
    // halted stops ServiceTick from servicing this pipe's queue.
    pipe->halted = true;
    PendingTransfer t = std::move(pipe->queue.front());
    pipe->queue.pop_front();
    // The stalled URB reports the handshake, the ones behind it the halted endpoint.
    std::deque<PendingTransfer> rest;
    // The swaps let one cancel routine finish two groups with different statuses: first a queue
    // holding only the stalled URB, then the URBs that were behind it.
    rest.swap(pipe->queue);
    pipe->queue.push_back(std::move(t));
    CancelPipeLocked(pipe, USBD_STATUS_STALL_PID, done);
    pipe->queue.swap(rest);
    CancelPipeLocked(pipe, USBD_STATUS_ENDPOINT_HALTED, done);
}

} // namespace sim
