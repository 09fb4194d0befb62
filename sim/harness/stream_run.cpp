// The simulator's stream mode: one run of the whole stack and its report.
#include "sim/harness/stream_run.h"

#include "common/byteorder.h"

#include "adapter.h"
#include "streaming.h"

#include "sim/engine/audio_engine.h"
#include "sim/source/fixture.h"
#include "sim/harness/devices.h"

#include <pc/pctest.h>
#include <plat/kernel.h>
#include <plat/thread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

namespace sim {

namespace {

// Renders a device stream format for the report. For example, 2 channels of 24-bit samples in
// 4-byte subslots give "2 ch, 24 bits in 4 bytes".
std::string LayoutText(const StreamFormat& f) {
    return std::to_string(f.channels) + " ch, " + std::to_string(f.bits) + " bits in " +
           std::to_string(f.subslot) + " bytes";
}

// Walks the adapter's linked list of streaming interfaces and answers whether any of them runs in
// the asked direction. An input interface counts for capture and any other for render; isInput is
// compared against FALSE, so any nonzero value reads as input.
bool HasDirection(CAdapterUsbAudio* adapter, bool capture) {
    for (StreamingInterface* si = adapter->usb.streamingInterfaces; si != nullptr; si = si->next)
        if ((si->isInput != FALSE) == capture)
            return true;
    return false;
}

// Feedback as the device encodes it for its speed, in samples per second.
double FeedbackHz(uint32_t value, bool highSpeed) {
    // High speed carries 16.16 samples per 125 µs microframe (8000 a second), and full speed
    // carries 10.14 per 1 ms frame. Take 48 kHz at high speed: that is 6 per microframe, or
    // 393216, and 393216 / 65536 × 8000 = 48000. At full speed it is 48 per frame, or 786432, and
    // 786432 / 16384 × 1000 = 48000.
    return highSpeed ? value / 65536.0 * 8000.0 : value / 16384.0 * 1000.0;
}

} // namespace

// Reads bytes 8 to 11 of the device descriptor and matches them against one fixed pair. In a
// standard USB device descriptor these hold idVendor and idProduct, little-endian. A descriptor
// shorter than 12 bytes never matches. Matching devices are fed through FeedLengthPrefixed rather
// than Feed in WatchRender.
bool IsLengthPrefixedDevice(const DeviceSpec& spec) {
    const std::vector<uint8_t>& d = spec.deviceDescriptor;
    return d.size() >= 12 && d[8] == 0x86 && d[9] == 0x16 && d[10] == 0xDD && d[11] == 0x00;
}

// The source is only pointed to, not owned, so it must outlive the check. WatchRender takes a
// source that RunStreamSession holds by shared pointer for the whole run.
RenderCheck::RenderCheck(const PcmSource* source, const PcmLayout& client)
    : source_(source), client_(client) {}

// Wraps the byte vector in a view the check owns and points source_ at it. view_ must come before
// source_ in the class, because members are built in declaration order and source_ reads
// view_.get(). The vector itself must outlive the check.
RenderCheck::RenderCheck(const std::vector<uint8_t>* source, const PcmLayout& client)
    : view_(ViewSource(*source)), source_(view_.get()), client_(client) {}

// Called for every packet the device sink reports, so an unchanged layout returns at once and
// keeps the repacked window. A change before any byte arrived only adopts the format. A change
// after bytes arrived sets layoutChanged_, which Verdict reports as a failure, since the bytes
// already compared used the old layout.
void RenderCheck::SetDeviceLayout(const PcmLayout& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (device.channels == device_.channels && device.bytes == device_.bytes)
        return;
    if (received_ != 0)
        layoutChanged_ = true;
    device_ = device;
    // The window holds source frames repacked for the old layout. Emptying it makes FeedLocked
    // rebuild the window for the new layout at its next byte, whatever windowStart_ holds.
    window_.clear();
}

// Takes the lock because the device's sink observer feeds while the harness may read Verdict.
void RenderCheck::Feed(const uint8_t* data, size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    FeedLocked(data, bytes);
}

// Each packet must carry a 4-byte little-endian payload length in front of its audio. packets_
// counts every packet, empty ones too, so messages can name a packet by its index. Only the first
// malformed packet is recorded; later packets are still fed.
void RenderCheck::FeedLengthPrefixed(const uint8_t* packet, size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t index = packets_++;
    if (bytes == 0)
        return;
    // A packet of 1 to 3 bytes cannot hold the prefix, so none of it reaches the comparison or
    // received_.
    if (bytes < 4) {
        if (prefixProblem_.empty())
            prefixProblem_ =
                "packet " + std::to_string(index) + " of " + std::to_string(bytes) + " bytes";
        return;
    }
    const uint32_t n = ReadLe32(packet);
    // A length that disagrees with the packet is noted, but the payload is still compared. For
    // example, a 100-byte packet whose prefix says 90 records "packet N says 90 payload bytes in
    // 100" and still feeds its 96 payload bytes.
    if (n != bytes - 4 && prefixProblem_.empty())
        prefixProblem_ = "packet " + std::to_string(index) + " says " + std::to_string(n) +
                         " payload bytes in " + std::to_string(bytes);
    FeedLocked(packet + 4, bytes - 4);
}

// Compares the device's byte stream, as it arrives, with the source as the device should see it:
// client frames repacked into the device layout. received_ is the device-side offset of the next
// byte. Without both layouts, or after the first difference, bytes are only counted. Bytes past
// the repacked length of the source are also only counted, which lets Verdict report extra frames.
void RenderCheck::FeedLocked(const uint8_t* data, size_t bytes) {
    const uint32_t deviceFrame = device_.FrameBytes();
    const uint32_t clientFrame = client_.FrameBytes();
    if (deviceFrame == 0 || clientFrame == 0 || firstBad_ != UINT64_MAX) {
        received_ += bytes;
        return;
    }
    // A trailing partial client frame in the source is never expected at the device.
    const uint64_t sourceFrames = source_->Bytes() / clientFrame;
    const uint64_t expectedBytes = sourceFrames * deviceFrame;
    size_t at = 0;
    while (at < bytes && received_ < expectedBytes) {
        const uint64_t offset = received_;
        // Builds a new window when the next byte falls outside the current one. This also happens
        // on the first byte and after SetDeviceLayout empties the window.
        if (offset < windowStart_ || offset >= windowStart_ + window_.size()) {
            // The next window of the source, repacked.
            const uint64_t frame = offset / deviceFrame;
            // At most 4096 frames at a time, and never past the source's last whole frame, so
            // memory stays bounded for a run of any length.
            const uint64_t frames = std::min<uint64_t>(4096, sourceFrames - frame);
            sourceWindow_.resize(static_cast<size_t>(frames * clientFrame));
            source_->Read(frame * clientFrame, sourceWindow_.data(), sourceWindow_.size());
            window_ = Repack(sourceWindow_.data(), sourceWindow_.size(), client_, device_);
            windowStart_ = frame * deviceFrame;
        }
        const size_t in = static_cast<size_t>(offset - windowStart_);
        // Compares only as far as both the incoming data and the window reach; the loop builds the
        // next window for whatever is left.
        const size_t n = std::min<size_t>(bytes - at, window_.size() - in);
        const uint8_t* expected = window_.data() + in;
        if (std::memcmp(expected, data + at, n) != 0) {
            // memcmp found a difference within n bytes, so this scan stops inside them. firstBad_
            // becomes the device byte offset of the first differing byte.
            size_t i = 0;
            while (expected[i] == data[at + i])
                ++i;
            firstBad_ = offset + i;
            // The rest of this feed is still counted, so Verdict sees the true total received.
            received_ += bytes - at;
            return;
        }
        at += n;
        received_ += n;
    }
    // Bytes beyond the source's expected length leave the loop uncompared and are only counted
    // here.
    received_ += bytes - at;
}

// Runs its checks in a fixed order and reports the first that fails: no layout, nothing received,
// a layout change, a differing byte within the frames compared, a partial last frame, frames
// beyond the source, and, when whole is set, a missing tail. frames returns the device frame that
// differs, or else the count compared. problem, when given, receives the first length-prefix
// problem whatever the verdict.
bool RenderCheck::Verdict(bool whole, uint64_t* frames, std::string* detail,
                          std::string* problem) const {
    std::lock_guard<std::mutex> lock(mutex_);
    *frames = 0;
    if (problem != nullptr)
        *problem = prefixProblem_;
    const uint32_t deviceFrame = device_.FrameBytes();
    const uint32_t clientFrame = client_.FrameBytes();
    if (deviceFrame == 0 || clientFrame == 0) {
        *detail = "no render format";
        return false;
    }
    if (received_ == 0) {
        *detail = "the device received nothing";
        return false;
    }
    if (layoutChanged_) {
        *detail = "the device's layout changed during the run";
        return false;
    }
    const uint64_t sinkFrames = received_ / deviceFrame;
    const uint64_t sourceFrames = source_->Bytes() / clientFrame;
    // Only frames both sent and received are compared. For example, 1000 frames received of 1200
    // sent gives compare 1000. With whole false the verdict is true; with whole true it reads "the
    // last 200 of 1200 frames never reached the device".
    const uint64_t compare = std::min(sinkFrames, sourceFrames);
    // firstBad_ stays UINT64_MAX while everything matches, so this test holds only after a
    // mismatch. A difference inside a trailing partial device frame lies past the compared frames
    // and is reported as the partial frame instead.
    if (firstBad_ < compare * deviceFrame) {
        *frames = firstBad_ / deviceFrame;
        *detail = "device frame " + std::to_string(*frames) + " differs from what was sent";
        return false;
    }
    *frames = compare;
    if (received_ % deviceFrame != 0) {
        *detail = "the device received a partial frame at the end";
        return false;
    }
    if (sinkFrames > sourceFrames) {
        *detail = std::to_string(sinkFrames - sourceFrames) + " frames more than were sent";
        return false;
    }
    if (whole && sinkFrames < sourceFrames) {
        *detail = "the last " + std::to_string(sourceFrames - sinkFrames) + " of " +
                  std::to_string(sourceFrames) + " frames never reached the device";
        return false;
    }
    *detail = std::to_string(compare) + " frames, identical to the first " +
              std::to_string(compare) + " frames sent";
    return true;
}

// One-shot form of RenderCheck for a sink recorded whole. The device layout is set before a single
// Feed, so no layout change can occur.
bool CheckRender(const std::vector<uint8_t>& sink, const PcmLayout& device,
                 const std::vector<uint8_t>& source, const PcmLayout& client, uint64_t* frames,
                 std::string* detail, bool whole) {
    RenderCheck check(&source, client);
    check.SetDeviceLayout(device);
    check.Feed(sink.data(), sink.size());
    return check.Verdict(whole, frames, detail);
}

namespace {

// The device's signal from `index` on, repacked to the client's layout.
std::vector<uint8_t> SignalForClient(CaptureSignal signal, const StreamFormat& device,
                                     const PcmLayout& client, uint64_t index, uint64_t count) {
    // Builds the device's layout from its channel count and subslot width, and asks the device
    // model for count of its signal's samples from index in that layout. It then repacks them into
    // the client's layout, so they compare byte for byte with what the client received.
    const PcmLayout deviceLayout{device.channels, device.subslot};
    std::vector<uint8_t> deviceBytes =
        UsbDevice::SignalBytes(signal, device, index, static_cast<uint32_t>(count));
    return Repack(deviceBytes.data(), deviceBytes.size(), deviceLayout, client);
}

// The first of `count` frames that differs, or `count`.
uint64_t FirstDifferentFrame(const uint8_t* expected, const uint8_t* got, uint64_t count,
                             uint32_t frame) {
    // One memcmp covers the common case where all frames agree; only on a difference are the
    // frames walked one by one. A count of zero returns zero.
    if (std::memcmp(expected, got, count * frame) == 0)
        return count;
    uint64_t f = 0;
    while (f < count && std::memcmp(expected + f * frame, got + f * frame, frame) == 0)
        ++f;
    return f;
}

// Calls `match(record, index)` for each sample the log's records cover from
// `from` (in record `first`; later records from their start) whose signal
// begins like the `probe` frames of `head`, in log order, until it returns false.
template <typename Match>
void ScanCandidates(const std::vector<CaptureRecord>& log, size_t first, uint64_t from,
                    CaptureSignal signal, const StreamFormat& device, const PcmLayout& client,
                    const uint8_t* head, uint64_t probe, Match match) {
    // Each start index a record covers is tested by comparing the head against the signal
    // generated from that index, in the client layout.
    const uint32_t clientFrame = client.FrameBytes();
    // The signal is generated in stretches that cover 1024 start indices plus probe - 1 more
    // frames, so the probe starting at a stretch's last index still fits. With probe 64, each
    // stretch holds 1087 frames.
    const uint64_t chunk = 1024;
    for (size_t k = first; k < log.size(); ++k) {
        const CaptureRecord& r = log[k];
        // Only the first record scanned starts at from. Later records are scanned from their own
        // first sample, as the signal may restart when a stream is opened again.
        const uint64_t start = k == first ? std::max(r.firstSample, from) : r.firstSample;
        const uint64_t end = r.firstSample + r.samples;
        // Empty records are skipped, as is a first record that ends at or before from.
        if (r.samples == 0 || end <= start)
            continue;
        // The head against every sample this record covers, a stretch of the
        // signal at a time.
        std::vector<uint8_t> stretch;
        uint64_t stretchFirst = 0;
        for (uint64_t index = start; index < end; ++index) {
            // A new stretch begins at start and at every 1024 indices after it.
            if ((index - start) % chunk == 0) {
                stretchFirst = index;
                stretch = SignalForClient(signal, device, client, index,
                                          std::min<uint64_t>(chunk, end - index) + probe - 1);
            }
            if (std::memcmp(stretch.data() + size_t(index - stretchFirst) * clientFrame, head,
                            probe * clientFrame) != 0)
                continue;
            // match returning false ends the whole scan, not only this record.
            if (!match(k, index))
                return;
        }
    }
}

} // namespace

// origin is kept rather than called here, because the device's log and format only exist once the
// stream has run. It is called when the check probes, or in Verdict.
CaptureCheck::CaptureCheck(const PcmLayout& client, CaptureSignal signal, CaptureOriginFn origin)
    : client_(client), signal_(signal), origin_(std::move(origin)) {}

// The signal the device sent from index on, in the client's layout. It uses the device format read
// at probing, so it is only meaningful after Probe.
std::vector<uint8_t> CaptureCheck::Expected(uint64_t index, uint64_t count) const {
    return SignalForClient(signal_, device_, client_, index, count);
}

// Captured bytes first go into head_ until it holds 64 whole frames, which are probed for
// candidate start samples. From then on head_ only holds a frame split across feeds. Whole frames
// are compared against every live candidate in batches of 1024. bytes_ counts everything fed, even
// when there is no format.
void CaptureCheck::Feed(const uint8_t* data, size_t bytes) {
    bytes_ += bytes;
    const uint32_t frame = client_.FrameBytes();
    if (frame == 0)
        return;
    // Moves bytes into head_ until it holds `want`; false while it does not yet.
    auto fillHead = [&](size_t want) {
        const size_t take = std::min(bytes, want - head_.size());
        head_.insert(head_.end(), data, data + take);
        data += take;
        bytes -= take;
        return head_.size() == want;
    };
    if (!probed_) {
        if (!fillHead(size_t(64) * frame))
            return;
        Probe();
    }
    if (!head_.empty()) {
        // A frame split between two feeds.
        if (!fillHead(frame))
            return;
        Compare(head_.data(), 1);
        head_.clear();
    }
    const uint64_t whole = bytes / frame;
    for (uint64_t at = 0; at < whole; at += 1024)
        Compare(data + at * frame, std::min<uint64_t>(1024, whole - at));
    // Any partial frame left at the end waits in head_ to be completed by the next feed.
    head_.assign(data + whole * frame, data + bytes);
}

// The first captured frame is one of the samples the device logged; a narrower
// client format can make several candidates look alike at first. They are
// compared side by side from here on, so a wrong one costs only the stretch it
// agrees for.
void CaptureCheck::Probe() {
    // The origin is read once, and its device format is kept for every later comparison. The scan
    // stops once more than 4096 candidates are held. Each probe frame matched every candidate by
    // construction, so frames_ starts past them and they leave head_.
    probed_ = true;
    const CaptureOrigin origin = origin_ ? origin_() : CaptureOrigin{};
    device_ = origin.device;
    const uint32_t frame = client_.FrameBytes();
    const uint64_t probe = head_.size() / frame;
    if (PcmLayout{device_.channels, device_.subslot}.FrameBytes() == 0 || probe == 0)
        return;
    ScanCandidates(origin.log, 0, 0, signal_, device_, client_, head_.data(), probe,
                   [&](size_t, uint64_t index) {
                       candidates_.push_back(Candidate{index, 0, true});
                       return candidates_.size() <= 4096;
                   });
    frames_ = probe;
    head_.erase(head_.begin(), head_.begin() + static_cast<ptrdiff_t>(probe * frame));
}

// Each live candidate is checked against the signal continuing from sample c.index + frames_,
// where the frames compared so far left it. A candidate that differs is dropped and remembers the
// captured frame where it first differed. frames_ advances by count whether or not any candidate
// survives.
void CaptureCheck::Compare(const uint8_t* frames, uint64_t count) {
    const uint32_t frame = client_.FrameBytes();
    for (Candidate& c : candidates_) {
        if (!c.alive)
            continue;
        const std::vector<uint8_t> expected = Expected(c.index + frames_, count);
        const uint64_t f = FirstDifferentFrame(expected.data(), frames, count, frame);
        if (f < count) {
            c.alive = false;
            c.bad = frames_ + f;
        }
    }
    frames_ += count;
}

// A capture shorter than 64 frames was never probed in Feed, so it is probed here from the whole
// frames head_ holds; a trailing partial frame is never compared. With less than one frame the
// device format is still fetched, so the message can tell no format from no data. The first live
// candidate, in log order, wins.
bool CaptureCheck::Verdict(uint64_t* firstSample, std::string* detail) {
    *firstSample = 0;
    const uint32_t frame = client_.FrameBytes();
    if (!probed_) {
        if (frame != 0 && head_.size() >= frame)
            Probe();
        else if (origin_)
            device_ = origin_().device;
    }
    if (frame == 0 || PcmLayout{device_.channels, device_.subslot}.FrameBytes() == 0) {
        *detail = "no capture format";
        return false;
    }
    if (frames_ == 0) {
        *detail = "nothing was captured";
        return false;
    }
    uint64_t bestBad = 0;
    for (const Candidate& c : candidates_) {
        if (c.alive) {
            *firstSample = c.index;
            *detail = std::to_string(frames_) + " frames, continuous from device sample " +
                      std::to_string(c.index);
            return true;
        }
        // bad is a captured frame index, so the largest one is where the longest-lasting candidate
        // stopped matching.
        bestBad = std::max(bestBad, c.bad);
    }
    if (candidates_.empty())
        *detail = "the first captured frame is no sample the device sent";
    else
        *detail = "gap or corruption after captured frame " + std::to_string(bestBad);
    return false;
}

bool CheckCapture(const std::vector<uint8_t>& captured, const PcmLayout& client,
                  const std::vector<CaptureRecord>& log, CaptureSignal signal,
                  const StreamFormat& device, uint64_t* firstSample, std::string* detail) {
    // The origin lambda refers to log and device by reference. The check lives only within this
    // call, so they outlive it.
    CaptureCheck check(client, signal, [&] { return CaptureOrigin{log, device}; });
    check.Feed(captured.data(), captured.size());
    return check.Verdict(firstSample, detail);
}

// Like CaptureCheck, but the capture may be made of several runs, each continuing the device's
// signal from some logged sample. origin is called at the start of each run, so the log it reads
// covers the packets sent so far.
CaptureRunsCheck::CaptureRunsCheck(const PcmLayout& client, CaptureSignal signal,
                                   CaptureOriginFn origin)
    : client_(client), signal_(signal), origin_(std::move(origin)) {}

std::vector<uint8_t> CaptureRunsCheck::Expected(uint64_t index, uint64_t count) const {
    return SignalForClient(signal_, seen_.device, client_, index, count);
}

// Bytes wait in pending_ until Advance consumes them. After a failure nothing more is kept, though
// bytes_ still counts.
void CaptureRunsCheck::Feed(const uint8_t* data, size_t bytes) {
    bytes_ += bytes;
    if (!failure_.empty() || client_.FrameBytes() == 0)
        return;
    pending_.insert(pending_.end(), data, data + bytes);
    Advance(false);
}

// Runs follow the device's packets in the order it sent them: a stream opened
// again restarts the signal, so the place a run may start is a packet
// (nextRecord_) and a sample in it, not a sample index alone.
bool CaptureRunsCheck::StartRun(uint64_t probe) {
    // The origin is read afresh for each run. A device format with no bytes per frame ends the
    // check.
    seen_ = origin_ ? origin_() : CaptureOrigin{};
    haveOrigin_ = true;
    if (PcmLayout{seen_.device.channels, seen_.device.subslot}.FrameBytes() == 0) {
        failure_ = "nothing was captured";
        return false;
    }
    const std::vector<CaptureRecord>& log = seen_.log;
    // The packet the last run ended in: the signal runs on through packets
    // that continue each other.
    while (nextRecord_ + 1 < log.size() &&
           log[nextRecord_].firstSample + log[nextRecord_].samples < nextSample_ &&
           log[nextRecord_ + 1].firstSample ==
               log[nextRecord_].firstSample + log[nextRecord_].samples)
        ++nextRecord_;
    // The loop above moves nextRecord_ past packets that end before nextSample_, as long as the
    // next packet continues the same signal. With packets covering samples 0..479 and 480..959 and
    // nextSample_ 500, it moves to the second packet. Had that packet begun again at sample 0, the
    // search would stay on the first; its end lies before 500, so the scan skips it and tries
    // later packets from their start.
    size_t record = 0;
    ScanCandidates(log, nextRecord_, nextSample_, signal_, seen_.device, client_, pending_.data(),
                   probe, [&](size_t k, uint64_t index) {
                       // Candidates are kept only from the first packet that has any, and a match
                       // in a later packet ends the scan. record is read only once a candidate
                       // exists.
                       if (!candidates_.empty() && k != record)
                           return false; // the earliest record the run fits in
                       record = k;
                       candidates_.push_back(Candidate{index, true});
                       return true;
                   });
    if (candidates_.empty()) {
        failure_ = "captured frame " + std::to_string(at_) +
                   " continues no run of the device's signal after sample " +
                   std::to_string(nextSample_) + " of packet " + std::to_string(nextRecord_);
        return false;
    }
    // The next run's search starts from this packet.
    nextRecord_ = record;
    return true;
}

// The run's length is the captured frames since it began at at_. The next run is sought right
// after the signal sample this run ended on, from captured frame cursor_. For example, a run from
// sample 7000 that matched 3000 frames records {7000, 3000} and sets nextSample_ to 10000.
void CaptureRunsCheck::EndRun(const Candidate& best) {
    runs_.push_back(CaptureRun{best.index, cursor_ - at_});
    nextSample_ = best.index + (cursor_ - at_);
    at_ = cursor_;
    candidates_.clear();
}

// Works through pending_ without erasing until the end, with off counting the bytes consumed. With
// no run open it starts one, needing a 16-frame probe unless end is set, in which case whatever
// whole frames remain serve. A run goes on while a candidate matches whole chunks of up to 1024
// frames. A partial trailing frame always stays in pending_.
void CaptureRunsCheck::Advance(bool end) {
    const uint32_t frame = client_.FrameBytes();
    size_t off = 0; // bytes of pending_ compared
    while (failure_.empty()) {
        const uint64_t avail = (pending_.size() - off) / frame;
        if (candidates_.empty()) {
            // Until end, a run starts only when 16 whole frames are at hand. At the end, a shorter
            // probe is all there is.
            if (avail == 0 || (avail < 16 && !end))
                break;
            // StartRun reads the probe from the front of pending_.
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(off));
            off = 0;
            if (!StartRun(std::min<uint64_t>(avail, 16)))
                break;
        }
        // With nothing left and end not set, the open run waits for the next feed.
        if (avail == 0) {
            // The end: the open run's candidates still alive matched to it,
            // and the first of them is the run.
            if (end)
                for (const Candidate& c : candidates_)
                    if (c.alive) {
                        EndRun(c);
                        break;
                    }
            break;
        }
        // Every live candidate matched up to cursor_; the run goes on while one
        // matches the whole chunk, and ends where the longest one stops.
        const uint64_t count = std::min<uint64_t>(avail, 1024);
        const uint8_t* got = pending_.data() + off;
        uint64_t longest = 0;
        size_t best = candidates_.size();
        for (size_t k = 0; k < candidates_.size(); ++k) {
            Candidate& c = candidates_[k];
            if (!c.alive)
                continue;
            const std::vector<uint8_t> expected = Expected(c.index + (cursor_ - at_), count);
            const uint64_t f = FirstDifferentFrame(expected.data(), got, count, frame);
            // The first live candidate, or any that matches strictly further, becomes best, so on
            // a tie the earliest in log order wins. A candidate matching the whole chunk stays
            // alive, so whenever candidates_ is non-empty at least one of them is alive.
            if (best == candidates_.size() || f > longest) {
                longest = f;
                best = k;
            }
            if (f < count)
                c.alive = false;
        }
        // The frames the best candidate matched are consumed, so a new run begins at the first
        // frame it did not match.
        cursor_ += longest;
        off += static_cast<size_t>(longest * frame);
        if (longest < count) {
            const Candidate chosen = candidates_[best];
            EndRun(chosen);
        }
    }
    // Consumed bytes leave pending_ in one erase.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(off));
}

// Fetches the origin if no run ever started, so a missing device format, like less than one frame
// fed, reads as nothing captured. Otherwise Advance(true) closes out the capture: a short last
// probe is used and the open run is recorded. runs receives the runs found even when the check
// failed. The detail's frame count is all bytes fed divided by the frame size.
bool CaptureRunsCheck::Verdict(std::vector<CaptureRun>* runs, std::string* detail) {
    const uint32_t frame = client_.FrameBytes();
    if (failure_.empty()) {
        if (!haveOrigin_ && origin_) {
            seen_ = origin_();
            haveOrigin_ = true;
        }
        if (frame == 0 ||
            PcmLayout{seen_.device.channels, seen_.device.subslot}.FrameBytes() == 0 ||
            bytes_ < frame) {
            runs->clear();
            *detail = "nothing was captured";
            return false;
        }
        Advance(true);
    }
    *runs = runs_;
    if (!failure_.empty()) {
        *detail = failure_;
        return false;
    }
    *detail =
        std::to_string(bytes_ / frame) + " frames in " + std::to_string(runs_.size()) + " runs";
    return true;
}

bool CheckCaptureRuns(const std::vector<uint8_t>& captured, const PcmLayout& client,
                      const std::vector<CaptureRecord>& log, CaptureSignal signal,
                      const StreamFormat& device, std::vector<CaptureRun>* runs,
                      std::string* detail) {
    // Same one-shot pattern as CheckCapture, with log and device outliving the check.
    CaptureRunsCheck check(client, signal, [&] { return CaptureOrigin{log, device}; });
    check.Feed(captured.data(), captured.size());
    return check.Verdict(runs, detail);
}

namespace {

// What the device saw, whichever road the data took: packets, the FIFO, the
// feedback it sent, pipe resets, the render and capture verdicts, violations.
// Has the device check what it receives as it goes and keep no recording, so a
// run of any length takes bounded memory on the device's side.
std::shared_ptr<RenderCheck> WatchRender(const DeviceSpec& spec, UsbDevice& device,
                                         const PcmSource& source, const ClientFormat& format) {
    // The client layout takes bits / 8 bytes per sample, so 24 bits become 3-byte samples.
    // Recording is turned off on the device. The observer holds the check by shared pointer, so
    // the check lives as long as the observer does; the caller detaches the observer after reading
    // the verdict.
    auto check =
        std::make_shared<RenderCheck>(&source, PcmLayout{format.channels, format.bits / 8});
    const bool prefixed = IsLengthPrefixedDevice(spec);
    device.SetRecording(false);
    device.SetSinkObserver(
        [check, prefixed](uint8_t, const StreamFormat& f, const uint8_t* data, size_t bytes) {
            // Each packet comes with the device's current stream format. Setting it first makes
            // the window match the layout these bytes are in.
            check->SetDeviceLayout(PcmLayout{f.channels, f.subslot});
            if (prefixed)
                check->FeedLengthPrefixed(data, bytes);
            else
                check->Feed(data, bytes);
        });
    return check;
}

// Where the captured client bytes go as they arrive: the capture check, and the
// WAV file when one was asked for. Nothing of the capture is kept.
struct CaptureTaker {
    // Null until Start; Take and the capture figures in DeviceFigures both use it, so they need
    // Start to have run.
    std::unique_ptr<CaptureCheck> check;
    WavWriter wav;
    std::string wavError; // the file could not be opened

    // Set up once the capture format is known, before the stream runs.
    void Start(UsbDevice& device, const ClientFormat& format, const std::string& outWav) {
        // The origin lambda holds the device by reference. It reads the capture endpoint's log and
        // current format only when the check probes or gives its verdict, and both happen before
        // the stack or host is torn down.
        check = std::make_unique<CaptureCheck>(
            PcmLayout{format.channels, format.bits / 8}, device.Spec().behaviour.captureSignal,
            [&device] {
                const uint8_t ep = StreamEndpoint(device, EndpointRole::CaptureData);
                return CaptureOrigin{device.CaptureRuns(ep), device.Stats(ep).format};
            });
        // A failed open leaves its message in wavError, for RunStreamSession to report.
        if (!outWav.empty())
            wav.Open(outWav, format.channels, format.bits, format.rate, wavError);
    }
    void Take(const uint8_t* data, size_t bytes) {
        check->Feed(data, bytes);
        wav.Append(data, bytes);
    }
};

// Copies the device model's per-endpoint statistics into the report and takes both verdicts.
// Callers run it after the streams are paused and before the sink observer is detached and the
// device torn down, since the verdicts and the capture origin read the live device. A direction
// that did not run leaves its fields untouched.
void DeviceFigures(UsbDevice& device, const RenderCheck& renderCheck, CaptureTaker& captured,
                   bool wholeSource, StreamReport& report) {
    if (report.rendered) {
        const uint8_t ep = StreamEndpoint(device, EndpointRole::OutData);
        const EndpointStats stats = device.Stats(ep);
        report.renderPackets = stats.packets;
        report.renderDeviceBytes = stats.bytes;
        report.deviceUnderruns = stats.underruns;
        report.deviceOverflows = stats.overflows;
        report.deviceStops = stats.stops;
        report.fifoCapacity = stats.fifoCapacity;
        report.fifoMin = stats.fillMin;
        report.fifoMax = stats.fillMax;
        report.renderDeviceFormat = LayoutText(stats.format);
        std::string prefixProblem;
        report.renderExact = renderCheck.Verdict(wholeSource, &report.renderExactFrames,
                                                 &report.renderDetail, &prefixProblem);
        if (!prefixProblem.empty())
            report.notes.push_back("length-prefixed packets: " + prefixProblem);
        // StreamEndpoint gives 0 when the device has no feedback endpoint, and the feedback
        // figures are then skipped. With no values sent, the frequencies stay unset.
        if (const uint8_t fb = StreamEndpoint(device, EndpointRole::Feedback)) {
            const FeedbackSummary values = device.FeedbackSummaryOf(fb);
            report.feedbackPackets = values.count;
            if (values.count != 0) {
                const bool hs = device.IsHighSpeed();
                report.feedbackMinHz = FeedbackHz(values.min, hs);
                report.feedbackMaxHz = FeedbackHz(values.max, hs);
                report.feedbackLastHz = FeedbackHz(values.last, hs);
            }
        }
    }
    if (report.captured) {
        const uint8_t ep = StreamEndpoint(device, EndpointRole::CaptureData);
        const EndpointStats stats = device.Stats(ep);
        report.capturePackets = stats.packets;
        report.captureDeviceBytes = stats.bytes;
        report.captureDroppedSamples = stats.droppedSamples;
        report.captureDeviceFormat = LayoutText(stats.format);
        report.captureClientBytes = captured.check->Bytes();
        report.captureExact =
            captured.check->Verdict(&report.captureFirstSample, &report.captureDetail);
    }
    for (const ViolationRecord& v : device.Violations()) {
        char endpoint[8];
        // Two hex digits fit the buffer. A violation then reads like "<kind> on endpoint 0x02:
        // <detail>".
        snprintf(endpoint, sizeof(endpoint), "%02X", v.endpoint);
        report.violations.push_back(std::string(ViolationName(v.kind)) + " on endpoint 0x" +
                                    endpoint + ": " + v.detail);
    }
}

// For example, pacing "explicit" asked as "pattern" gives "the device paces render by explicit
// feedback; pattern pacing is not possible on it".
std::string PacingMismatch(const std::string& pacing, const std::string& asked) {
    return "the device paces render by " +
           std::string(pacing == "pattern" ? "the per-rate pattern" : pacing + " feedback") + "; " +
           asked + " pacing is not possible on it";
}

// The adapter's streaming engine driven by the stand-in wave stream of the
// adapter-level harness (no port, no miniport).
bool RunThroughAdapter(const StreamOptions& options, const DeviceSpec& spec,
                       const ClientFormat& format, const std::shared_ptr<const PcmSource>& source,
                       StreamReport& report, CaptureTaker* captured) {
    // Builds the stack, decides which directions run, sets formats, attaches the render source and
    // capture sink, and starts render then capture. It then drives the bus clock in steps of at
    // most 250 ms, pauses, and reads counters before teardown. Any failure once the stack exists
    // goes through fail, which tears it down and records leaks. Returns false only when the run
    // did not happen.
    std::string error;
    std::unique_ptr<Stack> stack = Stack::Create(spec, options.stack, &error);
    if (!stack) {
        report.error = error;
        return false;
    }
    const std::shared_ptr<RenderCheck> renderCheck =
        WatchRender(spec, stack->Device(), *source, format);
    CAdapterUsbAudio* adapter = stack->Adapter();
    const bool implicit = adapter->ImplicitFeedback() != FALSE;
    bool render = options.render && HasDirection(adapter, false);
    bool capture = options.capture && HasDirection(adapter, true);
    // For example, an implicit-feedback device asked for render only runs capture too. A device
    // lacking either direction then runs neither, and the run fails below.
    if (implicit && !(render && capture)) {
        // An implicit-feedback device always streams both directions together.
        render = capture = HasDirection(adapter, false) && HasDirection(adapter, true);
    }
    auto fail = [&](const std::string& why) {
        report.error = why;
        report.leaks = stack->TearDown();
        return false;
    };

    if (render) {
        NTSTATUS status = stack->SetFormat(false, format);
        if (!NT_SUCCESS(status))
            return fail("render format refused: " + StatusName(status));
        stack->SetRenderSource(source);
    }
    // Capture reports the requested format unless the fallback below picks another.
    report.captureFormat = format;
    if (capture) {
        NTSTATUS status = stack->SetFormat(true, format);
        // The fallback keeps the rate, takes the capture path's largest channel count, and keeps
        // the bits when they are in range, else uses the widest. For example, 2 ch 16 bits asked
        // of a path taking up to 8 ch and 24 to 32 bits becomes 8 ch, 32 bits. Implicit-feedback
        // devices fail rather than fall back; elsewhere a refused format only skips capture.
        if (!NT_SUCCESS(status) && !implicit) {
            // Try the capture path's own channel count and widest samples.
            ULONG maxChannels = 0, minBits = 0, maxBits = 0, minRate = 0, maxRate = 0;
            adapter->GetFormatRange(TRUE, &maxChannels, &minBits, &maxBits, &minRate, &maxRate);
            ClientFormat alt = {maxChannels, format.bits, format.rate};
            if (alt.bits < minBits || alt.bits > maxBits)
                alt.bits = maxBits;
            status = stack->SetFormat(true, alt);
            if (NT_SUCCESS(status)) {
                report.captureFormat = alt;
                report.notes.push_back("capture runs as " + std::to_string(alt.channels) + " ch, " +
                                       std::to_string(alt.bits) + " bits");
            }
        }
        if (!NT_SUCCESS(status)) {
            if (implicit)
                return fail("capture format refused: " + StatusName(status));
            report.notes.push_back("capture skipped: format refused (" + StatusName(status) + ")");
            capture = false;
        }
    }
    if (!render && !capture)
        return fail("the device has no stream to run");
    // The capture check and WAV file are set up before the streams start, so no captured byte
    // arrives before them.
    if (capture) {
        captured->Start(stack->Device(), report.captureFormat, options.outWav);
        stack->SetCaptureSink(
            [captured](const uint8_t* data, size_t bytes) { captured->Take(data, bytes); });
    }

    // Render starts before capture; the first failure tears everything down.
    for (bool dir : {false, true}) {
        if (!(dir ? capture : render))
            continue;
        NTSTATUS status = stack->Run(dir);
        if (!NT_SUCCESS(status)) {
            std::string why =
                std::string(dir ? "capture" : "render") + " start failed: " + StatusName(status);
            if (status == STATUS_INVALID_DEVICE_REQUEST && adapter->engine->IsDsd())
                why += " (the device announces DSD: only ASIO streams run on it)";
            return fail(why);
        }
    }
    // The pacing is known only once the streams run, so a mismatch with the asked pacing still has
    // to tear everything down.
    const bool explicitFeedback = render && adapter->engine->HasFeedbackPipe(FALSE);
    report.pacing = implicit ? "implicit" : explicitFeedback ? "explicit" : render ? "pattern" : "";
    if (options.pacing != "auto" && render && options.pacing != report.pacing)
        return fail(PacingMismatch(report.pacing, options.pacing));

    // Play for the time asked, or until a WAV source has been taken.
    const uint32_t totalMs = static_cast<uint32_t>(std::lround(options.seconds * 1000.0));
    // For example, 2.3 s gives 2300 ms, run as nine 250 ms steps and one of 50 ms. ranMs counts
    // bus-clock time handed to the stack, not wall time.
    uint32_t ranMs = 0;
    while (ranMs < totalMs) {
        uint32_t step = std::min<uint32_t>(totalMs - ranMs, 250);
        if (!stack->RunFor(step)) {
            report.notes.push_back("the bus clock stalled");
            report.stalled = true;
            break;
        }
        ranMs += step;
        // With a WAV source, the run ends early once the stream has taken all of it.
        if (render && !options.inWav.empty() && stack->RenderBytesTaken() >= source->Bytes())
            break;
    }
    report.seconds = ranMs / 1000.0;
    // Pausing goes capture first, then render.
    for (bool dir : {true, false})
        if (dir ? capture : render)
            stack->Pause(dir);
    // The render thread is waited for only when the whole file was queued and the clock never
    // stalled.
    const bool wholeSource = render && !options.inWav.empty() && !report.stalled &&
                             stack->RenderBytesQueued() >= source->Bytes();
    if (wholeSource) {
        // The file was played to its end: the render thread ends once the device
        // has everything the stream queued, its last partial transfer included.
        PVOID thread =
            InterlockedCompareExchangePointer(&adapter->Stream(FALSE).thread, NULL, NULL);
        if (thread != NULL) {
            // KeWaitForSingleObject reads a negative timeout as relative, in 100 ns units.
            LARGE_INTEGER timeout;
            timeout.QuadPart = -10LL * 1000 * 10000; // 10 s
            if (KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &timeout) !=
                STATUS_SUCCESS)
                report.notes.push_back("the render thread did not end after the pause");
        }
    }

    const StackCounters counters = stack->Counters();
    report.rendered = render;
    report.captured = capture;
    report.clientBytesQueued = stack->RenderBytesQueued();
    report.clientBytesTaken = stack->RenderBytesTaken();
    report.renderUrbs = counters.renderUrbs;
    report.captureUrbs = counters.captureUrbs;
    report.hostUnderruns = counters.renderUnderruns;
    report.recoveries = counters.renderPipeResets;
    report.captureFailures = counters.captureFailures;
    report.driverFeedbackMin = counters.feedbackMin;
    report.driverFeedbackMax = counters.feedbackMax;
    report.driverFeedbackLast = counters.feedbackLast;
    // Figures are read while the sink observer and capture sink are still attached. Both are
    // detached before BuffersIntact and TearDown.
    DeviceFigures(stack->Device(), *renderCheck, *captured, wholeSource, report);
    stack->Device().SetSinkObserver(nullptr);
    stack->SetCaptureSink(nullptr);
    if (!stack->BuffersIntact())
        report.notes.push_back("the driver wrote outside a stream buffer or reported a position "
                               "outside it");
    report.leaks = stack->TearDown();
    return true;
}

// The sync type (bits 2-3 of bmAttributes) the configuration gives an endpoint,
// or -1 when no endpoint descriptor has that address.
int EndpointSyncType(const DeviceSpec& spec, uint8_t address) {
    // Walks the configuration descriptor by each descriptor's bLength, and a length below 2 ends
    // the walk, since a length of 0 would never advance. An endpoint descriptor (type 0x05, at
    // least 7 bytes) holds its address at offset 2 and bmAttributes at offset 3. Sync type 1 is
    // asynchronous in the USB encoding.
    const std::vector<uint8_t>& c = spec.configuration;
    for (size_t at = 0; at + 2 <= c.size() && c[at] >= 2; at += c[at])
        if (c[at + 1] == 0x05 && c[at] >= 7 && at + 7 <= c.size() && c[at + 2] == address)
            return (c[at + 3] >> 2) & 3;
    return -1;
}

// One direction's pin of the audio engine, and what the client saw on it.
struct EngineSide {
    // Null when this direction does not run; every loop over the sides skips such a side.
    std::unique_ptr<EnginePin> pin;
    // Points into the report, at renderClient or captureClient.
    ClientSide* seen = nullptr;
    bool capture = false;
    // The last position read, in bytes. A smaller value on the next read counts as the position
    // going backwards.
    uint64_t lastPosition = 0;
};

// The audio engine's road: the driver started by the port-class library, the
// wave filter opened through its device interface, pins created, run and fed
// with stream requests through the port, the real miniport and stream.
bool RunThroughEngine(const StreamOptions& options, const DeviceSpec& spec,
                      const ClientFormat& format, const std::shared_ptr<const PcmSource>& source,
                      StreamReport& report, CaptureTaker* captured) {
    // Starts the driver host, opens the wave filter, then creates and starts the pins. It serves
    // them in half-period steps until time is up, the clock stalls or a file has played. Then it
    // pauses, waits for the file's tail, and stops and drains each pin. finish releases the pins,
    // then the filter, then the host, and compares leaks against the snapshot taken on entry.
    report.throughEngine = true;
    report.periodMs = options.periodMs;
    report.requestsQueued = options.requestsQueued;
    // The snapshot is taken before anything starts, so the comparison counts only what this run
    // leaves behind.
    LeakCheck leaks;
    WritePerformanceParameters(options.stack, true);
    std::string error;
    std::unique_ptr<DriverHost> host = DriverHost::Start(spec, &error);
    if (!host) {
        report.error = error;
        // Leaks are compared whether or not pending work drained in time; the drain's result is
        // passed along.
        report.leaks = leaks.Compare(plat_drain_work(5000) != FALSE);
        return false;
    }
    std::unique_ptr<EngineFilter> filter;
    EngineSide sides[2]; // render, capture
    sides[0].seen = &report.renderClient;
    sides[1].seen = &report.captureClient;
    sides[1].capture = true;
    auto finish = [&]() {
        for (EngineSide& side : sides)
            side.pin.reset();
        filter.reset();
        host->Stop();
        host.reset();
        report.leaks = leaks.Compare(plat_drain_work(5000) != FALSE);
    };
    auto fail = [&](const std::string& why) {
        report.error = why;
        finish();
        return false;
    };

    NTSTATUS status;
    filter = EngineFilter::Open(KSCATEGORY_AUDIO, &status);
    if (!filter)
        return fail("the wave filter does not open: " + StatusName(status));
    // A negative pin id means the filter has no streaming pin for that direction.
    const int pinIds[2] = {filter->StreamingPin(false), filter->StreamingPin(true)};
    UsbDevice& device = host->Device();
    const std::shared_ptr<RenderCheck> renderCheck = WatchRender(spec, device, *source, format);
    bool want[2] = {options.render && pinIds[0] >= 0, options.capture && pinIds[1] >= 0};
    if (!want[0] && !want[1])
        return fail("the device has no stream to run");

    const EngineFormat client{format.channels, format.bits, format.rate};
    report.captureFormat = format;
    for (int dir = 0; dir < 2; ++dir) {
        if (!want[dir])
            continue;
        EngineSide& side = sides[dir];
        side.pin = EnginePin::Create(*filter, pinIds[dir], side.capture, client, &status);
        if (!side.pin && side.capture) {
            // Try the capture pin's own channel count and widest samples.
            const PinFacts facts = filter->Pin(pinIds[dir]);
            // The fallback reads only the first data range the capture pin offers. Without any
            // range, capture is skipped.
            if (!facts.ranges.empty()) {
                const KSDATARANGE_AUDIO& range = facts.ranges.front();
                EngineFormat alt{range.MaximumChannels, format.bits, format.rate};
                if (alt.bits < range.MinimumBitsPerSample || alt.bits > range.MaximumBitsPerSample)
                    alt.bits = range.MaximumBitsPerSample;
                side.pin = EnginePin::Create(*filter, pinIds[dir], true, alt, &status);
                if (side.pin) {
                    report.captureFormat = {alt.channels, alt.bits, alt.rate};
                    report.notes.push_back("capture runs as " + std::to_string(alt.channels) +
                                           " ch, " + std::to_string(alt.bits) + " bits");
                }
            }
        }
        if (!side.pin) {
            if (!side.capture)
                return fail("render format refused: " + StatusName(status));
            report.notes.push_back("capture skipped: format refused (" + StatusName(status) + ")");
        }
    }
    // The pin pulls render data by offset through this callback, which holds its own reference to
    // the source.
    if (sides[0].pin)
        sides[0].pin->SetSource(source->Bytes(), [source](uint64_t offset, uint8_t* out, size_t n) {
            source->Read(offset, out, n);
        });
    report.rendered = sides[0].pin != nullptr;
    report.captured = sides[1].pin != nullptr;
    if (!report.rendered && !report.captured)
        return fail("the device has no stream to run");
    // The capture check and file are ready before the pins start.
    if (report.captured) {
        captured->Start(device, report.captureFormat, options.outWav);
        sides[1].pin->SetCaptureSink(
            [captured](const uint8_t* data, size_t bytes) { captured->Take(data, bytes); });
    }

    // PAUSE with requests queued, then RUN, as the engine starts a stream.
    for (EngineSide& side : sides) {
        if (!side.pin)
            continue;
        status = side.pin->SetState(KSSTATE_PAUSE);
        if (NT_SUCCESS(status)) {
            // A zero step queues the requests while paused, so data is waiting when RUN is set.
            side.pin->Pump(0, options.periodMs, options.requestsQueued);
            status = side.pin->SetState(KSSTATE_RUN);
        }
        if (!NT_SUCCESS(status)) {
            std::string why = std::string(side.capture ? "capture" : "render") +
                              " start failed: " + StatusName(status);
            return fail(why);
        }
    }
    const uint8_t feedback = StreamEndpoint(device, EndpointRole::Feedback);
    const uint8_t renderEp = StreamEndpoint(device, EndpointRole::OutData);
    // Implicit feedback is read here from the descriptors. It requires rendering, no feedback
    // endpoint, a capture data endpoint, and a render endpoint whose sync type is 1.
    const bool implicit = report.rendered && feedback == 0 &&
                          StreamEndpoint(device, EndpointRole::CaptureData) != 0 &&
                          EndpointSyncType(spec, renderEp) == 1;
    report.pacing = !report.rendered ? ""
                    : implicit       ? "implicit"
                    : feedback       ? "explicit"
                                     : "pattern";
    if (options.pacing != "auto" && report.rendered && options.pacing != report.pacing)
        return fail(PacingMismatch(report.pacing, options.pacing));

    // Both pins served in turn, in half-period steps, for the time asked or
    // until a WAV source has been played.
    const ULONGLONG begin = plat_clock_now();
    const ULONGLONG end = begin + plat::Ms((uint32_t)std::lround(options.seconds * 1000.0));
    // For example, periodMs 10 gives 5 ms steps; a periodMs of 1 would give 0, which is raised to
    // 1.
    const uint32_t step = std::max<uint32_t>(options.periodMs / 2, 1);
    // Two periods of client bytes. At 10 ms periods, 48000 Hz and 4-byte frames, that is 2 × 10 ×
    // 48000 / 1000 × 4 = 3840 bytes.
    const uint64_t nearEnd =
        uint64_t(2) * options.periodMs * format.rate / 1000 * format.FrameBytes();
    uint32_t frame = device.CurrentFrame();
    ULONGLONG frameSeen = begin;
    bool fileGiven = false;
    EngineCounters atFileEnd;
    while (plat_clock_now() < end) {
        // Near a file's end the position is watched every millisecond, so the
        // stream pauses before the adapter plays past the data.
        const bool closing = report.rendered && report.sourceEnds &&
                             sides[0].lastPosition + nearEnd >= source->Bytes();
        for (EngineSide& side : sides) {
            if (!side.pin)
                continue;
            side.pin->Pump(closing ? 1 : step, options.periodMs, options.requestsQueued);
            KSAUDIO_POSITION position;
            if (side.pin->Position(&position)) {
                // Capture progress is the write offset; render progress is the play offset.
                const uint64_t now = side.capture ? position.WriteOffset : position.PlayOffset;
                if (now < side.lastPosition)
                    side.seen->positionBackwards++;
                side.lastPosition = now;
            }
        }
        // The bus frame counter must move within 250 ms of clock time, or the run counts as
        // stalled and stops.
        if (device.CurrentFrame() != frame) {
            frame = device.CurrentFrame();
            frameSeen = plat_clock_now();
        } else if (plat_clock_now() - frameSeen > plat::Ms(250)) {
            report.notes.push_back("the bus clock stalled");
            report.stalled = true;
            break;
        }
        if (report.rendered && report.sourceEnds && !fileGiven) {
            // The client has handed the port the whole file: starving from now on
            // is the file's end, not a glitch.
            const EngineCounters c = sides[0].pin->Counters();
            // The counters are kept from the moment the whole file was handed over and every
            // submitted request had come back. Render starvation is reported from this snapshot,
            // so starving after the file's end does not count.
            if (sides[0].pin->SourceOffset() >= source->Bytes() &&
                c.completed + c.failed == c.submitted) {
                fileGiven = true;
                atFileEnd = c;
            }
        }
        // A file run ends once its whole length has been played.
        if (report.rendered && report.sourceEnds && sides[0].lastPosition >= source->Bytes())
            break;
    }
    // Rounded to whole milliseconds, so 2345.6 ms of clock gives 2.346 s.
    report.seconds = std::lround((plat_clock_now() - begin) / (double)plat::Ms(1)) / 1000.0;

    // PAUSE, positions read, STOP: what was still queued comes back cancelled.
    for (EngineSide& side : sides)
        if (side.pin)
            side.pin->SetState(KSSTATE_PAUSE);
    if (report.rendered && report.sourceEnds) {
        // A file played to its end: the pause sends the last partial transfer,
        // and everything reaches the device.
        const uint64_t frames = source->Bytes() / std::max<uint32_t>(format.FrameBytes(), 1);
        // Waits up to 500 ms until no render transfer is pending and the device has every source
        // frame at its own frame size. For example, 96000 source bytes in 4-byte frames are 24000
        // frames, which with 8-byte device frames need 192000 device bytes.
        plat::WaitUntil(
            [&] {
                const EndpointStats stats = device.Stats(renderEp);
                return device.PendingCount(renderEp) == 0 &&
                       stats.bytes >= frames * std::max<uint32_t>(stats.format.BytesPerFrame(), 1);
            },
            plat::Ms(500), "the file's last render transfers");
    }
    for (EngineSide& side : sides) {
        if (!side.pin)
            continue;
        KSAUDIO_POSITION position = {};
        // Positions are read after the pause and before the stop.
        if (side.pin->Position(&position)) {
            side.seen->playOffset = position.PlayOffset;
            side.seen->writeOffset = position.WriteOffset;
        }
        // Starvation figures come from before the stop; request figures come from after the stop
        // and drain.
        const EngineCounters c = !side.capture && fileGiven ? atFileEnd : side.pin->Counters();
        side.seen->starvations = c.starvations;
        side.seen->starved = c.starved;
        side.pin->SetState(KSSTATE_STOP);
        side.pin->Drain(1000);
        const EngineCounters after = side.pin->Counters();
        side.seen->submitted = after.submitted;
        side.seen->completed = after.completed;
        // Requests cancelled by the stop are counted separately, not as failures.
        side.seen->failed = after.failed - after.cancelled;
        side.seen->cancelled = after.cancelled;
        side.seen->late = after.late;
        side.seen->bytes = after.bytes;
    }
    // The whole file counts as played only when the play offset reached its size and the clock
    // never stalled.
    const bool wholeSource = report.rendered && report.sourceEnds && !report.stalled &&
                             report.renderClient.playOffset >= source->Bytes();
    report.clientBytesQueued = report.renderClient.writeOffset;
    report.clientBytesTaken = report.renderClient.playOffset;
    report.hostUnderruns = report.renderClient.starved;
    report.captureFailures = report.captureClient.failed;
    // On this path, URB and reset counts come from the device model's endpoint statistics.
    if (report.rendered) {
        const EndpointStats stats = device.Stats(renderEp);
        report.renderUrbs = stats.urbsCompleted;
        report.recoveries = stats.resets;
    }
    if (report.captured)
        report.captureUrbs =
            device.Stats(StreamEndpoint(device, EndpointRole::CaptureData)).urbsCompleted;
    DeviceFigures(device, *renderCheck, *captured, wholeSource, report);
    device.SetSinkObserver(nullptr);
    if (report.captured)
        sides[1].pin->SetCaptureSink(nullptr);
    finish();
    return true;
}

} // namespace

// Finds the device among the built-in ones, or else loads it as a fixture file, and applies the
// drift and jitter overrides. It then checks pacing and duration, builds the render source, and
// runs one of the two paths. Afterwards it closes the capture WAV. report.ok is set only when the
// run happened and any capture file asked for was written.
StreamReport RunStreamSession(const StreamOptions& options) {
    StreamReport report;
    DeviceSpec spec;
    std::string deviceName = options.device.empty() ? "dac-hs-async" : options.device;
    if (!FindStreamDevice(deviceName, spec)) {
        std::string error;
        if (!LoadFixtureFile(deviceName, spec, error)) {
            report.error = error;
            return report;
        }
    }
    // The drift is optional, so an explicit 0 still overrides the device's own.
    if (options.driftPpm)
        spec.behaviour.clockDriftPpm = *options.driftPpm;
    // A nonzero wander replaces both its amount and its period.
    if (options.driftWanderPpm != 0) {
        spec.behaviour.driftWanderPpm = options.driftWanderPpm;
        spec.behaviour.driftWanderSeconds = options.driftWanderSeconds;
    }
    if (options.feedbackJitterSamples != 0)
        spec.behaviour.feedbackJitterSamples = options.feedbackJitterSamples;
    report.deviceName = spec.name.empty() ? deviceName : spec.name;
    report.highSpeed = spec.highSpeed;
    if (options.pacing != "auto" && options.pacing != "pattern" && options.pacing != "explicit" &&
        options.pacing != "implicit") {
        report.error = "unknown pacing \"" + options.pacing + "\"";
        return report;
    }
    // !(seconds > 0) also rejects NaN. For example, 0 and 3600.5 are rejected and 3600 is
    // accepted.
    if (!(options.seconds > 0) || options.seconds > 3600) {
        report.error = "the duration must be between 0 and 3600 seconds";
        return report;
    }

    // The render source: a file read whole (its size is the user's choice), or
    // a signal made as the stream takes it.
    ClientFormat format = options.format;
    std::shared_ptr<const PcmSource> source;
    if (!options.inWav.empty()) {
        WavData wav;
        std::string error;
        if (!ReadWav(options.inWav, wav, error)) {
            report.error = error;
            return report;
        }
        // A WAV source brings its own format, replacing the one asked.
        format = {wav.channels, wav.bits, wav.rate};
        source = MemorySource(std::move(wav.samples));
    } else {
        // A second more than the run needs, so the source never runs dry: a
        // device clock running fast takes more than the run's length of audio.
        const double fast =
            std::fabs(spec.behaviour.clockDriftPpm) + std::fabs(spec.behaviour.driftWanderPpm);
        // For example, 10 s with 100 ppm drift and 50 ppm wander gives 150 ppm, and (10 × 1.00015
        // + 1) × 48000 = 528072 frames.
        const uint64_t frames =
            uint64_t((options.seconds * (1.0 + fast * 1e-6) + 1.0) * format.rate);
        source = SignalSource(options.signal, format.channels, format.bits, format.rate, frames);
    }
    report.format = format;
    report.sourceEnds = !options.inWav.empty();
    // Checked after the source, since a WAV file can bring its own format. Bits must be whole
    // bytes, because the layouts use bits / 8.
    if (format.FrameBytes() == 0 || format.bits % 8 != 0 || format.rate == 0) {
        report.error = "unusable format " + std::to_string(format.channels) + " ch, " +
                       std::to_string(format.bits) + " bits, " + std::to_string(format.rate) +
                       " Hz";
        return report;
    }

    // Outlives the run, so the WAV file can be closed afterwards on either path.
    CaptureTaker captured;
    const bool ran = options.path == StreamPath::Engine
                         ? RunThroughEngine(options, spec, format, source, report, &captured)
                         : RunThroughAdapter(options, spec, format, source, report, &captured);
    std::string werror = captured.wavError;
    // The file is closed whether or not the run happened. werror starts from the open error, so a
    // failed open also counts as not written.
    const bool written = !captured.wav.IsOpen() || captured.wav.Close(werror);
    // The capture file is removed only when Start ran, the file opened without error, and a path
    // was given.
    if (!ran) {
        // The run did not happen: no capture file is left behind.
        if (captured.check && captured.wavError.empty() && !options.outWav.empty())
            std::remove(options.outWav.c_str());
        return report;
    }
    // A capture file that could not be opened or written fails the session even though the run
    // happened.
    if (report.captured && !options.outWav.empty() && (!written || !werror.empty())) {
        report.error = werror;
        return report;
    }
    report.ok = true;
    return report;
}

// A run that did not happen gives its one error and nothing else. Each allowed flag waives only
// its own category. An inexact render or capture (for a direction that ran), leaks, a stall and a
// backwards position are never waived.
std::vector<std::string> StreamProblems(const StreamReport& r, const AllowedProblems& allowed) {
    std::vector<std::string> problems;
    if (!r.ok) {
        problems.push_back(r.error.empty() ? "the run did not happen" : r.error);
        return problems;
    }
    if (r.rendered && !r.renderExact)
        problems.push_back("render not bit exact: " + r.renderDetail);
    if (r.captured && !r.captureExact)
        problems.push_back("capture not in order: " + r.captureDetail);
    if (!r.leaks.Clean())
        problems.push_back("left behind: " + r.leaks.Describe());
    if (r.stalled)
        problems.push_back("the bus clock stalled");
    if (!allowed.violations && !r.violations.empty())
        problems.push_back(std::to_string(r.violations.size()) + " host-controller violations");
    if (!allowed.underruns && r.deviceUnderruns != 0)
        problems.push_back(std::to_string(r.deviceUnderruns) + " device underruns");
    // A file runs dry at its end; only a generated signal never may.
    if (!allowed.underruns && r.hostUnderruns != 0 && !r.sourceEnds)
        problems.push_back(std::to_string(r.hostUnderruns) + " host underruns");
    if (!allowed.overflows && r.deviceOverflows != 0)
        problems.push_back(std::to_string(r.deviceOverflows) + " device overflows");
    if (!allowed.failures && r.recoveries != 0)
        problems.push_back(std::to_string(r.recoveries) + " render recoveries");
    if (!allowed.failures && r.captureFailures != 0)
        problems.push_back(std::to_string(r.captureFailures) + " failed capture transfers");
    // A file runs dry at its end: what the render pin saw after the whole file was
    // handed over is not counted (see RunThroughEngine).
    const uint64_t renderGlitches = r.renderClient.Glitches();
    // Glitches from both pins are summed into one problem.
    if (!allowed.glitches && renderGlitches + r.captureClient.Glitches() != 0)
        problems.push_back(std::to_string(renderGlitches + r.captureClient.Glitches()) +
                           " glitches the audio engine saw");
    for (const ClientSide* side : {&r.renderClient, &r.captureClient})
        if (side->positionBackwards != 0)
            problems.push_back("the stream position went backwards " +
                               std::to_string(side->positionBackwards) + " times");
    return problems;
}

namespace {

// What the audio engine saw on a pin, as report lines.
std::string ClientText(const ClientSide& c, bool capture) {
    // A capture pin reports only its write offset, as the bytes read.
    std::ostringstream o;
    o << "  client: " << c.completed << " requests completed, " << c.cancelled
      << " cancelled at the stop, " << c.failed << " failed; " << c.bytes << " bytes\n";
    o << "  glitches " << c.Glitches() << " (late " << c.late << ", port starving " << c.starvations
      << ", played past the data " << c.starved << ")\n";
    if (capture)
        o << "  position: " << c.writeOffset << " bytes read\n";
    else
        o << "  position: " << c.playOffset << " bytes played, " << c.writeOffset << " written\n";
    return o.str();
}

} // namespace

// An error comes first, and a session that failed before a device was known stops after it. Render
// and capture sections appear only for directions that ran.
std::string FormatReport(const StreamReport& r, bool verbose) {
    std::ostringstream o;
    char line[256];
    if (!r.ok && !r.error.empty())
        o << "error: " << r.error << "\n";
    if (r.deviceName.empty())
        return o.str();
    o << "Device: " << r.deviceName << " (" << (r.highSpeed ? "high" : "full") << " speed)\n";
    // Printed only when some time ran.
    if (r.seconds > 0)
        o << "Ran: " << r.seconds << " s of device time, pacing " << r.pacing << "\n";
    if (r.throughEngine)
        o << "Path: audio engine -> KS port -> wave miniport and stream, " << r.periodMs
          << " ms requests, " << r.requestsQueued << " queued\n";
    else if (r.ok)
        o << "Path: adapter, stand-in wave stream\n";
    if (r.rendered) {
        // Each formatted line goes through a 256-byte buffer.
        snprintf(line, sizeof(line), "Render: %u ch, %u bits, %u Hz -> device %s\n",
                 r.format.channels, r.format.bits, r.format.rate, r.renderDeviceFormat.c_str());
        o << line;
        o << "  sent " << r.clientBytesTaken << " client bytes in " << r.renderUrbs
          << " URBs; device received " << r.renderDeviceBytes << " bytes in " << r.renderPackets
          << " packets\n";
        snprintf(line, sizeof(line),
                 "  device FIFO %.1f..%.1f of %.0f frames; underruns %u, overflows %u\n", r.fifoMin,
                 r.fifoMax, r.fifoCapacity, r.deviceUnderruns, r.deviceOverflows);
        o << line;
        o << "  host underruns " << r.hostUnderruns << ", recoveries " << r.recoveries << "\n";
        if (r.feedbackPackets != 0) {
            snprintf(line, sizeof(line),
                     "  feedback: %llu values, min %.3f Hz, max %.3f Hz, last %.3f Hz\n",
                     static_cast<unsigned long long>(r.feedbackPackets), r.feedbackMinHz,
                     r.feedbackMaxHz, r.feedbackLastHz);
            o << line;
        }
        if (r.throughEngine)
            o << ClientText(r.renderClient, false);
        o << "  bit exact: " << (r.renderExact ? "yes" : "NO") << " (" << r.renderDetail << ")\n";
    }
    if (r.captured) {
        snprintf(line, sizeof(line), "Capture: %u ch, %u bits, %u Hz <- device %s\n",
                 r.captureFormat.channels, r.captureFormat.bits, r.captureFormat.rate,
                 r.captureDeviceFormat.c_str());
        o << line;
        o << "  device sent " << r.captureDeviceBytes << " bytes in " << r.capturePackets
          << " packets (" << r.captureUrbs << " URBs); client received " << r.captureClientBytes
          << " bytes\n";
        if (r.throughEngine)
            o << ClientText(r.captureClient, true);
        else
            o << "  failed capture transfers " << r.captureFailures << "\n";
        o << "  in order: " << (r.captureExact ? "yes" : "NO") << " (" << r.captureDetail << ")\n";
    }
    o << "Violations: " << r.violations.size() << "\n";
    for (const std::string& v : r.violations)
        o << "  " << v << "\n";
    o << "Leaks: " << r.leaks.Describe() << "\n";
    for (const std::string& n : r.notes)
        o << "Note: " << n << "\n";
    if (verbose) {
        // Only the adapter path fills the driver's feedback counters.
        if (!r.throughEngine) {
            snprintf(line, sizeof(line),
                     "Driver feedback (16.16 per packet): min 0x%08X max 0x%08X last 0x%08X\n",
                     r.driverFeedbackMin, r.driverFeedbackMax, r.driverFeedbackLast);
            o << line;
        }
        o << "Client bytes queued " << r.clientBytesQueued << ", device stops " << r.deviceStops
          << ", capture samples dropped " << r.captureDroppedSamples << "\n";
    }
    return o.str();
}

} // namespace sim
