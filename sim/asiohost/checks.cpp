// See checks.h. User side.
#include "sim/asiohost/checks.h"

#include <algorithm>
#include <cstring>

namespace asiohost {

PlaybackResult CheckPlayback(const AsioHost& host, const Machine& machine) {
    EndpointLayout layout;
    std::vector<uint8_t> sink;
    if (!machine.RenderSink(&layout, &sink)) {
        PlaybackResult r;
        r.detail = "the device has no render endpoint";
        return r;
    }
    PlaybackCheck check(host);
    check.Feed(layout, sink.data(), sink.size());
    return check.Result();
}

PlaybackCheck::PlaybackCheck(const AsioHost& host) : host_(host) {}

// Detach runs first, so the check is tapped into at most one machine at a time. The lambda holds
// this, and the destructor's Detach removes the tap before the object goes.
void PlaybackCheck::Attach(Machine& machine) {
    Detach();
    machine_ = &machine;
    machine.TapRender([this](const EndpointLayout& layout, const uint8_t* data, size_t bytes) {
        Feed(layout, data, bytes);
    });
}

// Clearing the machine's tap before forgetting the machine stops any further Feed into this
// object. Calling it with no machine attached does nothing, so calling it twice is harmless.
void PlaybackCheck::Detach() {
    if (machine_ != nullptr)
        machine_->TapRender(nullptr);
    machine_ = nullptr;
}

// Runs on the first chunk fed. It fixes the frame size, the silence byte and which device channels
// the host drives, and it fails at once on a layout it cannot compare. DSD needs 4-byte slots, PCM
// needs 2 to 4, and either needs a source. Example: 2 channels of 3-byte slots give frameBytes_ 6.
void PlaybackCheck::Layout(const EndpointLayout& layout) {
    haveLayout_ = true;
    layout_ = layout;
    dsd_ = host_.options.dsd;
    silence_ = dsd_ ? 0xAA : 0;
    const uint32_t s = layout.bytes;
    frameBytes_ = (size_t)layout.channels * s;
    if (frameBytes_ == 0 || (dsd_ ? s != 4 : s < 2 || s > 4) || !host_.options.source) {
        Fail("no layout to compare (" + std::to_string(s) + "-byte samples)");
        return;
    }
    // Only host output buffers whose channel number lies inside the device layout mark a channel
    // active. Every other device channel must carry the silence byte.
    active_.assign(layout.channels, 0);
    for (const ASIOBufferInfo& b : host_.buffers)
        if (!b.isInput && (uint32_t)b.channelNum < layout.channels)
            active_[b.channelNum] = 1;
    want_.resize(frameBytes_);
}

// Device frame `f` as the host's samples make it: all the bytes the slot
// holds, or (when the pin's samples are narrower than the slot) those of the
// device's valid bits with zeros below. DSD: four bytes of the channel.
void PlaybackCheck::ExpectedFrame(uint64_t f, bool narrow, uint8_t* out) const {
    const uint32_t s = layout_.bytes;
    for (uint32_t c = 0; c < layout_.channels; ++c) {
        uint8_t* slot = out + (size_t)c * s;
        if (!active_[c]) {
            memset(slot, silence_, s);
        } else if (dsd_) {
            // In DSD, device frame f of a channel holds host frames 4f to 4f+3, one byte each, so
            // the source is asked four times per slot.
            for (uint32_t b = 0; b < 4; ++b)
                host_.options.source(4 * f + b, (int)c, slot + b);
        } else {
            // Narrow keeps only the bytes of the device's valid bits. With 4-byte slots and 24
            // valid bits, valid is 3: the host sample's top three bytes go to the slot's top
            // three, and the lowest byte stays zero. Wide copies all four bytes.
            uint32_t valid = narrow ? std::min<uint32_t>(s, (layout_.bits + 7) / 8) : s;
            uint8_t sample[4];
            host_.options.source(f, (int)c, sample);
            memset(slot, 0, s);
            memcpy(slot + (s - valid), sample + (4 - valid), valid);
        }
    }
}

void PlaybackCheck::Fail(const std::string& detail) {
    phase_ = Phase::Failed;
    detail_ = detail;
}

// One whole device frame at byte bytes_ of the stream.
void PlaybackCheck::TakeFrame(const uint8_t* frame) {
    const uint8_t* end = frame + frameBytes_;
    auto quiet = [&] { return std::find_if(frame, end, [&](uint8_t b) { return b != silence_; }); };
    if (phase_ == Phase::Before) {
        // The stream starts with silence, then the host's first frame.
        for (bool narrow : {false, true}) {
            ExpectedFrame(0, narrow, want_.data());
            if (memcmp(frame, want_.data(), frameBytes_) == 0) {
                narrow_ = narrow;
                // Samples whose low bytes are zero read the same either way:
                // the first frame that differs between the two tells.
                ExpectedFrame(0, !narrow, want_.data());
                narrowKnown_ = memcmp(frame, want_.data(), frameBytes_) != 0;
                phase_ = Phase::Playing;
                start_ = bytes_;
                frames_ = 1;
                return;
            }
        }
        // A frame that is not host frame 0 must be all silence. Otherwise the check fails with the
        // absolute byte offset of the first non-silent byte.
        const uint8_t* loud = quiet();
        if (loud != end)
            Fail("not silence before the host's first frame, at byte " +
                 std::to_string(bytes_ + (uint64_t)(loud - frame)));
        return;
    }
    if (phase_ == Phase::Playing) {
        ExpectedFrame(frames_, narrow_, want_.data());
        bool same = memcmp(frame, want_.data(), frameBytes_) == 0;
        // While the form is unsettled, both forms are compared. If only one matches, the form is
        // settled to it and the frame counts. If both match, it stays unsettled. If neither
        // matches, same stays false.
        if (!narrowKnown_) {
            ExpectedFrame(frames_, !narrow_, want_.data());
            bool other = memcmp(frame, want_.data(), frameBytes_) == 0;
            if (same != other) {
                narrowKnown_ = true;
                narrow_ = other ? !narrow_ : narrow_;
                same = true;
            }
            // want_ is rebuilt with the chosen form, because the last ExpectedFrame call wrote the
            // other form into it.
            ExpectedFrame(frames_, narrow_, want_.data());
        }
        if (same) {
            ++frames_;
            return;
        }
        // The first mismatch ends the host's data, and tail_ marks where the silence after it
        // begins. An all-silent frame is accepted there; anything else fails, naming the host
        // frame it resembles.
        phase_ = Phase::After;
        tail_ = bytes_;
        if (quiet() != end)
            Fail("device frame " + std::to_string(frames_) + " after the host's first differs" +
                 Resembles(frame));
        return;
    }
    // After the host's data, every frame must be silence. The reported frame number counts from
    // the host's first frame, that is (bytes_ - start_) / frameBytes_.
    const uint8_t* loud = quiet();
    if (loud != end)
        Fail("device frame " + std::to_string((bytes_ - start_) / frameBytes_) +
             " after the host's first is not silence (byte " +
             std::to_string((size_t)(loud - frame)) + "); the host's data ended at frame " +
             std::to_string(frames_));
}

// Which host frame near the one expected a wrong device frame holds: a half
// played twice, skipped or late shows as an offset.
std::string PlaybackCheck::Resembles(const uint8_t* frame) {
    // Searches host frames up to 32768 either side of the one expected, with the lower end clamped
    // at 0, using the chosen form. This overwrites want_, which is harmless because the check has
    // already failed.
    const uint64_t reach = 1 << 15;
    const uint64_t from = frames_ > reach ? frames_ - reach : 0;
    for (uint64_t f = from; f < frames_ + reach; ++f) {
        ExpectedFrame(f, narrow_, want_.data());
        if (memcmp(frame, want_.data(), frameBytes_) == 0)
            return ": it is the host's frame " + std::to_string(f);
    }
    return ": it is no host frame within " + std::to_string(reach) + " of it";
}

void PlaybackCheck::Feed(const EndpointLayout& layout, const uint8_t* data, size_t bytes) {
    // The lock serialises Feed from the device's thread against Result on the caller's.
    std::lock_guard<std::mutex> g(lock_);
    if (!haveLayout_)
        Layout(layout);
    else if (phase_ != Phase::Failed &&
             (layout.channels != layout_.channels || layout.bytes != layout_.bytes))
        Fail("the device's layout changed at byte " + std::to_string(bytes_));
    if (phase_ == Phase::Failed || bytes == 0)
        return;
    // The rest of a frame begun in the chunk before.
    if (!pending_.empty()) {
        size_t take = std::min(bytes, frameBytes_ - pending_.size());
        pending_.insert(pending_.end(), data, data + take);
        data += take;
        bytes -= take;
        if (pending_.size() < frameBytes_)
            return;
        TakeFrame(pending_.data());
        bytes_ += frameBytes_;
        pending_.clear();
    }
    for (; bytes >= frameBytes_ && phase_ != Phase::Failed; bytes -= frameBytes_) {
        TakeFrame(data);
        data += frameBytes_;
        bytes_ += frameBytes_;
    }
    if (phase_ != Phase::Failed)
        pending_.assign(data, data + bytes);
}

PlaybackResult PlaybackCheck::Result() const {
    std::lock_guard<std::mutex> g(lock_);
    PlaybackResult r;
    r.startByte = start_;
    // framesMatched is reported as 0 until host frame 0 has been found. After that it is the count
    // of matching frames, even when the check failed later.
    r.framesMatched = phase_ == Phase::Before ? 0 : frames_;
    if (phase_ == Phase::Failed) {
        r.detail = detail_;
        return r;
    }
    if (!haveLayout_) {
        r.detail = "the device played nothing";
        return r;
    }
    if (phase_ == Phase::Before) {
        r.detail = "the host's first frame never reached the device (" +
                   std::to_string(bytes_ + pending_.size()) + " bytes played)";
        return r;
    }
    // A frame cut short at the end counts as the silence after the host's data.
    for (size_t i = 0; i < pending_.size(); ++i)
        if (pending_[i] != silence_) {
            r.detail = "device frame " + std::to_string(frames_) +
                       " after the host's first differs (byte " + std::to_string(i) + " of frame " +
                       std::to_string((bytes_ - start_) / frameBytes_) + ")";
            return r;
        }
    const uint64_t end = bytes_ + pending_.size();
    // In After, silence runs from tail_ to the end. In Playing, the host's data reached the last
    // whole frame, so only the partial frame counts as silence. Example: bytes_ 1200 with 4 bytes
    // pending gives 4.
    r.silenceAfter = end - (phase_ == Phase::After ? tail_ : bytes_);
    r.ok = true;
    return r;
}

RecordingResult CheckRecording(const AsioHost& host, const Machine& machine) {
    RecordingResult r;
    EndpointLayout layout;
    if (!machine.CaptureLayout(&layout)) {
        r.detail = "the device has no capture endpoint";
        return r;
    }
    // keep is how many top bytes of each 4-byte host sample the device slot fills, and the 4 -
    // keep bytes below it must be zero. Example: 3-byte slots give keep 3, so sample[0] must be
    // zero and bytes 1 to 3 are passed on.
    const uint32_t keep = std::min<uint32_t>(4, layout.bytes);
    const size_t channels = host.recorded.size();
    // The host must have recorded exactly as many channels as the device captures. With none
    // recorded there is nothing to compare.
    if (channels == 0 || channels != layout.channels) {
        r.detail =
            std::to_string(channels) + " channels recorded of " + std::to_string(layout.channels);
        return r;
    }
    // The frame count is taken from channel 0. Each recorded sample occupies 4 bytes.
    r.frames = host.recorded[0].size() / 4;
    std::vector<uint8_t> interleaved;
    interleaved.reserve(r.frames * channels * keep);
    for (size_t f = 0; f < r.frames; ++f)
        for (size_t c = 0; c < channels; ++c) {
            const uint8_t* sample = host.recorded[c].data() + f * 4;
            for (uint32_t b = 0; b < 4 - keep; ++b)
                if (sample[b] != 0) {
                    r.detail = "frame " + std::to_string(f) + ": bytes below the sample not zero";
                    return r;
                }
            interleaved.insert(interleaved.end(), sample + (4 - keep), sample + 4);
        }
    r.ok = machine.CheckCapture(interleaved, (uint32_t)channels, keep, &r.firstSample, &r.detail);
    return r;
}

RecordingCheck::RecordingCheck(const Machine& machine, size_t channels)
    : machine_(machine), channels_(channels) {}

void RecordingCheck::Start() {
    // started_ is set before any early return, so a missing endpoint or channel mismatch is found
    // once. The detail_ it leaves then blocks every Feed.
    started_ = true;
    EndpointLayout layout;
    if (!machine_.CaptureLayout(&layout)) {
        detail_ = "the device has no capture endpoint";
        return;
    }
    if (channels_ == 0 || channels_ != layout.channels) {
        detail_ =
            std::to_string(channels_) + " channels recorded of " + std::to_string(layout.channels);
        return;
    }
    keep_ = std::min<uint32_t>(4, layout.bytes);
    stream_ = machine_.CheckCaptureStream((uint32_t)channels_, keep_);
    if (stream_ == nullptr)
        detail_ = "the device has no capture endpoint";
}

void RecordingCheck::Feed(const uint8_t* const* halves, uint64_t frames) {
    if (!started_)
        Start();
    // Once a mismatch or setup problem is recorded, later halves are ignored, so detail_ keeps the
    // first one.
    if (stream_ == nullptr || !detail_.empty())
        return;
    // The buffer is reused across halves and sized for this half only. Memory stays bounded
    // however long the run is.
    interleaved_.resize((size_t)frames * channels_ * keep_);
    uint8_t* out = interleaved_.data();
    for (uint64_t f = 0; f < frames; ++f)
        for (size_t c = 0; c < channels_; ++c) {
            const uint8_t* sample = halves[c] + f * 4;
            for (uint32_t b = 0; b < 4 - keep_; ++b)
                if (sample[b] != 0) {
                    // frames_ + f gives the frame's number since the first half. A half with a bad
                    // sample is not passed to the stream.
                    detail_ = "frame " + std::to_string(frames_ + f) +
                              ": bytes below the sample not zero";
                    return;
                }
            memcpy(out, sample + (4 - keep_), keep_);
            out += keep_;
        }
    stream_->Feed(interleaved_.data(), interleaved_.size());
    frames_ += frames;
}

RecordingResult RecordingCheck::Result() {
    RecordingResult r;
    r.frames = frames_;
    if (!detail_.empty()) {
        r.detail = detail_;
        return r;
    }
    if (stream_ == nullptr) {
        r.detail = "nothing was recorded";
        return r;
    }
    // With no local mismatch, the verdict comes from the device-side capture stream that was fed
    // every half.
    r.ok = stream_->Verdict(&r.firstSample, &r.detail);
    return r;
}

namespace {

void Add(Spread& s, double ms) {
    // Running statistics without keeping the values. The new mean is (old mean * count + ms) /
    // (count + 1). Example: mean 2 over 3 values, then adding 6 gives (6 + 6) / 4 = 3.
    s.min = s.count == 0 ? ms : std::min(s.min, ms);
    s.max = s.count == 0 ? ms : std::max(s.max, ms);
    s.mean = (s.mean * (double)s.count + ms) / (double)(s.count + 1);
    s.count++;
}

} // namespace

LatencyFigures MeasureLatency(const AsioHost& host, const Machine& machine,
                              const PlaybackResult& playback, const RecordingResult& recording,
                              size_t skip) {
    LatencyFigures out;
    const uint64_t half = (uint64_t)host.halfFrames;
    if (playback.ok) {
        EndpointLayout layout;
        std::vector<uint8_t> sink;
        machine.RenderSink(&layout, &sink);
        const uint64_t frameBytes = (uint64_t)layout.channels * layout.bytes;
        // Device frames per host frame: DSD packs four bytes in one.
        const double perHost = host.options.dsd ? 0.25 : 1.0;
        std::vector<FlowSample> flow = machine.Flow();
        size_t f = 0;
        for (size_t k = skip; k < host.switches.size(); ++k) {
            uint64_t frame = (uint64_t)((double)(k * half) * perHost);
            // Only switches whose half lies within the matched frames are measured. The loop stops
            // at the first one beyond them.
            if (frame >= playback.framesMatched)
                break;
            uint64_t offset = playback.startByte + frame * frameBytes;
            // Offsets grow with k, so f only moves forward. The first flow sample whose byte count
            // passes the offset is the earliest sampled time the device had consumed that frame.
            // Dividing the difference in 100 ns units by 1e4 gives milliseconds.
            while (f < flow.size() && flow[f].bytes <= offset)
                ++f;
            if (f == flow.size())
                break;
            Add(out.output, (double)(flow[f].time - host.switches[k].time) / 1e4);
        }
    }
    if (recording.ok) {
        for (size_t k = skip; k < host.switches.size(); ++k) {
            // Switch k hands over recorded host frame k * half, which is device sample firstSample
            // + k * half. Its arrival time is subtracted from the switch time.
            uint64_t index = recording.firstSample + k * half;
            uint64_t arrival = 0;
            if (k * half >= recording.frames || !machine.CaptureTime(index, &arrival))
                break;
            Add(out.input, (double)(host.switches[k].time - arrival) / 1e4);
        }
    }
    return out;
}

size_t LateSwitches(const AsioHost& host) {
    if (host.rate <= 0)
        return 0;
    // halfTime is in 100 ns units, computed as halfFrames / rate seconds times 1e7, with DSD
    // multiplied by 8. Example: 480 frames at 48000 Hz give 100000, so a gap of more than 150000
    // counts as late.
    double halfTime = (double)host.halfFrames * (host.options.dsd ? 8.0 : 1.0) / host.rate * 1e7;
    size_t late = 0;
    for (size_t k = 1; k < host.switches.size(); ++k)
        if ((double)(host.switches[k].time - host.switches[k - 1].time) > 1.5 * halfTime)
            ++late;
    return late;
}

} // namespace asiohost
