// See checks.h. User side.
#include "sim/asiohost/checks.h"

#include <algorithm>
#include <cstring>

namespace asiohost {

PlaybackResult CheckPlayback(const AsioHost& host, const Machine& machine) {
    PlaybackResult r;
    EndpointLayout layout;
    std::vector<uint8_t> sink;
    if (!machine.RenderSink(&layout, &sink)) {
        r.detail = "the device has no render endpoint";
        return r;
    }
    const bool dsd = host.options.dsd;
    const uint32_t s = layout.bytes;
    const size_t frameBytes = (size_t)layout.channels * s;
    if (frameBytes == 0 || (dsd ? s != 4 : s < 2 || s > 4) || !host.options.source) {
        r.detail = "no layout to compare (" + std::to_string(s) + "-byte samples)";
        return r;
    }
    std::vector<int> active(layout.channels, 0);
    for (const ASIOBufferInfo& b : host.buffers)
        if (!b.isInput && (uint32_t)b.channelNum < layout.channels)
            active[b.channelNum] = 1;
    const uint8_t silence = dsd ? 0xAA : 0;
    bool narrow = false;
    // Device frame `f` as the host's samples make it: all the bytes the slot
    // holds, or (when the pin's samples are narrower than the slot) those of
    // the device's valid bits with zeros below. DSD: four bytes of the channel.
    auto expectedFrame = [&](uint64_t f, uint8_t* out) {
        for (uint32_t c = 0; c < layout.channels; ++c) {
            uint8_t* slot = out + (size_t)c * s;
            if (!active[c]) {
                memset(slot, silence, s);
            } else if (dsd) {
                for (uint32_t b = 0; b < 4; ++b)
                    host.options.source(4 * f + b, (int)c, slot + b);
            } else {
                uint32_t valid = narrow ? std::min<uint32_t>(s, (layout.bits + 7) / 8) : s;
                uint8_t sample[4];
                host.options.source(f, (int)c, sample);
                memset(slot, 0, s);
                memcpy(slot + (s - valid), sample + (4 - valid), valid);
            }
        }
    };
    std::vector<uint8_t> want(frameBytes);
    size_t start = 0;
    for (bool n : {false, true}) {
        narrow = n;
        expectedFrame(0, want.data());
        for (start = 0; start + frameBytes <= sink.size(); start += frameBytes)
            if (memcmp(sink.data() + start, want.data(), frameBytes) == 0)
                break;
        if (start + frameBytes <= sink.size())
            break;
    }
    if (start + frameBytes > sink.size()) {
        r.detail = "the host's first frame never reached the device (" +
                   std::to_string(sink.size()) + " bytes played)";
        return r;
    }
    for (size_t at = 0; at < start; ++at)
        if (sink[at] != silence) {
            r.detail = "not silence before the host's first frame, at byte " + std::to_string(at);
            return r;
        }
    r.startByte = start;
    size_t at = start;
    for (; at + frameBytes <= sink.size(); at += frameBytes, ++r.framesMatched) {
        expectedFrame(r.framesMatched, want.data());
        if (memcmp(sink.data() + at, want.data(), frameBytes) != 0)
            break;
    }
    for (size_t tail = at; tail < sink.size(); ++tail)
        if (sink[tail] != silence) {
            r.detail = "device frame " + std::to_string(r.framesMatched) +
                       " after the host's first differs (byte " +
                       std::to_string((tail - start) % frameBytes) + " of frame " +
                       std::to_string((tail - start) / frameBytes) + ")";
            return r;
        }
    r.silenceAfter = sink.size() - at;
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
    const uint32_t keep = std::min<uint32_t>(4, layout.bytes);
    const size_t channels = host.recorded.size();
    if (channels == 0 || channels != layout.channels) {
        r.detail =
            std::to_string(channels) + " channels recorded of " + std::to_string(layout.channels);
        return r;
    }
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

namespace {

void Add(Spread& s, double ms) {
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
            if (frame >= playback.framesMatched)
                break;
            uint64_t offset = playback.startByte + frame * frameBytes;
            while (f < flow.size() && flow[f].bytes <= offset)
                ++f;
            if (f == flow.size())
                break;
            Add(out.output, (double)(flow[f].time - host.switches[k].time) / 1e4);
        }
    }
    if (recording.ok) {
        for (size_t k = skip; k < host.switches.size(); ++k) {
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
    double halfTime = (double)host.halfFrames * (host.options.dsd ? 8.0 : 1.0) / host.rate * 1e7;
    size_t late = 0;
    for (size_t k = 1; k < host.switches.size(); ++k)
        if ((double)(host.switches[k].time - host.switches[k - 1].time) > 1.5 * halfTime)
            ++late;
    return late;
}

} // namespace asiohost
